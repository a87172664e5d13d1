#pragma once

// The jitted code map as the report generators ask it: by a sample's VM,
// thread and time, which the map knows as a process id and a time of the
// profiled system's clock.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/model/generic_process_model.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "jitdump/jitted_code_map.hpp"

namespace vantor::analysis::images {

// Holds references only: the map, the process model and the VM records must
// outlive it. Only reads, so report tasks share one without a lock.
class jitted_code_map_wrapper_t {
public:
    using vm_records_t = input_map_t<vm_uid_t, db::read::vm_metadata_t>;

    jitted_code_map_wrapper_t(const jitdump::jitted_code_map_t& map, const model::generic_process_model_t& processes,
                              const vm_records_t& virtual_machines) noexcept
        : map_(map), processes_(processes), virtual_machines_(virtual_machines)
    {}

    // The region holding the address in the thread's process at the sample's
    // time. None for an unknown thread or VM, a process of pid 0, and a
    // sample earlier than its VM's time base.
    [[nodiscard]] const jitdump::jitted_code_entry_t* find_code(vm_uid_t vm, unique_thread_id_t thread,
                                                                std::int64_t sample_time, std::uint64_t address) const;
    [[nodiscard]] std::optional<std::string_view> find_code_name(std::uint64_t code_index) const noexcept
    {
        return map_.find_code_name(code_index);
    }

    // delta + start - base; an assertion failure "delta: <delta> start:
    // <start> base: <base>" (in seconds with nine decimals) when delta +
    // start lies below base.
    static std::uint64_t rebase(std::int64_t delta, std::uint64_t start, std::uint64_t base);

    [[nodiscard]] const jitdump::jitted_code_map_t& map() const noexcept { return map_; }

private:
    const jitdump::jitted_code_map_t& map_;
    const model::generic_process_model_t& processes_;
    const vm_records_t& virtual_machines_;
};

} // namespace vantor::analysis::images
