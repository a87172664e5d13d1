#pragma once

// What the extraction steps that call LLVM share. Only the few sources that
// talk to LLVM include this header.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <llvm/Support/Error.h>
#include <llvm/TargetParser/Triple.h>
#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/MC/MCInstrAnalysis.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCObjectFileInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>

#include "analysis/images/image_metadata.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "core/types/input_hash.hpp"
#include "core/warning_tracker.hpp"
#include "elfdwarf/detail/bounded_demangle.hpp"
#include "elfdwarf/detail/dwarf_forms.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"
#include "elfdwarf/detail/extraction_records.hpp"
#include "elfdwarf/detail/fdes.hpp"
#include "elfdwarf/detail/frame_screen.hpp"
#include "elfdwarf/detail/inline_subroutines.hpp"
#include "elfdwarf/detail/symbol_groups.hpp"
#include "elfdwarf/file.hpp"
#include "elfdwarf/image_progress.hpp"
#include "dwarf/image_dwarf.hpp"

namespace vantor::elfdwarf::detail {

using analysis::images::basic_architecture_t;
using analysis::images::symbol_names_t;

inline constexpr const char* image_processing_title = "Program Image Processing";

// The value of an LLVM call that reports failures as an Expected; a failure
// becomes the image's exception_t with LLVM's text.
template <class value_t>
value_t take(llvm::Expected<value_t> value, const std::filesystem::path& path)
{
    if (!value) {
        throw exception_t(llvm::toString(value.takeError()), path);
    }
    return std::move(*value);
}

// LLVM is built without exceptions: nothing may be thrown through its
// frames. Its DWARF handlers therefore only record here, and the extraction
// checks after each LLVM call that can report.
class dwarf_diagnostics_t {
public:
    // LLVM warns once per bad entry, and each text differs by its offset: an
    // image of a few megabytes can hold millions of them.
    static constexpr std::uint64_t max_kept_warnings = 100;

    dwarf_diagnostics_t(warning_tracker_t& tracker, std::filesystem::path image_path)
        : tracker_(tracker), image_path_(std::move(image_path))
    {}
    dwarf_diagnostics_t(const dwarf_diagnostics_t&) = delete;
    dwarf_diagnostics_t& operator=(const dwarf_diagnostics_t&) = delete;
    // Reports the warnings that were not kept, however the extraction ends.
    ~dwarf_diagnostics_t();

    // The handlers given to a DWARF context; they never throw.
    std::function<void(llvm::Error)> error_handler();
    std::function<void(llvm::Error)> warning_handler();

    // Records an error met outside a handler (an Expected that failed).
    void record_error(llvm::Error error) noexcept;
    // Throws exception_t for the first error recorded, if any.
    void check() const;

    [[nodiscard]] const std::filesystem::path& image_path() const noexcept { return image_path_; }

private:
    warning_tracker_t& tracker_;
    std::filesystem::path image_path_;
    std::optional<std::string> first_error_;
    std::uint64_t warnings_seen_ = 0;
};

// The target's MC layer: the decoders of the image's instruction sets.
struct instruction_analysis_context_t {
    llvm::Triple triple;
    std::unique_ptr<const llvm::MCRegisterInfo> register_info;
    std::unique_ptr<const llvm::MCAsmInfo> asm_info;
    std::unique_ptr<const llvm::MCSubtargetInfo> primary_subtarget;
    std::unique_ptr<const llvm::MCSubtargetInfo> second_subtarget; // AArch32: the other instruction set
    std::unique_ptr<llvm::MCContext> context;
    std::unique_ptr<llvm::MCObjectFileInfo> object_file_info;
    std::unique_ptr<const llvm::MCDisassembler> disassemblers[2]; // A32 (or the only one), Thumb
    std::unique_ptr<const llvm::MCInstrInfo> instr_info;
    std::unique_ptr<const llvm::MCInstrAnalysis> instr_analysis;
    bool default_is_slot_0 = true;

