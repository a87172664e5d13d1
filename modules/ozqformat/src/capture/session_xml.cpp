/*
 * Reads session.xml into a model, writes found images back to it and gathers the files an analysis
 * should use. An update edits the parsed document, prints it to memory and hands the bytes to a
 * writer that fills a temporary file, which then takes the document's place by rename; the
 * overload without a writer uses write_whole_file. load_session_parameters joins the images and
 * JIT dumps of the document with those in the capture's directories if the options ask for it.
 * Broken content and failed writes surface as codec_exception_t, failed queries on listed dumps as
 * filesystem_error.
 */
#include "ozqformat/capture/session_xml.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <tinyxml2.h>

#include "core/codec_error.hpp"
#include "core/logging/logging.hpp"
#include "core/types/input_hash.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"
#include "core/xml/print_xml_error.hpp"
#include "core/xml/xml_document.hpp"
#include "core/xml/xml_text.hpp"

namespace vantor::ozqformat::capture {
namespace {

namespace fs = std::filesystem;
using vantor::xml::attribute_text;
using vantor::xml::for_each_child_element;
using vantor::xml::get_bool_attribute;
using vantor::xml::has_attribute;
using vantor::xml::match_keyword;

constexpr const char* session_file_name = "session.xml";
constexpr const char* session_element = "session";
constexpr const char* image_element = "image";
// tinyxml2 has no error of its own for a file that was opened but could not
// be written; its file read error stands in, as for the metadata documents.
constexpr int write_failed_error = tinyxml2::XML_ERROR_FILE_READ_ERROR;

[[noreturn]] void fail(const std::string& message)
{
    throw codec_exception_t(codec_error_t::invalid_session_xml, message);
}

[[noreturn]] void fail_to_parse(int xml_error)
{
    std::ostringstream message;
    message << session_file_name << " could not be parsed. XMLError=";
    vantor::xml::print_xml_error(message, xml_error);
    fail(message.str());
}

// The first two checks that reading and updating share: the root element
// and its version.
std::pair<const tinyxml2::XMLElement*, std::uint32_t> session_root(const tinyxml2::XMLDocument& document)
{
    const tinyxml2::XMLElement* root = document.FirstChildElement(session_element);
    if (root == nullptr) {
        fail("the specified path is invalid");
    }
    // A missing version reads as 0 and is refused by the test below, so a document has to state
    // its version.
    const auto version = vantor::xml::number_attribute<std::uint32_t>(*root, "version", 0);
    if (version != 1 && version != 2) {
        fail("the version is invalid");
    }
    return {root, version};
}

// A keyword attribute: missing or empty gives the default, anything that is
// not one of the keywords fails with the message.
template <typename T>
T keyword_attribute(const tinyxml2::XMLElement& element, const char* name, T default_value,
                    std::initializer_list<std::pair<std::string_view, T>> keywords, const char* message)
{
    const std::string_view text = attribute_text(element, name);
    if (text.empty()) {
        return default_value;
    }
    const std::optional<T> value = match_keyword(text, keywords);
    if (!value) {
        fail(message);
    }
    return *value;
}

template <typename visit_t>
void for_each_taken_path(const tinyxml2::XMLElement& root, const char* element, const char* flag, visit_t&& visit)
{
    for_each_child_element(root, element, [&](const tinyxml2::XMLElement& child) {
        const std::string_view path = attribute_text(child, "path");
        // A child without the flag counts as taken; it is left out if the flag reads as false or
        // the path is empty.
        if (!path.empty() && get_bool_attribute(child, flag, true)) {
            visit(path);
        }
    });
}

int write_whole_file(const fs::path& path, std::string_view bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    }
    // The three results are kept apart so that the file is closed even after a short write, and
    // success needs all of them. A full disk may show up only at the flush or the close.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fflush hands the stream's buffer to the system and fsync pushes it to disk; in the other
    // order fsync would miss the buffered bytes.
    const bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    const bool closed = std::fclose(file) == 0;
    return written && flushed && closed ? tinyxml2::XML_SUCCESS : write_failed_error;
}

[[noreturn]] void fail_to_write(int xml_error)
{
    throw codec_exception_t(codec_error_t::could_not_write_db_metadata,
                            std::string(session_file_name) + " could not be written due to " +
                                std::to_string(static_cast<unsigned>(xml_error)));
}

// A new, empty file of a name no one else uses, beside the document.
fs::path make_temporary_beside(const fs::path& path)
{
    // Appended rather than joined with operator+, which GCC 12 at -O3 wrongly
    // warns about (-Wrestrict).
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    // Staying in the document's directory keeps both names on one file system, which rename needs
    // to swap the file in a single step.
    std::string model = (path.parent_path() / name).string();
    // mkstemp writes the chosen name over the X characters, so model names the real file
    // afterwards.
    const int descriptor = ::mkstemp(model.data());
    if (descriptor < 0) {
        fail_to_write(tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
    }
    ::close(descriptor);
    return model;
}

// Replaces the document only once its new contents are completely on disk,
// with the old document's permissions.
void replace_document(const fs::path& path, std::string_view bytes, const session_file_writer_t& write_file)
{
    const fs::path temporary = make_temporary_beside(path);
    int result = write_file(temporary, bytes);
    std::error_code error;
    if (result == tinyxml2::XML_SUCCESS) {
        // mkstemp creates a file that only its owner can read and write; without this copy the
        // replaced document would lose the access its group and others had.
        const fs::perms permissions = fs::status(path, error).permissions();
        if (!error) {
            fs::permissions(temporary, permissions, error);
        }
        if (!error) {
            // Readers see either the old document or the complete new one, since rename replaces
            // the target in one step.
            fs::rename(temporary, path, error);
        }
        if (error) {
            result = write_failed_error;
        }
    }
    if (result != tinyxml2::XML_SUCCESS) {
        // A failure to remove is not reported: it only overwrites error, while result already
        // holds the code to throw with.
        fs::remove(temporary, error);
        fail_to_write(result);
    }
}

} // namespace

session_xml_t parse_session_xml(const tinyxml2::XMLDocument& document)
{
    const auto [root, version] = session_root(document);
    // Each version has its own attribute for the resolution: version 1 the boolean
    // high_resolution, version 2 the keyword resolution_mode. The attribute of the other version
    // is refused rather than ignored.
    if (version == 1 && has_attribute(*root, "resolution_mode")) {
        fail("invalid resolution_mode attribute");
    }
    if (version == 2 && has_attribute(*root, "high_resolution")) {
        fail("invalid high_resolution attribute");
    }

    session_xml_t model;
    model.adb_path = attribute_text(*root, "adb_path");
    model.capture_command = attribute_text(*root, "capture_command");
    model.capture_user = attribute_text(*root, "capture_user");
    model.capture_working_dir = attribute_text(*root, "capture_working_dir");
    model.target = attribute_text(*root, "target");
    for_each_taken_path(*root, image_element, "enabled", [&](std::string_view path) { model.images.emplace(path); });
    for_each_taken_path(*root, "jitdump", "use", [&](std::string_view path) { model.jitdumps.emplace(path); });
    model.live_rate = vantor::xml::number_attribute<std::uint32_t>(*root, "live_rate", 0);

    using buffer_t = session_buffer_mode_t;
    model.buffer_mode = keyword_attribute(*root, "buffer_mode", buffer_t::streaming,
                                          {{"streaming", buffer_t::streaming},
                                           {"small", buffer_t::small},
                                           {"normal", buffer_t::normal},
                                           {"large", buffer_t::large}},
                                          "invalid buffer_mode");
    using resolution_t = session_resolution_mode_t;
    if (version == 2) {
        model.resolution_mode = keyword_attribute(*root, "resolution_mode", resolution_t::normal,
                                                  {{"normal", resolution_t::normal},
                                                   {"high", resolution_t::high},
                                                   {"ultrahigh", resolution_t::ultrahigh},
                                                   {"summary", resolution_t::summary}},
                                                  "invalid resolution_mode");
    } else {
        model.resolution_mode =
            get_bool_attribute(*root, "high_resolution", false) ? resolution_t::high : resolution_t::normal;
    }
    using rate_t = session_sample_rate_t;
    model.sample_rate = keyword_attribute(
        *root, "sample_rate", rate_t::normal,
        {{"normal", rate_t::normal}, {"none", rate_t::none}, {"low", rate_t::low}, {"high", rate_t::high}},
        "invalid sample_rate");

    // The model stores the opposite of the attribute: without keep, or with keep true, discard is
    // false.
    model.discard = !get_bool_attribute(*root, "keep", true);
    model.call_stack_unwinding = get_bool_attribute(*root, "call_stack_unwinding", true);
    model.exclude_kernel_events = get_bool_attribute(*root, "exclude_kernel_events", false);
    model.generate_spe_log = get_bool_attribute(*root, "generate_spe_log", false);
    model.parse_debug_info = get_bool_attribute(*root, "parse_debug_info", true);
    model.stop_dovek = get_bool_attribute(*root, "stop_dovek", false);
    model.use_efficient_ftrace = get_bool_attribute(*root, "use_efficient_ftrace", false);
    return model;
}

void update_session_xml(const fs::path& path, const input_set_t<std::string>& found_images)
{
    update_session_xml(path, found_images, write_whole_file);
}

// Only adds and enables: a listed image that is not among the found ones keeps its flag, and no
// entry is removed. If /a is listed as disabled and /a and /b are found, /a becomes enabled and /b
// is appended.
void update_session_xml(const fs::path& path, const input_set_t<std::string>& found_images,
                        const session_file_writer_t& write_file)
{
    tinyxml2::XMLDocument document(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE);
    const int loaded = vantor::xml::try_load_xml_document(document, path);
    // A document that cannot be opened or read ends the update without an exception; one that can
    // be read but not parsed throws below.
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED ||
        loaded == tinyxml2::XML_ERROR_FILE_READ_ERROR) {
        VANTOR_LOG(debug) << "Did not update session.xml with found files, file not found";
        return;
    }
    if (loaded != tinyxml2::XML_SUCCESS) {
        fail_to_parse(loaded);
    }
    // Called for its checks alone, since the element it returns is const. Once it has passed, the
    // lookup below cannot give null.
    session_root(document);
    tinyxml2::XMLElement* root = document.FirstChildElement(session_element);

