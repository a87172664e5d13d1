// Inlined subroutines read from the DWARF entries below a function's
// subprogram entry.

#include <algorithm>
#include <array>
#include <utility>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFCompileUnit.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>

#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {

std::size_t entry_key_hash_t::operator()(const entry_key_t& key) const noexcept
{
    return input_hash_t::combine(std::hash<const void*>{}(key.section), input_hash_t{}(key.offset));
}

entry_key_t key_of(const llvm::DWARFDie& die)
{
    return {&die.getDwarfUnit()->getInfoSection(), die.getOffset()};
}

std::optional<llvm::DWARFFormValue> attribute_reads_t::find(const llvm::DWARFDie& die,
                                                            llvm::dwarf::Attribute attribute, work_meter_t& meter)
{
    // As DWARFDie::find reads it: the declaration's specifications until
    // the attribute's, then the values before its own are stepped over.
    if (ran_out_ || !die.isValid()) {
        return std::nullopt;
    }
    const llvm::DWARFAbbreviationDeclaration* declaration = die.getAbbreviationDeclarationPtr();
    if (declaration == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> index = declaration->findAttributeIndex(attribute);
    const std::uint64_t read = index ? 2 * std::uint64_t{*index} + 2 : declaration->getNumAttributes();
    reads_ += read;
    meter.attribute_reads += read;
#ifdef VANTOR_WORK_METER
    meter.check();
#endif
    if (read > left_) {
        left_ = 0;
        ran_out_ = true;
        return std::nullopt;
    }
    left_ -= read;
    if (!index) {
        return std::nullopt;
    }
    const llvm::DWARFUnit& unit = *die.getDwarfUnit();
    return declaration->getAttributeValueFromOffset(
        *index, declaration->getAttributeOffsetFromIndex(*index, die.getOffset(), unit), unit);
}

llvm::DWARFDie attribute_reads_t::referenced(const llvm::DWARFDie& die, llvm::dwarf::Attribute attribute,
                                            work_meter_t& meter)
{
    if (const std::optional<llvm::DWARFFormValue> value = find(die, attribute, meter)) {
        return die.getAttributeValueAsReferencedDie(*value);
    }
    return {};
}

linked_attribute_t::own_t linked_attribute_t::read_own(const llvm::DWARFDie& die,
                                                       inline_extraction_caches_t& caches) const
{
    // DWARFDie::find of a list takes the first attribute the entry has.
    own_t own;
    for (const auto attribute : attributes_) {
        if ((own.value = caches.find(die, attribute))) {
            return own;
        }
    }
    own.origin = caches.referenced(die, llvm::dwarf::DW_AT_abstract_origin);
    own.declaration = caches.referenced(die, llvm::dwarf::DW_AT_specification);
    return own;
}

const linked_attribute_t::own_t& linked_attribute_t::own_of(const llvm::DWARFDie& die,
                                                            inline_extraction_caches_t& caches)
{
    // An entry that others link to is read once, however many link to it.
    const auto [it, inserted] = linked_.try_emplace(key_of(die));
    if (inserted) {
        it->second = read_own(die, caches);
    }
    return it->second;
}

std::optional<llvm::DWARFFormValue> linked_attribute_t::find(const llvm::DWARFDie& start,
                                                             inline_extraction_caches_t& caches)
{
    // Compilers link an entry to one or two others: such walks go as
    // findRecursively goes, without remembering anything. A walk that
    // meets more entries is left to the one that remembers.
    constexpr std::size_t plain_walk_entries = 4;
    if (!start.isValid()) {
        return std::nullopt;
    }
    const own_t start_own = read_own(start, caches);
    std::array<llvm::DWARFDie, plain_walk_entries> pending;
    std::array<llvm::DWARFDie, plain_walk_entries> seen;
    std::size_t pending_count = 0;
    std::size_t seen_count = 0;
    pending[pending_count++] = start;
    seen[seen_count++] = start;
    while (pending_count > 0) {
        const llvm::DWARFDie die = pending[--pending_count];
        if (!die.isValid()) {
            continue;
        }
        const own_t& own = die == start ? start_own : own_of(die, caches);
        if (own.value) {
            return own.value;
        }
        for (const llvm::DWARFDie& linked : {own.origin, own.declaration}) {
            if (!linked.isValid() || std::find(seen.begin(), seen.begin() + seen_count, linked) != seen.begin() + seen_count) {
                continue;
            }
            if (seen_count == plain_walk_entries) {
                return find_remembered(start, start_own, caches);
            }
            ++extraction_costs().reference_steps;
            seen[seen_count++] = linked;
            pending[pending_count++] = linked;
        }
    }
    return std::nullopt;
}

std::optional<llvm::DWARFFormValue> linked_attribute_t::find_remembered(const llvm::DWARFDie& start,
                                                                        const own_t& start_own,
                                                                        inline_extraction_caches_t& caches)
{
    // The walk keeps its own stack: a chain of links is as long as the input
    // makes it. A frame looks at its entry, then waits for the answer of the
    // declaration it completes, then of its abstract origin (the order in
    // which findRecursively takes them); `answer` is the answer of the frame
    // that finished last.
    enum class stage_t { entry, declaration, origin };
    struct frame_t {
        llvm::DWARFDie die;
        own_t own;
        answer_t* remembered; // null for the entry asked about: it is met once per walk of its tree
        stage_t stage;
    };
    std::vector<frame_t> frames;
    std::optional<llvm::DWARFFormValue> answer;
    const auto finish = [&](std::optional<llvm::DWARFFormValue> value) {
        if (frames.back().remembered != nullptr) {
            *frames.back().remembered = {value, true};
        }
        answer = std::move(value);
        frames.pop_back();
    };
    // Follows a link: true when the linked entry must be walked, else
    // `answer` holds what is known of it. An entry still being walked lies
    // on a cycle, which adds nothing.
    const auto follow = [&](const llvm::DWARFDie& linked) {
        answer.reset();
        if (!linked.isValid()) {
            return false;
        }
        ++extraction_costs().reference_steps;
        const auto [it, inserted] = answers_.try_emplace(key_of(linked));
        if (!inserted) {
            if (it->second.known) {
                answer = it->second.value;
            }
            return false;
        }
        // Its answer is kept: what it holds is read here at most once, and
        // taken from the plain walks' when they have read it.
        const auto plain = linked_.find(key_of(linked));
        frames.push_back(
            {linked, plain != linked_.end() ? plain->second : read_own(linked, caches), &it->second, stage_t::entry});
        return true;
    };
    frames.push_back({start, start_own, nullptr, stage_t::entry});
    while (!frames.empty()) {
        frame_t& frame = frames.back();
        switch (frame.stage) {
        case stage_t::entry:
            frame.stage = stage_t::declaration;
            if (frame.own.value) {
                finish(frame.own.value);
                continue;
            }
            if (follow(frame.own.declaration)) {
                continue;
            }
            [[fallthrough]];
        case stage_t::declaration:
            if (answer) {
                finish(std::move(answer));
                continue;
            }
            frame.stage = stage_t::origin;
            if (follow(frame.own.origin)) {
                continue;
            }
            [[fallthrough]];
        case stage_t::origin:
            finish(std::move(answer));
        }
    }
    return answer;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

} // namespace

range_reads_t::range_reads_t(llvm::DWARFContext& context, std::uint64_t entry_budget) : entries_left_(entry_budget)
{
    std::size_t index = 0;
    for (const auto& unit : context.normal_units()) {
        unit_order_.emplace(unit.get(), index++);
    }
}

std::size_t range_reads_t::index_of(const llvm::DWARFUnit& unit) const
{
    const auto found = unit_order_.find(&unit);
    return found != unit_order_.end() ? found->second : unit_order_.size();
}

bool range_reads_t::over(const llvm::DWARFUnit& unit) const
{
    return first_unit_over_ != no_unit && index_of(unit) >= first_unit_over_;
}

std::uint64_t range_reads_t::entries_of(const llvm::DWARFDie& die)
{
    // As DWARFDie::getAddressRanges reads them.
    if (die.isNULL()) {
        return 0;
    }
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint64_t section_index = 0;
    if (die.getLowAndHighPC(low, high, section_index)) {
        return 1;
    }
    const std::optional<llvm::DWARFFormValue> ranges = die.find(llvm::dwarf::DW_AT_ranges);
    return ranges ? range_list_entries(*die.getDwarfUnit(), *ranges) : 0;
}

bool range_reads_t::charge(const llvm::DWARFUnit& unit, std::uint64_t entries)
{
    if (over(unit)) {
        return false;
    }
    // What is asked of LLVM is metered, read or not: an ask beyond the
    // budget is beyond the prediction too.
    meter.range_entries_read = saturating_add(meter.range_entries_read, entries);
    meter.check();
    if (entries > entries_left_) {
        entries_left_ = 0;
        first_unit_over_ = std::min(first_unit_over_, index_of(unit));
        return false;
    }
    entries_left_ -= entries;
    entries_read_ += entries;
    return true;
}

bool range_reads_t::charge(const llvm::DWARFDie& die)
{
    const llvm::DWARFUnit& unit = *die.getDwarfUnit();
    return !over(unit) && charge(unit, entries_of(die));
}

std::optional<llvm::Expected<llvm::DWARFAddressRangesVector>> range_reads_t::read_expected(const llvm::DWARFDie& die)
{
    // DWARFDie::getAddressRanges, each value looked up once for the charge
    // and the read together.
    if (die.isNULL()) {
        return llvm::DWARFAddressRangesVector();
    }
    llvm::DWARFUnit& unit = *die.getDwarfUnit();
    if (over(unit)) {
        return std::nullopt;
    }
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint64_t section_index = 0;
    if (die.getLowAndHighPC(low, high, section_index)) {
        if (!charge(unit, 1)) {
            return std::nullopt;
        }
        return llvm::DWARFAddressRangesVector{{low, high, section_index}};
    }
    const std::optional<llvm::DWARFFormValue> value = die.find(llvm::dwarf::DW_AT_ranges);
    if (!value) {
        return llvm::DWARFAddressRangesVector();
    }
    const std::optional<std::uint64_t> offset = value->getAsSectionOffset();
    if (!charge(unit, offset ? range_list_entries(unit, *value) : unknown_range_list_entries) || !offset) {
        return std::nullopt;
    }
    if (value->getForm() == llvm::dwarf::DW_FORM_rnglistx) {
        return unit.findRnglistFromIndex(static_cast<std::uint32_t>(*offset));
    }
    return unit.findRnglistFromOffset(*offset);
}

std::optional<llvm::DWARFAddressRangesVector> range_reads_t::read_or_none(const llvm::DWARFDie& die)
{
    auto ranges = read_expected(die);
    if (!ranges) {
        return std::nullopt;
    }
    if (!*ranges) {
        llvm::consumeError(ranges->takeError());
        return llvm::DWARFAddressRangesVector();
    }
    return std::move(**ranges);
}

std::optional<llvm::DWARFAddressRangesVector> range_reads_t::read(const llvm::DWARFDie& die,
                                                                  const std::filesystem::path& image_path)
{
    auto ranges = read_expected(die);
    if (!ranges) {
        return std::nullopt;
    }
    if (!*ranges) {
        throw exception_t(llvm::toString(ranges->takeError()), image_path);
    }
    return std::move(**ranges);
}

// Visits are counted only where the meter is checked: the count walks
// every entry of each unit once more. Range-list entries are counted
// everywhere: they are the budget's.
#ifdef VANTOR_WORK_METER
constexpr bool visits_counted = true;
#else
constexpr bool visits_counted = false;
#endif

void range_reads_t::visit(const llvm::DWARFDie& die)
{
    if constexpr (!visits_counted) {
        return;
    }
    const llvm::DWARFAbbreviationDeclaration* declaration = die.getAbbreviationDeclarationPtr();
    meter.entry_visits += 1 + (declaration != nullptr ? declaration->getNumAttributes() : 0);
}

void range_reads_t::visit_unit(llvm::DWARFUnit& unit)
{
    if constexpr (!visits_counted) {
        return;
    }
    auto [known, added] = unit_visits_.try_emplace(&unit, 0);
    if (added) {
        for (std::uint32_t index = 0; index < unit.getNumDIEs(); ++index) {
            const llvm::DWARFAbbreviationDeclaration* declaration =
                unit.getDIEAtIndex(index).getAbbreviationDeclarationPtr();
            known->second += 1 + (declaration != nullptr ? declaration->getNumAttributes() : 0);
        }
    }
    meter.entry_visits += known->second;
    meter.check();
}

walk_end_t inline_extraction_caches_t::walk_up(const llvm::DWARFDie& from)
{
    // The entries passed on the way up, until a subprogram, the top, or an
    // entry whose walk is known; then each gets its answer, from the top
    // down.
    std::vector<llvm::DWARFDie> path;
    walk_end_t end;
    llvm::DWARFDie die = from;
    for (;;) {
        if (die.getTag() == llvm::dwarf::DW_TAG_subprogram) {
            end = {die, {}, {}};
            break;
        }
        ++extraction_costs().entries_visited;
        if (const auto known = walk_ends.find(key_of(die)); known != walk_ends.end()) {
            end = known->second;
            break;
        }
        // Each entry is passed once; functions that meet it later take the
        // answer kept for it.
        ranges.visit(die);
        path.push_back(die);
        const llvm::DWARFDie parent = die.getParent();
        if (!parent.isValid()) {
            end = {die, {}, {}};
            break;
        }
        die = parent;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it->getTag() == llvm::dwarf::DW_TAG_inlined_subroutine) {
            if (!end.outermost_inline.isValid()) {
                end.outermost_inline = *it;
            } else if (!end.second_inline.isValid()) {
                end.second_inline = *it;
            }
        }
        walk_ends.emplace(key_of(*it), end);
    }
    return end;
}

