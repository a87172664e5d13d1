// PLT stubs and symbols: the candidate functions of an image, by address.
//
// Symbol and relocation tables are read through ELFFile, whose accessors
// report every problem as an error: the object-level accessors of some
// symbol fields end the process on a damaged table.

#include <algorithm>
#include <map>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELF.h>
#include <llvm/Object/ELFObjectFile.h>

#include "core/assertion_failure.hpp"
#include "elfdwarf/detail/bounded_demangle.hpp"
#include "elf_kinds.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {
namespace {

constexpr std::uint32_t r_arm_jump_slot = 22;
constexpr std::uint32_t r_aarch64_jump_slot = 1026;
// One value does for both x86 kinds, as R_386_JMP_SLOT and R_X86_64_JUMP_SLOT share the number 7.
constexpr std::uint32_t r_x86_jump_slot = 7;

// None for an architecture whose stubs are not matched; extract_plt then returns an empty result,
// without even the .plt section.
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

// The pointer leads into the file's own section header table, not into a copy, so read_table can
// compare it with the result of another lookup. Null when no section has the type; of several, the
// first wins.
template <class elf_t>
const typename elf_t::Elf_Shdr* first_section_of_type(const elf_t& elf, std::uint32_t type,
                                                      const std::filesystem::path& path)
{
    for (const auto& section : take(elf.sections(), path)) {
        if (section.sh_type == type) {
            return &section;
        }
    }
    return nullptr;
}

std::string plt_name(std::string_view target)
{
    std::string name;
    name.reserve(target.size() + 4);
    name += target;
    name += "@plt";
    return name;
}

// Names the stubs by joining two facts on the GOT slot: the map says which stub jumps through a
// slot, and a relocation's offset says which symbol fills it. If the stub at 0x1020 uses slot
// 0x4018, a jump-slot relocation at 0x4018 against puts yields the target puts at 0x1020. Stubs
// are appended in relocation order, which extract_plt sorts afterwards.
template <class elf_t>
void collect_plt_stubs(const elf_t& elf, std::uint64_t relocation_section_index, std::uint32_t jump_slot,
                       const std::map<std::uint64_t, std::uint64_t>& stub_of_got, std::vector<plt_stub_t>& stubs,
                       const std::filesystem::path& path)
{
    const auto* section = take(elf.getSection(static_cast<std::uint32_t>(relocation_section_index)), path);
    // The relocation section's link names its symbol table, and that table's link in turn names
    // the strings.
    const auto* symbol_table = take(elf.getSection(section->sh_link), path);
    const llvm::StringRef strings = take(elf.getStringTableForSymtab(*symbol_table), path);
    const auto add = [&](std::uint32_t type, std::uint64_t offset, const auto& relocation) {
        if (type != jump_slot) {
            return;
        }
        const auto stub = stub_of_got.find(offset);
        if (stub == stub_of_got.end()) {
            return;
        }
        auto symbol = elf.getRelocationSymbol(relocation, symbol_table);
        // An LLVM error has to be consumed before it is destroyed, or builds with its checks
        // enabled abort. One bad symbol index costs only this stub, not the whole table.
        if (!symbol) {
            llvm::consumeError(symbol.takeError());
            return;
        }
        // Symbol index 0 means the relocation names no symbol, which LLVM reports as null rather
        // than as an error.
        if (*symbol == nullptr) {
            return;
        }
        auto name = (*symbol)->getName(strings);
        // A stub whose name cannot be read is kept without a target, because its address still
        // bounds the stub before it.
        if (!name) {
            llvm::consumeError(name.takeError());
            stubs.push_back({std::nullopt, stub->second});
            return;
        }
        stubs.push_back({std::string_view(name->data(), name->size()), stub->second});
    };
    if (section->sh_type == llvm::ELF::SHT_RELA) {
        for (const auto& relocation : take(elf.relas(*section), path)) {
            add(relocation.getType(elf.isMips64EL()), relocation.r_offset, relocation);
        }
    } else {
        for (const auto& relocation : take(elf.rels(*section), path)) {
            add(relocation.getType(elf.isMips64EL()), relocation.r_offset, relocation);
        }
    }
}

// Passed to with_elf as a callable, so that one body serves whichever ELF class and byte order the
// file has. Except for the path it holds references, and what it finds goes into the caller's
// collection; it must not outlive the call.
struct symbol_reader_t {
    const valid_section_map_t& sections;
    bool relocatable_kernel_module;
    const cancellation_callable_t& cancelled;
    name_demangler_t& names;
    collected_symbols_t& collected;
    std::filesystem::path path;

