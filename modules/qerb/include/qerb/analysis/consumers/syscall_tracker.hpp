#pragma once

// Follows Linux system calls through an instruction trace: the number the
// program put into X8 (from move instructions, or from register records when
// the trace carries them), the SVC that makes the call, and the exception
// record that confirms it.

#include <cstdint>
#include <set>
#include <tuple>

#include "qerb/analysis/record_consumer.hpp"

namespace vantor::qerb::analysis {

// Marks an estimate that names no system call.
inline constexpr std::uint64_t undetermined_syscall = 512;

struct syscall_event_t {
    std::uint32_t core = 0;
    std::uint32_t number = 0;
    std::uint64_t start_time = 0;
    std::uint64_t process_identifier = 0;
    std::uint64_t thread_identifier = 0;
    std::uint64_t level = 0;

    friend bool operator==(const syscall_event_t&, const syscall_event_t&) = default;
};

// Thread first, then start time, core, number, process and level.
struct syscall_event_order_t {
    bool operator()(const syscall_event_t& a, const syscall_event_t& b) const noexcept
    {
        return std::tie(a.thread_identifier, a.start_time, a.core, a.number, a.process_identifier, a.level) <
               std::tie(b.thread_identifier, b.start_time, b.core, b.number, b.process_identifier, b.level);
    }
};

using syscall_events_t = std::set<syscall_event_t, syscall_event_order_t>;

class syscall_tracker_t final : public record_consumer_t {
public:
    explicit syscall_tracker_t(bool register_mode) noexcept : register_mode_(register_mode) {}

    void on_register_record(std::uint64_t time, const qerb_record_t& record) override;
    void on_context_switch_record(std::uint64_t time, const qerb_record_t& record) override;
    void on_exception_record(std::uint64_t time, const qerb_record_t& record) override;
    void on_instruction_record(std::uint64_t time, const qerb_record_t& record) override;
    void set_core(std::uint32_t core) override;
    void set_register_mode(bool register_mode) override { register_mode_ = register_mode; }

    const syscall_events_t& events() const noexcept { return events_; }

private:
    std::uint32_t core_ = 0;
    bool register_mode_;
    bool call_pending_ = false;
    std::uint64_t register8_estimate_ = undetermined_syscall;
    std::uint32_t call_number_ = undetermined_syscall;
    std::uint64_t call_start_time_ = 0;
    std::uint64_t process_identifier_ = 0;
    std::uint64_t thread_identifier_ = 0;
    std::uint8_t level_ = 0;
    syscall_events_t events_;
};

} // namespace vantor::qerb::analysis
