#pragma once

// counters.xml: which counters a database holds, each with the key of its
// streams and its description. Root `counters`; one element per add call in
// call order, every counter-like element with one `vm` child; the `spe`
// elements, one per SPE target description in first-use order, follow them,
// and the printed static counters come last.

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/metric_event_type.hpp"
#include "analysis/db/write/metadata/metadata_document_writer.hpp"
#include "core/types/input_hash.hpp"
#include "core/xml/counter_attributes.hpp"
#include "core/xml/spe_target_description.hpp"

namespace vantor::analysis::db::write {

// One member event of a metric.
struct metric_event_description_t {
    std::uint64_t code = 0;
    std::int32_t key = 0;
    metric_event_type_t type = metric_event_type_t::none;
};

// A static counter as add_static_counter takes it.
struct static_counter_t {
    std::uint32_t key = 0;
    capture_counter_attributes_t counter;
    std::uint32_t max_device_no = 0;
};

class counters_metadata_writer_t final : public metadata_document_writer_t {
public:
    // Sets every field of the static counter of an index.
    using static_counter_source_t = std::function<void(std::size_t index, static_counter_t& counter)>;

    counters_metadata_writer_t();

    // A counter definition with its sourcing (`static_counter`), or only its
    // basic properties (the annotation counters).
    void add_static_counter(std::uint64_t vm, std::uint32_t key, const capture_counter_attributes_t& counter,
                            std::uint32_t max_device_no);
    void add_userspace_annotation_counter(std::uint64_t vm, std::uint32_t key,
                                          const capture_counter_attributes_t& counter, std::uint32_t max_device_no);
    void add_kernel_annotation_counter(std::uint64_t vm, std::uint32_t key, const capture_counter_attributes_t& counter,
                                       std::uint32_t max_device_no);
    // count static counters of vm, written as add_static_counter writes
    // them, after every other element (the spe elements too): source makes
    // each as the document is saved, so that the writer holds one at a time
    // however many there are. source must stay callable while the writer
    // may be saved.
    void add_printed_static_counters(std::uint64_t vm, std::size_t count, static_counter_source_t source);
    // The name is written up to its first NUL.
    void add_atrace_counter(std::uint64_t vm, std::uint32_t key, std::string_view name, std::uint32_t max_device_no);

    // Records, for every listed metric key, the highest device number of
    // (key, vm) seen so far; add_metric writes it. Call before add_metric.
    void note_metric_max_device_no(std::uint64_t vm, const std::set<std::uint32_t>& metric_keys,
                                   std::uint32_t max_device_no);
    // A derived metric with its sampling settings and member events; event
    // names come from the metric catalogue when it knows the metric (else a
    // debug record says so).
    void add_metric(std::uint64_t vm, std::uint32_t key, const capture_counter_attributes_t& counter,
                    std::int32_t sampling_event_key, std::uint64_t sample_period, std::uint64_t strobe_period,
                    bool ebs_based, std::span<const metric_event_description_t> events);

    // Notes that (vm, device_no) uses the description, which must outlive the
    // writer. Descriptions are told apart by identity, not contents.
    void add_spe(std::uint64_t vm, std::uint32_t device_no, const spe_target_description_t* description);

    // Table A of a counter: its basic properties, on element.
    static void write_counter_texts(tinyxml2::XMLElement& element, const counter_basic_properties_t& properties);
    // Table B: the rest of a counter definition, written after table A.
    static void write_counter_attributes(tinyxml2::XMLElement& element, const capture_counter_attributes_t& counter);

private:
    // Puts the `spe` elements at the end of the document, replacing those of
    // an earlier save, so that saving again (after a failure, say) never
    // writes a target twice.
    void finish_document() override;
    void print_root_children(tinyxml2::XMLPrinter& printer) const override;

    void add_counter_vm(tinyxml2::XMLElement& element, std::uint64_t vm, std::uint32_t key, bool signed_key,
                        std::uint32_t max_device_no);

    struct printed_counters_t {
        std::uint64_t vm;
        std::size_t count;
        static_counter_source_t source;
    };

    struct spe_use_t {
        const spe_target_description_t* description;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> devices;
    };

    std::vector<spe_use_t> spe_uses_;
    std::unordered_map<const spe_target_description_t*, std::size_t> spe_use_index_;
    input_map_t<std::uint32_t, input_map_t<std::uint64_t, std::uint32_t>> metric_max_device_no_;
    std::vector<tinyxml2::XMLElement*> spe_elements_;
    std::vector<printed_counters_t> printed_counters_;
};

} // namespace vantor::analysis::db::write