    input_set_t<std::string> listed;
    for (tinyxml2::XMLElement* image = root->FirstChildElement(image_element); image != nullptr;
         image = image->NextSiblingElement(image_element)) {
        const std::string_view path_text = attribute_text(*image, "path");
        if (path_text.empty()) {
            continue;
        }
        std::string image_path(path_text);
        if (found_images.contains(image_path)) {
            image->SetAttribute("enabled", "yes");
        }
        listed.insert(std::move(image_path));
    }
    std::vector<const std::string*> added;
    for (const std::string& name : found_images) {
        // Entries with an empty path never get into listed, so an empty name would be appended
        // again on every update if it were not dropped here.
        if (!name.empty() && !listed.contains(name)) {
            added.push_back(&name);
        }
    }
    // By name: the set's order is its hash's, which differs between processes.
    std::sort(added.begin(), added.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* name : added) {
        tinyxml2::XMLElement* image = root->InsertNewChildElement(image_element);
        image->SetAttribute("path", name->c_str());
        image->SetAttribute("enabled", "yes");
    }
    const tinyxml2::XMLNode* first = document.FirstChild();
    // A declaration has to come first in an XML document, so one is inserted there unless the
    // first node already is one.
    if (first == nullptr || first->ToDeclaration() == nullptr) {
        document.InsertFirstChild(document.NewDeclaration());
    }