    template <class elf_t>
    void read_table(const elf_t& elf, const typename elf_t::Elf_Shdr* table)
    {
        // A table without file contents (a stripped image's, kept in a debug
        // file as NOBITS) holds no symbols.
        if (table == nullptr || table->sh_type == llvm::ELF::SHT_NOBITS) {
            return;
        }
        const auto symbols = take(elf.symbols(table), path);
        const llvm::StringRef strings = take(elf.getStringTableForSymtab(*table), path);
        const auto all_sections = take(elf.sections(), path);
        llvm::ArrayRef<typename elf_t::Elf_Word> extended_indexes;
        // A symbol's 16-bit section field cannot hold large indexes; those lie in a separate table
        // that links back to its symbol table. Only the one linked to this table fits its symbols.
        // Without one the array stays empty.
        for (const auto& section : all_sections) {
            if (section.sh_type == llvm::ELF::SHT_SYMTAB_SHNDX &&
                take(elf.getSection(section.sh_link), path) == table) {
                extended_indexes = take(elf.getSHNDXTable(section), path);
            }
        }
        const bool is_arm = elf.getHeader().e_machine == llvm::ELF::EM_ARM;
        const bool is_relocatable = elf.getHeader().e_type == llvm::ELF::ET_REL;
        for (const auto& symbol : symbols) {
            // Asked for each symbol, before any filter, so that a long table of skipped symbols
            // can be cancelled too.
            if (cancelled()) {
                throw cancel_exception_t();
            }
            const std::uint8_t elf_type = symbol.getType();
            if (elf_type == llvm::ELF::STT_SECTION) {
                continue;
            }
            const auto* symbol_section = take(
                elf.getSection(symbol, symbols, llvm::object::DataRegion<typename elf_t::Elf_Word>(extended_indexes)),
                path);
            if (symbol_section == nullptr) {
                continue; // undefined or absolute
            }
            // LLVM returns a pointer into the header array, so its distance from the start is the
            // section index, the key of the valid section map.
            const auto index = static_cast<std::uint64_t>(symbol_section - all_sections.begin());
            const auto valid = sections.find(index);
            if (valid == sections.end()) {
                continue;
            }
            const section_record_t& section = valid->second;
            // This stands before the mapping symbols are taken, so for a kernel module those
            // outside .text are dropped as well.
            if (relocatable_kernel_module && section.name() != ".text") {
                continue;
            }
            const llvm::StringRef name_ref = take(symbol.getName(strings), path);
            const std::string_view name(name_ref.data(), name_ref.size());
            std::uint64_t address = symbol.st_value;
            // In a relocatable file a symbol's value is an offset into its section: 0x40 in a
            // section at 0x1000 becomes 0x1040. In other files it is an address already.
            if (is_relocatable) {
                address += symbol_section->sh_addr;
            }
            const bool is_function = elf_type == llvm::ELF::STT_FUNC;
            // Bit 0 of an ARM function's address marks Thumb code and is no part of the address:
            // 0x8001 becomes 0x8000 with thumb set. The flag must be read before the bit is
            // cleared.
            const bool thumb = is_arm && is_function && (address & 1) != 0;
            if (is_arm && is_function) {
                address &= ~std::uint64_t{1};
            }
            // Mapping symbols mark where the kind of instructions changes and name no function.
            // They are set aside before the filter below, which could otherwise let them through
            // as labels.
            if (const std::optional<instruction_family_t> family = mapping_symbol_family(name)) {
                collected.mapping_symbols[section.index()].symbols.push_back({address, *family});
                continue;
            }
            const bool is_label = elf_type == llvm::ELF::STT_NOTYPE;
            const bool visible = symbol.getVisibility() != llvm::ELF::STV_HIDDEN;
            // Functions pass whatever their visibility; untyped symbols pass only as labels that
            // are not hidden and lie in executable sections. The containment test also keeps the
            // offset subtraction below from wrapping.
            if (!(is_function || (is_label && visible && section.is_executable())) || name == "__switch$$" ||
                (symbol.getBinding() == llvm::ELF::STB_WEAK && address == 0) || !section.contains(address)) {
                continue;
            }
            const std::uint64_t section_offset = address - section.address();
            // A label gets size 0 whatever the table says, so in emit_symbol_groups it cannot
            // outrank a sized function in its group.
            collected.symbols.push_back({section, name, names.demangle(name), address,
                                         is_label ? 0 : static_cast<std::uint64_t>(symbol.st_size), section_offset,
                                         section_offset + section.file_offset(),
                                         is_function ? symbol_type_t::function : symbol_type_t::unknown, thumb,
                                         is_label});
        }
    }

