#pragma once

// Field codec of the library's own record formats: span writers that put one
// field at the front of a writable span and return the rest, bounded packers
// for the fixed integer lists of the index entries, the record output stream,
// and the mirror-image readers of tagged records.
//
// Field kinds follow from the C++ type:
//   bool, 8-bit integers and enumerations   one raw byte
//   16/32/64-bit integers and enumerations  one packed integer (64-bit values
//                                           encoded as signed, narrower
//                                           unsigned ones widened with zeros)
//   std::string, std::string_view           packed length, then the bytes
//   std::span<const std::uint8_t>           packed length, then the bytes
//   std::vector<std::uint32_t>              packed count, then each element
//   std::vector<std::string>                packed count, then each string
//   std::vector<T>, T a structure with      packed count, then each element's
//   fields()                                fields
//   std::optional<T>                        presence byte, then T's fields
//   std::variant<Ts...>                     alternative index byte, then the
//                                           alternative's fields
//   std::tuple<Ts...>                       the members in order
//   a structure with fields() returning a   the members in order
//   tuple of references (std::tie)

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec/packed_int.hpp"
#include "core/codec_error.hpp"

namespace vantor::db::codec {

using writable_span_t = std::span<std::uint8_t>;
using readable_span_t = std::span<const std::uint8_t>;

namespace detail {

[[noreturn]] inline void fail_short_write(source_location_t location)
{
    throw assertion_failure_t("unexpected short write", location);
}

template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept has_fields = requires(const T& t)
{
    t.fields();
};

template <class T>
concept integer_like = std::is_integral_v<T> || std::is_enum_v<T>;

// Lists of structures: each element has fields, so takes one byte at least.
template <class T>
struct is_structure_vector : std::false_type {};
template <has_fields T>
requires(std::tuple_size_v<decltype(std::declval<const T&>().fields())> > 0) struct is_structure_vector<std::vector<T>>
    : std::true_type {
};

template <class T>
struct underlying_integer {
    using type = T;
};
template <class T>
requires std::is_enum_v<T>
struct underlying_integer<T> {
    using type = std::underlying_type_t<T>;
};
template <class T>
using underlying_integer_t = typename underlying_integer<T>::type;

template <class T>
inline constexpr bool is_raw_byte_v = std::is_same_v<T, bool> ||
                                      (integer_like<T> && sizeof(underlying_integer_t<T>) == 1);

template <class T>
inline constexpr bool is_packed_v = integer_like<T> && !is_raw_byte_v<T>;

} // namespace detail

// The location of a failure is made only when it happens: a defaulted
// location argument would be built on every call of this hot path.
template <detail::integer_like T>
writable_span_t write_packed_int(writable_span_t out, T value)
{
    const auto used = ::vantor::codec::pack_packed_int(value, out);
    if (used == 0) [[unlikely]] {
        detail::fail_short_write(VANTOR_CURRENT_LOCATION());
    }
    return out.subspan(used);
}

inline writable_span_t write_raw_byte(writable_span_t out, std::uint8_t byte)
{
    if (out.empty()) {
        detail::fail_short_write(VANTOR_CURRENT_LOCATION());
    }
    out[0] = byte;
    return out.subspan(1);
}

inline writable_span_t write_bytes_with_length(writable_span_t out, const std::uint8_t* data, std::size_t size)
{
    out = write_packed_int(out, static_cast<std::uint64_t>(size));
    if (out.size() < size) {
        detail::fail_short_write(VANTOR_CURRENT_LOCATION());
    }
    if (size != 0) {
        std::memcpy(out.data(), data, size);
    }
    return out.subspan(size);
}

template <class T>
writable_span_t write_field(writable_span_t out, const T& value);

template <class... Ts>
writable_span_t write_packed_fields(writable_span_t out, const Ts&... fields)
{
    ((out = write_field(out, fields)), ...);
    return out;
}

inline writable_span_t write_string_list(writable_span_t out, const std::vector<std::string>& strings)
{
    out = write_packed_int(out, static_cast<std::uint64_t>(strings.size()));
    for (const auto& s : strings) {
        out = write_bytes_with_length(out, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    return out;
}

template <class T>
writable_span_t write_field(writable_span_t out, const T& value)
{
    if constexpr (detail::is_raw_byte_v<T>) {
        return write_raw_byte(out, static_cast<std::uint8_t>(value));
    } else if constexpr (detail::is_packed_v<T>) {
        return write_packed_int(out, value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return write_bytes_with_length(out, reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
        return write_bytes_with_length(out, value.data(), value.size());
    } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
        out = write_packed_int(out, static_cast<std::uint64_t>(value.size()));
        for (const auto element : value) {
            out = write_packed_int(out, element);
        }
        return out;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return write_string_list(out, value);
    } else if constexpr (detail::is_structure_vector<T>::value) {
        out = write_packed_int(out, static_cast<std::uint64_t>(value.size()));
        for (const auto& element : value) {
            out = write_field(out, element);
        }
        return out;
    } else if constexpr (detail::is_optional<T>::value) {
        out = write_raw_byte(out, value.has_value() ? 1 : 0);
        return value.has_value() ? write_field(out, *value) : out;
    } else if constexpr (detail::is_variant<T>::value) {
        out = write_raw_byte(out, static_cast<std::uint8_t>(value.index()));
        return std::visit([&](const auto& alternative) { return write_field(out, alternative); }, value);
    } else if constexpr (detail::is_tuple<T>::value) {
        return std::apply([&](const auto&... members) { return write_packed_fields(out, members...); }, value);
    } else if constexpr (detail::has_fields<T>) {
        return std::apply([&](const auto&... members) { return write_packed_fields(out, members...); }, value.fields());
    } else {
        static_assert(sizeof(T) == 0, "no field encoding for this type");
    }
}

// The most bytes that write_field can use for the value: what a writer
// reserves before encoding a record.
template <class T>
constexpr std::size_t field_bound(const T& value) noexcept
{
    if constexpr (detail::is_raw_byte_v<T>) {
        return 1;
    } else if constexpr (detail::is_packed_v<T>) {
        constexpr auto width = sizeof(detail::underlying_integer_t<T>);
        return width == 2 ? 3 : width == 4 ? 5 : 10;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, std::span<const std::uint8_t>>) {
        return 10 + value.size();
    } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
        return 10 + 5 * value.size();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        std::size_t bound = 10;
        for (const auto& s : value) {
            bound += 10 + s.size();
        }
        return bound;
    } else if constexpr (detail::is_structure_vector<T>::value) {
        std::size_t bound = 10;
        for (const auto& element : value) {
            bound += field_bound(element);
        }
        return bound;
    } else if constexpr (detail::is_optional<T>::value) {
        return 1 + (value.has_value() ? field_bound(*value) : 0);
    } else if constexpr (detail::is_variant<T>::value) {
        return 1 + std::visit([](const auto& alternative) { return field_bound(alternative); }, value);
    } else if constexpr (detail::is_tuple<T>::value) {
        return std::apply([](const auto&... members) { return (std::size_t{0} + ... + field_bound(members)); }, value);
    } else if constexpr (detail::has_fields<T>) {
        return std::apply([](const auto&... members) { return (std::size_t{0} + ... + field_bound(members)); },
                          value.fields());
    } else {
        static_assert(sizeof(T) == 0, "no field encoding for this type");
    }
}

// Packs integers as packed integers into a fixed buffer: the bytes used, or 0
// when they do not all fit. Never throws; the caller writes only the bytes
// reported.
template <detail::integer_like... Ts>
std::size_t pack_packed_ints(writable_span_t buffer, Ts... values) noexcept
{
    std::size_t used = 0;
    bool fits = true;
    (
        [&] {
            if (!fits) {
                return;
            }
            const auto n = ::vantor::codec::pack_packed_int(values, buffer.subspan(used));
            fits = n != 0;
            used += n;
        }(),
        ...);
    return fits ? used : 0;
}

// Writes whole records to a sink, one write per record, through a scratch
// buffer that grows to the largest record bound and is then reused.
template <class sink_t>
class basic_db_record_ostream_t {
public:
    explicit basic_db_record_ostream_t(std::unique_ptr<sink_t> sink) : sink_(std::move(sink)) {}

    template <class record_t>
    void write_record(const record_t& record)
    {
        const auto bound = field_bound(record);
        scratch_.resize(bound);
        if (scratch_.empty()) {
            detail::fail_short_write(VANTOR_CURRENT_LOCATION());
        }
        const auto rest = write_field(writable_span_t(scratch_), record);
        sink_->write(scratch_.data(), bound - rest.size());
    }

    sink_t& sink() noexcept { return *sink_; }

private:
    std::unique_ptr<sink_t> sink_;
    std::vector<std::uint8_t> scratch_;
};

// Reading: the mirror image of write_field for the same field kinds. Each
// reader takes the rest of a record and returns what follows the field.

template <class T>
readable_span_t read_field(readable_span_t in, T& value);

template <class... Ts>
readable_span_t read_packed_fields(readable_span_t in, Ts&... fields)
{
    ((in = read_field(in, fields)), ...);
    return in;
}

namespace detail {

[[noreturn]] inline void fail_short_read(source_location_t location)
{
    throw assertion_failure_t("failed to unpack value; chunk too short", location);
}

template <class variant_t, class reader_t, std::size_t index = 0>
readable_span_t emplace_alternative(readable_span_t in, std::size_t wanted, variant_t& value, reader_t& reader)
{
    if constexpr (index < std::variant_size_v<variant_t>) {
        if (wanted == index) {
            return reader(in, value.template emplace<index>());
        }
        return emplace_alternative<variant_t, reader_t, index + 1>(in, wanted, value, reader);
    } else {
        throw assertion_failure_t("Invalid index for tag list", VANTOR_CURRENT_LOCATION());
    }
}

inline readable_span_t read_length(readable_span_t in, std::size_t& length)
{
    const auto [count, consumed] = ::vantor::codec::unpack_packed_int<std::uint64_t>(in);
    in = in.subspan(consumed);
    // Lengths come from the file: never trust them beyond the bytes present.
    if (count > in.size()) {
        fail_short_read(VANTOR_CURRENT_LOCATION());
    }
    length = static_cast<std::size_t>(count);
    return in;
}

} // namespace detail

// Emplaces the alternative of a tag the caller has read and hands it, with
// the bytes after the tag, to reader(bytes, alternative), which returns what
// follows its fields. A tag beyond the alternatives is a broken invariant:
// "Invalid index for tag list". Formats whose fields read by rules of their
// own share the tag check this way.
template <class variant_t, class reader_t>
readable_span_t read_tagged_alternative(readable_span_t in, std::size_t tag, variant_t& value, reader_t&& reader)
{
    return detail::emplace_alternative(in, tag, value, reader);
}

template <class T>
readable_span_t read_field(readable_span_t in, T& value)
{
    if constexpr (detail::is_raw_byte_v<T>) {
        if (in.empty()) {
            detail::fail_short_read(VANTOR_CURRENT_LOCATION());
        }
        if constexpr (std::is_same_v<T, bool>) {
            value = in[0] != 0;
        } else {
            value = static_cast<T>(in[0]);
        }
        return in.subspan(1);
    } else if constexpr (detail::is_packed_v<T>) {
        const auto [decoded, consumed] = ::vantor::codec::unpack_packed_int<detail::underlying_integer_t<T>>(in);
        value = static_cast<T>(decoded);
        return in.subspan(consumed);
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::size_t length = 0;
        in = detail::read_length(in, length);
        value.assign(reinterpret_cast<const char*>(in.data()), length);
        return in.subspan(length);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>> || std::is_same_v<T, std::vector<std::string>> ||
                         detail::is_structure_vector<T>::value) {
        // Every element takes at least one byte, so the count is bounded by
        // the bytes left before anything is allocated.
        std::size_t count = 0;
        in = detail::read_length(in, count);
        value.clear();
        value.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            in = read_field(in, value.emplace_back());
        }
        return in;
    } else if constexpr (detail::is_optional<T>::value) {
        bool present = false;
        in = read_field(in, present);
        if (!present) {
            value.reset();
            return in;
        }
        return read_field(in, value.emplace());
    } else if constexpr (detail::is_variant<T>::value) {
        if (in.empty()) {
            detail::fail_short_read(VANTOR_CURRENT_LOCATION());
        }
        const std::size_t index = in[0];
        return read_tagged_alternative(in.subspan(1), index, value, [](readable_span_t rest, auto& alternative) {
            return read_field(rest, alternative);
        });
    } else if constexpr (detail::is_tuple<T>::value) {
        return std::apply([&](auto&... members) { return read_packed_fields(in, members...); }, value);
    } else if constexpr (requires(T & t) { t.fields(); }) {
        return std::apply([&](auto&... members) { return read_packed_fields(in, members...); }, value.fields());
    } else {
        static_assert(sizeof(T) == 0, "no field decoding for this type");
    }
}

// A tagged record (a variant of record kinds) read from its bytes.
template <class variant_t>
variant_t read_tag_list(readable_span_t in)
{
    variant_t value;
    read_field(in, value);
    return value;
}

} // namespace vantor::db::codec
