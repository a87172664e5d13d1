/*
 * Builds warnings.xml with one "warning" element per warning. The overloads that take loose values
 * or a whole tracker both end in the one that takes a warning_t, which appends the element and has
 * fill_warning_element fill it.
 */
#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"

#include <set>

#include <tinyxml2.h>

#include "core/warning_tracker.hpp"

namespace vantor::analysis::db::write {

warnings_metadata_writer_t::warnings_metadata_writer_t() : metadata_document_writer_t("warnings.xml", "warnings")
{}

// Title, category and severity become attributes, while the text becomes the element's body.
// SetText takes a C string, so a text stops at its first NUL.
void fill_warning_element(tinyxml2::XMLElement& element, const warning_t& warning)
{
    set_text_attribute(element, "title", warning.title);
    set_text_attribute(element, "category_id", warning_category_name(warning.category));
    set_text_attribute(element, "severity", warning_severity_name(warning.severity));
    element.SetText(warning.text.c_str());
}

void warnings_metadata_writer_t::add_warning(const warning_t& warning)
{
    fill_warning_element(append_element(root(), "warning"), warning);
}

void warnings_metadata_writer_t::add_warning(const std::string& title, const std::string& text,
                                             warning_category_t category, warning_severity_t severity)
{
    add_warning(warning_t{title, text, category, severity});
}

void warnings_metadata_writer_t::add_warnings(const warning_tracker_t& tracker)
{
    tracker.with_warnings([this](const std::set<warning_t>& warnings) {
        // The set yields the warnings in their sort order, not in the order they were raised.
        for (const warning_t& warning : warnings) {
            add_warning(warning);
        }
    });
}

} // namespace vantor::analysis::db::write
