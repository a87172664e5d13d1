#pragma once

// The frames of an ozq data file and the records inside them, read field by
// field with the labels that name a field in errors. A data file is a
// sequence of {u32 length, frame}; a frame is a type byte and its fields.
// Every reader consumes exactly its record; a field that runs past the frame
// fails with codec code 2 and the field's label.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/build_id.hpp"
#include "data-source/perf/codec/perf_read_values.hpp"
#include "data-source/perf/perf_event_attr.hpp"
#include "ozqformat/codec/frame_readers.hpp"
#include "ozqformat/state/frame_index.hpp"
#include "ozqformat/xml/captured_xml.hpp"

namespace vantor::ozqformat::capture::perfprotocol {

enum class dovek_frame_type_t : std::uint8_t {
    summary = 1,
    block_counter = 5,
    external = 10,
    proc = 11,
    perf_data = 12,
    spe_aux = 14,
    perf_sync_thread = 15,
    metadata = 16,
};

enum class summary_record_type_t : std::int32_t {
    smessage = 1,
    core = 3,
};

enum class proc_record_type_t : std::int32_t {
    pea = 1,
    keys = 2,
    tracepoint_format = 3,
    memmap = 4,
    comm = 5,
    legacy_keys = 6,
    online = 7,
    offline = 8,
    kallsyms = 9,
    counter = 10,
    ftrace_header_page = 11,
    ftrace_header_event = 12,
    metric_event_key = 13,
    kernel_build_id = 14,
    kernel_module_build_id = 15,
};

// The block_counter record keys that are not counter keys.
inline constexpr std::int32_t block_counter_key_delta_time = 0;
inline constexpr std::int32_t block_counter_key_daemon_time = -1;
inline constexpr std::int32_t block_counter_key_unused = 1;
inline constexpr std::int32_t block_counter_key_cpu = 2;

// The frame being decoded: its address in the data files.
struct frame_context_t {
    state::frame_address_t frame_address;
};

// Which fields a capture's version writes.
struct frame_format_gates_t {
    // 9.1.0 and later: the summary message has clock_monotonic_start.
    bool summary_has_clock_monotonic_start = false;
    // perf captures of 9.6 and later: comm records have a ppid.
    bool comm_has_ppid = false;
    // perf captures from 8.1.0 up to but excluding 8.3.0 wrote a comm record's
    // name in its image field.
    bool comm_name_in_image = false;
};

frame_format_gates_t make_frame_format_gates(const xml::captured_protocol_t& protocol);

// The 11 bytes every summary message starts with.
inline constexpr std::string_view summary_canary = "1\n2\r\n3\r4\n\r5";

struct summary_message_t {
    std::int64_t wallclock_time = 0;
    std::int64_t boot_time = 0;
    std::int64_t monotonic_time = 0;
    std::optional<std::int64_t> clock_monotonic_start;
    // In the order written, repeats included.
    std::vector<std::pair<std::string, std::string>> attributes;
};

struct summary_core_t {
    std::uint32_t no = 0;
    std::uint32_t cpuid = 0; // 20 bits
    std::string name;
};

struct block_counter_record_t {
    std::uint64_t offset = 0; // of the record's key from the frame's type byte
    std::int32_t key = 0;
    std::int64_t value = 0;
};

// The records of a block_counter frame after its CPU field, one at a time.
class block_counter_reader_t {
public:
    explicit block_counter_reader_t(codec::frame_iterator_t& it) noexcept : it_(&it) {}
    // Nothing at the end of the frame.
    std::optional<block_counter_record_t> next();

private:
    codec::frame_iterator_t* it_;
};

struct proc_comm_record_t {
    std::int32_t pid = 0;
    std::int32_t tid = 0;
    std::optional<std::int32_t> ppid;
    std::string image;
    std::string comm;
};

struct proc_counter_entry_t {
    std::int32_t device_no = 0;
    std::int32_t key = 0;
    std::int64_t value = 0;
};

struct proc_metric_event_key_record_t {
    enum class type_t : std::uint32_t { plain = 0, cycles = 1, return_ = 2 };

    std::int32_t metric_key = 0;
    std::uint32_t event_code = 0;
    std::int32_t event_key = 0;
    type_t type = type_t::plain;
};

struct sync_thread_header_t {
    std::int32_t pid = 0;
    std::int32_t tid = 0;
    std::int64_t freq = 0; // Hz; 0 when not given
};

struct sync_point_record_t {
    std::int64_t clock_monotonic_raw = 0;
    std::int64_t vcount = 0;
};

struct spe_aux_header_t {
    std::int32_t device_no = 0;
    std::int64_t offset = 0;
    std::uint32_t length = 0;
};

// Field readers, each consuming one record or field group.
summary_message_t read_summary_message(codec::frame_iterator_t& it, const frame_format_gates_t& gates);
summary_core_t read_summary_core(codec::frame_iterator_t& it);
// A pea record after its tag: the attribute, then its key.
std::pair<std::int32_t, ds::perf::perf_event_attr_t> read_pea_record(codec::frame_iterator_t& it);
std::vector<std::pair<std::int64_t, std::int32_t>> read_keys_record(codec::frame_iterator_t& it);
proc_comm_record_t read_comm_record(codec::frame_iterator_t& it, const frame_format_gates_t& gates);
// The count (code 17 when 0) and the keys of a legacy_keys record.
std::vector<std::int32_t> read_legacy_keys(codec::frame_iterator_t& it);
// Its read_format block, laid out by the first key's attribute: code 18
// without one.
ds::perf::perf_read_values_t read_legacy_keys_block(codec::frame_iterator_t& it,
                                                    const ds::perf::perf_event_attr_t* first_key_attribute);
proc_metric_event_key_record_t read_metric_event_key_record(codec::frame_iterator_t& it);
build_id_t read_build_id(codec::frame_iterator_t& it);
spe_aux_header_t read_spe_aux_header(codec::frame_iterator_t& it);

// The bytes up to the first zero byte (consumed), or to the end of the frame:
// a view into the frame.
std::string_view read_text_view(codec::frame_iterator_t& it) noexcept;

} // namespace vantor::ozqformat::capture::perfprotocol
