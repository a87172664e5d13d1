// The image's DWARF as the extraction reads it: each read charged as LLVM
// reads it, before LLVM reads it.

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <unordered_map>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFCompileUnit.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/Support/Path.h>

#include "core/types/input_hash.hpp"
#include "llvm_dwarf.hpp"
#include "screen/dwarf_screen.hpp"

namespace vantor::elfdwarf::detail {

struct dwarf_unit_state_t {
    llvm::DWARFUnit* unit = nullptr;
    std::uint64_t offset = 0; // the unit's, in its section
    // In section order among the units the context lists; a unit met
    // otherwise comes after all of them.
    std::size_t order = 0;
    // Read once for the whole extraction.
    std::optional<const llvm::DWARFDebugLine::LineTable*> line_table;
    std::optional<const char*> compilation_dir;
    // The visits of all its entries, counted once.
    std::optional<std::uint64_t> entry_visits;
    // Whether LLVM's address map of the unit holds a range, once built:
    // LLVM builds a map that stays empty again, walking all the unit's
    // entries, on every look-up.
    std::optional<bool> map_holds_a_range;
};

struct dwarf_access_t {
    static llvm::DWARFDie die_of(const dwarf_entry_t& entry) { return entry.unit_->unit->getDIEAtIndex(entry.index_); }
    static dwarf_unit_state_t& state_of(const dwarf_entry_t& entry) { return *entry.unit_; }
    static dwarf_unit_state_t& state_of(const dwarf_unit_t& unit) { return *unit.state_; }
    static dwarf_unit_t unit(dwarf_unit_state_t& state) { return dwarf_unit_t(&state); }
    // An entry of `unit` as LLVM gives it.
    static dwarf_entry_t in_unit(dwarf_unit_state_t& unit, const llvm::DWARFDie& die)
    {
        if (!die.isValid()) {
            return {};
        }
        return {&unit, unit.unit->getDIEIndex(die)};
    }
};

namespace {

using access = dwarf_access_t;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

std::uint64_t saturating_times(std::uint64_t count, std::uint64_t factor)
{
    return count > ~std::uint64_t{0} / factor ? ~std::uint64_t{0} : count * factor;
}

} // namespace

// Entries -----------------------------------------------------------------

std::uint16_t dwarf_unit_t::version() const
{
    return state_->unit->getVersion();
}

bool dwarf_entry_t::is_null() const
{
    return access::die_of(*this).isNULL();
}

llvm::dwarf::Tag dwarf_entry_t::tag() const
{
    return access::die_of(*this).getTag();
}

bool dwarf_entry_t::has_children() const
{
    return access::die_of(*this).hasChildren();
}

bool dwarf_entry_t::is_subroutine() const
{
    return access::die_of(*this).isSubroutineDIE();
}

std::uint64_t dwarf_entry_t::offset() const
{
    return access::die_of(*this).getOffset();
}

// The entries a unit's entries link to by position lie in the same unit.
dwarf_entry_t dwarf_entry_t::parent() const
{
    return access::in_unit(*unit_, access::die_of(*this).getParent());
}

dwarf_entry_t dwarf_entry_t::first_child() const
{
    return access::in_unit(*unit_, access::die_of(*this).getFirstChild());
}

dwarf_entry_t dwarf_entry_t::sibling() const
{
    return access::in_unit(*unit_, access::die_of(*this).getSibling());
}

std::size_t dwarf_entry_hash_t::operator()(const dwarf_entry_t& entry) const noexcept
{
    return input_hash_t::combine(std::hash<const void*>{}(entry.unit_), input_hash_t{}(entry.index_));
}

// The reader --------------------------------------------------------------

struct image_dwarf_t::state_t {
    screened_dwarf_t screened;
    llvm::DWARFContext* context = nullptr;
    // The units the context lists, in its order: those of the info
    // sections, then those of the type sections, each part by offset where
    // the part comes from one section. Found by offset, as LLVM finds a
    // unit; the others by address.
    std::vector<dwarf_unit_state_t> listed;
    std::size_t listed_info_units = 0;
    std::deque<dwarf_unit_state_t> others;
    std::unordered_map<const llvm::DWARFUnit*, dwarf_unit_state_t*> by_unit;
    std::vector<dwarf_unit_t> units;
    // The unit looked up last: an entry's unit is mostly the one before.
    const llvm::DWARFUnit* last_unit = nullptr;
    dwarf_unit_state_t* last_state = nullptr;

