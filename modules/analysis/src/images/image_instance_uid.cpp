/*
 * Prints the three special uids by name and others as numbers; the cast keeps the default case
 * from calling this operator again.
 */
#include "analysis/images/image_instance_uid.hpp"

#include <ostream>

namespace vantor::analysis::images {

std::ostream& operator<<(std::ostream& out, image_instance_uid_t uid)
{
    switch (uid) {
    case image_instance_uid_t::unknown:
        return out << "unknown";
    case image_instance_uid_t::kernel:
        return out << "kernel";
    case image_instance_uid_t::jitdump:
        return out << "jitdump";
    default:
        return out << static_cast<std::uint64_t>(uid);
    }
}

} // namespace vantor::analysis::images