llvm::DWARFDie inline_extraction_caches_t::subroutine_for_address(llvm::DWARFUnit& unit, std::uint64_t address)
{
    if (ranges.over(unit)) {
        return {};
    }
    if (const auto known = unit_maps_any_range.find(&unit); known != unit_maps_any_range.end()) {
        // A map that holds a range is built once.
        return known->second ? unit.getSubroutineForAddress(address) : llvm::DWARFDie();
    }
    // LLVM's map is built from the subprograms and inlined subroutines
    // whose ranges are not empty, reading the ranges of each: they are
    // charged before LLVM builds it. A map that stays empty is never asked
    // for again: LLVM would build it again on every look-up. Whether it
    // holds a range is read here only when LLVM finds nothing.
    ++extraction_costs().address_map_walks;
    std::uint64_t entries = 0;
    for (std::uint32_t index = 0; index < unit.getNumDIEs(); ++index) {
        const llvm::DWARFDie die = unit.getDIEAtIndex(index);
        if (die.isSubroutineDIE()) {
            const std::uint64_t read = range_reads_t::entries_of(die);
            entries = entries > ~std::uint64_t{0} - read ? ~std::uint64_t{0} : entries + read;
        }
    }
    if (!ranges.charge(unit, entries)) {
        return {};
    }
    ranges.visit_unit(unit);
    const llvm::DWARFDie found = unit.getSubroutineForAddress(address);
    bool any = found.isValid();
    for (std::uint32_t index = 0; !any && index < unit.getNumDIEs(); ++index) {
        const llvm::DWARFDie die = unit.getDIEAtIndex(index);
        if (!die.isSubroutineDIE()) {
            continue;
        }
        ++extraction_costs().entries_visited;
        ranges.visit(die);
        const auto read = ranges.read_or_none(die);
        if (!read) {
            return {};
        }
        any = std::any_of(read->begin(), read->end(),
                          [](const llvm::DWARFAddressRange& range) { return range.LowPC != range.HighPC; });
    }
    unit_maps_any_range.emplace(&unit, any);
    return found;
}

