/*
 * Holds the life cycle and the settings of a trace state. qerb_init() resets a state and applies a
 * preset, configure() then adjusts it, and qerb_destroy() closes and frees it. Mode and version
 * are locked from the first open on, while the two output levels can change at any time. Failures
 * go through report_error(), which stores code and message in the state and hands back the code
 * that the functions return.
 */
#include "qerb/libqerb/qerb_trace.hpp"

#include <cinttypes>

#include "qerb_file.hpp"
#include "qerb_report.hpp"
#include "qerb_stream.hpp"

namespace vantor::qerb {

namespace detail {

void end_coder(qerb_stream_t& stream) noexcept
{
    // inflateEnd() and deflateEnd() take the same z_stream, so the tag is what tells which of them
    // matches the state inside it.
    switch (stream.coder) {
    case qerb_stream_t::inflate:
        inflateEnd(&stream.zlib);
        break;
    case qerb_stream_t::deflate:
        deflateEnd(&stream.zlib);
        break;
    case qerb_stream_t::xz:
        lzma_end(&stream.lzma);
        break;
    case qerb_stream_t::none:
        break;
    }
    // Makes a second call a no-op, so a coder ended earlier is not ended again when the deleter
    // runs.
    stream.coder = qerb_stream_t::none;
}

} // namespace detail

void qerb_stream_deleter_t::operator()(qerb_stream_t* stream) const noexcept
{
    // The coder's working memory belongs to zlib or liblzma, so deleting the struct alone would
    // leak it.
    detail::end_coder(*stream);
    delete stream;
}

namespace {

// The version is packed as major byte, then minor byte: 0x0105 gives 1 here and 5 from
// version_minor().
constexpr int version_major(std::uint64_t version) noexcept
{
    return static_cast<int>((version >> 8) & 0xFF);
}
constexpr int version_minor(std::uint64_t version) noexcept
{
    return static_cast<int>(version & 0xFF);
}

// A closed trace still counts, so its mode and version stay locked until qerb_init() replaces the
// state.
bool was_opened(const qerb_trace_t* trace) noexcept
{
    return trace->open || trace->closed;
}

std::int32_t refuse_after_open(qerb_trace_t* trace, const char* key_name)
{
    return detail::report_error(trace, QERB_ERR_ALREADY_OPENED,
                                "configure(): Can't configure %s after trace file already opened. File: \"%s\"",
                                key_name, trace->file.name.c_str());
}

// Goes through the unsigned 32-bit type to avoid sign extension: key -1 prints as 0xffffffff, not
// as sixteen f digits.
std::uint64_t printed_key(std::int32_t key) noexcept
{
    return static_cast<std::uint32_t>(key);
}

} // namespace

qerb_trace_t* qerb_init(qerb_trace_t* trace, std::uint64_t preset)
{
    // Must precede the assignment below, which overwrites the file member and with it what is to
    // be released. The state therefore has to be a constructed one, new or used.
    detail::file_release(trace->file);
    *trace = qerb_trace_t{};
    switch (preset) {
    case 0:
    case 3:
        break;
    case 1:
        trace->error_level = 4;
        trace->verbose_level = 1;
        break;
    case 2:
        // Without the compressed bit the trace is raw, whatever else is set.
        trace->mode_flags = 0;
        break;
    case 4:
        // Both bits are needed: is_zlib() answers false if either is absent.
        trace->mode_flags = qerb_mode_compressed | qerb_mode_zlib;
        break;
    default:
        // The fresh defaults are already in place, so an unknown preset still leaves a usable
        // state. The warning obeys the default error level.
        detail::report_warning(trace, "Unknown configuration preset value: 0x%" PRIx64 " - using defaults instead",
                               preset);
        break;
    }
    return trace;
}

std::int32_t configure(qerb_trace_t* trace, std::int32_t key, std::uint64_t value)
{
    switch (key) {
    case QERB_CFG_RAW_MODE:
        if (was_opened(trace)) {
            return refuse_after_open(trace, "QERB_CFG_RAW_MODE");
        }
        // Raw mode is the compressed bit inverted. The zlib bit is left as it is, so the raw and
        // zlib keys can be set in either order.
        trace->mode_flags =
            value != 0 ? (trace->mode_flags & ~qerb_mode_compressed) : (trace->mode_flags | qerb_mode_compressed);
        return QERB_SUCCESS;
    case QERB_CFG_ZLIB_MODE:
        if (was_opened(trace)) {
            return refuse_after_open(trace, "QERB_CFG_ZLIB_MODE");
        }
        trace->mode_flags = value != 0 ? (trace->mode_flags | qerb_mode_zlib) : (trace->mode_flags & ~qerb_mode_zlib);
        return QERB_SUCCESS;
    case QERB_CFG_ERROR_LEVEL:
        // The value is unsigned, so a negative argument arrives as a huge number and is refused
        // here. The message casts it back, so -1 is printed as -1.
        if (value > qerb_max_error_level) {
            return detail::report_error(trace, QERB_ERR_RANGE,
                                        "configure(): Value for QERB_CFG_ERROR_LEVEL of %" PRId64
                                        " out of bounds. Legal range: 0..%d",
                                        static_cast<std::int64_t>(value), static_cast<int>(qerb_max_error_level));
        }
        trace->error_level = static_cast<std::uint32_t>(value);
        return QERB_SUCCESS;
    case QERB_CFG_VERBOSE_LEVEL:
        if (value > qerb_max_verbose_level) {
            return detail::report_error(trace, QERB_ERR_RANGE,
                                        "configure(): Value for QERB_CFG_VERBOSE_LEVEL of %" PRId64 " out of bounds.",
                                        static_cast<std::int64_t>(value));
        }
        trace->verbose_level = static_cast<std::uint32_t>(value);
        return QERB_SUCCESS;
    case QERB_CFG_VERSION:
        if (was_opened(trace)) {
            return refuse_after_open(trace, "QERB_CFG_VERSION");
        }
        // Comes before the version comparisons because version_major() and version_minor() keep
        // just the low 16 bits: 0x10203 would be reported as 2.3. It also makes the narrowing cast
        // at the end lossless.
        if (value > 0xFFFF) {
            return detail::report_error(trace, QERB_ERR_RANGE,
                                        "configure(): Value for QERB_CFG_VERSION of 0x%" PRIx64 " out of bounds.",
                                        value);
        }
        if (value < qerb_version_oldest_write) {
            return detail::report_error(
                trace, QERB_ERR_VERSION,
                "configure(): Requested format version too old. Requested: %d.%d, minimum supported for writing: %d.%d",
                version_major(value), version_minor(value), version_major(qerb_version_oldest_write),
                version_minor(qerb_version_oldest_write));
        }
        if (value > qerb_version_newest) {
            return detail::report_error(
                trace, QERB_ERR_VERSION,
                "configure(): Requested format newer than library version. Requested: %d.%d, libqerb version: %d.%d",
                version_major(value), version_minor(value), version_major(qerb_version_newest),
                version_minor(qerb_version_newest));
        }
        trace->version = static_cast<std::uint16_t>(value);
        return QERB_SUCCESS;
    default:
        return detail::report_error(trace, QERB_ERR_CONFIG_KEY,
                                    "configure(): Configuration index 0x%" PRIx64 " not recognized.", printed_key(key));
    }
}

std::int32_t get_config(qerb_trace_t* trace, std::int32_t key, std::uint64_t* result)
{
    // Checked before the key, so a null pointer gives the range error even for an unknown key. An
    // unknown key leaves the result untouched.
    if (result == nullptr) {
        return detail::report_error(trace, QERB_ERR_RANGE,
                                    "get_config(): Invalid pointer argument to return config information.");
    }
    switch (key) {
    case QERB_CFG_RAW_MODE:
        *result = (trace->mode_flags & qerb_mode_compressed) == 0 ? 1 : 0;
        return QERB_SUCCESS;
    case QERB_CFG_ZLIB_MODE:
        *result = (trace->mode_flags & qerb_mode_zlib) != 0 ? 1 : 0;
        return QERB_SUCCESS;
    case QERB_CFG_ERROR_LEVEL:
        *result = trace->error_level;
        return QERB_SUCCESS;
    case QERB_CFG_VERBOSE_LEVEL:
        *result = trace->verbose_level;
        return QERB_SUCCESS;
    case QERB_CFG_VERSION:
        *result = trace->version;
        return QERB_SUCCESS;
    default:
        return detail::report_error(trace, QERB_ERR_CONFIG_KEY,
                                    "get_config(): Configuration index 0x%" PRIx64 " not recognized.",
                                    printed_key(key));
    }
}

qerb_trace_t* qerb_create(std::uint64_t preset)
{
    // The caller owns the returned state and gives it back through qerb_destroy().
    auto* trace = new qerb_trace_t;
    return qerb_init(trace, preset);
}

std::int32_t qerb_destroy(qerb_trace_t* trace)
{
    // A state that holds no open file has nothing to close: freeing it must
    // not hinge on a close that can only answer "not open".
    if (trace->open) {
        // A failed close returns before anything is freed: the state stays with the caller, who
        // can still read the error from it.
        if (const auto code = close(trace); code != QERB_SUCCESS) {
            return code;
        }
    }
    detail::file_release(trace->file);
    delete trace;
    return QERB_SUCCESS;
}

} // namespace vantor::qerb
