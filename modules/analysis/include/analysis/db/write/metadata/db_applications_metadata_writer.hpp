#pragma once

// applications.xml: the processes and threads of a capture. Root
// `applications` (version 1); one `process` per process that has at least one
// referenced thread, holding one `thread` per referenced thread. Processes and
// threads appear in the model's (unspecified) iteration order.

#include "analysis/db/write/metadata/metadata_document_writer.hpp"
#include "analysis/model/generic_process_model.hpp"

namespace vantor::analysis::db::write {

class applications_metadata_writer_t final : public metadata_document_writer_t {
public:
    // Writes every process of the model.
    explicit applications_metadata_writer_t(const model::generic_process_model_t& model);

    // Appends the process's element with its threads to parent, and removes it
    // again when no thread was written.
    void add_process(tinyxml2::XMLElement& parent, unique_process_id_t upid,
                     const model::process_properties_t& process);
};

} // namespace vantor::analysis::db::write
