// Cells of the SPE columns, one table per family of accessors, asked through
// the group's cell query as a report view asks them.

#include "analysis/report/spe_report.hpp"
#include "core/assertion_failure.hpp"
#include "testing/allocation_guard.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vantor::analysis::report {
namespace {

using columns_t = std::vector<spe_report_group_t::spe_column_properties_t>;
using raw_t = std::initializer_list<std::pair<std::size_t, std::int64_t>>;

// Counters per cluster block: raw r of cluster c sits at index c * 140 + r. The size checks
// further down depend on this being the exact block length, since a column that needs its whole
// block rejects 279 entries for two clusters and accepts 280.
constexpr std::size_t raw_count = 140;

// Built once on the first call and then shared by all table cases. The empty cluster list yields a
// single set of columns, which is why cell() asks with num_clusters 1.
const columns_t& unclustered()
{
    static const columns_t columns = spe_report_group_t::make_columns({});
    return columns;
}

// Returns the first exact match at or after from. Titles repeat once per cluster, so a caller that
// wants a later cluster must start from that cluster's own "Samples (...)" column. A missing title
// records a non-fatal failure and yields column 0, so the test runs on and may report a second
// mismatch for the same case.
std::size_t column_titled(const columns_t& columns, const std::string& title, std::size_t from = 0)
{
    for (std::size_t i = from; i < columns.size(); ++i) {
        if (columns[i].name == title) {
            return i;
        }
    }
    ADD_FAILURE() << "no column " << title;
    return 0;
}

// Counters not listed keep their value-initialised state, which the tables treat as zero. If a raw
// is listed twice, the last value wins. Indices are not range checked, so each raw must stay below
// raw_count.
std::vector<counter_value_t> row_of(raw_t raws, std::size_t clusters = 1, std::size_t cluster = 0)
{
    std::vector<counter_value_t> row(clusters * raw_count);
    for (const auto& [raw, value] : raws) {
        row[cluster * raw_count + raw].value = value;
    }
    return row;
}

// Totals are passed as a full-size block of defaults: their size is checked, but their contents do
// not influence the result.
cell_value_t cell(const std::string& title, raw_t raws)
{
    const columns_t& columns = unclustered();
    const std::vector<counter_value_t> row = row_of(raws);
    const std::vector<counter_value_t> totals(raw_count);
    return spe_report_group_t::get_cell_value(columns, column_titled(columns, title), 1, totals, row);
}

// The default-constructed cell, kept apart from integer(0) and floating(0.0): the tables rely on
// the difference between nothing to show and a measured zero.
cell_value_t empty()
{
    return {};
}
// Holds the numerator and the denominator instead of a quotient, so a table states which counters
// went into each side.
cell_value_t share(std::int64_t value, std::int64_t total)
{
    return cell_value_t{value_with_total_t{value, total}};
}
// The std::int64_t argument selects the integer form of the cell; the double overload below
// selects the floating one.
cell_value_t integer(std::int64_t value)
{
    return cell_value_t{value};
}
cell_value_t floating(double value)
{
    return cell_value_t{value};
}

// One table row. raws is an initializer_list and does not own its elements, so copying a case
// copies only a view of them. The tables therefore have to be written inline in the expect_cells()
// call, where the backing arrays live until the call ends; a vector of cases kept in a variable
// would be left with dangling views.
struct cell_case_t {
    std::string title;
    raw_t raws;
    cell_value_t expected;
};

void expect_cells(const std::vector<cell_case_t>& cases)
{
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Titles recur within a table and all comparisons share one source line, so the index is
        // what identifies a failing case.
        SCOPED_TRACE("case " + std::to_string(i) + " \"" + cases[i].title + "\"");
        EXPECT_EQ(cell(cases[i].title, cases[i].raws), cases[i].expected);
    }
}

