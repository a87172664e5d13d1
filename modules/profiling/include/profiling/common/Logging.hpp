#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kov::pipe {

// The pipe library logs apart from the core log: through one process-wide
// dispatcher whose only sink writes lines to standard output.

enum class LogLevel : std::int32_t { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

// "Trace" ... "Fatal"; "Log" for any value outside the enumeration.
std::string_view LevelName(LogLevel level) noexcept;

class LogSink {
public:
    virtual ~LogSink() = default;
    // One finished line, without its line end.
    virtual void WriteLine(const std::string& text) = 0;
};

// Writes each line to the process's standard output, then a newline, and
// flushes.
class StandardOutputSink final : public LogSink {
public:
    void WriteLine(const std::string& text) override;
};

class LogDispatcher {
public:
    LogDispatcher(std::vector<std::shared_ptr<LogSink>> sinks, bool enabled)
        : m_Sinks(std::move(sinks)), m_Enabled(enabled)
    {}

    bool IsEnabled() const noexcept { return m_Enabled; }
    // Calls every sink in list order, each held by a counted reference for
    // the length of its call. The list never changes after construction, so
    // threads may write at once (their lines may interleave).
    void Dispatch(const std::string& line) const;

private:
    std::vector<std::shared_ptr<LogSink>> m_Sinks;
    bool m_Enabled;
};

// The process-wide dispatcher, made on first use (safely when threads race to
// it) with one standard-output sink, enabled; released at process exit.
LogDispatcher& GetLogDispatcher();

// One line being built: "<level name>: " and the appended parts, handed to
// the dispatcher's sinks when the record goes out of scope. A record of a
// disabled dispatcher formats and writes nothing.
class LogRecord {
public:
    LogRecord(const LogDispatcher& dispatcher, LogLevel level);
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;
    ~LogRecord();

    LogRecord& operator<<(std::string_view text);
    LogRecord& operator<<(std::uint64_t value);
    LogRecord& operator<<(std::uint32_t value) { return *this << static_cast<std::uint64_t>(value); }

private:
    const LogDispatcher& m_Dispatcher;
    std::ostringstream m_Stream;
    bool m_Enabled;
};

} // namespace kov::pipe
