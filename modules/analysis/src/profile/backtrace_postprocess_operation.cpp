#include "analysis/profile/backtrace_postprocess_operation.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <unordered_map>

#include "analysis/db/executable_path.hpp"
#include "core/assertion_failure.hpp"
#include "analysis/images/image_map.hpp"
#include "core/codec/packed_int.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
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
    {
        // Every field anew, the lists' buffers kept.
        std::vector<register_value_t> registers = std::move(record.sample.registers.values);
        std::vector<frame_t> frames = std::move(record.sample.frames);
        std::vector<sample_counter_t> counters = std::move(record.sample.counters);
        record = capture_sample_record_t{};
        registers.clear();
        frames.clear();
        counters.clear();
        record.sample.registers.values = std::move(registers);
        record.sample.frames = std::move(frames);
        record.sample.counters = std::move(counters);
    }
    byte_span_t rest = bytes;
    capture_sample_t& sample = record.sample;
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

bool postprocess_backtrace_task(const postprocess_task_inputs_t& inputs)
{
    const std::uint64_t stream_id = ::vantor::db::read::find_child(
        inputs.capture.contents().streams, inputs.vm_directory_id, static_cast<std::uint64_t>(inputs.thread));
    auto cursors = inputs.capture.read_stream(stream_id);
    const std::size_t lanes = cursors.lane_count();

    images::image_map_pool_t::lease_t image_map = inputs.image_maps.acquire();
    global_symbol_tracker_t tracker(inputs.symbols);
    backtrace_sample_mapper_t::task_state_t task(inputs.mapper, *image_map, tracker);
    task.vm_uid = inputs.vm;
    task.unique_thread_id = inputs.thread;
    std::unordered_map<profiling_report_group_t, std::unique_ptr<sorted_record_writer_t>, fnv1a_hash_t> writers;

    std::uint8_t last_percent = 0;
    std::optional<::vantor::db::l1_index_entry_t> last_entry;
    bool cancelled = false;
    // One record for all, so that its lists are allocated once.
    capture_sample_record_t record;
    while (cursors.has_current()) {
        const ::vantor::db::l1_index_entry_t entry = cursors.current();
        ::vantor::db::read::check_l1_order(last_entry, entry);
        last_entry = entry;

        decode_capture_sample_record(inputs.capture.read(entry.offset, entry.size), inputs.paths, record);
        capture_sample_t& sample = record.sample;
        sample.timestamp = entry.key;
        sample.group = report_group_for_classification(sample.classification, sample.counters);

        auto& writer = writers[sample.group];
        if (writer == nullptr) {
            writer = open_sorted_record_writer(inputs.samples_node, sample.group, inputs.vm, inputs.thread);
        }
        const mapped_sample_t mapped = inputs.mapper.map_sample(task, sample);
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
        if (percent <= 100 && percent > last_percent) {
            inputs.progress.set_percent(percent);
            last_percent = percent;
        }
        if (inputs.cancellation.is_cancelled()) {
            // A cancel seen once the last record is written stops nothing:
            // the stream is complete.
            cancelled = cursors.has_current();
            break;
        }
    }
    // The last blocks and records of every stream, with their failures.
    for (auto& [group, writer] : writers) {
        writer->close();
    }
    if (cancelled) {
        return false;
    }
    inputs.progress.set_percent(100);
    inputs.progress.complete();
    inputs.done.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace vantor::analysis::profile