// A share needs a positive numerator: 0 of 4 and -1 of 4 both come out empty, as does 3 with no
// samples to divide by. A plain count such as "TLB: Access" follows another rule and shows 0.
TEST(spe_cells, shares_are_empty_rather_than_zero_percent)
{
    // Several numerators are computed. Latency >= 4096 is raw 0 minus raw 3, so 10 - 7 gives 3 of
    // 10 and 10 - 10 gives an empty cell. Data processing adds raws 51, 52, 54 and 57 (1 + 2 + 3 +
    // 4 = 10) and ignores 53; the same sum is the denominator for SVE. Large values such as 100 on
    // a neighbouring raw expose a column that reads one counter too many.
    expect_cells({
        // One counter of another.
        {"Retired Normally", {{0, 4}, {38, 3}}, share(3, 4)},
        {"Retired Normally", {{0, 4}}, empty()},
        {"Retired Normally", {{38, 3}}, empty()},
        {"Retired Normally", {{0, 4}, {38, -1}}, empty()},
        {"Indirect Branches: Mispredicted", {{48, 5}, {49, 2}, {41, 100}}, share(2, 5)},
        {"Loads: Data Snooped", {{0x3e, 8}, {0x70, 2}}, share(2, 8)},
        {"Load/Store: Exclusive", {{0x45, 6}, {0x48, 1}}, share(1, 6)},
        // Processor shares.
        {"Samples with Latency >= 4096", {{0, 10}, {3, 7}}, share(3, 10)},
        {"Samples with Latency >= 4096", {{0, 10}, {3, 10}}, empty()},
        {"Data Processing Operations", {{0, 20}, {51, 1}, {52, 2}, {54, 3}, {57, 4}, {53, 100}}, share(10, 20)},
        {"SVE Operations", {{51, 1}, {52, 2}, {54, 3}, {57, 4}}, share(3, 10)},
        {"SVE Operations", {{51, 1}, {52, 2}, {57, 4}}, empty()},
        {"Load/Store Operations", {{0, 10}, {62, 2}, {63, 3}, {78, 50}}, share(5, 10)},
        {"TLB: Walk", {{135, 3}, {136, 1}}, share(1, 4)},
        {"TLB: Walk", {{135, 3}}, empty()},
        {"TLB: Access", {}, integer(0)},
        {"TLB: Access", {{135, 3}, {136, 1}}, integer(4)},
    });
}

// The value is events * 1000 / raw 0, and is empty below ten samples: one event in 10 samples
// gives 100.0, one in 9 gives nothing. Once there are enough samples, zero events is a real 0.0,
// unlike a share. For L1D the events are 1 + 1 + 2 = 4, hence 400.0.
TEST(spe_cells, per_thousand_needs_ten_samples)
{
    expect_cells({
        {"Branch MPKI", {{0, 9}, {50, 1}}, empty()},
        {"Branch MPKI", {{0, 10}, {50, 1}}, floating(100.0)},
        {"Branch MPKI", {{0, 10}}, floating(0.0)},
        {"TLB Walk PKI", {{0, 9}, {136, 1}}, empty()},
        {"TLB Walk PKI", {{0, 10}, {136, 1}}, floating(100.0)},
        // L2C, Peer and DRAM count as misses; L1C does not.
        {"L1D Cache MPKI", {{0, 9}, {0x55, 1}}, empty()},
        {"L1D Cache MPKI", {{0, 10}, {0x52, 7}, {0x55, 1}, {0x58, 1}, {0x67, 2}}, floating(400.0)},
        {"L1D Cache MPKI", {{0, 10}, {0x52, 7}}, floating(0.0)},
    });
}

// Means divide a latency sum by its own sample count and are empty without one, while the
// cumulative columns need no count. Execution latency adds raws 8 and 9: (6 + 4) / 4 = 2.5. The
// non-SME mean divides by raw 3 minus raw 4, so 6 / (4 - 1) = 2.0, and a difference of zero or
// below gives an empty cell. Walk cost divides by raw 137, not by the walk count in raw 136.
TEST(spe_cells, latency_means_and_sums)
{
    expect_cells({
        {"Samples/Sec", {{1, 2'000'000}, {2, 4}}, floating(2000.0)},
        {"Samples/Sec", {{1, 2'000'000}}, empty()},
        {"Total Latency", {{3, 4}, {5, 10}}, floating(2.5)},
        {"Total Latency", {{5, 10}}, empty()},
        {"Total Latency [Cumulative]", {{5, 10}}, integer(10)},
        {"Issue Latency", {{3, 2}, {6, 3}}, floating(1.5)},
        {"Translation Latency", {{3, 2}, {7, 5}}, floating(2.5)},
        {"Execution Latency", {{3, 4}, {8, 6}, {9, 4}}, floating(2.5)},
        {"Execution Latency [Cumulative]", {{8, 6}, {9, 4}}, integer(10)},
        {"Execution Latency (non-SME Operations)", {{3, 4}, {4, 1}, {8, 6}}, floating(2.0)},
        {"Execution Latency (non-SME Operations)", {{3, 4}, {4, 4}, {8, 6}}, empty()},
        {"Execution Latency (non-SME Operations)", {{3, 1}, {4, 4}, {8, 6}}, empty()},
        {"Execution Latency (SME Operations)", {{4, 2}, {9, 5}}, floating(2.5)},
        {"Execution Latency (SME Operations)", {{9, 5}}, empty()},
        {"Issue Latency: 2-3 cycles", {{12, 7}}, integer(7)},
        {"Execution Latency: 4096+ cycles", {{37, 3}}, integer(3)},
        {"TLB: Walk Cost", {{137, 2}, {138, 9}}, floating(4.5)},
        {"TLB: Walk Cost", {{136, 5}, {138, 9}}, empty()},
        {"In Transaction", {{139, 2}}, integer(2)},
    });
}

