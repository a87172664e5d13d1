// Writes the seeds of the capture and database targets from the suites'
// fixtures: hoskel captures rendered by the test support library's writer,
// ozq captures transcoded from the small perf recordings, and the databases,
// metadata documents and reports the library generates from them;
// fuzz/make_corpus.sh runs it.
//   vantor_fuzz_capture_seeds <kind> <output folder> <perf recordings folder>
// Kinds (one per target):
//   hoskel_convert      hoskel.raw files of the suites' capture descriptions
//   ozq_capture         the first data file of each transcoded recording
//   analysis_db         index.db and data.db of the databases of one hoskel
//                       capture and of each recording
//   metadata_documents  the documents of those captures and databases, behind
//                       the byte that selects their kind
//   report_load         the samples, SPE and CAM report directories of each
//                       recording, behind the byte that selects the report
// A seed of several files is joined by the rule of fuzz_files.hpp.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "captures/generate_report.hpp"
#include "core/capture_layout.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "db/db_feature_flags.hpp"
#include "fuzz_files.hpp"
#include "hoskel/capture/db_generation_main.hpp"
#include "ozqformat/capture/db_generation_main.hpp"
#include "support/fixtures.hpp"
#include "testing/perf2ozq.hpp"
#include "testing/quiet_step_monitor.hpp"

