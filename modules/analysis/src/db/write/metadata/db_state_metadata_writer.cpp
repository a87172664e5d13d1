/*
 * Writes state.xml in a single call: a root element that carries the capture's general properties
 * as attributes, saved into the given directory at the end. Failures to write surface as the
 * exception thrown by save.
 */
#include "analysis/db/write/metadata/db_state_metadata_writer.hpp"

#include <tinyxml2.h>

#include "analysis/db/write/metadata/metadata_document_writer.hpp"

namespace vantor::analysis::db::write {
namespace {

// Re-exports root() as public, so that the free function below can fill the element directly.
class state_metadata_writer_t final : public metadata_document_writer_t {
public:
    state_metadata_writer_t() : metadata_document_writer_t("state.xml", "state") {}

    using metadata_document_writer_t::root;
};

} // namespace

void write_state_metadata(const std::filesystem::path& directory, std::string_view edition, std::string_view name,
                          std::int64_t stop_time, time_unit_t time_unit, bool application_mode, bool backtraces_enabled,
                          std::chrono::system_clock::time_point now)
{
    // The creation time is stored in whole microseconds since the epoch: 1.5 s gives 1500000.
    const auto created = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();

    state_metadata_writer_t writer;
    tinyxml2::XMLElement& root = writer.root();
    set_number_attribute(root, "version", state_metadata_version);
    set_text_attribute(root, "name", name);
    set_text_attribute(root, "edition", edition);
    set_number_attribute(root, "created", std::int64_t{created});
    set_number_attribute(root, "stop_time", stop_time);
    // Both flags are written only when they differ from the default: no application_mode means
    // false, no backtraces_enabled means true.
    if (application_mode) {
        set_text_attribute(root, "application_mode", "true");
    }
    if (!backtraces_enabled) {
        set_text_attribute(root, "backtraces_enabled", "false");
    }
    // Any unit other than cycles is written as nanoseconds.
    set_text_attribute(root, "time_unit", time_unit == time_unit_t::cycles ? "cycles" : "nanoseconds");
    writer.save(directory);
}

} // namespace vantor::analysis::db::write
