#pragma once

#include "core/warning.hpp"

#include <mutex>
#include <set>
#include <string>

namespace vantor {

// Collects the warnings of one generation from any number of threads, each
// distinct warning once, in warning_t order.
class warning_tracker_t {
public:
    warning_tracker_t() = default;
    explicit warning_tracker_t(std::set<warning_t> warnings) : warnings_(std::move(warnings)) {}

    void add_warning(std::string title, std::string text, warning_severity_t severity, warning_category_t category);
    void add_warning(warning_t warning);

    // Moves the collected set out, leaving the tracker empty.
    [[nodiscard]] std::set<warning_t> take_all();

    // Runs fn(const std::set<warning_t>&) under the tracker's lock: the
    // warnings document writers walk the set this way.
    template <typename Fn>
    decltype(auto) with_warnings(Fn&& fn) const
    {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(warnings_);
    }

    // Adds every warning of another set (for example an image's warnings
    // merged into the report's).
    void merge(const std::set<warning_t>& warnings);

private:
    mutable std::mutex mutex_;
    std::set<warning_t> warnings_;
};

} // namespace vantor
