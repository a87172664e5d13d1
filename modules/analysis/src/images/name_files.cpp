/*
 * Writes and reads the two XML files that turn uids back into names: inlines.xml for inlined
 * subroutines and sources.xml for source files. Each writer builds a document in memory and hands
 * it to save_document; each reader gets its document from load_document, checks the root and then
 * every entry. A document that cannot be saved, loaded or parsed ends in a codec_exception_t with
 * invalid_db_metadata_file, so a reader gives back a complete table or none.
 */
#include "analysis/images/name_files.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <tinyxml2.h>

#include "analysis/images/image_metadata_directory.hpp"
#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/codec_error.hpp"
#include "core/to_underlying_type.hpp"
#include "core/types/sorted_entries.hpp"
#include "core/xml/print_xml_error.hpp"
#include "core/xml/xml_document.hpp"

namespace vantor::analysis::images {
namespace {

// Both writers put this into the root element, and read_inlines_xml accepts no other value, so
// raising it makes existing inlines.xml files unreadable.
constexpr int name_files_version = 1;

[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int result)
{
    std::ostringstream message;
    message << quoted_path_text(path.string()) << what;
    xml::print_xml_error(message, result);
    throw codec_exception_t(codec_error_t::invalid_db_metadata_file, message.str());
}

// As this never returns, the readers can use a pointer right after the check that calls it.
[[noreturn]] void fail_parse(const char* message)
{
    throw codec_exception_t(codec_error_t::invalid_db_metadata_file, message);
}

// Opens and closes the file itself instead of giving tinyxml2 the path, because only then can it
// see stream errors and a failed close.
void save_document(tinyxml2::XMLDocument& document, const std::filesystem::path& path)
{
    // An XML declaration has to come first in the file. The writers insert only their root
    // element, so it is added in front of that here.
    if (document.FirstChild() == nullptr || document.FirstChild()->ToDeclaration() == nullptr) {
        document.InsertFirstChild(document.NewDeclaration());
    }
    // This value stands if fopen fails, so that case reaches the same error exit as a failed save.
    int result = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        result = document.SaveFile(file, true);
        // tinyxml2 does not look at its writes: a short write or a failed
        // close would otherwise leave a truncated document that looks saved.
        const bool write_failed = std::ferror(file) != 0;
        // The stream is gone after fclose, so its error flag has to be read before this. The close
        // counts too, since it flushes buffered data and may be the first call to notice a full
        // disk.
        const bool close_failed = std::fclose(file) != 0;
        // An error that tinyxml2 reported itself is kept, as it tells more than the general one
        // set here.
        if (result == tinyxml2::XML_SUCCESS && (write_failed || close_failed)) {
            result = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
        }
    }
    if (result != tinyxml2::XML_SUCCESS) {
        fail(path, " could not be written, xml result: ", result);
    }
}

void load_document(tinyxml2::XMLDocument& document, const std::filesystem::path& path)
{
    // Only a regular file is a document (a directory opens for reading on
    // Linux), read as every document of a capture is.
    const int result = xml::try_load_xml_document(document, path);
    if (result != tinyxml2::XML_SUCCESS) {
        fail(path, " could not be read, xml result: ", result);
    }
}

// The file clock may count from another epoch than the system clock, hence the conversion.
// Rounding goes down, also before 1970: half a second before the epoch gives -1, not 0.
std::int64_t seconds_since_epoch(std::filesystem::file_time_type time)
{
    const auto system_time = std::chrono::file_clock::to_sys(time);
    return std::chrono::floor<std::chrono::seconds>(system_time.time_since_epoch()).count();
}

} // namespace

void write_inlines_xml(const inline_name_table_t& inlines, const std::filesystem::path& metadata_dir)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* root = document.NewElement("inlines");
    root->SetAttribute("version", name_files_version);
    document.InsertEndChild(root);
    // Sorted, so that equal tables give equal files whatever order the table iterates in.
    for (const auto* entry : sorted_entries(inlines)) {
        const auto& [uid, names] = *entry;
        tinyxml2::XMLElement* element = document.NewElement("inline");
        element->SetAttribute("uid", static_cast<std::uint64_t>(to_underlying_type(uid)));
        element->SetAttribute("name", names.name.c_str());
        // The attribute is left out when it would add nothing. The reader turns a missing one into
        // an empty string, so the names "f" and "f" come back as "f" and "".
        if (!names.unmangled_name.empty() && names.unmangled_name != names.name) {
            element->SetAttribute("unmangled_name", names.unmangled_name.c_str());
        }
        root->InsertEndChild(element);
    }
    save_document(document, metadata_dir / inlines_file_name);
}

