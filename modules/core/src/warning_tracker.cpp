/*
 * Collects warnings in one ordered set guarded by a mutex, so several threads can report at once.
 * The comparison defined here decides both the order of the set and which warnings count as
 * duplicates. Warnings accumulate until the whole set is taken.
 */
#include "core/warning_tracker.hpp"

#include <string_view>
#include <utility>

namespace vantor {

namespace {

// Texts compare byte by byte as unsigned bytes, whatever char's signedness.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) noexcept
{
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) <=> static_cast<unsigned char>(y);
    });
}

} // namespace

// Severity decides first, then category, title and text, so two warnings are duplicates only when
// all four are equal.
std::strong_ordering operator<=>(const warning_t& a, const warning_t& b) noexcept
{
    if (auto order = a.severity <=> b.severity; order != 0) {
        return order;
    }
    if (auto order = a.category <=> b.category; order != 0) {
        return order;
    }
    if (auto order = compare_bytes(a.title, b.title); order != 0) {
        return order;
    }
    return compare_bytes(a.text, b.text);
}

void warning_tracker_t::add_warning(std::string title, std::string text, warning_severity_t severity,
                                    warning_category_t category)
{
    // The braces put category before severity, the reverse of this function's parameters.
    add_warning(warning_t{std::move(title), std::move(text), category, severity});
}

void warning_tracker_t::add_warning(warning_t warning)
{
    std::lock_guard lock(mutex_);
    warnings_.insert(std::move(warning));
}

std::set<warning_t> warning_tracker_t::take_all()
{
    std::lock_guard lock(mutex_);
    // The swap happens under the lock, so a concurrent addition lands either in this set or in the
    // next one.
    return std::exchange(warnings_, {});
}

void warning_tracker_t::merge(const std::set<warning_t>& warnings)
{
    std::lock_guard lock(mutex_);
    warnings_.insert(warnings.begin(), warnings.end());
}

} // namespace vantor
