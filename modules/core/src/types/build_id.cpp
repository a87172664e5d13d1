/*
 * Implements build ids: reading and writing hex, ordering, and comparisons of differing
 * strictness. A payload is either a bare id or a GNU note, whose 12-byte header stands before the
 * id bytes. is_gnu_note recognises that header even when it is cut short, and compared_part strips
 * it for matches and equals_filtered. The == and <=> operators compare raw bytes without looking
 * for notes. Invalid is a flag of its own, distinct from an empty payload.
 */
#include "core/types/build_id.hpp"

#include "core/assertion_failure.hpp"
#include "core/types/number_text.hpp"

#include <algorithm>
#include <ostream>

namespace vantor {

namespace {

constexpr std::size_t note_header_size = 12;
constexpr std::uint32_t gnu_note_type = 3;
constexpr std::array<std::uint8_t, 4> gnu_note_name{'G', 'N', 'U', 0};

// Little-endian value of the bytes of [begin, begin + 4) that lie below size.
std::uint32_t partial_le32(std::span<const std::uint8_t> bytes, std::size_t begin) noexcept
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && begin + i < bytes.size(); ++i) {
        value |= std::uint32_t{bytes[begin + i]} << (8 * i);
    }
    return value;
}

int hex_digit_value(char c)
{
    const int value = integer_digit_value(c);
    if (value >= 16) {
        VANTOR_FAIL("Invalid hex character in build_id string");
    }
    return value;
}

bool is_prefix_of(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> whole) noexcept
{
    // The size test must come first: this form of std::equal reads as many bytes from whole as
    // prefix has.
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept
{
    return std::ranges::equal(a, b);
}

} // namespace

build_id_t::build_id_t(std::uint8_t size, const std::array<std::uint8_t, max_payload_size>& payload)
    : size_(size), payload_(payload)
{
    VANTOR_ASSERT(size <= max_payload_size);
}

build_id_t::build_id_t(std::span<const std::uint8_t> data)
{
    // Has to precede the copy, which does not check the bounds of payload_.
    VANTOR_ASSERT(data.size() <= max_payload_size);
    std::ranges::copy(data, payload_.begin());
    size_ = static_cast<std::uint8_t>(data.size());
}

build_id_t build_id_t::from_hex_string(std::string_view str)
{
    VANTOR_ASSERT((str.size() % 2) == 0);
    VANTOR_ASSERT(str.size() <= (max_payload_size * 2));
    build_id_t id;
    for (std::size_t i = 0; i < str.size(); i += 2) {
        // The first character of a pair is the high half: "a3" gives (10 << 4) | 3 = 0xA3.
        id.payload_[i / 2] = static_cast<std::uint8_t>((hex_digit_value(str[i]) << 4) | hex_digit_value(str[i + 1]));
    }
    id.size_ = static_cast<std::uint8_t>(str.size() / 2);
    return id;
}

build_id_t build_id_t::invalid_id() noexcept
{
    build_id_t id;
    id.invalid_ = true;
    return id;
}

std::string build_id_t::to_hex_string() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(std::size_t{size_} * 2);
    for (std::uint8_t byte : bytes()) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

std::ostream& build_id_t::print(std::ostream& out) const
{
    if (invalid_) {
        return out << "<invalid>";
    }
    if (is_empty()) {
        return out << "<empty>";
    }
    return out << "0x" << to_hex_string();
}

// The header is a little-endian length, a type and a name, four bytes each. A 20-byte payload
// passes if it begins 14 00 00 00, 03 00 00 00, 47 4E 55 00. The length must equal the whole
// payload size, header included, which leaves 8 id bytes in this example.
bool build_id_t::is_gnu_note() const noexcept
{
    if (invalid_) {
        return false;
    }
    const auto data = bytes();
    if (data.empty()) {
        return true;
    }
    if (std::min<std::uint32_t>(partial_le32(data, 0), max_payload_size) != size_) {
        return false;
    }
    // With five to seven bytes the missing high bytes read as zero, so a cut type word still
    // compares equal to 3.
    if (data.size() >= 5 && partial_le32(data, 4) != gnu_note_type) {
        return false;
    }
    for (std::size_t i = 8; i < std::min(data.size(), note_header_size); ++i) {
        if (data[i] != gnu_note_name[i - 8]) {
            return false;
        }
    }
    return true;
}

std::span<const std::uint8_t> build_id_t::compared_part() const noexcept
{
    const auto data = bytes();
    if (is_gnu_note()) {
        // A payload that ends within the header has no id bytes; subspan(12) would be out of range
        // for a shorter one.
        return data.size() <= note_header_size ? data.subspan(data.size()) : data.subspan(note_header_size);
    }
    return data;
}

// An empty id matches any valid one. Only this side is examined for a note, whose id bytes need
// only begin the other's payload, so swapping the two sides can change the result.
bool build_id_t::matches(const build_id_t& other) const noexcept
{
    if (invalid_ || other.invalid_) {
        return invalid_ && other.invalid_;
    }
    if (is_empty() || other.is_empty()) {
        return true;
    }
    if (is_gnu_note()) {
        return is_prefix_of(compared_part(), other.bytes());
    }
    return same_bytes(bytes(), other.bytes());
}

// Gives the same answer with the sides swapped, but is not transitive: an empty id counts as a
// note and so equals any bare id, while two bare ids must agree exactly. Do not use it as the
// equality of a sorted or hashed container.
bool build_id_t::equals_filtered(const build_id_t& other) const noexcept
{
    if (invalid_ || other.invalid_) {
        return invalid_ && other.invalid_;
    }
    const bool this_note = is_gnu_note();
    const bool other_note = other.is_gnu_note();
    if (this_note == other_note) {
        return same_bytes(compared_part(), other.compared_part());
    }
    return this_note ? is_prefix_of(compared_part(), other.bytes()) : is_prefix_of(other.compared_part(), bytes());
}

bool operator==(const build_id_t& a, const build_id_t& b) noexcept
{
    return a.invalid_ == b.invalid_ && same_bytes(a.bytes(), b.bytes());
}

std::strong_ordering operator<=>(const build_id_t& a, const build_id_t& b) noexcept
{
    // Valid ids sort before invalid ones. Among the rest, a prefix sorts before the longer id: 01
    // 02 comes before 01 02 00.
    if (a.invalid_ != b.invalid_) {
        return a.invalid_ ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const auto x = a.bytes();
    const auto y = b.bytes();
    return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::ostream& operator<<(std::ostream& out, const build_id_t& id)
{
    return id.print(out);
}

} // namespace vantor