    work_meter_t meter;
    // The range budget.
    static constexpr std::size_t no_unit = ~std::size_t{0};
    std::uint64_t range_entries_left = ~std::uint64_t{0};
    std::uint64_t range_entries_read = 0;
    std::size_t first_unit_over = no_unit;
    // Whether the units' extents, which LLVM reads for its first look-up
    // of a unit by address, fit the budgets (none: not yet charged).
    std::optional<bool> unit_extents_affordable;
    // The attribute budget.
    std::uint64_t attributes_left = ~std::uint64_t{0};
    std::uint64_t attribute_reads = 0;
    bool attributes_ran_out = false;

    dwarf_unit_state_t& state_of(llvm::DWARFUnit& unit)
    {
        if (&unit == last_unit) {
            return *last_state;
        }
        dwarf_unit_state_t* found = find_listed(unit, 0, listed_info_units);
        if (found == nullptr) {
            found = find_listed(unit, listed_info_units, listed.size());
        }
        if (found == nullptr) {
            // Units of several sections, or one the context does not list.
            const auto [it, added] = by_unit.try_emplace(&unit, nullptr);
            if (added) {
                const auto is_it = [&unit](const dwarf_unit_state_t& state) { return state.unit == &unit; };
                const auto in_list = std::find_if(listed.begin(), listed.end(), is_it);
                it->second = in_list != listed.end()
                                 ? &*in_list
                                 : &others.emplace_back(dwarf_unit_state_t{&unit, unit.getOffset(), listed.size()});
            }
            found = it->second;
        }
        last_unit = &unit;
        last_state = found;
        return *found;
    }
    dwarf_unit_state_t* find_listed(const llvm::DWARFUnit& unit, std::size_t first, std::size_t end)
    {
        const auto begin = listed.begin() + static_cast<std::ptrdiff_t>(first);
        const auto it =
            std::partition_point(begin, listed.begin() + static_cast<std::ptrdiff_t>(end),
                                 [&unit](const dwarf_unit_state_t& state) { return state.offset < unit.getOffset(); });
        return it != listed.begin() + static_cast<std::ptrdiff_t>(end) && it->unit == &unit ? &*it : nullptr;
    }
    dwarf_entry_t entry_of(const llvm::DWARFDie& die)
    {
        if (!die.isValid()) {
            return {};
        }
        return access::in_unit(state_of(*die.getDwarfUnit()), die);
    }

    [[nodiscard]] bool over(const dwarf_unit_state_t& unit) const
    {
        return first_unit_over != no_unit && unit.order >= first_unit_over;
    }

    bool charge_range_entries(const dwarf_unit_state_t& unit, std::uint64_t entries)
    {
        if (over(unit)) {
            return false;
        }
        // What is asked of LLVM is metered, read or not: an ask beyond the
        // budget is beyond the prediction too.
        meter.range_entries_read = saturating_add(meter.range_entries_read, entries);
        meter.check();
        if (entries > range_entries_left) {
            range_entries_left = 0;
            first_unit_over = std::min(first_unit_over, unit.order);
            return false;
        }
        range_entries_left -= entries;
        range_entries_read += entries;
        return true;
    }

    bool charge_attributes(std::uint64_t read)
    {
        attribute_reads = saturating_add(attribute_reads, read);
        meter.attribute_reads = saturating_add(meter.attribute_reads, read);
        meter.check();
        if (read > attributes_left) {
            attributes_left = 0;
            attributes_ran_out = true;
            return false;
        }
        attributes_left -= read;
        return true;
    }

    // As DWARFDie::find reads it: the declaration's specifications until
    // the attribute's, then the values before its own are stepped over.
    std::optional<llvm::DWARFFormValue> find(const llvm::DWARFDie& die, llvm::dwarf::Attribute attribute)
    {
        if (attributes_ran_out || !die.isValid()) {
            return std::nullopt;
        }
        const llvm::DWARFAbbreviationDeclaration* declaration = die.getAbbreviationDeclarationPtr();
        if (declaration == nullptr) {
            return std::nullopt;
        }
        const std::optional<std::uint32_t> index = declaration->findAttributeIndex(attribute);
        if (!charge_attributes(index ? 2 * std::uint64_t{*index} + 2 : declaration->getNumAttributes()) || !index) {
            return std::nullopt;
        }
        const llvm::DWARFUnit& unit = *die.getDwarfUnit();
        return declaration->getAttributeValueFromOffset(
            *index, declaration->getAttributeOffsetFromIndex(*index, die.getOffset(), unit), unit);
    }

