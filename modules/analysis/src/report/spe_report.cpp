#include "analysis/report/spe_report.hpp"

#include "analysis/db/codec/spe_sample_payload.hpp"
#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/images/image_hash.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/image_map_symbol_source.hpp"
#include "analysis/profile/address_visitor.hpp"
#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "analysis/profile/global_symbol_tracker.hpp"
#include "analysis/profile/profile_metadata_writer.hpp"
#include "analysis/report/backtrace_sample_loader.hpp"
#include "analysis/report/call_stack.hpp"
#include "analysis/report/column_data_accumulator.hpp"
#include "analysis/report/samples_data.hpp"
#include "analysis/report/spe_report_generator.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_future_task.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/span_utils.hpp"
#include "report/stream_tasks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <optional>
#include <sstream>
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
    // The group heading is kept verbatim, misspelling included.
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

    // The misspelling is kept verbatim.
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

// ---- Loading ----------------------------------------------------------------

namespace {

using profile::global_symbol_uid_t;
using profile::profiling_report_group_t;
using cpu_map_t = std::map<std::uint32_t, db::device_cpu_t>;

constexpr std::int64_t no_end = std::numeric_limits<std::int64_t>::max();
// The largest latency a 12-bit counter reports unsaturated.
constexpr std::uint32_t max_usable_latency = 4094;

// What the tasks of one load share; it outlives them all.
struct spe_shared_load_t {
    const spe_report_contents_t& contents;
    const std::map<cluster_no_t, std::size_t>& cluster_index;
    const time_and_thread_filter_t& filter;
    const load_options_t& options;
    samples_load_t samples;
};

struct spe_thread_load_t {
    std::uint64_t vm_node = 0;
    unique_thread_id_t thread{};
    unique_process_id_t process{};
    // Null for a group of one cluster.
    const cpu_map_t* cpus = nullptr;
};

// Where one sample's counts go: the counters of its cluster in the totals,
// its row and its call-path node, and its annotation position.
class spe_increments_t {
public:
    spe_increments_t(std::size_t cluster, std::span<counter_value_t> totals, std::span<counter_value_t> row,
                     std::span<counter_value_t> node, annotation_cursor_t& cursor) noexcept
        : base_(cluster * num_raw_spe_columns), totals_(totals), row_(row), node_(node), cursor_(cursor)
    {}

