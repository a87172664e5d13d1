#pragma once

// The metadata documents of a generated database in one object, read once
// and then shared read-only by every report task.

#include <filesystem>
#include <set>
#include <unordered_map>

#include "analysis/db/device_metadata.hpp"
#include "analysis/db/executable_path.hpp"
#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/db/state_metadata.hpp"
#include "analysis/model/generic_process_model.hpp"
#include "core/types/input_hash.hpp"
#include "core/warning.hpp"

namespace vantor::analysis::db::read {

class db_metadata_model_t {
public:
    // Reads counters.xml, devices.xml, executable_paths.xml,
    // kernel-symbols.xml, virtual-machines.xml, applications.xml and
    // warnings.xml from db_directory, in that order;
    // state is the caller's reading of state.xml. Each reader's rule holds:
    // missing kernel symbols or executable paths fail (code 9), other missing
    // documents read as empty.
    db_metadata_model_t(std::filesystem::path db_directory, state_metadata_t state);

    db_metadata_model_t(const db_metadata_model_t&) = delete;
    db_metadata_model_t& operator=(const db_metadata_model_t&) = delete;
    db_metadata_model_t(db_metadata_model_t&&) = default;
    db_metadata_model_t& operator=(db_metadata_model_t&&) = delete;

    [[nodiscard]] const std::filesystem::path& db_directory() const noexcept { return db_directory_; }
    [[nodiscard]] const state_metadata_t& state() const noexcept { return state_; }
    [[nodiscard]] const counters_metadata_t& counters() const noexcept { return counters_; }
    [[nodiscard]] const device_metadata_t& get_devices() const noexcept { return devices_; }
    [[nodiscard]] const executable_path_pool_storage_t& executable_paths() const noexcept { return executable_paths_; }
    [[nodiscard]] const kernel_symbols_metadata_t& kernel_symbols() const noexcept { return kernel_symbols_; }
    [[nodiscard]] const input_map_t<vm_uid_t, vm_metadata_t>& virtual_machines() const noexcept
    {
        return virtual_machines_;
    }
    [[nodiscard]] const model::generic_process_model_t& applications() const noexcept { return applications_; }
    [[nodiscard]] const std::set<warning_t>& warnings() const noexcept { return warnings_; }

private:
    std::filesystem::path db_directory_;
    state_metadata_t state_;
    counters_metadata_t counters_;
    device_metadata_t devices_;
    executable_path_pool_storage_t executable_paths_;
    kernel_symbols_metadata_t kernel_symbols_;
    input_map_t<vm_uid_t, vm_metadata_t> virtual_machines_;
    model::generic_process_model_t applications_;
    std::set<warning_t> warnings_;
};

} // namespace vantor::analysis::db::read
