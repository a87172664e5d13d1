/*
 * Resolves the images a capture names to files on this host and copies them in two rounds. The
 * first builds a table of wanted file names, walks the search directories to fill in candidates,
 * selects one file per name and tries its debug link directly. An image whose debug file is not
 * found that way is not copied yet: its possible debug file names go into a second table, and the
 * same walk runs again for them. The second round then copies each waiting image, with its debug
 * file or alone. All tables belong to one call, so the locator itself is unchanged by a
 * collection.
 */
#pragma once

// The image locator: finds a capture's images in the user's search
// directories by file name, picks for each the one file that fits (by build
// id, then by agreement of all the candidates), and copies it into the
// report's images directory, with its split debug file (found by debug link
// or build-id names) into images/debug-files. Nothing is ever overwritten.
// The file-system commands and the image inspection are policies, so that
// tests can make the file system fail.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "analysis/images/image_collector.hpp"
#include "analysis/images/image_locator_helper.hpp"
#include "analysis/images/simple_fs_commands_api.hpp"
#include "core/binary_file_sink.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/logging/logging.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::images {

// The helper policy supplies read_identity, which gives a file's build id and debug link, or
// nothing when the file is to be ignored.
template <class fs_commands_t, class helper_t>
class search_path_image_locator_t final : public image_collector_t {
public:
    using path_t = boost::filesystem::path;

    explicit search_path_image_locator_t(std::vector<path_t> search_paths, fs_commands_t fs = {}, helper_t helper = {})
        : fs_(std::move(fs)), helper_(std::move(helper)), search_paths_(std::move(search_paths))
    {}

    bool collect_images(const capture_directory_t& layout, const capture_metadata_t& images,
                        const cancellation_predicate_t& cancellation,
                        input_set_t<std::string>& collected) const override
    {
        // True when at least one image was copied by this call, even if cancellation cut it short;
        // the names of the copied images are added to the caller's set.
        return collection_t(*this, layout, cancellation, collected).run(images);
    }

private:
    using file_kind_t = filesystem::simple_fs_commands_api_t::file_kind_t;

    // One wanted file name: the build id hoped for, which may be empty, and the files of that name
    // found so far. The candidates are a set, so one file reached by two routes counts once and
    // select sees them in path order.
    struct search_item_t {
        build_id_t expected_build_id;
        std::set<path_t> candidates;
    };
    // By file name, byte for byte; ordered, so that which image keeps a
    // contested search name does not depend on hashing.
    using name_table_t = std::map<std::string, search_item_t, std::less<>>;

    // An image waiting for the second round, with the debug file names registered on its behalf.
    struct split_debug_request_t {
        path_t image;
        std::set<std::string> names;
    };

    // A chosen file with the identity read from it, so that its debug link and build id need not
    // be read again.
    struct image_match_t {
        path_t path;
        elfdwarf::image_identity_t identity;
    };

    // One collect_images call: its tables live only as long as the call.
    class collection_t {
    public:
        collection_t(const search_path_image_locator_t& locator, const capture_directory_t& layout,
                     const cancellation_predicate_t& cancellation, input_set_t<std::string>& collected)
            : locator_(locator), fs_(locator.fs_), cancellation_(cancellation), collected_(collected),
              images_directory_(layout.images_directory().string()),
              debug_files_directory_(layout.debug_files_directory().string())
        {}

        bool run(const capture_metadata_t& images)
        {
            if (images.empty()) {
                return false;
            }
            // False from create_directories may just mean that something is there already, so only
            // a path that is not a directory afterwards counts as failure. The debug-files
            // directory lies inside the images directory, so one call makes both.
            if (!fs_.create_directories(debug_files_directory_) &&
                fs_.status(debug_files_directory_) != file_kind_t::directory) {
                VANTOR_LOG(warning) << "Failed to create images and debug files directories "
                                    << quoted_path_text(debug_files_directory_.string());
                return false;
            }
            // The order matters: search fills only names already in the table, and
            // collect_found_images both reads the candidates and fills requests_ and debug_table_
            // for the last step.
            build_image_table(images);
            search(image_table_);
            collect_found_images();
            if (!requests_.empty()) {
                collect_split_debug_images();
            }
            return any_copied_;
        }

