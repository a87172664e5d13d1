#include "analysis/profile/backtrace_postprocess_operation.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/executable_path.hpp"
#include "core/assertion_failure.hpp"
#include "analysis/images/image_map.hpp"
#include "core/codec/packed_int.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/types/input_hash.hpp"
#include "core/types/sorted_entries.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"

namespace vantor::analysis::profile {
namespace {

// The fewest bytes one element of a list can take: every packed value takes
// at least one.
constexpr std::uint64_t min_register_size = 3; // number, value, mapping
constexpr std::uint64_t min_frame_size = 2;    // address, mapping
constexpr std::uint64_t min_counter_size = 2;  // key, value
constexpr std::uint64_t min_report_frame_size = 3;
constexpr std::uint64_t min_report_column_size = 2;

// A list count, checked against what the rest of the record could hold, so
// that no count sizes an allocation past the record's own bytes.
std::size_t consume_count(byte_span_t& rest, std::uint64_t min_element_size)
{
    const auto count = codec::consume_packed_int<std::uint64_t>(rest);
    if (count > rest.size() / min_element_size) {
        codec::detail::fail_chunk_too_short();
    }
    return static_cast<std::size_t>(count);
}

const db::executable_path_t* consume_mapping(byte_span_t& rest, const db::executable_path_pool_storage_t& paths)
{
    return paths.find_entry(codec::consume_packed_int<db::executable_path_id_t>(rest));
}

} // namespace

capture_sample_record_t decode_capture_sample_record(byte_span_t bytes, const db::executable_path_pool_storage_t& paths)
{
    capture_sample_record_t record;
    decode_capture_sample_record(bytes, paths, record);
    return record;
}

void decode_capture_sample_record(byte_span_t bytes, const db::executable_path_pool_storage_t& paths,
                                  capture_sample_record_t& record)
{
    byte_span_t rest = bytes;
    capture_sample_t& sample = record.sample;
    // Every field a record carries is written below; the rest start as in a
    // new record.
    sample.group = {};
    sample.timestamp = 0;
    sample.registers.values.clear();
    sample.frames.clear();
    sample.counters.clear();
    record.sample_key = codec::consume_packed_int<std::uint32_t>(rest);
    sample.classification = codec::consume_packed_int<sample_classification_t>(rest);
    sample.context_switch_reason = codec::consume_packed_int<std::int32_t>(rest);
    sample.registers.abi = codec::consume_packed_int<perf_sample_regs_abi_t>(rest);
    const std::size_t register_count = consume_count(rest, min_register_size);
    sample.registers.values.reserve(register_count);
    for (std::size_t i = 0; i < register_count; ++i) {
        register_value_t& value = sample.registers.values.emplace_back();
        value.number = codec::consume_packed_int<std::uint64_t>(rest);
        value.value = codec::consume_packed_int<std::uint64_t>(rest);
        value.mapping = consume_mapping(rest, paths);
    }
    if (rest.empty()) {
        codec::detail::fail_chunk_too_short();
    }
    sample.registers.host_is_64_bit = rest.front() != 0;
    rest = drop_first(rest, 1);
    const std::size_t frame_count = consume_count(rest, min_frame_size);
    sample.frames.reserve(frame_count);
    for (std::size_t i = 0; i < frame_count; ++i) {
        const auto address = codec::consume_packed_int<std::uint64_t>(rest);
        sample.frames.push_back({address, consume_mapping(rest, paths)});
    }
    const std::size_t counter_count = consume_count(rest, min_counter_size);
    sample.counters.reserve(counter_count);
    for (std::size_t i = 0; i < counter_count; ++i) {
        const auto key = codec::consume_packed_int<std::uint32_t>(rest);
        sample.counters.push_back({key, codec::consume_packed_int<std::int64_t>(rest)});
    }
    sample.duration = codec::consume_packed_int<std::int64_t>(rest);
}

profiling_report_group_t report_group_for_classification(sample_classification_t classification,
                                                         std::span<const sample_counter_t> counters)
{
    switch (classification) {
    case sample_classification_t::periodic:
        return profiling_report_group_t::periodic_samples;
    case sample_classification_t::sampling_event:
        VANTOR_ASSERT_MSG(!counters.empty(), "!counters.empty()");
        return profiling_report_group_t{static_cast<std::uint64_t>(profiling_report_group_t::first_sampling_event) +
                                        counters.front().key};
    case sample_classification_t::off_cpu:
        return profiling_report_group_t::off_cpu;
    case sample_classification_t::metric_counter_group:
        return profiling_report_group_t::metrics;
    }
    throw_assertion_failure("Invalid sample_classification_t", VANTOR_CURRENT_LOCATION());
}

std::size_t encode_report_sample_record(std::span<std::uint8_t> out, std::uint32_t sample_key,
                                        const mapped_sample_t& sample)
{
    VANTOR_ASSERT_MSG(out.size() >= report_sample_record_bound(sample.call_path.size(), sample.column_values.size()),
                      "unexpected short write");
    std::uint8_t* next = out.data();
    const auto put = [&](auto value) { next += codec::detail::pack_unchecked(codec::packed_int_pattern(value), next); };
    put(sample_key);
    put(static_cast<std::uint64_t>(sample.call_path.size()));
    for (const backtrace_frame_t& frame : sample.call_path) {
        put(frame.uid);
        put(frame.pos);
        *next++ = frame.kernel_address ? 1 : 0;
    }
    put(static_cast<std::uint64_t>(sample.column_values.size()));
    for (const backtrace_counter_t& column : sample.column_values) {
        put(column.uid);
        put(column.value);
    }
    return static_cast<std::size_t>(next - out.data());
}

backtrace_sample_t decode_report_sample_record(byte_span_t bytes)
{
    byte_span_t rest = bytes;
    backtrace_sample_t sample;
    sample.sample_key = codec::consume_packed_int<std::uint32_t>(rest);
    const std::size_t frame_count = consume_count(rest, min_report_frame_size);
    sample.backtrace.reserve(frame_count);
    for (std::size_t i = 0; i < frame_count; ++i) {
        backtrace_frame_t& frame = sample.backtrace.emplace_back();
        frame.uid = codec::consume_packed_int<global_symbol_uid_t>(rest);
        frame.pos = codec::consume_packed_int<std::uint64_t>(rest);
        if (rest.empty()) {
            codec::detail::fail_chunk_too_short();
        }
        frame.kernel_address = rest.front() != 0;
        rest = drop_first(rest, 1);
    }
    const std::size_t column_count = consume_count(rest, min_report_column_size);
    sample.counters.reserve(column_count);
    for (std::size_t i = 0; i < column_count; ++i) {
        const auto uid = codec::consume_packed_int<backtrace_column_uid_t>(rest);
        sample.counters.push_back({uid, codec::consume_packed_int<std::int64_t>(rest)});
    }
    return sample;
}

std::ostream& print_unique_thread_id(std::ostream& out, unique_thread_id_t thread)
{
    const auto value = static_cast<std::uint64_t>(thread);
    if (value == 0) {
        return out << "idle";
    }
    if (value == ~std::uint64_t{0}) {
        return out << "system_wide";
    }
    return out << value;
}

std::string backtrace_progress_label(unique_thread_id_t thread)
{
    std::ostringstream label;
    label << "Backtrace report generation for ";
    print_unique_thread_id(label, thread);
    return label.str();
}

namespace {

// The report streams of one thread stream, one per group: the first part to
// meet a group adds its stream, and each part writes it through writers of
// its own.
class group_streams_t {
public:
    explicit group_streams_t(const postprocess_task_inputs_t& inputs) noexcept : inputs_(&inputs) {}

