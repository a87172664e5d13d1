/*
 * Works out which cluster each core of a capture belongs to and what each cluster is called, from
 * cluster names, core assignments and core records that may be incomplete or disagree.
 * sanitize_cluster_information runs one sanitiser_t: the input is renumbered without gaps, its
 * names become the first clusters, and each core is then placed by its processor model or name,
 * opening a new cluster where none fits. Later steps tidy the numbers and names, and each relies
 * on the state the earlier ones left in the shared maps, so their order matters.
 */
#include "analysis/utils/cluster_sanitiser.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/report/cpu_names.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::analysis::utils {
namespace {

using db::cpu_record_t;
using profile::processor_model_t;

constexpr std::string_view label_other = "Other";
constexpr std::string_view core_name_prefix_unknown = "Unknown";
constexpr std::string_view name_perf_hardware = "Perf Hardware";
constexpr std::uint32_t cpuid_none = 0;
// Given by made_up_record when there is no record to copy an id from; has_processor_id counts it
// as no id.
constexpr std::uint32_t cpuid_made_up = 0xFFFFF;
// Every core up to the highest one named gets a record: core numbers read
// from the capture must not make that loop run for billions of cores.
constexpr std::uint32_t max_core_count = 65536;

// What the processor table says of each distinct name and id the capture
// gives: a capture may describe tens of thousands of cores of one processor,
// and each look-up walks the table and matches its name patterns.
class model_lookups_t {
public:
    // The reference stays valid while further names are added, because a std::map does not move
    // its elements.
    const profile::canonical_cpu_names_t& names_of(const std::string& name)
    {
        auto found = names_.find(name);
        if (found == names_.end()) {
            // Only a miss is counted: a thousand cores with the same name add one here.
            ++cpu_model_lookups();
            found = names_.emplace(name, profile::canonical_cpu_names(name)).first;
        }
        return found->second;
    }

    // The name, or its canonical name when there is one.
    std::string map_name(const std::string& name)
    {
        const std::string& canonical = names_of(name).without_family;
        return canonical.empty() ? name : canonical;
    }

    // A null answer is stored like any other, so an id the table does not know is also looked up
    // just once.
    const processor_model_t* by_cpuid(std::uint32_t cpuid)
    {
        auto found = by_cpuid_.find(cpuid);
        if (found == by_cpuid_.end()) {
            ++cpu_model_lookups();
            found = by_cpuid_.emplace(cpuid, profile::find_processor_model_by_cpuid(cpuid)).first;
        }
        return found->second;
    }

