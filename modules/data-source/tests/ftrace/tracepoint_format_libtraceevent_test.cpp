// Our tracepoint format parser against libtraceevent's, on the committed
// format texts and on every format file of this machine's tracefs.

#include "data-source/ftrace/tracepoint_format.hpp"

#include "temporary_directory.hpp"

#include "fixture_bytes.hpp"

#include <gtest/gtest.h>

#include <traceevent/event-parse.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantor::ds::ftrace {
namespace {

namespace fs = std::filesystem;

// The committed tree has the shape of the kernel's events directory, so format_files and the
// relative names work alike on both.
fs::path fixture_directory()
{
    return ds::fixture_directory("ftrace") / "events";
}

constexpr const char* tracefs_events = "/sys/kernel/tracing/events";

// Lets unique_ptr release the library handle on each way out of the comparison, the early return
// for a refused text included.
struct tep_deleter_t {
    void operator()(tep_handle* tep) const { tep_free(tep); }
};

// What the library made of a text: an event with a usable print format, an event whose print
// format it could not parse, or no event at all. Fields are compared in the first two cases only.
enum class comparison_t { compared, print_format_rejected, refused };

// Compares every field's name, offset, size, signedness and element count.
comparison_t compare_with_libtraceevent(const std::string& text, const std::string& what)
{
    // Adds the file's name to every failure below, as one test runs through many files.
    SCOPED_TRACE(what);
    tracepoint_format_t ours;
    try {
        ours = parse_tracepoint_format(text);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "our parser failed: " << error.what();
        // The failure is already recorded, so the result only has to keep the library from being
        // blamed for it in the tally.
        return comparison_t::compared;
    }

    // A new handle for each text, so that no event from an earlier file is left in it.
    const std::unique_ptr<tep_handle, tep_deleter_t> tep(tep_alloc());
    // Must start as null: the library's return value is not used, and a pointer that is still null
    // is the sign of a refusal.
    tep_event* event = nullptr;
    {
#if defined(__SANITIZE_ADDRESS__)
        // The event that tep_parse_format returns belongs to nobody: the
        // library has no public way to free it.
        __lsan::ScopedDisabler not_a_leak;
#endif
        tep_parse_format(tep.get(), &event, text.data(), text.size(), "vantor");
    }
    // A bad print format alone does not lead here, as the library still hands out an event then,
    // marked with a flag that is read at the end.
    if (event == nullptr) {
        return comparison_t::refused;
    }

    EXPECT_EQ(static_cast<std::uint64_t>(event->id), ours.id);
    EXPECT_EQ(std::string(event->name), ours.name);
    // The library keeps the common fields and the event's own in two linked lists, while ours
    // holds them in one vector. Joining them with the common ones first lets the loop pair both
    // sides by index.
    std::vector<const tep_format_field*> theirs;
    for (const auto* list : {event->format.common_fields, event->format.fields}) {
        for (const auto* field = list; field != nullptr; field = field->next) {
            theirs.push_back(field);
        }
    }
    EXPECT_EQ(theirs.size(), ours.fields.size());
    // Stops at the shorter list. A difference in length has been reported just above, and the
    // fields that do pair up are still worth comparing.
    for (std::size_t i = 0; i < std::min(theirs.size(), ours.fields.size()); ++i) {
        const auto& field = ours.fields[i];
        const auto& their = *theirs[i];
        SCOPED_TRACE(field.name);
        EXPECT_EQ(std::string(their.name), field.name);
        EXPECT_EQ(static_cast<std::uint32_t>(their.offset), field.offset);
        // The library gives the size of the whole field and ours the size of one element: "int
        // values[4]" is 16 there and 4 times 4 here. The product is formed in 64 bits so that it
        // cannot wrap.
        EXPECT_EQ(static_cast<std::uint64_t>(their.size), std::uint64_t{field.type.count} * field.type.size);
        EXPECT_EQ((their.flags & TEP_FIELD_IS_SIGNED) != 0, field.type.is_signed);
        // A count of 1 does not prove a plain scalar on our side: an array whose length is a
        // symbolic name also has count 1 and its full size. Length and element size are therefore
        // compared only where we split the field.
        if (field.type.count > 1) {
            EXPECT_EQ(their.arraylen, field.type.count);
            EXPECT_EQ(their.elementsize, field.type.size);
        }
        const bool their_dynamic = (their.flags & TEP_FIELD_IS_DYNAMIC) != 0;
        EXPECT_EQ(their_dynamic, field.type.value_type == tracepoint_value_type_t::dynamic_location);
    }
    // Read last, so that a rejected print format does not keep the fields from being compared.
    return (event->flags & TEP_EVENT_FL_FAILED) != 0 ? comparison_t::print_format_rejected : comparison_t::compared;
}

// Collects the results of a run over many files. The count covers every result added, so rejected
// and refused texts are part of it and also listed by name.
struct tally_t {
    std::size_t compared = 0;
    std::vector<std::string> print_format_rejected;
    std::vector<std::string> refused;