    void add(std::uint32_t raw, std::int64_t amount)
    {
        const std::size_t i = base_ + raw;
        VANTOR_ASSERT_MSG(i < totals_.size(), "index < column_totals.size()");
        VANTOR_ASSERT_MSG(i < row_.size(), "index < row.size()");
        totals_[i] += counter_value_t{amount};
        row_[i] += counter_value_t{amount};
        node_[i] += counter_value_t{amount};
        cursor_.accumulate(i, counter_value_t{amount});
    }

private:
    std::size_t base_;
    std::span<counter_value_t> totals_;
    std::span<counter_value_t> row_;
    std::span<counter_value_t> node_;
    annotation_cursor_t& cursor_;
};

// bin(0) = 0; bin k >= 1 holds 2^(k-1) <= v < 2^k.
constexpr std::uint32_t latency_bin(std::uint32_t v) noexcept
{
    return static_cast<std::uint32_t>(std::bit_width(v));
}

// Adds one sample into its counters. The meaning of every raw counter is
// fixed here; the columns only read them.
void count_spe_sample(const codec::spe_report_record_t& record, spe_increments_t& add)
{
    const codec::spe_sample_payload_t& p = record.sample.payload;
    const auto counter = [&p](std::uint8_t index) -> std::uint32_t {
        const auto found = p.counters.find(index);
        return found == p.counters.end() ? 0 : found->second;
    };
    const std::uint32_t total = counter(0);
    const std::uint32_t issue = counter(1);
    const std::uint32_t translation = counter(2);
    // A saturated counter makes the whole sample's latency unknown.
    const bool usable = total <= max_usable_latency && issue <= max_usable_latency && translation <= max_usable_latency;
    const std::uint32_t execution = issue + translation > total ? 0 : total - issue - translation;

    const bool events_valid = (p.present_fields & codec::spe_present_events) != 0;
    const auto bit = [&p](unsigned b) { return ((p.events >> b) & 1U) != 0; };
    const auto ev = [&](unsigned b) { return events_valid && bit(b); };
    const std::uint8_t s = p.operation_type.subclass;
    const auto sbit = [s](unsigned b) { return ((s >> b) & 1U) != 0; };
    // A count, then when the latency is usable the samples with a cost and
    // the cost.
    const auto triple = [&](std::uint32_t a) {
        add.add(a, 1);
        if (usable) {
            add.add(a + 1, 1);
            add.add(a + 2, execution);
        }
    };
    const auto predicated = [&] {
        if (sbit(2)) {
            add.add(132, 1);
            if (ev(18)) {
                add.add(134, 1);
            } else if (ev(17)) {
                add.add(133, 1);
            }
        }
    };

    add.add(0, 1);
    if (const auto& since = record.sample.time_since_last_sample) {
        // The whole interval; a negative one is no interval.
        if (*since >= 0) {
            add.add(1, *since);
        }
        add.add(2, 1);
    }
    if (usable) {
        add.add(3, 1);
        if (ev(25)) {
            add.add(4, 1);
        }
        add.add(5, total);
        add.add(6, issue);
        add.add(7, translation);
        add.add(ev(25) ? 9 : 8, execution);
        add.add(10 + latency_bin(issue), 1);
        add.add(24 + latency_bin(execution), 1);
    }
    if (events_valid) {
        if (!bit(1)) {
            add.add(40, 1);
        } else {
            add.add(bit(0) ? 39 : 38, 1);
        }
    }
    if ((p.present_fields & codec::spe_present_operation_type) == 0) {
        return;
    }
    switch (p.operation_type.klass) {
    case 2: {
        add.add(41, 1);
        const unsigned kind = s & 0x18U;
        if (kind == 0x08) {
            add.add(42, 1);
        } else if (kind == 0x10) {
            add.add(43, 1);
        } else {
            add.add(44, 1);
        }
        if (sbit(0)) {
            add.add(45, 1);
            if (ev(6)) {
                add.add(46, 1);
            }
            if (ev(7)) {
                add.add(47, 1);
            }
        }
        if (sbit(1)) {
            add.add(48, 1);
            if (ev(7)) {
                add.add(49, 1);
            }
        }
        if (ev(7)) {
            add.add(50, 1);
        }
        return;
    }
    case 0:
        if ((s & 0x89U) == 0x88) {
            add.add(57, 1);
            if (sbit(1)) {
                add.add(58, 1);
            }
        } else if ((s & 0x89U) == 0x08) {
            add.add(54, 1);
            if (sbit(1)) {
                add.add(55, 1);
            }
            if (ev(24)) {
                add.add(56, 1);
            }
            predicated();
        } else if (s >= 4 && s <= 7) {
            add.add(52, 1);
            if (sbit(1)) {
                add.add(53, 1);
            }
        } else if (s == 2 || s == 3) {
            add.add(51, 1);
        } else if (s == 0 || s == 1) {
            add.add(59, 1);
            if (sbit(0)) {
                add.add(60, 1);
                if (ev(6)) {
                    add.add(61, 1);
                }
            }
        }
        return;
    case 1:
        break;
    default:
        VANTOR_FAIL("Unexpected operation_type.klass");
    }

    const bool memcpy = (s & 0xFEU) == 0x20;
    if ((s & 0xFEU) == 0x00) {
        add.add(64, 1);
    } else if ((s & 0xFEU) == 0x04) {
        add.add(65, 1);
    } else if (memcpy) {
        add.add(78, 1);
    } else if ((s & 0xFEU) == 0x30) {
        add.add(75, 1);
    } else if (s == 0x25) {
        add.add(77, 1);
    } else if ((s & 0xFAU) == 0x40) {
        add.add(73, 1);
    } else if ((s & 0xFEU) == 0x14) {
        add.add(74, 1);
    } else if ((s & 0x0AU) == 0x08) {
        add.add(66, 1);
        if (sbit(7)) {
            add.add(67, 1);
        }
        if (ev(24)) {
            add.add(68, 1);
        }
        predicated();
    } else if ((s & 0xE2U) == 0x02) {
        add.add(69, 1);
        if (sbit(2)) {
            add.add(70, 1);
        }
        if (s >= 0x10) {
            add.add(71, 1);
        }
        if (sbit(3)) {
            add.add(72, 1);
        }
    } else {
        add.add(76, 1);
    }

    // The level that served the access, as the events tell it.
    const auto source_by_events = [&](std::uint32_t l1, std::uint32_t l2, std::uint32_t llc,
                                      std::optional<std::uint32_t> remote, std::uint32_t dram) {
        if (bit(2) && !bit(3)) {
            triple(l1);
        } else if (bit(19) && !bit(20)) {
            triple(l2);
        } else if (bit(8) && !bit(9)) {
            triple(llc);
        } else if (remote && bit(10)) {
            triple(*remote);
        } else {
            triple(dram);
        }
    };
    if (!sbit(0)) {
        if (ev(12) || ev(22)) {
            triple(79);
        } else if ((p.present_fields & codec::spe_present_data_source) != 0) {
            switch (p.data_source) {
            case 0:
                triple(82);
                break;
            case 8:
                triple(85);
                break;
            case 9:
                triple(88);
                break;
            case 10:
                triple(91);
                break;
            case 11:
                triple(94);
                break;
            case 12:
                triple(97);
                break;
            case 13:
                triple(100);
                break;
            case 14:
                triple(103);
                break;
            default:
                break;
            }
        } else if (events_valid) {
            source_by_events(82, 85, 94, 100, 103);
        }
        triple(bit(11) ? 109 : 106);
        if (bit(23)) {
            add.add(112, 1);
        }
        if (bit(21)) {
            add.add(113, 1);
        }
        if (!memcpy) {
            add.add(62, 1);
        }
    } else {
        if (events_valid) {
            source_by_events(114, 117, 120, std::nullopt, 123);
        }
        triple(bit(11) ? 129 : 126);
        if (!memcpy) {
            add.add(63, 1);
        }
    }
    if (ev(4)) {
        if (bit(5)) {
            add.add(136, 1);
            if (usable) {
                add.add(137, 1);
                add.add(138, translation);
            }
        } else {
            add.add(135, 1);
        }
    }
}

std::size_t cluster_of(const spe_shared_load_t& load, const spe_thread_load_t& thread, std::uint32_t cpu)
{
    if (thread.cpus == nullptr) {
        return 0;
    }
    const auto found_cpu = thread.cpus->find(cpu);
    bool found = found_cpu != thread.cpus->end();
    VANTOR_ASSERT(found);
    const auto found_cluster = load.cluster_index.find(found_cpu->second.cluster);
    found = found_cluster != load.cluster_index.end();
    VANTOR_ASSERT(found);
    return found_cluster->second;
}

bool load_spe_samples(spe_shared_load_t& load, const spe_thread_load_t& thread,
                      percent_progress_monitor_factory_t& factory)
{
    auto monitor = factory.create(accumulating_label(thread.thread));
    const auto& root = *load.contents.report_root;
    const auto stream_id =
        ::vantor::db::read::find_child(root.contents().streams, thread.vm_node, ::vantor::db::db_key_of(thread.thread));
    auto cursors = open_sample_stream_readers(root, stream_id, load.filter);

    column_data_accumulator_t columns(load.samples.width());
    call_stack_set_t call_stacks(load.samples.grouping());
    annotated_function_data_accumulator_t annotations(load.samples.width());

    const auto& grouping = call_stacks.group_by_values;
    const auto& symbols = load.contents.profile_metadata.symbol_definitions();
    std::optional<profile::sorted_record_entry_t> last_entry;
    std::uint64_t last_percent = 0;
    codec::spe_report_record_t record;
    while (cursors.has_current()) {
        const auto entry = cursors.current();
        ::vantor::db::read::check_l1_order(last_entry, entry);
        last_entry = entry;
        if (load.filter.start >= 0 && entry.key < load.filter.start) {
            cursors.advance();
            continue;
        }
        if (load.filter.end != no_end && entry.key > load.filter.end) {
            break;
        }
        codec::unpack_spe_report_record(root.read(entry.offset, entry.size), record);

        const std::size_t lanes = cursors.lane_count();
        const std::uint64_t percent =
            lanes == 0 ? 100 : (lanes - cursors.remaining_lane_count()) * std::uint64_t{100} / lanes;
        if (percent <= 100 && percent > last_percent) {
            monitor.set_percent(static_cast<std::uint8_t>(percent));
            last_percent = percent;
        }

        call_stack_t& group_node =
            call_stacks.get_or_create_root(group_key_of(grouping, record.cpu, thread.process, thread.thread));
        const std::size_t cluster = cluster_of(load, thread, record.cpu);

        auto uid = static_cast<global_symbol_uid_t>(record.symbol_uid);
        const symbol_definition_t* definition = find_symbol_definition(symbols, uid);
        if (definition != nullptr && !load.options.expand_inlined) {
            // Once, not up the chain: the outer definition is a function.
            if (const symbol_definition_t* outer = find_symbol_definition(symbols, definition->outer_uid)) {
                uid = definition->outer_uid;
                definition = outer;
            }
        }
        auto& row = columns.row(uid);
        call_stack_t& node = group_node.child(uid);
        if (node.self_values.size() < load.samples.width()) {
            node.self_values.resize(load.samples.width());
        }
        annotation_cursor_t cursor;
        if (definition != nullptr && load.options.annotate_code) {
            cursor = annotations.find_region(*definition, record.address);
        }
        spe_increments_t increments(cluster, columns.totals, row, node.self_values, cursor);
        count_spe_sample(record, increments);
        cursors.advance();
    }
    monitor.set_percent(100);
    monitor.complete();
    load.samples.merge(std::move(columns), std::move(call_stacks), std::move(annotations));
    return true;
}

} // namespace

