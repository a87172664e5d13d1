/*
 * Reads applications.xml into a process model. Each process element is added first and its nested
 * thread elements follow under the same unique process id. Numbers that are absent fall back to
 * defaults, and a document without the expected root gives an empty model.
 */
#include "analysis/db/read/metadata/db_applications_metadata_reader.hpp"

#include <string>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/metadata_document_reader.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"
#include "core/xml/xml_text.hpp"

namespace vantor::analysis::db::read {

model::generic_process_model_t read_applications_metadata(const std::filesystem::path& directory)
{
    model::generic_process_model_t model;
    metadata_document_t document;
    const tinyxml2::XMLElement* root = document.load_root(directory, "applications.xml", "applications");
    if (root == nullptr) {
        return model;
    }
    xml::for_each_child_element(*root, "process", [&model](const tinyxml2::XMLElement& process) {
        const auto upid = unique_process_id_t{xml::unsigned64_attribute(process, "uid", 0)};
        std::optional<unique_process_id_t> parent;
        // The parent stays empty when the attribute is absent, which keeps "no parent given" apart
        // from a parent whose id is 0.
        if (xml::has_attribute(process, "puid")) {
            parent = unique_process_id_t{xml::unsigned64_attribute(process, "puid", 0)};
        }
        model.add_process(upid, vm_uid_t{xml::unsigned64_attribute(process, "vmUID", 0)},
                          xml::unsigned_attribute(process, "pid", 0), parent,
                          std::string(xml::attribute_text(process, "name")));
        // Runs after add_process, so the owning process has been handed to the model before its
        // threads.
        xml::for_each_child_element(process, "thread", [&model, upid](const tinyxml2::XMLElement& thread) {
            model.add_thread(upid, unique_thread_id_t{xml::unsigned64_attribute(thread, "uid", 0)},
                             xml::unsigned_attribute(thread, "tid", 0),
                             xml::get_bool_attribute(thread, "kernel", false),
                             xml::get_bool_attribute(thread, "idle", false), /*unreferenced=*/false,
                             std::string(xml::attribute_text(thread, "name")),
                             xml::int64_attribute(thread, "start", model::no_thread_start),
                             xml::int64_attribute(thread, "end", model::no_thread_end));
        });
    });
    return model;
}

} // namespace vantor::analysis::db::read
