/*
 * Turns the function records of an image into one model per source file, which lists for each line
 * its instruction slots and the function or inlined subroutine that owns them.
 * build_source_line_insn_models walks symbols, regions and slots and feeds add_instruction, which
 * files a slot under its outer line and, for inlined code, under its inner line too. Once all are
 * added, build runs build_model on the items of each file. The result is set only at the very end,
 * so it stays empty after a cancellation.
 */
#include "analysis/images/source_line_instruction_model.hpp"

#include <algorithm>
#include <string>

#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::images {
namespace {

bool counts(source_line_t line)
{
    return line.source_file_uid != source_file_uid_t::none && line.line_no != 0;
}

// Rounds down, so 1 of 3 gives 33. The count must not be 0, which holds for the callers because
// they ask from inside a loop over that many items.
std::uint8_t percent_of(std::size_t done, std::size_t count)
{
    return static_cast<std::uint8_t>(done * 100 / count);
}

// A forward cursor over one of a region's range lists, by slot.
template <typename range_t>
class range_cursor_t {
public:
    // Keeps a reference to the ranges, so the region must outlive the cursor. The unit is a
    // divisor and must not be 0.
    range_cursor_t(const std::vector<range_t>& ranges, instruction_slot_index_t first_slot, std::uint64_t unit)
        : ranges_(ranges), first_slot_(first_slot), unit_(unit)
    {}

    // The range covering the slot, or null; slots must come in ascending order.
    const range_t* at(instruction_slot_index_t slot)
    {
        // Ranges that end at or before the slot are passed for good, which is why slots must
        // ascend and the ranges must be sorted by position. A whole region then costs one pass
        // over its ranges.
        while (next_ < ranges_.size() && end_of(ranges_[next_]) <= slot) {
            ++next_;
        }
        // In a gap the next range starts after the slot: the answer is null and the cursor stays,
        // ready for the slot where that range begins.
        if (next_ < ranges_.size() && first_slot_ + ranges_[next_].pos / unit_ <= slot) {
            return &ranges_[next_];
        }
        return nullptr;
    }

private:
    instruction_slot_index_t end_of(const range_t& range) const
    {
        // One past the last covered slot. With first slot 10, unit 4, pos 8 and size 12 this is 10
        // + 2 + 3 = 15, so the range covers slots 12 to 14.
        return first_slot_ + range.pos / unit_ + range.size / unit_;
    }

    const std::vector<range_t>& ranges_;
    instruction_slot_index_t first_slot_;
    std::uint64_t unit_;
    std::size_t next_ = 0;
};

} // namespace

line_insns_t::line_insns_t(std::uint32_t line) : line_no(line)
{
    VANTOR_ASSERT(line_no > 0);
}

// The uid must come from this same model: build_model numbers from 1 again for each source file,
// so the same uid means another symbol elsewhere.
const unique_symbol_t& source_line_to_insn_model_t::lookup_global_symbol(source_line_unique_symbol_uid_t uid) const
{
    const auto it = global_symbol_map.find(uid);
    VANTOR_ASSERT_MSG(it != global_symbol_map.end() && uid != source_line_unique_symbol_uid_t::unknown,
                      "(it != global_symbol_map.end()) && (uid != source_line_unique_symbol_uid_t::unknown)");
    return it->second;
}

void source_line_instruction_model_builder_t::add_instruction(symbol_uid_t function, instruction_slot_index_t slot,
                                                              source_line_t outer_source_line,
                                                              source_line_t inner_source_line,
                                                              inlined_subroutine_uid_t inlined_subroutine_uid)
{
    const bool outer_counts = counts(outer_source_line);
    // An inner line equal to the outer one is ignored, as it would list the slot twice on the same
    // line. Without a known subroutine there would be no owner for the inner item.
    const bool inner_counts = counts(inner_source_line) &&
                              inlined_subroutine_uid != inlined_subroutine_uid_t::unknown_name &&
                              inner_source_line != outer_source_line;
    // Notes each file on its first use, so that build handles files in a fixed order that does not
    // hang on the map's own.
    const auto list_of = [this](source_file_uid_t file) -> std::vector<item_t>& {
        const auto [it, inserted] = items_by_file_.try_emplace(file);
        if (inserted) {
            file_order_.push_back(file);
        }
        return it->second;
    };
    if (outer_counts) {
        list_of(outer_source_line.source_file_uid)
            .push_back({inner_counts ? inner_source_line : source_line_t{}, function, slot,
                        inner_counts ? inlined_subroutine_uid : inlined_subroutine_uid_t::unknown_name,
                        outer_source_line.line_no, true});
    }
    // Inlined code without a usable outer line still gets its inner item, with an empty
    // counterpart position.
    if (inner_counts) {
        list_of(inner_source_line.source_file_uid)
            .push_back({outer_counts ? outer_source_line : source_line_t{}, function, slot, inlined_subroutine_uid,
                        inner_source_line.line_no, false});
    }
}

