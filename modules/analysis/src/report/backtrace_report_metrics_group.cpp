// The metrics group of the samples report: which derived CPU metric columns
// a capture makes computable, in which order, with which titles, colours and
// parents; its cells; and how event-based and strobing samples add to it.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/locale/conversion.hpp>

#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/metrics/metric_code_lookup.hpp"
#include "analysis/metrics/metric_lookup.hpp"
#include "analysis/report/backtrace_report.hpp"
#include "analysis/report/backtrace_sample_loader.hpp"
#include "analysis/report/call_stack.hpp"
#include "analysis/report/column_data_accumulator.hpp"
#include "analysis/report/cpu_names.hpp"
#include "analysis/report/number_variant.hpp"
#include "analysis/report/samples_data.hpp"
#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"

namespace vantor::analysis::report {
namespace {

using metrics::metric_descriptor_t;
using metrics::metric_tree_node_t;
using profile::backtrace_column_uid_t;
using profile::event_description_t;
using profile::find_processor_model;
using profile::processor_model_t;
using profile::processor_model_table;
using profile::profiling_report_group_t;

// The size test comes first because substr throws when its start lies past the end, and an
// exception here would end the program through noexcept.
bool ends_with(std::string_view text, std::string_view suffix) noexcept
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The name is lowered once and then tested in a fixed order: good suffixes, good whole names, bad
// suffixes, bad whole names. "L2 Hit Percentage" ends with " hit percentage" and yields
// higher_is_better; a name that matches nothing yields none, which build() may replace with the
// parent column's colour.
column_colour_preference_t colour_preference_of_metric_name(std::string_view name)
{
    // Boost.Locale's conversion under the global locale: std::bad_cast when
    // the locale lacks its facets.
    const std::string lower = boost::locale::to_lower(std::string(name));
    // The leading space in a suffix asks for a separate last word with text before it, so "cache
    // hits" matches while a bare "hits" does not.
    for (const std::string_view suffix : {" hits", " hit percentage", " hit percent"}) {
        if (ends_with(lower, suffix)) {
            return column_colour_preference_t::higher_is_better;
        }
    }
    // These names are compared whole, so a longer title that merely contains "retiring" gets no
    // colour from this test.
    if (lower == "retiring" || lower == "instructions per cycle" || lower == "retired operations percentage") {
        return column_colour_preference_t::higher_is_better;
    }
    for (const std::string_view suffix : {" misses", " miss percentage", " miss percent", " walk percentage",
                                          " walk percent", " stalled cycles", " stall cycles"}) {
        if (ends_with(lower, suffix)) {
            return column_colour_preference_t::higher_is_worse;
        }
    }
    if (lower == "backend bound" || lower == "bad speculation" || lower == "frontend bound" ||
        lower == "cycles per instruction") {
        return column_colour_preference_t::higher_is_worse;
    }
    return column_colour_preference_t::none;
}

// Place of one metric in the tree of its processor variant. A null parent marks a root of the
// tree; position gives the column order, and in_hierarchy later picks the hierarchy tag of the
// column.
struct metric_hierarchy_entry_t {
    const metric_descriptor_t* parent = nullptr;
    std::uint64_t position = 0;
    bool in_hierarchy = false;
};
using metric_hierarchy_t = std::unordered_map<const metric_descriptor_t*, metric_hierarchy_entry_t>;
// Per variant key of one processor model; variant keys have equality only.
using version_to_hroot_t = std::vector<std::pair<metrics::cpu_variant_key_t, metric_hierarchy_t>>;

// Pre-order numbering, flagged siblings before the others.
std::uint64_t fill_metric_hierarchy(metric_hierarchy_t& hierarchy, std::span<const metric_tree_node_t> nodes,
                                    const metric_descriptor_t* parent, std::uint64_t position)
{
    // Two passes over the same siblings put the flagged ones first. With siblings A (unflagged)
    // and B (flagged, one child C) and a start of 0, B gets 0, C gets 1, A gets 2, and 3 is
    // returned.
    for (const bool flagged : {true, false}) {
        for (const auto& node : nodes) {
            if (node.in_hierarchy != flagged) {
                continue;
            }
            // A descriptor may occur once in a tree. A second occurrence would need two parents
            // and two positions, while the map can hold one of each.
            const bool inserted =
                hierarchy.try_emplace(node.metric, metric_hierarchy_entry_t{parent, position, flagged}).second;
            VANTOR_ASSERT_MSG(inserted, "inserted");
            // The node takes the current number and its children go on from the next one, so a
            // parent's position is lower than that of any descendant. The sort in build() depends
            // on this.
            position = fill_metric_hierarchy(hierarchy, node.children, node.metric, position + 1);
        }
    }
    // This is the first unused number, from which the caller numbers the next sibling.
    return position;
}

// One captured metric that the catalogue knows, before it is certain that it gets a column. The
// model is null when the processor is not in the table, and display_name then holds the canonical
// name from the match. The metric pointer refers into the counters passed to build() and is not
// kept beyond it.
struct metric_candidate_t {
    std::string display_name;
    const processor_model_t* model = nullptr;
    metrics::metric_lookup_result_t lookup;
    const db::read::metric_record_t* metric = nullptr;
};

// Description and calculation of one derived column, kept together so that a single index finds
// both.
struct metric_column_t {
    column_info_t info;
    std::unique_ptr<metrics::i_metric_processor_t> processor;
};

using accessor_t = std::function<cell_value_t(std::span<const counter_value_t>, std::span<const counter_value_t>)>;

// Unlike a metric column, this one is computed from the report totals as well as the row, so it
// carries an accessor instead of a metric processor.
struct percentage_column_t {
    column_info_t info;
    accessor_t accessor;
};

// Adds up several raw columns that stand for the same event and returns the row's sum along with
// the report's sum. With row values 30 and 20 and totals 200 and 300, the cell holds 50 out of
// 500.
accessor_t event_total_accessor(std::vector<backtrace_column_uid_t> columns)
{
    return
        [columns = std::move(columns)](std::span<const counter_value_t> totals, std::span<const counter_value_t> row) {
            counter_value_t sum;
            counter_value_t total;
            for (const auto uid : columns) {
                // The uid serves directly as an index. This holds because build() asserts that the
                // uids run from 0 without gaps.
                sum += row[static_cast<std::size_t>(uid)];
                total += totals[static_cast<std::size_t>(uid)];
            }
            // A row without any count for the event shows an empty cell rather than a zero.
            if (columns.empty() || sum.value <= 0 || total.value <= 0) {
                return cell_value_t();
            }
            return cell_value_t(value_with_total_t{sum.value, total.value});
        };
}

// Gives the row's share of a single raw column: 25 out of a total of 200 becomes 12.5.
accessor_t percent_of_total_accessor(backtrace_column_uid_t column)
{
    return [column](std::span<const counter_value_t> totals, std::span<const counter_value_t> row) {
        const auto i = static_cast<std::size_t>(column);
        const std::int64_t value = row[i].value;
        const std::int64_t total = totals[i].value;
        // A total of zero would be a division by zero, so the cell stays empty. A row value of
        // zero passes and shows 0 percent, unlike in event_total_accessor.
        if (value < 0 || total <= 0) {
            return cell_value_t();
        }
        const auto share = number_variant_t::divide(number_variant_t(value), number_variant_t(total)) *
                           number_variant_t::of_double(100.0);
        return cell_value_t::from_number(share);
    };
}

// VM entries of a metric in ascending VM uid.
std::vector<const db::read::metric_vm_properties_t*> vm_entries(const db::read::metric_record_t& metric)
{
    // Going through an ordered map makes the order of the columns independent of how per_vm
    // iterates. The pointers refer into the metric, which has to outlive the result.
    std::map<std::uint64_t, const db::read::metric_vm_properties_t*> ordered;
    for (const auto& [vm, properties] : metric.per_vm) {
        ordered.emplace(vm, &properties);
    }
    std::vector<const db::read::metric_vm_properties_t*> entries;
    for (const auto& [vm, properties] : ordered) {
        entries.push_back(properties);
    }
    return entries;
}

// Columns form three consecutive ranges: the raw counters, then the computed metrics, then the
// percentages. Samples are accumulated into raw columns alone; the other two ranges are worked out
// from a row when a cell is asked for. The constructor fills the tables through build(), and the
// const methods then just read them. The contents and the column info are held by reference and
// must outlive the group.
class backtrace_report_group_metrics_t final : public backtrace_report_group_base_t {
public:
    backtrace_report_group_metrics_t(const valid_report_contents_t& contents, profiling_report_group_t group,
                                     const profile_metadata_t::per_group_column_info_t& column_info,
                                     const db::read::counters_metadata_t& counters,
                                     const metrics::metric_catalogue_t& catalogue)
        : contents_(contents), group_(group), column_info_(column_info)
    {
        // build() runs in the constructor body because it reads column_info_, and it starts from
        // empty column tables.
        build(counters, catalogue);
    }

