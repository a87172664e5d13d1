/*
 * Decides whether the jitdump metadata stored for a report item still matches a given set of
 * jitdump files. The stored files must be present and open, and the image hash kept in the
 * functions file must equal the one computed from the set.
 */
#include "jitdump/jitdump_metadata_check.hpp"

#include <system_error>

#include "analysis/db_generation_result.hpp"
#include "analysis/images/image_hash.hpp"
#include "analysis/images/image_metadata_reader.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "core/mapped_file.hpp"

namespace vantor::jitdump {
namespace {

// A path whose status cannot be determined counts as missing.
bool is_present(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

bool exists_with_contents(const std::filesystem::path& path)
{
    if (!is_present(path)) {
        return false;
    }
    std::error_code error;
    // The error_code overload does not throw; a failed query counts as no contents.
    const bool empty = std::filesystem::is_empty(path, error);
    return !error && !empty;
}

} // namespace

bool is_valid_jitdump_metadata(const analysis::db_generation_result_t& result,
                               const std::set<std::filesystem::path>& jitdump_files, report_sub_item_t item)
{
    const std::filesystem::path directory = get_jitdump_metadata_path(result, item);
    const std::filesystem::path functions_path = directory / analysis::images::functions_file_name;
    const std::filesystem::path opcodes_path = directory / analysis::images::opcodes_file_name;
    // The functions file holds the hash, so it needs contents; the opcodes file may be empty but
    // must exist.
    if (!exists_with_contents(functions_path) || !is_present(opcodes_path)) {
        // Without metadata the answer is yes only if there was nothing to make it from.
        return jitdump_files.empty();
    }

    const mapped_file_t functions(functions_path);
    const auto opcodes = analysis::images::file_opcode_reader_t::open(opcodes_path);
    if (!functions.is_open() || !opcodes.is_open()) {
        return false;
    }
    const std::uint64_t image_hash = analysis::images::compute_image_hash(jitdump_files);
    functions.prefetch();
    byte_span_t bytes = functions.span();
    return analysis::images::image_metadata_reader_t::open(bytes).image_hash == image_hash;
}

} // namespace vantor::jitdump
