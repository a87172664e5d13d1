/*
 * Holds what the backtrace report code shares: adding sample counters to a call tree, looking up
 * symbols, finding a thread's root and printing samples as text. The thread root classifier takes
 * one frame at a time, from leaf to root, and remembers indices in its fields, which the backtrace
 * filter reads afterwards to decide where to cut. A printed sample lists its frames and counters
 * through one list helper and their own print operators.
 */
#include "analysis/report/backtrace_report_contents.hpp"

#include <ostream>
#include <string>

#include "analysis/images/image_map.hpp"
#include "analysis/report/call_stack.hpp"
#include "analysis/report/column_data_accumulator.hpp"
#include "core/assertion_failure.hpp"

namespace vantor::analysis::report {
namespace {

bool starts_with(std::string_view name, std::string_view prefix) noexcept
{
    return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix;
}

// "<name>.so..." or "<name>-<version>...so...".
bool is_library(std::string_view image, std::string_view name)
{
    const std::string plain = std::string(name) + ".so";
    const std::string versioned = std::string(name) + "-";
    // For libc this accepts libc.so.6 and libc-2.31.so but not libcrypto.so. The image must come
    // without a directory, since the match starts at its first character.
    return starts_with(image, plain) || (starts_with(image, versioned) && image.find(".so") != std::string_view::npos);
}

} // namespace

// The groups refer into the contents, so they go first.
backtrace_report_group_base_t::valid_report_contents_t::~valid_report_contents_t()
{
    // The destructor body runs before any member is destroyed, so this order holds however the
    // members are declared.
    groups.clear();
}

// An invalid index is ignored. Otherwise a value of 5 in column 2 adds 5 to totals[2] and row[2],
// and to self_values[2] unless the node is the root, which has no parent. The spans must already
// cover the column, as nothing is resized here.
void accumulate_column_value(call_stack_t& node, std::span<counter_value_t> totals, std::span<counter_value_t> row,
                             annotation_cursor_t& cursor, profile::backtrace_column_uid_t index, std::int64_t value)
{
    if (index == profile::backtrace_column_uid_t::invalid) {
        return;
    }
    const auto i = static_cast<std::uint64_t>(index);
    cursor.accumulate(i, counter_value_t{value});
    VANTOR_ASSERT_MSG(i < totals.size(), "index < output_total_values.size()");
    VANTOR_ASSERT_MSG(i < row.size(), "index < output_row_values.size()");
    totals[i] += counter_value_t{value};
    row[i] += counter_value_t{value};
    if (node.parent != nullptr) {
        VANTOR_ASSERT_MSG(i < node.self_values.size(), "index < node.self_values.size()");
        node.self_values[i] += counter_value_t{value};
    }
}

// Null stands only for the unknown uid; a known uid without a definition is a failure. The pointer
// refers into the map, so the map must outlive its use.
const symbol_definition_t* find_symbol_definition(const profile_metadata_t::symbol_definition_map_t& symbols,
                                                  profile::global_symbol_uid_t uid)
{
    if (uid == profile::global_symbol_uid_t::unknown) {
        return nullptr;
    }
    const auto found = symbols.find(uid);
    if (found == symbols.end()) [[unlikely]] {
        VANTOR_FAIL("Missing symbol definition in report metadata for uid " +
                    std::to_string(static_cast<std::uint64_t>(uid)));
    }
    return &found->second;
}

// Returns true only at the frame named as the thread's entry function. Otherwise it updates the
// candidates, so frames must come in order of rising index. On the main thread, executable frames
// at 3 and 5 around a C library frame at 4 leave previous 3, last 5 and C library 4; a frame from
// another image clears all three.
bool thread_root_classifier_t::classify(std::string_view executable_name, std::size_t frame_index,
                                        const symbol_definition_t& symbol, bool main_thread, bool adjust_index)
{
    if (symbol.symbol_name == (main_thread ? "main" : "start_thread")) {
        root_found = true;
        return true;
    }
    const std::string_view image = symbol.image_name;
    if (image.empty()) {
        return false;
    }
    if (main_thread) {
        if (image == executable_name) {
            previous_executable_frame = last_executable_frame;
            last_executable_frame = frame_index;
        } else if (is_library(image, "libc")) {
            c_library_frame = frame_index;
        } else {
            previous_executable_frame.reset();
            last_executable_frame.reset();
            c_library_frame.reset();
        }
    } else if (is_library(image, "libc")) {
        // The C library's frames lie between a thread's code and its start.
    } else if (is_library(image, "libpthread")) {
        // With adjust_index set, the frame is the outer half of an expanded pair. Storing 6 for
        // index 7 makes the cut remove the inlined half too.
        thread_library_frame = adjust_index ? frame_index - 1 : frame_index;
    } else {
        thread_library_frame.reset();
    }
    return false;
}

} // namespace vantor::analysis::report

namespace vantor::analysis::profile {
namespace {

template <class item_t>
std::ostream& print_list(std::ostream& out, const std::vector<item_t>& items)
{
    out << '[';
    // Empty before the first item only, so no comma leads or trails, and an empty list prints as
    // [].
    const char* separator = "";
    for (const auto& item : items) {
        out << separator << item;
        separator = ", ";
    }
    return out << ']';
}

} // namespace

std::ostream& operator<<(std::ostream& out, const backtrace_frame_t& frame)
{
    return out << "{ uid=" << frame.uid << ", pos=" << frame.pos
               << ", kernel_address=" << (frame.kernel_address ? 1 : 0) << " }";
}

std::ostream& operator<<(std::ostream& out, const backtrace_counter_t& counter)
{
    out << "{ uid=";
    if (counter.uid == backtrace_column_uid_t::invalid) {
        out << "<invalid>";
    } else {
        out << counter.uid;
    }
    return out << ", value=" << counter.value << " }";
}

std::ostream& operator<<(std::ostream& out, const backtrace_sample_t& sample)
{
    out << "{ backtrace=";
    print_list(out, sample.backtrace);
    out << ", counters=";
    print_list(out, sample.counters);
    return out << " }";
}

} // namespace vantor::analysis::profile
