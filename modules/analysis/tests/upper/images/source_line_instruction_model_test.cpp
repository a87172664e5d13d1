// The source-line instruction models of a small image: lines, owners and
// counterparts, per-file symbol numbers, filtering, progress, cancellation.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analysis/images/source_line_instruction_model.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "recording_progress_monitor.hpp"

namespace vantor::analysis::images {
namespace {

using uid_t = source_line_unique_symbol_uid_t;

source_line_t line(std::uint64_t file, std::uint32_t number)
{
    return {static_cast<source_file_uid_t>(file), number};
}

constexpr inlined_subroutine_uid_t inlined{7};

// A default slot has neither a position nor an inlined subroutine. For inlined code, outer is the
// position in the enclosing function's file and inner the one in the subroutine's file.
struct slot_t {
    source_line_t outer;
    source_line_t inner;
    inlined_subroutine_uid_t inlined_subroutine = inlined_subroutine_uid_t::unknown_name;
};

// One a64 region per record, one instruction per slot.
region_t region_of(const std::vector<slot_t>& slots)
{
    region_t region;
    region.family = instruction_family_t::a64;
    region.size = 4 * slots.size();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Each slot gets a source range, even an empty one, while inlined ranges cover only slots
        // with a subroutine. Offsets are bytes within the region: slot 2 covers bytes 8 to 11.
        region.source_line_ranges.push_back({slots[i].outer, slots[i].inner, 4 * i, 4});
        if (slots[i].inlined_subroutine != inlined_subroutine_uid_t::unknown_name) {
            region.inlined_subroutine_ranges.push_back({slots[i].inlined_subroutine, 4 * i, 4});
        }
    }
    return region;
}

// Builds one record with one region for each inner list. Slots are numbered through the whole
// image: with lists of 4 and 2 slots the records start at slots 0 and 4, and the map is given a
// total of 6.
std::unique_ptr<function_record_map_t> image(const std::vector<std::vector<slot_t>>& functions)
{
    std::vector<function_record_t> records;
    std::vector<region_t> regions;
    std::uint64_t slot = 0;
    for (const auto& slots : functions) {
        // The record is added before its fields are filled, so records.size() already counts it:
        // uids begin at 1 and addresses at 0x1000. first_region is read before the region is
        // pushed, which makes it that region's index.
        function_record_t& record = records.emplace_back();
        record.uid = static_cast<symbol_uid_t>(records.size());
        record.address = 0x1000 * records.size();
        record.size = 4 * slots.size();
        record.first_region = regions.size();
        record.region_count = 1;
        record.first_slot = slot;
        slot += slots.size();
        regions.push_back(region_of(slots));
    }
    return std::make_unique<function_record_map_t>(
        image_instance_uid_t{3}, image_metadata_location_t{"/db/image-metadata/libx.so", "libx.so", ""},
        image_metadata_header_t{}, std::move(records), std::move(regions), inline_name_table_t{}, source_file_map_t{},
        0, slot, 0x1000, 0x3000);
}

// f (function 1): slot 0 on a.c:10; slot 1 on a.c:11 inlined from b.h:5;
// slot 2 on a.c:11 with its inner position the same; slot 3 inlined from
// b.h:6 without an outer line. g (function 2): slot 4 on a.c:10, slot 5 on
// a.c:20.
std::unique_ptr<function_record_map_t> sample_image()
{
    return image({{{line(1, 10), {}},
                   {line(1, 11), line(2, 5), inlined},
                   {line(1, 11), line(1, 11), inlined},
                   {{}, line(2, 6), inlined}},
                  {{line(1, 10), {}}, {line(1, 20), {}}}});
}

struct build_t {
    cancellation_predicate_t cancellation;
    vantor::testing::recording_progress_monitor_factory_t progress;
    std::optional<source_line_insn_models_t> result;