namespace {

using namespace vantor;
namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

// The recordings transcoded into ozq captures.
constexpr const char* recordings[] = {"default", "identifier", "sample_cpu", "group_read", "monotonic", "threads"};

// Reads raw bytes through stream buffer iterators, which skip no whitespace and translate nothing
// in binary mode. A file that cannot be opened gives an empty vector, not an exception.
bytes_t read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces a seed of the same name, so within one run two seeds must not share a name. The folder
// has to exist already, because opening a stream does not create it.
void write_seed(const fs::path& path, const bytes_t& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One test covers both a failed open and a failed write, since writing to a stream that did
    // not open leaves it failed. The exception reaches main, which prints it and returns 1.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// One leading byte (none when negative), then the files joined.
bytes_t joined(int first, const std::vector<fs::path>& files)
{
    // These vectors own the bytes that the views are built over, so they must stay alive and
    // unchanged until join_files has returned.
    std::vector<bytes_t> contents;
    std::vector<fuzz::bytes_t> views;
    for (const fs::path& file : files) {
        // A file that is absent still takes its place as an empty entry, so the files after it
        // keep their position: a report folder without data.db still gives three entries, with
        // warnings.xml third.
        contents.push_back(fs::is_regular_file(file) ? read_file(file) : bytes_t{});
    }
    for (const bytes_t& content : contents) {
        views.emplace_back(content);
    }
    bytes_t seed;
    if (first >= 0) {
        // Just the low eight bits are kept, so a selector has to lie in 0 to 255 to arrive
        // unchanged.
        seed.push_back(static_cast<std::uint8_t>(first));
    }
    const bytes_t body = fuzz::join_files(views);
    seed.insert(seed.end(), body.begin(), body.end());
    return seed;
}

// Drops all labels, percentages and warnings, so that running the executor prints no progress.
class quiet_monitor_t final : public percent_progress_monitor_t {
public:
    void set_label(std::string_view) override {}
    void set_percent(std::uint8_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
};

class quiet_factory_t final : public percent_progress_monitor_factory_t {
public:
    // Each call makes a new monitor and hands its ownership to the wrapper; the label is ignored.
    percent_progress_monitor_wrapper_t create(std::string_view) override
    {
        return percent_progress_monitor_wrapper_t(std::make_unique<quiet_monitor_t>());
    }
};

// A capture description with the file name its seed gets in the output folder.
struct hoskel_capture_t {
    const char* name;
    hoskel::testing::capture_description_t description;
};

// Builds the whole list anew on each call. The order matters at the front:
// converted_hoskel_capture takes the first entry, and analysis_db calls the seed made from it
// hoskel_full_le64, so another first entry would make that name wrong.
std::vector<hoskel_capture_t> hoskel_captures()
{
    namespace fixtures = hoskel::testing;
    using ::vantor::byte_order_t;
    // Takes the capture by value, so the switches are added to a copy and the changed copy is
    // returned.
    const auto shown = [](hoskel::testing::capture_description_t capture) {
        fixtures::switch_to_every_task(capture);
        return capture;
    };
    // Reverses just the order in which the images are listed; the image entries themselves stay as
    // the fixture made them.
    const auto descending = [](hoskel::testing::capture_description_t capture) {
        std::reverse(capture.images.begin(), capture.images.end());
        return capture;
    };
    // Names must differ, as each becomes a file name. The long path has 5,001 characters, above
    // the 4,096 of Linux's PATH_MAX, and 64 slots name it: written out once per slot it would come
    // to 320,064 characters, though the capture is built around one shared string.
    return {
        {"full_le64", fixtures::full_capture(byte_order_t::little_endian, true)},
        {"full_be32", fixtures::full_capture(byte_order_t::big_endian, false)},
        {"golden_be32", fixtures::golden_be32_capture()},
        {"one_core_le32_tasks", fixtures::one_core_capture(byte_order_t::little_endian, false, true)},
        // Many slots naming one string longer than a path can be.
        {"images_sharing_one_long_path", fixtures::images_sharing_one_path(64, "/" + std::string(5000, 'p'))},
        {"tasks_sharing_one_long_name",
         fixtures::tasks_sharing_one_name(64, std::string(5000, 'n'), "worker-thread-0", false)},
        {"task_processes_sharing_one_long_name",
         fixtures::tasks_sharing_one_name(64, std::string(5000, 'n'), "worker-thread-0", true)},
        // ... with every task shown, so that each is written out by name.
        {"shown_tasks_sharing_one_long_name",
         shown(fixtures::tasks_sharing_one_name(64, std::string(5000, 'n'), "worker-thread-0", false))},
        {"shown_task_processes_sharing_one_long_name",
         shown(fixtures::tasks_sharing_one_name(64, std::string(5000, 'n'), "worker-thread-0", true))},
        // Images listed from the top of the address space down.
        {"images_in_descending_order", descending(fixtures::images_sharing_one_path(64, "/img/a.elf"))},
    };
}

// The first hoskel capture converted into its database under `scratch`.
analysis::capture_directory_t converted_hoskel_capture(const fs::path& scratch)
{
    const analysis::capture_directory_t capture{scratch / "hoskel"};
    // The folder must exist before write_seed opens hoskel.raw in it, and the file must be there
    // before the conversion is given the directory.
    fs::create_directories(capture.root);
    const auto bytes = hoskel::testing::render_capture(hoskel_captures().front().description);
    write_seed(capture.root / "hoskel.raw", {bytes.begin(), bytes.end()});
    testing::quiet_step_monitor_t<hoskel::capture::hoskel_progress_step_t> progress;
    const cancellation_predicate_t cancellation;
    // Throwing here ends the run before a seed is taken from a database that is incomplete or was
    // not written.
    if (hoskel::capture::db_generation_main(capture, progress, cancellation) != analysis::analysis_result_t::success) {
        throw std::runtime_error("the hoskel capture did not convert");
    }
    return capture;
}

// A recording transcoded under `scratch`, with its database generated.
analysis::capture_directory_t generated_ozq_capture(const fs::path& scratch, const fs::path& recordings_folder,
                                                    const std::string& recording)
{
    // Each recording gets its own folder under the scratch path, so the databases of one do not
    // overwrite those of the next.
    const analysis::capture_directory_t capture{scratch / recording};
    // Transcoding fills the capture folder that the database generation below works on, so it has
    // to come first.
    testing::transcode_perf_data(recordings_folder / (recording + ".data"), capture.root);
    testing::quiet_step_monitor_t<ozqformat::capture::ozqformat_progress_step_t> progress;
    const cancellation_predicate_t cancellation;
    if (ozqformat::capture::db_generation_main(capture.root, "analyze_capture", progress, cancellation,
                                               db::all_features_policy()) != analysis::analysis_result_t::success) {
        throw std::runtime_error("the recording " + recording + " did not generate");
    }
    return capture;
}

// The document kinds of the metadata-document target by file name: the
// capture's and the database's counters.xml differ by where they lie.
struct document_kind_t {
    // Both the file looked for in the directory and the ending of the seed's name.
    const char* name;
    // The selector byte when the document lies in the capture's root, or -1 when it is not taken
    // from there.
    int capture_kind;
    // The same for a document in the database folder.
    int database_kind;
};
constexpr document_kind_t document_kinds[] = {
    {"captured.xml", 0, -1},          {"session.xml", 1, -1},          {"events.xml", 2, -1},
    {"counters.xml", 3, 5},           {"state.xml", -1, 4},            {"devices.xml", -1, 6},
    {"executable_paths.xml", -1, 7},  {"kernel-symbols.xml", -1, 8},   {"virtual-machines.xml", -1, 9},
    {"applications.xml", -1, 10},     {"warnings.xml", -1, 11},        {"qerb-trace.xml", 12, -1},
};

// Writes one seed for each listed document that the directory holds. With the tag "hoskel" and
// `database` true, counters.xml becomes hoskel_counters.xml, starting with byte 5.
void write_documents(const fs::path& output, const fs::path& directory, bool database, const std::string& tag)
{
    for (const document_kind_t& kind : document_kinds) {
        const int byte = database ? kind.database_kind : kind.capture_kind;
        const fs::path path = directory / kind.name;
        // The sign is tested before the cast below, which would turn -1 into 255. Documents that
        // this capture did not produce are passed over without an error.
        if (byte < 0 || !fs::is_regular_file(path)) {
            continue;
        }
        // The braces make a vector of one element holding the selector; parentheses would make a
        // vector of that many zero bytes.
        bytes_t seed{static_cast<std::uint8_t>(byte)};
        const bytes_t text = read_file(path);
        seed.insert(seed.end(), text.begin(), text.end());
        write_seed(output / (tag + "_" + kind.name), seed);
    }
}

using kind_t = std::function<void(const fs::path& output, const fs::path& scratch, const fs::path& recordings)>;

// Maps the kind given on the command line to the code that writes its seeds. Parameters a kind
// does not need are left unnamed.
const std::map<std::string, kind_t> kinds = {
    {"hoskel_convert",
     [](const fs::path& output, const fs::path&, const fs::path&) {
         for (const auto& [name, description] : hoskel_captures()) {
             const auto bytes = hoskel::testing::render_capture(description);
             write_seed(output / name, {bytes.begin(), bytes.end()});
         }
     }},
    {"ozq_capture",
     [](const fs::path& output, const fs::path& scratch, const fs::path& recordings_folder) {
         // The array holds C strings; copying each into a std::string lets the suffix be appended
         // with +, as in "threads" to "threads.data".
         for (const std::string recording : recordings) {
             testing::transcode_perf_data(recordings_folder / (recording + ".data"), scratch / recording);
             write_seed(output / recording, read_file(scratch / recording / "0000000000"));
         }
     }},
    {"analysis_db",
     [](const fs::path& output, const fs::path& scratch, const fs::path& recordings_folder) {
         const auto hoskel_capture = converted_hoskel_capture(scratch);
         // The -1 leaves out the selector byte, so the seed is the joined files alone, index.db
         // before data.db.
         write_seed(output / "hoskel_full_le64",
                    joined(-1, {hoskel_capture.index_db_path(), hoskel_capture.data_db_path()}));
         for (const std::string recording : recordings) {
             const auto capture = generated_ozq_capture(scratch, recordings_folder, recording);
             write_seed(output / ("ozq_" + recording), joined(-1, {capture.index_db_path(), capture.data_db_path()}));
         }
     }},
    {"metadata_documents",
     [](const fs::path& output, const fs::path& scratch, const fs::path& recordings_folder) {
         write_documents(output, converted_hoskel_capture(scratch).db_directory(), true, "hoskel");
         for (const std::string recording : recordings) {
             const auto capture = generated_ozq_capture(scratch, recordings_folder, recording);
             // The two calls use different tags because both folders can hold a counters.xml:
             // default_counters.xml starts with 3 and ozq_default_counters.xml with 5. With one
             // tag the second would replace the first.
             write_documents(output, capture.root, false, recording);
             write_documents(output, capture.db_directory(), true, "ozq_" + recording);
         }
     }},
    {"report_load",
     [](const fs::path& output, const fs::path& scratch, const fs::path& recordings_folder) {
         // Declared before the executor that is constructed with it, so it is destroyed after it.
         quiet_factory_t factory;
         simple_thread_executor_t executor(factory, 2);
         analysis::analysis_options_t options;
         // These three switches match the three items looped over below; a report added to one
         // place needs the other too.
         options.samples_report = true;
         options.spe_report = true;
         options.cam_report = true;
         for (const std::string recording : recordings) {
             const auto capture = generated_ozq_capture(scratch, recordings_folder, recording);
             cancellation_predicate_t cancellation;
             captures::generate_report(capture.root, options, cancellation, executor, nullptr, nullptr,
                                       db::all_features_policy());
             for (const report_sub_item_t item : {report_sub_item_t::samples, report_sub_item_t::spe,
                                                  report_sub_item_t::cam}) {
                 const fs::path directory = report_sub_item_directory(capture.root, item);
                 // A report folder without an index.db gives no seed. The other two files may be
                 // missing, and joined then leaves their entries empty.
                 if (!fs::is_regular_file(directory / "index.db")) {
                     continue;
                 }
                 // The selector is the numeric value of the enumerator, so renumbering
                 // report_sub_item_t changes what existing seeds mean. The report folder's own
                 // name keeps the three seeds of a recording apart.
                 write_seed(output / (recording + "_" + directory.filename().string()),
                            joined(static_cast<int>(item),
                                   {directory / "index.db", directory / "data.db", directory / "warnings.xml"}));
             }
         }
     }},
};

} // namespace

int main(int argc, char** argv)
{
    // The count is tested first, so argv[1] is looked up only when it exists; the lookup also
    // means that `at` below finds its kind.
    if (argc != 4 || !kinds.contains(argv[1])) {
        std::fprintf(stderr, "usage: vantor_fuzz_capture_seeds <kind> <output folder> <perf recordings folder>\n");
        return 2;
    }
    // A failure in one recording ends the whole run with status 1, while seeds written before it
    // stay in the output folder. Status 2 is kept for wrong arguments.
    try {
        fs::create_directories(argv[2]);
        const fs::path scratch = fuzz::scratch_directory_t::instance().path();
        kinds.at(argv[1])(argv[2], scratch, argv[3]);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vantor_fuzz_capture_seeds: %s\n", failure.what());
        return 1;
    }
    return 0;
}
