/*
 * Holds the function record maps of a capture's images and finds them by uid, by executable path
 * or by address within a VM. Building goes entry by entry: a uid is assigned, the loader produces
 * the record map, a kernel with the wrong build id is dropped, and images known to kallsyms are
 * placed in each VM before insertion. The uid table owns the record maps, while the name, offset
 * and kernel lookups hold plain pointers into it. Entries have to arrive sorted, because uids
 * follow their order.
 */
#include "analysis/images/const_image_map.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include "analysis/images/image_locator_helper.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "core/string_printf.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::images {
namespace {

using ds::lnx::kallsyms_entry_t;
using ds::lnx::kallsyms_entry_type_t;

// Marks a missing bound; find_mapping refuses an image whose minimum or end address has this
// value.
constexpr std::uint64_t no_address = ~std::uint64_t{0};
constexpr std::string_view kernel_module_suffix = ".ko";

bool is_kernel_entry(const image_metadata_location_t& entry)
{
    return entry.entry_name.empty() && (entry.image_name == "kernel" || entry.image_name.starts_with("vmlinux"));
}

std::string_view without_module_suffix(std::string_view name)
{
    return name.ends_with(kernel_module_suffix) ? name.substr(0, name.size() - kernel_module_suffix.size()) : name;
}

// Absolute symbols say nothing about where the code lies.
bool is_absolute(const kallsyms_entry_t& symbol)
{
    // Symbol types other than text, weak and absolute are a failure here, so the symbol lists must
    // be filtered before they reach place_in_vm.
    switch (static_cast<char>(symbol.type)) {
    case 'T':
    case 't':
    case 'W':
    case 'w':
        return false;
    case 'A':
    case 'a':
        return true;
    default:
        VANTOR_FAIL("Unexpected kallsyms_entry_type_t");
    }
}

// The bias is the run-time address minus the image address, in wrapping unsigned arithmetic. The
// start is a run-time address and becomes the key of the mapping.
struct vm_placement_t {
    std::uint64_t bias = 0;
    std::uint64_t start = 0;
};

// The bias that the VM's symbols agree on with the image's names, and the
// lowest agreeing address. Symbols come in runs of equal names; a run that
// disagrees with the bias and holds no agreeing symbol leaves the VM unplaced.
std::optional<vm_placement_t> place_in_vm(const std::vector<const kallsyms_entry_t*>& symbols,
                                          const function_record_map_t::name_index_t& names)
{
    std::optional<vm_placement_t> placement;
    for (std::size_t run_start = 0; run_start < symbols.size();) {
        std::size_t run_end = run_start + 1;
        while (run_end < symbols.size() && symbols[run_end]->symbol == symbols[run_start]->symbol) {
            ++run_end;
        }
        bool disagreed = false;
        bool agreed = false;
        // The loop ends at the first agreement, so a name that occurs several times in the VM
        // needs only one symbol that fits the bias.
        for (std::size_t i = run_start; i < run_end && !agreed; ++i) {
            const kallsyms_entry_t& symbol = *symbols[i];
            if (is_absolute(symbol)) {
                continue;
            }
            // The index leaves out names that stand for several addresses in the image, so such
            // symbols neither support nor contradict a placement.
            const auto indexed = names.find(std::string_view(symbol.symbol));
            if (indexed == names.end()) {
                continue;
            }
            // A symbol at 0xffff800001001000 whose image address is 0x1000 gives the bias
            // 0xffff800001000000. The first symbol found in the index fixes the bias, and later
            // runs are measured against it.
            const std::uint64_t bias = symbol.start_address - indexed->second;
            if (!placement) {
                placement = vm_placement_t{bias, symbol.start_address};
                agreed = true;
            } else if (bias == placement->bias) {
                // Continuing that example, a symbol at 0xffff800001000200 with image address 0x200
                // has the same bias and lowers the start to its own address.
                placement->start = std::min(placement->start, symbol.start_address);
                agreed = true;
            } else {
                VANTOR_LOG(debug) << "Found inconsistent kallsyms mappings for " << symbol << " @ " << placement->bias
                                  << " vs " << bias;
                disagreed = true;
            }
        }
        if (disagreed && !agreed) {
            return std::nullopt;
        }
        run_start = run_end;
    }
    // Still empty when no symbol was found in the index, which the caller treats like a
    // contradiction.
    return placement;
}

// Entries are numbered in this order, whatever order the file system lists
// them in.
bool entry_less(const image_metadata_location_t& a, const image_metadata_location_t& b)
{
    if (a.metadata_dir != b.metadata_dir) {
        return a.metadata_dir < b.metadata_dir;
    }
    if (a.image_name != b.image_name) {
        return a.image_name < b.image_name;
    }
    return a.entry_name < b.entry_name;
}

} // namespace

