// PLT stubs and symbols: the candidate functions of an image, by address.

#include <algorithm>
#include <map>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/ELFObjectFile.h>

#include "core/assertion_failure.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {
namespace {

constexpr std::uint32_t r_arm_jump_slot = 22;
constexpr std::uint32_t r_aarch64_jump_slot = 1026;
constexpr std::uint32_t r_x86_jump_slot = 7;

std::optional<std::uint32_t> jump_slot_type(const llvm::Triple& triple)
{
    switch (triple.getArch()) {
    case llvm::Triple::arm:
    case llvm::Triple::armeb:
    case llvm::Triple::thumb:
    case llvm::Triple::thumbeb:
        return r_arm_jump_slot;
    case llvm::Triple::aarch64:
    case llvm::Triple::aarch64_be:
        return r_aarch64_jump_slot;
    case llvm::Triple::x86:
    case llvm::Triple::x86_64:
        return r_x86_jump_slot;
    default:
        return std::nullopt;
    }
}

template <class value_t>
value_t take(llvm::Expected<value_t> value, const std::filesystem::path& path)
{
    if (!value) {
        throw exception_t(llvm::toString(value.takeError()), path);
    }
    return std::move(*value);
}

std::string demangled(std::string_view name)
{
    return name.empty() ? std::string() : llvm::demangle(name);
}

} // namespace

plt_section_and_symbols_t extract_plt(const elf_file_t& image, const instruction_analysis_context_t& target)
{
    plt_section_and_symbols_t plt;
    const std::optional<std::uint32_t> jump_slot = jump_slot_type(target.triple);
    if (!jump_slot) {
        return plt;
    }
    const std::filesystem::path path = display_path(image.view());
    const llvm::object::ObjectFile& object = image.object();
    std::optional<llvm::object::SectionRef> relocations;
    bool has_got = false;
    for (const llvm::object::SectionRef& section : object.sections()) {
        const llvm::StringRef name = take(section.getName(), path);
        if (name == ".plt") {
            const llvm::object::ELFSectionRef elf_section(section);
            plt.section.emplace(&image, section.getIndex(), std::string_view(name.data(), name.size()),
                                section.getAddress(), section.getSize(), elf_section.getOffset(),
                                elf_section.getFlags(), elf_section.getType());
        } else if (name == ".rel.plt" || name == ".rela.plt") {
            relocations = section;
        } else if (name == ".got.plt") {
            has_got = true;
        }
        if (plt.section && relocations && has_got) {
            break;
        }
    }

    if (plt.section && relocations && has_got) {
        const byte_span_t contents = plt.section->contents();
        const std::uint64_t section_start = plt.section->address();
        const std::uint64_t section_end = section_start + plt.section->size();
        const auto entries = target.instr_analysis->findPltEntries(
            section_start, llvm::ArrayRef<std::uint8_t>(contents.data(), contents.size()), target.triple);
        std::map<std::uint64_t, std::uint64_t> stub_of_got;
        for (const auto& entry : entries) {
            VANTOR_ASSERT(entry.first >= section_start);
            VANTOR_ASSERT(entry.first < section_end);
            stub_of_got.emplace(entry.second, entry.first);
        }
        for (const llvm::object::RelocationRef& relocation : relocations->relocations()) {
            if (relocation.getType() != *jump_slot) {
                continue;
            }
            const auto stub = stub_of_got.find(relocation.getOffset());
            const llvm::object::symbol_iterator symbol = relocation.getSymbol();
            if (stub == stub_of_got.end() || symbol == object.symbol_end()) {
                continue;
            }
            plt.stubs.push_back({*symbol, stub->second});
        }
        std::stable_sort(plt.stubs.begin(), plt.stubs.end(),
                         [](const plt_stub_t& a, const plt_stub_t& b) { return a.address < b.address; });
    }

    if (plt.section) {
        const std::uint64_t section_end = plt.section->address() + plt.section->size();
        if (plt.stubs.empty()) {
            plt.header_size = plt.section->size();
        } else {
            const std::uint64_t prelude_end = plt.stubs.front().address;
            VANTOR_ASSERT(prelude_end <= section_end);
            plt.header_size = prelude_end - plt.section->address();
        }
    }
    return plt;
}

