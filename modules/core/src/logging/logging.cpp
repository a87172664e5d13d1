#include "core/logging/logging.hpp"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/thread_id.hpp"
#include "logging/absl_log_adapter.hpp"

// The agent starts with every level enabled; the library with warnings.
#ifndef VANTOR_LOG_INITIAL_MIN_LEVEL
#define VANTOR_LOG_INITIAL_MIN_LEVEL 4
#endif

// The agent's build stamps records with the wall clock and the POSIX thread
// id, which its console prints; the library's with the steady clock and the
// operating system's thread id, which its C callback passes on.
#ifndef VANTOR_LOG_AGENT_RECORDS
#define VANTOR_LOG_AGENT_RECORDS 0
#endif

namespace vantor::logging {

std::atomic<log_level_t> global_min_level{static_cast<log_level_t>(VANTOR_LOG_INITIAL_MIN_LEVEL)};

namespace {

std::atomic<log_sink_t*> global_sink{nullptr};
std::atomic<bool> absl_adapter_registered{false};

// Whoever replaces a sink frees it right after, while other threads may be
// inside its write. Each dispatch therefore announces itself in the reader
// slot of the current epoch's parity; set_global_sink closes the epoch and
// waits for that slot to drain. Dispatch stays lock-free, and readers of the
// new epoch use the other slot, so the wait cannot be starved.
std::atomic<std::uint64_t> sink_epoch{0};
std::atomic<std::uint64_t> sink_readers[2] = {};
std::mutex sink_replacement_mutex;

class sink_reader_t {
public:
    sink_reader_t()
    {
        for (;;) {
            epoch_ = sink_epoch.load();
            sink_readers[epoch_ & 1].fetch_add(1);
            if (sink_epoch.load() == epoch_) {
                return;
            }
            sink_readers[epoch_ & 1].fetch_sub(1);
        }
    }
    sink_reader_t(const sink_reader_t&) = delete;
    sink_reader_t& operator=(const sink_reader_t&) = delete;
    ~sink_reader_t() { sink_readers[epoch_ & 1].fetch_sub(1, std::memory_order_release); }

private:
    std::uint64_t epoch_ = 0;
};

void wait_for_readers_of_replaced_sink()
{
    const std::lock_guard lock(sink_replacement_mutex);
    const std::uint64_t closed = sink_epoch.fetch_add(1);
    while (sink_readers[closed & 1].load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
}

std::int64_t record_timestamp() noexcept
{
#if VANTOR_LOG_AGENT_RECORDS
    constexpr std::int64_t ns_per_second = 1'000'000'000;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * ns_per_second + now.tv_nsec;
#else
    using clock = std::chrono::steady_clock;
    static_assert(clock::period::num == 1, "the steady clock must tick at a whole frequency");
    return ticks_to_nanoseconds(clock::now().time_since_epoch().count(), clock::period::den);
#endif
}

std::uint64_t record_thread_id() noexcept
{
#if VANTOR_LOG_AGENT_RECORDS
    return static_cast<std::uint64_t>(::pthread_self());
#else
    return std::uint64_t{current_thread_id()};
#endif
}

} // namespace

log_sink_t* set_global_sink(log_sink_t* sink)
{
    if (!absl_adapter_registered.exchange(true)) {
        register_absl_log_adapter();
    }
    log_sink_t* const previous = global_sink.exchange(sink);
    wait_for_readers_of_replaced_sink();
    return previous;
}

void dispatch_log_record(log_level_t level, const source_location_t& location, const char* text, std::uint64_t length)
{
    const sink_reader_t reader;
    log_sink_t* const sink = global_sink.load(std::memory_order_acquire);
    if (sink == nullptr) {
        return;
    }
    const std::int64_t timestamp = record_timestamp();
    sink->write(record_thread_id(), level, timestamp, location, text, length);
}

void log_printf(log_level_t level, const source_location_t& location, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        return;
    }
    const auto capacity = static_cast<std::size_t>(length) + 1;
    const auto buffer = std::make_unique<char[]>(capacity);
    const int written = std::vsnprintf(buffer.get(), capacity, format, args);
    va_end(args);
    if (written < 0) {
        return;
    }
    const auto count = std::min(static_cast<std::size_t>(written), capacity - 1);
    buffer[count] = '\0';
    dispatch_log_record(level, location, buffer.get(), count);
}

log_message_t::~log_message_t()
{
    if (!enabled_) {
        return;
    }
    try {
        const std::string text = std::move(stream_).str();
        dispatch_log_record(level_, location_, text.c_str(), text.size());
    } catch (...) {
        // A log statement must never fail the code that logs.
    }
    stream_.~basic_ostringstream();
}

} // namespace vantor::logging
