#include "profiling/common/SwTrace.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "profiling/common/ProfilingException.hpp"
#include "profiling/common/ProfilingUtils.hpp"

namespace kov::pipe {
namespace {

// The lines of these locations are part of the messages that readers of the
// pipe's errors match on, so they are fixed rather than taken from where the
// checks happen to sit in this file.
constexpr const char* readFunction = "ReadSwTraceMessage";
constexpr FailureLocation nameFailure(readFunction, VANTOR_CURRENT_LOCATION().file_name(), 55);
constexpr FailureLocation uiNameFailure(readFunction, VANTOR_CURRENT_LOCATION().file_name(), 71);
constexpr FailureLocation argTypesFailure(readFunction, VANTOR_CURRENT_LOCATION().file_name(), 87);
constexpr FailureLocation argNamesFailure(readFunction, VANTOR_CURRENT_LOCATION().file_name(), 105);

constexpr std::uint64_t wordSize = 4;

// Reads one software-trace string at `offset` and moves `offset` past its
// padding. Only the L - 1 characters must lie in the data: the NUL and the
// padding are skipped unread.
std::string_view ReadSwTraceString(const unsigned char* buffer, std::uint64_t& offset, std::uint32_t length,
                                   const char* message, const FailureLocation& failure)
{
    if (!FitsIn(length, offset, wordSize)) {
        throw ProfilingException(message, failure);
    }
    const std::uint32_t stringLength = ReadLeU32(buffer, static_cast<std::uint32_t>(offset));
    if (stringLength == 0 || stringLength > length) {
        throw ProfilingException(message, failure);
    }
    const std::uint64_t characters = offset + wordSize;
    const std::uint64_t textLength = stringLength - 1;
    if (!FitsIn(length, characters, textLength)) {
        throw ProfilingException(message, failure);
    }
    offset = characters + (stringLength + wordSize - 1) / wordSize * wordSize;
    return {reinterpret_cast<const char*>(buffer) + characters, static_cast<std::size_t>(textLength)};
}

// Names joined with ",": an empty piece before a comma is a name, a trailing
// comma adds none, and an empty text holds no names.
std::vector<std::string> SplitArgNames(std::string_view joined)
{
    std::vector<std::string> names;
    while (!joined.empty()) {
        const auto comma = joined.find(',');
        if (comma == std::string_view::npos) {
            names.emplace_back(joined);
            break;
        }
        names.emplace_back(joined.substr(0, comma));
        joined.remove_prefix(comma + 1);
    }
    return names;
}

} // namespace

SwTraceMessageDeclaration ReadSwTraceMessage(const unsigned char* packetBuffer, std::uint32_t& readOffset,
                                             std::uint32_t packetLength)
{
    std::uint64_t offset = readOffset;
    SwTraceMessageDeclaration declaration;
    // A declaration cut before its first word fails as its name would.
    if (!FitsIn(packetLength, offset, wordSize)) {
        throw ProfilingException("Error swTraceDeclNameLength is an invalid size", nameFailure);
    }
    declaration.m_Id = ReadLeU32(packetBuffer, static_cast<std::uint32_t>(offset));
    offset += wordSize;

    declaration.m_Name = ReadSwTraceString(packetBuffer, offset, packetLength,
                                           "Error swTraceDeclNameLength is an invalid size", nameFailure);
    declaration.m_UiName = ReadSwTraceString(packetBuffer, offset, packetLength,
                                             "Error swTraceUINameLength is an invalid size", uiNameFailure);
    const auto types = ReadSwTraceString(packetBuffer, offset, packetLength,
                                         "Error swTraceArgTypesLength is an invalid size", argTypesFailure);
    declaration.m_ArgTypes.assign(types.begin(), types.end());
    declaration.m_ArgNames = SplitArgNames(ReadSwTraceString(
        packetBuffer, offset, packetLength, "Error swTraceArgNamesLength is an invalid size", argNamesFailure));

    // Padding may end past the data; every later read checks its own bytes.
    readOffset = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, std::numeric_limits<std::uint32_t>::max()));
    return declaration;
}

} // namespace kov::pipe
