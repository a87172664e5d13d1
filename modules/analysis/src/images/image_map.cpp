/*
 * Resolves an executable path with an offset, or a kernel address, to a function record map and
 * the position inside it. Lookups try the constant image map first, then the instance's own
 * caches, then the mutable state that instances share under a mutex. A path that matches no image
 * gets an empty record map, registered in the shared state so that other instances find the same
 * one. The shared state owns these maps and instances keep plain pointers to them. An instance's
 * caches have no lock, so the pool leases each instance to one holder at a time.
 */
#include "analysis/images/image_map.hpp"

#include <algorithm>

#include <boost/regex.hpp>

#include "analysis/images/android_package_name.hpp"
#include "analysis/images/image_locator_helper.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/types/sorted_entries.hpp"

namespace vantor::analysis::images {
namespace {

constexpr std::string_view archive_suffix = ".apk";

bool is_reserved(const db::executable_path_t& path)
{
    return static_cast<std::uint64_t>(path.id) < static_cast<std::uint64_t>(db::executable_path_id_t::first_pooled);
}

// The archive name that a package installs as: the package name and ".apk".
bool is_package_archive(std::string_view name, std::string_view package)
{
    // The length test keeps out longer names with the same prefix: for "com.example.app" (15
    // characters) a 19-character "com.example.app.apk" passes, while "com.example.app.debug.apk"
    // does not.
    return name.size() == package.size() + archive_suffix.size() && name.starts_with(package);
}

} // namespace

// --- mutable state -------------------------------------------------------

std::shared_ptr<image_map_mutable_state_t> make_image_map_mutable_state()
{
    return std::make_shared<image_map_mutable_state_t>();
}

const function_record_map_t* image_map_mutable_state_t::find(image_instance_uid_t uid) const
{
    // The returned pointer outlives the lock: the maps are held by unique_ptr, so later insertions
    // do not move them.
    const std::lock_guard lock(mutex_);
    const auto it = record_maps_by_uid_.find(uid);
    return it == record_maps_by_uid_.end() ? nullptr : it->second.get();
}

const function_record_map_t*
image_map_mutable_state_t::find_function_record_map(const const_image_map_t& const_image_map,
                                                    image_instance_uid_t uid) const
{
    if (const function_record_map_t* frm = const_image_map[uid]) {
        return frm;
    }
    if (uid == image_instance_uid_t::unknown) {
        return nullptr;
    }
    const auto it = record_maps_by_uid_.find(uid);
    return it == record_maps_by_uid_.end() ? nullptr : it->second.get();
}

void image_map_mutable_state_t::add_record_map(image_instance_uid_t uid, std::unique_ptr<function_record_map_t> frm)
{
    // Takes no lock itself; callers hold the state's mutex across their lookup and this call, so
    // that two instances cannot both add the same uid.
    VANTOR_ASSERT(frm != nullptr);
    const bool inserted = record_maps_by_uid_.emplace(uid, std::move(frm)).second;
    VANTOR_ASSERT(inserted);
    // One past the highest uid added so far: adding 40 makes it at least 41. add_image uses it to
    // pick a free number.
    uid_end_ = std::max(uid_end_, static_cast<std::uint64_t>(uid) + 1);
}

// --- image map -----------------------------------------------------------

image_map_t::image_map_t(warning_tracker_t& warnings, std::shared_ptr<const const_image_map_t> const_image_map,
                         std::shared_ptr<image_map_mutable_state_t> mutable_state)
    : warnings_(warnings), const_image_map_(std::move(const_image_map)),
      image_map_mutable_state_(std::move(mutable_state))
{
    VANTOR_ASSERT_MSG(const_image_map_ != nullptr, "this->const_image_map != nullptr");
    VANTOR_ASSERT_MSG(image_map_mutable_state_ != nullptr, "this->image_map_mutable_state != nullptr");
    package_name_pattern_ = std::make_unique<const boost::regex>(package_name_pattern_text, boost::regex::perl);

    image_map_mutable_state_t& state = *image_map_mutable_state_;
    // Other instances may be adding maps meanwhile. What they add after this copy is picked up
    // later through find or add_image.
    const std::lock_guard lock(state.mutex_);
    for (const auto& [uid, frm] : state.record_maps_by_uid_) {
        const bool inserted = record_maps_by_uid_.emplace(uid, frm.get()).second;
        VANTOR_ASSERT(inserted);
        if (uid == image_instance_uid_t::kernel) {
            kernel_record_map_ = frm.get();
        } else if (uid == image_instance_uid_t::jitdump) {
            jitdump_record_map_ = frm.get();
        }
    }
    for (const auto& [name, frm] : state.record_maps_by_name_) {
        const bool inserted = record_maps_by_name_.emplace(name, frm).second;
        VANTOR_ASSERT(inserted);
    }
}

image_map_t::~image_map_t() = default;

void image_map_t::remember(const function_record_map_t* frm, const char* failure)
{
    // The same map may be remembered twice, for example when get_function_record_map found it by
    // uid and add_image later finds it by name. Two different maps under one uid trip the
    // assertion.
    const auto [it, inserted] = record_maps_by_uid_.emplace(frm->get_image_instance_uid(), frm);
    VANTOR_ASSERT_MSG(inserted || it->second == frm, failure);
}

const function_record_map_t* image_map_t::get_function_record_map(image_instance_uid_t uid)
{
    if (const function_record_map_t* frm = (*const_image_map_)[uid]) {
        return frm;
    }
    // The shared mutex is taken only when the own cache misses. A miss in both is not cached, so a
    // map that another instance adds later can still be found.
    const auto own_or_state = [&](image_instance_uid_t key) -> const function_record_map_t* {
        if (const auto it = record_maps_by_uid_.find(key); it != record_maps_by_uid_.end()) {
            return it->second;
        }
        const function_record_map_t* frm = image_map_mutable_state_->find(key);
        if (frm != nullptr) {
            remember(frm, "inserted");
        }
        return frm;
    };
    switch (uid) {
    case image_instance_uid_t::unknown:
        return nullptr;
    case image_instance_uid_t::kernel:
        if (kernel_record_map_ == nullptr) {
            kernel_record_map_ = own_or_state(uid);
        }
        return kernel_record_map_;
    case image_instance_uid_t::jitdump:
        if (jitdump_record_map_ == nullptr) {
            jitdump_record_map_ = own_or_state(uid);
        }
        return jitdump_record_map_;
    default:
        return own_or_state(uid);
    }
}

std::optional<image_map_t::mapping_t> image_map_t::cached_mapping(const db::executable_path_t& path,
                                                                  std::uint64_t offset) const
{
    // There are three outcomes. No entry means the path is new and needs full resolution. A null
    // entry with an archive means the member depends on the offset and is looked up each time. A
    // null entry without an archive means the path is known to have no image.
    const auto it = records_by_executable_path_.find(path.id);
    if (it == records_by_executable_path_.end()) {
        return std::nullopt;
    }
    if (it->second != nullptr) {
        return mapping_t{it->second, offset};
    }
    const auto archive = archive_by_executable_path_.find(path.id);
    if (archive != archive_by_executable_path_.end() && archive->second != nullptr) {
        return find_in_archive(*archive->second, path, offset);
    }
    return mapping_t{nullptr, offset};
}

image_map_t::mapping_t image_map_t::resolve_mapping(const db::executable_path_t* path, vm_uid_t vm,
                                                    std::uint64_t relative_offset_or_address)
{
    if (path == nullptr) {
        return {nullptr, relative_offset_or_address};
    }
    // Reserved paths are resolved by vm and address, so they must branch off before the cache,
    // which is keyed by path id alone.
    if (is_reserved(*path)) {
        return resolve_kernel(vm, relative_offset_or_address);
    }
    if (const auto cached = cached_mapping(*path, relative_offset_or_address)) {
        return *cached;
    }
    return resolve_new_path(*path, relative_offset_or_address);
}

image_map_t::mapping_t image_map_t::resolve_kernel(vm_uid_t vm, std::uint64_t address)
{
    if (const auto mapping = const_image_map_->find_mapping(vm, address)) {
        return *mapping;
    }
    // Written once; later samples only read it.
    if (kernel_record_map_ == nullptr) {
        // The constant map is asked first because get_kernel_record_map asserts that it holds
        // nothing under the kernel uid.
        kernel_record_map_ = const_image_map_->kernel_image_map();
        if (kernel_record_map_ == nullptr) {
            kernel_record_map_ = get_kernel_record_map();
        }
    }
    return {kernel_record_map_, address};
}

image_map_t::mapping_t image_map_t::resolve_new_path(const db::executable_path_t& path, std::uint64_t offset)
{
    // The steps run from the most specific match to the fallback, and each outcome is stored under
    // the path id, so a path comes through here once per instance.
    if (const function_record_map_t* frm = const_image_map_->find_image_by_path(warnings_, path)) {
        records_by_executable_path_[path.id] = frm;
        return {frm, offset};
    }
    const std::string_view package = find_android_package_name(*package_name_pattern_, path.path);
    const std::string_view file_name = path.file_name();

    // An archive's members placed by their offset in the archive.
    const auto& archives = const_image_map_->archive_images_by_offset();
    if (file_name.size() >= archive_suffix.size() && path.path.ends_with(archive_suffix) && !archives.empty()) {
        const offset_map_t* chosen = nullptr;
        // With a single archive the names are not compared. Otherwise the first archive that fits
        // the package or the file name is taken; if none does, the path goes on to the extracted
        // members.
        if (const_image_map_->single_archive()) {
            chosen = &archives.begin()->second;
        } else {
            for (const auto& [name, members] : archives) {
                if (is_package_archive(name, package) || name == file_name) {
                    chosen = &members;
                    break;
                }
            }
        }
        if (chosen != nullptr) {
            // The null record map and the archive pointer belong together: cached_mapping looks
            // for an archive only when the record map is null.
            records_by_executable_path_[path.id] = nullptr;
            archive_by_executable_path_[path.id] = chosen;
            return find_in_archive(*chosen, path, offset);
        }
    }
    if (const function_record_map_t* member = find_extracted_member(path, package, file_name)) {
        records_by_executable_path_[path.id] = member;
        return {member, offset};
    }
    // The fallback is keyed by file name, so /a/libx.so and /b/libx.so share one empty map,
    // created with the build-id of whichever came first.
    const function_record_map_t* added = add_image(file_name, path.build_id, image_instance_uid_t::unknown);
    records_by_executable_path_[path.id] = added;
    return {added, offset};
}

const function_record_map_t* image_map_t::find_extracted_member(const db::executable_path_t& path,
                                                                std::string_view package,
                                                                std::string_view file_name) const
{
    // A member whose whole entry name ends the path wins at once. A match on the file name alone
    // is only a candidate, so the loop goes on in case a full match follows, and two candidates
    // without one give null rather than a guess.
    const function_record_map_t* candidate = nullptr;
    bool ambiguous = false;
    for (const function_record_map_t* r : const_image_map_->extracted_archive_images()) {
        const build_id_t& image_build_id = r->header().build_id;
        if (path.build_id != nullptr && !path.build_id->matches(image_build_id)) {
            warn_build_id_mismatch(warnings_, r->location(), *path.build_id, image_build_id);
            continue;
        }
        const std::string& image_name = r->location().image_name;
        const std::string& entry_name = r->location().entry_name;
        if (!const_image_map_->single_archive() && !is_package_archive(image_name, package)) {
            continue;
        }
        // The entry needs room for a slash before the file name; with equal lengths the separator
        // index below would wrap.
        if (entry_name.size() <= file_name.size()) {
            continue;
        }
        if (path.path.ends_with(entry_name)) {
            return r;
        }
        // For entry "lib/arm64-v8a/libfoo.so" (23 characters) and file "libfoo.so" (9) the index
        // is 23 - 9 - 1 = 13, the last slash. Requiring it there stops "libfoo.so" from matching
        // "lib/mylibfoo.so".
        const std::size_t separator = entry_name.size() - file_name.size() - 1;
        if (entry_name[separator] == '/' && std::string_view(entry_name).substr(separator + 1) == file_name) {
            ambiguous = ambiguous || candidate != nullptr;
            candidate = r;
        }
    }
    return ambiguous ? nullptr : candidate;
}

image_map_t::mapping_t image_map_t::find_in_archive(const offset_map_t& members, const db::executable_path_t& path,
                                                    std::uint64_t offset) const
{
    // upper_bound finds the first member past the offset, so the one before it is the only one
    // that can contain it. With members at 4096 (size 8192) and 16384, offset 6000 gives the first
    // member at 1904, while 13000 lies 8904 into it, past its end, and gives none.
    auto member = members.upper_bound(offset);
    if (member == members.begin()) {
        return {nullptr, offset};
    }
    --member;
    const function_record_map_t* r = member->second;
    const std::uint64_t image_offset = r->header().image_offset;
    // The first comparison keeps the subtraction from wrapping. On failure the caller gets its
    // offset back unchanged, still relative to the archive.
    if (offset < image_offset || offset - image_offset >= r->header().image_size) {
        return {nullptr, offset};
    }
    if (path.build_id != nullptr && !path.build_id->matches(r->header().build_id)) {
        warn_build_id_mismatch(warnings_, r->location(), *path.build_id, r->header().build_id);
        return {nullptr, offset};
    }
    return {r, offset - image_offset};
}

const function_record_map_t* image_map_t::add_image(std::string_view name, const build_id_t* build_id,
                                                    image_instance_uid_t uid)
{
    if (name.empty()) {
        return nullptr;
    }
    // A known name returns its existing map, and the build_id and uid passed in are then ignored.
    if (const auto it = record_maps_by_name_.find(name); it != record_maps_by_name_.end()) {
        return it->second;
    }
    const function_record_map_t* result = nullptr;
    {
        image_map_mutable_state_t& state = *image_map_mutable_state_;
        const std::lock_guard lock(state.mutex_);
        // Another instance may have added the name since this one last looked. Lookup and
        // insertion share one lock, so a name gets a single map.
        if (const auto it = state.record_maps_by_name_.find(name); it != state.record_maps_by_name_.end()) {
            result = it->second;
        } else {
            // With next_uid 10 and two maps in the state the count gives 12; if one of them was
            // stored under 40, uid_end_ is 41 and wins.
            if (uid == image_instance_uid_t::unknown) {
                // Past every number taken: a loaded report's stored numbers
                // need not follow each other.
                uid = static_cast<image_instance_uid_t>(std::max(
                    static_cast<std::uint64_t>(const_image_map_->next_uid()) + state.record_maps_by_uid_.size(),
                    state.uid_end_));
            }
            VANTOR_ASSERT_MSG(static_cast<std::uint64_t>(uid) >=
                                  static_cast<std::uint64_t>(image_instance_uid_t::first_free_uid),
                              "uid >= image_instance_uid_t::first_free_uid");
            auto frm = function_record_map_t::make_empty(uid, name, build_id);
            // The plain pointer is taken before ownership moves into the state on the next line.
            result = frm.get();
            state.add_record_map(uid, std::move(frm));
            const bool finserted = state.record_maps_by_name_.emplace(std::string(name), result).second;
            VANTOR_ASSERT(finserted);
        }
    }
    VANTOR_ASSERT(result != nullptr);
    // get_function_record_map asks the constant map first, so a uid present in both would hide
    // this map.
    VANTOR_ASSERT_MSG((*const_image_map_)[result->get_image_instance_uid()] == nullptr,
                      "(*const_image_map)[result->get_image_instance_uid()] == nullptr");
    const auto [it, inserted1] = record_maps_by_name_.emplace(std::string(name), result);
    VANTOR_ASSERT(inserted1);
    remember(result, "inserted2");
    return result;
}

const function_record_map_t* image_map_t::get_kernel_record_map()
{
    VANTOR_ASSERT_MSG((*const_image_map_)[image_instance_uid_t::kernel] == nullptr,
                      "(*const_image_map)[image_instance_uid_t::kernel] == nullptr");
    const function_record_map_t* frm = nullptr;
    {
        image_map_mutable_state_t& state = *image_map_mutable_state_;
        const std::lock_guard lock(state.mutex_);
        // The kernel map is registered by uid only, not by name, so an ordinary image called
        // "kernel" gets a separate map through add_image.
        if (const auto it = state.record_maps_by_uid_.find(image_instance_uid_t::kernel);
            it != state.record_maps_by_uid_.end()) {
            frm = it->second.get();
        } else {
            auto kernel = function_record_map_t::make_empty(image_instance_uid_t::kernel, "kernel", nullptr);
            frm = kernel.get();
            state.add_record_map(image_instance_uid_t::kernel, std::move(kernel));
        }
    }
    VANTOR_ASSERT(frm != nullptr);
    remember(frm, "inserted");
    return frm;
}

void image_map_t::add_metadata_images(std::unique_ptr<image_map_t>& out, warning_tracker_t& warnings,
                                      std::shared_ptr<const const_image_map_t> const_image_map,
                                      std::shared_ptr<image_map_mutable_state_t> mutable_state,
                                      const report::image_record_map_t& records,
                                      image_metadata_location_t jitted_code_location,
                                      const cancellation_predicate_t& cancellation)
{
    // out stays null unless every record is matched, so each early return below reports failure
    // through it. Maps already added to the shared state by then remain there.
    out.reset();
    auto image_map = std::make_unique<image_map_t>(warnings, std::move(const_image_map), std::move(mutable_state));
    // The report keeps its records by uid; walking them in uid order makes
    // the outcome independent of the hash map's order.
    for (const auto* record : sorted_entries(records)) {
        const auto& [uid, entry] = *record;
        // An image that is present must be the one the report was made with: same names and same
        // content hash.
        if (const function_record_map_t* frm = (*image_map->const_image_map_)[uid]) {
            const auto& location = frm->location();
            if (location.image_name != entry.image_name || location.entry_name != entry.entry_name ||
                frm->header().image_hash != entry.image_hash) {
                return;
            }
            continue;
        }
        // A non-zero hash means the report was made with real contents, which an empty map cannot
        // replace. The jitdump is exempt because it is loaded below and its hash compared
        // afterwards.
        if (uid != image_instance_uid_t::jitdump && entry.image_hash != 0) {
            return;
        }
        VANTOR_ASSERT(entry.entry_name.empty());
        if (uid == image_instance_uid_t::kernel) {
            image_map->kernel_record_map_ = image_map->get_kernel_record_map();
        } else if (uid == image_instance_uid_t::jitdump) {
            const function_record_map_t* frm = nullptr;
            {
                image_map_mutable_state_t& state = *image_map->image_map_mutable_state_;
                // The lock is held during the whole load, so a second instance waits and then
                // reuses the result instead of loading it again.
                const std::lock_guard lock(state.mutex_);
                if (const auto it = state.record_maps_by_uid_.find(image_instance_uid_t::jitdump);
                    it != state.record_maps_by_uid_.end()) {
                    frm = it->second.get();
                } else {
                    // Moving the location inside the loop works because uids are the keys of
                    // records, so this branch runs at most once.
                    auto loaded = function_record_map_t::load(image_instance_uid_t::jitdump,
                                                              std::move(jitted_code_location), cancellation, warnings);
                    // A cancelled load is the caller's cancellation, not a
                    // broken report.
                    if (loaded == nullptr) {
                        return;
                    }
                    frm = loaded.get();
                    state.add_record_map(image_instance_uid_t::jitdump, std::move(loaded));
                }
            }
            image_map->remember(frm, "inserted");
            image_map->jitdump_record_map_ = frm;
            // Checked for a map that was already in the state as well as for one just loaded.
            if (frm->header().image_hash != entry.image_hash) {
                return;
            }
        } else {
            // Passing the uid keeps the report's stored number, unless the state already knows the
            // name under another one.
            image_map->add_image(entry.image_name, nullptr, uid);
        }
    }
    out = std::move(image_map);
}

// --- pool ----------------------------------------------------------------

image_map_pool_t::image_map_pool_t(warning_tracker_t& warnings,
                                   std::shared_ptr<const const_image_map_t> const_image_map,
                                   std::shared_ptr<image_map_mutable_state_t> mutable_state)
    : warnings_(warnings), const_image_map_(std::move(const_image_map)), mutable_state_(std::move(mutable_state))
{}

image_map_pool_t::lease_t image_map_pool_t::acquire()
{
    // Locks are taken in the order pool, then state, so code holding the state's mutex must not
    // call acquire.
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
        // The most recently returned instance is reused with its caches filled. A new one is built
        // only when none is idle, so the number of instances follows the peak of simultaneous
        // leases.
        std::unique_ptr<image_map_t> image_map = std::move(idle_.back());
        idle_.pop_back();
        return lease_t(*this, std::move(image_map));
    }
    // Built under the pool's mutex: the constructor then takes the state's.
    return lease_t(*this, std::make_unique<image_map_t>(warnings_, const_image_map_, mutable_state_));
}

void image_map_pool_t::release(std::unique_ptr<image_map_t> image_map)
{
    VANTOR_ASSERT(image_map != nullptr);
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(image_map));
}

image_map_pool_t::lease_t::~lease_t()
{
    // A lease without an instance has nothing to give back. The pool is reached through a pointer,
    // so it must outlive its leases.
    if (instance_ != nullptr) {
        pool_->release(std::move(instance_));
    }
}

image_map_t& image_map_pool_t::lease_t::operator*() const
{
    VANTOR_ASSERT(instance_ != nullptr);
    return *instance_;
}

} // namespace vantor::analysis::images
