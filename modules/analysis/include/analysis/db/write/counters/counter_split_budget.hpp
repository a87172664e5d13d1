#pragma once

// How many stretch times and run-list entries the CPU counter consumers of
// one generation run may keep, in proportion to the bytes of the capture.
// Each kept time or entry can become one record of every later value that
// crosses it, so K series sampled around W context switches would otherwise
// keep and write K x W records from K + W input records. Once the budget has
// run out no consumer keeps another: each later value is written whole over
// the time since its series' previous value, so its records still add up to
// it, and the run is warned once.

#include "core/warning.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

namespace vantor::analysis::db::write {

class counter_split_budget_t {
public:
    // Receives the run's one warning when the budget runs out.
    using warn_t = std::function<void(warning_t)>;

    // Stretch times and run-list entries allowed per byte of capture. The
    // recordings and captures the tests convert keep at most 0.03 per byte
    // (a hoskel or qerb capture whose every record is a switch or a value);
    // the bundled perf capture keeps none. Two per byte leaves honest
    // captures more than sixty times that, while a capture built to cross
    // every value with every switch writes at most a few million records.
    static constexpr std::uint64_t entries_per_capture_byte = 2;
    // Bytes that make a budget that never runs out (tests and benchmarks).
    static constexpr std::uint64_t unlimited_bytes = std::numeric_limits<std::uint64_t>::max();

    // capture_bytes: the size of the capture being converted (its data
    // files); warn: the run's warning path, called at most once.
    counter_split_budget_t(std::uint64_t capture_bytes, warn_t warn)
        : left_(capture_bytes > std::numeric_limits<std::uint64_t>::max() / entries_per_capture_byte
                    ? std::numeric_limits<std::uint64_t>::max()
                    : capture_bytes * entries_per_capture_byte),
          warn_(std::move(warn))
    {}

    static counter_split_budget_t unlimited() { return counter_split_budget_t(unlimited_bytes, {}); }

    // A budget of so many entries, whatever the capture's size.
    static counter_split_budget_t of_entries(std::uint64_t entries, warn_t warn)
    {
        counter_split_budget_t budget(0, std::move(warn));
        budget.left_ = entries;
        return budget;
    }

    // One more time or entry to keep: true, and counted, while the budget
    // lasts; false once it has run out, which warns the run the first time.
    bool take()
    {
        if (left_ != 0) {
            --left_;
            return true;
        }
        run_out();
        return false;
    }

    // The budget has refused an entry: consumers write values whole.
    bool exhausted() const noexcept { return exhausted_; }

    // What is left of it.
    std::uint64_t left() const noexcept { return left_; }

    static warning_t warning()
    {
        return {"Counter values written whole",
                "Counter values of this capture cross more context switches than its size allows; from here on each "
                "value is written whole over the time since its previous value.",
                warning_category_t::corruption, warning_severity_t::low};
    }

private:
    void run_out()
    {
        if (exhausted_) {
            return;
        }
        exhausted_ = true;
        if (warn_) {
            warn_(warning());
        }
    }

    std::uint64_t left_;
    warn_t warn_;
    bool exhausted_ = false;
};

} // namespace vantor::analysis::db::write
