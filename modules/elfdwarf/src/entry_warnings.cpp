// TEMPORARY until the warnings.xml writer lands on main: replaced by it.
#include "entry_warnings.hpp"

#include <fstream>

namespace vantor::elfdwarf {

void save_entry_warnings(const std::filesystem::path& entry_directory, const warning_tracker_t& warnings)
{
    std::ofstream out(entry_directory / "warnings.xml");
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><warnings>";
    warnings.with_warnings([&](const auto& set) {
        for (const auto& warning : set) {
            out << "<warning title=\"" << warning.title << "\">" << warning.text << "</warning>";
        }
    });
    out << "</warnings>";
}

} // namespace vantor::elfdwarf