llvm::DWARFCompileUnit* inline_extraction_caches_t::unit_for_address(llvm::DWARFContext& context,
                                                                     std::uint64_t address)
{
    if (!unit_extents_affordable) {
        // LLVM's first look-up reads the ranges of every unit entry that
        // .debug_aranges does not cover: all are charged, in section order.
        unit_extents_affordable = true;
        for (const auto& unit : context.compile_units()) {
            const llvm::DWARFDie unit_entry = unit->getUnitDIE();
            if (unit_entry.isValid() && !ranges.charge(unit_entry)) {
                unit_extents_affordable = false;
                break;
            }
        }
    }
    if (!*unit_extents_affordable) {
        return nullptr;
    }
    llvm::DWARFCompileUnit* unit = context.getCompileUnitForCodeAddress(address);
    return unit != nullptr && !ranges.over(*unit) ? unit : nullptr;
}

subprogram_inlines_t& inline_extraction_caches_t::subprogram(const llvm::DWARFDie& die)
{
    const entry_key_t key = key_of(die);
    const auto [it, inserted] = subprograms.try_emplace(key);
    if (!inserted) {
        return it->second;
    }
    subprogram_inlines_t& entry = it->second;
    auto read = ranges.read_or_none(die);
    if (!read) {
        // Over the budget: its unit gives no inline frames.
        entry.end = ~std::uint64_t{0};
    } else {
        for (const auto& range : *read) {
            if (range.LowPC < range.HighPC) {
                entry.ranges.emplace_back(range.LowPC, range.HighPC);
                entry.end = std::max(entry.end, range.HighPC);
            }
        }
        std::sort(entry.ranges.begin(), entry.ranges.end());
        std::size_t kept = 0;
        for (const auto& range : entry.ranges) {
            if (kept > 0 && range.first <= entry.ranges[kept - 1].second) {
                entry.ranges[kept - 1].second = std::max(entry.ranges[kept - 1].second, range.second);
            } else {
                entry.ranges[kept++] = range;
            }
        }
        entry.ranges.resize(kept);
    }
    expiry.emplace(entry.end, key);
    return entry;
}

