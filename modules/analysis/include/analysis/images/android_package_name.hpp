#pragma once

// The Android application package that a mapped file belongs to, read from
// the file's path on the target (/data/app/<package>-<suffix>==/base.apk,
// /data/data/<package>/..., /data/user/<n>/<package>/...).

#include <string_view>

#include <boost/regex_fwd.hpp>

namespace vantor::analysis::images {

// Two or more dot-separated words, optionally followed by an install
// directory suffix "-...==".
inline constexpr const char* package_name_pattern_text = R"(([0-9A-Za-z_]+(?:\.[0-9A-Za-z_]+)+)(-.+==)?)";

// The package name as a view into `path`, or an empty view.
std::string_view find_android_package_name(const boost::regex& pattern, std::string_view path);

// Group 1 of the pattern when it matches the whole component and is not
// empty; else an empty view.
std::string_view match_android_package(const boost::regex& pattern, std::string_view component);

} // namespace vantor::analysis::images