// Issue bins are raws 10 to 23 and execution bins raws 24 to 37. The 100 placed in raw 24 must not
// leak into the issue histogram, whose maximum stays 9.
TEST(spe_cells, histograms_hold_fourteen_bins_and_a_maximum_not_below_zero)
{
    std::vector<std::int64_t> issue(14);
    issue[0] = -5;
    issue[3] = 9;
    issue[13] = 2;
    // With both set bins negative and the rest zero, the maximum is 0, while the bins themselves
    // keep their negative values.
    std::vector<std::int64_t> execution(14);
    execution[0] = -3;
    execution[1] = -1;
    expect_cells({
        {"Issue Latency Distribution", {{10, -5}, {13, 9}, {23, 2}, {24, 100}}, cell_value_t{histogram_t{issue, 9}}},
        {"Execution Latency Distribution", {{24, -3}, {25, -1}}, cell_value_t{histogram_t{execution, 0}}},
    });
}

// Each source owns three consecutive raws, A, B and C, with L1C starting at 0x52 and DRAM at 0x67.
// In the first case W = 4 * (2 + 1) = 12 and L = 8 + 30 = 38, so the slowdown is 26 of the 100 in
// raw 8, and the multiplier is 38 / 12. The share is empty when L does not exceed W; the
// multiplier is instead held at 1.0 or above, also when there are no loads. Late prefetches have
// their own raws, 0x4f to 0x51, and are part of the totals their shares use.
TEST(spe_cells, load_source_columns)
{
    // W = 4 × (B over every source), L = C over every source.
    expect_cells({
        {"Loads: L1C Miss Slowdown", {{0x53, 2}, {0x54, 8}, {0x56, 1}, {0x57, 30}, {8, 100}}, share(26, 100)},
        {"Loads: L1C Miss Slowdown", {{0x53, 2}, {0x54, 8}, {0x56, 1}, {0x57, 30}}, empty()},
        {"Loads: L1C Miss Slowdown", {{0x53, 3}, {0x54, 12}, {8, 100}}, empty()},
        {"Loads: L1C Miss Slowdown (Multiplier)", {{0x53, 2}, {0x54, 8}, {0x56, 1}, {0x57, 30}}, floating(38.0 / 12)},
        {"Loads: L1C Miss Slowdown (Multiplier)", {{0x53, 3}, {0x54, 12}}, floating(1.0)},
        {"Loads: L1C Miss Slowdown (Multiplier)", {{0x53, 3}, {0x54, 5}}, floating(1.0)},
        {"Loads: L1C Miss Slowdown (Multiplier)", {}, floating(1.0)},
        {"Loads: L1C Miss Slowdown (Theoretical peak)", {}, integer(0)},
        {"Loads: L1C Miss Slowdown (Theoretical peak)", {{0x53, 2}, {0x68, 1}}, integer(12)},
        // Misses count every source but L1C.
        {"Load Cost: L1C Misses",
         {{0x53, 5}, {0x54, 50}, {0x56, 2}, {0x57, 10}, {0x68, 2}, {0x69, 30}},
         floating(10.0)},
        {"Load Cost: L1C Misses", {{0x53, 5}, {0x54, 50}}, empty()},
        {"Loads: L1C Misses", {{0x52, 6}, {0x55, 1}, {0x67, 3}}, share(4, 10)},
        {"Loads: L1C Misses", {{0x52, 6}}, empty()},
        {"Load Cost: L1C Misses [Cumulative]", {{0x54, 60}, {0x57, 40}}, share(40, 100)},
        {"Load Cost: Late Prefetches", {{0x50, 4}, {0x51, 10}}, floating(2.5)},
        {"Load Cost: Late Prefetches", {{0x51, 10}}, empty()},
        {"Loads: Late Prefetches", {{0x4f, 1}, {0x52, 3}}, share(1, 4)},
        {"Loads: Late Prefetches", {{0x52, 3}}, empty()},
        {"Load Cost: Late Prefetches [Cumulative]", {{0x51, 10}, {0x54, 20}, {0x69, 10}}, share(10, 40)},
        {"Load Cost: Late Prefetches [Cumulative]", {{0x54, 20}}, empty()},
    });
}

