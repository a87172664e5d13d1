// A report directory reused as the report generators reuse one: the samples,
// SPE or CAM report database found complete (its directory, non-empty
// index.db and data.db with a valid header, warnings.xml), opened and
// loaded: the profile metadata records, warnings.xml and the image map of a
// samples or SPE report, the views of a CAM report. The capture beside it is
// fixed: a database directory with empty kernel symbols and executable paths,
// no images and no JIT dump files. Only the failures the loaders document
// may leave: codec_exception_t and assertion_failure_t (malformed records,
// an unreadable warnings.xml, a corrupt database), and the mapping error of
// an image's metadata file that is not there (std::ios_base::failure "Failed
// to mmap file ", which the image map's load passes on unchanged: a record
// may name the jitted-code image of a capture without JIT dump files), and
// the standard out-of-range error of a map that the profile metadata reader
// raises for a metric event column whose counter key no metric of the
// capture declares. A sanitizer report, any other exception, an allocation
// beyond the limit or a run beyond the time limit is a finding.
//
// Input: byte 0 chooses the report (its value modulo 3: samples, SPE, CAM);
// the rest holds index.db, data.db and warnings.xml, each a 32-bit
// little-endian length and that many bytes (fuzz_files.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

#include "analysis/db_generation_result.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/report/backtrace_report_generator.hpp"
#include "analysis/report/cam_generator.hpp"
#include "analysis/report/sampling_report_generation_helper.hpp"
#include "analysis/report/spe_report_generator.hpp"
#include "core/assertion_failure.hpp"
#include "core/capture_layout.hpp"
#include "core/codec_error.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/logging/logging.hpp"
#include "core/types/build_id.hpp"
#include "core/warning_tracker.hpp"
#include "fuzz_files.hpp"

namespace {

using namespace vantor;
using namespace vantor::analysis;
namespace fs = std::filesystem;

void write_text(const fs::path& relative, std::string_view text)
{
    fuzz::scratch_directory_t::instance().write(
        relative, fuzz::bytes_t(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

struct capture_t {
    capture_t() : directory{fuzz::scratch_directory_t::instance().path() / "capture"}
    {
        fs::create_directories(directory.db_directory());
        write_text("capture/db/executable_paths.xml", "<executable_paths version=\"0\"/>");
        write_text("capture/db/kernel-symbols.xml", "<kallsyms version=\"1\"/>");
        result = make_db_generation_result(directory, analysis::db::state_metadata_t{"capture", "edition", 1, 2, false, false, true},
                                           {}, {}, {}, false);
        kernel_symbols = result->db_metadata_model.kernel_symbols().resolve();
        warning_tracker_t warnings;
        const cancellation_predicate_t cancellation;
        image_map = images::load_image_map(directory, kernel_symbols, build_id_t(), warnings, cancellation);
    }

    capture_directory_t directory;
    std::unique_ptr<db_generation_result_t> result;
    analysis::db::read::kernel_symbol_name_index_t kernel_symbols;
    std::shared_ptr<const images::const_image_map_t> image_map;
};

const capture_t& capture()
{
    static const capture_t fixed;
    return fixed;
}

void load(const capture_t& fixed, report_sub_item_t item, const report::detail::report_files_t& files)
{
    const cancellation_predicate_t cancellation;
    auto root = report::detail::open_complete_report_database(files);
    if (root == nullptr) {
        return;
    }
    switch (item) {
    case report_sub_item_t::samples:
        report::backtrace_report_generation_helper_t::load_report(*fixed.result, fixed.image_map, std::move(root),
                                                                  cancellation);
        break;
    case report_sub_item_t::spe:
        report::spe_report_generation_helper_t::load_report(*fixed.result, fixed.image_map, std::move(root),
                                                            cancellation);
        break;
    case report_sub_item_t::cam:
        report::cam_report_generation_helper_t::load_cam_metadata(*fixed.result, root, cancellation);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Made before the first input: made during it, its allocations outlive
    // the input, and libFuzzer runs the input once more to look for a leak.
    fuzz::scratch_directory_t::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    logging::global_min_level.store(logging::log_level_t::fatal);
    const capture_t& fixed = capture();
    const auto item = static_cast<report_sub_item_t>(data[0] % 3);
    const auto files = report::detail::report_files(*fixed.result, item);
    // The report directories go before each input; the capture stays.
    std::error_code ignored;
    fs::remove_all(report_new_directory(fixed.directory.root), ignored);
    const fs::path& scratch = fuzz::scratch_directory_t::instance().path();
    const auto parts = fuzz::split_files(data + 1, size - 1, 3);
    fuzz::scratch_directory_t& writer = fuzz::scratch_directory_t::instance();
    writer.write(fs::relative(files.index_db, scratch), parts[0]);
    writer.write(fs::relative(files.data_db, scratch), parts[1]);
    writer.write(fs::relative(files.warnings, scratch), parts[2]);
    try {
        load(fixed, item, files);
    } catch (const codec_exception_t&) {
    } catch (const assertion_failure_t&) {
    } catch (const std::out_of_range& failure) {
        if (std::string_view(failure.what()) != "unordered_map::at") {
            throw;
        }
    } catch (const std::ios_base::failure& failure) {
        if (!std::string_view(failure.what()).starts_with("Failed to mmap file ")) {
            throw;
        }
    }
    return 0;
}