    [[nodiscard]] const llvm::MCDisassembler& get_disassembler() const;
};

// The procedure-linkage stubs of a dynamically linked image.
struct plt_stub_t {
    std::optional<std::string_view> target; // the called symbol's name, in the image; none when unreadable
    std::uint64_t address = 0;
};
struct plt_section_and_symbols_t {
    std::optional<section_record_t> section;
    std::vector<plt_stub_t> stubs; // by address
    std::uint64_t header_size = 0;
};

// Checks the relocation and symbol tables of a file as a whole: LLVM's
// object-level accessors end the process on a damaged table, so none may
// reach them unchecked.
void validate_tables(const elf_file_t& file);

plt_section_and_symbols_t extract_plt(const elf_file_t& image, const instruction_analysis_context_t& target);

struct collected_symbols_t {
    std::vector<extracted_symbol_t> symbols; // by address
    mapping_symbol_table_t mapping_symbols;
};

collected_symbols_t extract_symbols(const elf_file_t& symbol_source, const valid_section_map_t& sections,
                                    bool relocatable_kernel_module, const plt_section_and_symbols_t& plt,
                                    const cancellation_callable_t& cancelled, name_demangler_t& names);

// The file names of the image's line tables. A name depends on the table
// and on the compilation directory of the unit that names it, and many units
// can name one table, each with a directory of its own: each name is formed
// once per (table, directory, file index), and only when asked for. The line
// step asks once per table for all its names; a call site asks for one.
// LLVM keeps one table per offset, so a table's address stands for its
// offset.
class line_file_names_t {
public:
    // Every file of the table, by index (uid none where no name can be
    // formed), as a unit with `compilation_dir` names it.
    const std::vector<source_file_uid_t>& all(source_file_table_t& source_files, const dwarf_line_table_t& table,
                                              const char* compilation_dir);
    // One file of the table, named the same way.
    source_file_uid_t one(source_file_table_t& source_files, const dwarf_line_table_t& table,
                          const char* compilation_dir, std::uint64_t index);

    // How many names were formed from table entries.
    [[nodiscard]] std::uint64_t names_formed() const noexcept { return names_formed_; }

    // The bytes of all names formed may reach this many; the names asked
    // for after that are no file. Unbounded until set.
    void set_byte_budget(std::uint64_t bytes) noexcept { byte_budget_ = bytes; }
    [[nodiscard]] bool over_budget() const noexcept { return bytes_formed_ > byte_budget_; }
    [[nodiscard]] std::uint64_t bytes_formed() const noexcept { return bytes_formed_; }

private:
    // Directories are told apart by address: units that name one string
    // share its names.
    struct table_key_t {
        const dwarf_line_table_t* table;
        const char* compilation_dir;
        bool operator==(const table_key_t&) const = default;
    };
    struct file_key_t {
        table_key_t table;
        std::uint64_t index;
        bool operator==(const file_key_t&) const = default;
    };
    struct key_hash_t {
        std::size_t operator()(const table_key_t& key) const noexcept;
        std::size_t operator()(const file_key_t& key) const noexcept;
    };

    source_file_uid_t form(source_file_table_t& source_files, const dwarf_line_table_t& table,
                           const char* compilation_dir, std::uint64_t index);

