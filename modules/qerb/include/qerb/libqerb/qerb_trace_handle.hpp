#pragma once

// The owner through which the rest of the system uses libqerb: one state on
// the heap, closed (if still open) and freed with the handle.

#include <cstdint>
#include <memory>

#include "qerb/libqerb/qerb_trace.hpp"

namespace vantor::qerb {

class qerb_trace_handle_t {
public:
    explicit qerb_trace_handle_t(std::uint64_t preset = 0);
    ~qerb_trace_handle_t();
    qerb_trace_handle_t(const qerb_trace_handle_t&) = delete;
    qerb_trace_handle_t& operator=(const qerb_trace_handle_t&) = delete;

    std::int32_t configure(std::int32_t key, std::uint64_t value);
    std::int32_t get_config(std::int32_t key, std::uint64_t* result);
    std::int32_t open_read(const char* path);
    std::int32_t open_write(const char* path, std::uint64_t content_flags);
    std::int32_t close();
    std::uint64_t read(qerb_record_t* records, std::uint64_t count);
    std::int32_t write(const qerb_record_t* records, std::uint64_t count);

    std::int32_t last_error() const noexcept { return trace_->last_error; }
    const char* last_message() const noexcept { return trace_->last_message; }
    // Bytes taken from the file so far (read-ahead included) while open;
    // 0 otherwise or when the offset cannot be had.
    std::uint64_t position() const noexcept;

private:
    std::unique_ptr<qerb_trace_t> trace_;
};

} // namespace vantor::qerb
