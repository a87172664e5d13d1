/*
 * Passes abseil log entries on to dispatch_log_record. Registration installs one process-wide sink
 * whose Send converts severity, source position and text; without VANTOR_HAVE_ABSL_LOG it does
 * nothing.
 */
#include "logging/absl_log_adapter.hpp"

#include "core/logging/logging.hpp"

#if VANTOR_HAVE_ABSL_LOG
#include <absl/log/log_entry.h>
#include <absl/log/log_sink.h>
#include <absl/log/log_sink_registry.h>
#endif

namespace vantor::logging {

#if VANTOR_HAVE_ABSL_LOG
namespace {

class absl_log_adapter_t final : public absl::LogSink {
public:
    void Send(const absl::LogEntry& entry) override
    {
        const absl::string_view file = entry.source_filename();
        const source_location_t location(file.data(), file.size(), entry.source_line());
        const absl::string_view message = entry.text_message();
        // Still a view into the entry, which abseil keeps valid only during Send, so the record
        // has to be dispatched before returning.
        const std::string_view text = without_trailing_newline(std::string_view(message.data(), message.size()));
        dispatch_log_record(level_from_absl_severity(static_cast<int>(entry.log_severity())), location, text.data(),
                            text.size());
    }

    // Nothing is buffered here: Send hands its entry on before it returns.
    void Flush() override {}
};

} // namespace

void register_absl_log_adapter()
{
    // Never removed: abseil may log until the very end of the process.
    static absl_log_adapter_t adapter;
    absl::AddLogSink(&adapter);
}
#else
void register_absl_log_adapter()
{}
#endif

} // namespace vantor::logging