    // As DWARFDie::getLowAndHighPC takes them, each look-up charged.
    std::optional<dwarf_address_range_t> low_and_high_pc(const llvm::DWARFDie& die)
    {
        const std::optional<llvm::object::SectionedAddress> low =
            llvm::dwarf::toSectionedAddress(find(die, llvm::dwarf::DW_AT_low_pc));
        if (!low || low->Address == llvm::dwarf::computeTombstoneAddress(die.getDwarfUnit()->getAddressByteSize())) {
            return std::nullopt;
        }
        const std::optional<llvm::DWARFFormValue> high = find(die, llvm::dwarf::DW_AT_high_pc);
        if (!high) {
            return std::nullopt;
        }
        if (const std::optional<std::uint64_t> address = high->getAsAddress()) {
            return dwarf_address_range_t{low->Address, *address};
        }
        if (const std::optional<std::uint64_t> size = high->getAsUnsignedConstant()) {
            return dwarf_address_range_t{low->Address, low->Address + *size};
        }
        return std::nullopt;
    }

    // What DWARFDie::getAddressRanges reads for the entry when LLVM reads it
    // itself, charged: the look-ups it makes (ours to learn them, then
    // LLVM's), and the list entries, given back for the range budget. None
    // when the attribute budget is spent.
    std::optional<std::uint64_t> charge_llvm_range_read(const llvm::DWARFDie& die)
    {
        if (die.isNULL()) {
            return 0;
        }
        const std::uint64_t before = attribute_reads;
        std::uint64_t entries = 1;
        if (!low_and_high_pc(die)) {
            const std::optional<llvm::DWARFFormValue> ranges = find(die, llvm::dwarf::DW_AT_ranges);
            entries = ranges ? range_list_entries(*die.getDwarfUnit(), *ranges) : 0;
        }
        if (attributes_ran_out || !charge_attributes(attribute_reads - before)) {
            return std::nullopt;
        }
        return entries;
    }

    // LLVM reads the entry's ranges: false when the budgets cannot hold it.
    bool afford_llvm_range_read(dwarf_unit_state_t& unit, const llvm::DWARFDie& die)
    {
        if (over(unit)) {
            return false;
        }
        const std::optional<std::uint64_t> entries = charge_llvm_range_read(die);
        return entries && charge_range_entries(unit, *entries);
    }

    // DWARFDie::getAddressRanges, each look-up and list charged as it is
    // read. None: over a budget.
    std::optional<llvm::Expected<llvm::DWARFAddressRangesVector>> ranges(const dwarf_entry_t& entry)
    {
        if (!entry.valid() || entry.is_null()) {
            return llvm::DWARFAddressRangesVector();
        }
        const dwarf_unit_state_t& unit = access::state_of(entry);
        if (over(unit) || attributes_ran_out) {
            return std::nullopt;
        }
        const llvm::DWARFDie die = access::die_of(entry);
        if (const std::optional<dwarf_address_range_t> pc = low_and_high_pc(die)) {
            if (!charge_range_entries(unit, 1)) {
                return std::nullopt;
            }
            return llvm::DWARFAddressRangesVector{{pc->low, pc->high}};
        }
        const std::optional<llvm::DWARFFormValue> value = find(die, llvm::dwarf::DW_AT_ranges);
        if (attributes_ran_out) {
            return std::nullopt;
        }
        if (!value) {
            return llvm::DWARFAddressRangesVector();
        }
        llvm::DWARFUnit& llvm_unit = *unit.unit;
        const std::optional<std::uint64_t> offset = value->getAsSectionOffset();
        if (!charge_range_entries(unit, offset ? range_list_entries(llvm_unit, *value) : unknown_range_list_entries) ||
            !offset) {
            return std::nullopt;
        }
        if (value->getForm() == llvm::dwarf::DW_FORM_rnglistx) {
            return llvm_unit.findRnglistFromIndex(static_cast<std::uint32_t>(*offset));
        }
        return llvm_unit.findRnglistFromOffset(*offset);
    }

