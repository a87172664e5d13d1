/*
 * Reads the executable mappings out of the text of a Linux maps listing, one per call.
 * parse_linux_maps consumes the caller's view, skipping lines that do not match, so callers repeat
 * it until it returns nothing.
 */
#include "ozqformat/pass_two/linux_maps.hpp"

#include <boost/regex.hpp>

#include "core/types/number_text.hpp"

namespace vantor::ozqformat::pass_two {

// Boost.Regex rather than std::regex: the latter recurses once per character
// of "(.*)", which a long path in capture input could turn into a stack
// overflow.
struct linux_maps_parser_t::pattern_t {
    // The "x" is mandatory, so mappings without execute permission do not match. The groups are
    // start, end, file offset and path.
    boost::regex line{"^([0-9a-f]+)-([0-9a-f]+) [r-][w-]x[ps] ([0-9a-f]+) [0-9a-f]+:[0-9a-f]+ [0-9]+ +(.*)$"};
};

linux_maps_parser_t::linux_maps_parser_t() : pattern_(std::make_unique<const pattern_t>())
{}

// Defined here, where pattern_t is complete, as std::unique_ptr needs to delete it.
linux_maps_parser_t::~linux_maps_parser_t() = default;

std::optional<linux_maps_line_t> linux_maps_parser_t::parse_linux_maps(std::string_view& text) const
{
    const auto hex = [](const boost::csub_match& field) {
        return parse_integer<std::uint64_t>(field.first, static_cast<std::size_t>(field.length()), 16);
    };
    boost::cmatch match;
    while (!text.empty()) {
        const std::size_t line_end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, line_end);
        // Moves on before matching, so a rejected line is not tried again; the limit covers a last
        // line without a newline.
        text.remove_prefix(std::min(line_end + 1, text.size()));
        if (!boost::regex_match(line.data(), line.data() + line.size(), match, pattern_->line)) {
            continue;
        }
        linux_maps_line_t result{hex(match[1]), hex(match[2]), hex(match[3]), {}};
        if (match[4].matched && match[4].length() > 0) {
            result.path = std::string_view(match[4].first, static_cast<std::size_t>(match[4].length()));
        }
        return result;
    }
    return std::nullopt;
}

} // namespace vantor::ozqformat::pass_two