    std::size_t get_num_columns() const override
    {
        return raw_count() + metric_columns_.size() + percentage_columns_.size();
    }

    const column_info_t& get_column_info(std::size_t column) const override
    {
        // With 5 raw, 3 metric and 2 percentage columns, column 6 is metric 1 and column 9 is
        // percentage 1; column 10 fails the assertion. get_cell_value splits the index in the same
        // way, and the two must stay in step.
        const std::size_t r = raw_count();
        if (column < r) {
            const auto found = column_info_.get_columns().find(backtrace_column_uid_t{column});
            VANTOR_ASSERT_MSG(found != column_info_.get_columns().end(), "Invalid column index");
            return found->second;
        }
        if (column - r < metric_columns_.size()) {
            return metric_columns_[column - r].info;
        }
        const std::size_t p = column - r - metric_columns_.size();
        VANTOR_ASSERT_MSG(p < percentage_columns_.size(), "Invalid column index");
        return percentage_columns_[p].info;
    }

    cell_value_t get_cell_value(std::size_t column, std::span<const counter_value_t> totals,
                                std::span<const counter_value_t> row) const override
    {
        // A row without values yields an empty cell for every column, which also keeps the code
        // below from indexing into nothing.
        if (row.empty()) {
            return {};
        }
        const std::size_t r = raw_count();
        if (column < r) {
            VANTOR_ASSERT_MSG(column < row.size(), "Invalid column index");
            return cell_value_t(row[column].value);
        }
        if (column - r < metric_columns_.size()) {
            cell_value_t cell;
            // The processors read the row as plain 64-bit words, so the cast below needs
            // counter_value_t to be exactly that size. A further field in that type would shift
            // the values they read.
            static_assert(sizeof(counter_value_t) == sizeof(std::uint64_t));
            // The processor sees the accumulated row and no totals, so a ratio is formed from the
            // summed counters rather than averaged over samples.
            metric_columns_[column - r].processor->compute(cell, reinterpret_cast<const std::uint64_t*>(row.data()),
                                                           row.size(), number_variant_t());
            return cell;
        }
        const std::size_t p = column - r - metric_columns_.size();
        VANTOR_ASSERT_MSG(p < percentage_columns_.size(), "Invalid column index");
        return percentage_columns_[p].accessor(totals, row);
    }

