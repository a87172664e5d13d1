#pragma once

// What profile metadata needs of a report's image map: an image's identity
// and record map, and the names of its symbols and inlined subroutines. The
// image model implements it over its image map; the report code sees only
// this.

#include <cstdint>
#include <optional>
#include <string_view>

#include "analysis/images/image_instance_uid.hpp"

namespace vantor::analysis::images {
class function_record_map_t;
struct function_record_t;
struct symbol_names_t;
enum class symbol_uid_t : std::uint64_t;
enum class inlined_subroutine_uid_t : std::uint64_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::report {

class image_symbol_source_t {
public:
    struct image_t {
        const images::function_record_map_t* record_map = nullptr;
        std::string_view image_name;
        // The member name when the image lies in an archive, else empty.
        std::string_view entry_name;
        std::uint64_t image_hash = 0;
    };

    // A record of the image with its names; the views live as long as the
    // image map.
    template <class record_t>
    struct named_record_t {
        const record_t* record = nullptr;
        std::string_view name;
        // May be empty.
        std::string_view unmangled_name;
    };
    using symbol_t = named_record_t<images::function_record_t>;
    using inlined_subroutine_t = named_record_t<images::symbol_names_t>;

    virtual ~image_symbol_source_t() = default;

    // The image of a uid, or none when the image map has no record map for
    // it. The jitted code image is uid 2.
    virtual std::optional<image_t> find_image(images::image_instance_uid_t uid) const = 0;
    // No record for uid 0; a nonzero uid the image does not hold throws.
    virtual symbol_t get_symbol(const image_t& image, images::symbol_uid_t uid) const = 0;
    virtual inlined_subroutine_t get_inlined_subroutine(const image_t& image,
                                                        images::inlined_subroutine_uid_t uid) const = 0;
};

} // namespace vantor::analysis::report
