#include "analysis/report/spe_report.hpp"

#include "core/assertion_failure.hpp"
#include "core/span_utils.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace vantor::analysis::report {

namespace {

using spe_column_properties_t = spe_report_group_t::spe_column_properties_t;
using columns_t = std::vector<spe_column_properties_t>;
using counters_t = std::span<const counter_value_t>;
using parent_t = std::optional<std::uint64_t>;
// A cell computed from one cluster's block of counters; stateless, so a
// column's accessor holds just this pointer and its cluster index.
using processor_t = cell_value_t (*)(counters_t);

constexpr auto spe_tag = column_hierarchy_group_tag_t::spe;
constexpr auto colour_0 = column_colour_preference_t::higher_is_better;
constexpr auto colour_1 = column_colour_preference_t::higher_is_worse;
constexpr auto colour_2 = column_colour_preference_t::none;

constexpr std::int64_t at(counters_t r, std::size_t i)
{
    return r[i].value;
}

// A share is shown only when both sides are positive: an empty cell, never
// 0 %, and never a share of nothing.
cell_value_t share(std::int64_t value, std::int64_t total)
{
    if (value >= 1 && total >= 1) {
        return cell_value_t{value_with_total_t{value, total}};
    }
    return {};
}

cell_value_t quotient_if_nonzero(std::int64_t dividend, std::int64_t divisor)
{
    if (divisor == 0) {
        return {};
    }
    return cell_value_t{static_cast<double>(dividend) / static_cast<double>(divisor)};
}

// Per thousand sampled operations, from ten samples on.
cell_value_t per_thousand(std::int64_t count, std::int64_t samples)
{
    if (samples <= 9) {
        return {};
    }
    return cell_value_t{(static_cast<double>(count) * 1000.0) / static_cast<double>(samples)};
}

std::string concat(std::string_view a, std::string_view b, std::string_view c = {})
{
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

// ---- Column builders --------------------------------------------------------

spe_column_properties_t make_simple_column_accessor(spe_raw_column_t raw, std::size_t cluster_index,
                                                    std::string_view cluster_name, std::string_view group_name,
                                                    std::string_view title, std::string_view description,
                                                    column_type_t type, column_hierarchy_group_tag_t tag,
                                                    column_colour_preference_t colour, bool default_visible,
                                                    parent_t parent)
{
    column_info_t info{std::string{cluster_name},
                       std::string{group_name},
                       std::string{title},
                       std::string{description},
                       parent,
                       type,
                       tag,
                       colour,
                       default_visible,
                       true};
    auto accessor = [raw, cluster_index](std::size_t num_clusters, counters_t totals,
                                         counters_t row_values) -> cell_value_t {
        VANTOR_ASSERT(cluster_index < num_clusters);
        const std::size_t real_index = cluster_index * num_raw_spe_columns + static_cast<std::size_t>(raw);
        VANTOR_ASSERT(real_index < totals.size());
        VANTOR_ASSERT(real_index < row_values.size());
        return cell_value_t{row_values[real_index].value};
    };
    return {std::move(info), std::move(accessor)};
}

spe_column_properties_t make_simple_column_accessor_simple_percent(
    spe_raw_column_t raw_value, spe_raw_column_t raw_total, std::size_t cluster_index, std::string_view cluster_name,
    std::string_view group_name, std::string_view title, std::string_view description, column_hierarchy_group_tag_t tag,
    column_colour_preference_t colour, bool default_visible, parent_t parent)
{
    column_properties_number_percent_t texts{concat("% ", title), concat("The percentage of ", description),
                                             concat("# ", title), concat("The number of ", description)};
    column_info_t info{std::move(texts),
                       std::string{cluster_name},
                       std::string{group_name},
                       std::string{title},
                       concat("The number of ", description),
                       parent,
                       tag,
                       colour,
                       default_visible,
                       true};
    auto accessor = [raw_value, raw_total, cluster_index](std::size_t num_clusters, counters_t totals,
                                                          counters_t row_values) -> cell_value_t {
        VANTOR_ASSERT(cluster_index < num_clusters);
        const std::size_t base_index = cluster_index * num_raw_spe_columns;
        const std::size_t real_index_value = base_index + static_cast<std::size_t>(raw_value);
        const std::size_t real_index_total = base_index + static_cast<std::size_t>(raw_total);
        VANTOR_ASSERT(real_index_value < totals.size());
        VANTOR_ASSERT(real_index_value < row_values.size());
        VANTOR_ASSERT(real_index_total < totals.size());
        VANTOR_ASSERT(real_index_total < row_values.size());
        return share(row_values[real_index_value].value, row_values[real_index_total].value);
    };
    return {std::move(info), std::move(accessor)};
}

// The accessor of every processor column: the checks, then the processor on
// the cluster's block. The totals are only checked, never read.
spe_report_group_t::accessor_t make_processor_accessor(processor_t processor, std::size_t cluster_index)
{
    return
        [processor, cluster_index](std::size_t num_clusters, counters_t totals, counters_t row_values) -> cell_value_t {
            VANTOR_ASSERT(cluster_index < num_clusters);
            const std::size_t base_index = cluster_index * num_raw_spe_columns;
            VANTOR_ASSERT((base_index + num_raw_spe_columns) <= totals.size());
            VANTOR_ASSERT((base_index + num_raw_spe_columns) <= row_values.size());
            return processor(take_first(drop_first(row_values, base_index), num_raw_spe_columns));
        };
}

spe_column_properties_t make_processor_column_accessor(std::size_t cluster_index, std::string_view cluster_name,
                                                       std::string_view group_name, std::string_view title,
                                                       std::string_view description, column_type_t type,
                                                       column_hierarchy_group_tag_t tag,
                                                       column_colour_preference_t colour, bool default_visible,
                                                       processor_t processor, parent_t parent)
{
    column_info_t info{std::string{cluster_name},
                       std::string{group_name},
                       std::string{title},
                       std::string{description},
                       parent,
                       type,
                       tag,
                       colour,
                       default_visible,
                       true};
    return {std::move(info), make_processor_accessor(processor, cluster_index)};
}

spe_column_properties_t make_processor_column_accessor(std::size_t cluster_index, std::string_view cluster_name,
                                                       std::string_view group_name, std::string_view title,
                                                       std::string_view description, column_hierarchy_group_tag_t tag,
                                                       column_colour_preference_t colour,
                                                       column_properties_number_percent_t texts, bool default_visible,
                                                       processor_t processor, parent_t parent)
{
    column_info_t info{std::move(texts),
                       std::string{cluster_name},
                       std::string{group_name},
                       std::string{title},
                       std::string{description},
                       parent,
                       tag,
                       colour,
                       default_visible,
                       true};
    return {std::move(info), make_processor_accessor(processor, cluster_index)};
}

constexpr std::size_t histogram_bins = 14;

std::vector<histogram_bucket_t> make_power_of_two_buckets()
{
    std::vector<histogram_bucket_t> buckets;
    buckets.reserve(histogram_bins);
    std::int32_t previous_upper = 0;
    for (std::size_t k = 0; k < histogram_bins; ++k) {
        const std::int32_t lower = k == 0 ? 0 : std::int32_t{1} << (k - 1);
        const std::int32_t upper = std::int32_t{1} << k;
        buckets.push_back({lower - previous_upper, upper - lower});
        previous_upper = upper;
    }
    return buckets;
}

struct histogram_texts_t {
    std::size_t first_raw;
    std::string_view title_prefix;
    std::string_view description_prefix;
};

// N = 0: issue latency, N = 1: execution latency.
constexpr std::array<histogram_texts_t, 2> histogram_texts{{
    {10, "Issue Latency: ", "issue latency "},
    {24, "Execution Latency: ", "execution latency "},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, histogram_bins> bin_texts{{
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

template <std::size_t N>
void add_latency_histogram(std::size_t cluster_index, std::string_view cluster_name, columns_t& columns,
                           parent_t parent)
{
    constexpr histogram_texts_t texts = histogram_texts[N];
    const std::uint64_t histogram_index = columns.size();
    column_info_t info{column_properties_histogram_t{make_power_of_two_buckets(), histogram_bins, false},
                       std::string{cluster_name},
                       "Latency",
                       N == 0 ? "Issue Latency Distribution" : "Execution Latency Distribution",
                       "Shows the distribution of latencies across all samples, as powers of 2",
                       parent};
    auto histogram = [cluster_index](std::size_t num_clusters, counters_t totals,
                                     counters_t row_values) -> cell_value_t {
        histogram_t out;
        out.buckets.reserve(histogram_bins);
        for (std::size_t k = 0; k < histogram_bins; ++k) {
            VANTOR_ASSERT(cluster_index < num_clusters);
            const std::size_t real_index = cluster_index * num_raw_spe_columns + texts.first_raw + k;
            VANTOR_ASSERT(real_index < totals.size());
            VANTOR_ASSERT(real_index < row_values.size());
            const std::int64_t bin = row_values[real_index].value;
            out.buckets.push_back(bin);
            out.max_bucket = std::max(out.max_bucket, bin);
        }
        return cell_value_t{std::move(out)};
    };
    columns.emplace_back(std::move(info), std::move(histogram));

    for (std::size_t k = 0; k < histogram_bins; ++k) {
        columns.push_back(make_simple_column_accessor(
            static_cast<spe_raw_column_t>(texts.first_raw + k), cluster_index, cluster_name, "Latency",
            concat(texts.title_prefix, bin_texts[k].first),
            concat("The number of sampled operations with ", texts.description_prefix, bin_texts[k].second),
            column_type_t::number, spe_tag, colour_2, true, histogram_index));
    }
}

// ---- Processors of the basic catalogue ----------------------------------------

cell_value_t sample_rate(counters_t r)
{
    if (at(r, 1) == 0 || at(r, 2) == 0) {
        return {};
    }
    return cell_value_t{1'000'000'000.0 / (static_cast<double>(at(r, 1)) / static_cast<double>(at(r, 2)))};
}

cell_value_t latency_overflow(counters_t r)
{
    return share(at(r, 0) - at(r, 3), at(r, 0));
}
cell_value_t mean_total_latency(counters_t r)
{
    return quotient_if_nonzero(at(r, 5), at(r, 3));
}
cell_value_t mean_issue_latency(counters_t r)
{
    return quotient_if_nonzero(at(r, 6), at(r, 3));
}
cell_value_t mean_translation_latency(counters_t r)
{
    return quotient_if_nonzero(at(r, 7), at(r, 3));
}
cell_value_t mean_execution_latency(counters_t r)
{
    return quotient_if_nonzero(at(r, 8) + at(r, 9), at(r, 3));
}
cell_value_t cumulative_execution_latency(counters_t r)
{
    return cell_value_t{at(r, 8) + at(r, 9)};
}

cell_value_t mean_non_sme_execution_latency(counters_t r)
{
    const std::int64_t non_sme = at(r, 3) - at(r, 4);
    if (non_sme <= 0) {
        return {};
    }
    return cell_value_t{static_cast<double>(at(r, 8)) / static_cast<double>(non_sme)};
}

cell_value_t mean_sme_execution_latency(counters_t r)
{
    return quotient_if_nonzero(at(r, 9), at(r, 4));
}
cell_value_t branch_mpki(counters_t r)
{
    return per_thousand(at(r, 50), at(r, 0));
}

std::int64_t data_processing(counters_t r)
{
    return at(r, 51) + at(r, 52) + at(r, 54) + at(r, 57);
}

cell_value_t data_processing_share(counters_t r)
{
    return share(data_processing(r), at(r, 0));
}
cell_value_t load_store_share(counters_t r)
{
    return share(at(r, 62) + at(r, 63), at(r, 0));
}

template <std::size_t raw>
cell_value_t data_processing_kind_share(counters_t r)
{
    return share(at(r, raw), data_processing(r));
}

cell_value_t tlb_accesses(counters_t r)
{
    return cell_value_t{at(r, 135) + at(r, 136)};
}
cell_value_t tlb_walks(counters_t r)
{
    return share(at(r, 136), at(r, 135) + at(r, 136));
}
cell_value_t tlb_walk_cost(counters_t r)
{
    return quotient_if_nonzero(at(r, 138), at(r, 137));
}
cell_value_t tlb_walks_per_thousand(counters_t r)
{
    return per_thousand(at(r, 136), at(r, 0));
}

// ---- Load, store and load/store columns -------------------------------------

// Loads, stores and memcpy operations.
std::int64_t load_store_total(counters_t r)
{
    return at(r, 0x3e) + at(r, 0x3f) + at(r, 0x4e);
}

template <std::size_t raw>
cell_value_t compute_np_of_ldst_ops(counters_t r)
{
    return share(at(r, raw), load_store_total(r));
}

cell_value_t other_load_store(counters_t r)
{
    return share(at(r, 0x49) + at(r, 0x4a) + at(r, 0x4b) + at(r, 0x4c) + at(r, 0x4d) + at(r, 0x4e),
                 load_store_total(r));
}

// The load-source triples: A (loads), B (loads whose cost is counted), C (sum
// of their costs), for L1C, L2C, Peer, Local Cluster, LLC, Peer Cluster,
// Remote and DRAM.
constexpr std::size_t load_sources = 8;
std::int64_t source_a(counters_t r, std::size_t k)
{
    return at(r, 0x52 + 3 * k);
}
std::int64_t source_b(counters_t r, std::size_t k)
{
    return at(r, 0x53 + 3 * k);
}
std::int64_t source_c(counters_t r, std::size_t k)
{
    return at(r, 0x54 + 3 * k);
}

template <std::int64_t (*get)(counters_t, std::size_t)>
std::int64_t sum_sources(counters_t r, std::size_t first)
{
    std::int64_t sum = 0;
    for (std::size_t k = first; k < load_sources; ++k) {
        sum += get(r, k);
    }
    return sum;
}

cell_value_t l1d_mpki(counters_t r)
{
    return per_thousand(sum_sources<source_a>(r, 1), at(r, 0));
}

// What the loads cost against what they would at the peak, where every load
// hits L1C at 4 cycles.
std::int64_t peak_cost(counters_t r)
{
    return 4 * sum_sources<source_b>(r, 0);
}

cell_value_t l1c_miss_slowdown(counters_t r)
{
    const std::int64_t peak = peak_cost(r);
    const std::int64_t cost = sum_sources<source_c>(r, 0);
    if (peak < cost && at(r, 8) > 0) {
        return share(cost - peak, at(r, 8));
    }
    return {};
}

cell_value_t l1c_miss_multiplier(counters_t r)
{
    const std::int64_t peak = peak_cost(r);
    const std::int64_t cost = sum_sources<source_c>(r, 0);
    if (peak < cost) {
        return cell_value_t{static_cast<double>(cost) / static_cast<double>(peak)};
    }
    return cell_value_t{1.0};
}

cell_value_t l1c_theoretical_peak(counters_t r)
{
    return cell_value_t{peak_cost(r)};
}

cell_value_t l1c_miss_cost(counters_t r)
{
    return quotient_if_nonzero(sum_sources<source_c>(r, 1), sum_sources<source_b>(r, 1));
}

cell_value_t l1c_misses(counters_t r)
{
    const std::int64_t misses = sum_sources<source_a>(r, 1);
    return share(misses, misses + source_a(r, 0));
}

cell_value_t l1c_cumulative_miss_cost(counters_t r)
{
    const std::int64_t cost = sum_sources<source_c>(r, 1);
    return share(cost, cost + source_c(r, 0));
}

cell_value_t late_prefetch_cost(counters_t r)
{
    return quotient_if_nonzero(at(r, 0x51), at(r, 0x50));
}
cell_value_t late_prefetches(counters_t r)
{
    return share(at(r, 0x4f), source_a(r, 0) + at(r, 0x4f));
}

cell_value_t cumulative_late_prefetch_cost(counters_t r)
{
    if (at(r, 0x51) <= 0) {
        return {};
    }
    return share(at(r, 0x51), at(r, 0x51) + sum_sources<source_c>(r, 0));
}

// ---- Cost columns of one data source ---------------------------------------------

struct cost_heads_t {
    std::string_view mean;
    std::string_view number;
    std::string_view percentage;
    std::string_view cumulative;
    std::string_view cumulative_percentage;
};

struct cost_pieces_t {
    std::string_view cost;  // "Load Cost: "
    std::string_view count; // "Loads: "
};

// A family of data sources whose shares add up to a whole: the first counter
// of each triple.
template <std::size_t... firsts>
struct family_t {
    static std::int64_t sum_first(counters_t r) { return (at(r, firsts) + ...); }
    static std::int64_t sum_third(counters_t r) { return (at(r, firsts + 2) + ...); }
};

template <std::size_t A>
cell_value_t mean_cost_processor(counters_t r)
{
    return quotient_if_nonzero(at(r, A + 2), at(r, A + 1));
}

template <std::size_t A, typename family>
cell_value_t count_share_processor(counters_t r)
{
    return share(at(r, A), family::sum_first(r));
}

template <std::size_t A, typename family>
cell_value_t cost_share_processor(counters_t r)
{
    return share(at(r, A + 2), family::sum_third(r));
}

struct cost_source_t {
    std::string_view short_name;
    std::string_view long_name;
    column_colour_preference_t colour;
};

struct cost_builder_t {
    std::size_t cluster_index;
    std::string_view cluster_name;
    std::uint64_t parent;
    columns_t& columns;
    cost_pieces_t pieces;
    cost_heads_t heads;

    template <std::size_t A, typename family>
    void add_cost_columns(const cost_source_t& source) const
    {
        const std::string_view n = source.short_name;
        const std::string_view d = source.long_name;
        const std::uint64_t mean_index = columns.size();
        columns.push_back(make_processor_column_accessor(
            cluster_index, cluster_name, "Load Source", concat(pieces.cost, n), concat(heads.mean, d),
            column_type_t::number, spe_tag, source.colour, true, &mean_cost_processor<A>, parent));
        columns.push_back(make_processor_column_accessor(cluster_index, cluster_name, "Load Source",
                                                         concat(pieces.count, n), concat(heads.number, d), spe_tag,
                                                         source.colour,
                                                         {concat("% ", pieces.count, n), concat(heads.percentage, d),
                                                          concat("# ", pieces.count, n), concat(heads.number, d)},
                                                         true, &count_share_processor<A, family>, mean_index));
        columns.push_back(make_processor_column_accessor(
            cluster_index, cluster_name, "Load Source", concat(pieces.cost, n, " [Cumulative]"),
            concat(heads.cumulative, d), spe_tag, source.colour,
            {concat("% ", pieces.cost, n), concat(heads.cumulative_percentage, d), concat("# ", pieces.cost, n),
             concat(heads.cumulative, d)},
            true, &cost_share_processor<A, family>, mean_index));
    }
};

void add_load_cost_columns(std::size_t cluster_index, std::string_view cluster_name, columns_t& columns,
                           std::uint64_t parent)
{
    using sources = family_t<0x52, 0x55, 0x58, 0x5b, 0x5e, 0x61, 0x64, 0x67>;
    const cost_builder_t by_source{
        cluster_index,
        cluster_name,
        parent,
        columns,
        {"Load Cost: ", "Loads: "},
        {"The mean cost in cycles of all load operations where the data was sourced from ",
         "The number of load operations where the data was sourced from ",
         "The percentage of load operations where the data was sourced from ",
         "The cumulative cost in cycles of all load operations where the data was sourced from ",
         "The percentage of the total cumulative cost in cycles of all load operations where the data was sourced "
         "from "}};
    by_source.add_cost_columns<0x52, sources>({"L1C", "the level 1 data cache", colour_0});
    by_source.add_cost_columns<0x55, sources>({"L2C", "the level 2 cache", colour_1});
    by_source.add_cost_columns<0x58, sources>({"Peer", "a peer CPU", colour_1});
    by_source.add_cost_columns<0x5b, sources>({"Local Cluster", "the local cluster", colour_1});
    by_source.add_cost_columns<0x5e, sources>({"LLC", "the last level cache", colour_1});
    by_source.add_cost_columns<0x61, sources>({"Peer Cluster", "a peer cluster", colour_1});
    by_source.add_cost_columns<0x64, sources>({"Remote", "a remote socket", colour_1});
    by_source.add_cost_columns<0x67, sources>({"DRAM", "DRAM", colour_1});

    using alignments = family_t<0x6a, 0x6d>;
    const cost_builder_t by_alignment{
        cluster_index,
        cluster_name,
        parent,
        columns,
        {"Load Cost: ", "Loads: "},
        {"The mean cost in cycles of all load operations which ", "The number of load operations which ",
         "The percentage of load operations which ", "The cumulative cost in cycles of all load operations which ",
         "The percentage of the cumulative cost in cycles of all load operations which "}};
    by_alignment.add_cost_columns<0x6a, alignments>(
        {"Aligned", "did not incur additional latency due to poor alignment", colour_0});
    by_alignment.add_cost_columns<0x6d, alignments>(
        {"Poorly Aligned", "incurred additional latency due to poor alignment", colour_1});
}

void add_store_cost_columns(std::size_t cluster_index, std::string_view cluster_name, columns_t& columns,
                            std::uint64_t parent)
{
    using sources = family_t<0x72, 0x75, 0x78, 0x7b>;
    const cost_builder_t by_source{
        cluster_index,
        cluster_name,
        parent,
        columns,
        {"Store Cost: ", "Stores: "},
        {"The mean cost in cycles of all store operations where the data modified ",
         "The number of store operations where the data modified ",
         "The percentage of store operations where the data modified ",
         "The cumulative cost in cycles of all store operations where the data modified ",
         "The percentage of the total cumulative cost in cycles of all store operations where the data modified "}};
    by_source.add_cost_columns<0x72, sources>({"L1C", "the level 1 data cache", colour_0});
    by_source.add_cost_columns<0x75, sources>({"L2C", "the level 2 cache", colour_1});
    by_source.add_cost_columns<0x78, sources>({"LLC", "the last level cache", colour_1});
    by_source.add_cost_columns<0x7b, sources>({"DRAM", "DRAM (or where the target was unknown)", colour_1});

    using alignments = family_t<0x7e, 0x81>;
    const cost_builder_t by_alignment{
        cluster_index,
        cluster_name,
        parent,
        columns,
        {"Store Cost: ", "Stores: "},
        {"The mean cost in cycles of all store operations which ", "The number of store operations which ",
         "The percentage of store operations which ", "The cumulative cost in cycles of all store operations which ",
         "The percentage of the total cumulative cost in cycles of all store operations which "}};
    by_alignment.add_cost_columns<0x7e, alignments>(
        {"Aligned", "did not incur additional latency due to poor alignment", colour_0});
    by_alignment.add_cost_columns<0x81, alignments>(
        {"Poorly Aligned", "incurred additional latency due to poor alignment", colour_1});
}

// An operation-count column: the share of one kind of operation in the
// loads, stores and memcpy operations.
spe_column_properties_t make_operation_count_column(std::size_t cluster_index, std::string_view cluster_name,
                                                    std::string_view title, std::string_view operation,
                                                    processor_t processor, std::uint64_t parent)
{
    std::string number_description = concat("The number of samples where the sampled operation was ", operation);
    return make_processor_column_accessor(
        cluster_index, cluster_name, "Load/Store", title, number_description, spe_tag, colour_2,
        {concat("% ", title),
         concat("The percentage of sample load/store/memcpy operations where the sampled operation was ", operation),
         concat("# ", title), number_description},
        true, processor, parent);
}

void add_load_group_columns(std::size_t cluster_index, std::string_view cluster_name, columns_t& columns,
                            std::uint64_t parent)
{
    const std::uint64_t loads = columns.size();
    columns.push_back(make_operation_count_column(cluster_index, cluster_name, "Load Operations", "a load operation",
                                                  &compute_np_of_ldst_ops<0x3e>, parent));
    columns.push_back(make_processor_column_accessor(cluster_index, cluster_name, "Load Source", "L1D Cache MPKI",
                                                     "The number of L1D cache misses per 1000 sampled operations",
                                                     column_type_t::mpki, spe_tag, colour_2, true, &l1d_mpki, loads));
    const std::uint64_t slowdown = columns.size();
    columns.push_back(make_processor_column_accessor(
        cluster_index, cluster_name, "Load Source", "Loads: L1C Miss Slowdown",
        "The estimated number of cycles wasted by loads that miss accessing the L1C cache compared to the theoretical "
        "peak performance (where all loads hit in the L1 cache).",
        spe_tag, colour_1,
        {"% Loads: L1C Miss Slowdown",
         "The percentage of all execution cycles where the cycle is counted as an estimated wasted load cycle.",
         "# Loads: L1C Miss Slowdown",
         "The estimated number of cycles wasted by loads that miss accessing the L1C cache compared to the "
         "theoretical peak performance."},
        true, &l1c_miss_slowdown, loads));
    columns.push_back(make_processor_column_accessor(
        cluster_index, cluster_name, "Load Source", "Loads: L1C Miss Slowdown (Multiplier)",
        "The estimated cost of loads that miss accessing the L1C cache compared to the theoretical peak performance. "
        "Given as a multiple of the theoretical peak, where 1x is best.",
        column_type_t::number, spe_tag, colour_1, true, &l1c_miss_multiplier, slowdown));
    columns.push_back(make_processor_column_accessor(
        cluster_index, cluster_name, "Load Source", "Loads: L1C Miss Slowdown (Theoretical peak)",
        "The theoretical cumulative cycle count if all loads were sourced from L1C", column_type_t::number, spe_tag,
        colour_2, false, &l1c_theoretical_peak, slowdown));
    const std::uint64_t miss_cost = columns.size();
    columns.push_back(make_processor_column_accessor(
        cluster_index, cluster_name, "Load Source", "Load Cost: L1C Misses",
        "The mean cost in cycles of all load operations where the data was sourced from outside L1C",
        column_type_t::number, spe_tag, colour_1, true, &l1c_miss_cost, loads));
    columns.push_back(make_processor_column_accessor(
        cluster_index, cluster_name, "Load Source", "Loads: L1C Misses",
        "The number of load operations where the data was sourced from outside L1C", spe_tag, colour_1,
        {"% Loads: L1C Misses", "The percentage of load operations where the data was sourced from outside L1C",
         "# Loads: L1C Misses", "The number of load operations where the data was sourced from outside L1C"},
        true, &l1c_misses, miss_cost));
    columns.push_back(make_processor_column_accessor(
        cluster_index, cluster_name, "Load Source", "Load Cost: L1C Misses [Cumulative]",
        "The cumulative cost in cycles of all load operations where the data was sourced from outside L1C", spe_tag,
        colour_1,
        {"% Load Cost: L1C Misses",
         "The percentage of the total cumulative cost in cycles of all load operations where the data was sourced "
         "from outside L1C",
         "# Load Cost: L1C Misses",
         "The cumulative cost in cycles of all load operations where the data was sourced from outside L1C"},
        true, &l1c_cumulative_miss_cost, miss_cost));
    const std::uint64_t late_cost = columns.size();
    columns.push_back(make_processor_column_accessor(
        cluster_index, cluster_name, "Load Source", "Load Cost: Late Prefetches",
        "The mean cost in cycles of all load operations where the load was stalled having to wait for an outstanding "
        "prefetch operation to complete",
        column_type_t::number, spe_tag, colour_1, true, &late_prefetch_cost, loads));
    columns.push_back(make_processor_column_accessor(
        cluster_index, cluster_name, "Load Source", "Loads: Late Prefetches",
        "The number of load operations where the load was stalled having to wait for an outstanding prefetch "
        "operation to complete",
        spe_tag, colour_1,
        {"% Loads: Late Prefetches",
         "The percentage of load operations where the load was stalled having to wait for an outstanding prefetch "
         "operation to complete",
         "# Loads: Late Prefetches",
         "The number of load operations where the load was stalled having to wait for an outstanding prefetch "
         "operation to complete"},
        true, &late_prefetches, late_cost));
    columns.push_back(make_processor_column_accessor(
        cluster_index, cluster_name, "Load Source", "Load Cost: Late Prefetches [Cumulative]",
        "The cumulative cost in cycles of all load operations where the load was stalled having to wait for an "
        "outstanding prefetch operation to complete",
        spe_tag, colour_1,
        {"% Load Cost: Late Prefetches",
         "The percentage of the total cumulative cost in cycles of all load operations where the load was stalled "
         "having to wait for an outstanding prefetch operation to complete",
         "# Load Cost: Late Prefetches",
         "The cumulative cost in cycles of all load operations where the load was stalled having to wait for an "
         "outstanding prefetch operation to complete"},
        true, &cumulative_late_prefetch_cost, late_cost));
    add_load_cost_columns(cluster_index, cluster_name, columns, loads);
    columns.push_back(make_simple_column_accessor_simple_percent(
        spe_raw_column_t{0x70}, spe_raw_column_t{0x3e}, cluster_index, cluster_name, "Load Other",
        "Loads: Data Snooped", "loads that snooped data from a cache outside the cache hierarchy of the sampled CPU",
        spe_tag, colour_2, true, loads));
    columns.push_back(make_simple_column_accessor_simple_percent(
        spe_raw_column_t{0x71}, spe_raw_column_t{0x3e}, cluster_index, cluster_name, "Load Other",
        "Loads: Hit Modified", "loads that accessed modified data in a cache", spe_tag, colour_2, true, loads));
}

void add_store_group_columns(std::size_t cluster_index, std::string_view cluster_name, columns_t& columns,
                             std::uint64_t parent)
{
    const std::uint64_t stores = columns.size();
    columns.push_back(make_operation_count_column(cluster_index, cluster_name, "Store Operations", "a store operation",
                                                  &compute_np_of_ldst_ops<0x3f>, parent));
    add_store_cost_columns(cluster_index, cluster_name, columns, stores);
}

void add_load_store_group_columns(std::size_t cluster_index, std::string_view cluster_name, columns_t& columns,
                                  std::uint64_t parent)
{
    auto count = [&](std::string_view title, std::string_view operation, processor_t processor,
                     std::uint64_t column_parent) {
        columns.push_back(
            make_operation_count_column(cluster_index, cluster_name, title, operation, processor, column_parent));
    };
    auto part = [&](std::uint32_t value, std::uint32_t total, std::string_view title, std::string_view phrase,
                    std::uint64_t column_parent) {
        columns.push_back(make_simple_column_accessor_simple_percent(spe_raw_column_t{value}, spe_raw_column_t{total},
                                                                     cluster_index, cluster_name, "Load/Store", title,
                                                                     phrase, spe_tag, colour_2, true, column_parent));
    };
    count("Load/Store: General Purpose", "a general purpose load/store operation", &compute_np_of_ldst_ops<0x40>,
          parent);
    count("Load/Store: ASIMD/FP", "an Advanced SIMD or Floating-Point load/store operation",
          &compute_np_of_ldst_ops<0x41>, parent);
    const std::uint64_t sme_sve = columns.size();
    count("Load/Store: SME/SVE", "an SME or SVE load/store operation", &compute_np_of_ldst_ops<0x42>, parent);
    part(0x43, 0x42, "Load/Store: SME/SVE Scatter/Gather", "SME/SVE load/store operations that used scatter/gather",
         sme_sve);
    part(0x44, 0x42, "Load/Store: SSVE", "SME/SVE load/store operations that used Streaming SVE", sme_sve);
    const std::uint64_t atomic = columns.size();
    count("Load/Store: Atomic/Exclusive", "an Atomic or Exclusive load/store operation", &compute_np_of_ldst_ops<0x45>,
          parent);
    part(0x46, 0x45, "Load/Store: Atomic", "load/store operations that were atomic", atomic);
    part(0x47, 0x45, "Load/Store: Acquire/Release", "load/store operations that used acquire/release", atomic);
    part(0x48, 0x45, "Load/Store: Exclusive", "load/store operations that used older exclusive monitor accesses",
         atomic);
    const std::uint64_t other = columns.size();
    count("Load/Store: Other", "any other load/store operation", &other_load_store, parent);
    count("Load/Store: GCS memory access", "a GCS load/store operation", &compute_np_of_ldst_ops<0x49>, other);
    count("Load/Store: MTE Allocation Tag access", "an MTE Allocation Tag load/store operation",
          &compute_np_of_ldst_ops<0x4a>, other);
    count("Load/Store: NVE2 virtual MRS/MSR access",
          "a virtualized MRS/MSR that was converted to a load/store operation", &compute_np_of_ldst_ops<0x4b>, other);
    count("Load/Store: memset", "a memset operation", &compute_np_of_ldst_ops<0x4d>, other);
    count("Load/Store: memcpy", "a memcpy operation", &compute_np_of_ldst_ops<0x4e>, other);
    count("Load/Store: Unspecified", "some other unspecified load/store operation", &compute_np_of_ldst_ops<0x4c>,
          other);
}

// ---- The catalogue of one cluster ---------------------------------------------

struct cluster_builder_t {
    std::size_t cluster_index;
    std::string_view cluster_name;
    columns_t& columns;

    std::uint64_t simple(std::uint32_t raw, std::string_view group, std::string_view title,
                         std::string_view description, column_type_t type, column_colour_preference_t colour,
                         bool default_visible, parent_t parent = {}) const
    {
        const std::uint64_t index = columns.size();
        columns.push_back(make_simple_column_accessor(spe_raw_column_t{raw}, cluster_index, cluster_name, group, title,
                                                      description, type, spe_tag, colour, default_visible, parent));
        return index;
    }

    std::uint64_t percent(std::uint32_t value, std::uint32_t total, std::string_view group, std::string_view title,
                          std::string_view phrase, column_colour_preference_t colour, bool default_visible,
                          parent_t parent = {}) const
    {
        const std::uint64_t index = columns.size();
        columns.push_back(make_simple_column_accessor_simple_percent(spe_raw_column_t{value}, spe_raw_column_t{total},
                                                                     cluster_index, cluster_name, group, title, phrase,
                                                                     spe_tag, colour, default_visible, parent));
        return index;
    }

    std::uint64_t typed(std::string_view group, std::string_view title, std::string_view description,
                        column_type_t type, column_colour_preference_t colour, processor_t processor,
                        parent_t parent = {}) const
    {
        const std::uint64_t index = columns.size();
        columns.push_back(make_processor_column_accessor(cluster_index, cluster_name, group, title, description, type,
                                                         spe_tag, colour, true, processor, parent));
        return index;
    }

    std::uint64_t number_percent(std::string_view group, std::string_view title, std::string_view description,
                                 column_colour_preference_t colour, column_properties_number_percent_t texts,
                                 processor_t processor, parent_t parent = {}) const
    {
        const std::uint64_t index = columns.size();
        columns.push_back(make_processor_column_accessor(cluster_index, cluster_name, group, title, description,
                                                         spe_tag, colour, std::move(texts), true, processor, parent));
        return index;
    }
};

void make_basic_group_columns(std::size_t cluster_index, std::string_view cluster_name, columns_t& columns,
                              bool clustered)
{
    const cluster_builder_t add{cluster_index, cluster_name, columns};

    if (clustered) {
        add.simple(0, "Basic", concat("Samples (", cluster_name, ")"),
                   concat("Number of samples for CPUs of type ", cluster_name), column_type_t::sample_counter, colour_1,
                   false);
    } else {
        add.simple(0, "Basic", "Samples", "Number of samples.", column_type_t::sample_counter, colour_1, true);
    }
    {
        column_info_t info{std::string{cluster_name},
                           "Basic",
                           "Samples/Sec",
                           "Approximate sample rate. The sum of time since the last sample (in nS) divided by the "
                           "number of samples.",
                           std::nullopt,
                           column_type_t::number,
                           spe_tag,
                           colour_2,
                           false,
                           false};
        columns.emplace_back(std::move(info), make_processor_accessor(&sample_rate, cluster_index));
    }

    // Latency.
    add.number_percent(
        "Latency", "Samples with Latency >= 4096",
        "The number of samples where the total latency for the sample is unknown because it is greater than 4095 "
        "cycles.",
        colour_1,
        {"% Samples with Latency >= 4096",
         "The percentage of samples where the total latency for the sample is unknown because it is greater than 4095 "
         "cycles.",
         "# Samples with Latency >= 4096",
         "The number of samples where the total latency for the sample is unknown because it is greater than 4095 "
         "cycles."},
        &latency_overflow);
    const auto total_latency =
        add.typed("Latency", "Total Latency",
                  "The mean \"total latency\" value for all samples where the latency did not overflow. In Cycles.",
                  column_type_t::number, colour_2, &mean_total_latency);
    add.simple(5, "Latency", "Total Latency [Cumulative]",
               "The cumulative \"total latency\" value for all samples where the latency did not overflow. In Cycles.",
               column_type_t::number, colour_1, true, total_latency);
    const auto issue_latency =
        add.typed("Latency", "Issue Latency",
                  "The mean \"issue latency\" value for all samples where the latency did not overflow. In Cycles.",
                  column_type_t::number, colour_2, &mean_issue_latency);
    add.simple(6, "Latency", "Issue Latency [Cumulative]",
               "The cumulative \"issue latency\" value for all samples where the latency did not overflow. In Cycles.",
               column_type_t::number, colour_1, false, issue_latency);
    add_latency_histogram<0>(cluster_index, cluster_name, columns, issue_latency);
    const auto translation_latency = add.typed(
        "Latency", "Translation Latency",
        "The mean \"translation latency\" value for all samples where the latency did not overflow. In Cycles.",
        column_type_t::number, colour_2, &mean_translation_latency);
    add.simple(
        7, "Latency", "Translation Latency [Cumulative]",
        "The cumulative \"translation latency\" value for all samples where the latency did not overflow. In Cycles.",
        column_type_t::number, colour_1, false, translation_latency);
    const auto execution_latency =
        add.typed("Latency", "Execution Latency",
                  "The mean \"execution latency\" value for all samples where the latency did not overflow. In Cycles.",
                  column_type_t::number, colour_1, &mean_execution_latency);
    add.typed(
        "Latency", "Execution Latency [Cumulative]",
        "The cumulative \"execution latency\" value for all samples where the latency did not overflow. In Cycles.",
        column_type_t::number, colour_1, &cumulative_execution_latency, execution_latency);
    const auto non_sme = add.typed("Latency", "Execution Latency (non-SME Operations)",
                                   "The mean \"execution latency\" value for all samples where the latency did not "
                                   "overflow and that are non executed on the SMCU/coprocessor. In Cycles.",
                                   column_type_t::number, colour_1, &mean_non_sme_execution_latency, execution_latency);
    const auto sme = add.typed("Latency", "Execution Latency (SME Operations)",
                               "The mean \"execution latency\" value for all samples where the latency did not "
                               "overflow and that are executed on the SMCU/coprocessor. In Cycles.",
                               column_type_t::number, colour_1, &mean_sme_execution_latency, execution_latency);
    add.simple(8, "Latency", "Execution Latency (non-SME Operations) [Cumulative]",
               "The cumulative \"execution latency\" value for all samples where the latency did not overflow and "
               "that are not executed on the SMCU/coprocessor. In Cycles.",
               column_type_t::number, colour_1, true, non_sme);
    add.simple(9, "Latency", "Execution Latency (SME Operations) [Cumulative]",
               "The cumulative \"execution latency\" value for all samples where the latency did not overflow and "
               "that are executed on the SMCU/coprocessor. In Cycles.",
               column_type_t::number, colour_1, true, sme);
    add_latency_histogram<1>(cluster_index, cluster_name, columns, execution_latency);

    // Retiring.
    add.percent(38, 0, "Retiring", "Retired Normally", "samples where the sampled operation completed normally",
                colour_0, true);
    add.percent(39, 0, "Retiring", "Retired with Exception",
                "samples where the sampled operation completed with a synchronous exception", colour_1, true);
    add.percent(40, 0, "Retiring", "Not Retired", "samples where the sampled operation was not retired", colour_1,
                true);

    // Operation mix, each kind followed by the columns nested under it.
    const auto branches = add.percent(41, 0, "Operation Mix", "Branch Operations",
                                      "samples where the sampled operation was a branch operation", colour_2, true);
    add.typed("Branch", "Branch MPKI", "The number of mispredicted branches per 1000 sampled operations",
              column_type_t::mpki, colour_2, &branch_mpki, branches);
    add.percent(50, 41, "Branch", "Mispredicted Branches", "all branch operations that were mispredicted", colour_1,
                true, branches);
    add.percent(42, 41, "Branch", "Calls", "samples where the sampled operation was a branch-with-link operation",
                colour_2, true, branches);
    add.percent(43, 41, "Branch", "Returns", "samples where the sampled operation was a return operation", colour_2,
                true, branches);
    add.percent(44, 41, "Branch", "Other Branches",
                "samples where the sampled operation was neither a branch-with-link nor a return operation", colour_2,
                false, branches);
    const auto conditional =
        add.percent(45, 41, "Branch", "Conditional Branches",
                    "samples where the sampled operation was a conditional branch operation", colour_2, true, branches);
    add.percent(46, 45, "Branch", "Conditional Branches: Not Taken",
                "samples where the sampled operation was a conditional branch operation that was not taken", colour_2,
                true, conditional);
    add.percent(47, 45, "Branch", "Conditional Branches: Mispredicted",
                "sampled conditional branch operations that were mispredicted", colour_1, true, conditional);
    const auto indirect =
        add.percent(48, 41, "Branch", "Indirect Branches",
                    "samples where the sampled operation was an indirect branch operation", colour_2, true, branches);
    add.percent(49, 48, "Branch", "Indirect Branches: Mispredicted",
                "indirect branch operations that were mispredicted", colour_1, true, indirect);

    const auto data_processing = add.number_percent(
        "Operation Mix", "Data Processing Operations",
        "The number of samples where the sampled operation was an SME/SVE/ASIMD/FP data processing operation", colour_2,
        {"% Data Processing Operations",
         "The percentage of samples where the sampled operation was an SME/SVE/ASIMD/FP data processing operation",
         "# Data Processing Operations",
         "The number of samples where the sampled operation was an SME/SVE/ASIMD/FP data processing operation"},
        &data_processing_share);
    // The group heading is spelled as the product has always shown it.
    constexpr std::string_view dp_group = "Data Processsing";
    add.number_percent(dp_group, "FP Operations",
                       "The number of samples where the sampled operation was a floating-point data processing "
                       "operation other than ASIMD/SVE/SME operations",
                       colour_2,
                       {"% FP Operations",
                        "The percentage of data processing operations that were floating-point operations other than "
                        "ASIMD/SVE/SME operations",
                        "# FP Operations",
                        "The number of samples where the sampled operation was a floating-point data processing "
                        "operation other than ASIMD/SVE/SME operations"},
                       &data_processing_kind_share<51>, data_processing);
    const auto asimd = add.number_percent(
        dp_group, "ASIMD Operations",
        "The number of samples where the sampled operation was an Advanced SIMD data processing operation", colour_2,
        {"% ASIMD Operations", "The percentage of data processing operations that were ASIMD operations",
         "# ASIMD Operations",
         "The number of samples where the sampled operation was an Advanced SIMD data processing operation"},
        &data_processing_kind_share<52>, data_processing);
    add.percent(53, 52, dp_group, "ASIMD Operations: FP",
                "Advanced SIMD data processing operations that operated on floating-point types", colour_2, true,
                asimd);
    const auto sve = add.number_percent(
        dp_group, "SVE Operations",
        "The number of samples where the sampled operation was an SVE data processing operation", colour_2,
        {"% SVE Operations", "The percentage of data processing operations that were SVE operations",
         "# SVE Operations", "The number of samples where the sampled operation was an SVE data processing operation"},
        &data_processing_kind_share<54>, data_processing);
    add.percent(55, 54, dp_group, "SVE Operations: FP",
                "SVE data processing operations that operated on floating-point types", colour_2, true, sve);
    add.percent(56, 54, dp_group, "SVE Operations: Streaming",
                "SVE data processing operations that operated in SSVE streaming mode", colour_2, true, sve);
    const auto sme_ops = add.number_percent(
        dp_group, "SME Operations",
        "The number of samples where the sampled operation was an SME data processing operation", colour_2,
        {"% SME Operations", "The percentage of data processing operations that were SME operations",
         "# SME Operations", "The number of samples where the sampled operation was an SME data processing operation"},
        &data_processing_kind_share<57>, data_processing);
    add.percent(58, 57, dp_group, "SME Operations: FP",
                "SME data processing operations that operated on floating-point types", colour_2, true, sme_ops);

    const auto load_store = add.number_percent(
        "Operation Mix", "Load/Store Operations",
        "The number of samples where the sampled operation was a load or store operation", colour_2,
        {"% Load/Store Operations",
         "The percentage of samples where the sampled operation was a load or store operation",
         "# Load/Store Operations", "The number of samples where the sampled operation was a load or store operation"},
        &load_store_share);
    add_load_group_columns(cluster_index, cluster_name, columns, load_store);
    add_store_group_columns(cluster_index, cluster_name, columns, load_store);
    add_load_store_group_columns(cluster_index, cluster_name, columns, load_store);

    // The misspelling is the product's own text.
    const auto other = add.percent(
        59, 0, "Operation Mix", "Other Operations",
        "samples where the sampled operation was not a branch/load/store/data processing opteration", colour_2, true);
    const auto conditionals = add.percent(
        60, 59, "Misc", "Other Operations: Conditionals",
        "samples where the sampled operation was a conditional operation (other than a branch)", colour_2, true, other);
    add.percent(61, 60, "Misc", "Other Conditionals: Not Taken",
                "samples where the sampled operation was a conditional operation (other than a branch), and was not "
                "taken",
                colour_2, true, conditionals);

    // SVE.
    const auto predicated = add.simple(
        132, "SVE", "Predicated Operations",
        "The number of samples where the sampled operation was an SVE operation that uses the predicate registers",
        column_type_t::number, colour_2, true);
    add.percent(133, 132, "SVE", "Predicated Operations: Partial Predicate",
                "SVE operations that uses the predicate registers where the predicate register was not full (and was "
                "not empty)",
                colour_1, true, predicated);
    add.percent(134, 132, "SVE", "Predicated Operations: Empty Predicate",
                "SVE operations that uses the predicate registers where the predicate register was empty", colour_1,
                true, predicated);

    // TLB.
    add.typed("TLB", "TLB: Access", "The number of samples where the sampled operation caused a TLB access",
              column_type_t::number, colour_2, &tlb_accesses);
    const auto walks =
        add.number_percent("TLB", "TLB: Walk", "Samples where the sampled operation caused a TLB walk", colour_1,
                           {"% TLB: Walk", "The percentage of TLB accesses that caused a TLB walk", "# TLB: Walk",
                            "The number of TLB accesses that caused a TLB walk"},
                           &tlb_walks);
    add.typed("TLB", "TLB: Walk Cost",
              "The average number of cycles latency attributed to translation latency for TLB accesses that caused a "
              "TLB walk",
              column_type_t::number, colour_1, &tlb_walk_cost, walks);
    add.typed("TLB", "TLB Walk PKI", "The number of DTLB walks per 1000 sampled operations", column_type_t::mpki,
              colour_2, &tlb_walks_per_thousand);

    add.simple(139, "Misc", "In Transaction",
               "The number of samples where the sampled operation was within a transaction", column_type_t::number,
               colour_2, true);
}

} // namespace

std::vector<spe_column_properties_t>
spe_report_group_t::make_columns(const std::map<cluster_no_t, std::string>& cluster_names)
{
    columns_t columns;
    if (cluster_names.size() < 2) {
        make_basic_group_columns(0, {}, columns, false);
        return columns;
    }
    // Counter 0 of every cluster the row holds; a cluster past the row's end
    // adds nothing.
    auto all_samples = [](std::size_t num_clusters, counters_t, counters_t row_values) -> cell_value_t {
        std::int64_t sum = 0;
        for (std::size_t c = 0; c < num_clusters; ++c) {
            const std::size_t index = c * num_raw_spe_columns;
            if (index < row_values.size()) {
                sum += row_values[index].value;
            }
        }
        return cell_value_t{sum};
    };
    columns.emplace_back(column_info_t{{},
                                       {},
                                       "Samples",
                                       "Number of samples.",
                                       std::nullopt,
                                       column_type_t::sample_counter,
                                       spe_tag,
                                       colour_1,
                                       true,
                                       true},
                         std::move(all_samples));
    std::size_t cluster_index = 0;
    for (const auto& [cluster, name] : cluster_names) {
        make_basic_group_columns(cluster_index++, name, columns, true);
    }
    return columns;
}

cell_value_t spe_report_group_t::get_cell_value(std::span<const spe_column_properties_t> columns, std::size_t column,
                                                std::size_t num_clusters, std::span<const counter_value_t> totals,
                                                std::span<const counter_value_t> row_values)
{
    if (row_values.empty()) {
        return {};
    }
    VANTOR_ASSERT_MSG(column < columns.size(), "Invalid column index");
    return columns[column].accessor(std::max<std::size_t>(num_clusters, 1), totals, row_values);
}

} // namespace vantor::analysis::report