    std::optional<samples_data_t>
    load_sample_data(executor_interface_t& executor, progress_monitor_t<simple_progress_step_t>& progress,
                     cancellation_predicate_t& cancellation, const time_and_thread_filter_t& filter,
                     const grouping_set_t& grouping, const load_options_t& options) const override
    {
        // raw_count() becomes the width of the accumulated rows; derived columns take no storage
        // there.
        return load_backtrace_sample_data(*this, contents_, group_, raw_count(), executor, progress, cancellation,
                                          filter, grouping, options);
    }

    bool accumulate_row_values(const profile::backtrace_sample_t& sample, const load_options_t& options,
                               bool leaf_changed, call_stack_t& node, std::span<counter_value_t> totals,
                               std::span<counter_value_t> row, annotation_cursor_t* cursor) const override;

private:
    // This is also the index of the first metric column, so the raw column set must not change
    // once build() has handed out parent indices.
    std::size_t raw_count() const noexcept { return column_info_.get_columns().size(); }

    void build(const db::read::counters_metadata_t& counters, const metrics::metric_catalogue_t& catalogue);

    const valid_report_contents_t& contents_;
    profiling_report_group_t group_;
    const profile_metadata_t::per_group_column_info_t& column_info_;
    // Entry i is report column raw_count() + i. Parent links store such indices, so entries may be
    // appended but not reordered or removed.
    std::vector<metric_column_t> metric_columns_;
    // Largest value accepted per sampling event in a strobing sample; a larger one makes
    // accumulate_row_values drop the sample.
    std::unordered_map<backtrace_column_uid_t, std::uint64_t> strobe_thresholds_;
    // Raw columns that belong to event-based metrics: their sampling events and the other events
    // they use. Membership decides which of the two accumulation paths a sample takes.
    std::unordered_set<backtrace_column_uid_t> ebs_column_uids_;
    std::vector<percentage_column_t> percentage_columns_;
};

// Works in four steps that build on each other: collect the metrics known to the catalogue, sort
// them so that parents precede children, create a column for each metric whose factory delivers a
// processor, and add the percentage columns. The processors and accessors refer to raw columns by
// position, hence the check on the uids at the start.
void backtrace_report_group_metrics_t::build(const db::read::counters_metadata_t& counters,
                                             const metrics::metric_catalogue_t& catalogue)
{
    const auto& columns = column_info_.get_columns();
    std::uint64_t max_uid_end = 0;
    for (const auto& [uid, info] : columns) {
        max_uid_end = std::max(max_uid_end, static_cast<std::uint64_t>(uid) + 1);
    }
    // The keys are unique, so the highest uid plus one equals the column count exactly when the
    // uids are 0 to n-1. Uids 0, 1 and 3 give 4 against a size of 3 and fail.
    VANTOR_ASSERT_MSG(max_uid_end == columns.size(),
                      "to_underlying_type(max_column_uid) == column_info.get_columns().size()");
    const auto& event_columns = column_info_.metric_event_columns;
    // Without event columns there is nothing to compute from, and the group offers its raw columns
    // alone.
    if (event_columns.empty()) {
        return;
    }
    const std::size_t r = columns.size();
    const auto table = processor_model_table();
    // Turns a model into its index in the table for sorting; -1 places an unknown processor before
    // the known ones.
    const auto model_position = [&](const processor_model_t* model) -> std::int64_t {
        return model == nullptr ? -1 : model - table.data();
    };

    // Candidates, with the processors' event sets and hierarchies.
    std::vector<metric_candidate_t> candidates;
    // Distinct non-empty processor names in the capture. Titles mention the processor only when
    // there are at least two of them.
    std::set<std::string> display_names;
    // Raw columns per processor and event description. Being a set, it takes a column once even if
    // several metrics use the same event, so event_total_accessor does not count it twice.
    std::map<std::pair<const processor_model_t*, const event_description_t*>, std::set<backtrace_column_uid_t>>
        event_sets;
    // Trees per processor, one for each variant key met. Unknown processors share the null entry
    // and are told apart by the variant key.
    std::map<const processor_model_t*, version_to_hroot_t> hierarchies;
    for (const auto& metric : counters.metrics) {
        const std::string& id = metric.counter.common.counter_name;
        const auto lookup = metrics::find_metric_for_counter(catalogue, id);
        // An unknown metric costs its own column but does not stop the report.
        if (!lookup) {
            VANTOR_LOG(warning) << "Capture contains metric with ID " << id
                                << ", but no matching processor was found. Some data may be missing.";
            continue;
        }
        // The whole identifier names the processor, as the profile metadata
        // reader names the raw event columns: the two agree on every CPU.
        const auto match = find_processor_model(id, true);
        metric_candidate_t candidate{match.model != nullptr ? std::string(match.model->display_name)
                                                            : match.canonical_name,
                                     match.model, *lookup, &metric};
        if (!candidate.display_name.empty()) {
            display_names.insert(candidate.display_name);
        }
        if (match.model != nullptr && match.model->counter_set != nullptr) {
            for (const auto* vm : vm_entries(metric)) {
                for (const auto& [code, event] : vm->events) {
                    const auto column = event_columns.find(event.key);
                    // An event without a raw column has no values to add up, so it cannot
                    // contribute to a percentage column.
                    if (column == event_columns.end()) {
                        continue;
                    }
                    for (const auto& entry : match.model->counter_set->events) {
                        // has_code is tested first so that an entry without a code cannot match
                        // through its event_code value. The loop goes on after a hit, so several
                        // descriptions with the same code each receive the column.
                        if (entry.has_code && entry.event_code == code) {
                            event_sets[{match.model, &entry}].insert(column->second);
                        }
                    }
                }
            }
        }
        auto& versions = hierarchies[match.model];
        const auto found = std::find_if(versions.begin(), versions.end(),
                                        [&](const auto& v) { return v.first == lookup->variant_key; });
        // The tree is numbered once per processor and variant; later metrics of the same variant
        // reuse it.
        if (found == versions.end()) {
            metric_hierarchy_t hierarchy;
            fill_metric_hierarchy(hierarchy, std::span(lookup->tree_nodes, lookup->tree_node_count), nullptr, 0);
            versions.emplace_back(lookup->variant_key, std::move(hierarchy));
        }
        candidates.push_back(std::move(candidate));
    }

    // The returned reference points into a vector inside hierarchies. It stays valid because no
    // variant is added after the candidate loop.
    const auto hierarchy_of = [&](const metric_candidate_t& c, const char* missing) -> const metric_hierarchy_t& {
        auto& versions = hierarchies[c.model];
        const auto found = std::find_if(versions.begin(), versions.end(),
                                        [&](const auto& v) { return v.first == c.lookup.variant_key; });
        VANTOR_ASSERT_MSG(found != versions.end(), missing);
        return found->second;
    };
    // A descriptor has to be part of the tree that its own lookup returned; otherwise there is no
    // position to sort by.
    const auto position_of = [&](const metric_candidate_t& c, const char* missing) {
        const auto& hierarchy = hierarchy_of(c, missing);
        const auto found = hierarchy.find(c.lookup.descriptor);
        VANTOR_ASSERT_MSG(found != hierarchy.end(), "pit != vit->second.end()");
        return found->second.position;
    };
    // Sorts by processor name, table index and tree position; group, title and name settle ties.
    // As a parent has the lower position, its column is already registered when a child of the
    // same processor searches for it below.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const metric_candidate_t& a, const metric_candidate_t& b) {
                         if (a.display_name != b.display_name) {
                             return a.display_name < b.display_name;
                         }
                         if (a.model != b.model) {
                             return model_position(a.model) < model_position(b.model);
                         }
                         const auto pa = position_of(a, "vit != a_version_to_hroot.end()");
                         const auto pb = position_of(b, "vit != b_version_to_hroot.end()");
                         if (pa != pb) {
                             return pa < pb;
                         }
                         const auto ga = static_cast<std::uint8_t>(a.lookup.descriptor->group);
                         const auto gb = static_cast<std::uint8_t>(b.lookup.descriptor->group);
                         if (ga != gb) {
                             return ga < gb;
                         }
                         const auto& ta = a.metric->counter.common.basic_properties;
                         const auto& tb = b.metric->counter.common.basic_properties;
                         if (ta.title != tb.title) {
                             return ta.title < tb.title;
                         }
                         return ta.name < tb.name;
                     });

