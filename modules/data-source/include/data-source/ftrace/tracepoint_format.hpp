#pragma once

// The kernel's descriptions of its ftrace data (the header_event and
// header_page texts and each tracepoint's format text), and the decoding of
// single fields of raw tracepoint records with them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/assertion_failure.hpp"

namespace vantor::ds::ftrace {

// How a ring-buffer event header is laid out.
struct tracepoint_header_event_t {
    std::uint64_t type_len_bits = 0;
    std::uint64_t time_delta_bits = 0;
    std::uint64_t bits_array = 0;
    std::uint64_t padding = 29;
    std::uint64_t time_extend = 30;
    std::uint64_t time_stamp = 31;

    friend bool operator==(const tracepoint_header_event_t&, const tracepoint_header_event_t&) = default;
};

enum class tracepoint_value_type_t : std::uint32_t {
    boolean = 0,
    character = 1,
    integer = 2,
    other = 3,
    // The record holds a 32-bit word: the data's offset in its low half, its
    // length in the high half.
    dynamic_location = 4,
    // The data runs from the field to the end of the record.
    trailing_string = 5,
};

struct tracepoint_field_type_t {
    tracepoint_value_type_t value_type = tracepoint_value_type_t::other;
    std::uint32_t count = 1; // elements; 1 for a scalar
    std::uint32_t size = 0;  // of one element
    bool is_signed = false;

    friend bool operator==(const tracepoint_field_type_t&, const tracepoint_field_type_t&) = default;
};

struct tracepoint_field_t {
    std::string type_text; // the declaration less the field name
    tracepoint_field_type_t type;
    std::string name;
    std::uint32_t offset = 0; // from the start of the record

    friend bool operator==(const tracepoint_field_t&, const tracepoint_field_t&) = default;
};

struct tracepoint_format_t {
    std::vector<tracepoint_field_t> fields; // in file order
    std::uint64_t id = 0;
    std::string name;
    std::string print_format;
};

// One decoded field; monostate when the field does not lie inside the record.
using tracepoint_value_t =
    std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                 std::uint16_t, std::uint32_t, std::uint64_t, std::string, std::vector<bool>, std::vector<std::int8_t>,
                 std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                 std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<std::uint32_t>,
                 std::vector<std::uint64_t>>;

// The "key: value" pieces of one description line, split at TABs; the first
// piece with a given key wins.
class tracepoint_line_map_t {
public:
    // Replaces the contents with the pieces of `line`.
    void assign(std::string_view line);

    // The value of the key; nothing when the line has no such key.
    std::optional<std::string_view> find(std::string_view key) const noexcept;
    std::span<const std::pair<std::string_view, std::string_view>> pieces() const noexcept { return pieces_; }
    std::size_t size() const noexcept { return pieces_.size(); }

    // The keys the last assign compared a piece's key with: a few per piece,
    // however many pieces the line holds.
    std::size_t key_comparisons() const noexcept { return key_comparisons_; }

private:
    // The slot of `key`: the one that holds it, or the empty one it takes.
    std::size_t slot_of(std::string_view key, std::size_t& comparisons) const noexcept;

    std::vector<std::pair<std::string_view, std::string_view>> pieces_;
    // An open-addressed index of the pieces by key, at most half full: each
    // slot holds a piece's index plus one, or 0 when empty. A kernel's line
    // has a handful of keys; a damaged one may have hundreds of thousands.
    std::vector<std::size_t> slots_;
    std::size_t key_comparisons_ = 0;
};

// The kernel's usual text gives {5, 27, 32, 29, 30, 31}. A malformed number
// throws std::system_error; a type code that does not read "type == N" fails
// the assertion "invalid header_event type code".
tracepoint_header_event_t parse_header_event(std::string_view text);

// The fields of the header_page text. A text without a field line raises
// codec error 25 with the whole text as its message.
std::vector<tracepoint_field_t> parse_header_page(std::string_view text);

// A tracepoint's format text. A text without a field line raises codec error
// 25 with the whole text as its message.
tracepoint_format_t parse_tracepoint_format(std::string_view text);

// Appends the field a field line describes; a line that lacks one of the keys
// field, offset, size and signed adds nothing.
void parse_format_field_line(const tracepoint_line_map_t& line, std::vector<tracepoint_field_t>& fields);

// The first field with exactly this name; null when there is none.
const tracepoint_field_t* find_field(const tracepoint_format_t& format, std::string_view name) noexcept;

// Reads nothing outside `record`: a field that does not fit gives monostate.
tracepoint_value_t read_tracepoint_field(const tracepoint_field_t& field, std::span<const std::uint8_t> record);

// Typed reads. Without `convert`, only values of a type that fits the result
// unchanged are returned; with it, also those whose bits are kept (unsigned
// 32 and 64-bit values as signed ones and the other way round, integers and a
// single character as a bool).
std::optional<std::string> read_tracepoint_field_as_string(const tracepoint_field_t& field,
                                                           std::span<const std::uint8_t> record);
std::optional<bool> read_tracepoint_field_as_bool(const tracepoint_field_t& field, std::span<const std::uint8_t> record,
                                                  bool convert);
std::optional<std::int32_t> read_tracepoint_field_as_int32(const tracepoint_field_t& field,
                                                           std::span<const std::uint8_t> record, bool convert);
std::optional<std::int64_t> read_tracepoint_field_as_int64(const tracepoint_field_t& field,
                                                           std::span<const std::uint8_t> record, bool convert);
std::optional<std::uint32_t> read_tracepoint_field_as_uint32(const tracepoint_field_t& field,
                                                             std::span<const std::uint8_t> record, bool convert);
std::optional<std::uint64_t> read_tracepoint_field_as_uint64(const tracepoint_field_t& field,
                                                             std::span<const std::uint8_t> record, bool convert);

// A whole text in base 10; nothing on no digits, trailing characters or a
// value out of range.
std::optional<std::int32_t> parse_int32_text(std::string_view text) noexcept;
std::optional<std::int64_t> parse_int64_text(std::string_view text) noexcept;

// Finds named arguments in the argument text of a text trace line: the text
// is split at TABs and commas into pieces, each piece at blanks, colons and
// equals signs into tokens, and a token following one equal to keys[i] in
// the same piece becomes results[i] (a later match overwrites). So
// "prev_comm=bash prev_pid=5" gives "5" for the key "prev_pid". Results of
// keys that do not occur are left as they are.
void for_each_tab_or_comma_field(std::string_view text, std::span<const std::string_view> keys,
                                 std::span<std::string_view> results);

// Element `index` of an array of integers in this machine's byte order.
template <typename int_t>
int_t read_integer_element(std::span<const std::uint8_t> bytes, std::size_t index)
{
    const std::size_t offset = index * sizeof(int_t);
    VANTOR_ASSERT_MSG(offset < bytes.size(), "offset < bytes.size()");
    VANTOR_ASSERT_MSG(sizeof(int_t) <= bytes.size() - offset, "(offset + sizeof(IntType)) <= bytes.size()");
    const auto field_span = bytes.subspan(offset, sizeof(int_t));
    VANTOR_ASSERT_MSG(field_span.size() == sizeof(int_t), "field_span.size() == sizeof(IntType)");
    int_t value;
    std::memcpy(&value, field_span.data(), sizeof value);
    return value;
}

} // namespace vantor::ds::ftrace