// The root records which image the sources belong to. With a member, its name is appended to the
// image's path: "/lib/a.a" and "x.o" give "/lib/a.a/x.o".
void write_sources_xml(const source_name_table_t& sources, const std::filesystem::path& metadata_dir,
                       const std::filesystem::path& image_path, std::string_view member)
{
    // Checked first because canonical and last_write_time below would throw their own file system
    // error for a missing image, not a codec_exception_t.
    if (!std::filesystem::exists(std::filesystem::status(image_path))) {
        throw codec_exception_t(codec_error_t::invalid_db_metadata_file,
                                image_path.string() + " does not exist, cannot write sources.xml.");
    }
    std::string path = std::filesystem::canonical(image_path).string();
    if (!member.empty()) {
        if (!path.empty() && path.back() != '/') {
            path += '/';
        }
        path += member;
    }
    // The time is that of the image file itself, also when a member is named, since the joined
    // path need not exist on disk.
    const std::int64_t modified = seconds_since_epoch(std::filesystem::last_write_time(image_path));

    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* root = document.NewElement("sources");
    root->SetAttribute("version", name_files_version);
    root->SetAttribute("path", path.c_str());
    root->SetAttribute("modified", modified);
    document.InsertEndChild(root);
    // By uid, then path: the order holds even if two paths share a uid.
    for (const auto* entry :
         sorted_entries(sources, [](const auto& e) { return std::pair(e.second, std::string_view(e.first)); })) {
        const auto& [source_path, uid] = *entry;
        tinyxml2::XMLElement* element = document.NewElement("source");
        element->SetAttribute("path", source_path.c_str());
        element->SetAttribute("uid", static_cast<std::uint64_t>(to_underlying_type(uid)));
        root->InsertEndChild(element);
    }
    save_document(document, metadata_dir / sources_file_name);
}

inline_name_table_t read_inlines_xml(const std::filesystem::path& path)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    load_document(document, path);
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr || std::string_view(root->Name()) != "inlines") {
        fail_parse("failed to parse inlines.xml");
    }
    // A missing or unreadable version attribute reads as 0 and is refused as well.
    if (root->Int64Attribute("version", 0) != name_files_version) {
        fail_parse("invalid version in inlines.xml");
    }
    inline_name_table_t inlines;
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("inline"); element != nullptr;
         element = element->NextSiblingElement("inline")) {
        const auto uid = static_cast<inlined_subroutine_uid_t>(element->Unsigned64Attribute("uid", 0));
        const char* name = element->Attribute("name");
        const char* unmangled_name = element->Attribute("unmangled_name");
        // The unknown_name uid marks code that is not inlined or has no known name, so no entry
        // may claim it.
        if (uid == inlined_subroutine_uid_t::unknown_name || name == nullptr || *name == '\0') {
            fail_parse("failed to parse inlines.xml");
        }
        const bool inserted =
            inlines.emplace(uid, symbol_names_t{name, unmangled_name != nullptr ? unmangled_name : ""}).second;
        // For a repeated uid, emplace keeps the first entry and reports false, so a duplicate
        // fails here instead of being dropped silently.
        VANTOR_ASSERT(inserted);
    }
    return inlines;
}

source_file_map_t read_sources_xml(const std::filesystem::path& path)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    load_document(document, path);
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr || std::string_view(root->Name()) != "sources") {
        fail_parse("failed to parse sources.xml");
    }
    const char* image_path = root->Attribute("path");
    if (image_path == nullptr || *image_path == '\0') {
        fail_parse("failed to parse sources.xml");
    }
    source_file_map_t sources;
    // The image itself goes in under the uid none, together with its modification time. Callers
    // that walk the map meet it among the source files.
    sources.emplace(source_file_uid_t::none, source_file_t{image_path, root->Int64Attribute("modified", 0)});
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("source"); element != nullptr;
         element = element->NextSiblingElement("source")) {
        const char* source_path = element->Attribute("path");
        const auto uid = static_cast<source_file_uid_t>(element->Unsigned64Attribute("uid", 0));
        // The uid none is already taken by the image, so a source entry that uses it is refused as
        // malformed.
        if (source_path == nullptr || *source_path == '\0' || uid == source_file_uid_t::none) {
            fail_parse("failed to parse sources.xml");
        }
        // The file stores no time for single sources, so theirs is 0.
        const bool inserted = sources.emplace(uid, source_file_t{source_path, 0}).second;
        VANTOR_ASSERT(inserted);
    }
    return sources;
}

} // namespace vantor::analysis::images