    // The factories take counter key -> row position.
    metrics::counter_column_map_t column_positions;
    for (const auto& [key, uid] : event_columns) {
        column_positions.emplace(key, static_cast<std::size_t>(uid));
    }
    // Report column index of each metric that has a column, kept per processor so that a child
    // finds its parent on the same processor.
    std::map<const processor_model_t*, std::unordered_map<const metric_descriptor_t*, std::size_t>> model_columns;
    for (const auto& candidate : candidates) {
        const auto& descriptor = *candidate.lookup.descriptor;
        const auto& basic = candidate.metric->counter.common.basic_properties;
        for (const auto* vm : vm_entries(*candidate.metric)) {
            std::unique_ptr<metrics::i_metric_processor_t> processor;
            {
                // The lookup lives for this block alone, whereas the processor is used until the
                // group is destroyed. A factory must therefore take what it needs from it and keep
                // no reference.
                const metrics::metric_code_lookup_from_properties_t code_lookup(construct_in_place, vm->events);
                descriptor.create_processor(processor, candidate.lookup.properties, code_lookup, column_positions,
                                            vm->sampling_event_key);
            }
            // No processor means no column. The metric stays unregistered too, so its children
            // attach to a higher ancestor.
            if (processor == nullptr) {
                continue;
            }
            column_type_t type = column_type_t::number;
            column_colour_preference_t colour = column_colour_preference_t::none;
            // Ratios such as ipc and cpi keep the plain number type and differ just in colour
            // direction. Kinds without a fixed direction fall back on the name.
            switch (descriptor.value_kind) {
            case metrics::metric_value_kind_t::percent:
                type = column_type_t::percent;
                colour = colour_preference_of_metric_name(basic.name);
                break;
            case metrics::metric_value_kind_t::mpki:
                type = column_type_t::mpki;
                colour = column_colour_preference_t::higher_is_worse;
                break;
            case metrics::metric_value_kind_t::ipc:
                colour = column_colour_preference_t::higher_is_better;
                break;
            case metrics::metric_value_kind_t::cpi:
                colour = column_colour_preference_t::higher_is_worse;
                break;
            default:
                colour = colour_preference_of_metric_name(basic.name);
                break;
            }
            auto& registered = model_columns[candidate.model];
            // This records the index the column receives from the push_back further down: with 12
            // raw columns and 3 metrics so far, it is 15. Nothing may be appended in between. A
            // second column for the same descriptor and processor trips the assertion.
            const bool inserted = registered.try_emplace(&descriptor, r + metric_columns_.size()).second;
            VANTOR_ASSERT_MSG(inserted, "inserted");

            const auto& hierarchy = hierarchy_of(candidate, "vit != version_to_hroot.end()");
            const auto entry = hierarchy.find(&descriptor);
            VANTOR_ASSERT_MSG(entry != hierarchy.end(), "pit != vit->second.end()");
            const auto tag = entry->second.in_hierarchy ? column_hierarchy_group_tag_t::metric
                                                        : column_hierarchy_group_tag_t::metric_alternative;
            std::optional<std::uint64_t> parent;
            // Climbs to the nearest ancestor that has a column. If A is the parent of B and B of
            // C, but B got no processor, C is placed under A. With no such ancestor the column
            // stays at the top level.
            for (const metric_descriptor_t* ancestor = entry->second.parent; ancestor != nullptr;) {
                if (const auto column = registered.find(ancestor); column != registered.end()) {
                    parent = column->second;
                    break;
                }
                const auto up = hierarchy.find(ancestor);
                VANTOR_ASSERT_MSG(up != hierarchy.end(), "ppit != vit->second.end()");
                ancestor = up->second.parent;
            }
            // A metric without a direction of its own takes the parent's, which may itself be
            // inherited, so a colour can pass down several levels. The parent index counts from
            // the first raw column, hence the subtraction.
            if (colour == column_colour_preference_t::none && parent) {
                VANTOR_ASSERT_MSG(*parent >= r, "*parent_column_index >= column_info.get_columns().size()");
                colour = metric_columns_[*parent - r].info.colour_preference;
            }
            const std::string cpu_name =
                display_names.size() > 1 && !candidate.display_name.empty() ? candidate.display_name : std::string();
            metric_columns_.push_back(
                {column_info_t(cpu_name, basic.title, basic.name, std::string(descriptor.description), parent, type,
                               tag, colour, true, false),
                 std::move(processor)});

            if (vm->strobe_period != 0) {
                // The limit is four strobe periods, capped at the midpoint between strobe and
                // sample period. Periods of 1000 and 10000 give min(4000, 5500) = 4000; 5000 and
                // 8000 give min(20000, 6500) = 6500. A later metric with the same sampling event
                // overwrites the value.
                strobe_thresholds_[event_columns.at(vm->sampling_event_key)] =
                    std::min(4 * vm->strobe_period, (vm->strobe_period + vm->sample_period) / 2);
            }
            if (vm->ebs_based) {
                // The sampling event and the counted events are entered together, since a sample
                // that mixes listed and unlisted counters is rejected as inconsistent.
                ebs_column_uids_.insert(event_columns.at(vm->sampling_event_key));
                for (const auto& [code, event] : vm->events) {
                    ebs_column_uids_.insert(event_columns.at(event.key));
                }
            }
        }
    }
    // Percentages accompany metrics; if no metric could be computed, none are added, even when
    // event sets were found.
    if (metric_columns_.empty()) {
        return;
    }

