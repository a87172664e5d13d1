/*
 * Formats a failure location as the suffix that exception messages carry, such as " at function F
 * [a.cpp:55]".
 */
#include "profiling/common/ProfilingException.hpp"

namespace kov::pipe {

std::string FailureLocation::AsString() const
{
    std::string text = " at function ";
    text += m_Function;
    text += " [";
    text += m_File;
    text += ':';
    text += std::to_string(m_Line);
    text += ']';
    return text;
}

} // namespace kov::pipe