    std::unique_ptr<sorted_record_writer_t> open(profiling_report_group_t group)
    {
        std::uint64_t stream_id = 0;
        {
            const std::lock_guard lock(mutex_);
            if (const auto found = ids_.find(group); found != ids_.end()) {
                stream_id = found->second;
            } else {
                stream_id = inputs_->samples_node.add_thread_stream(group, inputs_->vm, inputs_->thread);
                ids_.emplace(group, stream_id);
            }
        }
        report_root_t& root = inputs_->samples_node.root();
        return std::make_unique<sorted_record_writer_t>(root.metadata_file(), root.data_chunk_stream(), stream_id);
    }

private:
    const postprocess_task_inputs_t* inputs_;
    std::mutex mutex_;
    input_map_t<profiling_report_group_t, std::uint64_t> ids_;
};

// How the mapping of some blocks ended: whether it read them to their end,
// and the first and last entries it read.
struct mapped_blocks_t {
    bool completed = false;
    std::optional<::vantor::db::l1_index_entry_t> first_entry;
    std::optional<::vantor::db::l1_index_entry_t> last_entry;
};

// Maps the samples of some blocks of the thread's capture stream, in index
// order. Not completed when it stopped for cancellation before its last
// entry.
mapped_blocks_t map_blocks(const postprocess_task_inputs_t& inputs, group_streams_t& streams,
                           std::span<const ::vantor::db::l0_index_entry_t> blocks, percent_progress_monitor_t* progress)
{
    auto cursors = ::vantor::db::read::make_stream_reader_set(inputs.capture.page_file(), blocks);
    const std::size_t lanes = cursors.lane_count();

    images::image_map_pool_t::lease_t image_map = inputs.image_maps.acquire();
    global_symbol_tracker_t tracker(inputs.symbols);
    backtrace_sample_mapper_t::task_state_t task(inputs.mapper, *image_map, tracker);
    task.vm_uid = inputs.vm;
    task.unique_thread_id = inputs.thread;
    input_map_t<profiling_report_group_t, std::unique_ptr<sorted_record_writer_t>> writers;
    // A thread's samples mostly stay in one group: the last group's writer
    // is kept at hand.
    std::optional<profiling_report_group_t> last_group;
    sorted_record_writer_t* last_writer = nullptr;
    // Reused for every sample, so that their lists are allocated once.
    capture_sample_record_t record;
    mapped_sample_t mapped;

    std::uint8_t last_percent = 0;
    mapped_blocks_t mapped_blocks;
    std::optional<::vantor::db::l1_index_entry_t>& last_entry = mapped_blocks.last_entry;
    bool cancelled = false;
    while (cursors.has_current()) {
        const ::vantor::db::l1_index_entry_t entry = cursors.current();
        ::vantor::db::read::check_l1_order(last_entry, entry);
        if (!last_entry) {
            mapped_blocks.first_entry = entry;
        }
        last_entry = entry;

        decode_capture_sample_record(inputs.capture.read(entry.offset, entry.size), inputs.paths, record);
        capture_sample_t& sample = record.sample;
        sample.timestamp = entry.key;
        sample.group = report_group_for_classification(sample.classification, sample.counters);

        if (last_group != sample.group) {
            auto& opened = writers[sample.group];
            if (opened == nullptr) {
                opened = streams.open(sample.group);
            }
            last_group = sample.group;
            last_writer = opened.get();
        }
        sorted_record_writer_t* const writer = last_writer;
        inputs.mapper.map_sample(task, sample, mapped);
        if (!mapped.call_path.empty()) {
            auto& records = writer->records();
            const std::size_t bound = report_sample_record_bound(mapped.call_path.size(), mapped.column_values.size());
            const std::span<std::uint8_t> out = records.allocate(bound);
            const std::size_t used = encode_report_sample_record(out, record.sample_key, mapped);
            const ::vantor::db::chunk_reservation_t place = records.commit(bound - used);
            writer->append(entry.key, entry.sequence, place, static_cast<std::uint64_t>(mapped.call_path.front().uid));
        }

        const std::size_t remaining_lanes = cursors.advance() ? cursors.remaining_lane_count() : 0;
        const auto percent = static_cast<std::uint8_t>(lanes == 0 ? 100 : 100 * (lanes - remaining_lanes) / lanes);
        if (progress != nullptr && percent <= 100 && percent > last_percent) {
            progress->set_percent(percent);
            last_percent = percent;
        }
        if (inputs.cancellation.is_cancelled()) {
            // A cancel seen once the last record is written stops nothing:
            // the part is complete.
            cancelled = cursors.has_current();
            break;
        }
    }
    // The last blocks and records of every stream, with their failures.
    // In ascending group: closing writes the last blocks into data.db.
    for (const auto* entry : sorted_entries(writers)) {
        entry->second->close();
    }
    mapped_blocks.completed = !cancelled;
    return mapped_blocks;
}

// The order check of a whole stream, without mapping: what a task reading
// the stream alone meets.
void check_stream_order(const capture_db_reader_t& capture, std::span<const ::vantor::db::l0_index_entry_t> blocks)
{
    std::optional<::vantor::db::l1_index_entry_t> last_entry;
    for (auto cursors = ::vantor::db::read::make_stream_reader_set(capture.page_file(), blocks); cursors.has_current();
         cursors.advance()) {
        ::vantor::db::read::check_l1_order(last_entry, cursors.current());
        last_entry = cursors.current();
    }
}

// Contiguous runs of blocks of about equal L1 bytes, at most `count`, each
// of one block or more. Blocks may overlap in key range, and the merge of a
// stream checks its entries' order across all of them: a run starts only at
// a block whose first entry is above the last entry of every block before
// it, so that every entry of a later run is above every entry of an earlier
// one. Each run's merge then meets its entries as the whole stream's merge
// meets them, and fails its order check where that one fails.
std::vector<std::span<const ::vantor::db::l0_index_entry_t>>
split_blocks(std::span<const ::vantor::db::l0_index_entry_t> blocks, std::size_t count)
{
    count = std::max<std::size_t>(1, std::min(count, blocks.size()));
    std::uint64_t total = 0;
    for (const ::vantor::db::l0_index_entry_t& block : blocks) {
        total += block.l1_offset.size;
    }
    std::vector<std::span<const ::vantor::db::l0_index_entry_t>> parts;
    parts.reserve(count);
    std::size_t begin = 0;
    std::uint64_t done = 0;
    // The highest last (key, sequence) of the blocks so far.
    std::int64_t top_key = 0;
    std::uint64_t top_sequence = 0;
    for (std::size_t i = 0; i + 1 < blocks.size() && parts.size() + 1 < count; ++i) {
        const ::vantor::db::l0_index_entry_t& block = blocks[i];
        if (i == 0 || ::vantor::db::index_key_less(top_key, top_sequence, block.last_key, block.last_sequence)) {
            top_key = block.last_key;
            top_sequence = block.last_sequence;
        }
        done += block.l1_offset.size;
        const ::vantor::db::l0_index_entry_t& next = blocks[i + 1];
        if (::vantor::db::index_key_less(top_key, top_sequence, next.first_key, next.first_sequence) &&
            done * count >= total * (parts.size() + 1)) {
            parts.push_back(blocks.subspan(begin, i + 1 - begin));
            begin = i + 1;
        }
    }
    parts.push_back(blocks.subspan(begin));
    return parts;
}

// The parts of one stream, taken by whoever comes first: the task, or an
// item it submitted. Items hold the state; only one that takes a part reads
// the task's inputs, and the task waits for every part taken. Items may
// release the state after the task has returned, so it keeps nothing of a
// part's failure once the task has taken it.
class stream_parts_t {
public:
    stream_parts_t(const postprocess_task_inputs_t& inputs, std::span<const ::vantor::db::l0_index_entry_t> blocks,
                   std::size_t count)
        : inputs_(&inputs), streams_(inputs), stream_blocks_(blocks), blocks_(split_blocks(blocks, count)),
          ends_(blocks_.size()), failures_(blocks_.size())
    {}

