// Inlined subroutines read from the DWARF entries below a function's
// subprogram entry.

#include <algorithm>
#include <array>
#include <utility>

#include <llvm/BinaryFormat/Dwarf.h>

#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {

linked_attribute_t::own_t linked_attribute_t::read_own(const dwarf_entry_t& die,
                                                       inline_extraction_caches_t& caches) const
{
    // LLVM's look-up of a list takes the first attribute the entry has.
    own_t own;
    for (const auto attribute : attributes_) {
        if ((own.value = caches.dwarf->find(die, attribute))) {
            return own;
        }
    }
    own.origin = caches.dwarf->referenced(die, llvm::dwarf::DW_AT_abstract_origin);
    own.declaration = caches.dwarf->referenced(die, llvm::dwarf::DW_AT_specification);
    return own;
}

const linked_attribute_t::own_t& linked_attribute_t::own_of(const dwarf_entry_t& die,
                                                            inline_extraction_caches_t& caches)
{
    // An entry that others link to is read once, however many link to it.
    const auto [it, inserted] = linked_.try_emplace(die);
    if (inserted) {
        it->second = read_own(die, caches);
    }
    return it->second;
}

std::optional<dwarf_value_t> linked_attribute_t::find(const dwarf_entry_t& start,
                                                             inline_extraction_caches_t& caches)
{
    // Compilers link an entry to one or two others: such walks go as
    // findRecursively goes, without remembering anything. A walk that
    // meets more entries is left to the one that remembers.
    constexpr std::size_t plain_walk_entries = 4;
    if (!start.valid()) {
        return std::nullopt;
    }
    const own_t start_own = read_own(start, caches);
    std::array<dwarf_entry_t, plain_walk_entries> pending;
    std::array<dwarf_entry_t, plain_walk_entries> seen;
    std::size_t pending_count = 0;
    std::size_t seen_count = 0;
    pending[pending_count++] = start;
    seen[seen_count++] = start;
    while (pending_count > 0) {
        const dwarf_entry_t die = pending[--pending_count];
        if (!die.valid()) {
            continue;
        }
        const own_t& own = die == start ? start_own : own_of(die, caches);
        if (own.value) {
            return own.value;
        }
        for (const dwarf_entry_t& linked : {own.origin, own.declaration}) {
            if (!linked.valid() || std::find(seen.begin(), seen.begin() + seen_count, linked) != seen.begin() + seen_count) {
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

std::optional<dwarf_value_t> linked_attribute_t::find_remembered(const dwarf_entry_t& start,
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
        dwarf_entry_t die;
        own_t own;
        answer_t* remembered; // null for the entry asked about: it is met once per walk of its tree
        stage_t stage;
    };
    std::vector<frame_t> frames;
    std::optional<dwarf_value_t> answer;
    const auto finish = [&](std::optional<dwarf_value_t> value) {
        if (frames.back().remembered != nullptr) {
            *frames.back().remembered = {value, true};
        }
        answer = std::move(value);
        frames.pop_back();
    };
    // Follows a link: true when the linked entry must be walked, else
    // `answer` holds what is known of it. An entry still being walked lies
    // on a cycle, which adds nothing.
    const auto follow = [&](const dwarf_entry_t& linked) {
        answer.reset();
        if (!linked.valid()) {
            return false;
        }
        ++extraction_costs().reference_steps;
        const auto [it, inserted] = answers_.try_emplace(linked);
        if (!inserted) {
            if (it->second.known) {
                answer = it->second.value;
            }
            return false;
        }
        // Its answer is kept: what it holds is read here at most once, and
        // taken from the plain walks' when they have read it.
        const auto plain = linked_.find(linked);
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

walk_end_t inline_extraction_caches_t::walk_up(const dwarf_entry_t& from)
{
    // The entries passed on the way up, until a subprogram, the top, or an
    // entry whose walk is known; then each gets its answer, from the top
    // down.
    std::vector<dwarf_entry_t> path;
    walk_end_t end;
    dwarf_entry_t die = from;
    for (;;) {
        if (die.tag() == llvm::dwarf::DW_TAG_subprogram) {
            end = {die, {}, {}};
            break;
        }
        ++extraction_costs().entries_visited;
        if (const auto known = walk_ends.find(die); known != walk_ends.end()) {
            end = known->second;
            break;
        }
        // Each entry is passed once; functions that meet it later take the
        // answer kept for it.
        dwarf->visit(die);
        path.push_back(die);
        const dwarf_entry_t parent = die.parent();
        if (!parent.valid()) {
            end = {die, {}, {}};
            break;
        }
        die = parent;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it->tag() == llvm::dwarf::DW_TAG_inlined_subroutine) {
            if (!end.outermost_inline.valid()) {
                end.outermost_inline = *it;
            } else if (!end.second_inline.valid()) {
                end.second_inline = *it;
            }
        }
        walk_ends.emplace(*it, end);
    }
    return end;
}

subprogram_inlines_t& inline_extraction_caches_t::subprogram(const dwarf_entry_t& die)
{
    const auto [it, inserted] = subprograms.try_emplace(die);
    if (!inserted) {
        return it->second;
    }
    subprogram_inlines_t& entry = it->second;
    auto read = dwarf->ranges_or_none(die);
    if (!read) {
        // Over the budget: its unit gives no inline frames.
        entry.end = ~std::uint64_t{0};
    } else {
        for (const auto& range : *read) {
            if (range.low < range.high) {
                entry.ranges.emplace_back(range.low, range.high);
                entry.end = std::max(entry.end, range.high);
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
    expiry.emplace(entry.end, die);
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
// unit's compilation directory. The reader reads both once per unit, so
// functions that alternate between units read neither again.
struct llvm_dwarf_context_inlined_subroutine_adapter_t {
    inline_extraction_context_t& parent;
    dwarf_unit_t unit;
    const dwarf_line_table_t* line_table;
    const char* compilation_dir;
};

llvm_dwarf_context_inlined_subroutine_adapter_t get_line_table_adapter(inline_extraction_context_t& context,
                                                                       dwarf_unit_t unit)
{
    if (context.dwarf == nullptr || !unit.valid()) {
        return {context, unit, nullptr, nullptr};
    }
    return {context, unit, context.dwarf->line_table(unit), context.dwarf->compilation_dir(unit)};
}

void index_subprograms(input_map_t<std::uint64_t, dwarf_entry_t>& index, image_dwarf_t& dwarf,
                       const dwarf_entry_t& entry)
{
    // Depth-first, children before later siblings, with our own stack.
    std::vector<dwarf_entry_t> pending{entry.first_child()};
    while (!pending.empty()) {
        const dwarf_entry_t die = pending.back();
        pending.pop_back();
        if (!die.valid() || die.is_null()) {
            continue;
        }
        pending.push_back(die.sibling());
        dwarf.visit(die);
        if (die.tag() != llvm::dwarf::DW_TAG_subprogram) {
            pending.push_back(die.first_child());
            continue;
        }
        const std::optional<dwarf_address_range_t> pc = dwarf.low_and_high_pc(die);
        if (!pc || pc->low == 0 || pc->low >= pc->high) {
            continue;
        }
        const auto [it, inserted] = index.try_emplace(pc->low, die);
        if (!inserted && it->second != die) {
            it->second = {};
        }
    }
}

struct call_site_t {
    source_file_uid_t file = source_file_uid_t::none;
    std::uint32_t line = 0;
};

call_site_t read_call_site(llvm_dwarf_context_inlined_subroutine_adapter_t& adapter, const dwarf_entry_t& die)
{
    if (adapter.line_table == nullptr) {
        return {};
    }
    inline_extraction_context_t& parent = adapter.parent;
    image_dwarf_t& dwarf = *parent.dwarf;
    const std::optional<dwarf_value_t> call_file_value = dwarf.find(die, llvm::dwarf::DW_AT_call_file);
    const std::uint64_t call_file = call_file_value ? call_file_value->number.value_or(0) : 0;
    const std::optional<dwarf_value_t> call_line_value = dwarf.find(die, llvm::dwarf::DW_AT_call_line);
    const std::uint64_t call_line = call_line_value ? call_line_value->number.value_or(0) : 0;
    // File 0 means "no file" only before DWARF 5; from version 5 on it is
    // the unit's primary source file, which clang names that way.
    const bool file_zero_is_none = adapter.unit.version() < 5;
    if (!call_file_value || (call_file == 0 && file_zero_is_none) || call_line == 0) {
        return {};
    }
    VANTOR_ASSERT_MSG(adapter.line_table == dwarf.line_table(adapter.unit), "last_line_table == parent.last_line_table");
    const source_file_uid_t uid =
        parent.file_names.one(parent.source_files, *adapter.line_table, adapter.compilation_dir, call_file);
    return {uid, static_cast<std::uint32_t>(call_line)};
}

// The ranges of an entry an inlined subroutine borrows them from, read once
// however many inlines borrow them.
std::optional<dwarf_address_ranges_t> borrowed_ranges(inline_extraction_caches_t& caches,
                                                              const dwarf_entry_t& lender,
                                                              const std::filesystem::path& image_path)
{
    const auto [it, inserted] = caches.borrowed_ranges.try_emplace(lender);
    if (inserted) {
        caches.dwarf->visit(lender);
        it->second = caches.dwarf->ranges(lender, image_path);
    }
    return it->second;
}

// The ranges of an inlined subroutine, else of the entry it specifies, else
// of its abstract origin; none when a read is over the range budget.
std::optional<dwarf_address_ranges_t> inline_ranges(inline_extraction_caches_t& caches,
                                                            const dwarf_entry_t& die,
                                                            const std::filesystem::path& image_path)
{
    std::optional<dwarf_address_ranges_t> ranges = caches.dwarf->ranges(die, image_path);
    if (!ranges || !ranges->empty()) {
        return ranges;
    }
    const dwarf_entry_t declaration = caches.dwarf->referenced(die, llvm::dwarf::DW_AT_specification);
    if (!declaration.valid()) {
        return ranges;
    }
    ranges = borrowed_ranges(caches, declaration, image_path);
    if (!ranges || !ranges->empty()) {
        return ranges;
    }
    const dwarf_entry_t origin = caches.dwarf->referenced(die, llvm::dwarf::DW_AT_abstract_origin);
    if (!origin.valid()) {
        return ranges;
    }
    return borrowed_ranges(caches, origin, image_path);
}

std::string_view inline_name(inline_extraction_caches_t& caches, const dwarf_entry_t& die)
{
    if (const std::optional<dwarf_value_t> linkage = caches.linkage_names.find(die, caches);
        linkage && linkage->text != nullptr && *linkage->text != '\0') {
        return linkage->text;
    }
    if (const std::optional<dwarf_value_t> name = caches.short_names.find(die, caches);
        name && name->text != nullptr && *name->text != '\0') {
        return name->text;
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
bool extract_inline_tree(llvm_dwarf_context_inlined_subroutine_adapter_t& adapter, inline_name_lookup_t& names,
                         std::uint64_t symbol_address, const std::filesystem::path& image_path,
                         inline_tree_consumer_t& consumer, const dwarf_entry_t& entry)
{
    struct frame_t {
        dwarf_entry_t next;
        inlined_subroutine_uid_t parent_uid;
        bool closes_node;
    };
    std::vector<frame_t> frames{{entry.first_child(), inlined_subroutine_uid_t::unknown_name, false}};
    while (!frames.empty()) {
        const dwarf_entry_t child = frames.back().next;
        if (!child.valid() || child.is_null()) {
            const bool closes_node = frames.back().closes_node;
            frames.pop_back();
            if (closes_node) {
                consumer.close();
            }
            continue;
        }
        frames.back().next = child.sibling();
        ++extraction_costs().entries_visited;
        adapter.parent.dwarf->visit(child);
        const inlined_subroutine_uid_t parent_uid = frames.back().parent_uid;
        const llvm::dwarf::Tag tag = child.tag();
        if (tag == llvm::dwarf::DW_TAG_subprogram) {
            continue;
        }
        if (tag != llvm::dwarf::DW_TAG_inlined_subroutine) {
            frames.push_back({child.first_child(), parent_uid, false});
            continue;
        }
        inline_extraction_caches_t& caches = adapter.parent.caches;
        const call_site_t call_site = read_call_site(adapter, child);
        const std::optional<dwarf_address_ranges_t> ranges = inline_ranges(caches, child, image_path);
        if (!ranges) {
            return false;
        }
        const std::string_view name = inline_name(caches, child);
        if (adapter.parent.dwarf->attributes_ran_out()) {
            return false;
        }
        const inlined_subroutine_uid_t uid = names.get_or_insert(name);
        std::vector<inline_range_t> kept;
        for (const auto& range : *ranges) {
            if (range.low < range.high) {
                kept.push_back({range.low - symbol_address, range.high - symbol_address});
            }
        }
        if (kept.empty()) {
            continue;
        }
        extraction_costs().inline_ranges_kept += kept.size();
        consumer.open(std::move(kept), uid, parent_uid, call_site.file, call_site.line);
        frames.push_back({child.first_child(), uid, true});
    }
    return true;
}

} // namespace

inline_extraction_context_t build_inline_extraction_context(source_file_table_t& source_files,
                                                            inline_name_registry_t& names, image_dwarf_t* dwarf,
                                                            dwarf_diagnostics_t& diagnostics)
{
    inline_extraction_context_t inlines{source_files, inline_name_lookup_t(names), dwarf};
    if (dwarf != nullptr) {
        for (const dwarf_unit_t unit : dwarf->units()) {
            const dwarf_entry_t root = dwarf->unit_entry(unit);
            if (root.valid()) {
                index_subprograms(inlines.subprogram_index, *dwarf, root);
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
    if (!inlines.extract_inlines || inlines.dwarf == nullptr) {
        return {};
    }
    image_dwarf_t& dwarf = *inlines.dwarf;
    // Functions come by address: what lies wholly below this one is not
    // asked for again.
    inline_extraction_caches_t& caches = inlines.caches;
    caches.expire(address);
    dwarf_unit_t unit;
    dwarf_entry_t entry;
    bool found_by_address = false;
    const auto indexed = inlines.subprogram_index.find(address);
    if (indexed != inlines.subprogram_index.end() && indexed->second.valid()) {
        entry = indexed->second;
        unit = entry.unit();
        if (dwarf.over(unit)) {
            return {};
        }
    } else {
        // What LLVM's look-up of the entries for an address finds as the
        // function entry, without its search for a lexical block, which
        // walks the function's whole tree.
        const dwarf_unit_t found = dwarf.unit_for_address(address);
        if (!found.valid()) {
            diagnostics.check();
            return {};
        }
        const dwarf_entry_t function = dwarf.subroutine_for_address(found, address);
        if (!function.valid()) {
            diagnostics.check();
            return {};
        }
        const dwarf_entry_t die = caches.walk_up(function).end;
        if (die.is_null() || !die.has_children() ||
            die.tag() != llvm::dwarf::DW_TAG_subprogram) {
            diagnostics.check();
            return {};
        }
        unit = found;
        entry = die;
        found_by_address = true;
    }
    diagnostics.check();
    if (!entry.valid()) {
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
        const bool whole = !dwarf.over(unit) &&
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

frame_position_t outermost_frame(inline_extraction_context_t& inlines, std::uint64_t address,
                                 std::uint64_t section_index)
{
    // As LLVM's inlining information builds its last frame. Building them all
    // costs a frame per inlined subroutine around the address, with its
    // names and files, for every function that asks. Files are named through
    // the image's names of (table, index): LLVM would form the name again
    // for each function, however long it is.
    frame_position_t frame;
    if (inlines.dwarf == nullptr) {
        return frame;
    }
    image_dwarf_t& dwarf = *inlines.dwarf;
    const dwarf_unit_t unit = dwarf.unit_for_address(address);
    if (!unit.valid()) {
        return frame;
    }
    // The line table's row for the address, as LLVM's line information
    // reads it: its line only where its file has a name.
    const auto from_row = [&inlines, &frame, address,
                           section_index](const llvm_dwarf_context_inlined_subroutine_adapter_t& table) {
        if (table.line_table == nullptr) {
            return;
        }
        const std::optional<dwarf_line_row_t> found =
            image_dwarf_t::row_for_address(*table.line_table, address, section_index);
        if (!found) {
            return;
        }
        frame.file = inlines.file_names.one(inlines.source_files, *table.line_table, table.compilation_dir, found->file);
        if (frame.file != source_file_uid_t::none) {
            frame.line = found->line;
        }
    };
    const dwarf_entry_t function = dwarf.subroutine_for_address(unit, address);
    if (!function.valid()) {
        // No entry for the address: the line table's row, when there is one.
        from_row(get_line_table_adapter(inlines, unit));
        return frame;
    }
    // Many functions may lie in one subprogram or inline: what is read of
    // their entries is read once for all.
    inline_extraction_caches_t& caches = inlines.caches;
    const walk_end_t walk = caches.walk_up(function);
    const bool at_subprogram = walk.end.tag() == llvm::dwarf::DW_TAG_subprogram;
    const dwarf_entry_t outermost = at_subprogram ? walk.end : walk.outermost_inline;
    const dwarf_entry_t called = at_subprogram ? walk.outermost_inline : walk.second_inline;
    std::uint32_t start_line = 0;
    if (outermost.valid()) {
        const auto [known, unknown] = caches.start_lines.try_emplace(outermost);
        if (unknown) {
            const std::optional<dwarf_value_t> line = caches.declaration_lines.find(outermost, caches);
            known->second = static_cast<std::uint32_t>(line ? line->number.value_or(0) : 0);
        }
        start_line = known->second;
    }
    inline_extraction_caches_t::call_site_attributes_t call_site;
    if (called.valid()) {
        const auto [known, unknown] = caches.call_sites.try_emplace(called);
        if (unknown) {
            const std::optional<dwarf_value_t> file = dwarf.find(called, llvm::dwarf::DW_AT_call_file);
            const std::optional<dwarf_value_t> line = dwarf.find(called, llvm::dwarf::DW_AT_call_line);
            known->second = {file ? file->number.value_or(0) : 0,
                             static_cast<std::uint32_t>(line ? line->number.value_or(0) : 0)};
        }
        call_site = known->second;
    }
    if (dwarf.attributes_ran_out()) {
        // Past the budget a function is placed without its entries.
        return frame;
    }
    frame.start_line = start_line;
    const llvm_dwarf_context_inlined_subroutine_adapter_t table = get_line_table_adapter(inlines, unit);
    if (!called.valid()) {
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
