/*
 * Maps images and their entries to directories below the metadata root, and walks the disk the
 * other way to find what is there. image_metadata_dir computes the directory for one image and
 * checks that it stays below the root; list_image_metadata_entries finds the directories that hold
 * both metadata files. The listing functions use error codes instead of exceptions, so a missing
 * or unreadable directory gives an empty or shorter result.
 */
#include "analysis/images/image_metadata_directory.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::images {
namespace {

bool exists_any(const std::filesystem::path& path)
{
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error)) ||
           std::filesystem::exists(std::filesystem::status(path, error));
}

bool is_directory_no_throw(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// Whether `inner`, once normalised, names something strictly below `outer`.
bool lies_under(const std::filesystem::path& outer, const std::filesystem::path& inner)
{
    // Both paths are normalised first, so ".." steps are resolved before the comparison: with
    // outer /r, the inner path /r/a/../../x becomes /x, whose relative form starts with ".." and
    // is refused. An inner path equal to outer gives "." and is refused too.
    const std::filesystem::path relative = inner.lexically_normal().lexically_relative(outer.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != "." && relative.is_relative();
}

bool is_drive_name(std::string_view component)
{
    return component.size() >= 2 && component[1] == ':' &&
           ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

} // namespace

std::filesystem::path image_metadata_root(const std::filesystem::path& capture_root)
{
    return capture_root / "db" / "image-metadata";
}

std::filesystem::path image_metadata_dir(const capture_directory_t& capture, const std::filesystem::path& image_path,
                                         std::string_view entry_name)
{
    const std::filesystem::path& capture_root = capture.root;
    VANTOR_ASSERT(!capture_root.empty());
    VANTOR_ASSERT_MSG(is_directory_no_throw(capture_root), "boost::filesystem::is_directory(capture_root)");
    VANTOR_ASSERT(!image_path.empty());

    const std::filesystem::path images = std::filesystem::absolute(capture.images_directory()).lexically_normal();
    // Appending an absolute path replaces the left side, so image_path may be relative or
    // absolute. With images at /c/images, both "bin/app" and "/c/images/bin/app" give "bin/app" as
    // rel_image, while "../x" trips the ".." assertion.
    const std::filesystem::path image = (images / image_path).lexically_normal();
    const std::filesystem::path rel_image = image.lexically_relative(images);
    VANTOR_ASSERT(!rel_image.empty());
    VANTOR_ASSERT_MSG(*rel_image.begin() != "..", "*rel_image.begin() != \"..\"");
    VANTOR_ASSERT(rel_image.is_relative());

    const std::filesystem::path root = image_metadata_root(capture_root);
    std::filesystem::path entry_dir = root / rel_image;
    if (!entry_name.empty()) {
        // An absolute entry name would replace the whole path here, which is why the final check
        // looks at the finished entry_dir and not at its parts.
        entry_dir /= std::filesystem::path(entry_name);
    }
    // Member names come from archives: whatever they hold, nothing below may
    // be created or removed outside the metadata root.
    VANTOR_ASSERT(lies_under(root, entry_dir));
    return entry_dir;
}

// Accepts relative names with "/" separators and no empty, "." or ".." component. "lib/x.o"
// passes; "/x.o", "a//b", "a/" and "C:/x" do not. Only the first component is tested as a drive
// name.
bool is_plain_member_name(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
        return false;
    }
    std::size_t begin = 0;
    for (bool first = true;; first = false) {
        // find returns npos for the last component, and min turns that into the end of the name.
        // For "a/" the second pass starts at the end, sees an empty component and refuses the
        // name.
        const std::size_t end = std::min(name.find('/', begin), name.size());
        const std::string_view component = name.substr(begin, end - begin);
        if (component.empty() || component == "." || component == ".." || (first && is_drive_name(component))) {
            return false;
        }
        if (end == name.size()) {
            return true;
        }
        begin = end + 1;
    }
}

// The first directory level gives image_name, and the levels below are joined with "/" into
// entry_name: root/liba.a/sub/x.o holding both files is listed as image "liba.a" with entry
// "sub/x.o".
std::vector<image_metadata_location_t> list_image_metadata_entries(const std::filesystem::path& root)
{
    std::vector<image_metadata_location_t> entries;
    if (!is_directory_no_throw(root)) {
        return entries;
    }
    struct pending_t {
        std::filesystem::path path;
        std::string image_name;
        std::string entry_name;
    };
    // The walk keeps its own stack: the tree's depth is whatever is on disk.
    std::vector<pending_t> pending;
    const auto push_children = [&pending](const std::filesystem::path& directory, const std::string& image_name,
                                          const std::string& entry_name, bool top) {
        std::error_code error;
        std::vector<pending_t> children;
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (top) {
                children.push_back({it->path(), name, {}});
            } else {
                children.push_back({it->path(), image_name, entry_name.empty() ? name : entry_name + '/' + name});
            }
        }
        // Reversed onto the stack, so that the walk visits them in directory order.
        pending.insert(pending.end(), std::make_move_iterator(children.rbegin()),
                       std::make_move_iterator(children.rend()));
    };
    push_children(root, {}, {}, true);
    while (!pending.empty()) {
        // Moved out of the stack before push_children runs: that call takes the path and names by
        // reference while it grows pending, which may reallocate.
        pending_t item = std::move(pending.back());
        pending.pop_back();
        if (!is_directory_no_throw(item.path)) {
            continue;
        }
        // Both files must be present. A directory that qualifies is a leaf of the walk, so nothing
        // below it is listed.
        if (exists_any(item.path / "functions.bin") && exists_any(item.path / "opcodes.bin")) {
            entries.push_back({item.path, std::move(item.image_name), std::move(item.entry_name)});
            continue;
        }
        push_children(item.path, item.image_name, item.entry_name, false);
    }
    return entries;
}

image_file_map_t list_image_files(const std::filesystem::path& directory)
{
    image_file_map_t files;
    if (!is_directory_no_throw(directory)) {
        return files;
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from the iteration's error code, so that one unreadable file is skipped
        // without ending the loop.
        std::error_code status_error;
        // On failure file_size returns the largest value and not zero, so status_error has to be
        // tested after the call.
        if (!it->is_regular_file(status_error) || it->file_size(status_error) == 0 || status_error) {
            continue;
        }
        files.emplace(it->path().filename().string(), it->path());
    }
    return files;
}

// Names are compared with the whole file name; a name that has no matching non-empty file is
// simply missing from the result.
image_file_map_t list_selected_image_files(const std::filesystem::path& directory, const image_name_set_t& names)
{
    image_file_map_t files = list_image_files(directory);
    std::erase_if(files, [&names](const auto& item) { return !names.contains(item.first); });
    return files;
}

} // namespace vantor::analysis::images
