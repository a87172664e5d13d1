/*
 * Takes the events decoded from a capture's frames and gathers what later decoding needs: clocks,
 * attributes, tracepoint formats, symbols, channels and an index of where timed data lies. Bulk
 * data is not copied; the frame index keeps its address, together with a time where one is known.
 * Most handlers write to the one vm state, which the perf block handler then reads, so attributes
 * and their ids have to arrive before the blocks that use them. External channels are recognised
 * by a name line and followed by descriptor until it closes.
 */
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"

#include <stdexcept>

#include "core/assertion_failure.hpp"
#include "data-source/perf/perf_attribute_lookup.hpp"
#include "ozqformat/capture/uname_version.hpp"
#include "ozqformat/external/external_protocol.hpp"

namespace vantor::ozqformat::pass_one {

using capture::clock_source_t;
using capture::timestamp_tuple_t;
using namespace capture::perfprotocol;

namespace {

constexpr std::string_view attribute_nosync = "nosync";
constexpr std::string_view attribute_system_wide = "perf.is_system_wide";
constexpr std::string_view attribute_tracepoints = "perf.can_access_tracepoints";
constexpr std::string_view attribute_context_switch = "perf.has_attr_context_switch";
constexpr std::string_view attribute_uname = "uname";
// Only exactly this value switches a capability off.
constexpr std::string_view attribute_false = "0";

// A block_counter entry covers more than this many counter values before a
// changed time may start the next one.
constexpr std::uint32_t max_block_counter_values_per_entry = 1000;

// Null means the key is absent. Otherwise the pointer leads into the map and holds only while that
// entry stays in place and its value is not moved out.
const std::string* find_attribute_value(const std::map<std::string, std::string>& attributes, std::string_view key)
{
    const auto found = attributes.find(std::string(key));
    return found == attributes.end() ? nullptr : &found->second;
}

// A missing key counts as true, and so does any text other than the exact one: "0" gives false,
// while "", "00" and "false" give true.
bool unless_exactly_false(const std::map<std::string, std::string>& attributes, std::string_view key)
{
    const std::string* value = find_attribute_value(attributes, key);
    return value == nullptr || *value != attribute_false;
}

} // namespace

// The address of the counters inside properties is kept, so that object must outlive this one. The
// vm state is built on this object's own frame index and starts as VM 0.
vm_event_consumer_and_state_t::vm_event_consumer_and_state_t(
    const capture::detail::capture_xml_properties_t& properties, prescan_options_t prescan)
    : vm(frame_index, vm_uid_t{0}), counters_(&properties.counters), gpu_generation_(properties.gpu_generation),
      gates_(make_frame_format_gates(properties.protocol)), prescan_(prescan)
{}

vm_event_consumer_and_state_t::~vm_event_consumer_and_state_t() = default;

// The flags and the kernel version come from this message alone, so a later summary overwrites
// those in vm, while the attributes merged into the capture tables keep their earlier values.
void vm_event_consumer_and_state_t::on_summary_message(const frame_context_t&, summary_message_t&& message)
{
    std::map<std::string, std::string> attributes;
    // When a key is repeated within the message, its first value stands.
    for (auto& [key, value] : message.attributes) {
        attributes.try_emplace(std::move(key), std::move(value));
    }
    const bool nosync = attributes.contains(std::string(attribute_nosync));
    const bool is_system_wide = unless_exactly_false(attributes, attribute_system_wide);
    const bool can_access_tracepoints = unless_exactly_false(attributes, attribute_tracepoints);
    // Unlike the two flags above, this capability counts as off when its key is missing.
    const std::string* context_switch = find_attribute_value(attributes, attribute_context_switch);
    const bool has_attr_context_switch = context_switch != nullptr && *context_switch != attribute_false;
    uname_version_t kernel_version;
    if (const std::string* uname = find_attribute_value(attributes, attribute_uname)) {
        kernel_version = parse_uname_version(uname->data(), uname->size());
    }

    std::optional<std::uint64_t> clock_monotonic_start;
    if (message.clock_monotonic_start) {
        clock_monotonic_start = static_cast<std::uint64_t>(*message.clock_monotonic_start);
    }
    vm.timestamp_tracker.set_summary(static_cast<std::uint64_t>(message.monotonic_time), clock_monotonic_start, nosync);
    vm.any_perf_capability = is_system_wide || can_access_tracepoints || has_attr_context_switch;
    vm.kernel_version = kernel_version;

    if (!is_system_wide) {
        capture_tables.not_system_wide_vms.insert(vm.vm_uid);
    }
    // Only the first summary seen for VM 0 is kept; later ones leave it unchanged.
    if (vm.vm_uid == vm_uid_t{0} && !capture_tables.first_summary) {
        capture_tables.first_summary = first_summary_t{message.wallclock_time, message.boot_time,
                                                       message.monotonic_time, message.clock_monotonic_start};
    }
    // Values are moved out of the local map here, so everything that reads them, context_switch
    // included, has to come before this loop. A key already merged from an earlier summary of this
    // VM keeps its old value.
    auto& merged = capture_tables.summary_attributes[vm.vm_uid];
    for (auto& [key, value] : attributes) {
        merged.try_emplace(key, std::move(value));
    }
}

// Cores are keyed by number within their VM, and a later message for the same number replaces the
// whole record. No relative core id is known at this point, so the marker for none is stored.
void vm_event_consumer_and_state_t::on_summary_core(const frame_context_t&, summary_core_t&& core)
{
    analysis::db::cpu_record_t record;
    record.name = std::move(core.name);
    record.cpuid = core.cpuid;
    record.relativecoreid = analysis::db::no_relative_core_id;
    capture_tables.cores[vm.vm_uid].insert_or_assign(core.no, std::move(record));
}

// Splits the frame into index entries that a reader can start from. The first record opens an
// entry whatever its key; after that only a time record can open one, once the time has changed
// and the entry holds more than 1000 values. A frame without records adds nothing.
void vm_event_consumer_and_state_t::on_block_counter_frame(const frame_context_t& context, std::int32_t cpu,
                                                           block_counter_reader_t& records)
{
    std::int32_t current_cpu = cpu;
    // Values that come before any time record are indexed with this default tuple.
    timestamp_tuple_t clock;
    std::int32_t entry_cpu = cpu;
    std::uint64_t entry_offset = 0;
    std::uint32_t values_in_entry = 0;
    bool changed = false;
    bool first = true;
    state::timestamp_tracker_t& tracker = vm.timestamp_tracker;
    // An entry keeps the cpu and offset it was opened with. Later values repeat both, so that they
    // fall to the same entry.
    const auto start_entry = [&](std::uint64_t offset, std::int32_t device, const timestamp_tuple_t& timestamp) {
        frame_index.add_frame(context.frame_address, vm.vm_uid, device, offset, timestamp);
        entry_cpu = device;
        entry_offset = offset;
        values_in_entry = 0;
        changed = false;
    };
    while (const auto record = records.next()) {
        const auto value = static_cast<std::uint64_t>(record->value);
        switch (record->key) {
        case block_counter_key_delta_time:
        case block_counter_key_daemon_time: {
            const timestamp_tuple_t read{
                record->key == block_counter_key_delta_time ? clock_source_t::delta : clock_source_t::daemon, value};
            // A change that comes too early is remembered. Say the time moves from T1 to T2 after
            // 1000 values: 1000 is not above the limit, so no entry starts, but changed stays
            // true. After one more value a second record of T2 finds 1001 values and opens the
            // entry, although the time itself did not move again.
            const bool changed_now = changed || clock != read;
            if (first || (changed_now && values_in_entry > max_block_counter_values_per_entry)) {
                start_entry(record->offset, current_cpu, tracker.observe_timestamp(read));
            } else {
                // The time is not passed to the tracker here; that happens once a counter value is
                // read under it.
                changed = changed_now;
            }
            clock = read;
            break;
        }
        case block_counter_key_unused:
            if (first) {
                start_entry(record->offset, current_cpu, tracker.observe_timestamp(clock));
            }
            break;
        // A cpu change alone opens no entry. The current entry keeps its own cpu, and the new one
        // is used from the next entry on.
        case block_counter_key_cpu:
            current_cpu = static_cast<std::int32_t>(record->value);
            if (first) {
                start_entry(record->offset, current_cpu, tracker.observe_timestamp(clock));
            }
            break;
        default:
            if (first) {
                start_entry(record->offset, current_cpu, tracker.observe_timestamp(clock));
            }
            ++values_in_entry;
            frame_index.add_frame(context.frame_address, vm.vm_uid, entry_cpu, entry_offset,
                                  tracker.observe_timestamp(clock));
            break;
        }
        first = false;
    }
}

// Dropping both the channel and any half-read name lets the descriptor number be used again: its
// next bytes are read as a new name line. Data already indexed for the closed channel stays.
void vm_event_consumer_and_state_t::on_external_close(const frame_context_t&, std::int32_t fd)
{
    open_channels.erase(fd);
    line_buffers.erase(fd);
}

// The first line on a descriptor names its protocol, and everything after the newline is data. The
// name may be spread over several frames, so its pieces are collected per descriptor until the
// newline arrives.
void vm_event_consumer_and_state_t::on_external_bytes(const frame_context_t& context, std::int32_t fd,
                                                      std::uint64_t offset_in_frame,
                                                      std::span<const std::uint8_t> bytes)
{
    if (const auto open = open_channels.find(fd); open != open_channels.end()) {
        add_channel_data(context, open->second, offset_in_frame, bytes.size());
        return;
    }
    std::size_t newline = 0;
    while (newline < bytes.size() && bytes[newline] != '\n') {
        ++newline;
    }
    std::string& line = line_buffers[fd];
    line.append(reinterpret_cast<const char*>(bytes.data()), newline);
    if (newline == bytes.size()) {
        // The name line goes on in a later frame of this descriptor.
        return;
    }
    const state::external_protocol_t protocol = state::external_protocol_from_name(line);
    state::external_channel_properties_t channel;
    channel.protocol_type = protocol;
    channel.vm_uid = channel_vm_uid;
    // The instance counts channels of one protocol, the sequence counts all channels. The sequence
    // tells apart two channels that used the same descriptor one after the other.
    channel.instance = protocol_instance_counts[protocol]++;
    channel.descriptor = fd;
    channel.sequence = ++channel_sequence;
    const bool inserted = open_channels.try_emplace(fd, channel).second;
    VANTOR_ASSERT(inserted);
    line_buffers.erase(fd);
    const std::size_t data_start = newline + 1;
    // With bytes "ab\n1234" at offset 10 the newline is at 2, so data starts at 3, and 4 bytes are
    // added at offset 13.
    add_channel_data(context, channel, offset_in_frame + data_start, bytes.size() - data_start);
}

void vm_event_consumer_and_state_t::add_channel_data(const frame_context_t& context,
                                                     const state::external_channel_properties_t& channel,
                                                     std::uint64_t offset_in_frame, std::uint64_t length)
{
    // A frame may end with the descriptor, or with the name line's newline:
    // no data then.
    if (length == 0) {
        return;
    }
    VANTOR_ASSERT_MSG(channel.vm_uid == vm.vm_uid, "properties.channel.vm_uid == vm_uid");
    const state::frame_address_t& frame = context.frame_address;
    // Subtracting instead of adding keeps a huge length from wrapping round. In a frame of 100
    // bytes, offset 90 takes a length of 10 but not 11. An offset equal to the frame length is
    // refused too, which is why empty data has to return before this check.
    if (offset_in_frame >= frame.frame_length || length > frame.frame_length - offset_in_frame) {
        throw std::invalid_argument("Invalid sub-frame address");
    }
    // The stored position counts from the start of the file, not of the frame. Pieces are appended
    // in the order they arrive.
    frame_index.external_channels[channel].push_back({frame.file_index, frame.frame_offset + offset_in_frame, length});
}

void vm_event_consumer_and_state_t::on_pea(const frame_context_t&, std::int32_t key,
                                           const ds::perf::perf_event_attr_t& attr)
{
    state::check_perf_attr_key(vm.perf_state, static_cast<std::uint32_t>(key), attr);
}

void vm_event_consumer_and_state_t::on_keys(const frame_context_t&,
                                            const std::vector<std::pair<std::int64_t, std::int32_t>>& pairs)
{
    // Within one record the first key of an id counts; across records the last.
    std::map<std::uint64_t, std::uint32_t> by_id;
    // The record is first gathered in a map of its own to keep both rules: pairs (7, 1) and (7, 2)
    // in one record give id 7 the key 1, and a later record with (7, 3) changes it to 3.
    for (const auto& [id, key] : pairs) {
        by_id.try_emplace(static_cast<std::uint64_t>(id), static_cast<std::uint32_t>(key));
    }
    for (const auto& [id, key] : by_id) {
        vm.perf_state.key_for_id.insert_or_assign(id, key);
    }
}

void vm_event_consumer_and_state_t::on_tracepoint_format(const frame_context_t&, std::string_view text)
{
    ds::ftrace::tracepoint_format_t format = ds::ftrace::parse_tracepoint_format(text);
    std::string_view short_name = format.name;
    // A name such as "sched/sched_switch" is filed as "sched_switch"; one that ends in the slash
    // fails the assertion.
    if (const auto slash = short_name.rfind('/'); slash != std::string_view::npos) {
        VANTOR_ASSERT_MSG(slash + 1 < short_name.size(), "Unexpected tracepoint format name");
        short_name.remove_prefix(slash + 1);
    }
    // The id and the short name are taken before the format is moved, as short_name points into
    // it. The first format to claim a short name or an id keeps it.
    const std::uint64_t id = format.id;
    vm.tracepoint_ids.try_emplace(std::string(short_name), id);
    vm.tracepoint_formats.try_emplace(id, std::move(format));
}

// The empty tuple marks an entry without a time, and the tracker is not told of it.
void vm_event_consumer_and_state_t::add_untimed_proc_entry(const frame_context_t& context)
{
    frame_index.add_frame(context.frame_address, vm.vm_uid, 0, 0, timestamp_tuple_t{});
}

// The timestamp is taken as a delta clock value and passes through the tracker before it is
// indexed. Device and offset are 0, so the entry stands for the whole frame.
void vm_event_consumer_and_state_t::add_proc_entry(const frame_context_t& context, std::int64_t timestamp)
{
    const timestamp_tuple_t observed =
        vm.timestamp_tracker.observe_timestamp(clock_source_t::delta, static_cast<std::uint64_t>(timestamp));
    frame_index.add_frame(context.frame_address, vm.vm_uid, 0, 0, observed);
}

void vm_event_consumer_and_state_t::on_memmap(const frame_context_t& context, std::int32_t, std::int32_t,
                                              std::string_view)
{
    add_untimed_proc_entry(context);
}

void vm_event_consumer_and_state_t::on_comm(const frame_context_t& context, proc_comm_record_t&&)
{
    add_untimed_proc_entry(context);
}

const ds::perf::perf_event_attr_t* vm_event_consumer_and_state_t::find_attribute(std::int32_t key) const
{
    return vm.perf_state.find_attribute(static_cast<std::uint32_t>(key));
}

// Keys and ids are matched by position. With three keys and two ids, the first two are already
// stored when the third throws. An id that occurs twice takes its last key here, unlike in
// on_keys.
void vm_event_consumer_and_state_t::on_legacy_keys(const frame_context_t&, const std::vector<std::int32_t>& keys,
                                                   const ds::perf::perf_read_values_t& values)
{
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // More keys than the block has ids: std::out_of_range.
        vm.perf_state.key_for_id.insert_or_assign(values.values.at(i).id, static_cast<std::uint32_t>(keys[i]));
    }
}