void inline_extraction_caches_t::expire(std::uint64_t address)
{
    while (!expiry.empty() && expiry.top().first <= address) {
        const auto found = subprograms.find(expiry.top().second);
        if (found != subprograms.end() && found->second.end == expiry.top().first) {
            // Kept as expired: an entry inside it may still be named by an
            // address above it, and reading its ranges again for each such
            // address would cost functions times their length.
            found->second = {{}, found->second.end, std::nullopt, true};
        }
        expiry.pop();
    }
}

bool subprogram_inlines_t::contains(std::uint64_t address) const
{
    if (expired) {
        return false;
    }
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                        [](std::uint64_t value, const auto& range) { return value < range.first; });
    return after != ranges.begin() && address < std::prev(after)->second;
}

namespace {

// The line table of the unit whose inlined subroutines are read, and the
// unit's compilation directory; valid while the context's cached unit stays
// the same.
struct llvm_dwarf_context_inlined_subroutine_adapter_t {
    inline_extraction_context_t& parent;
    llvm::DWARFUnit* unit;
    const llvm::DWARFDebugLine::LineTable* line_table;
    const char* compilation_dir;
};

llvm_dwarf_context_inlined_subroutine_adapter_t get_line_table_adapter(inline_extraction_context_t& context,
                                                                       llvm::DWARFUnit* unit)
{
    if (context.context == nullptr || unit == nullptr) {
        return {context, unit, nullptr, nullptr};
    }
    if (unit != context.cached_unit) {
        context.cached_unit = unit;
        context.last_line_table = context.context->getLineTableForUnit(unit);
        context.compilation_dir = unit->getCompilationDir();
    }
    return {context, unit, context.last_line_table, context.compilation_dir};
}

void index_subprograms(input_map_t<std::uint64_t, subprogram_entry_t>& index, range_reads_t& reads,
                       llvm::DWARFUnit* unit, const llvm::DWARFDie& entry)
{
    // Depth-first, children before later siblings, with our own stack.
    std::vector<llvm::DWARFDie> pending{entry.getFirstChild()};
    while (!pending.empty()) {
        const llvm::DWARFDie die = pending.back();
        pending.pop_back();
        if (!die.isValid() || die.isNULL()) {
            continue;
        }
        pending.push_back(die.getSibling());
        reads.visit(die);
        if (die.getTag() != llvm::dwarf::DW_TAG_subprogram) {
            pending.push_back(die.getFirstChild());
            continue;
        }
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::uint64_t section_index = 0;
        if (!die.getLowAndHighPC(low, high, section_index) || low == 0 || low >= high) {
            continue;
        }
        const auto [it, inserted] = index.try_emplace(low, subprogram_entry_t{unit, die.getOffset()});
        if (!inserted && (it->second.unit != unit || it->second.offset != die.getOffset())) {
            it->second.unit = nullptr;
        }
    }
}

struct call_site_t {
    source_file_uid_t file = source_file_uid_t::none;
    std::uint32_t line = 0;
};

call_site_t read_call_site(llvm_dwarf_context_inlined_subroutine_adapter_t& adapter, const llvm::DWARFDie& die)
{
    if (adapter.line_table == nullptr) {
        return {};
    }
    inline_extraction_caches_t& caches = adapter.parent.caches;
    const auto call_file_value = caches.find(die, llvm::dwarf::DW_AT_call_file);
    const std::uint64_t call_file = llvm::dwarf::toUnsigned(call_file_value, 0);
    const std::uint64_t call_line = llvm::dwarf::toUnsigned(caches.find(die, llvm::dwarf::DW_AT_call_line), 0);
    // File 0 means "no file" only before DWARF 5; from version 5 on it is
    // the unit's primary source file, which clang names that way.
    const bool file_zero_is_none = adapter.unit->getVersion() < 5;
    if (!call_file_value || (call_file == 0 && file_zero_is_none) || call_line == 0) {
        return {};
    }
    inline_extraction_context_t& parent = adapter.parent;
    VANTOR_ASSERT_MSG(adapter.line_table == parent.last_line_table, "last_line_table == parent.last_line_table");
    const source_file_uid_t uid =
        parent.file_names.one(parent.source_files, *adapter.line_table, adapter.compilation_dir, call_file);
    return {uid, static_cast<std::uint32_t>(call_line)};
}

// The ranges of an entry an inlined subroutine borrows them from, read once
// however many inlines borrow them.
std::optional<llvm::DWARFAddressRangesVector> borrowed_ranges(inline_extraction_caches_t& caches,
                                                              const llvm::DWARFDie& lender,
                                                              const std::filesystem::path& image_path)
{
    const auto [it, inserted] = caches.borrowed_ranges.try_emplace(key_of(lender));
    if (inserted) {
        caches.ranges.visit(lender);
        it->second = caches.ranges.read(lender, image_path);
    }
    return it->second;
}

// The ranges of an inlined subroutine, else of the entry it specifies, else
// of its abstract origin; none when a read is over the range budget.
std::optional<llvm::DWARFAddressRangesVector> inline_ranges(inline_extraction_caches_t& caches,
                                                            const llvm::DWARFDie& die,
                                                            const std::filesystem::path& image_path)
{
    std::optional<llvm::DWARFAddressRangesVector> ranges = caches.ranges.read(die, image_path);
    if (!ranges || !ranges->empty()) {
        return ranges;
    }
    const llvm::DWARFDie declaration = caches.referenced(die, llvm::dwarf::DW_AT_specification);
    if (!declaration.isValid()) {
        return ranges;
    }
    ranges = borrowed_ranges(caches, declaration, image_path);
    if (!ranges || !ranges->empty()) {
        return ranges;
    }
    const llvm::DWARFDie origin = caches.referenced(die, llvm::dwarf::DW_AT_abstract_origin);
    if (!origin.isValid()) {
        return ranges;
    }
    return borrowed_ranges(caches, origin, image_path);
}

std::string_view inline_name(inline_extraction_caches_t& caches, const llvm::DWARFDie& die)
{
    if (const char* linkage = llvm::dwarf::toString(caches.linkage_names.find(die, caches), nullptr);
        linkage != nullptr && *linkage != '\0') {
        return linkage;
    }
    if (const char* name = llvm::dwarf::toString(caches.short_names.find(die, caches), nullptr);
        name != nullptr && *name != '\0') {
        return name;
    }
    return inline_name_registry_t::missing_name;
}

// Reads the inlined subroutines below `entry` into the consumer's tree. The
// walk keeps its own stack: entries nest as deep as the input says. A
// subprogram nested in it has a tree of its own, read when a function names
// it: so each entry lies in the tree of one subprogram, its nearest, and is
// visited once whatever the number of functions and subprograms around it
// (descending into nested subprograms visited an entry once per subprogram
// above it, each named by a function). False when a read is over the range
// or attribute budget: the tree is then incomplete, and goes whole.
bool extract_inline_tree(llvm_dwarf_context_inlined_subroutine_adapter_t& adapter, inline_name_registry_t& names,
                         std::uint64_t symbol_address, const std::filesystem::path& image_path,
                         inline_tree_consumer_t& consumer, const llvm::DWARFDie& entry)
{
    struct frame_t {
        llvm::DWARFDie next;
        inlined_subroutine_uid_t parent_uid;
        bool closes_node;
    };
    std::vector<frame_t> frames{{entry.getFirstChild(), inlined_subroutine_uid_t::unknown_name, false}};
    while (!frames.empty()) {
        const llvm::DWARFDie child = frames.back().next;
        if (!child.isValid() || child.isNULL()) {
            const bool closes_node = frames.back().closes_node;
            frames.pop_back();
            if (closes_node) {
                consumer.close();
            }
            continue;
        }
        frames.back().next = child.getSibling();
        ++extraction_costs().entries_visited;
        adapter.parent.caches.ranges.visit(child);
        const inlined_subroutine_uid_t parent_uid = frames.back().parent_uid;
        const llvm::dwarf::Tag tag = child.getTag();
        if (tag == llvm::dwarf::DW_TAG_subprogram) {
            continue;
        }
        if (tag != llvm::dwarf::DW_TAG_inlined_subroutine || child.getAbbreviationDeclarationPtr() == nullptr) {
            frames.push_back({child.getFirstChild(), parent_uid, false});
            continue;
        }
        inline_extraction_caches_t& caches = adapter.parent.caches;
        const call_site_t call_site = read_call_site(adapter, child);
        const std::optional<llvm::DWARFAddressRangesVector> ranges = inline_ranges(caches, child, image_path);
        if (!ranges) {
            return false;
        }
        const std::string_view name = inline_name(caches, child);
        if (caches.attributes.ran_out()) {
            return false;
        }
        const inlined_subroutine_uid_t uid = names.get_or_insert(name);
        std::vector<inline_range_t> kept;
        for (const auto& range : *ranges) {
            if (range.LowPC < range.HighPC) {
                kept.push_back({range.LowPC - symbol_address, range.HighPC - symbol_address});
            }
        }
        if (kept.empty()) {
            continue;
        }
        extraction_costs().inline_ranges_kept += kept.size();
        consumer.open(std::move(kept), uid, parent_uid, call_site.file, call_site.line);
        frames.push_back({child.getFirstChild(), uid, true});
    }
    return true;
}

} // namespace