// Places one image in each VM whose symbols agree with it. False means that no VM could be placed
// and address_mappings_ is untouched, so the caller can drop the image without undoing anything.
bool const_image_map_t::add_kernel_mappings(const function_record_map_t& record_map,
                                            const input_map_t<vm_uid_t, std::vector<const kallsyms_entry_t*>>& vms)
{
    const auto names = record_map.build_unique_name_index();
    std::vector<std::pair<vm_uid_t, vm_placement_t>> placements;
    for (const auto& [vm, symbols] : vms) {
        if (const auto placement = place_in_vm(symbols, names)) {
            placements.emplace_back(vm, *placement);
        }
    }
    // In ascending VM, so that a failure names the same VM in every process.
    std::sort(placements.begin(), placements.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (placements.empty()) {
        VANTOR_LOG(debug) << "Could not create kernel module mapping for " << record_map.location().image_name;
        return false;
    }
    const image_instance_uid_t uid = record_map.get_image_instance_uid();
    for (const auto& [vm, placement] : placements) {
        // A VM's table is created only when an entry is about to go in, which keeps the rule
        // asserted in find_mapping that no table is empty.
        auto& mappings = address_mappings_[vm];
        // The start address is the key, so two images placed at the same start in one VM collide
        // and end in the failure below.
        const auto [it, inserted] = mappings.try_emplace(placement.start, address_mapping_t{uid, placement.bias});
        if (!inserted) {
            std::ostringstream message;
            message << "Failed to add kernel module mapping entry for " << record_map.location().image_name << " in "
                    << static_cast<std::uint64_t>(vm) << " @ "
                    << format_fixed_string("0x%016llx", static_cast<unsigned long long>(placement.start)).view()
                    << " as already mapped to " << it->second.uid << ", not " << uid;
            VANTOR_FAIL(message.str());
        }
    }
    return true;
}

// Takes ownership of the record map and registers it in the lookups that suit its kind. A repeated
// uid, a second kernel or a repeated plain image name trips an assertion.
void const_image_map_t::insert(std::unique_ptr<function_record_map_t> record_map, bool kernel)
{
    // Moving the unique_ptr does not move the object, so this pointer and the location reference
    // remain valid after the emplace below.
    const function_record_map_t* frm = record_map.get();
    const image_metadata_location_t& location = frm->location();
    VANTOR_ASSERT_MSG(frm->get_image_instance_uid() != image_instance_uid_t::jitdump,
                      "frm.get_image_instance_uid() != image_instance_uid_t::jitdump");
    const bool inserted = function_record_maps_.emplace(frm->get_image_instance_uid(), std::move(record_map)).second;
    VANTOR_ASSERT(inserted);
    if (kernel) {
        VANTOR_ASSERT_MSG(kernel_image_map_ == nullptr, "(!kernel) || (kernel_image_map == nullptr)");
        kernel_image_map_ = frm;
    }
    if (location.entry_name.empty()) {
        VANTOR_ASSERT_MSG(images_by_name_.emplace(location.image_name, frm).second, "inserted");
        if (location.image_name.ends_with(kernel_module_suffix)) {
            VANTOR_ASSERT_MSG(
                kernel_modules_by_name_.emplace(std::string(without_module_suffix(location.image_name)), frm).second,
                "inserted");
        }
    } else if (frm->header().image_offset != 0) {
        // Archive entries are told apart by their offset within the archive; an offset of zero
        // means there is nothing to key on, and the entry goes to the extracted list instead.
        archive_images_by_offset_[location.image_name][frm->header().image_offset] = frm;
    } else {
        extracted_archive_images_.push_back(frm);
    }
}

std::shared_ptr<const const_image_map_t>
const_image_map_t::build(std::vector<image_metadata_location_t> entries,
                         const db::read::kernel_symbol_name_index_t& kernel_symbols, const build_id_t& kernel_build_id,
                         warning_tracker_t& warnings, const loader_t& loader,
                         const cancellation_predicate_t& cancellation)
{
    std::shared_ptr<const_image_map_t> map(new const_image_map_t());
    map->kernel_build_id_ = kernel_build_id;
    std::set<std::string, std::less<>> archive_names;
    for (auto& entry : entries) {
        // Decided before the entry is moved into the loader; afterwards the location is read back
        // from the record map.
        const bool kernel = is_kernel_entry(entry);
        image_instance_uid_t uid = image_instance_uid_t::kernel;
        if (!kernel) {
            uid = map->next_uid_;
            // The uid is used up even if the image is skipped later, so a skipped image does not
            // shift the uids of those after it.
            map->next_uid_ = static_cast<image_instance_uid_t>(static_cast<std::uint64_t>(uid) + 1);
        }
        std::unique_ptr<function_record_map_t> record_map = loader(uid, std::move(entry), cancellation, warnings);
        // One null record map abandons the whole build, and the maps loaded so far are released
        // with it.
        if (record_map == nullptr) {
            return nullptr;
        }
        const image_metadata_location_t& location = record_map->location();
        // An empty expected build id turns the check off. A mismatching kernel is skipped with a
        // warning, which leaves room for another kernel entry that matches.
        if (kernel && !kernel_build_id.empty() && !(kernel_build_id == record_map->header().build_id)) {
            warn_build_id_mismatch(warnings, location, kernel_build_id, record_map->header().build_id);
            continue;
        }
        if (!location.entry_name.empty()) {
            archive_names.insert(location.image_name);
        } else {
            const auto module =
                kernel_symbols.find(kernel ? std::string_view() : without_module_suffix(location.image_name));
            // An image absent from the kernel symbols is kept without address mappings. One that
            // is present but cannot be placed is left out altogether. Mappings added here refer to
            // a uid that insert registers right afterwards, as find_mapping asserts.
            if (module != kernel_symbols.end() && !map->add_kernel_mappings(*record_map, module->second)) {
                continue;
            }
        }
        map->insert(std::move(record_map), kernel);
    }
    // Names are collected in a set, so several entries from the same archive count once.
    map->single_archive_ = archive_names.size() == 1;
    return map;
}

const function_record_map_t* const_image_map_t::operator[](image_instance_uid_t uid) const
{
    switch (uid) {
    case image_instance_uid_t::unknown:
    case image_instance_uid_t::jitdump:
        return nullptr;
    case image_instance_uid_t::kernel:
        // Null when no kernel was inserted.
        return kernel_image_map_;
    default: {
        const auto it = function_record_maps_.find(uid);
        return it == function_record_maps_.end() ? nullptr : it->second.get();
    }
    }
}

const function_record_map_t* const_image_map_t::find_image_by_path(warning_tracker_t& warnings,
                                                                   const db::executable_path_t& path) const
{
    // Ids below first_pooled are not looked up by name at all.
    if (static_cast<std::uint64_t>(path.id) < static_cast<std::uint64_t>(db::executable_path_id_t::first_pooled)) {
        return nullptr;
    }
    const function_record_map_t* found = nullptr;
    if (const auto it = images_by_name_.find(path.file_name()); it != images_by_name_.end()) {
        found = it->second;
    } else if (path.name_offset == 0) {
        // Keys here lack the suffix, so a bare "ext4" finds the image "ext4.ko".
        if (const auto module = kernel_modules_by_name_.find(path.path); module != kernel_modules_by_name_.end()) {
            found = module->second;
        }
    }
    if (found == nullptr) {
        return nullptr;
    }
    // Without a build id in the path, the name match is accepted as it is.
    if (path.build_id != nullptr && !path.build_id->matches(found->header().build_id)) {
        warn_build_id_mismatch(warnings, found->location(), *path.build_id, found->header().build_id);
        return nullptr;
    }
    return found;
}

std::optional<std::pair<const function_record_map_t*, std::uint64_t>>
const_image_map_t::find_mapping(vm_uid_t vm, std::uint64_t address) const
{
    const auto vm_mappings = address_mappings_.find(vm);
    if (vm_mappings == address_mappings_.end()) {
        return std::nullopt;
    }
    const auto& address_to_mapping = vm_mappings->second;
    VANTOR_ASSERT(!address_to_mapping.empty());
    // Yields the first mapping that starts after the address, so the one before it is the only
    // candidate. If there is none before it, the address lies below all mappings of this VM.
    auto entry = address_to_mapping.upper_bound(address);
    if (entry == address_to_mapping.begin()) {
        return std::nullopt;
    }
    --entry;
    VANTOR_ASSERT_MSG(entry->first <= address, "entry.first <= address");
    const auto im_it = function_record_maps_.find(entry->second.uid);
    VANTOR_ASSERT_MSG(im_it != function_record_maps_.end(), "im_it != function_record_maps.end()");
    const function_record_map_t* frm = im_it->second.get();
    VANTOR_ASSERT(frm != nullptr);
    // Undoes the bias: 0xffff800001000230 with bias 0xffff800001000000 becomes image address
    // 0x230. A bias that wrapped when it was computed wraps back here.
    const std::uint64_t image_address = address - entry->second.bias;
    if (frm->min_address() == no_address || frm->max_address_end() == no_address) {
        return std::nullopt;
    }
    // Mappings store no end, so an address in the gap behind an image is caught by this range
    // check. The end is exclusive.
    if (frm->min_address() <= image_address && image_address < frm->max_address_end()) {
        return std::pair{frm, image_address};
    }
    return std::nullopt;
}

std::shared_ptr<const const_image_map_t> load_image_map(const capture_directory_t& capture,
                                                        const db::read::kernel_symbol_name_index_t& kernel_symbols,
                                                        const build_id_t& kernel_build_id, warning_tracker_t& warnings,
                                                        const cancellation_predicate_t& cancellation)
{
    auto entries = list_image_metadata_entries(image_metadata_root(capture.root));
    // Must come before build, which numbers the images by position.
    std::sort(entries.begin(), entries.end(), entry_less);
    return const_image_map_t::build(std::move(entries), kernel_symbols, kernel_build_id, warnings,
                                    &function_record_map_t::load, cancellation);
}

} // namespace vantor::analysis::images
