#pragma once

// session.xml, beside captured.xml: how the capture was configured, which
// images and JIT dump files belong to it. Generation takes the images and
// the JIT dump files from it, and writes back the images that the image
// collector found, so that the next analysis finds them too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "analysis/analysis_options.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "core/capture_layout.hpp"
#include "core/types/input_hash.hpp"

namespace tinyxml2 {
class XMLDocument;
}

namespace vantor::ozqformat::capture {

enum class session_buffer_mode_t : std::uint8_t { streaming = 0, small = 1, normal = 2, large = 3 };
enum class session_resolution_mode_t : std::uint8_t { normal = 0, high = 1, ultrahigh = 2, summary = 3 };
enum class session_sample_rate_t : std::uint8_t { none = 0, low = 1, normal = 2, high = 3 };

// The defaults are those of a document without attributes, which is also
// the model of a capture without session.xml.
struct session_xml_t {
    std::string adb_path;
    std::string capture_command;
    std::string capture_user;
    std::string capture_working_dir;
    std::string target;
    // The paths of the image elements that are enabled and not empty.
    std::set<std::string> images;
    // The paths of the jitdump elements in use and not empty.
    std::set<std::string> jitdumps;
    std::uint32_t live_rate = 0;
    session_buffer_mode_t buffer_mode = session_buffer_mode_t::streaming;
    session_resolution_mode_t resolution_mode = session_resolution_mode_t::normal;
    session_sample_rate_t sample_rate = session_sample_rate_t::normal;
    // The document's `keep`, negated.
    bool discard = false;
    bool call_stack_unwinding = true;
    bool exclude_kernel_events = false;
    bool generate_spe_log = false;
    bool parse_debug_info = true;
    bool stop_dovek = false;
    bool use_efficient_ftrace = false;
};

// What the report driver hands to generate_db for an ozq capture.
struct analysis_session_parameters_t {
    // Names of the images to process: file names directly in the capture's
    // images directory (an entry with a directory part matches no file).
    analysis::images::image_name_set_t images;
    // The capture's JIT dump files, canonical.
    std::set<std::filesystem::path> jitdumps;
    // session.xml was a regular file.
    bool session_xml_present = false;
};

// The model of a parsed session.xml. Throws codec_exception_t code 22 with
// "the specified path is invalid" (no top-level `session` element), "the
// version is invalid" (not 1 or 2), "invalid resolution_mode attribute" (in
// a version 1 document), "invalid high_resolution attribute" (in a version
// 2 document), "invalid buffer_mode", "invalid resolution_mode" or "invalid
// sample_rate".
session_xml_t parse_session_xml(const tinyxml2::XMLDocument& document);

// Writes the bytes of a document to a new file at path and returns the XML
// library's error number: 0 when every byte was written, flushed to disk and
// the file closed, 4 when the file could not be opened, 5 otherwise.
using session_file_writer_t = std::function<int(const std::filesystem::path& path, std::string_view bytes)>;

// Marks the found images enabled in session.xml at path, appending those it
// does not list, and rewrites it compactly behind an XML declaration. The new
// contents go to a temporary file in the same directory, renamed over the
// document only when completely written: a failure leaves session.xml as it
// was (codec_exception_t code 0, "session.xml could not be written due to "
// and the number). A missing document is left missing (logged); a document
// that cannot be read or parsed, or breaks the rules of parse_session_xml's
// first two checks, throws code 22.
void update_session_xml(const std::filesystem::path& path, const input_set_t<std::string>& found_images);
void update_session_xml(const std::filesystem::path& path, const input_set_t<std::string>& found_images,
                        const session_file_writer_t& write_file);

// The JIT dump files that session.xml lists, made canonical: a relative text
// is taken inside the capture directory only, an absolute text as it is;
// files that are not there (or are not regular files) are skipped. A
// canonicalisation that fails throws the file-system error.
std::set<std::filesystem::path> collect_session_jitdump_files(const std::filesystem::path& capture_directory,
                                                              const std::set<std::string>& jitdumps);

// session.xml of the capture with the options applied: with
// take_images_directory every file name of the images directory joins the
// images, with take_jitdumps_directory every regular file below the
// jitdumps directory joins the JIT dump files. A missing session.xml (or
// one that is not a regular file) gives the default model; one that cannot
// be read or parsed throws codec_exception_t code 22 "session.xml could not
// be parsed. XMLError=" and the number.
analysis_session_parameters_t load_session_parameters(const analysis::capture_directory_t& capture,
                                                      const analysis::analysis_options_t& options);

} // namespace vantor::ozqformat::capture
