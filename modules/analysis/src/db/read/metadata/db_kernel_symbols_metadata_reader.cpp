/*
 * Reads kernel-symbols.xml into one address-ordered symbol table per VM and answers lookups on it.
 * Loading is retried for a limited time, then the symbols are gathered by VM, sorted by start
 * address and built into tables. The lookups use table positions in which 0 means "none". resolve
 * turns the tables into an index by module and VM whose pointers lead back into them, so the
 * metadata object must outlive that index.
 */
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/metadata_document_reader.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/types/number_text.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"

namespace vantor::analysis::db::read {
namespace {

using ds::lnx::kallsyms_entry_t;

constexpr std::uint64_t kernel_symbols_version = 1;
// Between load attempts; the attempts themselves are cheap.
constexpr std::chrono::milliseconds retry_pause{1};

[[noreturn]] void fail_invalid()
{
    throw codec_exception_t(codec_error_t::invalid_db_metadata_file, "invalid kernel symbols metadata");
}

bool is_text_or_weak(char letter) noexcept
{
    return letter == 'T' || letter == 't' || letter == 'W' || letter == 'w';
}

void load_with_retry(metadata_document_t& document, const std::filesystem::path& directory,
                     const std::function<std::chrono::steady_clock::time_point()>& now)
{
    if (document.load(directory, "kernel-symbols.xml") == tinyxml2::XML_SUCCESS) {
        return;
    }
    // The time limit runs from the first failed attempt, so the duration of that attempt does not
    // count.
    const auto first_failure = now();
    do {
        // Tested before each pause, so the last attempt may finish somewhat after the limit.
        if (now() - first_failure >= kernel_symbols_load_timeout) {
            throw codec_exception_t(codec_error_t::invalid_db_metadata_file, "Could not load kernel symbols metadata");
        }
        std::this_thread::sleep_for(retry_pause);
    } while (document.load(directory, "kernel-symbols.xml") != tinyxml2::XML_SUCCESS);
}

kallsyms_entry_t read_symbol(const tinyxml2::XMLElement& element)
{
    const bool has_address = xml::has_attribute(element, "address");
    const std::string_view address = xml::attribute_text(element, "address");
    const std::string_view type = xml::attribute_text(element, "type");
    const std::string_view name = xml::attribute_text(element, "name");
    // The type must be exactly one letter, which also makes the front() calls below valid.
    if (!has_address || type.size() != 1 || name.empty() || address.empty()) {
        fail_invalid();
    }
    const auto start_address = parse_integer<std::uint64_t>(address.data(), address.size(), 0);
    // Symbols of other types are not skipped: a single one rejects the whole document.
    if (!is_text_or_weak(type.front())) {
        fail_invalid();
    }
    // The letter's character code becomes the enum value directly; the check above limits it to T,
    // t, W and w.
    return {std::string(xml::attribute_text(element, "module")), std::string(name), start_address,
            static_cast<ds::lnx::kallsyms_entry_type_t>(type.front())};
}

} // namespace

const kernel_symbol_table_t* kernel_symbols_metadata_t::table_of(vm_uid_t vm) const noexcept
{
    const auto it = symbols_by_vm_.find(vm);
    // Null means that no symbols were read for this VM, even if the document has an element for
    // it.
    return it == symbols_by_vm_.end() ? nullptr : &it->second;
}

const kallsyms_entry_t* kernel_symbols_metadata_t::find_symbol(vm_uid_t vm, std::uint64_t address) const noexcept
{
    const kernel_symbol_table_t* table = table_of(vm);
    if (table == nullptr) {
        return nullptr;
    }
    const std::size_t position = table->lower_bound_position(address);
    // The lower bound is the first start at or above the address, so it may lie beyond it; only an
    // exact start counts as a hit. Position 0 has no key and must be tested first.
    if (position == 0 || table->key_at(position) != address) {
        return nullptr;
    }
    return &table->value_at(position);
}

const kallsyms_entry_t* kernel_symbols_metadata_t::find_containing_symbol(vm_uid_t vm,
                                                                          std::uint64_t address) const noexcept
{
    const kernel_symbol_table_t* table = table_of(vm);
    if (table == nullptr) {
        return nullptr;
    }
    // next is the first start above the address, and its predecessor is therefore the last start
    // at or below it. For starts 0x1000 and 0x1800, address 0x1010 gives 0x1800 as next and 0x1000
    // as candidate.
    const std::size_t next = table->upper_bound_position(address);
    const std::size_t candidate = table->predecessor_position(next);
    if (candidate == 0) {
        return nullptr;
    }
    const std::uint64_t start = table->key_at(candidate);
    // Past the highest symbol the distance to "address 0" wraps to the cap,
    // unless the symbol itself lies at 0: hidden kernel addresses cover nothing.
    const std::uint64_t next_start = next == 0 ? 0 : table->key_at(next);
    // For a last symbol at 0xffffffff80000000, 0 - start wraps to 0x80000000 before the cap
    // applies. For a symbol at 0 with no successor the limit is 0, so nothing matches.
    const std::uint64_t limit = std::min(next_start - start, max_kernel_symbol_extent);
    // The end is exclusive: an address exactly limit bytes after the start is outside the symbol.
    // The subtraction cannot wrap, as start is at or below address.
    return address - start < limit ? &table->value_at(candidate) : nullptr;
}

kernel_symbol_name_index_t kernel_symbols_metadata_t::resolve() const
{
    kernel_symbol_name_index_t index;
    for (const auto& [vm, table] : symbols_by_vm_) {
        for (const kallsyms_entry_t& symbol : table.values()) {
            // Stores a pointer into this object's table, not a copy, so the index is valid only
            // while the tables stay in place.
            index[symbol.module][vm].push_back(&symbol);
        }
    }
    // By name so that equal names are adjacent, which is how the kernel image
    // map walks them; by address within a name.
    for (auto& [module, vms] : index) {
        for (auto& [vm, symbols] : vms) {
            std::ranges::sort(symbols, [](const kallsyms_entry_t* a, const kallsyms_entry_t* b) {
                return std::tie(a->symbol, a->start_address) < std::tie(b->symbol, b->start_address);
            });
        }
    }
    return index;
}

kernel_symbols_metadata_t
read_kernel_symbols_metadata(const std::filesystem::path& directory,
                             const std::function<std::chrono::steady_clock::time_point()>& now)
{
    metadata_document_t document;
    load_with_retry(document, directory, now);
    const tinyxml2::XMLElement* root = document.root("kallsyms");
    // A missing version reads as 0 and is refused, because version 1 is required.
    if (root == nullptr || xml::unsigned64_attribute(*root, "version", 0) != kernel_symbols_version) {
        fail_invalid();
    }

    kernel_symbols_metadata_t metadata;
    // Several `vm` elements of one id are merged.
    std::map<vm_uid_t, std::vector<kallsyms_entry_t>> symbols_by_vm;
    xml::for_each_child_element(*root, "vm", [&](const tinyxml2::XMLElement& vm_element) {
        const auto vm = vm_uid_t{xml::unsigned64_attribute(vm_element, "id", 0)};
        // Creates the module set even for a VM without symbols, while symbols_by_vm gains an entry
        // only with the first symbol.
        std::set<std::string>& modules = metadata.modules_by_vm_[vm];
        xml::for_each_child_element(vm_element, "symbol", [&](const tinyxml2::XMLElement& element) {
            kallsyms_entry_t symbol = read_symbol(element);
            if (!symbol.module.empty()) {
                modules.insert(symbol.module);
            }
            symbols_by_vm[vm].push_back(std::move(symbol));
        });
    });
    for (auto& [vm, symbols] : symbols_by_vm) {
        // Equal addresses keep their document order.
        std::ranges::stable_sort(symbols, {}, &kallsyms_entry_t::start_address);
        // The table is built from symbols already in address order, which the position lookups
        // rely on. The second function moves each symbol out, so the vector must not be used for
        // its contents afterwards.
        auto table = kernel_symbol_table_t::build(
            symbols, [](const kallsyms_entry_t& symbol) { return symbol.start_address; },
            [](kallsyms_entry_t& symbol) { return std::move(symbol); });
        const bool inserted = metadata.symbols_by_vm_.emplace(vm, std::move(table)).second;
        VANTOR_ASSERT(inserted);
    }
    return metadata;
}

} // namespace vantor::analysis::db::read