    template <class elf_t>
    void operator()(const elf_t& elf)
    {
        std::size_t count = collected.symbols.size();
        const auto* static_table = first_section_of_type(elf, llvm::ELF::SHT_SYMTAB, path);
        const auto* dynamic_table = first_section_of_type(elf, llvm::ELF::SHT_DYNSYM, path);
        // An entry size of zero would divide by zero here. The sum is an upper bound, as the
        // reader drops many entries: 0x180 bytes of 24-byte entries reserve room for 16.
        for (const auto* table : {static_table, dynamic_table}) {
            if (table != nullptr && table->sh_entsize != 0) {
                count += static_cast<std::size_t>(table->sh_size / table->sh_entsize);
            }
        }
        // The counts come from section sizes the ELF reader has checked
        // against the file.
        collected.symbols.reserve(count);
        // A symbol listed in both tables is collected twice, and the two entries meet again in one
        // group by their address. The static table is read first, so after the stable sort its
        // entry precedes the dynamic one and supplies the name when sizes are equal.
        read_table(elf, static_table);
        read_table(elf, dynamic_table);
    }
};

// Asks LLVM for each relocation and symbol table and discards the result; only the errors matter,
// which take raises. This tests a table as a whole, such as its entry size and its place in the
// file, and looks at no single entry.
template <class elf_t>
void validate(const elf_t& elf, const std::filesystem::path& path)
{
    for (const auto& section : take(elf.sections(), path)) {
        switch (section.sh_type) {
        case llvm::ELF::SHT_REL:
            (void)take(elf.rels(section), path);
            break;
        case llvm::ELF::SHT_RELA:
            (void)take(elf.relas(section), path);
            break;
        case llvm::ELF::SHT_SYMTAB:
        case llvm::ELF::SHT_DYNSYM:
            (void)take(elf.symbols(&section), path);
            break;
        default:
            break;
        }
    }
}

} // namespace

void validate_tables(const elf_file_t& file)
{
    const std::filesystem::path path = display_path(file.view());
    with_elf(file, [&](const auto& elf) { validate(elf, path); });
}

// Finds .plt, its relocations and .got.plt, has the target's instruction analysis locate the
// stubs, and then names them through the relocations. If only .plt is present, no stub is looked
// for and the whole section counts as header.
plt_section_and_symbols_t extract_plt(const elf_file_t& image, const instruction_analysis_context_t& target)
{
    plt_section_and_symbols_t plt;
    const std::optional<std::uint32_t> jump_slot = jump_slot_type(target.triple);
    if (!jump_slot) {
        return plt;
    }
    const std::filesystem::path path = display_path(image.view());
    std::optional<std::uint64_t> relocations;
    bool has_got = false;
    for (const llvm::object::SectionRef& section : image.object().sections()) {
        const llvm::StringRef name = take(section.getName(), path);
        if (name == ".plt") {
            const llvm::object::ELFSectionRef elf_section(section);
            plt.section.emplace(&image, section.getIndex(), std::string_view(name.data(), name.size()),
                                section.getAddress(), section.getSize(), elf_section.getOffset(),
                                elf_section.getFlags(), elf_section.getType());
        } else if (name == ".rel.plt" || name == ".rela.plt") {
            relocations = section.getIndex();
        } else if (name == ".got.plt") {
            has_got = true;
        }
        // All three may come in any order, so the search ends only when the last of them is found.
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
        // The analysis gives pairs of stub address and GOT slot; the map turns them round, since
        // relocations are looked up by slot. If two stubs share a slot, emplace keeps the first.
        std::map<std::uint64_t, std::uint64_t> stub_of_got;
        for (const auto& entry : entries) {
            VANTOR_ASSERT(entry.first >= section_start);
            VANTOR_ASSERT(entry.first < section_end);
            stub_of_got.emplace(entry.second, entry.first);
        }
        with_elf(image, [&](const auto& elf) {
            collect_plt_stubs(elf, *relocations, *jump_slot, stub_of_got, plt.stubs, path);
        });
        // Relocations need not follow the order of the stubs, yet the header size below and the
        // stub sizes in extract_symbols both rely on ascending addresses.
        std::stable_sort(plt.stubs.begin(), plt.stubs.end(),
                         [](const plt_stub_t& a, const plt_stub_t& b) { return a.address < b.address; });
    }

    if (plt.section) {
        const std::uint64_t section_end = plt.section->address() + plt.section->size();
        if (plt.stubs.empty()) {
            plt.header_size = plt.section->size();
        } else {
            // The header reaches to the first stub kept: with .plt at 0x1000 and that stub at
            // 0x1010 it is 0x10 bytes. An earlier stub that matched no relocation is counted into
            // it.
            const std::uint64_t prelude_end = plt.stubs.front().address;
            VANTOR_ASSERT(prelude_end <= section_end);
            plt.header_size = prelude_end - plt.section->address();
        }
    }
    return plt;
}

