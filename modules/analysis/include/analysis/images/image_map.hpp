#pragma once

// The changing part of the image model and the per-task views of it. The
// const image map knows the images that had metadata when the report was
// opened; while a report runs, samples also land in files without metadata,
// in a kernel the capture has no image of, and in archive members found by
// name or offset. Those record maps live in one mutable state per report
// (one mutex). Each task resolves through its own image_map_t, whose caches
// answer repeated lookups without the lock; a pool hands the image maps to
// the tasks of a generation and keeps their caches between tasks.
//
// Lock order: a pool's mutex, then the state's. Nothing takes them the other
// way round.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/regex_fwd.hpp>

#include "analysis/db/executable_path.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/images/function_record_map.hpp"
#include "analysis/report/image_record.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::images {

class image_map_t;

class image_map_mutable_state_t {
public:
    // The state's record map of a uid, or null; under the state's mutex.
    const function_record_map_t* find(image_instance_uid_t uid) const;

    // The const map's record map of the uid, else the state's; no lock. For
    // the report generators, once all the tasks of a generation have ended.
    const function_record_map_t* find_function_record_map(const const_image_map_t& const_image_map,
                                                          image_instance_uid_t uid) const;

private:
    friend class image_map_t;

    // With the mutex held: takes a new record map ("frm != nullptr") under a
    // free uid ("inserted").
    void add_record_map(image_instance_uid_t uid, std::unique_ptr<function_record_map_t> frm);

    std::map<std::string, const function_record_map_t*, std::less<>> record_maps_by_name_;
    input_map_t<image_instance_uid_t, std::unique_ptr<function_record_map_t>> record_maps_by_uid_;
    // One past the highest uid taken.
    std::uint64_t uid_end_ = 0;
    mutable std::mutex mutex_;
};

std::shared_ptr<image_map_mutable_state_t> make_image_map_mutable_state();

class image_map_t {
public:
    image_map_t(warning_tracker_t& warnings, std::shared_ptr<const const_image_map_t> const_image_map,
                std::shared_ptr<image_map_mutable_state_t> mutable_state);
    image_map_t(const image_map_t&) = delete;
    image_map_t& operator=(const image_map_t&) = delete;
    ~image_map_t();

    // The record map of a uid from the const map, this map's caches or the
    // state; null when the image model has none.
    const function_record_map_t* get_function_record_map(image_instance_uid_t uid);
    const function_record_map_t* find_function_record_map(image_instance_uid_t uid)
    {
        return get_function_record_map(uid);
    }

    // A sample location (executable path, VM, offset into the mapped file for
    // pooled paths, address for ids 0 to 2) -> the record map and the address
    // to look up in it; null when no image is known for the location. A
    // location this map has answered before is answered from its caches
    // without touching the state.
    std::pair<const function_record_map_t*, std::uint64_t>
    resolve_mapping(const db::executable_path_t* path, vm_uid_t vm, std::uint64_t relative_offset_or_address);

    // The record map of an image known only by file name: the one registered
    // under that name, else a new empty one under `uid` (unknown: the next
    // free number). Null for an empty name.
    const function_record_map_t* add_image(std::string_view name, const build_id_t* build_id, image_instance_uid_t uid);

    // The report's empty kernel record map, for a const map without a kernel.
    const function_record_map_t* get_kernel_record_map();

    // The image map of a loaded report, rebuilt from its stored image records
    // (in ascending uid) over a fresh state; null in `out` when the records do
    // not fit the current image metadata, or when the JIT code's load was
    // cancelled.
    static void add_metadata_images(std::unique_ptr<image_map_t>& out, warning_tracker_t& warnings,
                                    std::shared_ptr<const const_image_map_t> const_image_map,
                                    std::shared_ptr<image_map_mutable_state_t> mutable_state,
                                    const report::image_record_map_t& records,
                                    image_metadata_location_t jitted_code_location,
                                    const cancellation_predicate_t& cancellation);

    [[nodiscard]] const const_image_map_t& const_image_map() const noexcept { return *const_image_map_; }

private:
    using offset_map_t = const_image_map_t::offset_map_t;
    using mapping_t = std::pair<const function_record_map_t*, std::uint64_t>;

    // The answer of a location seen before; reads the caches only.
    std::optional<mapping_t> cached_mapping(const db::executable_path_t& path, std::uint64_t offset) const;
    mapping_t resolve_kernel(vm_uid_t vm, std::uint64_t address);
    mapping_t resolve_new_path(const db::executable_path_t& path, std::uint64_t offset);
    mapping_t find_in_archive(const offset_map_t& members, const db::executable_path_t& path,
                              std::uint64_t offset) const;
    const function_record_map_t* find_extracted_member(const db::executable_path_t& path, std::string_view package,
                                                       std::string_view file_name) const;
    // Enters a record map into this map's own uid cache; the same map there
    // already is fine, another one is not ("inserted").
    void remember(const function_record_map_t* frm, const char* failure);

    warning_tracker_t& warnings_;
    std::shared_ptr<const const_image_map_t> const_image_map_;
    std::shared_ptr<image_map_mutable_state_t> image_map_mutable_state_;
    // Compiled once per image map: pooled maps keep it between tasks.
    std::unique_ptr<const boost::regex> package_name_pattern_;
    // Keyed by the ids the path pool hands out itself, from 3 without gaps
    // (no input chooses them), and looked up for every frame of every
    // sample: the standard hash keeps them in bucket order, without the
    // seeded hash's cost.
    std::unordered_map<db::executable_path_id_t, const function_record_map_t*> records_by_executable_path_;
    std::unordered_map<db::executable_path_id_t, const offset_map_t*> archive_by_executable_path_;
    const function_record_map_t* kernel_record_map_ = nullptr;
    const function_record_map_t* jitdump_record_map_ = nullptr;
    input_map_t<image_instance_uid_t, const function_record_map_t*> record_maps_by_uid_;
    std::map<std::string, const function_record_map_t*, std::less<>> record_maps_by_name_;
};

// Hands each task of a report generation one image map and takes it back.
class image_map_pool_t {
public:
    class lease_t {
    public:
        lease_t(image_map_pool_t& pool, std::unique_ptr<image_map_t> instance)
            : pool_(&pool), instance_(std::move(instance))
        {}
        lease_t(lease_t&& other) noexcept = default;
        lease_t& operator=(lease_t&&) = delete;
        ~lease_t();

        image_map_t& operator*() const;
        image_map_t* operator->() const { return &**this; }

    private:
        image_map_pool_t* pool_;
        std::unique_ptr<image_map_t> instance_;
    };

    image_map_pool_t(warning_tracker_t& warnings, std::shared_ptr<const const_image_map_t> const_image_map,
                     std::shared_ptr<image_map_mutable_state_t> mutable_state);

    // The image map released last, or a new one.
    lease_t acquire();
    void release(std::unique_ptr<image_map_t> image_map);

    [[nodiscard]] const std::shared_ptr<image_map_mutable_state_t>& mutable_state() const noexcept
    {
        return mutable_state_;
    }

private:
    warning_tracker_t& warnings_;
    std::shared_ptr<const const_image_map_t> const_image_map_;
    std::shared_ptr<image_map_mutable_state_t> mutable_state_;
    std::deque<std::unique_ptr<image_map_t>> idle_;
    std::mutex mutex_;
};

} // namespace vantor::analysis::images
