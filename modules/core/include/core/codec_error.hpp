#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vantor {

// Errors of the format readers and writers. The numbers are fixed: callers
// and logs refer to them.
enum class codec_error_t : std::int32_t {
    could_not_write_db_metadata = 0,
    incomplete_spe_record = 1,
    input_too_short = 2,
    invalid_activity_counter_value = 3,
    invalid_kovnn_timeline_data = 4,
    invalid_summary_canary = 5,
    invalid_captured_xml = 6,
    invalid_counter_xml_element = 7,
    invalid_counters_xml = 8,
    invalid_db_metadata_file = 9,
    invalid_events_xml = 10,
    invalid_executable_path = 11,
    invalid_frame_id = 12,
    invalid_ftrace_regex = 13,
    invalid_zolp_data = 14,
    invalid_packed_int = 15,
    invalid_perf_event_attr = 16,
    invalid_perf_legacy_keys_count = 17,
    missing_perf_legacy_keys_attr = 18,
    invalid_perfetto_message = 19,
    invalid_read_format = 20,
    invalid_record_tag = 21,
    invalid_session_xml = 22,
    invalid_spe_bytes = 23,
    invalid_spe_target_description = 24,
    invalid_tracepoint_format = 25,
    invalid_version_number = 26,
    missing_summary_frame = 27,
    missing_tracepoint_header = 28,
    perf_record_without_attr = 29,
    perf_record_without_id = 30,
    reserved_spe_value = 31,
    invalid_hoskel_header = 32,
    invalid_gpu_timeline_layer_message = 33,
};

// The one "ozqformat::codec_error" category of the process.
const std::error_category& codec_error_category() noexcept;

inline std::error_code make_error_code(codec_error_t code) noexcept
{
    return {static_cast<int>(code), codec_error_category()};
}

// A malformed, unreadable or unwritable file. what() is the category's text,
// or message + ": " + that text.
class codec_exception_t : public std::system_error {
public:
    explicit codec_exception_t(codec_error_t code) : std::system_error(make_error_code(code)) {}
    codec_exception_t(codec_error_t code, const char* message);
    codec_exception_t(codec_error_t code, const std::string& message) : codec_exception_t(code, message.c_str()) {}
};

} // namespace vantor

template <>
struct std::is_error_code_enum<vantor::codec_error_t> : std::true_type {};