inline_extraction_context_t build_inline_extraction_context(source_file_table_t& source_files,
                                                            inline_name_registry_t& names, llvm::DWARFContext* context,
                                                            dwarf_diagnostics_t& diagnostics,
                                                            std::uint64_t range_entry_budget,
                                                            const work_meter_t& prediction,
                                                            std::uint64_t attribute_read_budget)
{
    inline_extraction_context_t inlines{source_files, names, context};
    if (context != nullptr) {
        range_reads_t& reads = inlines.caches.ranges;
        reads = range_reads_t(*context, range_entry_budget);
        reads.meter.predicted_range_entries = prediction.predicted_range_entries;
        reads.meter.predicted_entry_visits = prediction.predicted_entry_visits;
        reads.meter.predicted_attribute_reads = prediction.predicted_attribute_reads;
        inlines.caches.attributes = attribute_reads_t(attribute_read_budget);
        for (const auto& unit : context->info_section_units()) {
            if (is_type_unit(*unit)) {
                continue;
            }
            const llvm::DWARFDie root = unit->getUnitDIE(false);
            // LLVM's extraction of the unit's entries steps through each.
            reads.visit_unit(*unit);
            if (root.isValid()) {
                index_subprograms(inlines.subprogram_index, reads, unit.get(), root);
            }
        }
        diagnostics.check();
    }
    inlines.extract_inlines = true;
    return inlines;
}

