#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace vantor {

// Where an operation reports its progress: the current activity's label, a
// percentage from 0 to 100, its end, and warnings met on the way. Monitors are
// created per operation and are called from whichever worker thread runs it.
class percent_progress_monitor_t {
public:
    virtual ~percent_progress_monitor_t() = default;
    virtual void set_label(std::string_view label) = 0;
    virtual void set_percent(std::uint8_t percent) = 0;
    virtual void complete() = 0;
    virtual void warning(std::string_view text) = 0;
};

// The only way an operation holds a monitor: it guarantees the monitor is
// completed exactly once (at the latest when the wrapper goes away) and that
// nothing but warnings reaches it afterwards. It may hold no monitor at all,
// when the factory could not make one; every report is then dropped.
class percent_progress_monitor_wrapper_t final : public percent_progress_monitor_t {
public:
    percent_progress_monitor_wrapper_t() noexcept = default;
    explicit percent_progress_monitor_wrapper_t(std::unique_ptr<percent_progress_monitor_t> monitor) noexcept;
    percent_progress_monitor_wrapper_t(percent_progress_monitor_wrapper_t&& other) noexcept;
    percent_progress_monitor_wrapper_t& operator=(percent_progress_monitor_wrapper_t&& other) noexcept;
    ~percent_progress_monitor_wrapper_t() override;

    void set_label(std::string_view label) override;
    void set_percent(std::uint8_t percent) override;
    void complete() override;
    void warning(std::string_view text) override;

    [[nodiscard]] bool has_monitor() const noexcept { return monitor_ != nullptr; }

private:
    // Completes a monitor that has not been completed and frees it. A monitor
    // that throws while completing cannot be reported from a destructor; the
    // failure is dropped.
    void release() noexcept;

    std::unique_ptr<percent_progress_monitor_t> monitor_;
    bool completed_ = false;
};

class percent_progress_monitor_factory_t {
public:
    virtual ~percent_progress_monitor_factory_t() = default;
    virtual percent_progress_monitor_wrapper_t create(std::string_view label) = 0;
};

// For operations that must not report, such as walking source-line tables.
class quiet_progress_monitor_t final : public percent_progress_monitor_t {
public:
    void set_label(std::string_view) override {}
    void set_percent(std::uint8_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
};

class quiet_progress_monitor_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create(std::string_view label) override;
};

} // namespace vantor