    struct event_set_t {
        const processor_model_t* model;
        const event_description_t* entry;
        const std::set<backtrace_column_uid_t>* columns;
    };
    // Holds pointers to the sets inside event_sets, which is not modified from here on.
    std::vector<event_set_t> sets;
    for (const auto& [key, uids] : event_sets) {
        sets.push_back({key.first, key.second, &uids});
    }
    // event_sets is ordered by pointer values, which say nothing to a reader, so the columns are
    // put in order of title, name and processor.
    std::stable_sort(sets.begin(), sets.end(), [](const event_set_t& a, const event_set_t& b) {
        if (a.entry->title != b.entry->title) {
            return a.entry->title < b.entry->title;
        }
        if (a.entry->name != b.entry->name) {
            return a.entry->name < b.entry->name;
        }
        return a.model->display_name < b.model->display_name;
    });
    for (const auto& set : sets) {
        // Yields "Title: Name", with the processor in brackets when the capture has several. The
        // prefixes "% " and "# " then distinguish the share from the count.
        std::string text = std::string(set.entry->title) + ": " + std::string(set.entry->name);
        if (display_names.size() > 1) {
            text += " (" + std::string(set.model->display_name) + ")";
        }
        percentage_columns_.push_back(
            {column_info_t(column_properties_number_percent_t{"% " + text,
                                                              "The percentage of the cumulative total across all "
                                                              "items for this event",
                                                              "# " + text, "The cumulative total for this event"},
                           std::string(set.model->display_name), "Percent of Total", text,
                           std::string(set.entry->description), std::nullopt, column_hierarchy_group_tag_t::ordinary,
                           column_colour_preference_t::none, false, false),
             event_total_accessor({set.columns->begin(), set.columns->end()})});
    }
    // This column divides by the total of the sample counter, so it needs that counter to be
    // present in the capture.
    if (column_info_.metric_sample_counter_uid != backtrace_column_uid_t::invalid) {
        percentage_columns_.push_back(
            {column_info_t("", "Metrics", "Percentage of Total Samples",
                           "The cumulative total across all processes for counter 'Samples' collected in this function "
                           "and from all calls to other functions, where 'Samples' is 'A sample of the current call "
                           "stack or PC value'.",
                           std::nullopt, column_type_t::percent, column_hierarchy_group_tag_t::ordinary,
                           column_colour_preference_t::higher_is_worse, false, false),
             percent_of_total_accessor(column_info_.metric_sample_counter_uid)});
    }
}