collected_symbols_t extract_symbols(const elf_file_t& symbol_source, const valid_section_map_t& sections,
                                    bool relocatable_kernel_module, const plt_section_and_symbols_t& plt,
                                    const cancellation_callable_t& cancelled)
{
    const std::filesystem::path path = display_path(symbol_source.view());
    const auto& object = llvm::cast<llvm::object::ELFObjectFileBase>(symbol_source.object());
    const auto static_symbols = object.symbols();
    const auto dynamic_symbols = object.getDynamicSymbolIterators();

    collected_symbols_t collected;
    auto& symbols = collected.symbols;
    symbols.reserve(static_cast<std::size_t>(std::distance(static_symbols.begin(), static_symbols.end()) +
                                             std::distance(dynamic_symbols.begin(), dynamic_symbols.end())) +
                    plt.stubs.size() + 1);
    const auto check_cancelled = [&cancelled] {
        if (cancelled()) {
            throw cancel_exception_t();
        }
    };

    if (plt.header_size != 0) {
        VANTOR_ASSERT(plt.section.has_value());
        const section_record_t& section = *plt.section;
        symbols.push_back({section, ".plt", ".plt", section.address(), plt.header_size, 0, section.file_offset(),
                           symbol_type_t::data, false, false});
    }
    if (!plt.stubs.empty()) {
        VANTOR_ASSERT(plt.section.has_value());
    }
    for (std::size_t i = 0; i < plt.stubs.size(); ++i) {
        check_cancelled();
        const section_record_t& section = *plt.section;
        const std::uint64_t section_end = section.address() + section.size();
        const std::uint64_t address = plt.stubs[i].address;
        const std::uint64_t end =
            i + 1 < plt.stubs.size() ? std::min(plt.stubs[i + 1].address, section_end) : section_end;
        std::string name;
        std::string unmangled_name;
        if (auto target_name = plt.stubs[i].target.getName()) {
            const std::string_view plain(target_name->data(), target_name->size());
            name = std::string(plain) + "@plt";
            if (!plain.empty()) {
                const std::string demangled_name = llvm::demangle(plain);
                unmangled_name = demangled_name != plain ? demangled_name + " (plt)" : name;
            }
        } else {
            llvm::consumeError(target_name.takeError());
        }
        const std::uint64_t section_offset = address - section.address();
        symbols.push_back({section, std::move(name), std::move(unmangled_name), address, end - address,
                           section_offset, section_offset + section.file_offset(), symbol_type_t::data, false,
                           false});
    }

    const auto collect = [&](const auto& range) {
        for (const llvm::object::ELFSymbolRef symbol : range) {
            check_cancelled();
            const std::uint8_t elf_type = symbol.getELFType();
            if (elf_type == llvm::ELF::STT_SECTION) {
                continue;
            }
            const llvm::object::section_iterator symbol_section = take(symbol.getSection(), path);
            if (symbol_section == object.section_end()) {
                continue;
            }
            const auto valid = sections.find(symbol_section->getIndex());
            if (valid == sections.end()) {
                continue;
            }
            const section_record_t& section = valid->second;
            if (relocatable_kernel_module && section.name() != ".text") {
                continue;
            }
            const llvm::StringRef name_ref = take(symbol.getName(), path);
            const std::string_view name(name_ref.data(), name_ref.size());
            const std::uint64_t address = take(symbol.getAddress(), path);
            const std::optional<instruction_family_t> family = mapping_symbol_family(name);
            const std::uint32_t flags = take(symbol.getFlags(), path);
            if (family) {
                collected.mapping_symbols[section.index()].symbols.push_back({address, *family});
                continue;
            }
            const bool is_function = elf_type == llvm::ELF::STT_FUNC;
            const bool is_label = elf_type == llvm::ELF::STT_NOTYPE;
            const bool visible = (symbol.getOther() & 0x3) != llvm::ELF::STV_HIDDEN;
            if (!(is_function || (is_label && visible && section.is_executable())) || name == "__switch$$" ||
                (symbol.getBinding() == llvm::ELF::STB_WEAK && address == 0) || !section.contains(address)) {
                continue;
            }
            const auto type = static_cast<symbol_type_t>(take(symbol.getType(), path));
            const std::uint64_t section_offset = address - section.address();
            symbols.push_back({section, std::string(name), demangled(name), address, is_label ? 0 : symbol.getSize(),
                               section_offset, section_offset + section.file_offset(), type,
                               (flags & llvm::object::SymbolRef::SF_Thumb) != 0, is_label});
        }
    };
    collect(static_symbols);
    collect(dynamic_symbols);

    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const extracted_symbol_t& a, const extracted_symbol_t& b) { return a.address < b.address; });
    for (auto& [index, mapping] : collected.mapping_symbols) {
        std::stable_sort(mapping.symbols.begin(), mapping.symbols.end(),
                         [](const mapping_symbol_t& a, const mapping_symbol_t& b) { return a.address < b.address; });
    }
    return collected;
}

} // namespace vantor::elfdwarf::detail
