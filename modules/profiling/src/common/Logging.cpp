/*
 * Builds log lines in a stream and hands each finished one to the sinks of a shared dispatcher. A
 * record copies the dispatcher's enabled flag when constructed, and its appends and destructor go
 * by that copy. The line goes out in the destructor, so a temporary record writes at the end of
 * its full expression.
 */
#include "profiling/common/Logging.hpp"

#include <iostream>

namespace kov::pipe {

std::string_view LevelName(LogLevel level) noexcept
{
    switch (level) {
    case LogLevel::Trace:
        return "Trace";
    case LogLevel::Debug:
        return "Debug";
    case LogLevel::Info:
        return "Info";
    case LogLevel::Warning:
        return "Warning";
    case LogLevel::Error:
        return "Error";
    case LogLevel::Fatal:
        return "Fatal";
    }
    // Reached only by a value cast from outside the enumeration, since each named level returns
    // above.
    return "Log";
}

void StandardOutputSink::WriteLine(const std::string& text)
{
    std::cout << text << '\n';
    std::cout.flush();
}

void LogDispatcher::Dispatch(const std::string& line) const
{
    for (const auto& sink : m_Sinks) {
        const std::shared_ptr<LogSink> held = sink;
        held->WriteLine(line);
    }
}

LogDispatcher& GetLogDispatcher()
{
    static LogDispatcher dispatcher({std::make_shared<StandardOutputSink>()}, true);
    return dispatcher;
}

LogRecord::LogRecord(const LogDispatcher& dispatcher, LogLevel level)
    : m_Dispatcher(dispatcher), m_Enabled(dispatcher.IsEnabled())
{
    if (m_Enabled) {
        m_Stream << LevelName(level) << ": ";
    }
}

LogRecord::~LogRecord()
{
    if (!m_Enabled) {
        return;
    }
    // Destructors are noexcept by default, so an exception leaving this one would terminate the
    // process.
    try {
        m_Dispatcher.Dispatch(m_Stream.str());
    } catch (...) {
        // A line that cannot be written is lost; the decoder that logged it
        // goes on.
    }
}

LogRecord& LogRecord::operator<<(std::string_view text)
{
    if (m_Enabled) {
        m_Stream << text;
    }
    return *this;
}

LogRecord& LogRecord::operator<<(std::uint64_t value)
{
    if (m_Enabled) {
        m_Stream << value;
    }
    return *this;
}

} // namespace kov::pipe
