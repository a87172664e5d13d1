/*
 * Extracts the release numbers from uname text in two regex steps: the first isolates the third
 * field, the second splits it into major, minor and patch. Text that fails either pattern yields a
 * default-constructed version.
 */
#include "ozqformat/capture/uname_version.hpp"

#include <boost/regex.hpp>

#include "core/types/number_text.hpp"

namespace vantor::ozqformat::capture::perfprotocol {
namespace {

// Boost.Regex rather than std::regex: libstdc++'s matcher recurses once per
// character of "(.+)" and can exhaust the stack on a long text.
const boost::regex& uname_fields()
{
    // Exactly one space or tab separates the first three fields; two in a row make the match fail.
    static const boost::regex pattern("^([^ \\t]+)[ \\t]([^ \\t]+)[ \\t]([^ \\t]+)([ \\t].+)?$");
    return pattern;
}

const boost::regex& release_numbers()
{
    // Whatever follows the numbers is accepted, so 5.10.0-8-amd64 gives 5, 10 and 0.
    static const boost::regex pattern("^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?.*$");
    return pattern;
}

std::uint32_t decimal(const boost::csub_match& group)
{
    return parse_integer<std::uint32_t>(group.first, static_cast<std::size_t>(group.length()), 10);
}

} // namespace

uname_version_t parse_uname_version(const char* text, std::size_t length)
{
    boost::cmatch fields;
    if (!boost::regex_match(text, text + length, fields, uname_fields())) {
        return {};
    }
    const boost::csub_match& release = fields[3];
    boost::cmatch numbers;
    if (release.length() == 0 || !boost::regex_match(release.first, release.second, numbers, release_numbers())) {
        return {};
    }
    uname_version_t version;
    version.major = decimal(numbers[1]);
    version.minor = decimal(numbers[2]);
    // A release such as 6.1 has no third number, and its patch becomes 0.
    version.patch = numbers[4].matched ? decimal(numbers[4]) : 0;
    version.valid = true;
    return version;
}

} // namespace vantor::ozqformat::capture::perfprotocol
