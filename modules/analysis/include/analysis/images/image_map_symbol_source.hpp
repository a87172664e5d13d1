#pragma once

// The images and symbol names of a report's image model, as its profile
// metadata names them: the const map's record maps and those the report's
// mutable state gained while it ran (the kernel placeholder, images known
// only by name, the jitted code). What find_image gives for an image is what
// a loaded report's add_metadata_images checks against.

#include <optional>

#include "analysis/images/image_map.hpp"
#include "analysis/report/image_symbol_source.hpp"

namespace vantor::analysis::images {

class image_map_symbol_source_t final : public report::image_symbol_source_t {
public:
    // Both must outlive the source.
    image_map_symbol_source_t(const const_image_map_t& const_image_map, const image_map_mutable_state_t& mutable_state)
        : const_image_map_(const_image_map), mutable_state_(mutable_state)
    {}

    std::optional<image_t> find_image(image_instance_uid_t uid) const override;
    symbol_t get_symbol(const image_t& image, symbol_uid_t uid) const override;
    inlined_subroutine_t get_inlined_subroutine(const image_t& image, inlined_subroutine_uid_t uid) const override;

private:
    const const_image_map_t& const_image_map_;
    const image_map_mutable_state_t& mutable_state_;
};

} // namespace vantor::analysis::images
