#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"

#include <tinyxml2.h>

namespace vantor::analysis::db::write {
namespace {

constexpr std::int32_t applications_version = 1;

void set_time_attributes(tinyxml2::XMLElement& element, std::int64_t start, std::int64_t end)
{
    if (start != model::no_thread_start) {
        set_number_attribute(element, "start", start);
    }
    if (end != model::no_thread_end) {
        set_number_attribute(element, "end", end);
    }
}

} // namespace

applications_metadata_writer_t::applications_metadata_writer_t(const model::generic_process_model_t& model)
    : metadata_document_writer_t("applications.xml", "applications")
{
    set_number_attribute(root(), "version", applications_version);
    for (const auto& [upid, process] : model.processes()) {
        add_process(root(), upid, process);
    }
}

void applications_metadata_writer_t::add_process(tinyxml2::XMLElement& parent, unique_process_id_t upid,
                                                 const model::process_properties_t& process)
{
    tinyxml2::XMLElement& element = append_element(parent, "process");
    set_number_attribute(element, "uid", static_cast<std::uint64_t>(upid));
    set_number_attribute(element, "pid", static_cast<std::int32_t>(process.pid));
    if (process.parent_upid) {
        set_number_attribute(element, "puid", static_cast<std::uint64_t>(*process.parent_upid));
    }
    set_number_attribute(element, "vmUID", static_cast<std::uint64_t>(process.vm_uid));
    set_time_attributes(element, process.start, process.end);
    set_nonempty_text_attribute(element, "name", process.name);

    bool wrote_thread = false;
    for (const auto& [utid, thread] : process.threads) {
        if (thread.unreferenced) {
            continue;
        }
        tinyxml2::XMLElement& thread_element = append_element(element, "thread");
        set_number_attribute(thread_element, "uid", static_cast<std::uint64_t>(utid));
        set_number_attribute(thread_element, "tid", static_cast<std::int32_t>(thread.tid));
        set_time_attributes(thread_element, thread.start, thread.end);
        set_text_attribute(thread_element, "kernel", thread.kernel ? "yes" : "no");
        set_text_attribute(thread_element, "idle", thread.idle ? "yes" : "no");
        set_nonempty_text_attribute(thread_element, "name", thread.name);
        wrote_thread = true;
    }
    if (!wrote_thread) {
        parent.DeleteChild(&element);
    }
}

} // namespace vantor::analysis::db::write
