/*
 * Turns the kernel's textual tracepoint descriptions into field layouts, then uses those layouts
 * to decode binary records. The text is walked line by line; each line is cut at tabs into key and
 * value pieces held in a small hash table that is refilled for the next line. Field lines become
 * entries with a value type, count, element size, signedness and offset. The central reader turns
 * one such entry plus a record into a variant, and the typed readers on top of it accept or refuse
 * what that variant holds. Data that lies outside the record gives an empty result, while a layout
 * that contradicts itself trips an assertion.
 */
#include "data-source/ftrace/tracepoint_format.hpp"

#include "core/codec_error.hpp"
#include "core/types/input_hash.hpp"
#include "core/types/number_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <functional>
#include <limits>
#include <tuple>
#include <type_traits>

namespace vantor::ds::ftrace {

namespace {

// The trailing blank belongs to the prefix, so removing it from "__data_loc char[] name" leaves
// "char[] name" with the type at the very front.
constexpr std::string_view data_loc_prefix = "__data_loc ";

std::string_view strip_below_0x21(std::string_view text) noexcept
{
    // The cast matters where char is signed: without it, bytes from 0x80 up would compare as
    // negative and be stripped as if they were blanks. Control characters and NUL count as blank
    // here, not just spaces.
    const auto is_blank = [](char c) { return static_cast<unsigned char>(c) < 0x21; };
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Calls visit(line) for every non-empty line of the text.
template <typename visitor_t>
void for_each_line(std::string_view text, visitor_t&& visit)
{
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto line = text.substr(0, newline);
        // The last line may lack a newline. Without this case npos + 1 would wrap to 0, the text
        // would never shrink and the loop would not end.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (!line.empty()) {
            visit(line);
        }
    }
}

template <typename int_t>
int_t parse_decimal(std::string_view text)
{
    return parse_integer<int_t>(text.data(), text.size(), 10);
}

// The width before the word "bits" ("5 bits" is 5); a short value, or one
// without the word, is read whole.
std::uint64_t parse_bit_width(std::string_view value)
{
    const auto bits = value.find("bits");
    if (value.size() <= 3 || bits == std::string_view::npos) {
        return parse_decimal<std::uint64_t>(value);
    }
    // For "27 bits" the word is found at 3, the cut leaves "27 " and stripping leaves "27". The
    // blank has to go first because the number parser is handed the exact length of the text.
    return parse_decimal<std::uint64_t>(strip_below_0x21(value.substr(0, bits)));
}

std::uint64_t parse_type_code(std::string_view value)
{
    constexpr std::string_view prefix = "type == ";
    // Checked before the cut below, since substr throws when its start lies beyond the end. "type
    // == 30" yields 30.
    VANTOR_ASSERT_MSG(value.starts_with(prefix), "invalid header_event type code");
    return parse_decimal<std::uint64_t>(value.substr(prefix.size()));
}

// The declaration split at its last blank: type text before, name after.
std::pair<std::string_view, std::string_view> split_declaration(std::string_view declaration) noexcept
{
    // Splitting at the last blank keeps types of several words together: "unsigned short
    // common_type" gives "unsigned short" and "common_type". With no blank at all, the whole text
    // is the name and the type is empty.
    const auto blank = declaration.find_last_of(" \t");
    if (blank == std::string_view::npos) {
        return {{}, strip_below_0x21(declaration)};
    }
    return {strip_below_0x21(declaration.substr(0, blank)), strip_below_0x21(declaration.substr(blank + 1))};
}

// The text between the brackets that end `text`, and the text before them.
std::optional<std::pair<std::string_view, std::string_view>> split_bracket_suffix(std::string_view text) noexcept
{
    if (text.empty() || text.back() != ']') {
        return std::nullopt;
    }
    const auto open = text.rfind('[');
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    // The bracket contents come first in the pair. For "comm[16]" the opening bracket is at 4 and
    // the size is 8, so two characters from index 5 give "16", and "comm" is what stands before.
    return std::pair{text.substr(open + 1, text.size() - open - 2), text.substr(0, open)};
}

// Accepts only a complete, positive decimal number that fits 32 bits. A symbolic length such as
// "LEN", trailing characters or an overflow give nullopt. Zero is refused too, because
// parse_format_field_line divides by the result.
std::optional<std::uint32_t> parse_element_count(std::string_view text) noexcept
{
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || text.front() == '-' || error != std::errc() || stop != end || value == 0) {
        return std::nullopt;
    }
    return value;
}