    // Compact printing adds no line breaks or indentation of its own.
    tinyxml2::XMLPrinter printer(nullptr, /*compact=*/true);
    document.Print(&printer);
    // The printer's size counts its terminating zero.
    replace_document(path, std::string_view(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1)),
                     write_file);
}

std::set<fs::path> collect_session_jitdump_files(const fs::path& capture_directory,
                                                 const std::set<std::string>& jitdumps)
{
    std::set<fs::path> files;
    for (const std::string& text : jitdumps) {
        // Outside input: a relative text never reaches past the capture
        // directory into the process's current directory.
        const fs::path listed(text);
        const fs::path candidate = listed.is_absolute() ? listed : capture_directory / listed;
        std::error_code error;
        const fs::file_status status = fs::status(candidate, error);
        // A path that runs through a regular file ("f/x.dump") is as missing
        // as one that names nothing.
        if (status.type() == fs::file_type::not_found) {
            continue;
        }
        if (error) {
            throw fs::filesystem_error("cannot query a JIT dump file", candidate, error);
        }
        if (fs::is_regular_file(status)) {
            // The canonical form resolves links and dot segments, so several spellings of one file
            // end up as one entry in the set.
            files.insert(fs::canonical(candidate));
        }
    }
    return files;
}

analysis_session_parameters_t load_session_parameters(const analysis::capture_directory_t& capture,
                                                      const analysis::analysis_options_t& options)
{
    const fs::path path = capture.root / session_file_name;
    analysis_session_parameters_t parameters;
    parameters.session_xml_present = vantor::xml::is_document_present(path);
    session_xml_t model;
    // Without a document the model keeps its defaults, and the options below can still add files
    // from the capture's directories.
    if (parameters.session_xml_present) {
        tinyxml2::XMLDocument document(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE);
        const int loaded = vantor::xml::try_load_xml_document(document, path);
        // Stricter than update_session_xml: presence was established above, so even a document
        // that cannot be opened is an error here.
        if (loaded != tinyxml2::XML_SUCCESS) {
            fail_to_parse(loaded);
        }
        model = parse_session_xml(document);
    }

    parameters.images.insert(model.images.begin(), model.images.end());
    if (options.take_images_directory) {
        for (auto& [name, file] : analysis::images::list_image_files(capture.images_directory())) {
            parameters.images.insert(name);
        }
    }
    parameters.jitdumps = collect_session_jitdump_files(capture.root, model.jitdumps);
    if (options.take_jitdumps_directory) {
        std::error_code error;
        // A directory that cannot be opened sets error and the loop never starts; a failing
        // increment ends the walk and keeps the files gathered so far.
        for (fs::recursive_directory_iterator entry(capture.jitdumps_directory(), error), end; !error && entry != end;
             entry.increment(error)) {
            // A failed query returns false and skips the entry. Its error does not stop the loop,
            // because the increment resets the code before the condition reads it.
            if (entry->is_regular_file(error)) {
                parameters.jitdumps.insert(fs::canonical(entry->path()));
            }
        }
    }
    return parameters;
}

} // namespace vantor::ozqformat::capture
