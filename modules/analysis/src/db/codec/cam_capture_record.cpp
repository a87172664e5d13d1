/*
 * Decodes one CAM capture record: the leading tag picks the alternative, and an overload per
 * member type reads its fields in the order of fields(). Text members point into the record, which
 * must therefore outlive the result.
 */
#include "analysis/db/codec/cam_capture_record.hpp"

#include "analysis/db/codec/field_readers.hpp"
#include "db/codec/codec.hpp"

namespace vantor::db::codec {
namespace {

void read_cam_field(byte_span_t& rest, std::uint32_t& value)
{
    value = read_packed<std::uint32_t>(rest);
}

void read_cam_field(byte_span_t& rest, std::int64_t& value)
{
    value = read_packed<std::int64_t>(rest);
}

void read_cam_field(byte_span_t& rest, std::string_view& value)
{
    value = read_string_view(rest);
}

void read_cam_field(byte_span_t& rest, std::vector<std::uint32_t>& value)
{
    value = read_id_list(rest);
}

} // namespace

cam_capture_record_t read_cam_capture_record(std::span<const std::uint8_t> record)
{
    byte_span_t rest = record;
    const std::uint8_t tag = read_byte(rest);
    cam_capture_record_t decoded;
    read_tagged_alternative(rest, tag, decoded, [](byte_span_t fields, auto& alternative) {
        // Each read moves fields on for the next member, and the comma fold guarantees the order.
        // A new member type needs its own overload above.
        std::apply([&](auto&... members) { (read_cam_field(fields, members), ...); }, alternative.fields());
        return fields;
    });
    return decoded;
}

} // namespace vantor::db::codec