// Collects in a fixed order: the PLT header, the stubs, then the symbol tables of symbol_source.
// The final sort makes one list of them, in the order emit_symbol_groups needs.
collected_symbols_t extract_symbols(const elf_file_t& symbol_source, const valid_section_map_t& sections,
                                    bool relocatable_kernel_module, const plt_section_and_symbols_t& plt,
                                    const cancellation_callable_t& cancelled, name_demangler_t& names)
{
    collected_symbols_t collected;
    auto& symbols = collected.symbols;
    symbols.reserve(plt.stubs.size() + 1);

    // The header size is set only together with the section, which is why the assertion holds.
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
        if (cancelled()) {
            throw cancel_exception_t();
        }
        const section_record_t& section = *plt.section;
        const std::uint64_t section_end = section.address() + section.size();
        const std::uint64_t address = plt.stubs[i].address;
        // A stub has no size of its own and runs to the next one, the last to the section's end.
        // Stubs at 0x1010 and 0x1020 in a section ending at 0x1030 get 0x10 bytes each. An
        // unmatched stub between two others is counted into the one before it.
        const std::uint64_t end =
            i + 1 < plt.stubs.size() ? std::min(plt.stubs[i + 1].address, section_end) : section_end;
        // The stub's names are made for it, and so held and counted by the
        // image's demangler.
        std::string_view name;
        std::string_view unmangled_name;
        // Without a target both names stay empty, but the stub's range is still listed.
        if (const auto& target = plt.stubs[i].target) {
            name = names.hold(plt_name(*target));
            if (!target->empty()) {
                const std::string_view demangled = names.demangle(*target);
                // If demangling changes nothing, the unmangled name is the same held string, such
                // as puts@plt. Otherwise _Z3foov gives _Z3foov@plt and foo() (plt).
                unmangled_name = demangled != *target ? names.hold(std::string(demangled) + " (plt)") : name;
            }
        }
        const std::uint64_t section_offset = address - section.address();
        symbols.push_back({section, name, unmangled_name, address, end - address, section_offset,
                           section_offset + section.file_offset(), symbol_type_t::data, false, false});
    }

    with_elf(symbol_source, symbol_reader_t{sections, relocatable_kernel_module, cancelled, names, collected,
                                            display_path(symbol_source.view())});

    // Stability matters at equal addresses: PLT entries stay ahead of static symbols and those
    // ahead of dynamic ones, which decides the primary name between equal sizes.
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const extracted_symbol_t& a, const extracted_symbol_t& b) { return a.address < b.address; });
    // Each section's list may mix entries from both tables, so it is put in address order on its
    // own.
    for (auto& [index, mapping] : collected.mapping_symbols) {
        std::stable_sort(mapping.symbols.begin(), mapping.symbols.end(),
                         [](const mapping_symbol_t& a, const mapping_symbol_t& b) { return a.address < b.address; });
    }
    return collected;
}

} // namespace vantor::elfdwarf::detail
