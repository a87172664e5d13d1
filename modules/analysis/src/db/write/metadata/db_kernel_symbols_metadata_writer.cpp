/*
 * Builds kernel-symbols.xml, whose root carries a format version. Each add_module call appends one
 * "vm" element and fills it with the symbols that pass the type filter, in the order of the span.
 */
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"

#include <string_view>

#include <tinyxml2.h>

namespace vantor::analysis::db::write {
namespace {

constexpr std::uint32_t kernel_symbols_version = 1;

// In kallsyms letters, T and t are global and local code, W and w are weak symbols. Data symbols
// such as 'D' or 'b' are dropped.
bool is_text_or_weak(ds::lnx::kallsyms_entry_type_t type) noexcept
{
    const char letter = static_cast<char>(type);
    return letter == 'T' || letter == 't' || letter == 'W' || letter == 'w';
}

} // namespace

kernel_symbols_metadata_writer_t::kernel_symbols_metadata_writer_t()
    : metadata_document_writer_t("kernel-symbols.xml", "kallsyms")
{
    set_number_attribute(root(), "version", kernel_symbols_version);
}

void kernel_symbols_metadata_writer_t::add_module(vm_uid_t vm, std::span<const ds::lnx::kallsyms_entry_t> symbols)
{
    // Appended before filtering, so a span with no matching symbol still leaves an empty "vm"
    // element, and two calls for one machine give two elements.
    tinyxml2::XMLElement& vm_element = append_element(root(), "vm");
    set_number_attribute(vm_element, "id", static_cast<std::uint64_t>(vm));
    for (const ds::lnx::kallsyms_entry_t& symbol : symbols) {
        if (!is_text_or_weak(symbol.type)) {
            continue;
        }
        tinyxml2::XMLElement& element = append_element(vm_element, "symbol");
        set_nonempty_text_attribute(element, "module", symbol.module);
        set_text_attribute(element, "name", symbol.symbol);
        const char type = static_cast<char>(symbol.type);
        // A lone char has no terminator, hence the explicit length of 1.
        set_text_attribute(element, "type", std::string_view(&type, 1));
        set_address_attribute(element, "address", symbol.start_address);
    }
}

} // namespace vantor::analysis::db::write