spe_report_contents_t::~spe_report_contents_t() = default;

spe_report_group_t::spe_report_group_t(std::shared_ptr<const spe_report_contents_t> contents, bool clustered)
    : common_contents_(std::move(contents))
{
    VANTOR_ASSERT_MSG(common_contents_ != nullptr, "common_contents != nullptr");
    if (!clustered) {
        make_basic_group_columns(0, {}, columns_, false);
        return;
    }
    const auto& names = common_contents_->db_metadata_model.get_devices().cluster_names;
    VANTOR_ASSERT_MSG(names.size() > 1, "(!clustered) || (common_contents->db_metadata_model.get().get_devices()."
                                        "cluster_names.size() > 1)");
    columns_ = make_columns(names);
    std::size_t next = 0;
    for (const auto& [cluster, name] : names) {
        cluster_index_.emplace(cluster, next++);
    }
}

spe_report_group_t::~spe_report_group_t() = default;

cell_value_t spe_report_group_t::get_cell_value(std::size_t column, std::span<const counter_value_t> totals,
                                                std::span<const counter_value_t> row) const
{
    return get_cell_value(columns_, column, num_clusters(), totals, row);
}

const column_info_t& spe_report_group_t::get_column_info(std::size_t column) const
{
    VANTOR_ASSERT_MSG(column < columns_.size(), "Invalid column index");
    return columns_[column];
}