    const processor_model_t* by_name(std::string_view name)
    {
        auto found = by_name_.find(name);
        if (found == by_name_.end()) {
            ++cpu_model_lookups();
            found = by_name_.emplace(std::string(name), profile::find_processor_model_by_name(name)).first;
        }
        return found->second;
    }

private:
    std::map<std::string, profile::canonical_cpu_names_t, std::less<>> names_;
    std::map<std::uint32_t, const processor_model_t*> by_cpuid_;
    std::map<std::string, const processor_model_t*, std::less<>> by_name_;
};

bool has_processor_id(std::uint32_t cpuid)
{
    return cpuid != cpuid_none && cpuid != cpuid_made_up;
}

// counters.xml's clusters, numbered 0, 1, ... over their distinct mapped names
// in first-seen order, and the cores' clusters translated the same way. A
// cluster number that names no cluster gets a number past them, so that it
// still matches no name.
struct dense_input_t {
    std::map<std::uint32_t, std::string> clusters; // mapped names
    std::map<std::uint32_t, std::uint32_t> core_to_cluster;
};

// Two input clusters with the same mapped name become one. If names map to themselves, clusters 0
// "A", 1 "A" and 5 "B" become 0 "A" and 1 "B", and cores of cluster 5 move to 1. A core of cluster
// 7, which has no name, gets 2, the first number past the named ones.
dense_input_t make_dense_input(model_lookups_t& lookups, const db::cluster_names_t& in_clusters,
                               const std::map<std::uint32_t, cluster_no_t>& in_core_to_cluster)
{
    dense_input_t dense;
    std::map<std::string, std::uint32_t, std::less<>> number_of_name;
    std::map<std::uint32_t, std::uint32_t> translate;
    for (const auto& [cluster, name] : in_clusters) {
        std::string mapped = lookups.map_name(name);
        // Names starting with "Unknown" are what this code itself gives to cores it cannot
        // identify, so they are refused as input. The exception carries the name as the capture
        // spelled it, not the mapped one.
        if (mapped != label_other && mapped.starts_with(core_name_prefix_unknown)) {
            throw codec_exception_t(codec_error_t::invalid_counters_xml, name);
        }
        // The size is read before the insertion, so a new name gets the next free number, while a
        // repeated one keeps the number it has.
        const auto [it, inserted] =
            number_of_name.try_emplace(mapped, static_cast<std::uint32_t>(number_of_name.size()));
        translate.emplace(static_cast<std::uint32_t>(cluster), it->second);
        if (inserted) {
            dense.clusters.emplace(it->second, std::move(mapped));
        }
    }
    auto next_unnamed = static_cast<std::uint32_t>(number_of_name.size());
    // A set, so that a number shared by many cores is translated once, and the new numbers follow
    // the order of the old ones.
    std::set<std::uint32_t> unnamed;
    for (const auto& [core, cluster] : in_core_to_cluster) {
        if (!translate.contains(static_cast<std::uint32_t>(cluster))) {
            unnamed.insert(static_cast<std::uint32_t>(cluster));
        }
    }
    for (const std::uint32_t cluster : unnamed) {
        translate.emplace(cluster, next_unnamed++);
    }
    for (const auto& [core, cluster] : in_core_to_cluster) {
        // at() finds every cluster: those without a name were added to the translation just above.
        dense.core_to_cluster.emplace(core, translate.at(static_cast<std::uint32_t>(cluster)));
    }
    return dense;
}

// Holds the working state of one run. The core records are kept by reference and must outlive the
// object, and run() is meant for a single call: it builds on empty maps and moves the records out
// at the end.
class sanitiser_t {
public:
    sanitiser_t(std::uint32_t core_count, const db::cluster_names_t& in_clusters,
                const std::map<std::uint32_t, cluster_no_t>& in_core_to_cluster,
                const std::map<std::uint32_t, cpu_record_t>& in_cores)
        : core_count_(core_count), input_(make_dense_input(lookups_, in_clusters, in_core_to_cluster)),
          in_cores_(in_cores)
    {}

    cluster_information_t run()
    {
        copy_cores();
        seed_clusters();
        const std::uint32_t n = final_core_count();
        // New clusters are numbered from the end of the seeded ones. Later steps tell the two
        // kinds apart by comparing a number with seeded_count_.
        cluster_id_counter_ = seeded_count_;
        for (std::uint32_t j = 0; j < n; ++j) {
            place_core(j);
        }
        // Must come before drop_unused_seeds: a new cluster that takes over an input cluster's
        // number counts there as a seed in use, which keeps the remaining seeds.
        renumber_replaced_input_clusters(n);
        drop_unused_seeds();
        collapse_single_processor_type();
        name_other_cluster();

        cluster_information_t result;
        for (const auto& [cluster, name] : cluster_names_) {
            result.cluster_names.emplace(cluster_no_t{cluster}, name);
        }
        for (const auto& [core, cluster] : core_to_cluster_) {
            result.core_to_cluster.emplace(core, cluster_no_t{cluster});
        }
        result.core_records = std::move(core_records_);
        return result;
    }

private:
    void copy_cores()
    {
        for (const auto& [core, record] : in_cores_) {
            cpu_record_t copy = record;
            // The processor id outranks the name: the record's own name is used, in canonical
            // form, only if the table has no model for the id.
            const processor_model_t* row = lookups_.by_cpuid(record.cpuid);
            copy.name = row != nullptr ? std::string(row->display_name) : lookups_.map_name(record.name);
            core_records_.emplace(core, std::move(copy));
        }
    }