    dwarf_entry_t unit_die(dwarf_unit_state_t& unit) { return access::in_unit(unit, unit.unit->getUnitDIE()); }

    // Visits are counted only where the meter is checked: the count walks
    // every entry of each unit once more. Range-list entries and attributes
    // are counted everywhere: they are the budgets'.
#ifdef VANTOR_WORK_METER
    static constexpr bool visits_counted = true;
#else
    static constexpr bool visits_counted = false;
#endif

    void visit(const llvm::DWARFDie& die)
    {
        if constexpr (visits_counted) {
            const llvm::DWARFAbbreviationDeclaration* declaration = die.getAbbreviationDeclarationPtr();
            meter.entry_visits += 1 + (declaration != nullptr ? declaration->getNumAttributes() : 0);
            meter.check();
        }
    }

    void visit_unit(dwarf_unit_state_t& unit)
    {
        if constexpr (visits_counted) {
            if (!unit.entry_visits) {
                std::uint64_t visits = 0;
                for (std::uint32_t index = 0; index < unit.unit->getNumDIEs(); ++index) {
                    const llvm::DWARFAbbreviationDeclaration* declaration =
                        unit.unit->getDIEAtIndex(index).getAbbreviationDeclarationPtr();
                    visits += 1 + (declaration != nullptr ? declaration->getNumAttributes() : 0);
                }
                unit.entry_visits = visits;
            }
            meter.entry_visits += *unit.entry_visits;
            meter.check();
        }
    }
};

std::uint64_t range_entry_budget(std::uint64_t input_bytes)
{
    // As many reads of every range the screen's whole budget could let the
    // entries claim as the extraction makes of each.
    const std::uint64_t claims = input_bytes / (work_per_claimed_range / dwarf_work_per_input_byte);
    return saturating_times(claims, work_meter_t::range_reads_per_claim);
}

std::uint64_t attribute_read_budget(std::uint64_t input_bytes)
{
    return saturating_times(input_bytes, attribute_reads_per_input_byte);
}

image_dwarf_t::image_dwarf_t(std::unique_ptr<state_t> state) : state_(std::move(state))
{}
image_dwarf_t::~image_dwarf_t() = default;

std::unique_ptr<image_dwarf_t> image_dwarf_t::screen(dwarf_file_t& file, dwarf_diagnostics_t& diagnostics,
                                                     std::uint64_t input_bytes)
{
    auto state = std::make_unique<state_t>();
    state->screened = screen_dwarf(*file.state().context, diagnostics, input_bytes);
    state->context = state->screened.context;
    // The extraction reads what the screen counted a fixed number of times
    // by design (work_meter_t), so the prediction is the screen's count
    // times that number.
    state->meter.predicted_range_entries =
        saturating_times(state->screened.range_claims, work_meter_t::range_reads_per_claim);
    state->meter.predicted_entry_visits =
        saturating_times(state->screened.attribute_visits, work_meter_t::visits_per_entry);
    state->meter.predicted_attribute_reads =
        saturating_times(state->screened.attribute_visits, work_meter_t::attribute_reads_per_entry);
    state->range_entries_left = range_entry_budget(input_bytes);
    state->attributes_left = attribute_read_budget(input_bytes);
    const auto listed = state->context->normal_units();
    state->listed.reserve(static_cast<std::size_t>(std::distance(listed.begin(), listed.end())));
    for (const auto& unit : listed) {
        state->listed.push_back({unit.get(), unit->getOffset(), state->listed.size()});
    }
    state->listed_info_units = state->context->getNormalUnitsVector().getNumInfoUnits();
    for (dwarf_unit_state_t& unit : state->listed) {
        if (unit.order < state->listed_info_units && !is_type_unit(*unit.unit)) {
            state->units.push_back(access::unit(unit));
        }
    }
    return std::unique_ptr<image_dwarf_t>(new image_dwarf_t(std::move(state)));
}

const std::vector<const char*>& image_dwarf_t::refusals() const noexcept
{
    return state_->screened.refusals;
}

std::uint64_t image_dwarf_t::deepest_nesting() const noexcept
{
    return state_->screened.deepest_nesting;
}

const std::vector<dwarf_unit_t>& image_dwarf_t::units() const noexcept
{
    return state_->units;
}

dwarf_entry_t image_dwarf_t::unit_entry(dwarf_unit_t unit)
{
    // LLVM's extraction of the unit's entries steps through each.
    const llvm::DWARFDie die = access::state_of(unit).unit->getUnitDIE(false);
    state_->visit_unit(access::state_of(unit));
    return access::in_unit(access::state_of(unit), die);
}

const dwarf_line_table_t* image_dwarf_t::line_table(dwarf_unit_t unit)
{
    dwarf_unit_state_t& state = access::state_of(unit);
    if (!state.line_table) {
        // LLVM finds the table by the unit entry's DW_AT_stmt_list: our
        // look-up learns whether there is one, then LLVM's is charged the
        // same. LLVM keeps each table it parsed.
        state.line_table = nullptr;
        const std::uint64_t before = state_->attribute_reads;
        const dwarf_entry_t entry = state_->unit_die(state);
        if (entry.valid() && state_->find(access::die_of(entry), llvm::dwarf::DW_AT_stmt_list) &&
            state_->charge_attributes(state_->attribute_reads - before)) {
            state.line_table = state_->context->getLineTableForUnit(state.unit);
        }
    }
    return table_handle(*state.line_table);
}

const char* image_dwarf_t::compilation_dir(dwarf_unit_t unit)
{
    // As DWARFUnit::getCompilationDir reads it.
    dwarf_unit_state_t& state = access::state_of(unit);
    if (!state.compilation_dir) {
        const dwarf_entry_t entry = state_->unit_die(state);
        const std::optional<dwarf_value_t> value =
            entry.valid() ? find(entry, llvm::dwarf::DW_AT_comp_dir) : std::nullopt;
        state.compilation_dir = value ? value->text : nullptr;
    }
    return *state.compilation_dir;
}

std::optional<dwarf_value_t> image_dwarf_t::find(const dwarf_entry_t& entry, llvm::dwarf::Attribute attribute)
{
    if (!entry.valid()) {
        return std::nullopt;
    }
    const std::optional<llvm::DWARFFormValue> value = state_->find(access::die_of(entry), attribute);
    if (!value) {
        return std::nullopt;
    }
    // Only a string's form is read as text: LLVM makes an error of any
    // other, which costs an allocation.
    dwarf_value_t read;
    read.number = value->getAsUnsignedConstant();
    if (value->isFormClass(llvm::DWARFFormValue::FC_String)) {
        read.text = llvm::dwarf::toString(value, nullptr);
    }
    return read;
}

dwarf_entry_t image_dwarf_t::referenced(const dwarf_entry_t& entry, llvm::dwarf::Attribute attribute)
{
    if (!entry.valid()) {
        return {};
    }
    const llvm::DWARFDie die = access::die_of(entry);
    const std::optional<llvm::DWARFFormValue> value = state_->find(die, attribute);
    return value ? state_->entry_of(die.getAttributeValueAsReferencedDie(*value)) : dwarf_entry_t();
}

std::optional<dwarf_address_range_t> image_dwarf_t::low_and_high_pc(const dwarf_entry_t& entry)
{
    return entry.valid() ? state_->low_and_high_pc(access::die_of(entry)) : std::nullopt;
}

std::optional<dwarf_address_ranges_t> image_dwarf_t::ranges(const dwarf_entry_t& entry,
                                                            const std::filesystem::path& image_path)
{
    auto read = state_->ranges(entry);
    if (!read) {
        return std::nullopt;
    }
    if (!*read) {
        throw exception_t(llvm::toString(read->takeError()), image_path);
    }
    dwarf_address_ranges_t ranges;
    ranges.reserve((*read)->size());
    for (const llvm::DWARFAddressRange& range : **read) {
        ranges.push_back({range.LowPC, range.HighPC});
    }
    return ranges;
}

std::optional<dwarf_address_ranges_t> image_dwarf_t::ranges_or_none(const dwarf_entry_t& entry)
{
    auto read = state_->ranges(entry);
    if (!read) {
        return std::nullopt;
    }
    dwarf_address_ranges_t ranges;
    if (!*read) {
        llvm::consumeError(read->takeError());
        return ranges;
    }
    ranges.reserve((*read)->size());
    for (const llvm::DWARFAddressRange& range : **read) {
        ranges.push_back({range.LowPC, range.HighPC});
    }
    return ranges;
}

bool image_dwarf_t::over(dwarf_unit_t unit) const
{
    return state_->over(access::state_of(unit));
}

dwarf_unit_t image_dwarf_t::unit_for_address(std::uint64_t address)
{
    if (!state_->unit_extents_affordable) {
        // LLVM's first look-up reads the ranges of every unit entry that
        // .debug_aranges does not cover: all are charged, in section order.
        state_->unit_extents_affordable = true;
        for (const dwarf_unit_t unit : state_->units) {
            dwarf_unit_state_t& state = access::state_of(unit);
            const llvm::DWARFDie unit_entry = state.unit->getUnitDIE();
            if (unit_entry.isValid() && !state_->afford_llvm_range_read(state, unit_entry)) {
                state_->unit_extents_affordable = false;
                break;
            }
        }
    }
    if (!*state_->unit_extents_affordable) {
        return {};
    }
    llvm::DWARFCompileUnit* unit = state_->context->getCompileUnitForCodeAddress(address);
    if (unit == nullptr) {
        return {};
    }
    dwarf_unit_state_t& state = state_->state_of(*unit);
    return state_->over(state) ? dwarf_unit_t() : access::unit(state);
}

dwarf_entry_t image_dwarf_t::subroutine_for_address(dwarf_unit_t unit, std::uint64_t address)
{
    dwarf_unit_state_t& state = access::state_of(unit);
    llvm::DWARFUnit& llvm_unit = *state.unit;
    if (state_->over(state)) {
        return {};
    }
    if (state.map_holds_a_range) {
        // A map that holds a range is built once.
        return *state.map_holds_a_range ? state_->entry_of(llvm_unit.getSubroutineForAddress(address))
                                        : dwarf_entry_t();
    }
    // LLVM's map is built from the subprograms and inlined subroutines
    // whose ranges are not empty, reading the ranges of each: they are
    // charged before LLVM builds it. A map that stays empty is never asked
    // for again: LLVM would build it again on every look-up. Whether it
    // holds a range is read here only when LLVM finds nothing. A unit whose
    // map the budgets cannot hold is asked no more either.
    state.map_holds_a_range = false;
    ++extraction_costs().address_map_walks;
    std::uint64_t entries = 0;
    for (std::uint32_t index = 0; index < llvm_unit.getNumDIEs(); ++index) {
        const llvm::DWARFDie die = llvm_unit.getDIEAtIndex(index);
        if (die.isSubroutineDIE()) {
            const std::optional<std::uint64_t> read = state_->charge_llvm_range_read(die);
            if (!read) {
                return {};
            }
            entries = saturating_add(entries, *read);
        }
    }
    if (!state_->charge_range_entries(state, entries)) {
        return {};
    }
    state_->visit_unit(state);
    const llvm::DWARFDie found = llvm_unit.getSubroutineForAddress(address);
    bool any = found.isValid();
    for (std::uint32_t index = 0; !any && index < llvm_unit.getNumDIEs(); ++index) {
        const llvm::DWARFDie die = llvm_unit.getDIEAtIndex(index);
        if (!die.isSubroutineDIE()) {
            continue;
        }
        ++extraction_costs().entries_visited;
        state_->visit(die);
        const auto read = ranges_or_none(access::in_unit(state, die));
        if (!read) {
            return {};
        }
        any = std::any_of(read->begin(), read->end(),
                          [](const dwarf_address_range_t& range) { return range.low != range.high; });
    }
    state.map_holds_a_range = any;
    return state_->entry_of(found);
}

void image_dwarf_t::visit(const dwarf_entry_t& entry)
{
    state_->visit(access::die_of(entry));
}

std::size_t image_dwarf_t::row_count(const dwarf_line_table_t& table)
{
    return llvm_table(table).Rows.size();
}

dwarf_line_row_t image_dwarf_t::row(const dwarf_line_table_t& table, std::size_t index)
{
    const llvm::DWARFDebugLine::Row& row = llvm_table(table).Rows[index];
    return {row.Address.Address, row.File, row.Line, row.EndSequence != 0};
}

std::optional<dwarf_line_row_t> image_dwarf_t::row_for_address(const dwarf_line_table_t& table, std::uint64_t address,
                                                               std::uint64_t section_index)
{
    const std::uint32_t found = llvm_table(table).lookupAddress({address, section_index});
    if (found == static_cast<std::uint32_t>(-1)) {
        return std::nullopt;
    }
    return row(table, found);
}

std::optional<std::uint64_t> image_dwarf_t::last_file_index(const dwarf_line_table_t& table)
{
    return llvm_table(table).Prologue.getLastValidFileIndex();
}

namespace {

// No file has a longer path (PATH_MAX).
constexpr std::size_t max_file_name_length = 4096;

std::size_t bounded_length(const char* text) noexcept
{
    return text != nullptr ? ::strnlen(text, max_file_name_length + 1) : 0;
}

bool is_absolute(const char* text, std::size_t length)
{
    const llvm::StringRef path(text, length);
    return llvm::sys::path::is_absolute(path, llvm::sys::path::Style::posix) ||
           llvm::sys::path::is_absolute(path, llvm::sys::path::Style::windows);
}

// Whether the name of file `index`, as LLVM forms it, stays within
// max_file_name_length: the file's name, then its directory unless the name
// is absolute, then the compilation directory unless either is absolute.
bool file_name_fits(const llvm::DWARFDebugLine::Prologue& prologue, const char* compilation_dir, std::uint64_t index)
{
    if (!prologue.hasFileAtIndex(index)) {
        return true; // LLVM forms no name
    }
    const llvm::DWARFDebugLine::FileNameEntry& entry = prologue.getFileNameEntry(index);
    const char* name = llvm::dwarf::toString(entry.Name, nullptr);
    std::size_t length = bounded_length(name);
    if (length > max_file_name_length || name == nullptr || is_absolute(name, length)) {
        return length <= max_file_name_length;
    }
    const auto& directories = prologue.IncludeDirectories;
    const std::uint64_t directory_index = prologue.getVersion() >= 5 ? entry.DirIdx : entry.DirIdx - 1;
    const char* directory = (prologue.getVersion() >= 5 || entry.DirIdx != 0) && directory_index < directories.size()
                                ? llvm::dwarf::toString(directories[directory_index], nullptr)
                                : nullptr;
    const std::size_t directory_length = bounded_length(directory);
    length += directory_length + 1;
    if (length > max_file_name_length || (directory != nullptr && is_absolute(directory, directory_length))) {
        return length <= max_file_name_length;
    }
    return length + bounded_length(compilation_dir) + 1 <= max_file_name_length;
}

} // namespace

bool image_dwarf_t::file_name(const dwarf_line_table_t& table, const char* compilation_dir, std::uint64_t index,
                              std::string& name)
{
    const llvm::DWARFDebugLine::Prologue& prologue = llvm_table(table).Prologue;
    return file_name_fits(prologue, compilation_dir, index) &&
           prologue.getFileNameByIndex(index, compilation_dir != nullptr ? compilation_dir : "",
                                       llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name,
                                       llvm::sys::path::Style::native);
}

const work_meter_t& image_dwarf_t::meter() const noexcept
{
    return state_->meter;
}

bool image_dwarf_t::ranges_ran_out() const noexcept
{
    return state_->first_unit_over != state_t::no_unit;
}

bool image_dwarf_t::attributes_ran_out() const noexcept
{
    return state_->attributes_ran_out;
}

std::uint64_t image_dwarf_t::range_entries_read() const noexcept
{
    return state_->range_entries_read;
}

std::uint64_t image_dwarf_t::attribute_reads() const noexcept
{
    return state_->attribute_reads;
}

// Files --------------------------------------------------------------------

dwarf_file_t::dwarf_file_t(std::unique_ptr<state_t> state) : state_(std::move(state))
{}
dwarf_file_t::~dwarf_file_t() = default;

std::unique_ptr<dwarf_file_t> dwarf_file_t::open(const elf_file_t& file, dwarf_diagnostics_t& diagnostics)
{
    auto state = std::make_unique<state_t>();
    state->context =
        llvm::DWARFContext::create(file.object(), llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr,
                                   std::string(), diagnostics.error_handler(), diagnostics.warning_handler(), false);
    return std::unique_ptr<dwarf_file_t>(new dwarf_file_t(std::move(state)));
}

} // namespace vantor::elfdwarf::detail
