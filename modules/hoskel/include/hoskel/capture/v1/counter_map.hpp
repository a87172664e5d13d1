#pragma once

// The header's PMU events and custom charts as the database's counter
// series: one series per distinct event of each CPU type (shared by the
// cores of that type), one "CPU Activity" series per CPU type, and one per
// custom series. Cores are grouped by CPU type into clusters, numbered in
// order of first use and named by the processor model table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/db/device_metadata.hpp"
#include "analysis/report/cpu_names.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "core/xml/counter_attributes.hpp"
#include "hoskel/codec/v1/counter_series_lookup.hpp"
#include "hoskel/codec/v1/header_data.hpp"

namespace vantor::hoskel::capture::v1 {

// Implementer (bits 24-31 of midr) in bits 12-19 and part number (bits
// 4-15) in bits 0-11.
constexpr std::uint32_t cpuid_of_midr(std::uint32_t midr) noexcept
{
    return ((midr >> 12) & 0xff000) | ((midr >> 4) & 0xfff);
}

// The most bytes a custom chart's or series' name, units or description
// keeps: real ones are a few words, and every series copies its texts into
// the counters of the database, so series naming one long string would
// otherwise cost series times its length (21,000 series over one 500 KB
// string: out of memory at 3.3 GB from 1.1 MB).
inline constexpr std::size_t max_custom_series_text = 256;

class counter_map_t final : public codec::v1::counter_series_lookup_t {
public:
    explicit counter_map_t(const codec::v1::header_data_t& header);

    std::uint32_t custom_series_id(std::uint32_t index) const override;
    std::uint32_t pmu_series_id(std::uint32_t core_no, std::uint64_t slot) const override;
    std::uint32_t pmu_series_id_for_event(std::uint32_t core_no, std::uint32_t event) const override;

    // Series ids run from 0 to series_count() - 1; the attributes' key is
    // the id.
    std::uint32_t series_count() const noexcept { return static_cast<std::uint32_t>(series_.size()); }
    // Empty for an id that names no series. An unrecognised event's series
    // is made here from its code and cluster, so that the map holds a few
    // bytes for it rather than a whole definition.
    std::optional<capture_counter_attributes_t> find_series(std::uint32_t id) const;
    // By cluster number.
    const ::vantor::analysis::db::cluster_names_t& cluster_names() const noexcept { return cluster_names_; }
    // The largest core number in a cluster, 0 when none is.
    std::uint32_t max_core_no() const noexcept;
    // The cores of VM vm_uid: one per core number in a cluster, with the
    // cluster's name and CPU id and relative core id -1.
    ::vantor::analysis::db::device_cpus_t make_device_cores(vm_uid_t vm_uid) const;
    std::uint32_t core_count() const noexcept { return core_count_; }
    // Whether a custom chart's or series' text was cut to
    // max_custom_series_text bytes.
    bool texts_cut() const noexcept { return texts_cut_; }

private:
    using row_t = ::vantor::analysis::profile::processor_model_t;
    using event_t = ::vantor::analysis::profile::event_description_t;

    std::uint32_t cluster_of(std::uint32_t core_no, std::uint32_t cpuid, const row_t* row);
    void add_known_event_series(std::uint32_t core_no, const codec::v1::core_description_t& core, std::size_t slot,
                                std::uint32_t cpuid, const row_t& row, const event_t& event);
    void add_unrecognized_event_series(std::uint32_t core_no, const codec::v1::core_description_t& core,
                                       std::size_t slot, std::uint32_t cpuid, const row_t* row);
    void set_slot_series(std::uint32_t core_no, const codec::v1::core_description_t& core, std::size_t slot,
                         std::uint32_t id);
    std::uint32_t add_series(capture_counter_attributes_t attributes);

    static constexpr std::uint32_t no_series = 0xFFFFFFFF;

    // A series: its definition in held_, or an unrecognised event's code and
    // cluster, from which its definition follows.
    struct series_entry_t {
        static constexpr std::uint32_t not_held = 0xFFFFFFFF;
        std::uint32_t held = not_held;
        std::uint32_t code = 0;
        std::uint32_t cluster = 0;
    };

    std::vector<series_entry_t> series_;
    std::vector<capture_counter_attributes_t> held_;
    std::map<std::uint32_t, std::uint32_t> cluster_of_core_;
    input_map_t<std::uint32_t, std::uint32_t> cluster_of_cpuid_;
    ::vantor::analysis::db::cluster_names_t cluster_names_;
    input_map_t<std::uint32_t, input_map_t<std::uint64_t, std::uint32_t>> series_of_cpuid_;
    std::vector<std::uint32_t> custom_series_;
    // By core, the series of each slot.
    input_map_t<std::uint32_t, std::vector<std::uint32_t>> pmu_series_by_slot_;
    input_map_t<std::uint32_t, input_map_t<std::uint64_t, std::uint32_t>> pmu_series_by_event_;
    std::uint32_t core_count_ = 1;
    bool texts_cut_ = false;
};

} // namespace vantor::hoskel::capture::v1