    // Each input name serves both as the label by which cores find the cluster and as its first
    // shown name. The dense numbers arrive in ascending order without gaps, which the assertion
    // checks.
    void seed_clusters()
    {
        bool seeded_other = false;
        for (const auto& [cluster, name] : input_.clusters) {
            seeded_other = seeded_other || name == label_other;
            label_to_cluster_.emplace(name, cluster);
            cluster_names_.emplace(cluster, name);
            seeded_count_ = std::max(seeded_count_, cluster + 1);
            VANTOR_ASSERT_MSG(unique_cluster_names_.size() == cluster,
                              "unique_cluster_names.size() == to_underlying_type(id)");
            unique_cluster_names_.push_back(name);
        }
        // A lone "Other" says nothing about the cores.
        if (label_to_cluster_.size() == 1 && seeded_other) {
            // With the seeds gone, the first cluster the cores open gets number 0.
            label_to_cluster_.clear();
            cluster_names_.clear();
            unique_cluster_names_.clear();
            seeded_count_ = 0;
        }
    }

    // One more than the highest core number seen anywhere, or the given count if that is larger. A
    // count of 4 with a record for core 7 gives 8.
    std::uint32_t final_core_count() const
    {
        std::uint32_t n = core_count_;
        if (!input_.core_to_cluster.empty()) {
            n = std::max(n, input_.core_to_cluster.rbegin()->first + 1);
        }
        if (!in_cores_.empty()) {
            n = std::max(n, in_cores_.rbegin()->first + 1);
        }
        // The highest core numbers are tested on their own because adding 1 can wrap: core
        // 4294967295 would give 0 and pass the test on n. Core 65535 is the last one accepted.
        if (n > max_core_count || (!in_cores_.empty() && in_cores_.rbegin()->first >= max_core_count) ||
            (!input_.core_to_cluster.empty() && input_.core_to_cluster.rbegin()->first >= max_core_count)) {
            throw std::invalid_argument("capture describes more than 65536 cores");
        }
        return n;
    }

    // Called only for a core without a record. With records for cores 0 and 4, core 2 gets the
    // name and ids of core 0, and core 6 those of core 4; if core 4 has the only record, core 1
    // copies that one.
    cpu_record_t made_up_record(std::uint32_t core) const
    {
        if (!core_records_.empty()) {
            // The nearest core below, else the lowest one.
            auto source = core_records_.lower_bound(core);
            if (source == core_records_.begin()) {
                source = core_records_.begin();
            } else {
                --source;
            }
            VANTOR_ASSERT_MSG(source != core_records_.end(), "should not be reachable");
            cpu_record_t record;
            record.name = source->second.name;
            record.cpuid = source->second.cpuid;
            record.relativecoreid = source->second.relativecoreid;
            return record;
        }
        cpu_record_t record;
        record.name = core_name_prefix_unknown;
        // With no record to copy, the core's input cluster supplies the name. A cluster that has
        // no name is not in input_.clusters, which leaves "Unknown".
        if (const auto cluster = input_.core_to_cluster.find(core); cluster != input_.core_to_cluster.end()) {
            if (const auto name = input_.clusters.find(cluster->second);
                name != input_.clusters.end() && !name->second.empty()) {
                record.name = name->second;
            }
        }
        record.cpuid = cpuid_made_up;
        record.relativecoreid = db::no_relative_core_id;
        return record;
    }

    bool is_label(std::string_view label) const { return label_to_cluster_.contains(std::string(label)); }