std::optional<samples_data_t> spe_report_group_t::load_sample_data(executor_interface_t& executor,
                                                                   progress_monitor_t<simple_progress_step_t>& progress,
                                                                   cancellation_predicate_t& cancellation,
                                                                   const time_and_thread_filter_t& filter,
                                                                   const grouping_set_t& grouping,
                                                                   const load_options_t& options) const
{
    const spe_report_contents_t& contents = *common_contents_;
    const std::size_t width = num_clusters() * num_raw_spe_columns;
    spe_shared_load_t load{contents, cluster_index_, filter, options, {width, grouping}};

    const auto& root = *contents.report_root;
    const auto& directories = root.contents().directories;
    const auto& processes = contents.db_metadata_model.applications();
    const auto group_keys = contents.spe_directory.shared_child_keys();
    VANTOR_ASSERT_MSG(group_keys != nullptr, "children != nullptr");

    std::vector<executor_task_handle_t<bool>> handles;
    std::uint64_t total = 0;
    bool cancelled = false;
    for (const profiling_report_group_t group_key : *group_keys) {
        const auto group_node = ::vantor::db::read::find_child(directories, contents.spe_directory.id(),
                                                               ::vantor::db::db_key_of(group_key));
        const ::vantor::db::read::db_directory_base_t<report_db_reader_t, vm_uid_t> vms(
            root, group_node, ::vantor::db::db_node_kind_t::directory);
        for (const vm_uid_t vm : vms.child_keys()) {
            const auto vm_node = ::vantor::db::read::find_child(directories, group_node, ::vantor::db::db_key_of(vm));
            const cpu_map_t* cpus = nullptr;
            if (!cluster_index_.empty()) {
                const auto& all_cpus = contents.db_metadata_model.get_devices().cpus;
                const auto found = all_cpus.find(vm);
                cpus = found == all_cpus.end() ? nullptr : &found->second;
                VANTOR_ASSERT_MSG(cpus != nullptr, "vm_cpu_properties_map != nullptr");
            }
            const ::vantor::db::read::db_directory_base_t<report_db_reader_t, unique_thread_id_t> thread_streams(
                root, vm_node, ::vantor::db::db_node_kind_t::stream);
            total += thread_streams.child_keys().size();
            for (const unique_thread_id_t thread : thread_streams.child_keys()) {
                if (cancellation.is_cancelled()) {
                    cancelled = true;
                    break;
                }
                if (!filter.threads.contains(thread)) {
                    continue;
                }
                const unique_process_id_t process = processes.find_thread(thread).first;
                // A task's exception reaches this caller; the user's
                // cancellation flag is not the place for it.
                handles.push_back(executor_interface_t::make_task_and_future(
                    executor, nullptr,
                    [&load](percent_progress_monitor_factory_t& factory, executor_interface_t&,
                            const spe_thread_load_t& thread_load) {
                        return load_spe_samples(load, thread_load, factory);
                    },
                    spe_thread_load_t{vm_node, thread, process, cpus}));
            }
            if (cancelled) {
                break;
            }
        }
        if (cancelled) {
            break;
        }
    }

    return load.samples.finish(handles, cancelled, total, progress);
}

