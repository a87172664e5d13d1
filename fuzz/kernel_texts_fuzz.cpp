// The kernel's texts that captures carry, read as pass one and pass two read
// them. The first byte of the input chooses the text (its value modulo 3):
//   0  kallsyms text, the rest of the input, through the kallsyms tracker in
//      two pieces (cut where the second byte says) to the module mappings;
//   1  ftrace descriptions: the header_event text, the header_page text, a
//      tracepoint's format text and a raw record, four files by the rule of
//      fuzz_files.hpp; each text parsed, then the format's fields looked up
//      by name and decoded from the record in every typed way, as far as
//      the bounds below allow;
//   2  a /proc/<pid>/maps text, the rest of the input, walked line by line.
//
// The documented failures (codec errors, assertion failures and the
// std::system_error of a malformed or out-of-range number) may leave;
// anything else is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "data-source/ftrace/tracepoint_format.hpp"
#include "fuzz_files.hpp"
#include "ozqformat/pass_two/linux_maps.hpp"
#include "ozqformat/state/kallsyms_tracker.hpp"

namespace {

using namespace vantor;

std::string_view text_of(fuzz::bytes_t bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void read_kallsyms(fuzz::bytes_t input)
{
    if (input.empty()) {
        return;
    }
    const std::size_t cut = input[0] % (input.size());
    const fuzz::bytes_t text = input.subspan(1);
    ozqformat::state::kallsyms_tracker_t tracker;
    tracker.add_text(text_of(text.first(cut < text.size() ? cut : text.size())));
    tracker.add_text(text_of(text.subspan(cut < text.size() ? cut : text.size())));
    tracker.add_module_build_id("", build_id_t(std::vector<std::uint8_t>{1, 2, 3, 4}));
    (void)tracker.take_symbols();
}

// The library reads a record's fields by a few fixed names; this target
// reads every field of the format, every way. Left unbounded, that costs
// fields times record bytes, and fields squared for the look-ups (a format of
// 8,000 fields over a 500 KB record ran for minutes). Real formats have a few
// dozen fields and a record fits in a 4 KiB ring-buffer page; the bounds
// leave room for several times that, and keep an input to milliseconds.
constexpr std::size_t max_decoded_fields = 256;
constexpr std::uint64_t max_decoded_bytes_per_record = std::uint64_t{16} << 10;
// A dynamic location's data is a 16-bit length at a 16-bit offset.
constexpr std::uint64_t max_dynamic_location_bytes = 4 + 0xFFFF;

// The most bytes of the record that decoding the field reads.
std::uint64_t decoded_bytes(const ds::ftrace::tracepoint_field_t& field, std::size_t record_size)
{
    const std::uint64_t after_offset = record_size - std::min<std::uint64_t>(field.offset, record_size);
    switch (field.type.value_type) {
    case ds::ftrace::tracepoint_value_type_t::trailing_string:
        return after_offset;
    case ds::ftrace::tracepoint_value_type_t::dynamic_location:
        return std::min<std::uint64_t>(record_size, max_dynamic_location_bytes);
    default:
        return std::min(after_offset, std::uint64_t{field.type.count} * field.type.size);
    }
}

template <typename read_t>
void read_both_ways(const ds::ftrace::tracepoint_field_t& field, std::span<const std::uint8_t> record, read_t read)
{
    (void)read(field, record, false);
    (void)read(field, record, true);
}

void read_ftrace(fuzz::bytes_t input)
{
    const std::vector<fuzz::bytes_t> files = fuzz::split_files(input.data(), input.size(), 4);
    try {
        (void)ds::ftrace::parse_header_event(text_of(files[0]));
    } catch (const std::system_error&) {
    } catch (const assertion_failure_t&) {
    }
    try {
        (void)ds::ftrace::parse_header_page(text_of(files[1]));
    } catch (const std::system_error&) {
    } catch (const assertion_failure_t&) {
    }
    ds::ftrace::tracepoint_format_t format;
    try {
        format = ds::ftrace::parse_tracepoint_format(text_of(files[2]));
    } catch (const std::system_error&) {
        return;
    } catch (const assertion_failure_t&) {
        return;
    }
    const std::span<const std::uint8_t> record = files[3];
    const std::span<const ds::ftrace::tracepoint_field_t> fields(format.fields);
    std::uint64_t bytes_left = max_decoded_bytes_per_record;
    for (const ds::ftrace::tracepoint_field_t& field : fields.first(std::min(fields.size(), max_decoded_fields))) {
        // A name's first field is never after it: the scan stays within the
        // fields decoded.
        (void)ds::ftrace::find_field(format, field.name);
        const std::uint64_t bytes = decoded_bytes(field, record.size());
        if (bytes > bytes_left) {
            continue;
        }
        bytes_left -= bytes;
        // A field whose declared type and size disagree (a __data_loc field
        // not 4 bytes wide, a bool of 2) fails the decoder's assertions.
        try {
            (void)ds::ftrace::read_tracepoint_field(field, record);
            (void)ds::ftrace::read_tracepoint_field_as_string(field, record);
            read_both_ways(field, record, ds::ftrace::read_tracepoint_field_as_bool);
            read_both_ways(field, record, ds::ftrace::read_tracepoint_field_as_int32);
            read_both_ways(field, record, ds::ftrace::read_tracepoint_field_as_int64);
            read_both_ways(field, record, ds::ftrace::read_tracepoint_field_as_uint32);
            read_both_ways(field, record, ds::ftrace::read_tracepoint_field_as_uint64);
        } catch (const assertion_failure_t&) {
        }
    }
}

void read_maps(fuzz::bytes_t input)
{
    static const ozqformat::pass_two::linux_maps_parser_t parser;
    std::string_view text = text_of(input);
    try {
        while (parser.parse_linux_maps(text)) {
        }
    } catch (const std::system_error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const fuzz::bytes_t input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: read_kallsyms(input); break;
    case 1: read_ftrace(input); break;
    default: read_maps(input); break;
    }
    return 0;
}
