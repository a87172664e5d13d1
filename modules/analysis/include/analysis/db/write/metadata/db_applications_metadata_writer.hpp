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
    // Writes every process of the model. The processes are printed as the
    // document is saved, not held in it (many threads may share one long
    // name, which the model keeps once), so `model` must outlive the writer.
    explicit applications_metadata_writer_t(const model::generic_process_model_t& model);

private:
    void print_root_children(tinyxml2::XMLPrinter& printer) const override;

    const model::generic_process_model_t& model_;
};

} // namespace vantor::analysis::db::write
