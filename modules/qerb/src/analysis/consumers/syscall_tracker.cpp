/*
 * Rebuilds system calls from a core's instruction stream. An SVC instruction opens a pending call
 * with its start time and the current estimate of register 8, and the matching exception record
 * turns it into an event. The estimate comes from register records in register mode and from
 * decoding the instructions otherwise. set_core clears this state but keeps the events, which
 * gather over all cores.
 */
#include "qerb/analysis/consumers/syscall_tracker.hpp"

#include "qerb/analysis/a64_moves.hpp"

namespace vantor::qerb::analysis {

namespace {

constexpr std::uint8_t general_register_class = 1;
constexpr std::uint16_t syscall_number_register = 8;
// Exception class bits that mark a supervisor call taken.
constexpr std::uint8_t syscall_exception_mask = 0x37;
constexpr std::uint8_t syscall_exception_value = 0x10;

} // namespace

void syscall_tracker_t::on_instruction_record(std::uint64_t time, const qerb_record_t& record)
{
    const std::uint32_t word = record.instruction.encoding;
    if (a64::is_svc(word)) {
        call_pending_ = true;
        call_start_time_ = time;
        // The number is taken now because later records may change the estimate before the
        // exception arrives.
        call_number_ = static_cast<std::uint32_t>(register8_estimate_);
        return;
    }
    // Register records carry the written values in this mode, so decoding would only compete with
    // them.
    if (register_mode_) {
        return;
    }
    switch (const auto write = a64::decode_x8_write(word); write.kind) {
    case a64::x8_write_t::known:
        register8_estimate_ = write.value;
        break;
    case a64::x8_write_t::unknown:
        // A write whose value cannot be told must drop the old estimate, or the next call would
        // get a stale number.
        register8_estimate_ = undetermined_syscall;
        break;
    case a64::x8_write_t::none:
        break;
    }
}

void syscall_tracker_t::on_register_record(std::uint64_t, const qerb_record_t& record)
{
    if (!register_mode_) {
        return;
    }
    const auto& registers = record.register_write;
    // If both halves of the record name register 8, the first one wins.
    if (registers.first_class == general_register_class && registers.first_number == syscall_number_register) {
        register8_estimate_ = registers.first_value;
    } else if (registers.second_class == general_register_class && registers.second_number == syscall_number_register) {
        register8_estimate_ = registers.second_value;
    }
}

void syscall_tracker_t::on_context_switch_record(std::uint64_t, const qerb_record_t& record)
{
    const auto& context = record.context_switch;
    const std::uint8_t level = context.context_flags & 3;
    // Switches to a higher level leave both identifiers alone, so a call is still credited to the
    // last process and thread seen at level 0, while level_ follows every switch.
    if (level == 0) {
        process_identifier_ = context.first_identifier;
        thread_identifier_ = context_switch_thread_identifier(context);
    }
    level_ = level;
}

void syscall_tracker_t::on_exception_record(std::uint64_t, const qerb_record_t& record)
{
    // The mask ignores bits 3, 6 and 7: 0x10 and 0x18 both match, 0x11 does not. Without a pending
    // SVC the exception is dropped.
    if (!call_pending_ || (record.exception.exception_class & syscall_exception_mask) != syscall_exception_value) {
        return;
    }
    events_.insert({core_, call_number_, call_start_time_, process_identifier_, thread_identifier_, level_});
    call_pending_ = false;
    // register8_estimate_ is kept, so a second SVC with no new write to the register reports the
    // same number.
    call_number_ = undetermined_syscall;
    call_start_time_ = 0;
}

void syscall_tracker_t::set_core(std::uint32_t core)
{
    core_ = core;
    call_pending_ = false;
    register8_estimate_ = undetermined_syscall;
    call_number_ = undetermined_syscall;
    call_start_time_ = 0;
    process_identifier_ = 0;
    thread_identifier_ = 0;
    level_ = 0;
}

} // namespace vantor::qerb::analysis