// Reorders the caller's items in place.
source_line_to_insn_model_t source_line_instruction_model_builder_t::build_model(std::vector<item_t>& items)
{
    // The grouping below needs equal lines side by side; the slot order within a line makes its
    // instructions come out ascending.
    std::sort(items.begin(), items.end(), [](const item_t& a, const item_t& b) {
        return a.line_no != b.line_no ? a.line_no < b.line_no : a.slot < b.slot;
    });
    // Counts the distinct lines, so 3, 3, 7 gives 2, to check the grouping at the end.
    std::size_t num_lines = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        num_lines += i == 0 || items[i].line_no != items[i - 1].line_no ? 1 : 0;
    }

    source_line_to_insn_model_t model;
    input_map_t<unique_symbol_key_t, source_line_unique_symbol_uid_t> uids;
    std::vector<unique_symbol_t> symbols; // the symbol of uid u at u - 1
    const auto uid_of = [&](unique_symbol_key_t key) {
        const auto [it, inserted] = uids.try_emplace(key, source_line_unique_symbol_uid_t::unknown);
        if (inserted) {
            // The key is already in the map, so the size counts it: the first key gets uid 1 and
            // its symbol goes to index 0. The two containers must grow together for that to hold.
            it->second = static_cast<source_line_unique_symbol_uid_t>(uids.size());
            symbols.push_back({key, {}});
        }
        VANTOR_ASSERT_MSG(it->second != source_line_unique_symbol_uid_t::unknown,
                          "it->second->first != source_line_unique_symbol_uid_t::unknown");
        return it->second;
    };
    // The kind in the key keeps a function and an inlined subroutine with the same number apart.
    const auto function_key = [](const item_t& item) {
        return unique_symbol_key_t{static_cast<std::uint64_t>(item.function), unique_symbol_key_t::kind_t::function};
    };
    const auto inline_key = [](const item_t& item) {
        return unique_symbol_key_t{static_cast<std::uint64_t>(item.inlined_subroutine_uid),
                                   unique_symbol_key_t::kind_t::inlined_subroutine};
    };

    std::vector<source_line_unique_symbol_uid_t> owners;
    // Each pass takes one line's items as the half-open range from base_index to end_index.
    for (std::size_t base_index = 0; base_index < items.size();) {
        const std::uint32_t current_line_no = items[base_index].line_no;
        std::size_t end_index = base_index;
        while (end_index < items.size() && items[end_index].line_no == current_line_no) {
            ++end_index;
        }
        VANTOR_ASSERT(end_index > base_index);
        line_insns_t& line = model.line_data.emplace_back(current_line_no);
        owners.clear();
        for (std::size_t i = base_index; i < end_index; ++i) {
            const item_t& e = items[i];
            VANTOR_ASSERT(e.line_no == current_line_no);
            line_insn_t insn;
            // The owner is the code the line is written in. On a function line that is the
            // function, and the counterpart is set only if inlined code is involved; on an inlined
            // line the roles are swapped.
            if (e.is_function_line) {
                insn.owner = uid_of(function_key(e));
                if (e.inlined_subroutine_uid != inlined_subroutine_uid_t::unknown_name) {
                    insn.counterpart = uid_of(inline_key(e));
                }
            } else {
                insn.owner = uid_of(inline_key(e));
                insn.counterpart = uid_of(function_key(e));
            }
            insn.insn_slot = e.slot;
            insn.counterpart_source_line = e.counterpart;
            line.insns.push_back(insn);
            owners.push_back(insn.owner);
        }
        // A line often has many instructions of one owner. Each owner must appear once, or the
        // loop below would add the line's slots again for every instruction.
        std::sort(owners.begin(), owners.end());
        owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
        for (const auto owner : owners) {
            auto& slots = symbols[static_cast<std::size_t>(owner) - 1].insn_slots;
            // Each owner gets all slots of the line, including those owned by others: if slot 4
            // belongs to A and slot 5 to B, both symbols receive 4 and 5.
            for (const auto& insn : line.insns) {
                slots.push_back(insn.insn_slot);
            }
        }
        base_index = end_index;
    }
    VANTOR_ASSERT(model.line_data.size() == num_lines);

    for (std::size_t i = 0; i < symbols.size(); ++i) {
        unique_symbol_t& value = symbols[i];
        // Slots were added line by line, so they are not in order across lines, and a slot repeats
        // if it sits on two lines of the same owner.
        std::sort(value.insn_slots.begin(), value.insn_slots.end());
        value.insn_slots.erase(std::unique(value.insn_slots.begin(), value.insn_slots.end()), value.insn_slots.end());
        // The index plus 1 gives back the uid handed out by uid_of.
        const bool inserted =
            model.global_symbol_map.emplace(static_cast<source_line_unique_symbol_uid_t>(i + 1), std::move(value))
                .second;
        VANTOR_ASSERT(inserted);
    }
    return model;
}