void vm_event_consumer_and_state_t::on_online(const frame_context_t& context, std::int64_t timestamp, std::int32_t)
{
    add_proc_entry(context, timestamp);
}

void vm_event_consumer_and_state_t::on_offline(const frame_context_t& context, std::int64_t timestamp, std::int32_t)
{
    add_proc_entry(context, timestamp);
}

void vm_event_consumer_and_state_t::on_kallsyms(const frame_context_t&, std::string_view text)
{
    vm.kallsyms_tracker.add_text(text);
}

void vm_event_consumer_and_state_t::on_counter_entry(const frame_context_t& context, std::int64_t timestamp,
                                                     const proc_counter_entry_t&)
{
    add_proc_entry(context, timestamp);
}

void vm_event_consumer_and_state_t::on_ftrace_header_page(const frame_context_t&, std::string_view text)
{
    vm.ftrace_header_page = ds::ftrace::parse_header_page(text);
}

void vm_event_consumer_and_state_t::on_ftrace_header_event(const frame_context_t&, std::string_view text)
{
    vm.ftrace_header_event = ds::ftrace::parse_header_event(text);
}

void vm_event_consumer_and_state_t::on_metric_event_key(const frame_context_t&,
                                                        const proc_metric_event_key_record_t& record)
{
    state::add_metric_event_key(vm.perf_state, static_cast<std::uint32_t>(record.metric_key), record.event_code,
                                static_cast<std::uint32_t>(record.event_key), static_cast<std::uint32_t>(record.type));
}

