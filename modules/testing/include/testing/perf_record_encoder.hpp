#pragma once

// An encoder of Linux perf records as the capture stores them: each 8-byte
// word of a record becomes one packed integer. Records are built as words in
// the kernel's layouts, written from the perf_event ABI rather than from our
// decoders: sample bodies in the kernel's field order, sample_id trailers by
// sample_type.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "data-source/perf/codec/perf_read_values.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "data-source/perf/perf_event_attr.hpp"

namespace vantor::testing {

using perf_words_t = std::vector<std::uint64_t>;

// The header word: type in bits 0-31, misc in 32-47, size in 48-63. Types
// from 0x8000 have a 32-bit size whose upper half takes the misc field's place.
std::uint64_t perf_header_word(std::uint32_t type, std::uint16_t misc, std::uint32_t size);

// A whole record: the header word sized for the body, then the body.
perf_words_t perf_record_words(std::uint32_t type, std::uint16_t misc, std::span<const std::uint64_t> body);
perf_words_t perf_record_words(ds::perf::perf_record_type_t type, std::uint16_t misc,
                               std::span<const std::uint64_t> body);

// The packed form of words, as they stand in a perf_data block.
std::vector<std::uint8_t> pack_perf_words(std::span<const std::uint64_t> words);
// The packed form of records one after another, as a block holds them.
std::vector<std::uint8_t> pack_perf_records(const std::vector<perf_words_t>& records);
// The packed form of a record as it lies in memory (a multiple of 8 bytes).
std::vector<std::uint8_t> pack_perf_record_bytes(std::span<const std::uint8_t> record);

// pid in the low half, tid in the high half.
constexpr std::uint64_t perf_pid_tid_word(std::uint32_t pid, std::uint32_t tid) noexcept
{
    return std::uint64_t{pid} | (std::uint64_t{tid} << 32);
}

// Bytes packed into words, least significant first, the last word padded with
// zeros.
void append_perf_bytes(perf_words_t& words, std::span<const std::uint8_t> bytes);
// A string with its terminating zero, padded to whole words as the kernel does.
void append_perf_string(perf_words_t& words, std::string_view text);
// A read_format block in the kernel's layout for read_format.
void append_perf_read_values(perf_words_t& words, std::uint64_t read_format,
                             const ds::perf::perf_read_values_t& values);

// The fields of a sample_id trailer.
struct perf_sample_id_fields_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t time = 0;
    std::uint64_t id = 0;
    std::uint64_t stream_id = 0;
    std::uint32_t cpu = 0;
    std::uint64_t identifier = 0;
};

// The trailer words for a sample_type: {pid, tid}, time, id, stream_id,
// {cpu, res}, identifier, each when its bit is set.
perf_words_t perf_sample_id_trailer(std::uint64_t sample_type, const perf_sample_id_fields_t& fields);

struct perf_branch_entry_t {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t flags = 0;
};

// The fields of a sample, each written when the attribute's sample_type has it.
struct perf_sample_fields_t {
    std::uint64_t identifier = 0;
    std::uint64_t ip = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t time = 0;
    std::uint64_t addr = 0;
    std::uint64_t id = 0;
    std::uint64_t stream_id = 0;
    std::uint32_t cpu = 0;
    std::uint64_t period = 0;
    ds::perf::perf_read_values_t read; // laid out by the attribute's read_format
    perf_words_t callchain;            // the entries, context markers included
    std::vector<std::uint8_t> raw;     // its size word is raw.size()
    std::vector<perf_branch_entry_t> branch_stack;
    ds::perf::perf_sample_regs_abi_t regs_user_abi = ds::perf::perf_sample_regs_abi_t::none;
    perf_words_t regs_user; // one value per bit of the attribute's sample_regs_user
};

// A sample body in the kernel's order: IDENTIFIER, IP, TID, TIME, ADDR, ID,
// STREAM_ID, CPU, PERIOD, READ, CALLCHAIN (count, entries), RAW (u32 size and
// bytes, padded), BRANCH_STACK (count, three words an entry, no hw_idx),
// REGS_USER (the abi word, then the registers unless the abi is none).
perf_words_t perf_sample_body(const ds::perf::perf_event_attr_t& attr, const perf_sample_fields_t& fields);

perf_words_t perf_sample_record(const ds::perf::perf_event_attr_t& attr, const perf_sample_fields_t& fields,
                                std::uint16_t misc = 0);

// Records other than samples, each ending with the given trailer words.
perf_words_t perf_comm_record(std::uint32_t pid, std::uint32_t tid, std::string_view comm,
                              std::span<const std::uint64_t> trailer, std::uint16_t misc = 0);
perf_words_t perf_mmap_record(std::uint32_t pid, std::uint32_t tid, std::uint64_t addr, std::uint64_t len,
                              std::uint64_t pgoff, std::string_view filename, std::span<const std::uint64_t> trailer,
                              std::uint16_t misc = 0);

struct perf_mmap2_fields_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t addr = 0;
    std::uint64_t len = 0;
    std::uint64_t pgoff = 0;
    std::uint32_t maj = 0;
    std::uint32_t min = 0;
    std::uint64_t ino = 0;
    std::uint64_t ino_generation = 0;
    std::uint32_t prot = 0;
    std::uint32_t flags = 0;
    std::string_view filename;
};
perf_words_t perf_mmap2_record(const perf_mmap2_fields_t& fields, std::span<const std::uint64_t> trailer,
                               std::uint16_t misc = 0);
// FORK and EXIT: {pid, ppid}, {tid, ptid}, time.
perf_words_t perf_task_record(ds::perf::perf_record_type_t type, std::uint32_t pid, std::uint32_t ppid,
                              std::uint32_t tid, std::uint32_t ptid, std::uint64_t time,
                              std::span<const std::uint64_t> trailer);
perf_words_t perf_lost_record(std::uint64_t id, std::uint64_t lost, std::span<const std::uint64_t> trailer);
perf_words_t perf_read_record(std::uint32_t pid, std::uint32_t tid, std::uint64_t read_format,
                              const ds::perf::perf_read_values_t& values, std::span<const std::uint64_t> trailer);

} // namespace vantor::testing
