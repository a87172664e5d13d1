/*
 * Turns the records of one core at a time into running and idle scheduler events, and gathers
 * every followed thread in a registry for the process tree. A stretch between two timestamps with
 * no instruction in it is idle, which is known only at the second timestamp, so the first is kept
 * in pending_time_ until then. set_core starts a core and end_of_batch settles its last stretch.
 * The registry outlives the change of core.
 */
#include "qerb/analysis/consumers/process_tree_collector.hpp"

#include <algorithm>

namespace vantor::qerb::analysis {

namespace {

// A context switch the collector follows has a level or bit 6 set.
constexpr std::uint8_t followed_context_flags = 0x43;

} // namespace

process_tree_collector_t::process_tree_collector_t(scheduler_event_writer_t& scheduler) : scheduler_(&scheduler)
{
    threads_.max_load_factor(1.0f);
}

void process_tree_collector_t::write_running(std::uint64_t time)
{
    // The thread id is still 0 if no followed context switch has come since set_core.
    scheduler_->write_scheduler_event(time, core_, unique_thread_id_t{current_thread_unique_id_},
                                      scheduler_state_running);
}

void process_tree_collector_t::write_idle(std::uint64_t time)
{
    scheduler_->write_scheduler_event(time, core_, unique_thread_id_t::idle, scheduler_state_idle);
}

void process_tree_collector_t::on_instruction_record(std::uint64_t, const qerb_record_t&)
{
    idle_candidate_ = false;
}

void process_tree_collector_t::on_timestamp_record(std::uint64_t time, const qerb_record_t&)
{
    // Events carry the time at which the stretch began. With timestamps 10, 20 and 30 and an
    // instruction only after 20, the call at 20 writes idle at 10, and the call at 30 writes
    // running at 20.
    if (pending_time_) {
        if (idle_candidate_ && !idle_open_) {
            write_idle(*pending_time_);
            idle_seen_ = true;
            idle_open_ = true;
        } else if (!idle_candidate_ && idle_open_) {
            write_running(*pending_time_);
            idle_open_ = false;
        }
    }
    pending_time_ = time;
    idle_candidate_ = true;
}

void process_tree_collector_t::on_context_switch_record(std::uint64_t time, const qerb_record_t& record)
{
    const auto& context = record.context_switch;
    // Flags of 0x80 alone give 0 under the mask and are skipped, while 0x01 or 0x40 passes.
    if ((context.context_flags & followed_context_flags) == 0) {
        return;
    }
    // The outgoing thread may have run again after an idle stretch. Its running event must be
    // written before current_thread_unique_id_ changes, or it would go to the new thread.
    if (!idle_candidate_ && idle_open_ && pending_time_) {
        write_running(*pending_time_);
    }
    idle_open_ = false;

    const auto thread_identifier = context_switch_thread_identifier(context);
    std::uint64_t process_identifier = context.first_identifier;
    std::optional<std::string> name;
    if (const auto* entry = find_pid_tid_entry(thread_id_map_, thread_identifier); entry != nullptr) {
        // The mapping file's process takes precedence over the one in the record. An empty name
        // leaves the optional unset, so the process model picks a fallback.
        process_identifier = entry->process_identifier;
        if (!entry->name.empty()) {
            name = entry->name;
        }
    }
    const auto unique_id = thread_unique_id_of(thread_identifier);
    // A later switch to the same thread overwrites its entry, so the level kept is the last one
    // seen.
    auto& thread = threads_[unique_id];
    thread.process_identifier = process_identifier;
    thread.thread_unique_id = unique_id;
    thread.thread_identifier = thread_identifier;
    thread.level = context.context_flags & 3;
    thread.name = std::move(name);

    highest_thread_unique_id_ = std::max(highest_thread_unique_id_, unique_id);
    current_thread_unique_id_ = unique_id;
    write_running(time);
}

void process_tree_collector_t::end_of_batch()
{
    // No further timestamp will close the last stretch, so it is decided here by the same test as
    // in on_timestamp_record.
    if (pending_time_) {
        if (idle_candidate_ && !idle_open_) {
            write_idle(*pending_time_);
            idle_seen_ = true;
        } else if (!idle_candidate_ && idle_open_) {
            write_running(*pending_time_);
        }
    }
    // Ids above the highest thread id are free for processes. With a highest id of 7, idle gets 8
    // and process 5 gets 9 + 5 = 14.
    idle_unique_id_ = highest_thread_unique_id_ + 1;
    process_unique_id_base_ = highest_thread_unique_id_ + 2;
}

void process_tree_collector_t::set_core(std::uint32_t core)
{
    core_ = core;
    idle_candidate_ = false;
    idle_open_ = false;
    pending_time_.reset();
    current_thread_unique_id_ = 0;
}

} // namespace vantor::qerb::analysis