    void add(comparison_t result, const std::string& what)
    {
        ++compared;
        if (result == comparison_t::print_format_rejected) {
            print_format_rejected.push_back(what);
        } else if (result == comparison_t::refused) {
            refused.push_back(what);
        }
    }

    // Prints the refused names but only the number of rejected print formats.
    void report() const
    {
        std::cout << compared << " formats; libtraceevent rejected the print format of " << print_format_rejected.size()
                  << " (fields compared all the same) and refused " << refused.size() << ":";
        for (const auto& name : refused) {
            std::cout << ' ' << name;
        }
        std::cout << '\n';
    }
};

// Finds the files named exactly "format" at any depth, which leaves out header_event and
// header_page. Sorting is needed because directory iteration has no fixed order; the iterator
// throws when the directory cannot be opened.
std::vector<fs::path> format_files(const fs::path& events)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(events)) {
        if (entry.path().filename() == "format") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(tracepoint_format_libtraceevent, committed_formats_agree_field_by_field)
{
    // Keeps the library's own messages about formats it cannot parse out of the test output.
    tep_set_loglevel(TEP_LOG_NONE);
    tally_t tally;
    for (const auto& path : format_files(fixture_directory())) {
        const auto what = fs::relative(path, fixture_directory()).string();
        tally.add(compare_with_libtraceevent(testing::read_text_file(path), what), what);
    }
    // The exact number catches a fixture that was not found. It has to change whenever a format
    // file is added to or removed from the committed tree.
    EXPECT_EQ(tally.compared, 7u);
    // This one print format is known to be beyond the library; its fields are compared even so.
    // The name is relative to the events directory, as built above.
    EXPECT_EQ(tally.print_format_rejected, std::vector<std::string>{"dma/dma_map_sg/format"});
    EXPECT_TRUE(tally.refused.empty());
    tally.report();
}

// Checks our parser alone, without the library.
TEST(tracepoint_format_libtraceevent, committed_header_texts_parse)
{
    const auto directory = fixture_directory();
    // The first three numbers are bit widths, which would be 0 if their lines were not found. The
    // last three are type codes that equal the parser's defaults, so only the widths prove that
    // the text was read.
    EXPECT_EQ(parse_header_event(testing::read_text_file(directory / "header_event")),
              (tracepoint_header_event_t{5, 27, 32, 29, 30, 31}));
    const auto page = parse_header_page(testing::read_text_file(directory / "header_page"));
    ASSERT_EQ(page.size(), 4u);
    EXPECT_EQ(page[0].name, "timestamp");
    EXPECT_EQ(page[3].name, "data");
    // The data field is declared as a plain char but spans many bytes, so it must not be taken for
    // a character.
    EXPECT_EQ(page[3].type.value_type, tracepoint_value_type_t::other);
}

// Skips with the reason when this machine's tracefs is absent or unreadable.
std::optional<std::string> tracefs_unavailable()
{
    // The overload with an error code makes a missing or forbidden path count as "not a directory"
    // instead of throwing.
    std::error_code error;
    if (!fs::is_directory(tracefs_events, error)) {
        return std::string(
            "tracefs is not mounted at /sys/kernel/tracing (mount -t tracefs nodev /sys/kernel/tracing)");
    }
    // Tracefs can be mounted and still closed to this user. An empty header_event is taken as the
    // sign of that.
    if (testing::read_text_file(fs::path(tracefs_events) / "header_event").empty()) {
        return std::string("the tracefs event descriptions are not readable here (run as root)");
    }
    return std::nullopt;
}

TEST(tracepoint_format_libtraceevent, every_format_file_of_this_machine_parses_and_agrees)
{
    // GTEST_SKIP returns from the function it stands in, so the helper only supplies the reason
    // and the skip is made here, in the test body.
    if (const auto reason = tracefs_unavailable()) {
        GTEST_SKIP() << *reason;
    }
    EXPECT_EQ(parse_header_event(testing::read_text_file(fs::path(tracefs_events) / "header_event")),
              (tracepoint_header_event_t{5, 27, 32, 29, 30, 31}));
    // Only asks for some field, as the page layout may differ between kernels.
    EXPECT_FALSE(parse_header_page(testing::read_text_file(fs::path(tracefs_events) / "header_page")).empty());

    tep_set_loglevel(TEP_LOG_NONE);
    tally_t tally;
    for (const auto& path : format_files(tracefs_events)) {
        const auto text = testing::read_text_file(path);
        const auto what = fs::relative(path, tracefs_events).string();
        if (text.empty()) {
            // An empty text is a failure of its own and does not enter the tally.
            ADD_FAILURE() << what << " is empty";
            continue;
        }
        tally.add(compare_with_libtraceevent(text, what), what);
    }
    // Guards against a pass in which no file was compared. Rejected and refused formats are only
    // reported here, since which events exist depends on the kernel.
    EXPECT_GT(tally.compared, 0u);
    tally.report();
}

} // namespace
} // namespace vantor::ds::ftrace
