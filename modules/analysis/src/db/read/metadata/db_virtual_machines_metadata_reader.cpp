/*
 * Reads virtual-machines.xml into a map from VM id to timing metadata. The absolute start and end
 * in the document are converted to a shifted start and a duration. A missing root gives an empty
 * map, while inconsistent times or a repeated id trip an assertion.
 */
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"

#include <optional>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/metadata_document_reader.hpp"
#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"
#include "core/xml/xml_text.hpp"

namespace vantor::analysis::db::read {

input_map_t<vm_uid_t, vm_metadata_t> read_virtual_machines_metadata(const std::filesystem::path& directory)
{
    input_map_t<vm_uid_t, vm_metadata_t> vms;
    metadata_document_t document;
    const tinyxml2::XMLElement* root = document.load_root(directory, "virtual-machines.xml", "virtual-machines");
    if (root == nullptr) {
        return vms;
    }
    xml::for_each_child_element(*root, "vm", [&vms](const tinyxml2::XMLElement& element) {
        const auto uid = static_cast<vm_uid_t>(xml::unsigned64_attribute(element, "uid", 0));
        const std::uint64_t base = xml::unsigned64_attribute(element, "base", 0);
        const std::uint64_t start = xml::unsigned64_attribute(element, "start", 0);
        const std::uint64_t end = xml::unsigned64_attribute(element, "end", 0);
        const std::uint64_t earliest_monotonic_delta =
            xml::unsigned64_attribute(element, "earliest_monotonic_delta", 0);
        const bool appmode = xml::get_bool_attribute(element, "appmode", false);
        std::uint64_t monotonic_start_offset = 0;
        if (xml::has_attribute(element, "monotonic_start")) {
            if (const std::optional<std::uint64_t> monotonic_start =
                    xml::parse_attribute_number<std::uint64_t>(xml::attribute_text(element, "monotonic_start"))) {
                // Equals monotonic_start minus the shifted start stored below. With delta 100,
                // monotonic_start 5000 and start 1000 it is 4100, that is 5000 - 900. If the
                // attribute is missing or not a number, the offset stays 0.
                monotonic_start_offset = earliest_monotonic_delta + *monotonic_start - start;
            }
        }
        // These two checks must precede the unsigned subtractions below, which would otherwise
        // wrap to huge values.
        VANTOR_ASSERT(start <= end);
        VANTOR_ASSERT(start >= earliest_monotonic_delta);
        // With start 1000, end 4000 and delta 100, the entry holds a start of 900 and a duration
        // of 3000.
        const bool inserted =
            vms.try_emplace(uid, vm_metadata_t{base, start - earliest_monotonic_delta, earliest_monotonic_delta,
                                               end - start, appmode, monotonic_start_offset})
                .second;
        VANTOR_ASSERT(inserted);
    });
    return vms;
}

} // namespace vantor::analysis::db::read