// Cost is C / B, not C / A: 50 / 2 = 25.0 although A is 4. Only a zero B empties the cell, so a B
// of -2 still yields 7 / -2 = -3.5. A zero C gives a cost of 0.0 but an empty cumulative share.
// Alignment counters form a group with its own total, which is why 50 loads in 0x52 leave the
// aligned share at 3 of 4.
TEST(spe_cells, cost_columns_divide_by_the_counted_loads)
{
    expect_cells({
        {"Load Cost: L1C", {{0x52, 4}, {0x53, 2}, {0x54, 50}}, floating(25.0)},
        {"Loads: L1C", {{0x52, 4}, {0x53, 2}, {0x54, 50}}, share(4, 4)},
        {"Load Cost: L1C [Cumulative]", {{0x52, 4}, {0x53, 2}, {0x54, 50}}, share(50, 50)},
        {"Load Cost: L1C", {{0x53, 0}, {0x54, 7}}, empty()},
        {"Load Cost: L1C", {{0x53, -2}, {0x54, 7}}, floating(-3.5)},
        {"Load Cost: L1C", {{0x53, 2}}, floating(0.0)},
        {"Load Cost: L1C [Cumulative]", {{0x53, 2}}, empty()},
        {"Loads: L1C", {{0x55, 5}}, empty()},
        {"Loads: DRAM", {{0x52, 1}, {0x67, 3}}, share(3, 4)},
        {"Loads: Aligned", {{0x6a, 3}, {0x6d, 1}, {0x52, 50}}, share(3, 4)},
        {"Loads: Poorly Aligned", {{0x6a, 3}, {0x6d, 1}}, share(1, 4)},
        {"Load Cost: Poorly Aligned [Cumulative]", {{0x6c, 3}, {0x6f, 1}}, share(1, 4)},
        {"Store Cost: L1C", {{0x72, 4}, {0x73, 2}, {0x74, 50}}, floating(25.0)},
        {"Stores: L1C", {{0x72, 4}, {0x73, 2}, {0x74, 50}}, share(4, 4)},
        {"Store Cost: L1C [Cumulative]", {{0x72, 4}, {0x73, 2}, {0x74, 50}}, share(50, 50)},
        {"Store Cost: L1C", {{0x72, 3}}, empty()},
        {"Stores: L1C", {{0x72, 3}, {0x7b, 1}}, share(3, 4)},
        {"Store Cost: L2C", {{0x76, 2}}, floating(0.0)},
        {"Store Cost: L2C [Cumulative]", {{0x76, 2}}, empty()},
        {"Stores: Aligned", {{0x7e, 3}, {0x81, 1}}, share(3, 4)},
        {"Stores: Poorly Aligned", {{0x7e, 3}, {0x81, 1}}, share(1, 4)},
        {"Stores: DRAM", {{0x7e, 3}, {0x81, 1}}, empty()},
    });
}

// "Other" adds raws 73 to 78. In its case that is 6, while T is 10 + 1 = 11 because raw 78 counts
// on both sides and raw 77 only in the numerator. A T of zero, as from 2 and -2, gives an empty
// cell.
TEST(spe_cells, load_store_shares_are_of_loads_stores_and_memcpy)
{
    // T = row[62] + row[63] + row[78]; memset (77) is not part of it.
    expect_cells({
        {"Load Operations", {{62, 2}, {63, 3}, {78, 5}, {77, 100}}, share(2, 10)},
        {"Store Operations", {{62, 2}, {63, 3}, {78, 5}}, share(3, 10)},
        {"Load/Store: memcpy", {{62, 2}, {63, 3}, {78, 5}}, share(5, 10)},
        {"Load/Store: memset", {{62, 2}, {63, 3}, {77, 1}}, share(1, 5)},
        {"Load/Store: General Purpose", {{62, 2}, {64, 2}}, share(2, 2)},
        {"Load/Store: Unspecified", {{62, 4}, {76, 1}}, share(1, 4)},
        {"Load/Store: Other", {{62, 10}, {73, 1}, {74, 1}, {75, 1}, {76, 1}, {77, 1}, {78, 1}}, share(6, 11)},
        {"Load Operations", {{63, 3}}, empty()},
        {"Load Operations", {{62, 2}, {63, -2}}, empty()},
    });
}

