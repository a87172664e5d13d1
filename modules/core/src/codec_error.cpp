/*
 * Gives codec error codes their texts through one std::error_category and builds codec_exception_t
 * on top of it. A code's number is an index into the text table: message() looks it up, and the
 * exception's what() puts the caller's message in front of the result.
 */
#include "core/codec_error.hpp"

#include <array>
#include <string_view>

namespace vantor {
namespace {

// A text's position is its code: 2 reads "Input too short". Inserting or removing a text in the
// middle changes the meaning of every later code.
constexpr std::array<std::string_view, 34> codec_error_texts = {
    "Could not write metadata file to db",
    "Incomplete SPE record was received",
    "Input too short",
    "An invalid value was received for an activity counter",
    "Invalid KovNN timeline data was received",
    "Invalid canary string received in summary message",
    "Invalid captured.xml contents",
    "Invalid counter xml element",
    "Invalid counters.xml contents",
    "Invalid db metadata file",
    "Invalid events.xml contents",
    "Invalid executable path",
    "Invalid capture frame id received",
    "Invalid regex was specified for ftrace counter",
    "Invalid data was received for Dulra ZOLP protocol",
    "Invalid byte sequence in packed-int field",
    "Invalid perf_event_attr",
    "Invalid count received for perf legacy keys record",
    "Missing perf_event_attr for perf legacy keys record",
    "An invalid Perfetto Trace message was received",
    "Invalid read_format value, unable to decode read format record",
    "Invalid record tag in tagged union field",
    "Invalid session.xml contents",
    "Invalid SPE byte sequence was received",
    "Invalid SPE target description xml",
    "Invalid tracepoint format",
    "Invalid version number",
    "No summary information frame was received",
    "No tracepoint header_event / header_page received",
    "Invalid perf data record - no attrib found for id",
    "Invalid perf data record - no record id found",
    "Reserved SPE value was receeived", // the stored spelling; logs are matched on it
    "Invalid hoskel header data",
    "Invalid GPU Timeline Layer message",
};

class codec_error_category_t final : public std::error_category {
public:
    const char* name() const noexcept override { return "ozqformat::codec_error"; }

    std::string message(int code) const override
    {
        // Codes 0 to 33 have a text; -1 or 34 gets the fallback instead of a read outside the
        // table.
        if (code < 0 || static_cast<std::size_t>(code) >= codec_error_texts.size()) {
            return "Unknown condition code";
        }
        return std::string(codec_error_texts[static_cast<std::size_t>(code)]);
    }

    // The condition stays in this category, so a codec error never equals a std::errc value.
    std::error_condition default_error_condition(int code) const noexcept override { return {code, *this}; }
};

} // namespace

const std::error_category& codec_error_category() noexcept
{
    // Categories compare by address, so all codes must share this one instance. As a local static
    // it is also ready for callers that run during static initialisation.
    static const codec_error_category_t category;
    return category;
}

namespace {

// std::system_error appends ": " and the category's text to a message, but
// would do so for an empty one too; an empty message means the text alone.
std::system_error make_codec_system_error(codec_error_t code, const char* message)
{
    if (message == nullptr || *message == '\0') {
        return std::system_error(make_error_code(code));
    }
    return std::system_error(make_error_code(code), message);
}

} // namespace

// A null message counts as empty. For code 2, "frame" gives "frame: Input too short" and "" gives
// just "Input too short".
codec_exception_t::codec_exception_t(codec_error_t code, const char* message)
    : std::system_error(make_codec_system_error(code, message))
{}

} // namespace vantor