// ---- The report -------------------------------------------------------------

namespace {

constexpr profiling_report_group_t all_cpus_group{3};
constexpr profiling_report_group_t per_cluster_group{4};

} // namespace

spe_report_t::spe_report_t() : samples_report_base_t({})
{}

spe_report_t::spe_report_t(const db::read::db_metadata_model_t& db_metadata,
                           std::unique_ptr<report_db_reader_t> report_root, report_node_t spe_directory,
                           std::unique_ptr<images::image_map_t> image_map, profile_metadata_t profile_metadata,
                           std::set<warning_t> warnings)
    : samples_report_base_t(std::move(warnings)),
      common_contents_(new spe_report_contents_t{db_metadata, std::move(report_root), std::move(spe_directory),
                                                 std::move(image_map), std::move(profile_metadata)})
{
    const auto groups = common_contents_->spe_directory.shared_child_keys();
    VANTOR_ASSERT_MSG(groups != nullptr, "children != nullptr");
    if (groups->contains(all_cpus_group)) {
        all_cpus_ = std::make_unique<spe_report_group_t>(common_contents_, false);
        // Group 4 is the same data split by cluster: it needs clusters, not
        // streams of its own.
        if (db_metadata.get_devices().cluster_names.size() > 1) {
            per_cluster_ = std::make_unique<spe_report_group_t>(common_contents_, true);
        }
    }
    VANTOR_ASSERT_MSG(common_contents_->report_root != nullptr, "common_contents->report_root != nullptr");
    VANTOR_ASSERT_MSG(common_contents_->image_map != nullptr, "common_contents->image_map != nullptr");
    VANTOR_ASSERT_MSG(common_contents_->profile_metadata.get_per_group_column_info().empty(),
                      "common_contents->profile_metadata.get_per_group_column_info().empty()");
}

spe_report_t::~spe_report_t()
{
    per_cluster_.reset();
    all_cpus_.reset();
}

const profile_metadata_t& spe_report_t::get_symbol_source() const
{
    VANTOR_ASSERT_MSG(common_contents_ != nullptr, "common_contents != nullptr");
    return common_contents_->profile_metadata;
}

const images::image_map_t& spe_report_t::get_image_map() const
{
    VANTOR_ASSERT_MSG(common_contents_ != nullptr, "common_contents != nullptr");
    return *common_contents_->image_map;
}