// The element size decides first and the type text only matters for single bytes. A one-byte
// "char" is text, but a one-byte "unsigned char" is an integer, since the names must match
// exactly. Sizes such as 0, 3 or 16 become other and are later read as raw bytes. Signedness plays
// no part here; it is carried separately in the field's type.
tracepoint_value_type_t value_type_for(std::string_view type_text, std::uint32_t element_size) noexcept
{
    switch (element_size) {
    case 1:
        if (type_text == "bool") {
            return tracepoint_value_type_t::boolean;
        }
        if (type_text == "char") {
            return tracepoint_value_type_t::character;
        }
        return tracepoint_value_type_t::integer;
    case 2:
    case 4:
    case 8:
        return tracepoint_value_type_t::integer;
    default:
        return tracepoint_value_type_t::other;
    }
}

// Whether n bytes at offset lie inside a record of the given size, without
// forming offset + n.
bool fits(std::uint64_t offset, std::uint64_t n, std::size_t record_size) noexcept
{
    // The first test keeps the subtraction from wrapping. In a record of 8 bytes, offset 6 with n
    // 2 fits and with n 3 does not. A zero-length range exactly at the end also fits.
    return offset <= record_size && n <= record_size - offset;
}

// The n bytes at offset as a string: the string ends at the first NUL when
// `stop_at_first_nul`, else only a NUL that is the last byte is dropped.
std::optional<std::string> read_string(std::span<const std::uint8_t> record, std::uint64_t offset, std::uint64_t n,
                                       bool stop_at_first_nul)
{
    if (!fits(offset, n, record.size())) {
        return std::nullopt;
    }
    auto bytes = record.subspan(offset, n);
    if (stop_at_first_nul) {
        // When no NUL is present, find returns the end and all n bytes are kept, so the source
        // need not be terminated.
        bytes = bytes.first(static_cast<std::size_t>(std::find(bytes.begin(), bytes.end(), 0) - bytes.begin()));
    } else if (!bytes.empty() && bytes.back() == 0) {
        bytes = bytes.first(bytes.size() - 1);
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A count of 1 gives a scalar and any other count a vector, so callers can tell a plain field from
// an array by the variant's alternative. The type is named explicitly in both cases, so the
// variant holds exactly int_t instead of whatever overload resolution would pick. The caller must
// pass bytes covering count elements.
template <typename int_t>
tracepoint_value_t read_integers(std::span<const std::uint8_t> bytes, std::uint32_t count)
{
    if (count == 1) {
        return tracepoint_value_t(std::in_place_type<int_t>, read_integer_element<int_t>(bytes, 0));
    }
    std::vector<int_t> values(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        values[i] = read_integer_element<int_t>(bytes, i);
    }
    return tracepoint_value_t(std::in_place_type<std::vector<int_t>>, std::move(values));
}

// Chooses between int_t and its unsigned counterpart of the same width. A single byte 0xFF reads
// as -1 when the field is signed and as 255 when it is not.
template <typename signed_t>
tracepoint_value_t read_integers(std::span<const std::uint8_t> bytes, std::uint32_t count, bool is_signed)
{
    return is_signed ? read_integers<signed_t>(bytes, count)
                     : read_integers<std::make_unsigned_t<signed_t>>(bytes, count);
}

// Fallback for sizes that have no integer type. Bytes outside the record give a
// default-constructed value; one byte gives a scalar, matching how read_integers treats a count of
// 1, and other lengths give a vector.
tracepoint_value_t read_raw_bytes(std::span<const std::uint8_t> record, std::uint64_t offset, std::uint64_t n)
{
    if (!fits(offset, n, record.size())) {
        return {};
    }
    const auto bytes = record.subspan(offset, n);
    if (n == 1) {
        return tracepoint_value_t(std::in_place_type<std::uint8_t>, bytes[0]);
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

template <typename result_t, typename value_t>
std::optional<result_t> zero_extended(value_t value)
{
    // Going through the unsigned type of the same width first stops sign extension. An int8_t of
    // -1 becomes 0xFF and then 255, whereas a direct cast to 32 bits would give 4294967295.
    return static_cast<result_t>(static_cast<std::make_unsigned_t<value_t>>(value));
}

} // namespace

// Replaces the previous line's contents, so one map can serve a whole text. Empty pieces are
// skipped, which is what lets a field line begin with a tab. A piece without a colon becomes a key
// with an empty value, and when a key repeats, its first value stays.
void tracepoint_line_map_t::assign(std::string_view line)
{
    pieces_.clear();
    key_comparisons_ = 0;
    const auto most_pieces = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
    // The tab count plus one bounds the number of pieces. Doubling it leaves at least half the
    // slots free, so a probe is sure to meet an empty one, and the power of two lets slot_of wrap
    // with a mask. A line with 4 tabs has at most 5 pieces and gets 16 slots.
    slots_.assign(std::bit_ceil(2 * most_pieces), 0);
    while (true) {
        const auto tab = line.find('\t');
        const auto piece = line.substr(0, tab);
        if (!piece.empty()) {
            // Only the first colon separates, so a value may contain further colons, as a print
            // format often does.
            const auto colon = piece.find(':');
            const auto key = strip_below_0x21(piece.substr(0, colon));
            auto value =
                colon == std::string_view::npos ? std::string_view() : strip_below_0x21(piece.substr(colon + 1));
            // One closing semicolon is dropped after the blanks are stripped, so "offset:8;" gives
            // the value "8", ready for the number parser.
            if (value.ends_with(';')) {
                value.remove_suffix(1);
            }
            std::size_t& slot = slots_[slot_of(key, key_comparisons_)];
            if (slot == 0) {
                pieces_.emplace_back(key, value);
                // Slots hold the piece's index plus one, which is the vector's size just after the
                // insertion. That leaves 0 free to mean an empty slot.
                slot = pieces_.size();
            }
        }
        if (tab == std::string_view::npos) {
            break;
        }
        line.remove_prefix(tab + 1);
    }
}

// Linear probing shared by insertion and lookup. It returns the slot holding the key, or the free
// slot where the key would go; the caller tells them apart by the 0. The table must not be empty,
// since the mask would then wrap, and must have a free slot, since nothing else ends the loop for
// an absent key. The counter is passed in so that assign can add to its member while the const
// find uses a throwaway one.
std::size_t tracepoint_line_map_t::slot_of(std::string_view key, std::size_t& comparisons) const noexcept
{
    const std::size_t mask = slots_.size() - 1;
    // Seeded per process: keys chosen offline to fill one cluster of a
    // fixed hash would make every key probe all of it.
    const std::size_t hash = input_hash_t{}(key);
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::size_t piece = slots_[slot];
        if (piece == 0) {
            return slot;
        }
        ++comparisons;
        if (pieces_[piece - 1].first == key) {
            return slot;
        }
    }
}

std::optional<std::string_view> tracepoint_line_map_t::find(std::string_view key) const noexcept
{
    // Before the first assign there are no slots, and slot_of must not be called. After an assign
    // there are at least two, even for an empty line.
    if (slots_.empty()) {
        return std::nullopt;
    }
    std::size_t comparisons = 0;
    const std::size_t piece = slots_[slot_of(key, comparisons)];
    if (piece == 0) {
        return std::nullopt;
    }
    return pieces_[piece - 1].second;
}

// Reads the bit widths and type codes of the ring buffer's event header. Lines with other keys,
// such as a comment line, are ignored, and a value whose key does not appear keeps the header's
// default.
tracepoint_header_event_t parse_header_event(std::string_view text)
{
    tracepoint_header_event_t header;
    tracepoint_line_map_t line_map;
    for_each_line(text, [&](std::string_view line) {
        line_map.assign(line);
        // Each header line carries one entry, so more than one non-empty piece between tabs means
        // the text is not in the expected layout. This check also justifies looking at the first
        // piece alone below.
        VANTOR_ASSERT_MSG(line_map.size() < 2, "field_map.size() < 2");
        // A line made only of tabs is not empty to for_each_line, yet it yields no pieces, so
        // there is no first element to read.
        if (line_map.size() == 0) {
            return;
        }
        const auto [key, value] = line_map.pieces()[0];
        if (key == "type_len") {
            header.type_len_bits = parse_bit_width(value);
        } else if (key == "time_delta") {
            header.time_delta_bits = parse_bit_width(value);
        } else if (key == "array") {
            header.bits_array = parse_bit_width(value);
        } else if (key == "padding") {
            header.padding = parse_type_code(value);
        } else if (key == "time_extend") {
            header.time_extend = parse_type_code(value);
        } else if (key == "time_stamp") {
            header.time_stamp = parse_type_code(value);
        }
    });
    return header;
}

std::vector<tracepoint_field_t> parse_header_page(std::string_view text)
{
    std::vector<tracepoint_field_t> fields;
    tracepoint_line_map_t line_map;
    for_each_line(text, [&](std::string_view line) {
        // Only indented lines describe fields. Calling front() is valid because for_each_line does
        // not pass on empty lines.
        if (line.front() == '\t') {
            line_map.assign(line);
            parse_format_field_line(line_map, fields);
        }
    });
    // Incomplete field lines are skipped without an error, so having no fields at the end is the
    // sign that the text was not a page header. The exception carries the whole text.
    if (fields.empty()) {
        throw codec_exception_t(codec_error_t::invalid_tracepoint_format, std::string(text));
    }
    return fields;
}

// Indentation separates field lines from the top-level entries, which are told apart by key. A
// line matching none of them, such as "format:", is passed over. If a top-level key appears on
// several lines, the last one counts, unlike a key repeated within one line.
tracepoint_format_t parse_tracepoint_format(std::string_view text)
{
    tracepoint_format_t format;
    tracepoint_line_map_t line_map;
    for_each_line(text, [&](std::string_view line) {
        line_map.assign(line);
        if (line.front() == '\t') {
            parse_format_field_line(line_map, format.fields);
        } else if (const auto id = line_map.find("ID")) {
            format.id = parse_decimal<std::uint64_t>(*id);
        } else if (const auto name = line_map.find("name")) {
            format.name = *name;
        } else if (const auto print_format = line_map.find("print fmt")) {
            format.print_format = *print_format;
        }
    });
    if (format.fields.empty()) {
        throw codec_exception_t(codec_error_t::invalid_tracepoint_format, std::string(text));
    }
    return format;
}

// Appends at most one field. "field:char comm[16]; offset:8; size:16; signed:1;" with tabs between
// its parts becomes type "char", name "comm", count 16, element size 1, character, at offset 8.
// "field:__data_loc char[] name; offset:16; size:4; signed:1;" becomes a dynamic location with
// count 1 and size 4.
void parse_format_field_line(const tracepoint_line_map_t& line, std::vector<tracepoint_field_t>& fields)
{
    const auto field = line.find("field");
    const auto offset = line.find("offset");
    const auto size = line.find("size");
    const auto is_signed = line.find("signed");
    // All four keys are required; a line lacking one adds nothing, which lets callers pass any
    // indented line.
    if (!field || !offset || !size || !is_signed) {
        return;
    }
    const auto signed_value = parse_decimal<std::int32_t>(*is_signed);
    const auto total_size = parse_decimal<std::uint32_t>(*size);
    const auto offset_value = parse_decimal<std::uint32_t>(*offset);

    auto declaration = *field;
    const bool is_data_loc = declaration.starts_with(data_loc_prefix);
    if (is_data_loc) {
        declaration.remove_prefix(data_loc_prefix.size());
    }
    std::string_view type_text;
    std::string_view name;
    std::optional<std::string_view> bracket;
    if (const auto suffix = split_bracket_suffix(declaration)) {
        bracket = suffix->first;
        std::tie(type_text, name) = split_declaration(suffix->second);
    } else {
        std::tie(type_text, name) = split_declaration(declaration);
        // A dynamic location's brackets belong to its type: "char[] name".
        if (const auto type_suffix = split_bracket_suffix(type_text); type_suffix && is_data_loc) {
            bracket = type_suffix->first;
        }
    }

    // Starts as one opaque element spanning the whole field. The branches below refine this, and
    // count and size change only when a numeric element count is found.
    tracepoint_field_type_t type{tracepoint_value_type_t::other, 1, total_size, signed_value != 0};
    if (!bracket) {
        // The kernel also declares dynamic locations without brackets
        // ("__data_loc cpumask_t cpumask"): the data lies elsewhere all the same.
        type.value_type =
            is_data_loc ? tracepoint_value_type_t::dynamic_location : value_type_for(type_text, total_size);
    } else if (bracket->empty()) {
        type.value_type =
            is_data_loc ? tracepoint_value_type_t::dynamic_location : tracepoint_value_type_t::trailing_string;
    } else {
        VANTOR_ASSERT_MSG(!is_data_loc, "(!is_dataloc) || is_dynarray");
        // If the brackets hold something other than a number, such as a constant's name, the field
        // stays a single element of type other and is read as raw bytes of the full size.
        if (const auto unit_count = parse_element_count(*bracket)) {
            const std::uint32_t unit_size = total_size / *unit_count;
            // The integer division above drops any remainder, and this catches it: 16 bytes over 4
            // elements gives 4 each, but 10 bytes over 4 gives 2, and 8 is not 10.
            VANTOR_ASSERT_MSG(std::uint64_t{*unit_count} * unit_size == total_size, "(unit_count * unit_size) == size");
            type.count = *unit_count;
            type.size = unit_size;
            type.value_type = value_type_for(type_text, unit_size);
        }
    }
    fields.push_back({std::string(type_text), type, std::string(name), offset_value});
}

// Returns the first field of that name, or null. The pointer refers into format.fields, so it is
// valid only while the format lives and that vector is not changed.
const tracepoint_field_t* find_field(const tracepoint_format_t& format, std::string_view name) noexcept
{
    const auto it = std::find_if(format.fields.begin(), format.fields.end(),
                                 [&](const tracepoint_field_t& field) { return field.name == name; });
    return it == format.fields.end() ? nullptr : &*it;
}

// The one place where record bytes are interpreted; the typed readers below all start from its
// result. A range outside the record gives a default-constructed value, which suits truncated
// records, while a count or size that does not belong to the value type is an assertion failure.
tracepoint_value_t read_tracepoint_field(const tracepoint_field_t& field, std::span<const std::uint8_t> record)
{
    const std::uint64_t offset = field.offset;
    const std::uint64_t count = field.type.count;
    const std::uint64_t size = field.type.size;
    const std::uint64_t total = count * size; // at most (2^32 - 1)^2: no overflow
    switch (field.type.value_type) {
    case tracepoint_value_type_t::boolean: {
        VANTOR_ASSERT_MSG(size == 1, "tf.type.size == 1");
        // The separate offset test also refuses an empty range at the very end of the record,
        // which fits would let through.
        if (offset >= record.size() || !fits(offset, count, record.size())) {
            return {};
        }
        const auto bytes = record.subspan(offset, count);
        if (count == 1) {
            return bytes[0] != 0;
        }
        std::vector<bool> values(bytes.size());
        std::transform(bytes.begin(), bytes.end(), values.begin(), [](std::uint8_t b) { return b != 0; });
        return values;
    }
    case tracepoint_value_type_t::character: {
        VANTOR_ASSERT_MSG(size == 1, "tf.type.size == 1");
        // A fixed character array is cut at its first NUL, so the padding after a short name is
        // dropped. A single NUL character therefore reads as an empty string, which
        // read_tracepoint_field_as_bool relies on.
        auto text = read_string(record, offset, count, true);
        return text ? tracepoint_value_t(std::move(*text)) : tracepoint_value_t();
    }
    case tracepoint_value_type_t::integer:
        // value_type_for only yields integer for these sizes. A field built with another size
        // falls through to raw bytes.
        if (size == 1 || size == 2 || size == 4 || size == 8) {
            if (offset >= record.size() || !fits(offset, total, record.size())) {
                return {};
            }
            const auto bytes = record.subspan(offset, total);
            const auto n = field.type.count;
            switch (size) {
            case 1:
                return read_integers<std::int8_t>(bytes, n, field.type.is_signed);
            case 2:
                return read_integers<std::int16_t>(bytes, n, field.type.is_signed);
            case 4:
                return read_integers<std::int32_t>(bytes, n, field.type.is_signed);
            // The enclosing test has left 8 as the only remaining size.
            default:
                return read_integers<std::int64_t>(bytes, n, field.type.is_signed);
            }
        }
        return read_raw_bytes(record, offset, total);
    case tracepoint_value_type_t::other:
        return read_raw_bytes(record, offset, total);
    case tracepoint_value_type_t::dynamic_location: {
        VANTOR_ASSERT_MSG(count == 1, "tf.type.count == 1");
        VANTOR_ASSERT_MSG(size == 4, "size == 4");
        if (!fits(offset, 4, record.size())) {
            return {};
        }
        // The field itself holds a 32-bit locator: the low 16 bits are the data's offset from the
        // start of the record and the high 16 bits its length. 0x00050010 means 5 bytes at offset
        // 16. The target range is checked on its own by read_string, as the locator may point past
        // the record.
        const auto location = read_integer_element<std::uint32_t>(record.subspan(offset, 4), 0);
        auto text = read_string(record, location & 0xFFFF, location >> 16, false);
        return text ? tracepoint_value_t(std::move(*text)) : tracepoint_value_t();
    }
    case tracepoint_value_type_t::trailing_string: {
        VANTOR_ASSERT_MSG(count == 1, "tf.type.count == 1");
        VANTOR_ASSERT_MSG(size == 0, "tf.type.size == 0");
        if (offset >= record.size()) {
            return {};
        }
        // The layout gives no length, so it comes from the record: everything after the offset is
        // taken, then cut at the first NUL.
        const std::uint64_t length = record.size() - offset;
        VANTOR_ASSERT_MSG(length <= std::numeric_limits<std::uint32_t>::max(), "u_t_v == v");
        auto text = read_string(record, offset, length, true);
        return text ? tracepoint_value_t(std::move(*text)) : tracepoint_value_t();
    }
    }
    // The switch has no default, and each of its cases returns or fails, so this is reached only
    // by a value that is not one of the enumerators.
    VANTOR_FAIL("unexpected tracepoint_value_type_t");
}

// Succeeds for character, dynamic location and trailing string fields whose data lies within the
// record. Numbers are not formatted as text.
std::optional<std::string> read_tracepoint_field_as_string(const tracepoint_field_t& field,
                                                           std::span<const std::uint8_t> record)
{
    auto value = read_tracepoint_field(field, record);
    if (auto* text = std::get_if<std::string>(&value)) {
        return std::move(*text);
    }
    return std::nullopt;
}

// Without convert only a real bool is accepted. With it, a scalar integer is true when nonzero and
// a one-character field when its character is not NUL; arrays and longer text stay nullopt.
std::optional<bool> read_tracepoint_field_as_bool(const tracepoint_field_t& field, std::span<const std::uint8_t> record,
                                                  bool convert)
{
    const bool single_character = field.type.value_type == tracepoint_value_type_t::character && field.type.count == 1;
    return std::visit(
        [&](const auto& value) -> std::optional<bool> {
            using value_t = std::decay_t<decltype(value)>;
            // Tested before the integral branch, because bool is itself an integral type and would
            // otherwise need convert.
            if constexpr (std::is_same_v<value_t, bool>) {
                return value;
            } else if constexpr (std::is_integral_v<value_t>) {
                return convert ? std::optional<bool>(value != 0) : std::nullopt;
            } else if constexpr (std::is_same_v<value_t, std::string>) {
                // read_tracepoint_field cuts at the first NUL, so for one character non-empty
                // means nonzero. The count check keeps longer strings from being taken as flags.
                return convert && single_character ? std::optional<bool>(!value.empty()) : std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        read_tracepoint_field(field, record));
}

// The stored type decides, not the value. Narrower integers of either sign always fit, so a
// uint16_t of 65535 passes as is. A uint32_t needs convert and is reinterpreted, so 4294967295
// becomes -1. Bools and 64-bit values are refused even with convert.
std::optional<std::int32_t> read_tracepoint_field_as_int32(const tracepoint_field_t& field,
                                                           std::span<const std::uint8_t> record, bool convert)
{
    return std::visit(
        [&](const auto& value) -> std::optional<std::int32_t> {
            using value_t = std::decay_t<decltype(value)>;
            if constexpr (std::is_integral_v<value_t> && !std::is_same_v<value_t, bool> && sizeof(value_t) < 4) {
                return value;
            } else if constexpr (std::is_same_v<value_t, std::int32_t>) {
                return value;
            } else if constexpr (std::is_same_v<value_t, std::uint32_t>) {
                return convert ? std::optional<std::int32_t>(static_cast<std::int32_t>(value)) : std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        read_tracepoint_field(field, record));
}

// As for 32 bits, one width up: integers up to uint32_t widen without loss, and only uint64_t
// needs convert, where values above the signed maximum turn negative.
std::optional<std::int64_t> read_tracepoint_field_as_int64(const tracepoint_field_t& field,
                                                           std::span<const std::uint8_t> record, bool convert)
{
    return std::visit(
        [&](const auto& value) -> std::optional<std::int64_t> {
            using value_t = std::decay_t<decltype(value)>;
            if constexpr (std::is_integral_v<value_t> && !std::is_same_v<value_t, bool> &&
                          !std::is_same_v<value_t, std::uint64_t>) {
                return value;
            } else if constexpr (std::is_same_v<value_t, std::uint64_t>) {
                return convert ? std::optional<std::int64_t>(static_cast<std::int64_t>(value)) : std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        read_tracepoint_field(field, record));
}

// Signed fields need convert even when their value is positive. They are then widened as unsigned
// at their own width, so an int16_t of -1 becomes 65535. Values of 64 bits are never narrowed.
std::optional<std::uint32_t> read_tracepoint_field_as_uint32(const tracepoint_field_t& field,
                                                             std::span<const std::uint8_t> record, bool convert)
{
    return std::visit(
        [&](const auto& value) -> std::optional<std::uint32_t> {
            using value_t = std::decay_t<decltype(value)>;
            if constexpr (std::is_integral_v<value_t> && !std::is_same_v<value_t, bool> && sizeof(value_t) <= 4) {
                if constexpr (std::is_unsigned_v<value_t>) {
                    return value;
                } else {
                    return convert ? zero_extended<std::uint32_t>(value) : std::nullopt;
                }
            } else {
                return std::nullopt;
            }
        },
        read_tracepoint_field(field, record));
}

// Accepts the same types as the 32-bit reader plus the 64-bit ones. With convert, an int32_t of -1
// becomes 4294967295, not the largest 64-bit value.
std::optional<std::uint64_t> read_tracepoint_field_as_uint64(const tracepoint_field_t& field,
                                                             std::span<const std::uint8_t> record, bool convert)
{
    return std::visit(
        [&](const auto& value) -> std::optional<std::uint64_t> {
            using value_t = std::decay_t<decltype(value)>;
            if constexpr (std::is_integral_v<value_t> && !std::is_same_v<value_t, bool>) {
                if constexpr (std::is_unsigned_v<value_t>) {
                    return value;
                } else {
                    return convert ? zero_extended<std::uint64_t>(value) : std::nullopt;
                }
            } else {
                return std::nullopt;
            }
        },
        read_tracepoint_field(field, record));
}

namespace {

template <typename int_t>
std::optional<int_t> parse_whole_decimal(std::string_view text) noexcept
{
    int_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    // Both conditions are needed: from_chars stops quietly at the first character it cannot use,
    // so "12x" reports no error but leaves stop short of the end. Empty text, a leading blank, a
    // plus sign and overflow are refused as well.
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<std::int32_t> parse_int32_text(std::string_view text) noexcept
{
    return parse_whole_decimal<std::int32_t>(text);
}

std::optional<std::int64_t> parse_int64_text(std::string_view text) noexcept
{
    return parse_whole_decimal<std::int64_t>(text);
}

// Finds the token following each key within pieces divided by tabs or commas. For keys "a" and
// "b", the text "a=1,b: 2" gives "1" and "2". The results are views into the text; a key that is
// not found leaves its result as the caller set it, and a later match overwrites an earlier one.
// Every token also serves as the possible key for the next, so in "a b c" the key "b" yields "c".
void for_each_tab_or_comma_field(std::string_view text, std::span<const std::string_view> keys,
                                 std::span<std::string_view> results)
{
    VANTOR_ASSERT(keys.size() == results.size());
    if (keys.empty()) {
        return;
    }
    const auto is_piece_separator = [](char c) { return c == '\t' || c == ','; };
    const auto is_token_separator = [](char c) { return c == ' ' || c == ':' || c == '='; };
    std::string_view previous;
    std::size_t token_start = 0;
    // Runs one step past the last character so that the end of the text closes the final token as
    // a separator would.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool at_end = i == text.size();
        const bool ends_piece = at_end || is_piece_separator(text[i]);
        if (!ends_piece && !is_token_separator(text[i])) {
            continue;
        }
        // Adjacent separators leave nothing between them and do not touch the previous token, so
        // in "b: 2" the key survives both the colon and the blank.
        if (i > token_start) {
            const auto token = text.substr(token_start, i - token_start);
            for (std::size_t k = 0; k < keys.size(); ++k) {
                // An empty previous token marks the start of a piece, so the second test keeps an
                // empty key from matching there.
                if (previous == keys[k] && !previous.empty()) {
                    results[k] = token;
                }
            }
            previous = token;
        }
        if (ends_piece) {
            // A key and its value must share a piece; forgetting the token here stops the last
            // word of one piece from claiming the first word of the next.
            previous = {};
        }
        token_start = i + 1;
    }
}

} // namespace vantor::ds::ftrace