    private:
        void build_image_table(const capture_metadata_t& images)
        {
            VANTOR_LOG(debug) << "...Searching for all matching images";
            // Names are erased only after the loop. Erasing at the second occurrence would let a
            // third one insert the name again.
            std::set<std::string> ambiguous;
            for (const auto& [recorded_path, build_id] : images) {
                const std::string_view path(recorded_path);
                // A path without a slash is taken whole, since npos + 1 is 0. One that ends in a
                // slash gives an empty name and is skipped.
                const std::string base_name(path.substr(path.find_last_of('/') + 1));
                if (base_name.empty()) {
                    continue;
                }
                // Two recorded paths such as /usr/lib/libx.so and /opt/libx.so share the key
                // libx.so. Both would be copied to the same destination, so neither is looked for,
                // even when their build ids are equal.
                if (!image_table_.try_emplace(base_name, search_item_t{build_id, {}}).second) {
                    ambiguous.insert(base_name);
                }
            }
            for (const auto& name : ambiguous) {
                image_table_.erase(name);
                VANTOR_LOG(warning) << "Ignoring images with name " << name
                                    << " due to multiple images having the same name";
            }
        }

        // Every regular, non-empty file below the search paths whose name is
        // a key of the table becomes one of its candidates.
        void search(name_table_t& table)
        {
            // Shared by all search paths of one walk. With /a/b before /a, the listing of /a does
            // not go into /a/b again; with /a first, the later search path /a/b is skipped. The
            // second round starts with a fresh set, as it looks for other names.
            std::set<path_t> visited;
            for (const path_t& search_path : locator_.search_paths_) {
                if (fs_.status(search_path) != file_kind_t::directory || visited.contains(search_path)) {
                    continue;
                }
                visited.insert(search_path);
                try {
                    list(search_path, table, visited);
                } catch (const boost::filesystem::filesystem_error&) {
                    // The rest of this search path is passed over.
                }
            }
        }

        // Depth first; false once an offer found the collection cancelled.
        bool list(const path_t& directory, name_table_t& table, std::set<path_t>& visited)
        {
            bool cancelled = false;
            fs_.list_directory(directory, [&](const path_t& entry) {
                // Resolving links first gives each directory one spelling in visited, which keeps
                // a link to a parent directory from recursing forever. It also means that a linked
                // file is offered under its target's name: a link libx.so to libx.so.1 is looked
                // up as libx.so.1.
                const path_t canonical = fs_.weakly_canonical(entry);
                if (fs_.status(canonical) == file_kind_t::directory && visited.insert(canonical).second) {
                    try {
                        if (!list(canonical, table, visited)) {
                            cancelled = true;
                            return false;
                        }
                    } catch (const boost::filesystem::filesystem_error&) {
                        // The subdirectory's rest is passed over; this one goes on.
                    }
                }
                // Directories come here too, which polls the cancellation for them; should one
                // bear a wanted name, offer rejects it by its kind.
                if (!offer(canonical, table)) {
                    cancelled = true;
                    return false;
                }
                return true;
            });
            return !cancelled;
        }

        // Checks one path against the table and returns false only when cancelled; a path that
        // does not fit still gives true, so the listing goes on.
        bool offer(const path_t& path, name_table_t& table)
        {
            if (cancellation_.is_cancelled()) {
                return false;
            }
            const auto item = table.find(path.filename().string());
            // The name is tested first, so the file system is asked only about files whose name is
            // wanted.
            if (item != table.end() && is_regular_non_empty(path)) {
                item->second.candidates.insert(path);
            }
            return true;
        }

        bool is_regular_non_empty(const path_t& path) const
        {
            // The size is asked for only once the path is known to be a regular file.
            return fs_.status(path) == file_kind_t::regular && !fs_.is_empty(path);
        }