std::set<profiling_report_group_t> spe_report_t::get_available_report_groups() const
{
    std::set<profiling_report_group_t> groups;
    if (all_cpus_ != nullptr) {
        groups.insert(all_cpus_group);
    }
    if (per_cluster_ != nullptr) {
        groups.insert(per_cluster_group);
    }
    return groups;
}

samples_report_group_t* spe_report_t::get_report_group(profiling_report_group_t group)
{
    if (group == all_cpus_group) {
        return all_cpus_.get();
    }
    if (group == per_cluster_group) {
        return per_cluster_.get();
    }
    return nullptr;
}

const samples_report_group_t* spe_report_t::get_report_group(profiling_report_group_t group) const
{
    return const_cast<spe_report_t*>(this)->get_report_group(group);
}

// ---- Generation -------------------------------------------------------------

bool spe_report_generation_helper_t::write_report(const report_write_context_t& context)
{
    const auto& inputs = context.inputs;
    if (!inputs.capture.has_child(::vantor::db::db_root_type_key_t::spe)) {
        return true;
    }
    profile::report_node_writer_t<profile::report_root_t> spe_node(
        context.root, context.root.get_or_add_directory(::vantor::db::report_root_type_key_t::spe));
    return profile::postprocess_spe(
        inputs.executor, spe_node, inputs.result.db_metadata_model, context.warnings, inputs.image_map,
        context.jitted_symbols, images::compute_image_hash(inputs.result.jitdump_files), context.progress,
        inputs.cancellation, inputs.capture, inputs.capture.child_directory_id(::vantor::db::db_root_type_key_t::spe));
}

std::unique_ptr<spe_report_t> spe_report_generation_helper_t::load_report(
    const db_generation_result_t& result, const std::shared_ptr<const images::const_image_map_t>& image_map,
    std::unique_ptr<report_db_reader_t> report_root, const cancellation_predicate_t& cancellation)
{
    return detail::load_report_of_node<spe_report_t>(result, image_map, std::move(report_root),
                                                     ::vantor::db::report_root_type_key_t::spe, sub_item, cancellation);
}

} // namespace vantor::analysis::report