// A cell depends on the row alone: the group's totals are only checked for
// their size.
TEST(spe_cells, totals_never_change_a_cell)
{
    const columns_t columns = spe_report_group_t::make_columns({{cluster_no_t{0}, "A"}, {cluster_no_t{1}, "B"}});
    // The fixed seed makes a run repeatable with the same standard library. The range reaches zero
    // and negative values so that empty and clamped results are compared as well as ordinary ones.
    std::mt19937_64 random{36};
    std::uniform_int_distribution<std::int64_t> value{-3, 40};
    for (int round = 0; round < 20; ++round) {
        std::vector<counter_value_t> row(2 * raw_count);
        // Both totals vectors need the full two-cluster size, otherwise the size checks would fail
        // before any cell is computed.
        std::vector<counter_value_t> zero_totals(2 * raw_count);
        std::vector<counter_value_t> other_totals(2 * raw_count);
        for (std::size_t i = 0; i < row.size(); ++i) {
            row[i].value = value(random);
            other_totals[i].value = value(random) * 1000;
        }
        for (std::size_t c = 0; c < columns.size(); ++c) {
            EXPECT_EQ(spe_report_group_t::get_cell_value(columns, c, 2, zero_totals, row),
                      spe_report_group_t::get_cell_value(columns, c, 2, other_totals, row))
                << columns[c].name;
        }
    }
}

// Column 0 is the overall count across clusters (5 + 8 = 13), column 1 is the sample count of A,
// and the columns of B come after those of A.
TEST(spe_cells, each_cluster_reads_its_own_block)
{
    const columns_t columns = spe_report_group_t::make_columns({{cluster_no_t{0}, "A"}, {cluster_no_t{1}, "B"}});
    const std::size_t b_samples = column_titled(columns, "Samples (B)");
    // Starting at b_samples matters: a search from 0 would stop at A's column of the same title
    // and read A's block.
    const std::size_t b_retired = column_titled(columns, "Retired Normally", b_samples);
    const std::size_t b_walks = column_titled(columns, "Stores: Aligned", b_samples);
    std::vector<counter_value_t> row(2 * raw_count);
    row[0].value = 5;
    row[raw_count].value = 8;
    row[raw_count + 38].value = 2;
    row[raw_count + 0x7e].value = 1;
    const std::vector<counter_value_t> totals(2 * raw_count);
    EXPECT_EQ(spe_report_group_t::get_cell_value(columns, 0, 2, totals, row), integer(13));
    EXPECT_EQ(spe_report_group_t::get_cell_value(columns, 1, 2, totals, row), integer(5));
    EXPECT_EQ(spe_report_group_t::get_cell_value(columns, b_samples, 2, totals, row), integer(8));
    EXPECT_EQ(spe_report_group_t::get_cell_value(columns, b_retired, 2, totals, row), share(2, 8));
    EXPECT_EQ(spe_report_group_t::get_cell_value(columns, b_walks, 2, totals, row), share(1, 1));

    // The overall count skips a cluster the row does not hold.
    const std::vector<counter_value_t> short_row(row.begin(), row.begin() + raw_count);
    // The row ends after A's 140 counters, so B contributes nothing and the sum is 5 instead of
    // 13. The totals keep their full size.
    EXPECT_EQ(spe_report_group_t::get_cell_value(columns, 0, 2, totals, short_row), integer(5));
}

