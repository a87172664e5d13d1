/*
 * Turns the records of perf ring buffers into timed events for one VM. parse() hands a block to
 * the frame parser, which calls the on_ handlers back; a handler works out the record's place
 * (CPU, task and mapped time) and then enqueues events or passes the record on to the counter
 * steps or the SPE context. Per-CPU state links the records: the timestamp cache, the loss marks,
 * the CPUs whose task is known and the tasks announced by switch-outs. The outcome therefore
 * depends on the order in which records arrive. Samples can also stand in for switch records when
 * the capture has none.
 */
#include "ozqformat/pass_two/ring_buffer_parser.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/logging/logging.hpp"
#include "data-source/perf/codec/perf_record_origin.hpp"
#include "data-source/perf/perf_abi.hpp"

namespace vantor::ozqformat::pass_two {

using namespace ds::perf;

namespace {

// Mappings that name no file: anonymous memory and memfd files.
constexpr std::string_view anonymous_mapping_name = "//anon";
// Matched at the start of the name only: "/memfd:cache" is left out, "/data/memfd:cache" is not.
constexpr std::string_view memfd_mapping_prefix = "/memfd:";

constexpr std::uint32_t bookmark_red = 0xFFFF0000;
constexpr std::string_view data_lost_text =
    "Some data was lost during the capture process. This report will be incomplete.";
constexpr std::string_view lost_title = "Incomplete Capture";
constexpr std::string_view lost_samples_title = "Incomplete Capture (PERF_RECORD_LOST_SAMPLES)";

// The task after a switch-out: none runs.
const task_id_t no_task{std::nullopt, 0};

// A pid/tid pair of a record body: the idle task when either is negative,
// the pid standing for tid 0.
task_id_t body_task(std::uint32_t pid, std::uint32_t tid)
{
    // The words are unsigned in the record, so 0xFFFFFFFF reads as -1 here.
    if (static_cast<std::int32_t>(pid) < 0 || static_cast<std::int32_t>(tid) < 0) {
        return task_id_t{0, 0};
    }
    // Pid 1200 with tid 0 becomes 1200/1200, while 1200 with 1203 stays as it is.
    return task_id_t{pid, tid != 0 ? tid : pid};
}

// The type has to match too, as the same config number means something else for another type of
// event.
bool is_software_event(const perf_event_attr_t& attribute, std::uint64_t config) noexcept
{
    return attribute.type == perf_type_software && attribute.config == config;
}

// Whether an address lies in the kernel's half of the address space, as far
// as the sampled registers tell the width of the task.
bool is_kernel_address(std::uint64_t address, const perf_register_values_t& registers) noexcept
{
    const bool top_bit = (address >> 63) != 0;
    const bool bit_31 = ((address >> 31) & 1) != 0;
    switch (registers.abi) {
    case perf_sample_regs_abi_t::none:
        // No registers were dumped, so the width is unknown. Besides bit 63, a 32-bit kernel
        // address counts: 0xC0008000 has bit 31 set and bits 32 to 62 clear. 0x7F80001000 also has
        // bit 31 set, but the bits above it make it a 64-bit user address.
        return top_bit || (bit_31 && ((address >> 32) & 0x7FFF'FFFFu) == 0);
    case perf_sample_regs_abi_t::abi_32:
        // Under a 64-bit kernel a 32-bit task may use its whole 4 GiB, so 0xF7001000 is a user
        // address there and a kernel address on a 32-bit host.
        return registers.host_is_64_bit ? top_bit : bit_31;
    case perf_sample_regs_abi_t::abi_64:
        break;
    }
    return top_bit;
}

std::optional<std::uint64_t> register_value(const perf_register_values_t& registers, std::uint64_t number)
{
    // The binary search needs the registers in ascending order of number. A register that was not
    // dumped gives no value, which differs from one that holds 0.
    const auto found = std::lower_bound(registers.registers.begin(), registers.registers.end(), number,
                                        [](const perf_sampled_register_t& r, std::uint64_t n) { return r.number < n; });
    if (found == registers.registers.end() || found->number != number) {
        return std::nullopt;
    }
    return found->value;
}

// The program counter among the sampled registers: x32 on AArch64, r15 on
// AArch32 (x32 when a 64-bit kernel dumped the 64-bit file).
std::optional<std::uint64_t> sampled_program_counter(const perf_register_values_t& registers)
{
    constexpr std::uint64_t aarch64_pc = 32;
    constexpr std::uint64_t aarch32_pc = 15;
    switch (registers.abi) {
    case perf_sample_regs_abi_t::abi_64:
        return register_value(registers, aarch64_pc);
    case perf_sample_regs_abi_t::abi_32:
        if (const auto pc = register_value(registers, aarch32_pc)) {
            return pc;
        }
        return registers.host_is_64_bit ? register_value(registers, aarch64_pc) : std::nullopt;
    case perf_sample_regs_abi_t::none:
        break;
    }
    return std::nullopt;
}

// The callchain marker for a record's CPU mode. An unknown mode, or a value outside the
// enumeration, gives none, and complete_callchain() then judges by the address.
std::optional<std::uint64_t> cpumode_marker(std::uint16_t cpumode)
{
    switch (static_cast<perf_record_misc_cpumode_t>(cpumode)) {
    case perf_record_misc_cpumode_t::kernel:
        return perf_context_kernel;
    case perf_record_misc_cpumode_t::user:
        return perf_context_user;
    case perf_record_misc_cpumode_t::hypervisor:
        return perf_context_hv;
    case perf_record_misc_cpumode_t::guest_kernel:
        return perf_context_guest_kernel;
    case perf_record_misc_cpumode_t::guest_user:
        return perf_context_guest_user;
    case perf_record_misc_cpumode_t::unknown:
        break;
    }
    return std::nullopt;
}

} // namespace

// The enqueuer and the VM state are kept by pointer and must outlive the parser.
ring_buffer_parser_t::ring_buffer_parser_t(vm_event_enqueuer_t& enqueuer, const state::per_vm_state_trackers_t& vm)
    : enqueuer_(&enqueuer), vm_(&vm), attributes_(vm.perf_state)
{}

std::uint64_t ring_buffer_parser_t::parse(const codec::perf_data_block_t& block, std::uint64_t offset_in_block)
{
    // The handlers run inside the call below and read this as the block's CPU, so it has to be set
    // first.
    block_device_ = block.device_no;
    return frame_parser_.parse(block, offset_in_block, vm_->perf_state.id_bits, attributes_, *this);
}

const perf_event_attr_t* ring_buffer_parser_t::attribute_for_id(std::uint64_t id) const
{
    return ds::perf::attribute_for_id(attributes_, id);
}

// The time of the loss last recorded for the CPU, or nothing if it had none. on_sample() hands it
// to the counter steps with the sample.
std::optional<std::int64_t> ring_buffer_parser_t::data_loss_mark(std::uint32_t cpu) const
{
    const auto found = data_loss_marks_.find(cpu);
    return found == data_loss_marks_.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
}

std::int64_t ring_buffer_parser_t::map_time(const capture::timestamp_tuple_t& tuple) const
{
    return static_cast<std::int64_t>(enqueuer_->timestamp_mapper().map(tuple));
}

// The place of a record that is timed by its sample_id trailer. The CPU comes first because the
// timestamp cache is kept per CPU; the lookup also updates that cache, so handlers call this even
// for records they go on to drop.
perf_record_place_t ring_buffer_parser_t::place_by_trailer(const perf_sample_id_t& sample_id)
{
    perf_record_place_t place;
    place.cpu = perf_record_cpu(sample_id.attribute, sample_id.cpu, block_device_);
    place.task = perf_record_task(sample_id.attribute, sample_id.pid, sample_id.tid);
    place.time = map_time(timestamp_cache_.lookup_or_update_sample(place.cpu, sample_id.time, sample_id.attribute));
    return place;
}

// The place of a record that carries its time in the body. Without a trailer the task stays unset,
// and the CPU is worked out from what the caller passes and the block's device.
perf_record_place_t ring_buffer_parser_t::place_by_time_word(const perf_event_attr_t* attribute,
                                                             std::uint32_t sampled_cpu,
                                                             const perf_sample_id_t* sample_id, std::uint64_t time)
{
    perf_record_place_t place;
    place.cpu = perf_record_cpu(attribute, sampled_cpu, block_device_);
    if (sample_id != nullptr) {
        place.task = perf_record_task(attribute, sample_id->pid, sample_id->tid);
    }
    place.time = map_time(timestamp_cache_.lookup_or_update(place.cpu, attribute, time));
    return place;
}

void ring_buffer_parser_t::on_mmap(codec::perf_mmap_record_t& record)
{
    // Worked out ahead of the filter, so that a mapping left out below still moves its CPU's time
    // on.
    const perf_record_place_t place = place_by_trailer(record.sample_id);
    // Data mappings, anonymous memory and memfd files hold no code to show.
    if ((record.misc & perf_record_misc_mmap_data) != 0 || record.filename == anonymous_mapping_name ||
        record.filename.starts_with(memfd_mapping_prefix)) {
        return;
    }
    events::thread_mmap_event_t event;
    event.task = body_task(record.pid, record.tid);
    event.page_offset = record.pgoff;
    event.start = record.addr;
    event.length = record.len;
    // This empties the record's name, so the checks on it have to come before.
    event.file_name = std::move(record.filename);
    event.build_id = record.build_id;
    enqueuer_->enqueue_mapped(place.time, std::move(event));
}

void ring_buffer_parser_t::on_lost(const codec::perf_lost_record_t& record)
{
    perf_record_place_t place;
    if (record.sample_id) {
        place = place_by_trailer(*record.sample_id);
    } else {
        // With no trailer the loss is put on the block's own device, at the last time the cache
        // has for it.
        place.cpu = block_device_;
        place.time = map_time(timestamp_cache_.last_time(block_device_));
    }
    // A loss placed before time zero leaves no mark and raises no warning.
    if (place.time < 0) {
        return;
    }
    // A later loss replaces the earlier mark, so on_sample() sees the most recent one for the CPU.
    data_loss_marks_[place.cpu] = place.time;
    events::warning_event_t<std::optional<task_id_t>> warning;
    warning.task = place.task;
    warning.warning = warning_t{std::string(record.lost_samples ? lost_samples_title : lost_title),
                                std::string(data_lost_text), warning_category_t::corruption, warning_severity_t::high};
    enqueuer_->enqueue_mapped(place.time, std::move(warning));
    // Lost samples raise the warning alone; other losses also put a bookmark with the same text on
    // the timeline.
    if (!record.lost_samples) {
        enqueuer_->enqueue_mapped(
            place.time, events::annotation_bookmark_event_t{place.task, bookmark_red, std::string(data_lost_text)});
    }
}

void ring_buffer_parser_t::on_comm(codec::perf_comm_record_t& record)
{
    const perf_record_place_t place = place_by_trailer(record.sample_id);
    events::thread_rename_event_t event;
    event.task = body_task(record.pid, record.tid);
    event.name = std::move(record.comm);
    event.exec = (record.misc & perf_record_misc_comm_exec) != 0;
    enqueuer_->enqueue_mapped(place.time, std::move(event));
}

void ring_buffer_parser_t::on_task(const codec::perf_task_record_t& record)
{
    const perf_sample_id_t& sample_id = record.sample_id;
    // The time comes from the record's body; the trailer gives only the CPU and the task.
    const perf_record_place_t place = place_by_time_word(sample_id.attribute, sample_id.cpu, &sample_id, record.time);
    if (record.exit) {
        enqueuer_->enqueue_mapped(place.time, events::thread_exit_event_t{body_task(record.pid, record.tid)});
        return;
    }
    // The parent goes first, then the new task.
    enqueuer_->enqueue_mapped(place.time, events::thread_fork_event_t{body_task(record.ppid, record.ptid),
                                                                      body_task(record.pid, record.tid)});
}

void ring_buffer_parser_t::on_throttle(const codec::perf_throttle_record_t& record)
{
    // A trailer, when there is one, decides alone: if it has no attribute, the record's id is not
    // tried and the record is rejected below.
    const perf_event_attr_t* attribute = record.sample_id ? record.sample_id->attribute : attribute_for_id(record.id);
    // Its stream cannot be told without the attribute's flags: rejected like
    // a sample without attribute.
    if (attribute == nullptr) {
        throw codec_exception_t(codec_error_t::perf_record_without_attr, "no matching attribute");
    }
    const perf_record_place_t place = place_by_time_word(attribute, record.sample_id ? record.sample_id->cpu : 0,
                                                         record.sample_id ? &*record.sample_id : nullptr, record.time);
    // Without counter steps the record has still been checked and has moved its CPU's time on.
    if (counter_steps_) {
        counter_steps_->on_throttle(record, attribute, place);
    }
}

void ring_buffer_parser_t::on_read(const perf_sample_id_t& sample_id)
{
    // Only the CPU's time moves on.
    place_by_trailer(sample_id);
}

// The index of the SPE attribute a record belongs to, or nothing if it has no attribute or one of
// another kind. on_switch() and on_itrace_start() only ask whether there is a key; on_aux() also
// binds the CPU to it.
std::optional<std::uint32_t> ring_buffer_parser_t::spe_attribute_key(const perf_sample_id_t& sample_id) const
{
    if (sample_id.attribute == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> key = vm_->perf_state.attr_index_for_id(sample_id.id);
    // An attribute was found for this record, so its id must have an index as well.
    VANTOR_ASSERT_MSG(key.has_value(), "attribute_key.has_value()");
    if (!capture::detail::is_spe_attribute(enqueuer_->capture().properties, *key)) {
        return std::nullopt;
    }
    return key;
}

void ring_buffer_parser_t::append_spe_context(std::uint32_t cpu, std::int64_t time, std::optional<task_id_t> task)
{
    // When no SPE context is attached, the entry is dropped.
    if (spe_context_ != nullptr) {
        spe_context_->append_spe_context(cpu, time, task);
    }
}

void ring_buffer_parser_t::on_aux(const codec::perf_aux_record_t& record)
{
    const perf_record_place_t place = place_by_trailer(record.sample_id);
    const std::optional<std::uint32_t> key = spe_attribute_key(record.sample_id);
    if (!key) {
        return;
    }
    capture::detail::single_vm_spe_target_description_mapper_t& targets = enqueuer_->capture().spe_targets;
    // The first AUX record of a described SPE attribute binds the CPU to it, and later ones must
    // name the same attribute. While the attribute has no description, the CPU stays unbound and
    // its task is not passed on.
    if (const std::optional<std::uint32_t> bound = targets.bound(place.cpu)) {
        VANTOR_ASSERT_MSG(*bound == *key, "bound_key == attribute_key");
    } else {
        if (!targets.has_description(*key)) {
            return;
        }
        targets.bind(place.cpu, *key);
    }
    if (place.task) {
        append_spe_context(place.cpu, place.time, place.task);
    }
}

void ring_buffer_parser_t::on_itrace_start(const codec::perf_itrace_start_record_t& record)
{
    const perf_record_place_t place = place_by_trailer(record.sample_id);
    if (spe_attribute_key(record.sample_id)) {
        // The task is the one named in the body, not the trailer's.
        append_spe_context(place.cpu, place.time, body_task(record.pid, record.tid));
    }
}

void ring_buffer_parser_t::switch_to(const perf_record_place_t& place, const task_id_t& incoming, bool preempted)
{
    // Stops on_sample() from making up a first switch for this CPU. A switch to no task counts as
    // known too.
    cpus_with_known_task_.insert(place.cpu);
    enqueuer_->enqueue_mapped(place.time,
                              events::thread_context_switch_event_t{incoming, place.cpu, preempted ? 1u : 0u});
}

void ring_buffer_parser_t::on_switch(const codec::perf_switch_record_t& record)
{
    const perf_record_place_t place = place_by_trailer(record.sample_id);
    const bool switch_out = (record.misc & perf_record_misc_switch_out) != 0;
    const bool preempted = (record.misc & perf_record_misc_switch_out_preempt) != 0;
    const bool spe = spe_attribute_key(record.sample_id).has_value();

    // This form names no second task: the trailer's task is the one that goes in or out. Going in
    // it becomes the CPU's task, going out it leaves the CPU with none, and without a trailer task
    // there is nothing to tell.
    if (!record.cpu_wide) {
        if (!place.task) {
            return;
        }
        const task_id_t incoming = switch_out ? no_task : *place.task;
        if (spe) {
            append_spe_context(place.cpu, place.time, incoming);
        } else {
            switch_to(place, incoming, preempted);
        }
        return;
    }

    // SPE streams and the others pair their own switch-outs and switch-ins. With one shared map,
    // one stream could overwrite the task the other had announced.
    auto& next_tasks = spe ? spe_next_tasks_ : next_tasks_;
    task_id_t incoming = no_task;
    if (switch_out) {
        // A switch-out names the task that comes next. It is kept for the CPU's next switch-in,
        // and until then the CPU shows no task. If 42/43 is announced here and the switch-in has
        // no trailer task, 42/43 is what goes in. The entry stays until another switch-out
        // replaces it.
        next_tasks[place.cpu] = body_task(record.next_prev_pid, record.next_prev_tid);
    } else {
        const auto next = next_tasks.find(place.cpu);
        if (place.task) {
            incoming = *place.task;
            // The trailer's task wins over the announced one; a different tid is only logged. The
            // pids are not compared.
            if (next != next_tasks.end() && next->second.tid != incoming.tid) {
                VANTOR_LOG(warning) << "Possible state tracking issue or data loss event. Previous outgoing tid "
                                       "does not match incoming tid";
            }
        } else if (next != next_tasks.end()) {
            incoming = next->second;
        }
    }
    if (spe) {
        append_spe_context(place.cpu, place.time, incoming);
    } else {
        switch_to(place, incoming, preempted);
    }
}

void ring_buffer_parser_t::on_sample(perf_sample_t& sample)
{
    // The sample must come with an attribute, as it is used here without a check.
    const perf_event_attr_t& attribute = *sample.attribute;
    perf_record_place_t place;
    place.cpu = perf_record_cpu(&attribute, sample.cpu, block_device_);
    place.task = perf_record_task(&attribute, sample.pid, sample.tid);
    place.time = map_time(timestamp_cache_.lookup_or_update_sample(place.cpu, sample.time, &attribute));

    // The first sample with a task tells which task a CPU runs; without
    // switch records of its own the capture has only its samples for that.
    bool switched = false;
    // The task is tested first, so a sample without one does not mark the CPU as known. The
    // insertion succeeds only once per CPU.
    if (place.task && cpus_with_known_task_.insert(place.cpu).second) {
        enqueuer_->enqueue_mapped(place.time, events::thread_context_switch_event_t{*place.task, place.cpu, 0});
        switched = true;
    }
    if (!vm_->any_perf_capability) {
        // With a period of 1, each context switch gives a sample, taken as the task leaves, so the
        // CPU has no task afterwards. The freq flag must be off, because with it the period field
        // holds a frequency instead. This event follows the switch-in made up above, so a CPU's
        // first such sample shows the task and then its leaving.
        if (is_software_event(attribute, perf_count_sw_context_switches) && attribute.sample_period == 1 &&
            !has_perf_attr_flag(attribute.flag_bits, perf_attr_flag::freq)) {
            enqueuer_->enqueue_mapped(place.time, events::thread_context_switch_event_t{no_task, place.cpu, 0});
        } else if (place.task && !switched) {
            enqueuer_->enqueue_mapped(place.time, events::thread_context_switch_event_t{*place.task, place.cpu, 0});
        }
    }

    tracepoint_result_t tracepoint;
    // Without a tracepoint handler or a known format the result stays empty, and the sample is
    // classified by its other traits.
    if (attribute.type == perf_type_tracepoint && tracepoints_ != nullptr) {
        const auto format = vm_->tracepoint_formats.find(attribute.config);
        if (format != vm_->tracepoint_formats.end()) {
            tracepoint = tracepoints_->process_tracepoint(
                place.time, place.cpu, place.task ? place.task->pid : std::nullopt,
                place.task ? std::optional<std::uint32_t>(place.task->tid) : std::nullopt, format->second, sample.raw,
                false);
        }
    }

    // The sample's own read value first.
    auto& read_values = sample.read_values.values;
    const auto own = std::find_if(read_values.begin(), read_values.end(),
                                  [&](const perf_read_value_t& value) { return value.id == sample.id; });
    // The two values are swapped, so the others may change order: ids 5, 7, 9 with own id 9 become
    // 9, 7, 5. If no id matches, the order stays as read.
    if (own != read_values.end() && own != read_values.begin()) {
        std::iter_swap(read_values.begin(), own);
    }
    sample_counter_values_t counters;
    // Runs ahead of the early returns below, so that the steps also take in samples that end up
    // without a backtrace.
    if (counter_steps_) {
        counters = counter_steps_->on_sample(sample, place, tracepoint, data_loss_mark(place.cpu));
    }

    events::thread_backtrace_event_t event;
    // The first match wins. A tracepoint that gives a previous task state comes before the rest,
    // and a clock or context switch event keeps its own class even when it brings counter values.
    // A sample that fits no class yields no backtrace.
    if (tracepoint.prev_task_state) {
        VANTOR_ASSERT_MSG(!counters.metric_sample, "!is_metric_sample");
        event.classification = static_cast<std::uint32_t>(events::sample_classification_t::context_switch);
        event.switch_state = *tracepoint.prev_task_state;
    } else if (counters.metric_sample) {
        event.classification = static_cast<std::uint32_t>(events::sample_classification_t::metric);
    } else if (is_software_event(attribute, perf_count_sw_cpu_clock) ||
               is_software_event(attribute, perf_count_sw_task_clock)) {
        event.classification = static_cast<std::uint32_t>(events::sample_classification_t::clock);
    } else if (is_software_event(attribute, perf_count_sw_context_switches)) {
        event.classification = static_cast<std::uint32_t>(events::sample_classification_t::context_switch);
    } else if (!counters.values.empty()) {
        event.classification = static_cast<std::uint32_t>(events::sample_classification_t::counter);
    } else {
        return;
    }

    complete_callchain(sample);
    // Neither the chain, the ip nor the registers gave an address that may be shown.
    if (sample.callchain.empty()) {
        return;
    }
    // Checked only now: a sample without a task is accepted as long as it has no backtrace to
    // enqueue.
    VANTOR_ASSERT_MSG(place.task.has_value(), "!!task_id");
    event.cpu = place.cpu;
    event.task = *place.task;
    event.call_chain = std::move(sample.callchain);
    event.registers = std::move(sample.registers);
    event.counter_values = std::move(counters.values);
    enqueuer_->enqueue_mapped(place.time, std::move(event));
    // The queue hands back an earlier event's chain and values: the next
    // sample is read into their buffers rather than new ones.
    sample.callchain = std::move(event.call_chain);
    if (counter_steps_) {
        counter_steps_->recycle(std::move(event.counter_values));
    }
}

// Leaves the chain either empty or starting with a context marker. An empty chain tells
// on_sample() to drop the backtrace.
void ring_buffer_parser_t::complete_callchain(perf_sample_t& sample) const
{
    const std::uint16_t cpumode = sample.misc & perf_record_misc_cpumode_mask;
    VANTOR_ASSERT_MSG(cpumode != 7, "Unexpected perf_record_misc_cpumode_t");
    std::vector<std::uint64_t>& chain = sample.callchain;
    // Zeros go first, so that a chain of a user marker and a 0 shrinks to the marker alone and is
    // then cleared as holding no address.
    std::erase(chain, std::uint64_t{0});
    if (std::all_of(chain.begin(), chain.end(), is_perf_context_marker)) {
        chain.clear();
    }
    if (chain.empty()) {
        // The fallback address must respect the attribute's wish for no kernel callchain: a kernel
        // ip is passed over in favour of the sampled program counter, which has to pass the same
        // test.
        const bool exclude_kernel =
            has_perf_attr_flag(sample.attribute->flag_bits, perf_attr_flag::exclude_callchain_kernel);
        const auto shown = [&](std::uint64_t address) {
            return address != 0 && !(exclude_kernel && is_kernel_address(address, sample.registers));
        };
        if (shown(sample.ip)) {
            chain.push_back(sample.ip);
        } else if (const auto pc = sampled_program_counter(sample.registers); pc && shown(*pc)) {
            chain.push_back(*pc);
        } else {
            return;
        }
    }
    // The chain already names its context, so a second marker would be wrong.
    if (is_perf_context_marker(chain.front())) {
        return;
    }
    // The record's own CPU mode is preferred; the address is judged only when that mode gives no
    // marker.
    std::optional<std::uint64_t> marker = cpumode_marker(cpumode);
    if (!marker) {
        const bool kernel = is_kernel_address(chain.front(), sample.registers);
        marker = kernel ? perf_context_kernel : perf_context_user;
        VANTOR_LOG_PRINTF(debug, "Could not determine callchain context: assuming %s for address 0x%016llx",
                          kernel ? "kernel" : "user", static_cast<unsigned long long>(chain.front()));
    }
    // A marker applies to the addresses after it, so it goes in front: a user sample at 0x400123
    // becomes the user marker followed by 0x400123.
    chain.insert(chain.begin(), *marker);
}

} // namespace vantor::ozqformat::pass_two
