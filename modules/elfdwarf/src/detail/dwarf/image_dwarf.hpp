#pragma once

// The one way the extraction reads DWARF. LLVM's DWARF readers live behind
// this interface, in the only target of the module that sees their headers;
// nothing else can name them (the build hides the headers from the rest, and
// a test reads the module's sources for their names).
//
// What it costs LLVM to answer depends on the input for every read here: an
// attribute looked up steps through the entry's declaration, an entry's
// ranges are up to three such look-ups and a whole range list, a unit's line
// table and compilation directory are look-ups on its unit entry, an
// address map reads the ranges of every subroutine of a unit. Each is
// charged to the image's meter and budgets as LLVM reads it, before LLVM
// reads it, and what may be asked again is kept: a unit's line table and
// compilation directory are read once for the whole extraction. Moving
// from an entry to its parent, first child or next sibling, and its tag,
// cost LLVM the same for any input (the unit's entries are extracted once,
// and charged then), so entries answer those themselves.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <llvm/BinaryFormat/Dwarf.h>

#include "analysis/images/image_metadata.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"
#include "elfdwarf/detail/fdes.hpp"
#include "elfdwarf/file.hpp"

namespace vantor::elfdwarf::detail {

class dwarf_diagnostics_t;
class image_dwarf_t;
struct dwarf_unit_state_t;
// Between entries and LLVM's own; defined by the reader's sources alone.
struct dwarf_access_t;
// A line table as LLVM parsed it; only the reader looks inside.
struct dwarf_line_table_t;

// A unit of the DWARF the reader reads, or none.
class dwarf_unit_t {
public:
    dwarf_unit_t() = default;

    [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }
    [[nodiscard]] std::uint16_t version() const;

    friend bool operator==(const dwarf_unit_t&, const dwarf_unit_t&) = default;

private:
    friend struct dwarf_access_t;
    friend class dwarf_entry_t;
    explicit dwarf_unit_t(dwarf_unit_state_t* state) : state_(state) {}

    dwarf_unit_state_t* state_ = nullptr;
};

// An entry of a unit, or none. Entries stay valid while the reader lives.
class dwarf_entry_t {
public:
    dwarf_entry_t() = default;

    [[nodiscard]] bool valid() const noexcept { return unit_ != nullptr; }
    // The entry that ends a list of children.
    [[nodiscard]] bool is_null() const;
    // Whether its abbreviation code names a declaration.
    [[nodiscard]] bool has_declaration() const;
    [[nodiscard]] llvm::dwarf::Tag tag() const;
    [[nodiscard]] bool has_children() const;
    // A subprogram or an inlined subroutine.
    [[nodiscard]] bool is_subroutine() const;
    [[nodiscard]] dwarf_entry_t parent() const;
    [[nodiscard]] dwarf_entry_t first_child() const;
    [[nodiscard]] dwarf_entry_t sibling() const;
    [[nodiscard]] std::uint64_t offset() const;
    [[nodiscard]] dwarf_unit_t unit() const { return dwarf_unit_t(unit_); }

    friend bool operator==(const dwarf_entry_t&, const dwarf_entry_t&) = default;

private:
    friend struct dwarf_access_t;
    friend struct dwarf_entry_hash_t;
    dwarf_entry_t(dwarf_unit_state_t* unit, std::uint32_t index) : unit_(unit), index_(index) {}

