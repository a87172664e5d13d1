#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/source_location.hpp"

namespace kov::pipe {

// Where a pipe operation failed: the function's name and the source file as
// core's source locations give it (relative to the source root), with a
// line that is part of the message callers match on.
struct FailureLocation {
    std::string_view m_Function;
    std::string_view m_File;
    std::int32_t m_Line = 0;

    constexpr FailureLocation(std::string_view function, std::string_view file, std::int32_t line) noexcept
        : m_Function(function), m_File(file), m_Line(line)
    {}
    constexpr FailureLocation(std::string_view function, const vantor::source_location_t& where) noexcept
        : m_Function(function), m_File(where.file_name()), m_Line(where.line)
    {}

    // " at function F [file:line]"
    std::string AsString() const;
};

class ProfilingException : public std::exception {
public:
    explicit ProfilingException(std::string message) : m_Message(std::move(message)) {}
    // The message followed directly by the location's text.
    ProfilingException(const std::string& message, const FailureLocation& location)
        : m_Message(message + location.AsString())
    {}

    const char* what() const noexcept override { return m_Message.c_str(); }

private:
    std::string m_Message;
};

class InvalidArgumentException : public ProfilingException {
public:
    using ProfilingException::ProfilingException;
};

} // namespace kov::pipe