    // Chooses a label, which decides the cluster, and a display name, which is what the cluster
    // will be called. Labels that already exist are tried first, from the model's counter set name
    // down to the core's own name, so that a core joins an input cluster under whichever spelling
    // the input used. Only when none matches does the best name available become a new label.
    void place_core(std::uint32_t core)
    {
        if (!core_records_.contains(core)) {
            core_records_.emplace(core, made_up_record(core));
        }
        const cpu_record_t& record = core_records_.at(core);
        const std::string& name = record.name;
        const std::string strict_name = lookups_.names_of(name).with_family;
        const processor_model_t* row = lookups_.by_cpuid(record.cpuid);
        // Without a model for the id, the name is looked up instead, preferring the form with the
        // family.
        if (row == nullptr) {
            const std::string_view by = !strict_name.empty() ? std::string_view(strict_name) : std::string_view(name);
            row = by.empty() ? nullptr : lookups_.by_name(by);
        }

        std::string label;
        std::string display;
        // These cores get a cluster of their own but are shown as "Unknown", so
        // collapse_single_processor_type treats them as unidentified.
        if (name == name_perf_hardware) {
            label = name_perf_hardware;
            display = core_name_prefix_unknown;
        } else if (name == label_other || name.starts_with(core_name_prefix_unknown)) {
            label = label_other;
            display = core_name_prefix_unknown;
            // Remembered for name_other_cluster, which can give the cluster a better name if all
            // of these cores agree on one.
            other_names_.insert(row != nullptr ? std::string(row->display_name)
                                               : std::string(core_name_prefix_unknown));
        } else if (row != nullptr && is_label(row->counter_set_name)) {
            label = row->counter_set_name;
            display = row->display_name;
        } else if (row != nullptr && is_label(row->display_name)) {
            label = row->display_name;
            display = row->display_name;
        } else if (!strict_name.empty() && is_label(strict_name)) {
            label = strict_name;
            display = row != nullptr ? std::string(row->display_name) : strict_name;
        } else if (!name.empty() && is_label(name)) {
            label = name;
            display = row != nullptr ? std::string(row->display_name) : name;
        } else if (row != nullptr) {
            // No existing label fits, so from here on the label is new, or one that an earlier
            // step did not look for.
            label = row->display_name;
            display = row->display_name;
        } else if (!strict_name.empty()) {
            label = strict_name;
            display = strict_name;
        } else if (!name.empty()) {
            label = name;
            display = name;
        } else {
            label = core_name_prefix_unknown;
            display = core_name_prefix_unknown;
        }

        auto found = label_to_cluster_.find(label);
        if (found == label_to_cluster_.end()) {
            VANTOR_ASSERT_MSG(unique_cluster_names_.size() == cluster_id_counter_,
                              "unique_cluster_names.size() == cluster_id_counter");
            // The label is recorded at once, so later cores of the same type find this cluster
            // instead of opening another.
            found = label_to_cluster_.emplace(label, cluster_id_counter_).first;
            unique_cluster_names_.push_back(label);
            ++cluster_id_counter_;
        }
        // The display name replaces the seeded one, and where the cores of a cluster differ, the
        // last core placed decides. A seeded cluster that gets no core keeps its input name.
        cluster_names_.insert_or_assign(found->second, std::move(display));
        core_to_cluster_.insert_or_assign(core, found->second);
    }

