/*
 * Basic readers for stored fields. Each one takes the span by reference, decodes from its front
 * and leaves it at the next field, so calls must follow the stored order. List counts are checked
 * against the bytes left before memory is set aside.
 */
#include "analysis/db/codec/field_readers.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"

namespace vantor::db::codec {
namespace {

[[noreturn, gnu::cold]] void fail_short()
{
    VANTOR_FAIL("failed to unpack value; chunk too short");
}

// A count of elements of at least min_size bytes each, checked against the
// bytes left before anything is reserved for it.
std::size_t read_count(byte_span_t& rest, std::size_t min_size)
{
    const auto count = read_packed<std::uint64_t>(rest);
    // With 7 bytes left and elements of at least 4, a count of 1 passes and 2 fails.
    if (count > rest.size() / min_size) {
        fail_short();
    }
    return static_cast<std::size_t>(count);
}

} // namespace

std::uint8_t read_byte(byte_span_t& rest)
{
    if (rest.empty()) {
        fail_short();
    }
    const std::uint8_t byte = rest.front();
    rest = rest.subspan(1);
    return byte;
}

std::string_view read_string_view(byte_span_t& rest)
{
    const auto length = read_packed<std::uint64_t>(rest);
    // A length beyond the end is cut to the bytes left: 20 with 5 left gives 5 bytes of text. The
    // minimum is taken in 64 bits, before narrowing.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length, rest.size()));
    // Points into the source bytes; read_string makes a copy for callers that outlive them.
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), size);
    rest = rest.subspan(size);
    return text;
}

std::string read_string(byte_span_t& rest)
{
    return std::string(read_string_view(rest));
}

std::vector<std::string> read_string_list(byte_span_t& rest)
{
    // An empty string still takes one byte, for its length.
    const std::size_t count = read_count(rest, 1);
    std::vector<std::string> strings;
    strings.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        strings.push_back(read_string(rest));
    }
    return strings;
}

std::vector<std::uint32_t> read_id_list(byte_span_t& rest)
{
    std::vector<std::uint32_t> ids(read_count(rest, 1));
    for (auto& id : ids) {
        id = read_packed<std::uint32_t>(rest);
    }
    return ids;
}

std::vector<render_pass_attachment_t> read_render_pass_attachments(byte_span_t& rest)
{
    // At least one byte for the value, the others for the flags.
    const std::size_t count = read_count(rest, 4);
    std::vector<render_pass_attachment_t> attachments(count);
    for (auto& attachment : attachments) {
        attachment.value = read_packed<std::uint32_t>(rest);
        for (auto& flag : attachment.flags) {
            flag = read_flag(rest);
        }
    }
    return attachments;
}

} // namespace vantor::db::codec
