/*
 * Reads the identity of an ELF file for image lookup and words the warning for an image whose
 * build-id differs from the target's.
 */
#include "analysis/images/image_locator_helper.hpp"

#include "core/binary_file_sink.hpp"
#include "core/logging/logging.hpp"
#include "core/warning_tracker.hpp"

namespace vantor::analysis::images {

std::optional<elfdwarf::image_identity_t>
image_locator_helper_t::read_identity(const boost::filesystem::path& path) const
{
    // Only ELF/DWARF exceptions become a logged warning and an empty result; other exceptions
    // reach the caller.
    try {
        const elfdwarf::file_t file(std::filesystem::path(path.string()));
        return elfdwarf::parse_elf(file.elf());
    } catch (const elfdwarf::exception_t& error) {
        VANTOR_LOG(warning) << "Failed to process " << quoted_path_text(path.string())
                            << " due to ELF/DWARF exception: " << error.what();
        return std::nullopt;
    }
}

// This only reports. Leaving the image out is up to the caller, as find_extracted_member and
// find_in_archive do by skipping it or returning no record map.
void warn_build_id_mismatch(warning_tracker_t& warnings, const image_metadata_location_t& image,
                            const build_id_t& target_build_id, const build_id_t& image_build_id)
{
    warnings.add_warning("Brennock Profiler",
                         "Attached image " + image.display_name(true) +
                             " has a build-id that does not match the build-id that was read from the target. The "
                             "image build-id is " +
                             image_build_id.to_hex_string() + ", whereas the build-id reported from the target is " +
                             target_build_id.to_hex_string() + ". This image will not be used for analysis.",
                         warning_severity_t::medium, warning_category_t::elf_dwarf);
}

} // namespace vantor::analysis::images
