// The SPE column catalogue, written out by hand column by column: a change to
// any text, kind, colour, visibility or nesting shows up here.

#include "analysis/report/spe_report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <utility>
#include <variant>
#include <string>
#include <vector>

namespace vantor::analysis::report {
namespace {

using group_t = spe_report_group_t;
using type = column_type_t;

// Checks every column that spe_report_group_t::make_columns returns against a table written out by
// hand. expected_catalogue builds that table for one cluster through small helpers that spell out
// the repeated families, and expect_catalogue compares it with the real columns from a given
// offset on. Positions and parents are relative to the cluster's catalogue, so one table serves
// the plain group at offset 0 and each cluster of a clustered group. Position 0 is left out,
// because its texts depend on the clustering, and the tests check it directly.
struct expected_t {
    std::uint64_t position; // within one cluster's catalogue
    std::string group;
    std::string title;
    column_type_t type;
    std::uint32_t colour;
    bool visible;
    bool code_view;
    std::optional<std::uint64_t> parent; // within one cluster's catalogue
    std::string description;
    std::optional<std::array<std::string, 4>> texts; // %, % description, #, # description
};

// Each entry carries its own position, so the order of the calls below is for the reader only.
// Positions 1 to 157 must each appear once: inserting a column means renumbering those after it,
// along with the parents that point at them.
std::vector<expected_t> expected_catalogue()
{
    std::vector<expected_t> out;
    // Adds one column that is compatible with code views. Left out, texts is an empty optional,
    // and expect_catalogue then expects no percentage texts on the column.
    auto col = [&](std::uint64_t position, std::string group, std::string title, column_type_t kind,
                   std::uint32_t colour, bool visible, std::optional<std::uint64_t> parent, std::string description,
                   std::optional<std::array<std::string, 4>> texts = {}) {
        out.push_back({position, std::move(group), std::move(title), kind, colour, visible, true, parent,
                       std::move(description), std::move(texts)});
    };
    // A share of one counter in another: every text comes from the title and
    // the phrase.
    auto pct = [&](std::uint64_t position, std::string group, std::string title, std::uint32_t colour, bool visible,
                   std::optional<std::uint64_t> parent, const std::string& phrase) {
        // The texts have to be built here, before title is moved into col below. The phrase
        // follows both "The percentage of " and "The number of ", so it must read well after
        // either: "samples where ..." gives "The percentage of samples where ..." and "The number
        // of samples where ...".
        std::array<std::string, 4> texts{"% " + title, "The percentage of " + phrase, "# " + title,
                                         "The number of " + phrase};
        // The column's own description repeats the number text, not the percentage text.
        col(position, std::move(group), std::move(title), type::number_percent, colour, visible, parent,
            "The number of " + phrase, std::move(texts));
    };
    // First the part of the title, then the words that end the description. They are kept apart
    // because the wording differs by bin: "2-3 cycles" reads "between 2-3 cycles", while the first
    // two bins and the open last one take "of". After the first bin each starts at a power of two.
    const std::array<std::array<std::string, 2>, 14> bins{{
        {"0 cycles", "of 0 cycles"},
        {"1 cycle", "of 1 cycle"},
        {"2-3 cycles", "between 2-3 cycles"},
        {"4-7 cycles", "between 4-7 cycles"},
        {"8-15 cycles", "between 8-15 cycles"},
        {"16-31 cycles", "between 16-31 cycles"},
        {"32-63 cycles", "between 32-63 cycles"},
        {"64-127 cycles", "between 64-127 cycles"},
        {"128-255 cycles", "between 128-255 cycles"},
        {"256-511 cycles", "between 256-511 cycles"},
        {"512-1023 cycles", "between 512-1023 cycles"},
        {"1024-2047 cycles", "between 1024-2047 cycles"},
        {"2048-4095 cycles", "between 2048-4095 cycles"},
        {"4096+ cycles", "of 4096 or more cycles"},
    }};
    // Adds the 14 bins of a histogram as plain number columns at first to first + 13, each a child
    // of the histogram column.
    auto bins_of = [&](std::uint64_t first, std::uint64_t histogram, const std::string& title_prefix,
                       const std::string& description_prefix) {
        // The 14 must match the size of bins, since indexing a std::array with [] is not checked.
        // For first = 8 the loop fills 8 to 21.
        for (std::uint64_t k = 0; k < 14; ++k) {
            col(first + k, "Latency", title_prefix + bins[k][0], type::number, 2, true, histogram,
                "The number of sampled operations with " + description_prefix + bins[k][1]);
        }
    };
    // One place the data came from or one alignment class: n ends the titles and d ends the
    // descriptions, so d has to fit after each of the five heads.
    struct source_t {
        std::string n;
        std::string d;
        std::uint32_t colour;
    };
    // Sentence openings shared by a family, each ending in a space because the source's d is
    // appended directly.
    struct heads_t {
        std::string mean, number, percentage, cumulative, cumulative_percentage;
    };
    // Adds three columns per source: the mean cost, the count and the cumulative cost. Only the
    // mean hangs from the given parent; the other two are children of the mean, so a source folds
    // into a single line. A family with n sources takes 3n positions from first on.
    auto costs = [&](std::uint64_t first, std::uint64_t parent, const std::string& cost, const std::string& count,
                     const heads_t& heads, const std::vector<source_t>& sources) {
        for (const source_t& s : sources) {
            col(first, "Load Source", cost + s.n, type::number, s.colour, true, parent, heads.mean + s.d);
            col(first + 1, "Load Source", count + s.n, type::number_percent, s.colour, true, first, heads.number + s.d,
                std::array<std::string, 4>{"% " + count + s.n, heads.percentage + s.d, "# " + count + s.n,
                                           heads.number + s.d});
            // The title ends in " [Cumulative]", but the percentage and number names leave it out:
            // "Load Cost: L2C [Cumulative]" goes with "% Load Cost: L2C" and "# Load Cost: L2C".
            col(first + 2, "Load Source", cost + s.n + " [Cumulative]", type::number_percent, s.colour, true, first,
                heads.cumulative + s.d,
                std::array<std::string, 4>{"% " + cost + s.n, heads.cumulative_percentage + s.d, "# " + cost + s.n,
                                           heads.cumulative + s.d});
            // first is the lambda's own copy, so stepping it does not reach the caller. It also
            // serves as the parent of the count and cumulative columns, which is why it may only
            // move once all three are added.
            first += 3;
        }
    };
    // Like pct, but the two texts have different bases: the percentage is of load/store/memcpy
    // operations, while the number speaks of samples. One phrase after two fixed openings could
    // not express that.
    auto ldst = [&](std::uint64_t position, std::string title, std::optional<std::uint64_t> parent,
                    const std::string& x) {
        // Built before title is moved into col, as in pct.
        std::array<std::string, 4> texts{
            "% " + title, "The percentage of sample load/store/memcpy operations where the sampled operation was " + x,
            "# " + title, "The number of samples where the sampled operation was " + x};
        col(position, "Load/Store", std::move(title), type::number_percent, 2, true, parent,
            "The number of samples where the sampled operation was " + x, std::move(texts));
    };

    // Position 0, "Samples", depends on the clustered flag and is checked by
    // the tests below.
    out.push_back({1, "Basic", "Samples/Sec", type::number, 2, false, false, std::nullopt,
                   "Approximate sample rate. The sum of time since the last sample (in nS) divided by the number of "
                   "samples.",
                   std::nullopt});
    // A sample whose latency overflowed is counted here and left out of the means and sums that
    // follow, whose descriptions are limited to samples that did not overflow.
    col(2, "Latency", "Samples with Latency >= 4096", type::number_percent, 1, true, std::nullopt,
        "The number of samples where the total latency for the sample is unknown because it is greater than 4095 "
        "cycles.",
        std::array<std::string, 4>{
            "% Samples with Latency >= 4096",
            "The percentage of samples where the total latency for the sample is unknown because it is greater than "
            "4095 cycles.",
            "# Samples with Latency >= 4096",
            "The number of samples where the total latency for the sample is unknown because it is greater than 4095 "
            "cycles."});
    // Means and cumulative sums are plain numbers without percentage texts.
    col(3, "Latency", "Total Latency", type::number, 2, true, std::nullopt,
        "The mean \"total latency\" value for all samples where the latency did not overflow. In Cycles.");
    // The sum is a child of its mean; the other latency pairs below nest the same way.
    col(4, "Latency", "Total Latency [Cumulative]", type::number, 1, true, 3,
        "The cumulative \"total latency\" value for all samples where the latency did not overflow. In Cycles.");
    col(5, "Latency", "Issue Latency", type::number, 2, true, std::nullopt,
        "The mean \"issue latency\" value for all samples where the latency did not overflow. In Cycles.");
    // Hidden by default, unlike the cumulative total at 4 and the cumulative execution latency at
    // 25. Visibility is set column by column and can't be inferred from the kind of column.
    col(6, "Latency", "Issue Latency [Cumulative]", type::number, 1, false, 5,
        "The cumulative \"issue latency\" value for all samples where the latency did not overflow. In Cycles.");
    // A histogram column has no texts here; expect_catalogue checks its buckets instead. It is a
    // child of the mean at 5 and the parent of its bins, which makes three levels.
    col(7, "Latency", "Issue Latency Distribution", type::histogram, 1, true, 5,
        "Shows the distribution of latencies across all samples, as powers of 2");
    // Takes positions 8 to 21, so the next column is 22. The trailing space in both prefixes
    // separates them from the bin's words.
    bins_of(8, 7, "Issue Latency: ", "issue latency ");
    col(22, "Latency", "Translation Latency", type::number, 2, true, std::nullopt,
        "The mean \"translation latency\" value for all samples where the latency did not overflow. In Cycles.");
    // Hidden by default, like the issue latency sum at 6.
    col(23, "Latency", "Translation Latency [Cumulative]", type::number, 1, false, 22,
        "The cumulative \"translation latency\" value for all samples where the latency did not overflow. In Cycles.");
    col(24, "Latency", "Execution Latency", type::number, 1, true, std::nullopt,
        "The mean \"execution latency\" value for all samples where the latency did not overflow. In Cycles.");
    col(25, "Latency", "Execution Latency [Cumulative]", type::number, 1, true, 24,
        "The cumulative \"execution latency\" value for all samples where the latency did not overflow. In Cycles.");
    // The non-SME and SME means at 26 and 27 split the execution latency, so both are children of
    // 24. Their sums at 28 and 29 belong to the matching mean, not to 24.
    col(26, "Latency", "Execution Latency (non-SME Operations)", type::number, 1, true, 24,
        "The mean \"execution latency\" value for all samples where the latency did not overflow and that are non "
        "executed on the SMCU/coprocessor. In Cycles.");
    col(27, "Latency", "Execution Latency (SME Operations)", type::number, 1, true, 24,
        "The mean \"execution latency\" value for all samples where the latency did not overflow and that are "
        "executed on the SMCU/coprocessor. In Cycles.");
    col(28, "Latency", "Execution Latency (non-SME Operations) [Cumulative]", type::number, 1, true, 26,
        "The cumulative \"execution latency\" value for all samples where the latency did not overflow and that are "
        "not executed on the SMCU/coprocessor. In Cycles.");
    col(29, "Latency", "Execution Latency (SME Operations) [Cumulative]", type::number, 1, true, 27,
        "The cumulative \"execution latency\" value for all samples where the latency did not overflow and that are "
        "executed on the SMCU/coprocessor. In Cycles.");
    // A child of the overall mean at 24, beside the SME split.
    col(30, "Latency", "Execution Latency Distribution", type::histogram, 1, true, 24,
        "Shows the distribution of latencies across all samples, as powers of 2");
    // Takes positions 31 to 44, with the histogram at 30 as parent, so the next column is 45.
    bins_of(31, 30, "Execution Latency: ", "execution latency ");
    // The three Retiring columns have no parent and no total column above them.
    pct(45, "Retiring", "Retired Normally", 0, true, std::nullopt,
        "samples where the sampled operation completed normally");
    pct(46, "Retiring", "Retired with Exception", 1, true, std::nullopt,
        "samples where the sampled operation completed with a synchronous exception");
    pct(47, "Retiring", "Not Retired", 1, true, std::nullopt, "samples where the sampled operation was not retired");
    // The parent of the branch columns, though its category is "Operation Mix" and theirs is
    // "Branch". Category and nesting are independent, so a parent may sit under another heading.
    pct(48, "Operation Mix", "Branch Operations", 2, true, std::nullopt,
        "samples where the sampled operation was a branch operation");
    // A rate per 1000 sampled operations, so it is neither a count nor a share and has no
    // percentage texts.
    col(49, "Branch", "Branch MPKI", type::mpki, 2, true, 48,
        "The number of mispredicted branches per 1000 sampled operations");
    // This phrase names the branch operations themselves and not samples, so the percentage text
    // gives branches as its base.
    pct(50, "Branch", "Mispredicted Branches", 1, true, 48, "all branch operations that were mispredicted");
    pct(51, "Branch", "Calls", 2, true, 48, "samples where the sampled operation was a branch-with-link operation");
    pct(52, "Branch", "Returns", 2, true, 48, "samples where the sampled operation was a return operation");
    // The one branch column that is hidden by default.
    pct(53, "Branch", "Other Branches", 2, false, 48,
        "samples where the sampled operation was neither a branch-with-link nor a return operation");
    pct(54, "Branch", "Conditional Branches", 2, true, 48,
        "samples where the sampled operation was a conditional branch operation");
    // Two levels below the branch operations: 55 -> 54 -> 48. The mispredicted conditionals at 56
    // nest the same way, and so do the mispredicted indirect branches at 58, under 57.
    pct(55, "Branch", "Conditional Branches: Not Taken", 2, true, 54,
        "samples where the sampled operation was a conditional branch operation that was not taken");
    pct(56, "Branch", "Conditional Branches: Mispredicted", 1, true, 54,
        "sampled conditional branch operations that were mispredicted");
    pct(57, "Branch", "Indirect Branches", 2, true, 48,
        "samples where the sampled operation was an indirect branch operation");
    pct(58, "Branch", "Indirect Branches: Mispredicted", 1, true, 57,
        "indirect branch operations that were mispredicted");
    col(59, "Operation Mix", "Data Processing Operations", type::number_percent, 2, true, std::nullopt,
        "The number of samples where the sampled operation was an SME/SVE/ASIMD/FP data processing operation",
        std::array<std::string, 4>{
            "% Data Processing Operations",
            "The percentage of samples where the sampled operation was an SME/SVE/ASIMD/FP data processing operation",
            "# Data Processing Operations",
            "The number of samples where the sampled operation was an SME/SVE/ASIMD/FP data processing operation"});
    // Written out instead of using pct, because the percentage is of data processing operations
    // while the number counts samples. The same holds for ASIMD, SVE and SME at 61, 63 and 66.
    col(60, "Data Processsing", "FP Operations", type::number_percent, 2, true, 59,
        "The number of samples where the sampled operation was a floating-point data processing operation other than "
        "ASIMD/SVE/SME operations",
        std::array<std::string, 4>{"% FP Operations",
                                   "The percentage of data processing operations that were floating-point operations "
                                   "other than ASIMD/SVE/SME operations",
                                   "# FP Operations",
                                   "The number of samples where the sampled operation was a floating-point data "
                                   "processing operation other than ASIMD/SVE/SME operations"});
    // The two texts also name the thing differently: "ASIMD operations" in the percentage,
    // "Advanced SIMD data processing operation" in the number.
    col(61, "Data Processsing", "ASIMD Operations", type::number_percent, 2, true, 59,
        "The number of samples where the sampled operation was an Advanced SIMD data processing operation",
        std::array<std::string, 4>{
            "% ASIMD Operations", "The percentage of data processing operations that were ASIMD operations",
            "# ASIMD Operations",
            "The number of samples where the sampled operation was an Advanced SIMD data processing operation"});
    // One level further down, 62 -> 61 -> 59. Here both texts share one phrase, so pct is enough.
    pct(62, "Data Processsing", "ASIMD Operations: FP", 2, true, 61,
        "Advanced SIMD data processing operations that operated on floating-point types");
    col(63, "Data Processsing", "SVE Operations", type::number_percent, 2, true, 59,
        "The number of samples where the sampled operation was an SVE data processing operation",
        std::array<std::string, 4>{
            "% SVE Operations", "The percentage of data processing operations that were SVE operations",
            "# SVE Operations",
            "The number of samples where the sampled operation was an SVE data processing operation"});
    pct(64, "Data Processsing", "SVE Operations: FP", 2, true, 63,
        "SVE data processing operations that operated on floating-point types");
    // A second child of the SVE column at 63, next to the floating-point one. The two are not a
    // split: an operation may be both, so their counts need not add up to 63.
    pct(65, "Data Processsing", "SVE Operations: Streaming", 2, true, 63,
        "SVE data processing operations that operated in SSVE streaming mode");
    col(66, "Data Processsing", "SME Operations", type::number_percent, 2, true, 59,
        "The number of samples where the sampled operation was an SME data processing operation",
        std::array<std::string, 4>{
            "% SME Operations", "The percentage of data processing operations that were SME operations",
            "# SME Operations",
            "The number of samples where the sampled operation was an SME data processing operation"});
    pct(67, "Data Processsing", "SME Operations: FP", 2, true, 66,
        "SME data processing operations that operated on floating-point types");
    // The root of the largest subtree, reaching from 69 to 146: loads, stores and the load/store
    // kinds are its children.
    col(68, "Operation Mix", "Load/Store Operations", type::number_percent, 2, true, std::nullopt,
        "The number of samples where the sampled operation was a load or store operation",
        std::array<std::string, 4>{
            "% Load/Store Operations",
            "The percentage of samples where the sampled operation was a load or store operation",
            "# Load/Store Operations",
            "The number of samples where the sampled operation was a load or store operation"});

    // The load group.
    ldst(69, "Load Operations", 68, "a load operation");
    // A rate per 1000 sampled operations, without percentage texts, like the branch rate at 49.
    col(70, "Load Source", "L1D Cache MPKI", type::mpki, 2, true, 69,
        "The number of L1D cache misses per 1000 sampled operations");
    // The description ends with a remark in brackets that the number text leaves out, so pct could
    // not produce both.
    col(71, "Load Source", "Loads: L1C Miss Slowdown", type::number_percent, 1, true, 69,
        "The estimated number of cycles wasted by loads that miss accessing the L1C cache compared to the theoretical "
        "peak performance (where all loads hit in the L1 cache).",
        std::array<std::string, 4>{
            "% Loads: L1C Miss Slowdown",
            "The percentage of all execution cycles where the cycle is counted as an estimated wasted load cycle.",
            "# Loads: L1C Miss Slowdown",
            "The estimated number of cycles wasted by loads that miss accessing the L1C cache compared to the "
            "theoretical peak performance."});
    // A child of the slowdown at 71, as is the theoretical peak at 73. It is a multiple and not a
    // share, so its type is a plain number.
    col(72, "Load Source", "Loads: L1C Miss Slowdown (Multiplier)", type::number, 1, true, 71,
        "The estimated cost of loads that miss accessing the L1C cache compared to the theoretical peak performance. "
        "Given as a multiple of the theoretical peak, where 1x is best.");
    // Hidden by default, while the slowdown and the multiplier beside it are shown.
    col(73, "Load Source", "Loads: L1C Miss Slowdown (Theoretical peak)", type::number, 2, false, 71,
        "The theoretical cumulative cycle count if all loads were sourced from L1C");
    col(74, "Load Source", "Load Cost: L1C Misses", type::number, 1, true, 69,
        "The mean cost in cycles of all load operations where the data was sourced from outside L1C");
    // Positions 74 to 76 have the shape that costs gives one source: the mean under 69, then the
    // count and the cumulative cost under the mean.
    col(75, "Load Source", "Loads: L1C Misses", type::number_percent, 1, true, 74,
        "The number of load operations where the data was sourced from outside L1C",
        std::array<std::string, 4>{
            "% Loads: L1C Misses", "The percentage of load operations where the data was sourced from outside L1C",
            "# Loads: L1C Misses", "The number of load operations where the data was sourced from outside L1C"});
    // As in costs, the percentage and number names drop " [Cumulative]" from the title.
    col(76, "Load Source", "Load Cost: L1C Misses [Cumulative]", type::number_percent, 1, true, 74,
        "The cumulative cost in cycles of all load operations where the data was sourced from outside L1C",
        std::array<std::string, 4>{
            "% Load Cost: L1C Misses",
            "The percentage of the total cumulative cost in cycles of all load operations where the data was sourced "
            "from outside L1C",
            "# Load Cost: L1C Misses",
            "The cumulative cost in cycles of all load operations where the data was sourced from outside L1C"});
    // Positions 77 to 79 repeat the mean, count and cumulative shape, with a description about
    // waiting for a prefetch instead of where the data came from.
    col(77, "Load Source", "Load Cost: Late Prefetches", type::number, 1, true, 69,
        "The mean cost in cycles of all load operations where the load was stalled having to wait for an outstanding "
        "prefetch operation to complete");
    col(78, "Load Source", "Loads: Late Prefetches", type::number_percent, 1, true, 77,
        "The number of load operations where the load was stalled having to wait for an outstanding prefetch "
        "operation to complete",
        std::array<std::string, 4>{"% Loads: Late Prefetches",
                                   "The percentage of load operations where the load was stalled having to wait for "
                                   "an outstanding prefetch operation to complete",
                                   "# Loads: Late Prefetches",
                                   "The number of load operations where the load was stalled having to wait for an "
                                   "outstanding prefetch operation to complete"});
    // The percentage is of the total cumulative cost, whereas that of the count at 78 is of load
    // operations.
    col(79, "Load Source", "Load Cost: Late Prefetches [Cumulative]", type::number_percent, 1, true, 77,
        "The cumulative cost in cycles of all load operations where the load was stalled having to wait for an "
        "outstanding prefetch operation to complete",
        std::array<std::string, 4>{"% Load Cost: Late Prefetches",
                                   "The percentage of the total cumulative cost in cycles of all load operations "
                                   "where the load was stalled having to wait for an outstanding prefetch operation "
                                   "to complete",
                                   "# Load Cost: Late Prefetches",
                                   "The cumulative cost in cycles of all load operations where the load was stalled "
                                   "having to wait for an outstanding prefetch operation to complete"});
    // Eight sources of three columns each fill 80 to 103. For the second source, L2C, the mean is
    // 83, its count 84 and its cumulative cost 85, both with parent 83. The two alignment classes
    // after them fill 104 to 109.
    costs(80, 69, "Load Cost: ", "Loads: ",
          {"The mean cost in cycles of all load operations where the data was sourced from ",
           "The number of load operations where the data was sourced from ",
           "The percentage of load operations where the data was sourced from ",
           "The cumulative cost in cycles of all load operations where the data was sourced from ",
           "The percentage of the total cumulative cost in cycles of all load operations where the data was sourced "
           "from "},
          {{"L1C", "the level 1 data cache", 0},
           {"L2C", "the level 2 cache", 1},
           {"Peer", "a peer CPU", 1},
           {"Local Cluster", "the local cluster", 1},
           {"LLC", "the last level cache", 1},
           {"Peer Cluster", "a peer cluster", 1},
           {"Remote", "a remote socket", 1},
           {"DRAM", "DRAM", 1}});
    // No "total" in this family's cumulative share.
    costs(104, 69, "Load Cost: ", "Loads: ",
          {"The mean cost in cycles of all load operations which ", "The number of load operations which ",
           "The percentage of load operations which ", "The cumulative cost in cycles of all load operations which ",
           "The percentage of the cumulative cost in cycles of all load operations which "},
          {{"Aligned", "did not incur additional latency due to poor alignment", 0},
           {"Poorly Aligned", "incurred additional latency due to poor alignment", 1}});
    // The first position after the alignment family. Its parent is still the load column at 69,
    // though the category changes to "Load Other".
    pct(110, "Load Other", "Loads: Data Snooped", 2, true, 69,
        "loads that snooped data from a cache outside the cache hierarchy of the sampled CPU");
    pct(111, "Load Other", "Loads: Hit Modified", 2, true, 69, "loads that accessed modified data in a cache");

    // The store group, under the same "Load Source" heading.
    ldst(112, "Store Operations", 68, "a store operation");
    // Four sources, 113 to 124. The last one also takes stores whose target was unknown, so its
    // description differs from that of DRAM in the load family.
    costs(113, 112, "Store Cost: ", "Stores: ",
          {"The mean cost in cycles of all store operations where the data modified ",
           "The number of store operations where the data modified ",
           "The percentage of store operations where the data modified ",
           "The cumulative cost in cycles of all store operations where the data modified ",
           "The percentage of the total cumulative cost in cycles of all store operations where the data modified "},
          {{"L1C", "the level 1 data cache", 0},
           {"L2C", "the level 2 cache", 1},
           {"LLC", "the last level cache", 1},
           {"DRAM", "DRAM (or where the target was unknown)", 1}});
    // Two classes, 125 to 130. This family's cumulative share does say "total", unlike the load
    // one, so the two sets of heads can't be shared.
    costs(125, 112, "Store Cost: ", "Stores: ",
          {"The mean cost in cycles of all store operations which ", "The number of store operations which ",
           "The percentage of store operations which ", "The cumulative cost in cycles of all store operations which ",
           "The percentage of the total cumulative cost in cycles of all store operations which "},
          {{"Aligned", "did not incur additional latency due to poor alignment", 0},
           {"Poorly Aligned", "incurred additional latency due to poor alignment", 1}});

    // The load/store group.
    ldst(131, "Load/Store: General Purpose", 68, "a general purpose load/store operation");
    // ldst takes only the title, the parent and the closing phrase; category, colour and
    // visibility are fixed for the family.
    ldst(132, "Load/Store: ASIMD/FP", 68, "an Advanced SIMD or Floating-Point load/store operation");
    ldst(133, "Load/Store: SME/SVE", 68, "an SME or SVE load/store operation");
    // Children of the SME/SVE column at 133. They use pct because their percentage is of SME/SVE
    // load/store operations, not of the whole load/store group as in ldst.
    pct(134, "Load/Store", "Load/Store: SME/SVE Scatter/Gather", 2, true, 133,
        "SME/SVE load/store operations that used scatter/gather");
    pct(135, "Load/Store", "Load/Store: SSVE", 2, true, 133, "SME/SVE load/store operations that used Streaming SVE");
    // The parent of the three columns after it, 137 to 139.
    ldst(136, "Load/Store: Atomic/Exclusive", 68, "an Atomic or Exclusive load/store operation");
    pct(137, "Load/Store", "Load/Store: Atomic", 2, true, 136, "load/store operations that were atomic");
    pct(138, "Load/Store", "Load/Store: Acquire/Release", 2, true, 136,
        "load/store operations that used acquire/release");
    pct(139, "Load/Store", "Load/Store: Exclusive", 2, true, 136,
        "load/store operations that used older exclusive monitor accesses");
    // The parent of 141 to 146, which break down what the other load/store columns do not name.
    // Their texts still come from ldst, so their percentage is of load/store/memcpy operations and
    // not of this parent.
    ldst(140, "Load/Store: Other", 68, "any other load/store operation");
    ldst(141, "Load/Store: GCS memory access", 140, "a GCS load/store operation");
    ldst(142, "Load/Store: MTE Allocation Tag access", 140, "an MTE Allocation Tag load/store operation");
    ldst(143, "Load/Store: NVE2 virtual MRS/MSR access", 140,
         "a virtualized MRS/MSR that was converted to a load/store operation");
    ldst(144, "Load/Store: memset", 140, "a memset operation");
    ldst(145, "Load/Store: memcpy", 140, "a memcpy operation");
    ldst(146, "Load/Store: Unspecified", 140, "some other unspecified load/store operation");

    pct(147, "Operation Mix", "Other Operations", 2, true, std::nullopt,
        "samples where the sampled operation was not a branch/load/store/data processing opteration");
    // The chain goes 149 -> 148 -> 147, each a part of the one above it.
    pct(148, "Misc", "Other Operations: Conditionals", 2, true, 147,
        "samples where the sampled operation was a conditional operation (other than a branch)");
    pct(149, "Misc", "Other Conditionals: Not Taken", 2, true, 148,
        "samples where the sampled operation was a conditional operation (other than a branch), and was not taken");
    // A plain count without a percentage, though the two columns below it are shares.
    col(150, "SVE", "Predicated Operations", type::number, 2, true, std::nullopt,
        "The number of samples where the sampled operation was an SVE operation that uses the predicate registers");
    pct(151, "SVE", "Predicated Operations: Partial Predicate", 1, true, 150,
        "SVE operations that uses the predicate registers where the predicate register was not full (and was not "
        "empty)");
    // The phrase says "was empty", while the one at 151 excludes empty predicates, so no operation
    // counts in both.
    pct(152, "SVE", "Predicated Operations: Empty Predicate", 1, true, 150,
        "SVE operations that uses the predicate registers where the predicate register was empty");
    col(153, "TLB", "TLB: Access", type::number, 2, true, std::nullopt,
        "The number of samples where the sampled operation caused a TLB access");
    // Written out because the description speaks of samples and the texts of TLB accesses. It has
    // no parent, so it stands beside the access count at 153 and not below it.
    col(154, "TLB", "TLB: Walk", type::number_percent, 1, true, std::nullopt,
        "Samples where the sampled operation caused a TLB walk",
        std::array<std::string, 4>{"% TLB: Walk", "The percentage of TLB accesses that caused a TLB walk",
                                   "# TLB: Walk", "The number of TLB accesses that caused a TLB walk"});
    // The mean cost of the walks counted at 154, hence its child.
    col(155, "TLB", "TLB: Walk Cost", type::number, 1, true, 154,
        "The average number of cycles latency attributed to translation latency for TLB accesses that caused a TLB "
        "walk");
    // Stands on its own level, although the walk count and its cost are at 154 and 155.
    col(156, "TLB", "TLB Walk PKI", type::mpki, 2, true, std::nullopt,
        "The number of DTLB walks per 1000 sampled operations");
    // The last position, 157: with position 0 the catalogue has 158 columns.
    col(157, "Misc", "In Transaction", type::number, 2, true, std::nullopt,
        "The number of samples where the sampled operation was within a transaction");
    return out;
}

// Counts position 0 as well, which expected_catalogue does not list.
constexpr std::uint64_t catalogue_size = 158;

// One cluster's catalogue starting at `offset` in `columns`.
void expect_catalogue(const std::vector<group_t::spe_column_properties_t>& columns, std::uint64_t offset,
                      const std::string& cluster)
{
    const std::vector<expected_t> expected = expected_catalogue();
    // Catches a change to the table that was not carried into the constant. An ASSERT returns from
    // the function it stands in, so this one has to be void, and a failure here ends this check
    // but not the calling test.
    ASSERT_EQ(expected.size() + 1, catalogue_size);
    for (const expected_t& e : expected) {
        const std::uint64_t index = offset + e.position;
        // Must come before the access below, because operator[] on a vector does not check the
        // index.
        ASSERT_LT(index, columns.size());
        const column_info_t& c = columns[index];
        // Every failure in this pass of the loop then names the column; without it the message
        // would show only the two values.
        SCOPED_TRACE("column " + std::to_string(e.position) + " \"" + e.title + "\"");
        EXPECT_EQ(c.name, e.title);
        EXPECT_EQ(c.category, e.group);
        EXPECT_EQ(c.type, e.type);
        // The table holds colours as plain numbers, so the enum is cast for the comparison.
        EXPECT_EQ(static_cast<std::uint32_t>(c.colour_preference), e.colour);
        EXPECT_EQ(c.default_visible, e.visible);
        EXPECT_EQ(c.compatible_with_code_views, e.code_view);
        // Real parents are absolute indices, so the offset is added. For the second of two
        // clusters the offset is 159: position 4 with parent 3 is column 163 with parent 162. A
        // column without a parent must stay without one, not point at the offset.
        EXPECT_EQ(c.parent_column_index, e.parent ? std::optional<std::uint64_t>{offset + *e.parent} : std::nullopt);
        EXPECT_EQ(c.description, e.description);
        EXPECT_EQ(c.cpu_name, cluster);
        EXPECT_EQ(c.extra_text, "");
        EXPECT_EQ(c.hierarchy_group_tag, column_hierarchy_group_tag_t::spe);
        if (e.texts) {
            // get_if gives null when the variant holds another alternative, so the assertion that
            // follows has to come before the texts are read.
            const auto* texts = std::get_if<column_properties_number_percent_t>(&c.extra_properties);
            ASSERT_NE(texts, nullptr);
            EXPECT_EQ(texts->percent_name, (*e.texts)[0]);
            EXPECT_EQ(texts->percent_description, (*e.texts)[1]);
            EXPECT_EQ(texts->number_name, (*e.texts)[2]);
            EXPECT_EQ(texts->number_description, (*e.texts)[3]);
        } else if (e.type == column_type_t::histogram) {
            const auto* histogram = std::get_if<column_properties_histogram_t>(&c.extra_properties);
            ASSERT_NE(histogram, nullptr);
            // [0, 1), [1, 2), [2, 4), ..., [4096, 8192).
            const std::vector<histogram_bucket_t> buckets{{0, 1},   {0, 1},    {0, 2},    {0, 4},   {0, 8},
                                                          {0, 16},  {0, 32},   {0, 64},   {0, 128}, {0, 256},
                                                          {0, 512}, {0, 1024}, {0, 2048}, {0, 4096}};
            // The second number of each pair equals the width of its interval: 1 for [0, 1) and
            // [1, 2), 2 for [2, 4), up to 4096 for [4096, 8192). Together they cover 8192 values.
            EXPECT_EQ(histogram->buckets, buckets);
            // The same 14 as the number of bin columns that bins_of adds below each histogram.
            EXPECT_EQ(histogram->bucket_count, std::optional<std::uint32_t>{14});
            EXPECT_FALSE(histogram->extra_flag);
        } else {
            // Plain numbers and rates must carry no extra properties at all, so one that gains
            // them by mistake fails here.
            EXPECT_TRUE(std::holds_alternative<std::monostate>(c.extra_properties));
        }
    }
}

TEST(spe_catalogue, unclustered_group_has_one_catalogue_of_158_columns)
{
    // An empty list of clusters gives the plain catalogue, which starts at column 0.
    const auto columns = spe_report_group_t::make_columns({});
    ASSERT_EQ(columns.size(), catalogue_size);
    EXPECT_EQ(columns[0].name, "Samples");
    EXPECT_EQ(columns[0].description, "Number of samples.");
    EXPECT_EQ(columns[0].category, "Basic");
    EXPECT_EQ(columns[0].type, column_type_t::sample_counter);
    EXPECT_EQ(columns[0].colour_preference, column_colour_preference_t::higher_is_worse);
    EXPECT_TRUE(columns[0].default_visible);
    EXPECT_TRUE(columns[0].compatible_with_code_views);
    EXPECT_EQ(columns[0].parent_column_index, std::nullopt);
    // Without clusters no column carries a CPU name, and the call below expects the same of the
    // other 157.
    EXPECT_EQ(columns[0].cpu_name, "");
    expect_catalogue(columns, 0, "");
}

TEST(spe_catalogue, one_named_cluster_is_not_clustered)
{
    // A single cluster leaves nothing to tell apart, so its number and its name are both dropped:
    // the result is the same as for an empty list, with "Samples" and no CPU name.
    const auto columns = spe_report_group_t::make_columns({{cluster_no_t{3}, "Cortex-A78"}});
    ASSERT_EQ(columns.size(), catalogue_size);
    EXPECT_EQ(columns[0].name, "Samples");
    expect_catalogue(columns, 0, "");
}

TEST(spe_catalogue, two_clusters_follow_the_overall_sample_column_with_absolute_parents)
{
    // Given out of order: the catalogues follow the cluster numbers.
    const auto columns = spe_report_group_t::make_columns({{cluster_no_t{7}, "B"}, {cluster_no_t{2}, "A"}});
    // One overall column and two full catalogues: 1 + 2 * 158 = 317.
    ASSERT_EQ(columns.size(), 1 + 2 * catalogue_size);

    const column_info_t& overall = columns[0];
    EXPECT_EQ(overall.name, "Samples");
    EXPECT_EQ(overall.description, "Number of samples.");
    // The overall column belongs to no category, whereas the sample column of each catalogue is
    // under "Basic".
    EXPECT_EQ(overall.category, "");
    EXPECT_EQ(overall.cpu_name, "");
    EXPECT_EQ(overall.type, column_type_t::sample_counter);
    EXPECT_EQ(overall.colour_preference, column_colour_preference_t::higher_is_worse);
    EXPECT_TRUE(overall.default_visible);
    EXPECT_TRUE(overall.compatible_with_code_views);
    EXPECT_EQ(overall.parent_column_index, std::nullopt);

    // Column 0 is the overall one, so A starts at 1 and B at 1 + 158 = 159. A is cluster 2 and B
    // is cluster 7, though B was given first.
    for (const auto& [offset, name] : {std::pair<std::uint64_t, std::string>{1, "A"}, {1 + catalogue_size, "B"}}) {
        SCOPED_TRACE("cluster " + name);
        const column_info_t& first = columns[offset];
        EXPECT_EQ(first.name, "Samples (" + name + ")");
        EXPECT_EQ(first.description, "Number of samples for CPUs of type " + name);
        EXPECT_EQ(first.category, "Basic");
        EXPECT_EQ(first.type, column_type_t::sample_counter);
        // The overall sample column is shown by default, so those of the single clusters start
        // hidden.
        EXPECT_FALSE(first.default_visible);
        EXPECT_EQ(first.cpu_name, name);
        // With this offset the call also checks that each cluster's parents stay inside its own
        // catalogue.
        expect_catalogue(columns, offset, name);
    }
}

} // namespace
} // namespace vantor::analysis::report