        void collect_found_images()
        {
            VANTOR_LOG(debug) << "...copying images and finding potential split-debug names";
            // Goes through the names in byte order, which settles who gets a debug file name that
            // two images want: the earlier image registers it first.
            for (const auto& [name, item] : image_table_) {
                if (cancellation_.is_cancelled()) {
                    return;
                }
                if (item.candidates.empty()) {
                    continue;
                }
                // A failure costs this one image only; the loop goes on with the next.
                try {
                    collect_found_image(name, item);
                } catch (const boost::filesystem::filesystem_error& error) {
                    VANTOR_LOG(warning) << "Failed to process " << name
                                        << " due to filesystem exception: " << error.what();
                }
            }
        }

        // Either copies the image at once, with a debug file its link leads to or alone, or leaves
        // it to the second round by registering debug file names. An image with neither debug link
        // nor build id has nothing to search by and is copied alone immediately.
        void collect_found_image(const std::string& name, const search_item_t& item)
        {
            const std::optional<image_match_t> match = select(item.candidates, item.expected_build_id);
            if (!match) {
                return;
            }
            const std::string& debug_link = match->identity.debug_link;
            const build_id_t& build_id = match->identity.build_id;
            if (!debug_link.empty()) {
                // A relative link is looked for beside the image and by name,
                // never relative to the host's current directory.
                const path_t link(debug_link);
                // False also when the copy was refused because a destination exists; the next
                // place is then tried.
                if (link.is_absolute() && try_debug_file(*match, link, item.expected_build_id)) {
                    return;
                }
                const path_t beside = match->path.parent_path() / link;
                // A link that names the image itself would make the image its own debug file.
                if (beside != match->path && try_debug_file(*match, beside, item.expected_build_id)) {
                    return;
                }
                // Only the last part of the link is searched for, since the tables are keyed by
                // file name: sub/app.debug becomes app.debug.
                register_search_name(name, std::string_view(debug_link).substr(debug_link.find_last_of('/') + 1),
                                     *match);
            } else if (build_id.empty()) {
                VANTOR_LOG(debug) << "...Found potential image " << quoted_path_text(match->path.string());
                copy_image(match->path);
                return;
            }
            if (!build_id.empty()) {
                const std::string hex = build_id.to_hex_string();
                register_search_name(name, hex + ".dbg", *match);
                register_search_name(name, hex + ".debug", *match);
                if (hex.size() >= 3) {
                    // Build-id directories keep a debug file under the first two hex digits, with
                    // the rest as its name: abcdef0123 lies at ab/cdef0123.debug, so
                    // cdef0123.debug is searched for. The size check keeps the name from shrinking
                    // to a bare .debug.
                    register_search_name(name, hex.substr(2) + ".debug", *match);
                }
            }
            // Every name of this image went to another image first: it is
            // still worth having without its debug file.
            if (!requests_.contains(name)) {
                VANTOR_LOG(debug) << "...Found potential image " << quoted_path_text(match->path.string());
                copy_image(match->path);
            }
        }

        // Enters one debug file name for an image. Both tables change together: each name in a
        // request also has its item in debug_table_, which collect_split_debug_images relies on.
        void register_search_name(const std::string& image_name, std::string_view search_name,
                                  const image_match_t& match)
        {
            // The first to register a name keeps it. A name that this same image registered
            // before, say when its debug link equals its build-id name, is dropped here too and
            // stays in its request.
            if (search_name.empty() || debug_table_.contains(search_name)) {
                return;
            }
            // The build id expected of the debug file is the one read from the chosen image, not
            // the one the capture recorded, which may differ.
            debug_table_.emplace(std::string(search_name), search_item_t{match.identity.build_id, {}});
            auto [request, created] = requests_.try_emplace(image_name);
            if (created) {
                request->second.image = match.path;
            }
            request->second.names.emplace(search_name);
            VANTOR_LOG(debug) << "...added search item " << search_name;
        }