    dwarf_unit_state_t* unit_ = nullptr;
    std::uint32_t index_ = 0;
};

struct dwarf_entry_hash_t {
    std::size_t operator()(const dwarf_entry_t& entry) const noexcept;
};

// An attribute's value as a look-up read it: its number where its form is
// a constant, its text where it is a string that resolves.
struct dwarf_value_t {
    std::optional<std::uint64_t> number;
    const char* text = nullptr;
};

struct dwarf_address_range_t {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};
using dwarf_address_ranges_t = std::vector<dwarf_address_range_t>;

struct dwarf_line_row_t {
    std::uint64_t address = 0;
    std::uint64_t file = 0;
    std::uint32_t line = 0;
    bool end_sequence = false;
};

// One ELF file's DWARF as LLVM reads it, before anything of it is screened.
class dwarf_file_t {
public:
    // LLVM would look for a split-DWARF package by the name given here (the
    // file's name plus ".dwp" when it is empty); the screen keeps it from
    // ever looking, as split units are read as their skeletons. The file's
    // relocation sections must have been screened.
    static std::unique_ptr<dwarf_file_t> open(const elf_file_t& file, dwarf_diagnostics_t& diagnostics);
    ~dwarf_file_t();

    struct state_t;
    [[nodiscard]] state_t& state() const noexcept { return *state_; }

private:
    explicit dwarf_file_t(std::unique_ptr<state_t> state);
    std::unique_ptr<state_t> state_;
};

// The frame records of the image (and of its debug file, whose sections are
// used only where the image's are empty), sorted and without overlaps. Each
// frame section is screened, then read once whole.
std::vector<fde_record_t> extract_fdes(dwarf_file_t& image, dwarf_file_t* debug_file,
                                       analysis::images::basic_architecture_t architecture,
                                       const std::filesystem::path& image_path);

// The screened DWARF of one image, with what reading it costs.
//
// Every look-up of an attribute is charged with what LLVM's look-up reads
// of the entry's declaration (the attributes before the one it takes,
// twice: it searches the declaration, then steps over their values; all of
// them when the entry has none), to the image's attribute budget (a fixed
// number per byte of the file the DWARF is read from): once it is spent,
// nothing more is looked up, and what asked goes without. A look-up that
// LLVM makes on its own (the line table's offset, the ranges that build its
// address maps) is charged as ours first, then once more for LLVM's.
//
// Every read of an entry's ranges, this extraction's own and those LLVM
// makes for its address maps, is charged first with the list entries LLVM
// reads for it, at the offset it reads them, to the range budget: the
// screen counts which lists the entries name before anything is read, and
// an entry whose ranges the count placed wrongly would otherwise be read on
// every use unbounded. The unit whose read runs out of it, and every unit
// after it in section order, is read no further.
//
// Both are metered beside the screen's prediction (work_meter_t), checked on
// every charge.
class image_dwarf_t {
public:
    struct state_t;

    // Screens `file`, whose file is `input_bytes` long: what LLVM cannot
    // read, or cannot read within the image's budget, is hidden from the
    // reader (see the screen). `file` must outlive the reader.
    static std::unique_ptr<image_dwarf_t> screen(dwarf_file_t& file, dwarf_diagnostics_t& diagnostics,
                                                 std::uint64_t input_bytes);
    ~image_dwarf_t();

    // What the screen refused, in unit order, and the deepest nesting of
    // the entries the reader may read.
    [[nodiscard]] const std::vector<const char*>& refusals() const noexcept;
    [[nodiscard]] std::uint64_t deepest_nesting() const noexcept;

    // The units of code (not of types) of the info sections, in order.
    [[nodiscard]] const std::vector<dwarf_unit_t>& units() const noexcept;
    // The unit's first entry, all its entries extracted (LLVM steps through
    // every one: counted as a visit of each); none when it has none.
    dwarf_entry_t unit_entry(dwarf_unit_t unit);

    // The unit's line table and compilation directory, read once; none
    // when the unit names no table, LLVM cannot read it, or the budget is
    // spent.
    const dwarf_line_table_t* line_table(dwarf_unit_t unit);
    const char* compilation_dir(dwarf_unit_t unit);

    // The entry's attribute, without following links.
    std::optional<dwarf_value_t> find(const dwarf_entry_t& entry, llvm::dwarf::Attribute attribute);
    // The entry an attribute of the entry refers to.
    dwarf_entry_t referenced(const dwarf_entry_t& entry, llvm::dwarf::Attribute attribute);

