/*
 * Takes a test from encoded bytes to values it can compare in one expression. parse_files writes
 * the bytes to a directory, parses them with a log sink in place and sorts the logged texts by
 * level. entries_of and names_of then flatten the map, through value_of and debug_value, into
 * owned values in uid order. load builds records to encode.
 */
#pragma once

// Parsing jitdump files written by the test-support encoder, with the log
// records the parse produced, and a comparable form of the entries.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "jitdump/jitdump_parser.hpp"
#include "jitdump/jitted_code_map.hpp"
#include "recording_log_sink.hpp"
#include "temporary_directory.hpp"
#include "testing/jitdump_writer.hpp"

namespace vantor::jitdump::testing {

using vantor::testing::log_record_t;
using vantor::testing::recording_log_sink_t;
using vantor::testing::temporary_directory_t;
namespace enc = vantor::testing::jitdump;

inline const std::string invalid_file_warning = "Invalid jitdump file detected: ";
// Tests compare this with a whole warning, so it must match the parser's text to the last
// character.
inline const std::string skipped_file_warning = "Error parsing jitdump file, the rest of the file will be skipped.";

struct parse_result_t {
    jitted_code_map_t map;
    std::vector<std::string> warnings;
    std::vector<std::string> debug_records;
};

// Writes the files as jit-000.dump, jit-001.dump, ... (the set's order is
// the given order) and reads them.
inline parse_result_t parse_files(const temporary_directory_t& directory, const std::vector<enc::bytes_t>& files)
{
    // The set orders by path, and the zero padding makes that the order of the index: jit-002.dump
    // stands before jit-010.dump. This holds up to 1000 files, as jit-1000.dump would sort before
    // jit-101.dump.
    std::set<std::filesystem::path> paths;
    for (std::size_t i = 0; i < files.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "jit-%03zu.dump", i);
        enc::write_file(directory / name, files[i]);
        paths.insert(directory / name);
    }
    parse_result_t result;
    recording_log_sink_t sink;
    result.map = parse_jitdump_files(paths);
    for (const log_record_t& record : sink.records()) {
        // Records of any other level are left out of the result.
        if (record.level == logging::log_level_t::warning) {
            result.warnings.push_back(record.text);
        } else if (record.level == logging::log_level_t::debug) {
            result.debug_records.push_back(record.text);
        }
    }
    return result;
}

inline parse_result_t parse_files(const std::vector<enc::bytes_t>& files)
{
    // Goes out of scope on return, while callers go on reading names and code from the returned
    // map.
    const temporary_directory_t directory;
    return parse_files(directory, files);
}

struct debug_entry_value_t {
    std::uint64_t addr;
    std::uint32_t lineno;
    std::uint32_t discrim;
    std::string name;
    friend bool operator==(const debug_entry_value_t&, const debug_entry_value_t&) = default;
};

// An entry with owned texts, comparable across maps; byte_swapped is left
// out, so a big-endian file and its little-endian twin compare equal.
struct entry_value_t {
    // Takes part in the comparison, so two maps compare equal only if their entries also got the
    // same uids.
    std::uint64_t uid;
    std::string name;
    std::vector<std::uint8_t> code;
    std::uint64_t timestamp;
    std::uint64_t vma;
    std::uint64_t code_addr;
    std::uint64_t code_size;
    std::uint64_t code_index;
    std::uint32_t pid;
    std::uint32_t tid;
    std::uint32_t elf_mach;
    // Holds the record's code_addr and its lines. No value means no record was attached, which
    // differs from a record with an empty list.
    std::optional<std::pair<std::uint64_t, std::vector<debug_entry_value_t>>> debug_info;
    std::optional<std::pair<std::uint64_t, std::vector<debug_entry_value_t>>> extra_debug_info;
    friend bool operator==(const entry_value_t&, const entry_value_t&) = default;
};

// Copies the contents out from behind the pointer, so two maps with separate but equal records
// compare equal.
inline std::optional<std::pair<std::uint64_t, std::vector<debug_entry_value_t>>>
debug_value(const std::shared_ptr<const debug_info_record_t>& info)
{
    if (!info) {
        return std::nullopt;
    }
    std::vector<debug_entry_value_t> entries;
    for (const debug_entry_t& e : info->entries) {
        entries.push_back({e.addr, e.lineno, e.discrim, std::string(e.name)});
    }
    return std::pair{info->code_addr, entries};
}

inline entry_value_t value_of(const jitted_code_entry_t& e)
{
    // The values go in by position and must follow the field order of entry_value_t. Several
    // neighbours share a type, such as pid and tid, so a swap would still compile.
    return {e.uid,
            std::string(e.name),
            std::vector<std::uint8_t>(e.code.begin(), e.code.end()),
            e.timestamp,
            e.vma,
            e.code_addr,
            e.code_size,
            e.code_index,
            e.pid,
            e.tid,
            e.elf_mach,
            debug_value(e.debug_info),
            debug_value(e.extra_debug_info)};
}

// Every entry of the map, by uid.
inline std::vector<entry_value_t> entries_of(const jitted_code_map_t& map)
{
    std::vector<entry_value_t> entries;
    for (const auto& [pid, timeline] : map.timelines()) {
        for (const jitted_code_generation_t& generation : timeline.generations) {
            for (const jitted_code_entry_t& entry : generation.entries) {
                entries.push_back(value_of(entry));
            }
        }
    }
    // The walk above goes by pid and then generation; sorting by uid brings back the order in
    // which the entries were made.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
    return entries;
}

// Names made by moves are included and repeats are kept, in uid order.
inline std::vector<std::string> names_of(const jitted_code_map_t& map)
{
    std::vector<std::string> names;
    for (const entry_value_t& entry : entries_of(map)) {
        names.push_back(entry.name);
    }
    return names;
}

// The tid is made to differ from the pid, so that mixing them up shows. Each code byte is the low
// eight bits of its own address: four bytes at 0x10FE are FE FF 00 01.
inline enc::code_load_t load(std::uint32_t pid, std::uint64_t code_addr, std::size_t size, std::string name,
                             std::uint64_t code_index = 0)
{
    enc::code_load_t record;
    record.pid = pid;
    record.tid = pid + 1;
    record.vma = code_addr;
    record.code_addr = code_addr;
    record.code_index = code_index;
    record.name = std::move(name);
    record.code.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        record.code[i] = static_cast<std::uint8_t>(code_addr + i);
    }
    return record;
}

} // namespace vantor::jitdump::testing