void vm_event_consumer_and_state_t::on_module_build_id(const frame_context_t&, std::string module_name,
                                                       const build_id_t& build_id)
{
    vm.kallsyms_tracker.add_module_build_id(std::move(module_name), build_id);
}

// Walks the block record by record, and both ways of reading return the offset where the record
// ends. That offset must move forward, or the loop would not finish.
void vm_event_consumer_and_state_t::on_perf_data_block(const frame_context_t& context, std::int32_t device_no,
                                                       std::uint64_t block_offset, std::span<const std::uint8_t> block)
{
    const codec::perf_data_block_t perf_block{context.frame_address, block_offset, block,
                                              static_cast<std::uint32_t>(device_no)};
    // No record changes the attributes or their ids.
    const ds::perf::last_id_attribute_lookup_t attributes(vm.perf_state);
    // The span is empty when nothing was read ahead, and the scan then does the whole block. It
    // points into a window that is reused for later blocks, so it must not be kept beyond this
    // call.
    const std::span<const codec::prescanned_record_t> ahead =
        prescan_.records_of(context.frame_address, block, vm.perf_state.id_bits, vm.perf_state);
    std::size_t next = 0;
    std::uint64_t offset = 0;
    while (offset < block.size()) {
        // next counts records, so it has to advance on both paths to stay in step with the list. A
        // record listed without an attribute goes through the scan. If 3 of 5 records were read
        // ahead, the last two are scanned as well.
        if (next < ahead.size() && ahead[next].attribute != nullptr) {
            offset = perf_parser_.index_prescanned(perf_block, offset, ahead[next], vm, perf_time_cache_);
        } else {
            offset = perf_parser_.scan(perf_block, offset, vm, perf_time_cache_, attributes);
            VANTOR_ASSERT_MSG(next >= ahead.size() || offset == ahead[next].end_offset,
                              "a record read ahead ends where the scan's does");
        }
        ++next;
    }
}

