/*
 * Turns image metadata values into text. display_name builds the readable name of an image or of
 * an entry inside it, while the stream operators print uids and enums as numbers and records in
 * braces. Larger operators build on smaller ones: the vector form prints each symbol_names_t
 * through its own operator.
 */
#include "analysis/images/image_metadata.hpp"

#include <ostream>

#include "core/binary_file_sink.hpp"
#include "core/to_underlying_type.hpp"

namespace vantor::analysis::images {

// For image_name "liba.a" and entry_name "x.o" this gives liba.a(x.o), or 'liba.a' ('x.o') when
// quoted. Without an entry name only the image name is left.
std::string image_metadata_location_t::display_name(bool quoted) const
{
    if (entry_name.empty()) {
        return quoted ? "'" + image_name + "'" : image_name;
    }
    return quoted ? "'" + image_name + "' ('" + entry_name + "')" : image_name + "(" + entry_name + ")";
}

std::ostream& operator<<(std::ostream& out, basic_architecture_t architecture)
{
    return out << to_underlying_type(architecture);
}

std::ostream& operator<<(std::ostream& out, instruction_family_t family)
{
    // A one-byte underlying type would reach the stream as a character, so it is widened to print
    // as a number.
    return out << static_cast<unsigned>(to_underlying_type(family));
}

std::ostream& operator<<(std::ostream& out, inlined_subroutine_uid_t uid)
{
    return out << to_underlying_type(uid);
}

std::ostream& operator<<(std::ostream& out, source_file_uid_t uid)
{
    return out << to_underlying_type(uid);
}

std::ostream& operator<<(std::ostream& out, symbol_uid_t uid)
{
    return out << to_underlying_type(uid);
}

std::ostream& operator<<(std::ostream& out, const frame_location_t& location)
{
    return out << "{ offset=" << location.offset << ", register_number=" << location.register_number
               << ", type=" << static_cast<unsigned>(to_underlying_type(location.type)) << " }";
}

std::ostream& operator<<(std::ostream& out, const source_line_t& line)
{
    out << "{ source_file_uid=";
    // The none uid gets a marker of its own, so that it cannot be mistaken for a real file number.
    if (line.source_file_uid == source_file_uid_t::none) {
        out << "<no-source>";
    } else {
        out << line.source_file_uid;
    }
    return out << ", line_no=" << line.line_no << " }";
}

std::ostream& operator<<(std::ostream& out, const symbol_names_t& names)
{
    return out << "{ name=" << names.name << ", unmangled_name=" << names.unmangled_name << " }";
}

std::ostream& operator<<(std::ostream& out, const std::vector<symbol_names_t>& names)
{
    out << "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        out << (i == 0 ? "" : ", ") << names[i];
    }
    return out << "]";
}

std::ostream& operator<<(std::ostream& out, const image_metadata_location_t& location)
{
    return out << "{ metadata_dir=" << quoted_path_text(location.metadata_dir.string())
               << ", image_name=" << location.image_name << ", entry_name=" << location.entry_name << " }";
}

} // namespace vantor::analysis::images
