/*
 * Converts between the trace writer's byte arrays and the library's records, reads whole trace
 * files into one result, and redirects standard error so that a test can inspect it. Records
 * travel from bytes through to_record or to_records into the library, and what comes back is
 * compared through same_bytes or bytes_of. read_trace opens a file and leaves the loop over its
 * batches to read_everything. The conversions copy raw memory, so they rely on both types having
 * the same size and layout.
 */
#pragma once

// Glue between the fixture writer's bytes and the library's records, and a
// capture of what the library prints on standard error.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qerb/libqerb/qerb_record.hpp"
#include "qerb/libqerb/qerb_trace_handle.hpp"
#include "testing/qerb_trace_writer.hpp"

namespace vantor::testing::qerb {

inline vantor::qerb::qerb_record_t to_record(const record_bytes_t& bytes)
{
    vantor::qerb::qerb_record_t record;
    // Copying instead of casting the pointer keeps this valid when the byte array is not aligned
    // for the record type.
    std::memcpy(&record, bytes.data(), sizeof record);
    return record;
}

inline std::vector<vantor::qerb::qerb_record_t> to_records(const std::vector<record_bytes_t>& bytes)
{
    std::vector<vantor::qerb::qerb_record_t> records;
    for (const auto& record : bytes) {
        records.push_back(to_record(record));
    }
    return records;
}

inline record_bytes_t bytes_of(const vantor::qerb::qerb_record_t& record)
{
    record_bytes_t bytes;
    std::memcpy(bytes.data(), &record, bytes.size());
    return bytes;
}

// Standard error goes to a file while it lives; text() takes what was printed.
class stderr_capture_t {
public:
    stderr_capture_t() : file_(std::tmpfile())
    {
        // Text still buffered at this point was printed before the capture, so it must go to the
        // old target before the descriptor is swapped.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // A copy would restore and close the same descriptor and file a second time.
    stderr_capture_t(const stderr_capture_t&) = delete;
    stderr_capture_t& operator=(const stderr_capture_t&) = delete;
    ~stderr_capture_t()
    {
        restore();
        std::fclose(file_);
    }

    std::string text()
    {
        // Restoring first pushes buffered text into the file and ends the capture, so later output
        // goes to the real standard error. A second call returns the same text, because the file
        // is rewound before each reading.
        restore();
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            out.append(buffer, got);
        }
        return out;
    }

private:
    void restore()
    {
        // -1 marks a finished capture, so text() followed by the destructor restores only once.
        // The flush has to come before the swap, or buffered text would miss the file.
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_;
    int saved_ = -1;
};

// Reads a whole trace file, batch by batch; the last error tells how it ended.
struct read_result_t {
    std::vector<vantor::qerb::qerb_record_t> records;
    std::int32_t last_error = 0;
    std::string last_message;
};

inline read_result_t read_everything(vantor::qerb::qerb_trace_handle_t& trace, std::uint64_t batch)
{
    read_result_t result;
    std::vector<vantor::qerb::qerb_record_t> buffer(batch);
    for (;;) {
        const auto got = trace.read(buffer.data(), batch);
        // Only the first got entries are new; the rest of the buffer can still hold records of an
        // earlier batch.
        result.records.insert(result.records.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (got == 0) {
            break;
        }
    }
    result.last_error = trace.last_error();
    result.last_message = trace.last_message() != nullptr ? trace.last_message() : "";
    return result;
}

inline read_result_t read_trace(const std::filesystem::path& path, std::uint64_t batch = 1000)
{
    vantor::qerb::qerb_trace_handle_t trace(0);
    trace.configure(vantor::qerb::QERB_CFG_ERROR_LEVEL, 0);
    if (trace.open_read(path.string().c_str()) != 0) {
        // A failed open has the same result shape as a failed read: the error and its message,
        // with no records.
        return {{}, trace.last_error(), trace.last_message() != nullptr ? trace.last_message() : ""};
    }
    return read_everything(trace, batch);
}

inline bool same_bytes(const vantor::qerb::qerb_record_t& a, const record_bytes_t& b)
{
    return std::memcmp(&a, b.data(), b.size()) == 0;
}

} // namespace vantor::testing::qerb
