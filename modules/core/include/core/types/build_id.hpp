#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace vantor {

// The GNU build id of an executable image. Some producers hand over the id
// with its 12-byte ELF note header still in front ("note form"); the
// comparisons recognise that form and compare only the identifying bytes.
class build_id_t {
public:
    static constexpr std::size_t max_payload_size = 20;

    build_id_t() = default;
    build_id_t(std::uint8_t size, const std::array<std::uint8_t, max_payload_size>& payload);
    explicit build_id_t(std::span<const std::uint8_t> data);

    static build_id_t from_hex_string(std::string_view str);
    static build_id_t invalid_id() noexcept;

    [[nodiscard]] bool is_invalid() const noexcept { return invalid_; }
    [[nodiscard]] bool is_empty() const noexcept { return size_ == 0; }
    [[nodiscard]] bool empty() const noexcept { return is_empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {payload_.data(), size_}; }

    [[nodiscard]] std::string to_hex_string() const;
    std::ostream& print(std::ostream& out) const;

    [[nodiscard]] bool is_gnu_note() const noexcept;
    // This id (possibly in note form) against another taken as plain bytes.
    [[nodiscard]] bool matches(const build_id_t& other) const noexcept;
    // Either id may be in note form.
    [[nodiscard]] bool equals_filtered(const build_id_t& other) const noexcept;

    friend bool operator==(const build_id_t& a, const build_id_t& b) noexcept;
    friend std::strong_ordering operator<=>(const build_id_t& a, const build_id_t& b) noexcept;

private:
    // The identifying bytes: the descriptor in note form, else the payload.
    [[nodiscard]] std::span<const std::uint8_t> compared_part() const noexcept;

    std::uint8_t size_ = 0;
    bool invalid_ = false;
    std::array<std::uint8_t, max_payload_size> payload_{};
};

std::ostream& operator<<(std::ostream& out, const build_id_t& id);

} // namespace vantor