void source_line_instruction_model_builder_t::build(std::optional<source_line_insn_models_t>& result,
                                                    const cancellation_predicate_t& cancellation,
                                                    percent_progress_monitor_factory_t& progress,
                                                    const std::string& display_name)
{
    result.reset();
    percent_progress_monitor_wrapper_t monitor = progress.create("Creating " + display_name);
    source_line_insn_models_t models;
    for (std::size_t j = 0; j < file_order_.size(); ++j) {
        if (cancellation.is_cancelled()) {
            return;
        }
        monitor.set_percent(percent_of(j, file_order_.size()));
        const source_file_uid_t file = file_order_[j];
        // The lookup finds an existing list, since a file enters file_order_ only together with
        // its list. It enters once, so the emplace cannot meet a duplicate.
        const bool inserted = models.emplace(file, build_model(items_by_file_[file])).second;
        VANTOR_ASSERT(inserted);
    }
    monitor.complete();
    result = std::move(models);
}

// Only slots that have a source line and pass slot_predicate enter the models. The predicate must
// hold a callable.
void build_source_line_insn_models(const function_record_map_t& record_map,
                                   std::optional<source_line_insn_models_t>& result,
                                   const cancellation_predicate_t& cancellation,
                                   percent_progress_monitor_factory_t& progress, const slot_predicate_t& slot_predicate)
{
    VANTOR_ASSERT(slot_predicate);
    result.reset();
    const std::string display_name = record_map.location().display_name(true);
    source_line_instruction_model_builder_t builder;
    {
        // The inner block ends this monitor before build creates its own, so the two phases do not
        // overlap.
        percent_progress_monitor_wrapper_t monitor = progress.create("Preparing " + display_name);
        const auto& symbols = record_map.symbols();
        const auto& regions = record_map.regions();
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const function_record_t& record = symbols[i];
            monitor.set_percent(percent_of(i, symbols.size()));
            for (std::uint64_t k = 0; k < record.region_count; ++k) {
                const std::uint64_t index = record.first_region + k;
                VANTOR_ASSERT(index < regions.size());
                const region_t& region = regions[static_cast<std::size_t>(index)];
                const std::uint64_t unit = slot_unit_of(region.family);
                // A region's first slot is relative to its function: 100 and 8 give 108, and a
                // region of size 32 with unit 4 then ends before slot 116.
                const instruction_slot_index_t first = record.first_slot + region.first_slot;
                const instruction_slot_index_t end = first + region.size / unit;
                range_cursor_t inlines(region.inlined_subroutine_ranges, first, unit);
                range_cursor_t lines(region.source_line_ranges, first, unit);
                for (instruction_slot_index_t slot = first; slot < end; ++slot) {
                    // Both cursors are moved for each slot, before the predicate is asked, and the
                    // rising loop keeps the order they need.
                    const inlined_subroutine_range_t* inlined = inlines.at(slot);
                    const source_line_range_t* line = lines.at(slot);
                    if (line != nullptr && slot_predicate(slot)) {
                        builder.add_instruction(record.uid, slot, line->outer_source_line, line->inner_source_line,
                                                inlined != nullptr ? inlined->inlined_subroutine_uid
                                                                   : inlined_subroutine_uid_t::unknown_name);
                    }
                    // Asked for every slot, so even a huge function stops soon. The result was
                    // reset above and stays empty.
                    if (cancellation.is_cancelled()) {
                        return;
                    }
                }
            }
        }
    }
    builder.build(result, cancellation, progress, display_name);
}

} // namespace vantor::analysis::images