        // Second round: each waiting image is copied with the first of its debug names that yields
        // a file, or alone when none does. Cancellation ends the round and leaves the images not
        // yet handled uncopied.
        void collect_split_debug_images()
        {
            VANTOR_LOG(debug) << "...Searching for split-debug images";
            search(debug_table_);
            for (const auto& [name, request] : requests_) {
                try {
                    bool copied = false;
                    // The names are tried in byte order, not in the order they were registered:
                    // cdef.debug comes after abcdef.dbg and abcdef.debug.
                    for (const auto& search_name : request.names) {
                        if (cancellation_.is_cancelled()) {
                            return;
                        }
                        // The lookup cannot miss: register_search_name added the name to this
                        // table before putting it in the request, and no item is erased from it.
                        const search_item_t& item = debug_table_.find(search_name)->second;
                        if (item.candidates.empty()) {
                            continue;
                        }
                        if (const auto debug = select(item.candidates, item.expected_build_id)) {
                            VANTOR_LOG(debug)
                                << "...Found potential image+split-debug " << quoted_path_text(request.image.string())
                                << " AND " << quoted_path_text(debug->path.string());
                            copy_image_with_debug_file(request.image, debug->path);
                            copied = true;
                            break;
                        }
                    }
                    if (!copied) {
                        VANTOR_LOG(debug) << "...Found potential image " << quoted_path_text(request.image.string());
                        copy_image(request.image);
                    }
                } catch (const boost::filesystem::filesystem_error& error) {
                    VANTOR_LOG(warning) << "Failed to process " << name
                                        << " due to filesystem exception: " << error.what();
                    // Second attempt without the debug file. If the image had already reached its
                    // destination, copy_image finds it there and leaves it.
                    copy_image(request.image);
                }
            }
        }

        // The one file that fits: among the candidates with the expected
        // build id when there are any, else among the others, and only when
        // they all agree.
        std::optional<image_match_t> select(const std::set<path_t>& candidates, const build_id_t& expected) const
        {
            // With expected id A and candidates A, A and B, the two A files go into matching and B
            // is not considered. With only B files they all land in others, and one of them is
            // still chosen if they agree.
            std::vector<image_match_t> matching;
            std::vector<image_match_t> others;
            for (const path_t& candidate : candidates) {
                // Tested again, as the file may have changed since the walk found it.
                if (!is_regular_non_empty(candidate)) {
                    VANTOR_LOG(warning) << "Not a regular file, ignoring path " << quoted_path_text(candidate.string());
                    continue;
                }
                std::optional<elfdwarf::image_identity_t> identity = locator_.helper_.read_identity(candidate);
                if (!identity) {
                    continue;
                }
                // A candidate without a build id does not have the expected one.
                const bool has_expected =
                    !expected.empty() && !identity->build_id.empty() && expected.matches(identity->build_id);
                (has_expected ? matching : others).push_back({candidate, std::move(*identity)});
            }
            if (!matching.empty()) {
                return agree(matching);
            }
            if (!others.empty()) {
                return agree(others);
            }
            return std::nullopt;
        }

        // Returns the first match when all have the same build id and debug link as it, otherwise
        // nothing. Since the candidates come in path order, identical copies in several
        // directories give the one with the smallest path.
        static std::optional<image_match_t> agree(const std::vector<image_match_t>& possible_matches)
        {
            VANTOR_ASSERT(!possible_matches.empty());
            const image_match_t& first = possible_matches.front();
            for (const image_match_t& member : possible_matches) {
                const build_id_t& a = first.identity.build_id;
                const build_id_t& b = member.identity.build_id;
                // Emptiness is compared on its own, so a file with a build id never agrees with
                // one that has none, whatever the filtered comparison makes of an empty id.
                if (a.empty() != b.empty() || !a.equals_filtered(b)) {
                    VANTOR_LOG(warning) << "Multiple files were found with the name " << member.path.filename().string()
                                        << ", each having different build-ids. IGNORING";
                    return std::nullopt;
                }
                // Different links would lead to different debug files, so equal build ids are not
                // enough.
                if (first.identity.debug_link != member.identity.debug_link) {
                    VANTOR_LOG(warning) << "Multiple files were found with the name " << member.path.filename().string()
                                        << ", each having different debug-link values. IGNORING";
                    return std::nullopt;
                }
            }
            return first;
        }

