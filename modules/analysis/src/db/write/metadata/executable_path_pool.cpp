/*
 * Turns the raw name of a memory mapping into a pooled path entry, or into null when the name
 * stands for no file worth recording. Names are first stripped of trailing control bytes, then
 * matched against the special cases, and what remains is interned together with its build ID. The
 * pool also tracks the kernel's build ID, which can be refined by later calls.
 */
#include "analysis/db/write/metadata/executable_path_pool.hpp"

#include <array>
#include <string_view>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::db::write {
namespace {

// Bytes below the space are no part of a mapping name (a stored line feed, a
// NUL padding); UTF-8 bytes of 0x80 and above are.
bool is_trailing_control(char c) noexcept
{
    return static_cast<unsigned char>(c) <= 0x1F;
}

// Matches paths under "data" that end in a repeated component or in "<pre-initialized>", and
// yields the component before the last. For "/data/x/foo/foo" the count is 4, both last entries
// are "foo", and so is the result. The result is a view into name and is left untouched when the
// answer is false.
bool is_android_data_path(std::string_view name, std::string_view& bare_name)
{
    // The last two non-empty components and the first, found without
    // splitting the whole path.
    std::array<std::string_view, 2> last{};
    std::string_view first;
    std::size_t count = 0;
    std::size_t position = 0;
    while (position < name.size()) {
        // Without a further slash, find gives npos, which is clamped to the size; the position
        // then moves past the end and stops the loop. Doubled slashes produce empty components,
        // which are skipped.
        const std::size_t slash = std::min(name.find('/', position), name.size());
        if (slash > position) {
            const std::string_view component = name.substr(position, slash - position);
            if (count == 0) {
                first = component;
            }
            last[0] = last[1];
            last[1] = component;
            ++count;
        }
        position = slash + 1;
    }
    // The minimum of three keeps "/data/data" from matching, since its two components are equal
    // too.
    if (count >= 3 && first == "data" && (last[1] == "<pre-initialized>" || last[1] == last[0])) {
        bare_name = last[0];
        return true;
    }
    return false;
}

} // namespace

const executable_path_t* executable_path_pool_t::intern_mapping_name(std::string name, const build_id_t& build_id,
                                                                     bool empty_name_is_none)
{
    while (!name.empty() && is_trailing_control(name.back())) {
        name.pop_back();
    }
    if (name.empty()) {
        return empty_name_is_none ? &none_executable_path() : nullptr;
    }
    const std::string_view view(name);
    if (view == "//anon" || view.starts_with("/memfd:") || view.ends_with('/')) {
        return nullptr;
    }
    if (view == "[kernel.kallsyms]_text") {
        return &kernel_executable_path();
    }
    if (std::string_view bare_name; view.find('/') != std::string_view::npos && is_android_data_path(view, bare_name)) {
        // The bare name points into name, so it is copied into a string of its own.
        return intern(std::string(bare_name), build_id);
    }
    return intern(std::move(name), build_id);
}

// The first non-empty ID is adopted as it is. Later ones must agree with it under equals_filtered,
// and replace it only while the stored one is a GNU note.
void executable_path_pool_t::set_kernel_build_id(const build_id_t& build_id)
{
    if (kernel_build_id.empty()) {
        kernel_build_id = build_id;
        return;
    }
    VANTOR_ASSERT_MSG(kernel_build_id.empty() || build_id.equals_filtered(kernel_build_id),
                      "kernel_build_id.empty() || build_id.equals_filtered(kernel_build_id)");
    if (kernel_build_id.is_gnu_note()) {
        kernel_build_id = build_id;
    }
}

} // namespace vantor::analysis::db::write
