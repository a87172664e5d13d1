// The two counters of a qerb trace: context switches and instructions.

#include "qerb/analysis/consumers/context_switch_counter.hpp"
#include "qerb/analysis/consumers/instruction_counter.hpp"

namespace vantor::qerb::analysis {

namespace {

std::uint64_t thread_of(const qerb_record_t& record) noexcept
{
    return thread_unique_id_of(context_switch_thread_identifier(record.context_switch));
}

} // namespace

// A switch is passed on at once as a value of 1 for the thread being switched to, so this counter
// holds no totals to flush.
void context_switch_counter_t::on_context_switch_record(std::uint64_t time, const qerb_record_t& record)
{
    stream_->on_counter_value(static_cast<std::int64_t>(time), core_, unique_thread_id_t{thread_of(record)}, 1);
}

void instruction_counter_t::on_context_switch_record(std::uint64_t, const qerb_record_t& record)
{
    current_thread_ = thread_of(record);
}

void instruction_counter_t::on_instruction_record(std::uint64_t time, const qerb_record_t&)
{
    // The write comes before the increment, so the instruction that reaches the limit belongs to
    // the next stretch. With interval_ 100 and instructions at 5, 50 and 105, the one at 5 sets
    // the limit to 105, and the one at 105 writes a count of 2 and then starts again at 1.
    if (time >= next_write_time_) {
        write_counts(time);
        next_write_time_ = time + interval_;
    }
    ++counts_[current_thread_];
}

void instruction_counter_t::finish(std::uint64_t time)
{
    // The last stretch is written here because no later instruction will do it, and it must go out
    // before the stream is finished.
    write_counts(time);
    stream_->finish(static_cast<std::int64_t>(time));
}

void instruction_counter_t::set_core(std::uint32_t core)
{
    core_ = core;
    // A limit of 0 makes the first instruction start a new stretch. counts_ is not cleared, so
    // finish must have flushed the previous core's counts before this call, or they would be
    // written under the new core number.
    next_write_time_ = 0;
    current_thread_ = 0;
}

void instruction_counter_t::write_counts(std::uint64_t time)
{
    for (const auto& [thread, count] : counts_) {
        stream_->on_counter_value(static_cast<std::int64_t>(time), core_, unique_thread_id_t{thread},
                                  static_cast<std::int64_t>(count));
    }
    counts_.clear();
}

} // namespace vantor::qerb::analysis
