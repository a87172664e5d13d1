#pragma once

// The read-only image model of one opened report: the function record map of
// every image-metadata entry of the capture, numbered by image instance, with
// the kernel and its modules placed in each VM's kernel address space. Built
// once, then shared by every report task and read without locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/executable_path.hpp"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/images/function_record_map.hpp"
#include "core/capture_layout.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::images {

// Where a kernel image or module lies in one VM: image address = address -
// bias (mod 2^64).
struct address_mapping_t {
    image_instance_uid_t uid = image_instance_uid_t::unknown;
    std::uint64_t bias = 0;
};

class const_image_map_t {
public:
    using loader_t = std::function<std::unique_ptr<function_record_map_t>(
        image_instance_uid_t, image_metadata_location_t, const cancellation_predicate_t&, warning_tracker_t&)>;
    using offset_map_t = std::map<std::uint64_t, const function_record_map_t*>;

    // Numbers the entries in the given order (the kernel 1, the others 3
    // on), loads each through the loader and places the kernel and its
    // modules by the kernel symbols (module name -> VM -> symbols sorted by
    // name, then address). Null when the loader reported cancellation;
    // loader errors pass through.
    static std::shared_ptr<const const_image_map_t> build(std::vector<image_metadata_location_t> entries,
                                                          const db::read::kernel_symbol_name_index_t& kernel_symbols,
                                                          const build_id_t& kernel_build_id,
                                                          warning_tracker_t& warnings, const loader_t& loader,
                                                          const cancellation_predicate_t& cancellation);

    // Null for unknown, jitdump and the numbers of dropped entries.
    const function_record_map_t* operator[](image_instance_uid_t uid) const;

    // The image of an executable path seen in the capture, by file name (a
    // bare module name also by kernel module); null for the reserved ids, for
    // an unknown name, and (with a warning) for a build-id mismatch.
    const function_record_map_t* find_image_by_path(warning_tracker_t& warnings,
                                                    const db::executable_path_t& path) const;

    // The kernel image or module covering a VM's kernel address, with the
    // address inside it.
    std::optional<std::pair<const function_record_map_t*, std::uint64_t>> find_mapping(vm_uid_t vm,
                                                                                       std::uint64_t address) const;

    [[nodiscard]] const build_id_t& kernel_build_id() const noexcept { return kernel_build_id_; }
    [[nodiscard]] const function_record_map_t* kernel_image_map() const noexcept { return kernel_image_map_; }
    // The number the next image found while reports run takes.
    [[nodiscard]] image_instance_uid_t next_uid() const noexcept { return next_uid_; }
    // Archive members extracted before processing, whose place in the
    // archive is unknown.
    [[nodiscard]] const std::vector<const function_record_map_t*>& extracted_archive_images() const noexcept
    {
        return extracted_archive_images_;
    }
    // Archive name -> member offset -> member.
    [[nodiscard]] const std::map<std::string, offset_map_t, std::less<>>& archive_images_by_offset() const noexcept
    {
        return archive_images_by_offset_;
    }
    // The archive members of the capture all come from one archive.
    [[nodiscard]] bool single_archive() const noexcept { return single_archive_; }
    [[nodiscard]] const input_map_t<image_instance_uid_t, std::shared_ptr<const function_record_map_t>>&
    function_record_maps() const noexcept
    {
        return function_record_maps_;
    }

private:
    const_image_map_t() = default;

    // Places one kernel image or module; false when no VM places it.
    bool add_kernel_mappings(const function_record_map_t& record_map,
                             const input_map_t<vm_uid_t, std::vector<const ds::lnx::kallsyms_entry_t*>>& vms);
    void insert(std::unique_ptr<function_record_map_t> record_map, bool kernel);

    build_id_t kernel_build_id_;
    input_map_t<image_instance_uid_t, std::shared_ptr<const function_record_map_t>> function_record_maps_;
    input_map_t<vm_uid_t, std::map<std::uint64_t, address_mapping_t>> address_mappings_;
    std::vector<const function_record_map_t*> extracted_archive_images_;
    std::map<std::string, offset_map_t, std::less<>> archive_images_by_offset_;
    std::map<std::string, const function_record_map_t*, std::less<>> images_by_name_;
    std::map<std::string, const function_record_map_t*, std::less<>> kernel_modules_by_name_;
    const function_record_map_t* kernel_image_map_ = nullptr;
    image_instance_uid_t next_uid_ = image_instance_uid_t::first_free_uid;
    bool single_archive_ = false;
};

// Lists the capture's image-metadata entries, sorts them (directory path,
// image name, entry name) and builds the map with function_record_map_t::load.
// Null when cancelled.
std::shared_ptr<const const_image_map_t> load_image_map(const capture_directory_t& capture,
                                                        const db::read::kernel_symbol_name_index_t& kernel_symbols,
                                                        const build_id_t& kernel_build_id, warning_tracker_t& warnings,
                                                        const cancellation_predicate_t& cancellation);

} // namespace vantor::analysis::images