    // An input cluster whose cores all turned out to be of another type
    // gives its number to the new cluster that took them, unless another
    // core still has it.
    void renumber_replaced_input_clusters(std::uint32_t n)
    {
        // For each input cluster, the clusters its cores ended up in. A core that moved to a
        // different seeded cluster is left out, as that cluster already has a number of its own.
        std::map<std::uint32_t, std::set<std::uint32_t>> successors;
        std::set<std::uint32_t> in_use;
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint32_t b = core_to_cluster_.at(j);
            in_use.insert(b);
            if (const auto a = input_.core_to_cluster.find(j); a != input_.core_to_cluster.end()) {
                if (b == a->second || b >= seeded_count_) {
                    successors[a->second].insert(b);
                }
            }
        }
        std::map<std::uint32_t, std::set<std::uint32_t>> predecessors;
        for (const auto& [a, bs] : successors) {
            // Skips input clusters that were not seeded and those whose cores went to more than
            // one place, since no single cluster replaces them.
            if (a >= seeded_count_ || bs.size() != 1) {
                continue;
            }
            const std::uint32_t b = *bs.begin();
            if (b >= seeded_count_ && b != a && !in_use.contains(a)) {
                predecessors[b].insert(a);
            }
        }
        std::map<std::uint32_t, std::uint32_t> new_number;
        std::set<std::uint32_t> taken;
        for (const auto& [b, as] : predecessors) {
            // If two input clusters both point to the same new cluster, neither number is
            // preferred and the new cluster is numbered like the rest.
            if (as.size() == 1) {
                new_number.emplace(b, *as.begin());
                taken.insert(*as.begin());
            }
        }
        if (new_number.empty()) {
            return;
        }
        // Closes the gaps left by the clusters that moved. With seeds 0 and 1 and new clusters 2
        // and 3, if 2 takes over 0, then 3 becomes 2 and the counter ends at 3.
        std::uint32_t next = seeded_count_;
        for (std::uint32_t b = seeded_count_; b < cluster_id_counter_; ++b) {
            if (!new_number.contains(b)) {
                new_number.emplace(b, next++);
            }
        }
        const auto renumbered = [&](std::uint32_t cluster) {
            const auto found = new_number.find(cluster);
            return found == new_number.end() ? cluster : found->second;
        };
        std::map<std::uint32_t, std::string> names;
        for (auto& [cluster, name] : cluster_names_) {
            // The replaced cluster's entry has to go: it comes first in the map, and emplace would
            // keep its old name over that of the cluster taking the number.
            if (!taken.contains(cluster)) {
                names.emplace(renumbered(cluster), std::move(name));
            }
        }
        cluster_names_ = std::move(names);
        std::map<std::string, std::uint32_t, std::less<>> labels;
        for (auto& [label, cluster] : label_to_cluster_) {
            if (!taken.contains(cluster)) {
                labels.emplace(label, renumbered(cluster));
            }
        }
        label_to_cluster_ = std::move(labels);
        for (auto& [core, cluster] : core_to_cluster_) {
            cluster = renumbered(cluster);
        }
        cluster_id_counter_ = next;
        unique_cluster_names_.assign(cluster_id_counter_, std::string());
        for (const auto& [label, cluster] : label_to_cluster_) {
            unique_cluster_names_[cluster] = label;
        }
    }

    // Removes the seeds only if no core is in any of them; a single seed in use keeps them all.
    // With seeds 0 and 1 unused, new clusters 2 and 3 become 0 and 1. Without any cores the seeds
    // are dropped too, and no clusters remain.
    void drop_unused_seeds()
    {
        const bool seed_used = std::any_of(core_to_cluster_.begin(), core_to_cluster_.end(),
                                           [&](const auto& entry) { return entry.second < seeded_count_; });
        if (seed_used) {
            return;
        }
        std::map<std::uint32_t, std::string> names;
        for (auto& [cluster, name] : cluster_names_) {
            if (cluster >= seeded_count_) {
                names.emplace(cluster - seeded_count_, std::move(name));
            }
        }
        cluster_names_ = std::move(names);
        std::map<std::string, std::uint32_t, std::less<>> labels;
        for (auto& [label, cluster] : label_to_cluster_) {
            if (cluster >= seeded_count_) {
                labels.emplace(label, cluster - seeded_count_);
            }
        }
        label_to_cluster_ = std::move(labels);
        for (auto& [core, cluster] : core_to_cluster_) {
            // Cannot go below zero, because the early return has ruled out any core in a seeded
            // cluster.
            cluster -= seeded_count_;
        }
        unique_cluster_names_.erase(unique_cluster_names_.begin(),
                                    unique_cluster_names_.begin() +
                                        std::min<std::ptrdiff_t>(seeded_count_, std::ssize(unique_cluster_names_)));
    }