namespace vantor::analysis::profile {
namespace {

constexpr profiling_report_group_t spe_stream_group{3};

// What one thread's task reads, writes and shares.
struct spe_task_inputs_t {
    report_node_writer_t<report_root_t>& spe_node;
    const db::read::db_metadata_model_t& metadata;
    images::image_map_pool_t& image_maps;
    jitted_symbol_resolver_t& jitted_symbols;
    global_symbol_tracker_t::shared_state_t& symbols;
    const cancellation_predicate_t& cancellation;
    vm_uid_t vm{};
    unique_thread_id_t thread{};
    const capture_db_reader_t& capture;
    std::uint64_t vm_directory_id = 0;
    std::atomic<std::uint64_t>& done;
    percent_progress_monitor_t& progress;
};

// Copies the thread's capture records, in index order, into its report
// stream with their addresses resolved. True when the stream was read to its
// end; false when the task stopped for cancellation (after the record in
// hand, which is still written).
bool postprocess_spe_task(const spe_task_inputs_t& inputs)
{
    const std::uint64_t stream_id = ::vantor::db::read::find_child(
        inputs.capture.contents().streams, inputs.vm_directory_id, static_cast<std::uint64_t>(inputs.thread));
    auto cursors = inputs.capture.read_stream(stream_id);
    const std::size_t lanes = cursors.lane_count();

    images::image_map_pool_t::lease_t image_map = inputs.image_maps.acquire();
    global_symbol_tracker_t tracker(inputs.symbols);
    const db::executable_path_pool_storage_t& paths = inputs.metadata.executable_paths();
    std::unique_ptr<sorted_record_writer_t> writer;

    std::uint8_t last_percent = 0;
    std::optional<::vantor::db::l1_index_entry_t> last_entry;
    db::write::spe_thread_record_t capture_record;
    codec::spe_report_record_t report_record;
    bool cancelled = false;
    while (cursors.has_current()) {
        const ::vantor::db::l1_index_entry_t entry = cursors.current();
        ::vantor::db::read::check_l1_order(last_entry, entry);
        last_entry = entry;

        db::write::read_spe_thread_record(inputs.capture.read(entry.offset, entry.size), capture_record);
        const auto& header = capture_record.header;
        const db::executable_path_t* mapping =
            paths.find_entry(static_cast<db::executable_path_id_t>(header.executable_path_id));
        if (writer == nullptr) {
            writer = open_sorted_record_writer(inputs.spe_node, spe_stream_group, inputs.vm, inputs.thread);
        }
        const visit_context_t context{
            inputs.metadata.kernel_symbols(), *image_map, inputs.jitted_symbols, inputs.vm, inputs.thread, entry.key};
        const resolved_frame_t frame = resolve_to_frame(
            context, tracker, {static_cast<std::uint64_t>(header.location), mapping, header.pc_attribute});

        report_record.cpu = header.cpu;
        report_record.symbol_uid = static_cast<std::uint64_t>(frame.uid);
        report_record.address = frame.pos;
        report_record.address_top_byte = frame.flags;
        report_record.resolution_flag = frame.kernel_address;
        report_record.sample = std::move(capture_record.sample);

        auto& records = writer->records();
        const std::size_t bound = codec::spe_report_record_reservation(
            report_record.sample.payload.counters.size(), report_record.sample.time_since_last_sample.has_value());
        const std::span<std::uint8_t> out = records.allocate(bound);
        const std::span<std::uint8_t> rest = codec::pack_spe_report_record(out, report_record);
        const ::vantor::db::chunk_reservation_t place = records.commit(rest.size());
        writer->append(entry.key, entry.sequence, place, report_record.symbol_uid);

        const std::size_t remaining_lanes = cursors.advance() ? cursors.remaining_lane_count() : 0;
        const auto percent = static_cast<std::uint8_t>(lanes == 0 ? 100 : 100 * (lanes - remaining_lanes) / lanes);
        if (percent <= 100 && percent > last_percent) {
            inputs.progress.set_percent(percent);
            last_percent = percent;
        }
        if (inputs.cancellation.is_cancelled()) {
            cancelled = true;
            break;
        }
    }
    // The last block and records of the stream, with their failures.
    if (writer != nullptr) {
        writer->close();
    }
    if (cancelled) {
        return false;
    }
    inputs.progress.set_percent(100);
    inputs.progress.complete();
    inputs.done.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace

std::string spe_progress_label(unique_thread_id_t thread)
{
    std::ostringstream label;
    label << "SPE report generation for ";
    print_unique_thread_id(label, thread);
    return label.str();
}

bool postprocess_spe(executor_interface_t& executor, report_node_writer_t<report_root_t>& spe_node,
                     const db::read::db_metadata_model_t& metadata, warning_tracker_t& warnings,
                     const std::shared_ptr<const images::const_image_map_t>& image_map,
                     jitted_symbol_resolver_t& jitted_symbols, std::uint64_t jitted_code_image_hash,
                     progress_monitor_t<simple_progress_step_t>& progress, cancellation_predicate_t& cancellation,
                     const capture_db_reader_t& capture, std::uint64_t spe_directory)
{
    images::image_map_pool_t image_maps(warnings, image_map, images::make_image_map_mutable_state());
    global_symbol_tracker_t::shared_state_t symbols;

    const bool completed = report::run_thread_stream_tasks(
        executor, cancellation, progress, capture, spe_directory,
        [&](percent_progress_monitor_factory_t& factory, vm_uid_t vm, std::uint64_t vm_directory,
            unique_thread_id_t thread, std::atomic<std::uint64_t>& done) {
            auto monitor = factory.create(spe_progress_label(thread));
            return postprocess_spe_task({spe_node, metadata, image_maps, jitted_symbols, symbols, cancellation, vm,
                                         thread, capture, vm_directory, done, monitor});
        });
    if (!completed) {
        return false;
    }

    // Every task has ended: the shared tables are complete.
    root_metadata_record_sink_t<report_root_t> sink(spe_node.root(), spe_node.id());
    profile_metadata_writer_t writer(sink);
    const images::image_map_symbol_source_t image_source(*image_map, *image_maps.mutable_state());
    write_symbol_records(writer, symbols, metadata.kernel_symbols(), image_source, jitted_code_image_hash);
    progress.set_step(simple_progress_step_t::finished);
    return true;
}

} // namespace vantor::analysis::profile