    std::unordered_map<table_key_t, std::vector<source_file_uid_t>, key_hash_t> tables_;
    std::unordered_map<file_key_t, source_file_uid_t, key_hash_t> files_;
    std::string name_;
    std::uint64_t names_formed_ = 0;
    std::uint64_t bytes_formed_ = 0;
    std::uint64_t byte_budget_ = ~std::uint64_t{0};
};

// The bytes of the file names that an image's line tables and call sites
// name may reach this many per byte of the file the DWARF is read from.
// Every name is formed from the table's entries and directories: thousands
// of entries of one byte in a directory of 4,000 bytes would otherwise cost
// 4,000 bytes each, in time and, for distinct names, in memory. Real
// compilers' tables name under a quarter of a byte of names per byte of the
// file: 0.14 to 0.23 for distribution debug files of 0.5 to 4 MB, 0.003 for
// a large C++ program built with line tables only.
inline constexpr std::uint64_t file_name_bytes_per_image_byte = 32;
inline constexpr const char* file_name_budget_message =
    "DWARF line tables name more file name bytes than the image's size allows";

// The lines of a function's own body: the line rows of the whole image.
struct line_context_t {
    source_file_table_t& source_files;
    image_dwarf_t* dwarf = nullptr;
    std::vector<line_row_t> rows; // ranges, by start
    std::size_t cursor = 0;
    line_file_names_t file_names;
    // What reading the tables cost: distinct tables read, rows taken from them.
    std::uint64_t tables_read = 0;
    std::uint64_t rows_read = 0;
};

void read_line_rows(line_context_t& lines, dwarf_diagnostics_t& diagnostics, const cancellation_callable_t& cancelled);

struct inline_extraction_caches_t;

// An attribute as LLVM's recursive look-up finds it: on the entry, else
// along its declaration and abstract-origin links. What an entry reached
// through a link holds (the attribute and its own two links) is read once;
// past a few links, the answer of every linked entry is kept, so a chain of
// links that many entries share is walked once.
class linked_attribute_t {
public:
    explicit linked_attribute_t(std::vector<llvm::dwarf::Attribute> attributes) : attributes_(std::move(attributes)) {}

    std::optional<dwarf_value_t> find(const dwarf_entry_t& entry, inline_extraction_caches_t& caches);

private:
    // What one entry holds of the walk: the attribute, else its links.
    struct own_t {
        std::optional<dwarf_value_t> value;
        dwarf_entry_t origin;
        dwarf_entry_t declaration;
    };
    own_t read_own(const dwarf_entry_t& entry, inline_extraction_caches_t& caches) const;
    const own_t& own_of(const dwarf_entry_t& entry, inline_extraction_caches_t& caches);
    std::optional<dwarf_value_t> find_remembered(const dwarf_entry_t& start, const own_t& start_own,
                                                 inline_extraction_caches_t& caches);

    struct answer_t {
        std::optional<dwarf_value_t> value;
        bool known = false; // false while its links are walked
    };
    std::vector<llvm::dwarf::Attribute> attributes_;
    std::unordered_map<dwarf_entry_t, own_t, dwarf_entry_hash_t> linked_;
    std::unordered_map<dwarf_entry_t, answer_t, dwarf_entry_hash_t> answers_;
};

// A subprogram's inline records as addresses, kept while functions at or
// above the address at hand may lie in it.
struct subprogram_inlines_t {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges; // its own, sorted and disjoint
    std::uint64_t end = 0;                                        // above all of them
    std::optional<std::vector<inline_record_t>> winners;          // winning_records, once read
    // Lies wholly below the functions still to come: its ranges and records
    // are gone, and it is not read again when an entry inside it is met.
    bool expired = false;

    [[nodiscard]] bool contains(std::uint64_t address) const;
};

// Where the walk up from an entry through its parents ends: at the first
// subprogram (the entry itself, if it is one), else at the top. Of the
// inlined subroutines on the way, not counting the end, the one nearest
// the end and the next one.
struct walk_end_t {
    dwarf_entry_t end;
    dwarf_entry_t outermost_inline;
    dwarf_entry_t second_inline;
};

// What inline extraction has resolved for an image, so that many functions,
// entries or links sharing one thing resolve it once.
struct inline_extraction_caches_t {
    explicit inline_extraction_caches_t(image_dwarf_t* reader) : dwarf(reader) {}

