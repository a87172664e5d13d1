/*
 * Writes applications.xml: a versioned root with a process element for each process that has a
 * referenced thread, and inside it a thread element for each such thread. The elements go straight
 * from the model to the XML printer instead of into a document tree. The printer puts attributes
 * into the tag opened last, so an element's attributes must be pushed before its first child
 * opens.
 */
#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"

#include <string>
#include <string_view>

#include <tinyxml2.h>

#include "core/types/sorted_entries.hpp"

namespace vantor::analysis::db::write {
namespace {

constexpr std::int32_t applications_version = 1;
// As the document's own elements are printed.
constexpr bool compact = true;

// Prints attributes as the document writers set them: numbers in the XML
// library's forms, texts up to their first zero byte. The texts pass through
// one buffer, so that printing costs no allocation per element.
class attribute_printer_t {
public:
    explicit attribute_printer_t(tinyxml2::XMLPrinter& printer) noexcept : printer_(printer) {}

    void number(const char* name, std::uint64_t value) { printer_.PushAttribute(name, value); }
    void number(const char* name, std::int64_t value) { printer_.PushAttribute(name, value); }
    void number(const char* name, std::int32_t value) { printer_.PushAttribute(name, static_cast<int>(value)); }

    // Each bound is checked alone against its own sentinel, so an entry with a start whose end is
    // no_thread_end gets the start attribute only.
    void times(std::int64_t start, std::int64_t end)
    {
        if (start != model::no_thread_start) {
            number("start", start);
        }
        if (end != model::no_thread_end) {
            number("end", end);
        }
    }

    void text(const char* name, std::string_view text)
    {
        text_ = text.substr(0, text.find('\0'));
        printer_.PushAttribute(name, text_.c_str());
    }

    // The cut at the zero byte comes before the emptiness test, so a text that begins with a zero
    // byte writes no attribute, where the text method would write an empty one.
    void nonempty_text(const char* name, std::string_view text)
    {
        if (!text.substr(0, text.find('\0')).empty()) {
            this->text(name, text);
        }
    }

private:
    tinyxml2::XMLPrinter& printer_;
    std::string text_;
};

// Also false for a process with no threads at all, so such a process is left out along with its
// name and times.
bool has_referenced_thread(const model::process_properties_t& process) noexcept
{
    for (const auto& [utid, thread] : process.threads) {
        if (!thread.unreferenced) {
            return true;
        }
    }
    return false;
}

} // namespace

applications_metadata_writer_t::applications_metadata_writer_t(const model::generic_process_model_t& model)
    : metadata_document_writer_t("applications.xml", "applications"), model_(model)
{
    set_number_attribute(root(), "version", applications_version);
}

void applications_metadata_writer_t::print_root_children(tinyxml2::XMLPrinter& printer) const
{
    attribute_printer_t attributes(printer);
    for (const auto* process_entry : sorted_entries(model_.processes())) {
        const auto& [upid, process] = *process_entry;
        if (!has_referenced_thread(process)) {
            continue;
        }
        printer.OpenElement("process", compact);
        // The casts here and below pick the overload of number, and with it whether the value
        // prints as signed or unsigned.
        attributes.number("uid", static_cast<std::uint64_t>(upid));
        attributes.number("pid", static_cast<std::int32_t>(process.pid));
        if (process.parent_upid) {
            attributes.number("puid", static_cast<std::uint64_t>(*process.parent_upid));
        }
        attributes.number("vmUID", static_cast<std::uint64_t>(process.vm_uid));
        attributes.times(process.start, process.end);
        attributes.nonempty_text("name", process.name);
        for (const auto* thread_entry : sorted_entries(process.threads)) {
            const auto& [utid, thread] = *thread_entry;
            if (thread.unreferenced) {
                continue;
            }
            printer.OpenElement("thread", compact);
            attributes.number("uid", static_cast<std::uint64_t>(utid));
            attributes.number("tid", static_cast<std::int32_t>(thread.tid));
            attributes.times(thread.start, thread.end);
            // Written for both states, unlike the name, which is left out when empty.
            attributes.text("kernel", thread.kernel ? "yes" : "no");
            attributes.text("idle", thread.idle ? "yes" : "no");
            attributes.nonempty_text("name", thread.name);
            printer.CloseElement(compact);
        }
        printer.CloseElement(compact);
    }
}

} // namespace vantor::analysis::db::write
