#pragma once

// libqerb: reads and writes qerb trace files (a 32-byte header, then 32-byte
// records stored raw or as one zlib or .xz stream) through a plain function
// interface over one state per file. Every operation reports failures as an
// integer code with a stored message, printed to standard error by the
// error level; nothing throws and nothing ends the process.

#include <cstdint>
#include <memory>
#include <string>

#include "qerb/libqerb/qerb_record.hpp"

namespace vantor::qerb {

// Configuration keys.
inline constexpr std::int32_t QERB_CFG_RAW_MODE = 1;
inline constexpr std::int32_t QERB_CFG_ZLIB_MODE = 2;
inline constexpr std::int32_t QERB_CFG_ERROR_LEVEL = 3;
inline constexpr std::int32_t QERB_CFG_VERBOSE_LEVEL = 4;
inline constexpr std::int32_t QERB_CFG_VERSION = 5;

// Result codes, also kept as the state's last error.
inline constexpr std::int32_t QERB_SUCCESS = 0;
inline constexpr std::int32_t QERB_END_OF_TRACE = 1;
inline constexpr std::int32_t QERB_ERR_NOT_OPEN = 2;
inline constexpr std::int32_t QERB_ERR_WRITE_ON_READ = 3;
inline constexpr std::int32_t QERB_ERR_READ_ON_WRITE = 4;
inline constexpr std::int32_t QERB_ERR_ALREADY_OPENED = 5;
inline constexpr std::int32_t QERB_ERR_NOT_QERB = 6;
inline constexpr std::int32_t QERB_ERR_FILE = 7; // cannot open, incomplete data, bytes after the end
inline constexpr std::int32_t QERB_ERR_IO = 8;
inline constexpr std::int32_t QERB_ERR_LZMA = 9;
inline constexpr std::int32_t QERB_ERR_ZLIB = 10;
inline constexpr std::int32_t QERB_ERR_CONFIG_KEY = 11;
inline constexpr std::int32_t QERB_ERR_RANGE = 12;
inline constexpr std::int32_t QERB_ERR_VERSION = 13;

// Error levels: 0 records silently; 1 prints errors; 2 prints errors and
// warnings; 3 (default) also calls errors fatal; 4 calls warnings fatal too.
// Here a fatal report prints and returns like any other.
inline constexpr std::uint32_t qerb_max_error_level = 4;
inline constexpr std::uint32_t qerb_max_verbose_level = 1;

// Format versions: major in the high byte, minor in the low one.
inline constexpr std::uint16_t qerb_version_default = 12;
inline constexpr std::uint16_t qerb_version_oldest_read = 9;
inline constexpr std::uint16_t qerb_version_oldest_write = 10;
inline constexpr std::uint16_t qerb_version_newest = 12;

inline constexpr std::size_t qerb_message_buffer_size = 256;
inline constexpr std::size_t qerb_write_buffer_size = 65536;
inline constexpr std::size_t qerb_read_buffer_size = 131072;

struct qerb_trace_t;

// The file layer: one POSIX descriptor standing in for the platform handle.
struct qerb_file_t {
    enum state_t : std::int32_t {
        initial = 0,
        end_of_file = 2,
        closed = 3,
        failed = 4, // an I/O error, or a failed close
    };

    state_t state = initial;
    qerb_trace_t* trace = nullptr; // for error reports
    std::string name;              // the path as opened; messages print it
    int descriptor = -1;
};

// The coder states and the stream buffer of a compressed file.
struct qerb_stream_t;
struct qerb_stream_deleter_t {
    void operator()(qerb_stream_t* stream) const noexcept;
};

// The state of one trace file. One state serves one file, once.
struct qerb_trace_t {
    std::int32_t last_error = QERB_SUCCESS;
    const char* last_message = nullptr;
    char message_buffer[qerb_message_buffer_size] = {};
    std::uint32_t error_level = 3;
    std::uint32_t verbose_level = 0;
    std::uint64_t mode_flags = qerb_mode_compressed;
    std::uint16_t version = qerb_version_default;
    qerb_file_t file;
    bool open = false;
    bool closed = false;
    bool writing = false;
    std::unique_ptr<qerb_stream_t, qerb_stream_deleter_t> stream;
    qerb_record_t header = {};
    bool header_delivered = false;
    std::uint64_t partial_count = 0;
    qerb_record_t partial_record = {};
    bool header_written = false;
    // A read that failed on the data leaves its code here; later reads
    // answer it again instead of decoding past the damage.
    std::int32_t read_failure = QERB_SUCCESS;
    bool stream_ended = false;
};

// Presets of qerb_init: 0 and 3 defaults, 1 loud (error level 4, verbose 1),
// 2 raw mode, 4 zlib mode; any other gives the defaults and a warning.
qerb_trace_t* qerb_init(qerb_trace_t* trace, std::uint64_t preset);

std::int32_t configure(qerb_trace_t* trace, std::int32_t key, std::uint64_t value);
std::int32_t get_config(qerb_trace_t* trace, std::int32_t key, std::uint64_t* result);

// Paths are narrow strings (UTF-8 here).
std::int32_t open_read(qerb_trace_t* trace, const char* path);
std::int32_t open_write(qerb_trace_t* trace, const char* path, std::uint64_t content_flags);

// The number of whole records stored, the header record first; 0 at the end
// of the trace (last error 1) or on a failure (its code). One call moves at
// most qerb_max_records_per_call records.
std::uint64_t read(qerb_trace_t* trace, qerb_record_t* records, std::uint64_t count);
inline constexpr std::uint64_t qerb_max_records_per_call = (std::uint64_t{1} << 27) - 1;

std::int32_t write(qerb_trace_t* trace, const qerb_record_t* records, std::uint64_t count);
std::int32_t close(qerb_trace_t* trace);

// A state on the heap; qerb_destroy frees it only when close succeeds (or
// the state was never opened) and otherwise returns close's code.
qerb_trace_t* qerb_create(std::uint64_t preset);
std::int32_t qerb_destroy(qerb_trace_t* trace);

} // namespace vantor::qerb