// Only the place of the payload is indexed, along with the offset and length from its header; the
// payload itself is not read here.
void vm_event_consumer_and_state_t::on_spe_aux(const frame_context_t& context, const spe_aux_header_t& header,
                                               std::uint64_t payload_position, std::uint64_t bytes_left)
{
    frame_index.add_aux_chunk(vm.vm_uid, static_cast<std::uint32_t>(header.device_no), context.frame_address,
                              payload_position, bytes_left, static_cast<std::uint64_t>(header.offset), header.length);
}

void vm_event_consumer_and_state_t::on_sync_point(const frame_context_t&, const sync_thread_header_t& thread,
                                                  const sync_point_record_t& point)
{
    vm.timestamp_tracker.spe_sync_thread.add_sync_point(static_cast<std::uint64_t>(thread.freq),
                                                        static_cast<std::uint64_t>(point.vcount),
                                                        static_cast<std::uint64_t>(point.clock_monotonic_raw));
}

// The text is copied, so the table does not depend on how long the view stays valid.
void vm_event_consumer_and_state_t::on_metadata(const frame_context_t&, std::int32_t key, std::string_view value)
{
    capture_tables.metadata.insert({vm.vm_uid, static_cast<std::uint32_t>(key), std::string(value)});
}

} // namespace vantor::ozqformat::pass_one