// First classifies the counters of the sample, then takes the event-based or the strobing path. It
// returns true even for a dropped sample, because false would make the loader abandon the whole
// thread.
bool backtrace_report_group_metrics_t::accumulate_row_values(const profile::backtrace_sample_t& sample,
                                                             const load_options_t& options, bool leaf_changed,
                                                             call_stack_t& node, std::span<counter_value_t> totals,
                                                             std::span<counter_value_t> row,
                                                             annotation_cursor_t* cursor) const
{
    const backtrace_column_uid_t sample_count = column_info_.metric_sample_counter_uid;
    std::size_t n_ebs = 0;
    std::size_t n_not_ebs = 0;
    bool has_sample_count = false;
    bool has_other = false;
    bool negative = false;
    bool long_window = false;
    std::int64_t return_value = 0;
    for (const auto& pair : sample.counters) {
        if (pair.uid == backtrace_column_uid_t::invalid) {
            continue;
        }
        // The sample counter normally counts for neither side, so it can accompany both kinds
        // without looking like a mix.
        if (ebs_column_uids_.contains(pair.uid)) {
            ++n_ebs;
        } else if (pair.uid != sample_count) {
            ++n_not_ebs;
        }
        (pair.uid == sample_count ? has_sample_count : has_other) = true;
        negative = negative || pair.value < 0;
        // The limit itself is still accepted: with a threshold of 4000, a value of 4000 passes and
        // 4001 marks the window as too long.
        if (const auto threshold = strobe_thresholds_.find(pair.uid); threshold != strobe_thresholds_.end()) {
            long_window = long_window || pair.value > static_cast<std::int64_t>(threshold->second);
        }
        if (column_info_.return_event_columns.contains(pair.uid)) {
            // Starting from 0, this keeps the largest value among the return event columns and
            // ignores negative ones.
            return_value = std::max(return_value, pair.value);
        }
    }
    // The two kinds follow different rules below, so a mixed sample has no valid treatment. Its
    // counters are logged before the failure to show which belongs where.
    if (n_ebs != 0 && n_not_ebs != 0) {
        VANTOR_LOG(warning) << "Unexpected mix of EBS and strobing metrics counters: " << sample;
        for (const auto& pair : sample.counters) {
            const char* kind = ebs_column_uids_.contains(pair.uid) ? "    EBS: "
                               : pair.uid == sample_count          ? "    CYC: "
                                                                   : "    STR: ";
            VANTOR_LOG(warning) << kind << pair;
        }
        VANTOR_FAIL("(n_ebs == 0) || (n_not_ebs == 0)");
    }
    // Gives accumulate_column_value a cursor to refer to when the caller passes none.
    annotation_cursor_t inert;
    annotation_cursor_t& target = cursor != nullptr ? *cursor : inert;
    const auto add_values = [&] {
        for (const auto& pair : sample.counters) {
            // The sample counter is left out because its own value is not wanted; the paths below
            // add 1 per sample instead.
            if (pair.uid != sample_count) {
                accumulate_column_value(node, totals, row, target, pair.uid, pair.value);
            }
        }
    };
    // Event-based samples are taken in full: neither a changed leaf nor a long window holds their
    // values back.
    if (n_ebs != 0) {
        if (has_sample_count) {
            accumulate_column_value(node, totals, row, target, sample_count, 1);
        }
        add_values();
        return true;
    }
    // These strobing samples are dropped whole, without even counting as a sample: those with no
    // counter besides the sample counter, with a negative value, or with a window above the
    // threshold.
    if (!has_other || negative || long_window) {
        return true;
    }
    // Counting comes before the next test, so a sample whose values are withheld still adds to the
    // sample count.
    if (has_sample_count) {
        accumulate_column_value(node, totals, row, target, sample_count, 1);
    }
    // Values are added only if the leaf is the same as before and the return value is within the
    // limit. For leaves f, f, g following some other leaf, f gets two samples and g one, but just
    // the second f adds its counter values.
    if (leaf_changed || return_value > options.return_value_limit) {
        return true;
    }
    add_values();
    return true;
}

} // namespace

std::unique_ptr<backtrace_report_group_base_t>
make_metrics_report_group(const valid_report_contents_t& contents,
                          const profile_metadata_t::per_group_column_info_t& column_info,
                          const db::read::counters_metadata_t& counters, const metrics::metric_catalogue_t& catalogue)
{
    // The group keeps references to contents and column_info, so both must live as long as the
    // returned object. Metrics are report group 1.
    return std::make_unique<backtrace_report_group_metrics_t>(contents, profiling_report_group_t{1}, column_info,
                                                              counters, catalogue);
}

std::unique_ptr<backtrace_report_group_base_t>
make_metrics_report_group(const valid_report_contents_t& contents,
                          const profile_metadata_t::per_group_column_info_t& column_info)
{
    // Uses the counters stored in the capture and the built-in catalogue; the other overload lets
    // a caller supply both.
    return make_metrics_report_group(contents, column_info, contents.db_metadata.counters(), metrics::metric_catalogue);
}

} // namespace vantor::analysis::report