    // The entry's low and high pc where LLVM takes them as its one range.
    std::optional<dwarf_address_range_t> low_and_high_pc(const dwarf_entry_t& entry);
    // The entry's ranges as LLVM gives them, or none when its unit is over
    // the budget, or a look-up on the way is. LLVM's failure is thrown as
    // the image's exception_t, with `image_path`.
    std::optional<dwarf_address_ranges_t> ranges(const dwarf_entry_t& entry, const std::filesystem::path& image_path);
    // The same, LLVM's failure read as no range.
    std::optional<dwarf_address_ranges_t> ranges_or_none(const dwarf_entry_t& entry);
    [[nodiscard]] bool over(dwarf_unit_t unit) const;

    // The unit whose extent holds the address (LLVM's first look-up reads
    // the extent of every unit entry .debug_aranges does not cover), none
    // from a unit over the budget.
    dwarf_unit_t unit_for_address(std::uint64_t address);
    // The innermost subroutine of the unit whose ranges hold the address,
    // from LLVM's address map of the unit: none from a unit whose
    // subroutines give no range, which is never walked again.
    dwarf_entry_t subroutine_for_address(dwarf_unit_t unit, std::uint64_t address);

    // Counts a visit of the entry with its declaration's attributes, where
    // the meter is checked (a walk of ours over entries).
    void visit(const dwarf_entry_t& entry);

    // Line tables. The rows by index; the row for an address as LLVM looks
    // it up; the highest file index of the table.
    [[nodiscard]] static std::size_t row_count(const dwarf_line_table_t& table);
    [[nodiscard]] static dwarf_line_row_t row(const dwarf_line_table_t& table, std::size_t index);
    [[nodiscard]] static std::optional<dwarf_line_row_t>
    row_for_address(const dwarf_line_table_t& table, std::uint64_t address, std::uint64_t section_index);
    [[nodiscard]] static std::optional<std::uint64_t> last_file_index(const dwarf_line_table_t& table);
    // The name of file `index` of the table as a unit whose compilation
    // directory is `compilation_dir` names it: absolute, in the native
    // style. False where LLVM forms none, or where it would be longer than
    // any path: many entries of a table can share one long directory, and
    // forming each name would cost its length again.
    static bool file_name(const dwarf_line_table_t& table, const char* compilation_dir, std::uint64_t index,
                          std::string& name);

    // What the reads of this image came to, beside the screen's prediction.
    [[nodiscard]] const work_meter_t& meter() const noexcept;
    [[nodiscard]] bool ranges_ran_out() const noexcept;
    [[nodiscard]] bool attributes_ran_out() const noexcept;
    // Range-list entries charged, and attributes looked up, within the
    // budgets.
    [[nodiscard]] std::uint64_t range_entries_read() const noexcept;
    [[nodiscard]] std::uint64_t attribute_reads() const noexcept;

private:
    explicit image_dwarf_t(std::unique_ptr<state_t> state);
    std::unique_ptr<state_t> state_;
};

// The range-list entries the extraction may read for a file of
// `input_bytes` bytes, and the attributes its look-ups may read.
std::uint64_t range_entry_budget(std::uint64_t input_bytes);
std::uint64_t attribute_read_budget(std::uint64_t input_bytes);

// The warnings of an image whose DWARF asks more than its budgets hold (the
// screen's refusals name them too).
inline constexpr const char* range_budget_message =
    "DWARF unit entries claim more address ranges than the image's size allows";
inline constexpr const char* attribute_budget_message =
    "DWARF unit entries hold more attributes than the image's size allows";

// The attribute reads a look-up may make, per byte of the file the DWARF is
// read from. Real compilers' output reads well under one per byte: most
// entries are never asked, and those asked hold a handful of attributes.
inline constexpr std::uint64_t attribute_reads_per_input_byte = 64;

} // namespace vantor::elfdwarf::detail
