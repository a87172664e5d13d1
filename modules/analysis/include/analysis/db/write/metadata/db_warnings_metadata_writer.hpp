#pragma once

// warnings.xml: the warnings a stage raised, beside the database or image
// metadata it produced. Root `warnings`; one `warning` element per warning in
// the order added, with `title`, `category_id` (the category's name) and
// `severity` (the severity's name), and the warning's text as content.

#include <string>

#include "analysis/db/write/metadata/metadata_document_writer.hpp"
#include "core/warning.hpp"

namespace vantor {
class warning_tracker_t;
}

namespace vantor::analysis::db::write {

class warnings_metadata_writer_t final : public metadata_document_writer_t {
public:
    warnings_metadata_writer_t();

    void add_warning(const warning_t& warning);
    void add_warning(const std::string& title, const std::string& text, warning_category_t category,
                     warning_severity_t severity);

    // Adds every warning of the tracker in the tracker's order, holding its
    // lock while copying, so that threads still raising warnings see a
    // consistent set.
    void add_warnings(const warning_tracker_t& tracker);
};

// Fills a `warning` element as warnings.xml holds one: title, category_id and
// severity attributes, the text as content.
void fill_warning_element(tinyxml2::XMLElement& element, const warning_t& warning);

} // namespace vantor::analysis::db::write
