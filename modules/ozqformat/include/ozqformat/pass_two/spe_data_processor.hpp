#pragma once

// The SPE aux data of one VM, turned into timed sample events while the
// capture is replayed. Per CPU ("device") the aux ranges that perf reported
// complete are loaded in place from the data files and cut into records; a
// record's time is its SPE timestamp mapped into the capture's time base,
// never before the CPU's previous record and never after the perf AUX
// record that reported the bytes. The task that the SPE event's own perf
// stream says runs on the CPU at that time owns the record, which must
// agree with the record's CONTEXTIDR value. Lost aux data and collisions
// that perf reports become red bookmarks.
//
// The processor decodes only up to the replay time: a record it cannot yet
// place is decoded again by the next flush that may place it. A flush comes
// after every replayed entry, so it visits only the CPUs it has work for:
// those whose next record, AUX record or "restored" bookmark is due by then,
// however many CPUs wait. One thread, no locks.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/span_utils.hpp"
#include "core/types/input_hash.hpp"
#include "core/types/task_id.hpp"
#include "data-source/spe/spe_range_decoder.hpp"
#include "ozqformat/capture/detail/aux_data_loader.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"
#include "ozqformat/pass_one/reload_list.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"
#include "ozqformat/pass_two/perf_record_collaborators.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"
#include "ozqformat/state/frame_index.hpp"

namespace vantor::ozqformat::pass_two {

// One perf AUX record of the CPU: its mapped time, the aux position up to
// which it reported data, and its PERF_AUX_FLAG bits.
using spe_aux_event_index_entry_t = pass_one::mapped_aux_marker_t;

inline constexpr std::int64_t spe_no_time = -1;
inline constexpr std::int64_t spe_restore_time_none = std::numeric_limits<std::int64_t>::max();

inline constexpr std::uint64_t perf_aux_flag_truncated = 1;
inline constexpr std::uint64_t perf_aux_flag_overwrite = 2;
inline constexpr std::uint64_t perf_aux_flag_partial = 4;
inline constexpr std::uint64_t perf_aux_flag_collision = 8;

struct spe_active_task_t {
    std::int64_t timestamp = 0;
    task_id_t task;
};

// What the processor keeps of one CPU.
struct spe_device_state_t {
    std::vector<state::aux_range_entry_t> aux_ranges;
    std::vector<spe_aux_event_index_entry_t> event_index;
    // The loaded bytes of the current range, which stay until it is done.
    std::vector<byte_span_t> spans;
    std::size_t current_range = 0;
    std::size_t loaded_range_end = 0;
    // Who runs on the CPU from when on; applied up to active_task_cursor.
    std::vector<spe_active_task_t> active_tasks;
    std::size_t active_task_cursor = 0;
    bool active_tasks_sorted = true;
    // Per tid, the time of its latest record on this CPU.
    input_map_t<std::uint32_t, std::int64_t> last_sample_times;
    task_id_t current_task;
    // As of the last flush that had work for the CPU: a flush with none
    // leaves it, as if it had moved it to that flush's time.
    std::int64_t last_timestamp = spe_no_time;
    std::int64_t restore_time = spe_restore_time_none;
    ds::spe::spe_resume_point_t resume_point;
    std::size_t event_index_cursor = 0;
    // The time of the record the last flush stopped before, whose bytes the
    // next one decodes again; none once every range is done.
    std::optional<std::int64_t> waiting_record_time;
    // A "missing" bookmark was posted and no "restored" one since.
    bool aux_loss = false;
    // Where the processor lists the CPU: the time from which a flush has
    // work for it, and the time of the "restored" bookmark it has yet to
    // post; none while it is not listed.
    std::optional<std::int64_t> listed_work_time;
    std::optional<std::int64_t> listed_restore_time;
};

// Where the processor's events go: the VM's queue, or a test's record.
class spe_event_output_t {
public:
    virtual ~spe_event_output_t() = default;
    virtual void record(std::int64_t timestamp, events::spe_record_event_t&& event) = 0;
    virtual void bookmark(std::int64_t timestamp, events::annotation_bookmark_event_t&& event) = 0;
    virtual void warning(std::int64_t timestamp, events::warning_event_t<std::optional<task_id_t>>&& event) = 0;
};

class spe_data_processor_t final : public spe_data_flusher_t, public spe_context_sink_t {
public:
    using aux_ranges_t = std::map<std::uint32_t, std::vector<state::aux_range_entry_t>>;
    using event_indexes_t = std::map<std::uint32_t, std::vector<spe_aux_event_index_entry_t>>;

    // A device state for every CPU with aux ranges or AUX records. The
    // mapper's time-sync information must outlive the processor.
    spe_data_processor_t(capture::detail::aux_data_loader_t loader, aux_ranges_t aux_ranges,
                         event_indexes_t event_indexes, const capture::spe_timestamp_mapper_t& mapper,
                         spe_event_output_t& output);

    // From time on, task runs on the CPU (none: the idle task). Ignored for
    // a CPU without SPE data; never earlier than what the CPU decoded.
    void append_spe_context(std::uint32_t cpu, std::int64_t time, std::optional<task_id_t> task) override;

    // Every CPU decoded up to until, then the "restored" bookmarks that are
    // due. The last flush, with the largest time, closes every CPU.
    void flush(std::int64_t until) override;

    const std::map<std::uint32_t, spe_device_state_t>& devices() const noexcept { return devices_; }
    std::int64_t flushed_until() const noexcept { return flushed_until_; }
    // The CPUs the flushes decoded or posted a bookmark for, one per visit:
    // about one per record, AUX record and bookmark, plus one per CPU.
    std::uint64_t device_visits() const noexcept { return device_visits_; }

private:
    using listing_t = std::set<std::pair<std::int64_t, std::uint32_t>>;

    // One CPU decoded up to final_timestamp.
    void process(std::uint32_t cpu, spe_device_state_t& device, std::int64_t final_timestamp);
    // Lists the CPU by when a flush next has work for it, and by the time of
    // the "restored" bookmark it is due to post.
    void list(std::uint32_t cpu, spe_device_state_t& device);
    // Handles one AUX record at time b; true when it posted "missing".
    bool handle_aux_record(std::uint32_t cpu, spe_device_state_t& device, const spe_aux_event_index_entry_t& entry,
                           std::int64_t b);
    void apply_active_tasks(spe_device_state_t& device, std::int64_t until);
    // Whether the record belongs to the CPU's current task.
    bool check_context(const spe_device_state_t& device, const ds::spe::spe_record_t& record, std::int64_t t);
    void post_bookmark(std::int64_t timestamp, std::string text);

    capture::detail::aux_data_loader_t loader_;
    const capture::spe_timestamp_mapper_t* mapper_;
    spe_event_output_t* output_;
    std::map<std::uint32_t, spe_device_state_t> devices_;
    // (time, CPU): from when a flush has work for the CPU, and when its
    // "restored" bookmark is due.
    listing_t work_;
    listing_t restores_;
    // The CPUs of one flush, in CPU order.
    std::vector<std::uint32_t> due_;
    // Set by a posted CONTEXTIDR warning; shared by the VM's CPUs.
    bool context_warning_latch_ = false;
    std::int64_t flushed_until_ = spe_no_time;
    std::uint64_t device_visits_ = 0;
};

class vm_pass_two_state_t;
struct spe_data_inputs_t;

// The processor of a VM, its events going into the VM's queue and its
// context coming from the VM's perf records.
std::unique_ptr<spe_data_flusher_t> make_vm_spe_data_processor(vm_pass_two_state_t& state, spe_data_inputs_t&& inputs);

} // namespace vantor::ozqformat::pass_two
