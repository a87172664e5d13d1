/*
 * Answers lookups of images, symbols and inlined subroutines by uid. find_image yields an image_t
 * that carries the record map it found, and get_symbol and get_inlined_subroutine search that same
 * map, so they need an image_t whose record_map is set. A uid that is not found gives nullopt for
 * an image and an empty result for a symbol or subroutine.
 */
#include "analysis/images/image_map_symbol_source.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::analysis::images {

std::optional<report::image_symbol_source_t::image_t>
image_map_symbol_source_t::find_image(image_instance_uid_t uid) const
{
    const function_record_map_t* frm = const_image_map_[uid];
    // The unknown uid is looked up in the constant map alone, so it never reaches the shared state
    // or its mutex.
    if (frm == nullptr && uid != image_instance_uid_t::unknown) {
        // Under the state's mutex: tasks of a report still running may be
        // adding record maps.
        frm = mutable_state_.find(uid);
    }
    if (frm == nullptr) {
        return std::nullopt;
    }
    const image_metadata_location_t& location = frm->location();
    return image_t{frm, location.image_name, location.entry_name, frm->header().image_hash};
}

report::image_symbol_source_t::symbol_t image_map_symbol_source_t::get_symbol(const image_t& image,
                                                                              symbol_uid_t uid) const
{
    VANTOR_ASSERT_MSG(image.record_map != nullptr, "frm != nullptr");
    const function_record_t* record = image.record_map->get_symbol(uid);
    if (record == nullptr) {
        return {};
    }
    return {record, record->names.name, record->names.unmangled_name};
}

report::image_symbol_source_t::inlined_subroutine_t
image_map_symbol_source_t::get_inlined_subroutine(const image_t& image, inlined_subroutine_uid_t uid) const
{
    VANTOR_ASSERT_MSG(image.record_map != nullptr, "frm != nullptr");
    const symbol_names_t* names = image.record_map->get_inlined_subroutine(uid);
    if (names == nullptr) {
        return {};
    }
    return {names, names->name, names->unmangled_name};
}

} // namespace vantor::analysis::images