    std::size_t count() const noexcept { return blocks_.size(); }

    // Maps parts until none is left to take.
    void take_parts() noexcept
    {
        for (;;) {
            std::size_t part = 0;
            {
                const std::lock_guard lock(mutex_);
                if (next_ == blocks_.size()) {
                    return;
                }
                part = next_++;
            }
            mapped_blocks_t end;
            std::exception_ptr failure;
            try {
                end = map_blocks(*inputs_, streams_, blocks_[part], nullptr);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                ends_[part] = end;
                // Handed over whole: this thread keeps no hold on it.
                failures_[part] = std::move(failure);
                ++ended_count_;
            }
            ended_one_.notify_all();
        }
    }

    // Takes what is left, waits for every part, and rethrows the first
    // part's failure. False when a part stopped for cancellation.
    bool finish()
    {
        take_parts();
        std::vector<std::exception_ptr> failures;
        bool completed = true;
        bool in_order = true;
        {
            std::unique_lock lock(mutex_);
            ended_one_.wait(lock, [this] { return ended_count_ == blocks_.size(); });
            failures.swap(failures_);
            const ::vantor::db::l1_index_entry_t* last_entry = nullptr;
            for (const mapped_blocks_t& end : ends_) {
                completed = completed && end.completed;
                if (end.first_entry) {
                    in_order = in_order && (last_entry == nullptr || *last_entry < *end.first_entry);
                    last_entry = &*end.last_entry;
                }
            }
        }
        for (const std::exception_ptr& failure : failures) {
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
        if (!completed) {
            return false;
        }
        // Parts in order of their blocks also read in order, unless the
        // index misstates the key ranges of its blocks: the whole stream's
        // order check then decides, as for a task reading it alone.
        if (!in_order) {
            check_stream_order(inputs_->capture, stream_blocks_);
        }
        return true;
    }

private:
    const postprocess_task_inputs_t* inputs_;
    group_streams_t streams_;
    std::span<const ::vantor::db::l0_index_entry_t> stream_blocks_;
    std::vector<std::span<const ::vantor::db::l0_index_entry_t>> blocks_;
    std::mutex mutex_;
    std::condition_variable ended_one_;
    std::size_t next_ = 0;
    std::size_t ended_count_ = 0;
    std::vector<mapped_blocks_t> ends_;
    std::vector<std::exception_ptr> failures_;
};

} // namespace

bool postprocess_backtrace_task(const postprocess_task_inputs_t& inputs, executor_interface_t* executor,
                                std::size_t parts)
{
    const std::uint64_t stream_id = ::vantor::db::read::find_child(
        inputs.capture.contents().streams, inputs.vm_directory_id, static_cast<std::uint64_t>(inputs.thread));
    const std::span<const ::vantor::db::l0_index_entry_t> blocks = inputs.capture.find_stream_entries(stream_id);

    bool completed = false;
    if (executor == nullptr || parts <= 1 || blocks.size() <= 1) {
        group_streams_t streams(inputs);
        completed = map_blocks(inputs, streams, blocks, &inputs.progress).completed;
    } else {
        auto shared = std::make_shared<stream_parts_t>(inputs, blocks, parts);
        try {
            for (std::size_t i = 1; i < shared->count(); ++i) {
                executor->submit(make_simple_executor_task(
                    [shared](percent_progress_monitor_factory_t&, executor_interface_t&) { shared->take_parts(); }));
            }
        } catch (...) {
            // An executor that cannot start a worker may still have queued
            // the item: the parts are mapped here, and the item, whenever it
            // runs, finds none left.
        }
        completed = shared->finish();
    }
    if (!completed) {
        return false;
    }
    inputs.progress.set_percent(100);
    inputs.progress.complete();
    inputs.done.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace vantor::analysis::profile
