#pragma once

// Stand-ins for the C interface's progress monitors: every call is recorded
// as one line of text, in order.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/executors/percent_progress_monitor.hpp"

namespace vantor::testing {

class recording_progress_monitor_t final : public percent_progress_monitor_t {
public:
    explicit recording_progress_monitor_t(std::vector<std::string>& events, bool throw_on_complete = false)
        : events_(events), throw_on_complete_(throw_on_complete)
    {}
    ~recording_progress_monitor_t() override { events_.push_back("destroyed"); }

    void set_label(std::string_view label) override { events_.push_back("label " + std::string(label)); }
    void set_percent(std::uint8_t percent) override { events_.push_back("percent " + std::to_string(percent)); }
    void complete() override
    {
        events_.push_back("complete");
        if (throw_on_complete_) {
            throw std::runtime_error("callback failed");
        }
    }
    void warning(std::string_view text) override { events_.push_back("warning " + std::string(text)); }

private:
    std::vector<std::string>& events_;
    bool throw_on_complete_;
};

// Makes recording monitors whose events it keeps, one list per monitor. A
// refusing factory returns wrappers without a monitor, as the C interface
// does when the caller's create callback fails.
class recording_progress_monitor_factory_t final : public percent_progress_monitor_factory_t {
public:
    explicit recording_progress_monitor_factory_t(bool refuse = false) : refuse_(refuse) {}

    percent_progress_monitor_wrapper_t create(std::string_view label) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        labels_.emplace_back(label);
        if (refuse_) {
            return percent_progress_monitor_wrapper_t();
        }
        events_.push_back(std::make_unique<std::vector<std::string>>());
        return percent_progress_monitor_wrapper_t(std::make_unique<recording_progress_monitor_t>(*events_.back()));
    }

    std::vector<std::string> labels() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return labels_;
    }

private:
    mutable std::mutex mutex_;
    bool refuse_;
    std::vector<std::string> labels_;
    std::vector<std::unique_ptr<std::vector<std::string>>> events_;
};

} // namespace vantor::testing