// Turns the outcome into a string so that a table can compare it. Only assertion_failure_t is
// caught; another exception would escape to the test framework. All counters are 1, so the result
// depends on the sizes and indices passed in.
std::string failure_text(const columns_t& columns, std::size_t column, std::size_t num_clusters,
                         std::size_t totals_size, std::size_t row_size)
{
    const std::vector<counter_value_t> totals(totals_size);
    const std::vector<counter_value_t> row(row_size, counter_value_t{1});
    try {
        spe_report_group_t::get_cell_value(columns, column, num_clusters, totals, row);
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "no failure";
}

// The order is cluster index, then totals, then row: where both vectors are too short, the text
// names totals. Asking for a column of B with num_clusters 1 trips the first check even though
// both vectors are long enough.
TEST(spe_cells, checks_come_in_order_with_their_texts)
{
    const columns_t columns = spe_report_group_t::make_columns({{cluster_no_t{0}, "A"}, {cluster_no_t{1}, "B"}});
    const std::size_t b = column_titled(columns, "Samples (B)");
    // B's raw 0 is index 140, so 140 entries fail and 141 are enough.
    const std::size_t simple = b;                                          // raw 0
    // Raw 40 of B is index 180, so 181 entries are needed. With 141 the denominator is in range
    // and only the value is not, which is the check named in the expected text.
    const std::size_t percent = column_titled(columns, "Not Retired", b);  // 40 of 0
    // Requires the complete block up to 280 entries, even where the counters it uses sit lower.
    const std::size_t processor = column_titled(columns, "Loads: L1C", b); // whole block
    // The bins of B cover indices 150 to 163, so 160 entries cut the histogram off partway and
    // must still fail.
    const std::size_t histogram = column_titled(columns, "Issue Latency Distribution", b);
    const std::size_t full = 2 * raw_count;
    struct case_t {
        std::size_t column;
        std::size_t num_clusters, totals, row;
        std::string text;
    };
    const std::vector<case_t> cases{
        {simple, 1, full, full, "cluster_index < num_clusters"},
        {simple, 2, raw_count, full, "real_index < totals.size()"},
        {simple, 2, full, raw_count, "real_index < row_values.size()"},
        {simple, 2, raw_count + 1, raw_count + 1, "no failure"},
        {percent, 1, full, full, "cluster_index < num_clusters"},
        {percent, 2, raw_count + 1, full, "real_index_value < totals.size()"},
        {percent, 2, raw_count + 41, raw_count + 1, "real_index_value < row_values.size()"},
        {percent, 2, raw_count + 41, raw_count + 41, "no failure"},
        {processor, 1, full, full, "cluster_index < num_clusters"},
        {processor, 2, full - 1, raw_count + 1, "(base_index + num_raw_spe_columns) <= totals.size()"},
        {processor, 2, full, full - 1, "(base_index + num_raw_spe_columns) <= row_values.size()"},
        {histogram, 1, full, full, "cluster_index < num_clusters"},
        {histogram, 2, raw_count + 20, full, "real_index < totals.size()"},
        {histogram, 2, full, raw_count + 20, "real_index < row_values.size()"},
        {columns.size(), 2, full, full, "Invalid column index"},
    };
    for (const case_t& c : cases) {
        // std::min keeps the message from indexing past the end in the case whose column is
        // columns.size().
        EXPECT_EQ(failure_text(columns, c.column, c.num_clusters, c.totals, c.row), c.text)
            << columns[std::min(c.column, columns.size() - 1)].name << " " << c.num_clusters << " " << c.totals << " "
            << c.row;
    }

    // A row without values is empty whatever the column.
    EXPECT_EQ(spe_report_group_t::get_cell_value(columns, columns.size() + 5, 2, {}, {}), empty());
}

TEST(spe_cells, only_histogram_cells_allocate)
{
    if (!vantor::testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "allocation hooks need the sanitizer runtime";
    }
    const columns_t columns = spe_report_group_t::make_columns({{cluster_no_t{0}, "A"}, {cluster_no_t{1}, "B"}});
    std::vector<counter_value_t> row(2 * raw_count);
    for (std::size_t i = 0; i < row.size(); ++i) {
        // Values run from 1 to 7, so no counter is zero and cells are not empty merely for want of
        // data.
        row[i].value = static_cast<std::int64_t>(i % 7) + 1;
    }
    const std::vector<counter_value_t> totals(2 * raw_count);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::size_t largest = 0;
        bool histogram = false;
        {
            // The guard covers just the query. The results are copied out of the block because the
            // expectations and their messages may allocate themselves; the cell is destroyed
            // before the guard.
            const vantor::testing::allocation_guard_t guard;
            const cell_value_t value = spe_report_group_t::get_cell_value(columns, c, 2, totals, row);
            histogram = value.type() == cell_value_t::type_t::histogram;
            largest = guard.largest_allocation();
        }
        EXPECT_EQ(histogram, columns[c].type == column_type_t::histogram) << columns[c].name;
        if (histogram) {
            // The largest allocation has to be exactly the 14 bins, 112 bytes. Smaller extra
            // allocations would not show up in this figure, whereas the 0 expected for other cells
            // rules out allocations altogether.
            EXPECT_EQ(largest, 14 * sizeof(std::int64_t)) << columns[c].name;
        } else {
            EXPECT_EQ(largest, 0U) << columns[c].name;
        }
    }
}

} // namespace
} // namespace vantor::analysis::report
