#pragma once

// The 32-byte record of a qerb trace file. Every layout starts with the
// record type byte; multi-byte fields are little-endian and sit at their
// natural alignment, so records are read in place from the caller's buffer.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace vantor::qerb {

static_assert(std::endian::native == std::endian::little,
              "qerb records are little-endian and are read in place on little-endian hosts only");

inline constexpr std::size_t qerb_record_size = 32;

// Record types (byte 0).
inline constexpr std::uint8_t QERB_REC_HEADER = 'Q';
inline constexpr std::uint8_t QERB_REC_TIMESTAMP = 'E';
inline constexpr std::uint8_t QERB_REC_INSTRUCTION = 1;
inline constexpr std::uint8_t QERB_REC_REGISTER = 2;
inline constexpr std::uint8_t QERB_REC_EXCEPTION = 5;
inline constexpr std::uint8_t QERB_REC_TYPE7 = 7;
inline constexpr std::uint8_t QERB_REC_CONTEXT_SWITCH = 8;
inline constexpr std::uint8_t QERB_REC_C = 'C';
inline constexpr std::uint8_t QERB_REC_D = 'D';

// Header mode flags.
inline constexpr std::uint64_t qerb_mode_compressed = 1;
inline constexpr std::uint64_t qerb_mode_zlib = 2;

// Header content flags that this system reads.
inline constexpr std::uint64_t qerb_content_timing_data = 0x40;
inline constexpr std::uint64_t qerb_content_register_mask = 0x3;
inline constexpr std::uint64_t qerb_content_register_8 = 0x1;

// Time unit of a timestamp record: the only one accepted.
inline constexpr std::uint8_t qerb_time_unit_microseconds = 1;

struct qerb_generic_record_t {
    std::uint8_t type;
    std::uint8_t data[31];
};

struct qerb_header_record_t {
    char magic[4]; // "QERB"; 'Q' doubles as the record type
    std::uint8_t major_version;
    std::uint8_t minor_version;
    std::uint16_t reserved0;
    std::uint64_t mode_flags;
    std::uint64_t content_flags;
    std::uint64_t reserved1;
};

struct qerb_timestamp_record_t {
    std::uint8_t type;
    std::uint8_t unit;
    std::uint8_t reserved0[6];
    std::uint64_t time;
    std::uint64_t reserved1[2];
};

struct qerb_instruction_record_t {
    std::uint8_t type;
    std::uint8_t reserved0[3];
    std::uint32_t encoding; // the executed instruction's A64 encoding
    std::uint64_t reserved1[3];
};

// Up to two registers written by one instruction.
struct qerb_register_record_t {
    std::uint8_t type;
    std::uint8_t reserved0;
    std::uint8_t first_class; // 1: general register
    std::uint8_t second_class;
    std::uint16_t first_number;
    std::uint16_t second_number;
    std::uint64_t first_value;
    std::uint64_t second_value;
    std::uint64_t reserved1;
};

struct qerb_exception_record_t {
    std::uint8_t type;
    std::uint8_t reserved0;
    std::uint8_t exception_class;
    std::uint8_t reserved1[29];
};

struct qerb_context_switch_record_t {
    std::uint8_t type;
    std::uint8_t reserved0[6];
    // Bits 0-1: level; bit 6; bit 7: the thread identifier is the second word.
    std::uint8_t context_flags;
    std::uint64_t first_identifier; // the process
    std::uint64_t second_identifier;
    std::uint64_t reserved1;
};

union qerb_record_t {
    qerb_generic_record_t generic;
    qerb_header_record_t header;
    qerb_timestamp_record_t timestamp;
    qerb_instruction_record_t instruction;
    qerb_register_record_t register_write;
    qerb_exception_record_t exception;
    qerb_context_switch_record_t context_switch;
};

static_assert(sizeof(qerb_record_t) == qerb_record_size);
static_assert(offsetof(qerb_header_record_t, mode_flags) == 8 && offsetof(qerb_header_record_t, content_flags) == 16);
static_assert(offsetof(qerb_timestamp_record_t, time) == 8);
static_assert(offsetof(qerb_instruction_record_t, encoding) == 4);
static_assert(offsetof(qerb_register_record_t, first_number) == 4 &&
              offsetof(qerb_register_record_t, second_number) == 6 &&
              offsetof(qerb_register_record_t, first_value) == 8 &&
              offsetof(qerb_register_record_t, second_value) == 16);
static_assert(offsetof(qerb_exception_record_t, exception_class) == 2);
static_assert(offsetof(qerb_context_switch_record_t, context_flags) == 7 &&
              offsetof(qerb_context_switch_record_t, first_identifier) == 8 &&
              offsetof(qerb_context_switch_record_t, second_identifier) == 16);

// The thread a context switch names: the second word when bit 7 says so.
constexpr std::uint64_t context_switch_thread_identifier(const qerb_context_switch_record_t& record) noexcept
{
    return (record.context_flags & 0x80) != 0 ? record.second_identifier : record.first_identifier;
}

} // namespace vantor::qerb