    image_dwarf_t* dwarf;
    linked_attribute_t linkage_names{{llvm::dwarf::DW_AT_MIPS_linkage_name, llvm::dwarf::DW_AT_linkage_name}};
    linked_attribute_t short_names{{llvm::dwarf::DW_AT_name}};
    linked_attribute_t declaration_lines{{llvm::dwarf::DW_AT_decl_line}};
    // The ranges an inlined subroutine borrows from the entry it completes
    // or its abstract origin, by that entry: many inlines may borrow from
    // one.
    std::unordered_map<dwarf_entry_t, std::optional<dwarf_address_ranges_t>, dwarf_entry_hash_t> borrowed_ranges;
    // What the outermost frame of a function reads of DWARF entries, by
    // entry: the declaration line of the outermost subprogram or inline,
    // and the call site of the one called from it.
    struct call_site_attributes_t {
        std::uint64_t file = 0;
        std::uint32_t line = 0;
    };
    std::unordered_map<dwarf_entry_t, std::uint32_t, dwarf_entry_hash_t> start_lines;
    std::unordered_map<dwarf_entry_t, call_site_attributes_t, dwarf_entry_hash_t> call_sites;
    // Every entry passed by a walk up, but subprograms.
    std::unordered_map<dwarf_entry_t, walk_end_t, dwarf_entry_hash_t> walk_ends;
    std::unordered_map<dwarf_entry_t, subprogram_inlines_t, dwarf_entry_hash_t> subprograms;
    // The subprograms by their end, lowest first.
    struct ends_later_t {
        bool operator()(const std::pair<std::uint64_t, dwarf_entry_t>& a,
                        const std::pair<std::uint64_t, dwarf_entry_t>& b) const noexcept
        {
            return a.first > b.first;
        }
    };
    std::priority_queue<std::pair<std::uint64_t, dwarf_entry_t>, std::vector<std::pair<std::uint64_t, dwarf_entry_t>>,
                        ends_later_t>
        expiry;

    walk_end_t walk_up(const dwarf_entry_t& from);
    subprogram_inlines_t& subprogram(const dwarf_entry_t& entry);
    // Forgets the subprograms that lie wholly below `address`.
    void expire(std::uint64_t address);
};

struct inline_extraction_context_t {
    source_file_table_t& source_files;
    // Lives with the DWARF, whose strings it views.
    inline_name_lookup_t names;
    // The image's DWARF (may be null).
    image_dwarf_t* dwarf = nullptr;
    // Call sites name files through the units' line tables: the names the
    // line step formed are taken over.
    line_file_names_t file_names;
    // By low pc; an invalid entry where two subprograms claim one address.
    input_map_t<std::uint64_t, dwarf_entry_t> subprogram_index;
    inline_extraction_caches_t caches{dwarf};
    bool extract_inlines = false;
};

inline_extraction_context_t build_inline_extraction_context(source_file_table_t& source_files,
                                                            inline_name_registry_t& names, image_dwarf_t* dwarf,
                                                            dwarf_diagnostics_t& diagnostics);

// The sorted inline records of the function symbol at `address` that lie
// within its `size` bytes.
std::vector<inline_record_t> extract_function_inlines(inline_extraction_context_t& inlines, std::uint64_t address,
                                                      std::uint64_t size, const std::filesystem::path& image_path,
                                                      dwarf_diagnostics_t& diagnostics);

// Where the outermost frame of LLVM's inlining information for an address
// places it (file names absolute, no function names), else where its line
// information places it, found without building the inner frames. A file
// LLVM names is interned as its name with '/' separators; a name longer
// than any path is no file.
struct frame_position_t {
    source_file_uid_t file = source_file_uid_t::none;
    std::uint32_t line = 0;       // of the row or the call site
    std::uint32_t start_line = 0; // where the outermost subprogram is declared
};
frame_position_t outermost_frame(inline_extraction_context_t& inlines, std::uint64_t address,
                                 std::uint64_t section_index);

// Everything the per-function analysis reads besides the function itself.
struct symbol_analysis_inputs_t {
    const elf_file_t& image;
    const std::filesystem::path& symbol_source_path;
    mapping_symbol_table_t& mapping_symbols;
    const instruction_analysis_context_t& target;
    line_context_t& lines;
    inline_extraction_context_t& inlines;
    instruction_family_t default_family;
    dwarf_diagnostics_t& diagnostics;
    // The image's demangling, whose budget pays for the names records copy.
    name_demangler_t& names;
};

// Writes one function: its symbol record and bytes, its regions and opcodes.
void analyse_symbols(symbol_analysis_inputs_t& inputs, const extracted_symbol_t& symbol, std::uint64_t emitted_size,
                     std::span<const alias_names_t> aliases, const fde_record_t* covering,
                     analysis::images::image_metadata_writer_t& writer);

} // namespace vantor::elfdwarf::detail
