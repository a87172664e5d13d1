/*
 * Decodes one annotation record. Its first byte picks the alternative, whose members are then
 * filled in the order fields() lists them, each through the overload for its type.
 */
#include "analysis/db/codec/annotation_record.hpp"

#include "analysis/db/codec/field_readers.hpp"
#include "db/codec/codec.hpp"

namespace vantor::db::codec {
namespace {

template <::vantor::codec::detail::packable value_t>
void read_annotation_field(byte_span_t& rest, value_t& value)
{
    value = read_packed<value_t>(rest);
}

void read_annotation_field(byte_span_t& rest, std::string_view& value)
{
    value = read_string_view(rest);
}

void read_annotation_field(byte_span_t& rest, std::span<const std::uint8_t>& value)
{
    const std::string_view bytes = read_string_view(rest);
    // Like the string views, this points into the record's bytes, so the record must outlive what
    // was decoded from it.
    value = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

} // namespace

annotation_record_t read_annotation_record(std::span<const std::uint8_t> record)
{
    byte_span_t rest = record;
    const std::uint8_t kind = read_byte(rest);
    annotation_record_t decoded;
    read_tagged_alternative(rest, kind, decoded, [](byte_span_t fields, auto& alternative) {
        // The comma fold runs from left to right, which keeps the reads in stored order.
        std::apply([&](auto&... members) { (read_annotation_field(fields, members), ...); }, alternative.fields());
        return fields;
    });
    return decoded;
}

} // namespace vantor::db::codec