    void run(
        const function_record_map_t& map,
        const slot_predicate_t& accept = [](instruction_slot_index_t) { return true; })
    {
        build_source_line_insn_models(map, result, cancellation, progress, accept);
    }
};

line_insns_t line_of(std::uint32_t number, std::vector<line_insn_t> insns)
{
    line_insns_t line(number);
    line.insns = std::move(insns);
    return line;
}

// The ASSERT on the size guards the indexing below, but leaves only this helper, not the calling
// test. Lines are compared by position, so their order in the model counts.
void expect_lines(const source_line_to_insn_model_t& model, const std::vector<line_insns_t>& expected)
{
    ASSERT_EQ(model.line_data.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(model.line_data[i].line_no, expected[i].line_no);
        EXPECT_EQ(model.line_data[i].insns, expected[i].insns) << "line " << expected[i].line_no;
    }
}

unique_symbol_key_t function(std::uint64_t uid)
{
    return {uid, unique_symbol_key_t::kind_t::function};
}

unique_symbol_key_t inline_subroutine(std::uint64_t uid)
{
    return {uid, unique_symbol_key_t::kind_t::inlined_subroutine};
}

TEST(source_line_instruction_model, lines_owners_and_counterparts)
{
    const auto map = sample_image();
    build_t build;
    build.run(*map);
    ASSERT_TRUE(build.result.has_value());
    ASSERT_EQ(build.result->size(), 2u);

    // Symbol numbers do not follow slot order: the inlined subroutine first appears in slot 1 but
    // gets 3, behind function 2, whose first slot is 4. Slot 3 is absent, having no outer line,
    // and slot 2 has no counterpart because its inner position equals the outer one.
    const auto& a = build.result->at(source_file_uid_t{1});
    expect_lines(a, {line_of(10, {{uid_t{1}, uid_t::unknown, 0, {}}, {uid_t{2}, uid_t::unknown, 4, {}}}),
                     line_of(11, {{uid_t{1}, uid_t{3}, 1, line(2, 5)}, {uid_t{1}, uid_t::unknown, 2, {}}}),
                     line_of(20, {{uid_t{2}, uid_t::unknown, 5, {}}})});
    EXPECT_EQ(a.lookup_global_symbol(uid_t{1}).key, function(1));
    EXPECT_EQ(a.lookup_global_symbol(uid_t{1}).insn_slots, (std::vector<instruction_slot_index_t>{0, 1, 2, 4}));
    EXPECT_EQ(a.lookup_global_symbol(uid_t{2}).key, function(2));
    EXPECT_EQ(a.lookup_global_symbol(uid_t{2}).insn_slots, (std::vector<instruction_slot_index_t>{0, 4, 5}));
    EXPECT_EQ(a.lookup_global_symbol(uid_t{3}).key, inline_subroutine(7));
    EXPECT_TRUE(a.lookup_global_symbol(uid_t{3}).insn_slots.empty());

    // In the inlined subroutine's file the roles swap; numbers start again.
    const auto& b = build.result->at(source_file_uid_t{2});
    // Slot 3 still names function 1 as its second symbol although its counterpart position is
    // empty: the symbol comes from the enclosing function, not from an outer line.
    expect_lines(b, {line_of(5, {{uid_t{1}, uid_t{2}, 1, line(1, 11)}}), line_of(6, {{uid_t{1}, uid_t{2}, 3, {}}})});
    EXPECT_EQ(b.lookup_global_symbol(uid_t{1}).key, inline_subroutine(7));
    EXPECT_EQ(b.lookup_global_symbol(uid_t{1}).insn_slots, (std::vector<instruction_slot_index_t>{1, 3}));
    EXPECT_EQ(b.lookup_global_symbol(uid_t{2}).key, function(1));

    EXPECT_EQ(build.progress.labels(), (std::vector<std::string>{"Preparing 'libx.so'", "Creating 'libx.so'"}));
    try {
        (void)b.lookup_global_symbol(uid_t::unknown);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(),
                     "(it != global_symbol_map.end()) && (uid != source_line_unique_symbol_uid_t::unknown)");
    }
}

TEST(source_line_instruction_model, only_accepted_slots)
{
    const auto map = sample_image();
    build_t build;
    // Slot 5 is the only instruction on a.c:20 and slot 3 the only one on b.h:6, so rejecting them
    // has to remove both lines instead of leaving them empty.
    build.run(*map, [](instruction_slot_index_t slot) { return slot != 5 && slot != 3; });
    ASSERT_TRUE(build.result.has_value());
    EXPECT_EQ(build.result->at(source_file_uid_t{1}).line_data.back().line_no, 11u);
    expect_lines(build.result->at(source_file_uid_t{2}), {line_of(5, {{uid_t{1}, uid_t{2}, 1, line(1, 11)}})});

    // Instructions without source positions give no files, but a result.
    const auto anonymous = image({{{}, {}}, {{line(0, 3), {}}}});
    build_t none;
    none.run(*anonymous);
    ASSERT_TRUE(none.result.has_value());
    EXPECT_TRUE(none.result->empty());
}

// Sets the predicate when a monitor with the given label is made.
class cancelling_factory_t final : public percent_progress_monitor_factory_t {
public:
    cancelling_factory_t(cancellation_predicate_t& cancellation, std::string label)
        : cancellation_(cancellation), label_(std::move(label))
    {}

    // Cancels before the monitor exists, so the phase that asked for it starts with the predicate
    // already set. Matching by prefix lets "Preparing" hit the full label "Preparing 'libx.so'".
    percent_progress_monitor_wrapper_t create(std::string_view label) override
    {
        if (label.starts_with(label_)) {
            cancellation_.cancel();
        }
        return recording_.create(label);
    }

private:
    cancellation_predicate_t& cancellation_;
    std::string label_;
    vantor::testing::recording_progress_monitor_factory_t recording_;
};

TEST(source_line_instruction_model, cancelled_in_either_phase_gives_no_value)
{
    const auto map = sample_image();
    for (const char* phase : {"Preparing", "Creating"}) {
        cancellation_predicate_t cancellation;
        cancelling_factory_t progress(cancellation, phase);
        // The result starts with a value, so the check below shows that a cancelled build clears
        // what the caller passed in and does not merely leave it unset.
        std::optional<source_line_insn_models_t> result = source_line_insn_models_t{};
        int accepted = 0;
        build_source_line_insn_models(*map, result, cancellation, progress, [&accepted](instruction_slot_index_t) {
            ++accepted;
            return true;
        });
        // Cancelling at "Creating" comes after the filter has been asked about all 6 slots, 4 of f
        // and 2 of g, so a full count without a result shows that the second phase was the one cut
        // short.
        EXPECT_FALSE(result.has_value()) << phase;
        // Phase one stops after its first slot.
        EXPECT_EQ(accepted, std::string(phase) == "Preparing" ? 1 : 6) << phase;
    }
}

} // namespace
} // namespace vantor::analysis::images