std::vector<inline_record_t> extract_function_inlines(inline_extraction_context_t& inlines, std::uint64_t address,
                                                      std::uint64_t size, const std::filesystem::path& image_path,
                                                      dwarf_diagnostics_t& diagnostics)
{
    if (!inlines.extract_inlines || inlines.context == nullptr) {
        return {};
    }
    // Functions come by address: what lies wholly below this one is not
    // asked for again.
    inline_extraction_caches_t& caches = inlines.caches;
    caches.expire(address);
    llvm::DWARFUnit* unit = nullptr;
    llvm::DWARFDie entry;
    bool found_by_address = false;
    const auto indexed = inlines.subprogram_index.find(address);
    if (indexed != inlines.subprogram_index.end() && indexed->second.unit != nullptr) {
        unit = indexed->second.unit;
        if (caches.ranges.over(*unit)) {
            return {};
        }
        entry = unit->getDIEForOffset(indexed->second.offset);
    } else {
        // What getDIEsForAddress finds as the function entry, without its
        // search for a lexical block, which walks the function's whole tree.
        llvm::DWARFCompileUnit* found = caches.unit_for_address(*inlines.context, address);
        if (found == nullptr) {
            diagnostics.check();
            return {};
        }
        const llvm::DWARFDie function = caches.subroutine_for_address(*found, address);
        if (!function.isValid()) {
            diagnostics.check();
            return {};
        }
        const llvm::DWARFDie die = caches.walk_up(function).end;
        if (die.getAbbreviationDeclarationPtr() == nullptr || !die.hasChildren() ||
            die.getTag() != llvm::dwarf::DW_TAG_subprogram) {
            diagnostics.check();
            return {};
        }
        unit = found;
        entry = die;
        found_by_address = true;
    }
    diagnostics.check();
    if (!entry.isValid()) {
        return {};
    }

    // The subprogram's tree is read once, however many functions lie in it,
    // with its ranges as addresses; each function takes its part.
    subprogram_inlines_t& subprogram = caches.subprogram(entry);
    if (found_by_address && !subprogram.contains(address)) {
        return {};
    }
    if (!subprogram.winners) {
        auto adapter = get_line_table_adapter(inlines, unit);
        inline_tree_consumer_t consumer;
        const bool whole = !caches.ranges.over(*unit) &&
                           extract_inline_tree(adapter, inlines.names, 0, image_path, consumer, entry);
        diagnostics.check();
        if (!whole) {
            // The unit ran out of the range budget, or the image out of the
            // attribute budget: its frames go whole.
            subprogram.winners.emplace();
            return {};
        }
        VANTOR_ASSERT(consumer.parent_nodes.empty());
        subprogram.winners = winning_records(flatten_inline_tree(consumer));
    }
    return records_within(*subprogram.winners, address, size);
}

