/*
 * Wraps a heap-allocated trace state in an owning object whose methods forward to the free
 * functions of the same names. The constructor applies a preset and the destructor closes and
 * releases, so the state lives exactly as long as its handle. Return codes pass through unchanged.
 */
#include "qerb/libqerb/qerb_trace_handle.hpp"

#include "qerb_file.hpp"

namespace vantor::qerb {

qerb_trace_handle_t::qerb_trace_handle_t(std::uint64_t preset) : trace_(std::make_unique<qerb_trace_t>())
{
    qerb_init(trace_.get(), preset);
}

qerb_trace_handle_t::~qerb_trace_handle_t()
{
    if (trace_->open) {
        // A destructor has no way to return the code, so callers who need it call close() first.
        // The qualifier is required, as a plain close would name the member.
        qerb::close(trace_.get());
    }
    detail::file_release(trace_->file);
}

std::int32_t qerb_trace_handle_t::configure(std::int32_t key, std::uint64_t value)
{
    return qerb::configure(trace_.get(), key, value);
}

std::int32_t qerb_trace_handle_t::get_config(std::int32_t key, std::uint64_t* result)
{
    return qerb::get_config(trace_.get(), key, result);
}

std::int32_t qerb_trace_handle_t::open_read(const char* path)
{
    return qerb::open_read(trace_.get(), path);
}

std::int32_t qerb_trace_handle_t::open_write(const char* path, std::uint64_t content_flags)
{
    return qerb::open_write(trace_.get(), path, content_flags);
}

std::int32_t qerb_trace_handle_t::close()
{
    return qerb::close(trace_.get());
}

std::uint64_t qerb_trace_handle_t::read(qerb_record_t* records, std::uint64_t count)
{
    return qerb::read(trace_.get(), records, count);
}

std::int32_t qerb_trace_handle_t::write(const qerb_record_t* records, std::uint64_t count)
{
    return qerb::write(trace_.get(), records, count);
}

std::uint64_t qerb_trace_handle_t::position() const noexcept
{
    // Yields 0 both before an open and after a close.
    return trace_->open ? detail::file_position(trace_->file) : 0;
}

} // namespace vantor::qerb
