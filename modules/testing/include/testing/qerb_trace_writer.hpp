#pragma once

// Writes qerb trace fixtures straight from the file format's byte tables:
// header and records laid out byte by byte, compressed streams made by
// Python's zlib and lzma modules, qerb-trace.xml and PID/TID files. It shares
// no code or header with the library it tests.

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testing::qerb {

using record_bytes_t = std::array<std::uint8_t, 32>;

// Header: "QERB", major, minor, two zero bytes, mode flags (u64 LE at 8),
// content flags (u64 LE at 16), eight zero bytes.
record_bytes_t header_bytes(std::uint8_t major, std::uint8_t minor, std::uint64_t mode_flags,
                            std::uint64_t content_flags);

// 'E': unit at byte 1, time (u64 LE) at 8.
record_bytes_t timestamp_bytes(std::uint64_t time, std::uint8_t unit = 1);
// 1: A64 encoding (u32 LE) at 4.
record_bytes_t instruction_bytes(std::uint32_t encoding);
// 2: classes at bytes 2 and 3, register numbers (u16 LE) at 4 and 6, values
// (u64 LE) at 8 and 16.
record_bytes_t register_bytes(std::uint8_t first_class, std::uint16_t first_number, std::uint64_t first_value,
                              std::uint8_t second_class = 0, std::uint16_t second_number = 0,
                              std::uint64_t second_value = 0);
// 5: exception class bits at byte 2.
record_bytes_t exception_bytes(std::uint8_t class_bits);
// 8: context flags at byte 7, first identifier (u64 LE) at 8, second at 16.
record_bytes_t context_switch_bytes(std::uint8_t flags, std::uint64_t first, std::uint64_t second = 0);
// 7, 'C', 'D' and any other type: the type byte, then filler bytes from seed.
record_bytes_t opaque_bytes(std::uint8_t type, std::uint8_t seed = 0);

// A deterministic mix of every record type, timestamps rising: enough
// variety that a compressed stream of them has no long trivial runs.
std::vector<record_bytes_t> sample_records(std::size_t count, std::uint32_t seed = 1);

std::vector<std::uint8_t> concatenate(const std::vector<record_bytes_t>& records);

enum class compression_t { raw, zlib, xz };

// The mode flags a writer of format 0.10 or later puts in the header.
std::uint64_t mode_flags_of(compression_t compression);

inline constexpr std::uint32_t writer_dictionary_size = 128u << 20;

// header, then the records: raw as they are, compressed as one stream made by
// Python (zlib.compressobj(3); .xz with CRC64 and the trace writer's LZMA2
// filter, whose dictionary size may be changed). The Python script is left
// beside the file as qerb_fixture_codec.py (arguments: compress|decompress,
// zlib|xz, source, target, dictionary size).
void write_trace_file(const std::filesystem::path& path, const record_bytes_t& header,
                      const std::vector<record_bytes_t>& records, compression_t compression,
                      std::uint32_t xz_dictionary_size = writer_dictionary_size);

// Everything after the 32-byte header, decompressed by Python's zlib or lzma
// module.
std::vector<std::uint8_t> python_decompress(const std::filesystem::path& path, compression_t compression);

// Runs the Python interpreter on a script; false when it failed.
bool run_python(const std::filesystem::path& script, const std::vector<std::string>& arguments);

struct trace_core_t {
    std::string id; // attribute texts as written
    std::string name;
    std::string cpuid;
    std::optional<std::string> relativeid;
    std::vector<std::string> data_files;
};

struct trace_cluster_t {
    std::string id;
    std::string name;
    std::vector<trace_core_t> cores;
};

struct trace_description_t {
    std::string name = "trace";
    std::string created_on = "1700000000";
    std::vector<trace_cluster_t> clusters;
    std::optional<std::string> pid_tid_mapping_file;
    std::optional<std::string> collect_linux_syscalls;
};

std::string qerb_trace_xml_text(const trace_description_t& description);
void write_qerb_trace_xml(const std::filesystem::path& directory, const trace_description_t& description);

// Lines joined with the given line end, the last one too.
void write_pid_tid_file(const std::filesystem::path& path, std::initializer_list<std::string> lines,
                        const char* line_end = "\n");

// Reads a whole file.
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

} // namespace vantor::testing::qerb