frame_position_t outermost_frame(inline_extraction_context_t& inlines, llvm::object::SectionedAddress address)
{
    // As getInliningInfoForAddress builds its last frame. Building them all
    // costs a frame per inlined subroutine around the address, with its
    // names and files, for every function that asks. Files are named through
    // the image's names of (table, index): LLVM would form the name again
    // for each function, however long it is.
    frame_position_t frame;
    if (inlines.context == nullptr) {
        return frame;
    }
    llvm::DWARFCompileUnit* unit = inlines.caches.unit_for_address(*inlines.context, address.Address);
    if (unit == nullptr) {
        return frame;
    }
    // The line table's row for the address, as getFileLineInfoForAddress
    // reads it: its line only where its file has a name.
    const auto from_row = [&inlines, &frame, address](const llvm_dwarf_context_inlined_subroutine_adapter_t& table) {
        if (table.line_table == nullptr) {
            return;
        }
        const std::uint32_t row = table.line_table->lookupAddress(address);
        if (row == static_cast<std::uint32_t>(-1)) {
            return;
        }
        const llvm::DWARFDebugLine::Row& found = table.line_table->Rows[row];
        frame.file = inlines.file_names.one(inlines.source_files, *table.line_table, table.compilation_dir, found.File);
        if (frame.file != source_file_uid_t::none) {
            frame.line = found.Line;
        }
    };
    const llvm::DWARFDie function = inlines.caches.subroutine_for_address(*unit, address.Address);
    if (!function.isValid()) {
        // No entry for the address: the line table's row, when there is one.
        from_row(get_line_table_adapter(inlines, unit));
        return frame;
    }
    // Many functions may lie in one subprogram or inline: what is read of
    // their entries is read once for all.
    inline_extraction_caches_t& caches = inlines.caches;
    const walk_end_t walk = caches.walk_up(function);
    const bool at_subprogram = walk.end.getTag() == llvm::dwarf::DW_TAG_subprogram;
    const llvm::DWARFDie outermost = at_subprogram ? walk.end : walk.outermost_inline;
    const llvm::DWARFDie called = at_subprogram ? walk.outermost_inline : walk.second_inline;
    std::uint32_t start_line = 0;
    if (outermost.isValid()) {
        const auto [known, unknown] = caches.start_lines.try_emplace(key_of(outermost));
        if (unknown) {
            known->second = static_cast<std::uint32_t>(
                llvm::dwarf::toUnsigned(caches.declaration_lines.find(outermost, caches), 0));
        }
        start_line = known->second;
    }
    inline_extraction_caches_t::call_site_attributes_t call_site;
    if (called.isValid()) {
        const auto [known, unknown] = caches.call_sites.try_emplace(key_of(called));
        if (unknown) {
            known->second = {llvm::dwarf::toUnsigned(caches.find(called, llvm::dwarf::DW_AT_call_file), 0),
                             static_cast<std::uint32_t>(
                                 llvm::dwarf::toUnsigned(caches.find(called, llvm::dwarf::DW_AT_call_line), 0))};
        }
        call_site = known->second;
    }
    if (caches.attributes.ran_out()) {
        // Past the budget a function is placed without its entries.
        return frame;
    }
    frame.start_line = start_line;
    const llvm_dwarf_context_inlined_subroutine_adapter_t table = get_line_table_adapter(inlines, unit);
    if (!called.isValid()) {
        // The only frame: its position is the line table's.
        from_row(table);
        return frame;
    }
    // Otherwise the call site of the subroutine inlined into it.
    if (table.line_table != nullptr) {
        frame.file = inlines.file_names.one(inlines.source_files, *table.line_table, table.compilation_dir,
                                            call_site.file);
    }
    frame.line = call_site.line;
    return frame;
}

} // namespace vantor::elfdwarf::detail
