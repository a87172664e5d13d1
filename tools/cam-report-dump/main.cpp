// Prints a CAM report directory (report-new/cam of a capture): each report
// stream's view, its track tree, labels and jobs in index order, then the
// warnings of warnings.xml.
//
//   cam-report-dump <capture>/report-new/cam

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "analysis/db/codec/field_readers.hpp"
#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/report/cam_metadata.hpp"
#include "core/mapped_file.hpp"
#include "core/warning.hpp"
#include "core/warning_tracker.hpp"
#include "db/db_feature_flags.hpp"
#include "db/db_format.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"

namespace {

namespace codec = vantor::db::codec;
using vantor::analysis::report::cam_track_node_t;
using vantor::analysis::report::cam_view_metadata_t;
using report_root_t =
    vantor::db::read::db_root_base_t<vantor::db::report_root_type_key_t, vantor::db::read::db_page_mmap_file_t>;

// Stands for "no job" in a link and is printed as a dash.
constexpr std::uint32_t no_uid = 0xFFFFFFFF;

std::string quoted(const std::string& text)
{
    // Quotes within the text are not escaped, so the output is for reading, not for parsing back.
    return "\"" + text + "\"";
}

void print_tracks(const std::vector<cam_track_node_t>& nodes, int depth)
{
    // A parent is printed before its children, each level two spaces further in: depth 0 is
    // indented by 2, depth 1 by 4.
    for (const auto& node : nodes) {
        std::cout << std::string(static_cast<std::size_t>(2 + 2 * depth), ' ') << "track " << node.uid << ' '
                  << quoted(node.name) << '\n';
        print_tracks(node.children, depth + 1);
    }
}

std::string uid_text(std::uint32_t uid)
{
    return uid == no_uid ? "-" : std::to_string(uid);
}

// One job record: uid, track, start, end, then label, text, linked job,
// dependencies and ordinal, or a job description and properties key.
void print_job(std::span<const std::uint8_t> bytes, const cam_view_metadata_t* view)
{
    // The readers take their bytes from the front of rest and move it on, so each call depends on
    // those before it. Keep them as separate statements in the record's order; as operands of one
    // expression they could run in another.
    auto rest = bytes;
    const auto job = codec::read_packed<std::uint32_t>(rest);
    const auto track = codec::read_packed<std::uint32_t>(rest);
    const auto start = codec::read_packed<std::int64_t>(rest);
    const auto end = codec::read_packed<std::int64_t>(rest);
    std::cout << "  job " << job << " track " << track << ' ' << start << ".." << end;
    // This byte chooses the form of what follows: zero means a label and its fields, any other
    // value a description and properties.
    if (codec::read_byte(rest) == 0) {
        const auto label = codec::read_packed<std::uint32_t>(rest);
        const auto text = codec::read_string(rest);
        const auto linked = codec::read_packed<std::uint32_t>(rest);
        const auto dependencies = codec::read_id_list(rest);
        const auto ordinal = codec::read_packed<std::uint32_t>(rest);
        // The number is the fallback, for a stream without a view or a label the view does not
        // list: label 7 is then shown as #7.
        std::string label_text = "#" + std::to_string(label);
        if (view != nullptr) {
            if (const auto found = view->labels.find(label); found != view->labels.end()) {
                label_text = quoted(found->second);
            }
        }
        std::cout << " label " << label_text << " text " << quoted(text) << " linked " << uid_text(linked) << " deps [";
        for (std::size_t i = 0; i < dependencies.size(); ++i) {
            // The space goes before every entry but the first, so 3 and 5 print as [3 5] and an
            // empty list as [].
            std::cout << (i == 0 ? "" : " ") << dependencies[i];
        }
        std::cout << "] ordinal " << ordinal << '\n';
    } else {
        const auto description = codec::read_packed<std::int64_t>(rest);
        const auto properties = codec::read_packed<std::int64_t>(rest);
        std::cout << " description " << description << " properties " << properties << '\n';
    }
}

int dump(const std::filesystem::path& directory)
{
    // Declared first so that the mapping outlives the contents parsed from it, which move into
    // root below.
    const vantor::mapped_file_t index(directory / "index.db");
    auto contents = vantor::db::read::parse_db_metadata_file(vantor::db::no_features_policy(), index.span());
    const auto root = vantor::db::read::open_db_root<vantor::db::report_root_type_key_t>(
        vantor::db::read::open_db_page_file(vantor::mapped_file_t(directory / "data.db")), std::move(contents));
    // Starts with the directory's own warnings. The same tracker is handed to read_cam_metadata,
    // so whatever that adds is printed at the end too.
    vantor::warning_tracker_t warnings(vantor::analysis::db::read::read_warnings_metadata(directory));
    // A report without this child is no error: only the warnings are printed.
    if (root->has_child(vantor::db::report_root_type_key_t::cam)) {
        const vantor::db::read::db_directory_base_t<report_root_t, std::uint64_t> cam(
            *root, root->child_directory_id(vantor::db::report_root_type_key_t::cam),
            vantor::db::db_node_kind_t::stream);
        for (const auto key : cam.child_keys()) {
            const auto id = vantor::db::read::find_child(root->contents().streams, cam.id(), key);
            // Fresh for each stream, so that no labels or tracks carry over from the one before.
            std::optional<cam_view_metadata_t> view;
            // All keyed records are read before anything is printed, since the stream line, the
            // tracks and the job labels below all draw on the view they fill in.
            for (const auto& record : root->find_keyed_records(id)) {
                vantor::analysis::report::read_cam_metadata({view, warnings}, static_cast<std::int64_t>(record.key),
                                                            root->read(record.offset, record.size));
            }
            std::cout << "stream " << key;
            // A stream whose records gave no view still gets its line, with the key alone, and its
            // jobs.
            if (view) {
                std::cout << " view " << view->view_uid << ' ' << quoted(view->name) << " vm " << view->vm_uid
                          << " process " << view->process_utid;
            }
            std::cout << '\n';
            if (view) {
                print_tracks(view->tracks, 0);
            }
            // The stream yields only entries; the offset and size of each locate the job's bytes,
            // which root then reads.
            for (auto records = root->read_stream(id); records.has_current(); records.advance()) {
                const auto& entry = records.current();
                // A null pointer tells print_job that there are no label names to look up.
                print_job(root->read(entry.offset, entry.size), view ? &*view : nullptr);
            }
        }
    }
    for (const auto& warning : warnings.take_all()) {
        std::cout << "warning " << vantor::warning_category_name(warning.category) << '/'
                  << vantor::warning_severity_name(warning.severity) << ' ' << warning.title << ": " << warning.text
                  << '\n';
    }
    // Warnings do not change the exit status; only an exception does.
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: cam-report-dump <capture>/report-new/cam\n";
        // Status 2 is kept for wrong usage, apart from the 1 of a failed dump.
        return 2;
    }
    try {
        // A failure part way leaves the lines already written on standard output, so the exit
        // status, not the output, tells whether the dump is complete.
        return dump(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "cam-report-dump: " << e.what() << '\n';
        return 1;
    }
}
