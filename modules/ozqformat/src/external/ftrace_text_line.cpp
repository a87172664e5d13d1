/*
 * Turns one line of ftrace's text output into a record, or into no record when the line does not
 * fit the pattern. A pattern object compiles its regular expression once, and parse reuses it for
 * each line. The six captured groups supply the thread id, CPU, seconds, fraction, event name and
 * arguments. The two time groups are joined into one nanosecond count, and a count of zero leaves
 * the record without a timestamp.
 */
#include "ozqformat/external/ftrace_text_line.hpp"

#include <boost/regex.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "core/types/number_text.hpp"

namespace vantor::ozqformat::external {
namespace {

constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;
constexpr std::size_t fraction_digits_kept = 9;

template <typename int_t>
int_t decimal(const boost::csub_match& group)
{
    return parse_integer<int_t>(group.first, static_cast<std::size_t>(group.length()), 10);
}

// seconds × 10^9 + the fraction's first nine digits, scaled; a time past the
// signed 64-bit range is refused as the integer parser refuses numbers.
std::uint64_t time_of(const boost::csub_match& seconds_text, const boost::csub_match& fraction_text)
{
    const auto seconds = decimal<std::uint64_t>(seconds_text);
    const std::size_t digits =
        std::min<std::size_t>(static_cast<std::size_t>(fraction_text.length()), fraction_digits_kept);
    std::uint64_t fraction = parse_integer<std::uint64_t>(fraction_text.first, digits, 10);
    // A short fraction is padded on the right: "000123" is read as 123 from six digits, then
    // multiplied by 10 three times, which gives 123000 ns.
    for (std::size_t i = digits; i < fraction_digits_kept; ++i) {
        fraction *= 10;
    }
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Dividing the limit instead of multiplying the seconds keeps the test itself from
    // overflowing. 9223372036 seconds pass with the fraction 854775807 and are refused with
    // 854775808.
    if (seconds > (largest - fraction) / nanoseconds_per_second) {
        throw std::system_error(ERANGE, std::generic_category(), std::string(seconds_text.first, fraction_text.second));
    }
    return seconds * nanoseconds_per_second + fraction;
}

} // namespace

struct ftrace_text_line_pattern_t::compiled_t {
    // The leading greedy part runs to the last hyphen that still lets the rest match, so a task
    // name may itself contain hyphens.
    boost::regex pattern{R"(^.*-([0-9]+) +\[(\d+)\] [^:]* ([0-9]+)\.([0-9]+): ([^:]+): (.*)$)"};
};

ftrace_text_line_pattern_t::ftrace_text_line_pattern_t() : compiled_(std::make_unique<const compiled_t>())
{}

// Defaulted here, where compiled_t is complete, because the unique_ptr needs the full type to
// delete it.
ftrace_text_line_pattern_t::~ftrace_text_line_pattern_t() = default;

std::optional<ftrace_line_t> ftrace_text_line_pattern_t::parse(std::string_view line) const
{
    boost::cmatch groups;
    if (!boost::regex_match(line.data(), line.data() + line.size(), groups, compiled_->pattern)) {
        return std::nullopt;
    }
    ftrace_line_t record;
    record.task.tid = decimal<std::uint32_t>(groups[1]);
    record.cpu = decimal<std::uint32_t>(groups[2]);
    const std::uint64_t time = time_of(groups[3], groups[4]);
    if (time != 0) {
        record.timestamp = {capture::clock_source_t::monotonic, time};
    }
    record.event_name = std::string_view(groups[5].first, static_cast<std::size_t>(groups[5].length()));
    record.arguments = std::string_view(groups[6].first, static_cast<std::size_t>(groups[6].length()));
    return record;
}

} // namespace vantor::ozqformat::external
