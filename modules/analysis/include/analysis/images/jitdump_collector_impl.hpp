/*
 * Gathers the jitdump files of the given processes from the search directories into the capture's
 * jitdumps directory and returns the paths of the copies. The work has two passes: search lists
 * each directory and appends the entries that qualifies accepts to one vector, then copy walks
 * that vector in the same order. That order decides which file wins when two directories hold the
 * same name. Cancellation is polled in both passes and ends them without an error, so a result may
 * be partial. Some file-system errors are logged and passed over, others reach the caller.
 */
#pragma once

// The jitdump collector over a file-system policy (the image locator's), so
// that tests can make listing, creating and copying fail.

#include <exception>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "analysis/images/jitdump_collector.hpp"
#include "analysis/images/simple_fs_commands_api.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/logging/logging.hpp"

namespace vantor::analysis::images {

// Uses boost paths inside, as the file-system policy does, and std paths at the interface; the two
// are converted through strings.
template <class fs_commands_t>
class jitdump_collector_impl_t final : public jitdump_collector_t {
public:
    using path_t = boost::filesystem::path;

    explicit jitdump_collector_impl_t(std::vector<std::filesystem::path> search_paths, fs_commands_t fs = {})
        : fs_(std::move(fs))
    {
        for (const auto& path : search_paths) {
            search_paths_.emplace_back(path.string());
        }
    }

    std::set<std::filesystem::path> collect(const input_set_t<std::string>&, const std::set<std::int32_t>& process_ids,
                                            const capture_directory_t& layout,
                                            const cancellation_predicate_t& cancellation) const override
    {
        std::vector<path_t> found;
        // With process ids {0} nothing is listed or copied and the result is empty, while {0, 42}
        // is searched for both ids. An empty set still has the directories listed, but no entry
        // can qualify.
        const bool only_pid_zero = process_ids.size() == 1 && *process_ids.begin() == 0;
        if (!only_pid_zero) {
            for (const path_t& directory : search_paths_) {
                if (cancellation.is_cancelled()) {
                    break;
                }
                search(directory, process_ids, cancellation, found);
            }
        }
        return copy(found, path_t(layout.jitdumps_directory().string()), cancellation);
    }

private:
    using file_kind_t = filesystem::simple_fs_commands_api_t::file_kind_t;

    void search(const path_t& directory, const std::set<std::int32_t>& process_ids,
                const cancellation_predicate_t& cancellation, std::vector<path_t>& found) const
    {
        // A search directory that is missing, or is a file, is skipped without a message.
        if (fs_.status(directory) != file_kind_t::directory) {
            return;
        }
        bool listed_any = false;
        // A failing status of an entry ends the collection; only the listing's
        // own failures are the directory's.
        std::exception_ptr entry_failure;
        try {
            fs_.list_directory(directory, [&](const path_t& entry) {
                listed_any = true;
                if (cancellation.is_cancelled()) {
                    return false;
                }
                try {
                    if (qualifies(entry, process_ids)) {
                        found.push_back(entry);
                    }
                } catch (...) {
                    // Kept aside instead of thrown through the listing: the handler below would
                    // take a filesystem_error from an entry's status for a failure of the listing
                    // and swallow it.
                    entry_failure = std::current_exception();
                    return false;
                }
                return true;
            });
        } catch (const boost::filesystem::filesystem_error& error) {
            // A listing that cannot be opened is passed over silently; one that
            // fails midway keeps what it found.
            if (listed_any) {
                VANTOR_LOG(warning) << "Unable to iterate over the jitdump directory '" << directory.string()
                                    << "'. Skipping. Error was: " << error.code().message();
            }
        }
        // Leaves collect before copy runs, so entries found earlier, in this or another directory,
        // are not copied either.
        if (entry_failure) {
            std::rethrow_exception(entry_failure);
        }
    }

    bool qualifies(const path_t& entry, const std::set<std::int32_t>& process_ids) const
    {
        const std::string name = entry.filename().string();
        if (entry.extension() != ".dump" || !name.starts_with("jit")) {
            return false;
        }
        // Asked only after the name has passed, so an entry with an unrelated name costs no status
        // call and cannot end the collection by failing one.
        if (fs_.status(entry) != file_kind_t::regular) {
            return false;
        }
        const std::optional<std::int32_t> pid = jitdump_process_id(name);
        // A name from which no process id can be read is rejected like one of a process that was
        // not asked for.
        return pid && process_ids.contains(*pid);
    }

    // Returns the paths of the copies in the jitdumps directory, not those of the sources. With
    // nothing found the directory is not even created.
    std::set<std::filesystem::path> copy(const std::vector<path_t>& found, const path_t& jitdumps_directory,
                                         const cancellation_predicate_t& cancellation) const
    {
        std::set<std::filesystem::path> collected;
        if (found.empty()) {
            return collected;
        }
        try {
            if (fs_.status(jitdumps_directory) == file_kind_t::not_found) {
                fs_.create_directories(jitdumps_directory);
            }
        } catch (const boost::filesystem::filesystem_error& error) {
            VANTOR_LOG(warning) << "Unable to create jitdump directory '" << jitdumps_directory.string()
                                << "'. Error was: " << error.code().message();
            return collected;
        }
        for (const path_t& file : found) {
            if (cancellation.is_cancelled()) {
                break;
            }
            // Checked again because the file may have gone or changed since it was listed.
            if (fs_.status(file) != file_kind_t::regular) {
                VANTOR_LOG(warning) << "Unable to collect jitdump file from '" << file.string()
                                    << "' (doesn't exist or not a file). Continuing anyway.";
                continue;
            }
            const path_t destination = jitdumps_directory / file.filename();
            try {
                // The first directory's copy of a name stays.
                if (fs_.status(destination) == file_kind_t::not_found) {
                    fs_.copy_file_logged(file, destination);
                }
            } catch (const boost::filesystem::filesystem_error& error) {
                VANTOR_LOG(warning) << "Unable to copy jitdump file from '" << file.string()
                                    << "', but continuing. Error was: " << error.code().message();
                continue;
            }
            // Reached as well when the destination was already there. If two search directories
            // both hold jit-42.dump, the earlier one's file is copied and the set gets one path.
            collected.insert(std::filesystem::path(destination.string()));
        }
        return collected;
    }

    fs_commands_t fs_;
    std::vector<path_t> search_paths_;
};

// Keeps the usual instantiation from being repeated in each includer; other policies are still
// instantiated where they are used.
extern template class jitdump_collector_impl_t<filesystem::simple_fs_commands_api_t>;

} // namespace vantor::analysis::images