    // All cores with a processor id are of one type, and the others' clusters
    // are only "Unknown": then it is one cluster.
    void collapse_single_processor_type()
    {
        // Reads the capture's own records, not core_records_, so records made up for missing cores
        // have no say. The names are compared as the capture gave them.
        std::set<std::string> reported;
        for (const auto& [core, record] : in_cores_) {
            if (has_processor_id(record.cpuid)) {
                reported.insert(record.name);
            }
        }
        if (reported.size() != 1) {
            return;
        }
        std::string single;
        bool unknown_seen = false;
        for (const auto& [cluster, name] : cluster_names_) {
            if (name.size() >= core_name_prefix_unknown.size() && name.starts_with(core_name_prefix_unknown)) {
                unknown_seen = true;
            } else if (single.empty()) {
                single = name;
            } else if (name != single) {
                // Two different known names mean that there really are several types, so
                // everything stays as it is.
                return;
            }
        }
        if (!unknown_seen || single.empty()) {
            return;
        }
        // Clusters 0 "X" and 1 "Unknown" become the single cluster 0 "X", which takes every core.
        // The core records keep their names.
        label_to_cluster_ = {{single, 0}};
        cluster_names_ = {{0, single}};
        unique_cluster_names_ = {single};
        for (auto& [core, cluster] : core_to_cluster_) {
            cluster = 0;
        }
        // The "Other" label no longer exists, and name_other_cluster would fail its assertion if
        // names were still waiting for it.
        other_names_.clear();
    }

    // Shows the "Other" cluster under the one name its cores share. If they gave two names, say
    // "X" and "Unknown", the cluster keeps the name it has.
    void name_other_cluster()
    {
        if (other_names_.size() != 1) {
            return;
        }
        const auto it = label_to_cluster_.find(label_other);
        // place_core adds to other_names_ only for cores it labels "Other", and the renumbering
        // steps keep the labels of clusters in use.
        VANTOR_ASSERT_MSG(it != label_to_cluster_.end(), "it != label_to_cluster.end()");
        cluster_names_[it->second] = *other_names_.begin();
    }

    std::uint32_t core_count_;
    // Declared before input_, which is made with it.
    model_lookups_t lookups_;
    dense_input_t input_;
    const std::map<std::uint32_t, cpu_record_t>& in_cores_;

    std::map<std::uint32_t, cpu_record_t> core_records_;
    std::map<std::uint32_t, std::string> cluster_names_;
    std::map<std::uint32_t, std::uint32_t> core_to_cluster_;
    std::map<std::string, std::uint32_t, std::less<>> label_to_cluster_;
    // The labels by cluster number; its size is checked against the next number to be given out.
    std::vector<std::string> unique_cluster_names_;
    std::uint32_t cluster_id_counter_ = 0;
    // Numbers below this come from the input's names, those from here on were opened by
    // place_core.
    std::uint32_t seeded_count_ = 0;
    std::set<std::string> other_names_;
};

} // namespace

// Counts per thread and is not reset here; the reference lets a caller read or clear it.
std::uint64_t& cpu_model_lookups() noexcept
{
    thread_local std::uint64_t lookups = 0;
    return lookups;
}

// Throws codec_exception_t for a refused cluster name and std::invalid_argument for too many
// cores.
cluster_information_t sanitize_cluster_information(std::uint32_t core_count, const db::cluster_names_t& in_clusters,
                                                   const std::map<std::uint32_t, cluster_no_t>& in_core_to_cluster,
                                                   const std::map<std::uint32_t, cpu_record_t>& in_cores)
{
    return sanitiser_t(core_count, in_clusters, in_core_to_cluster, in_cores).run();
}

} // namespace vantor::analysis::utils
