#pragma once

// The executable lines of a /proc/<pid>/maps text, as the capture daemon
// stores it in memmap records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vantor::ozqformat::pass_two {

struct linux_maps_line_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    // Empty when the line names no file.
    std::string_view path;

    friend bool operator==(const linux_maps_line_t&, const linux_maps_line_t&) = default;
};

// Holds the compiled line pattern; build one and reuse it for every text.
class linux_maps_parser_t {
public:
    linux_maps_parser_t();
    linux_maps_parser_t(const linux_maps_parser_t&) = delete;
    linux_maps_parser_t& operator=(const linux_maps_parser_t&) = delete;
    ~linux_maps_parser_t();

    // The next line of text that maps an executable range ("x" as the third
    // permission), skipping all others; text is left after that line. None
    // when no such line is left. The path views text. Numbers are
    // hexadecimal: a value above 2^64 - 1 throws std::system_error 34 with
    // the field's text.
    std::optional<linux_maps_line_t> parse_linux_maps(std::string_view& text) const;

private:
    struct pattern_t;
    std::unique_ptr<const pattern_t> pattern_;
};

} // namespace vantor::ozqformat::pass_two
