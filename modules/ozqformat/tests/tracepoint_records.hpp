#pragma once

// Raw kernel tracepoint records for tests: a format from its field lines
// (after the common fields every tracepoint has), and a record's bytes with
// little-endian values at their offsets and texts as dynamic locations.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "data-source/ftrace/tracepoint_format.hpp"

namespace vantor::ozqformat::test {

inline constexpr std::string_view tracepoint_common_fields =
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n";

inline ds::ftrace::tracepoint_format_t tracepoint_format(std::string_view name, std::uint32_t id,
                                                         std::string_view fields)
{
    return ds::ftrace::parse_tracepoint_format("name: " + std::string(name) + "\nID: " + std::to_string(id) +
                                               "\nformat:\n" + std::string(tracepoint_common_fields) +
                                               std::string(fields) + "\nprint fmt: \"\"\n");
}

// A record of the given size with little-endian values at offsets.
struct raw_t {
    std::vector<std::uint8_t> bytes;
    explicit raw_t(std::size_t size) : bytes(size) {}
    template <class value_t>
    raw_t& at(std::size_t offset, value_t value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    // A trailing text with its terminator, from offset on.
    raw_t& text(std::size_t offset, std::string_view s)
    {
        bytes.resize(offset + s.size() + 1);
        std::memcpy(bytes.data() + offset, s.data(), s.size());
        return *this;
    }
};

// A record whose texts are dynamic locations (offset, and length with the
// terminator, in the field) placed after the fixed part.
struct located_record_t {
    raw_t raw;
    std::size_t end;
    explicit located_record_t(std::size_t fixed) : raw(fixed), end(fixed) {}
    template <class value_t>
    located_record_t& at(std::size_t offset, value_t value)
    {
        raw.at(offset, value);
        return *this;
    }
    located_record_t& text(std::size_t offset, std::string_view s)
    {
        const auto location = static_cast<std::uint32_t>(end | ((s.size() + 1) << 16));
        raw.at(offset, location);
        raw.bytes.resize(end + s.size() + 1);
        std::memcpy(raw.bytes.data() + end, s.data(), s.size());
        end += s.size() + 1;
        return *this;
    }
};

// The custom annotation tracepoints as a kernel module would declare them.
inline const ds::ftrace::tracepoint_format_t& dovek_text_format()
{
    static const auto format = tracepoint_format("dovek_text", 1201,
                                                 "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n"
                                                 "\tfield:__data_loc char[] channel;\toffset:12;\tsize:4;\tsigned:0;\n"
                                                 "\tfield:unsigned int color;\toffset:16;\tsize:4;\tsigned:0;\n"
                                                 "\tfield:__data_loc char[] label;\toffset:20;\tsize:4;\tsigned:0;\n");
    return format;
}

inline const ds::ftrace::tracepoint_format_t& dovek_counter_format()
{
    static const auto format = tracepoint_format("dovek_counter", 1203,
                                                 "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n"
                                                 "\tfield:__data_loc char[] title;\toffset:12;\tsize:4;\tsigned:0;\n"
                                                 "\tfield:__data_loc char[] name;\toffset:16;\tsize:4;\tsigned:0;\n"
                                                 "\tfield:__data_loc char[] units;\toffset:20;\tsize:4;\tsigned:0;\n"
                                                 "\tfield:int isdelta;\toffset:24;\tsize:4;\tsigned:1;\n"
                                                 "\tfield:s64 value;\toffset:32;\tsize:8;\tsigned:1;\n");
    return format;
}

inline raw_t dovek_text_record(std::int32_t tid, std::string_view channel, std::uint32_t colour, std::string_view label)
{
    return located_record_t(24).at(8, tid).text(12, channel).at(16, colour).text(20, label).raw;
}

inline raw_t dovek_counter_record(std::int32_t tid, std::string_view title, std::string_view name,
                                  std::int32_t is_delta, std::int64_t value)
{
    return located_record_t(40)
        .at(8, tid)
        .text(12, title)
        .text(16, name)
        .text(20, "ms")
        .at(24, is_delta)
        .at(32, value)
        .raw;
}

} // namespace vantor::ozqformat::test