        // The debug file must carry the build id the target reported (any,
        // when it reported none).
        bool try_debug_file(const image_match_t& image, const path_t& debug_file, const build_id_t& reported)
        {
            if (!is_regular_non_empty(debug_file)) {
                return false;
            }
            const std::optional<elfdwarf::image_identity_t> identity = locator_.helper_.read_identity(debug_file);
            if (!identity || !reported.matches(identity->build_id)) {
                return false;
            }
            VANTOR_LOG(debug) << "...Found potential image+split-debug " << quoted_path_text(image.path.string())
                              << " AND " << quoted_path_text(debug_file.string());
            return copy_image_with_debug_file(image.path, debug_file);
        }

        // Copies an image alone. Returns false, recording nothing, when something is already at
        // the destination or the copy reports that it did not take place.
        bool copy_image(const path_t& image)
        {
            const path_t destination = images_directory_ / image.filename();
            if (fs_.status(destination) != file_kind_t::not_found || !fs_.copy_file_logged(image, destination)) {
                return false;
            }
            note_copied(image);
            return true;
        }

        // The debug file takes the image's name: image processing looks for
        // <image>.debug in the debug-files directory.
        bool copy_image_with_debug_file(const path_t& image, const path_t& debug_file)
        {
            const path_t destination = images_directory_ / image.filename();
            // The image app goes to app in the images directory and its debug file to app.debug in
            // the debug-files directory, even if the source was called abcdef.dbg.
            const path_t debug_destination = debug_files_directory_ / (image.filename().string() + ".debug");
            // Both destinations are checked before anything is written, so an image is not paired
            // with a debug file left there by something else. The image is copied first because
            // the debug file is of no use without it.
            if (fs_.status(destination) != file_kind_t::not_found ||
                fs_.status(debug_destination) != file_kind_t::not_found || !fs_.copy_file_logged(image, destination)) {
                return false;
            }
            try {
                // Its result is not looked at, and an exception only gives a warning: the image is
                // in place by now and is recorded either way.
                fs_.copy_file_logged(debug_file, debug_destination);
            } catch (const boost::filesystem::filesystem_error&) {
                // The image is usable without it.
                VANTOR_LOG(warning) << "Failed to copy " << quoted_path_text(debug_file.string()) << " into "
                                    << quoted_path_text(debug_destination.string());
            }
            note_copied(image);
            return true;
        }

        // Called only after the image itself has been copied, so the set and the return value of
        // run count images, not debug files.
        void note_copied(const path_t& image)
        {
            collected_.insert(image.filename().string());
            any_copied_ = true;
        }

        // These four refer to objects of the caller or the locator, which outlive the collection
        // because it is a temporary within collect_images.
        const search_path_image_locator_t& locator_;
        const fs_commands_t& fs_;
        const cancellation_predicate_t& cancellation_;
        input_set_t<std::string>& collected_;
        path_t images_directory_;
        path_t debug_files_directory_;
        name_table_t image_table_;
        name_table_t debug_table_;
        // Keyed by the image's name in image_table_. An entry means that the image's copying is
        // put off to the second round; collect_found_image tests for it to decide whether to copy
        // at once.
        std::map<std::string, split_debug_request_t> requests_;
        bool any_copied_ = false;
    };

    // Policies and search paths are only read during a collection. The order of the paths decides
    // which directory is walked first, but not which candidate is chosen.
    fs_commands_t fs_;
    helper_t helper_;
    std::vector<path_t> search_paths_;
};

// As the policies are template parameters, tests can name their own and get a separate
// instantiation; only this pairing is declared as instantiated elsewhere.
extern template class search_path_image_locator_t<filesystem::simple_fs_commands_api_t, image_locator_helper_t>;

} // namespace vantor::analysis::images
