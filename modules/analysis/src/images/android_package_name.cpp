/*
 * Extracts an Android package name from a path under /data/. The path is cut into components, the
 * second one decides which component may hold the package, and the caller's regex has the final
 * word. Results are views into the path passed in, so they live only as long as its characters.
 */
#include "analysis/images/android_package_name.hpp"

#include <vector>

#include <boost/regex.hpp>

namespace vantor::analysis::images {

std::string_view match_android_package(const boost::regex& pattern, std::string_view component)
{
    boost::match_results<std::string_view::const_iterator> match;
    // The whole component must match, and capture group 1 must be non-empty; it alone is returned.
    if (!boost::regex_match(component.begin(), component.end(), match, pattern) || match[1].length() == 0) {
        return {};
    }
    return component.substr(static_cast<std::size_t>(match[1].first - component.begin()),
                            static_cast<std::size_t>(match[1].length()));
}

std::string_view find_android_package_name(const boost::regex& pattern, std::string_view path)
{
    constexpr std::string_view data_prefix = "/data/";
    if (path.size() < data_prefix.size() || !path.starts_with(data_prefix)) {
        return {};
    }
    std::vector<std::string_view> components;
    // Empty components are dropped: "/data//app/x" gives data, app and x.
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            components.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    if (components.size() < 2 || components[0] != "data") {
        return {};
    }
    const std::string_view kind = components[1];
    if (kind == "data") {
        return components.size() >= 3 ? match_android_package(pattern, components[2]) : std::string_view();
    }
    if (kind == "user") {
        return components.size() >= 5 ? match_android_package(pattern, components[3]) : std::string_view();
    }
    if (kind == "app") {
        if (components.size() < 4) {
            return {};
        }
        const std::string_view third = match_android_package(pattern, components[2]);
        // A match directly under app wins; the next level is tried only when something follows it.
        if (!third.empty() || components.size() < 5) {
            return third;
        }
        return match_android_package(pattern, components[3]);
    }
    if (components.size() < 3) {
        return {};
    }
    const std::string_view second_to_last = match_android_package(pattern, components[components.size() - 2]);
    const std::string_view last = match_android_package(pattern, components.back());
    // Elsewhere the last two components must yield the same package.
    return !second_to_last.empty() && second_to_last == last ? second_to_last : std::string_view();
}

} // namespace vantor::analysis::images
