// Damaged captures: cut short anywhere, or with any single bit flipped.
// Each must decode or fail with one of the format's own errors, without a
// crash, a hang, undefined behaviour, or an allocation sized by a count or
// length the file announces.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testing/allocation_guard.hpp"
#include "support/writer.hpp"
#include "support/capture_files.hpp"
#include "support/conversion.hpp"
#include "support/failure_text.hpp"
#include "support/fixtures.hpp"

namespace vantor::hoskel::testing {
namespace {

// The errors the format layer raises, by text or by the start of it.
constexpr std::string_view known_failures[] = {
    "assertion: header_length >= (type_and_version.header_size + 4)",
    "assertion: size <= buffer.size()",
    "assertion: (offset + 1) <= buffer.size()",
    "assertion: (offset + 4) <= buffer.size()",
    "assertion: (offset + 8) <= buffer.size()",
    "assertion: (offset + len) <= buffer.size()",
    "assertion: Offset should be same as header length in V1 when aligned to 8 byte boundary, but got ",
    "codec 32: Invalid data_store_type_t value: Invalid hoskel header data",
    "codec 32: Invalid string table length: Invalid hoskel header data",
    "codec 32: Invalid string table index: Invalid hoskel header data",
    "codec 32: Invalid series composition value: Invalid hoskel header data",
    "codec 32: Invalid graph rendering type value: Invalid hoskel header data",
    "codec 32: Invalid series chart index: Invalid hoskel header data",
    "codec 32: Invalid counter class value: Invalid hoskel header data",
    "codec 32: Invalid counter display value: Invalid hoskel header data",
    "codec 32: Invalid data store params: Invalid hoskel header data",
    "assertion: n <= s.size()",
    "assertion: data_store_params.read_offset <= file_contents_after_header.size()",
    "assertion: data_length <= buffer_reader.size()",
    "assertion: file_contents_after_header.size() >= data_length",
    "assertion: data_length <= data_store_params.buffer_length",
    "assertion: data_length > wrap_offset ? head_reader.size() == wrap_offset",
    "assertion: data_length > wrap_offset ? tail_reader.size() == (data_length - wrap_offset)",
    "assertion: Invalid or unsupported data_store_type_t value",
    "assertion: Unexpected hoskel_record_type_t",
    "assertion: Invalid context switch reason code",
    "assertion: inserted",
    "assertion: Invalid custom series id",
    "assertion: Invalid pmu series id",
    "assertion: Invalid pmu series type: ",
    "out_of_range: invalid vector subscript",
    // The database writer event consumer's.
    "assertion: Invalid record_annotation_t::type_t",
    "assertion: Invalid record_warning_t::type_t",
    "assertion: thread.parent_utid == thread.utid",
};

// Matches by prefix, because some entries stop where a variable part such as an event number
// begins. An empty text matches nothing, so a missing failure is not taken for a known one.
bool is_known_failure(const std::string& text)
{
    return std::any_of(std::begin(known_failures), std::end(known_failures),
                       [&](std::string_view known) { return text.starts_with(known); });
}

// "converted", "not a capture" (no magic: the walk's invalid capture path),
// or the failure's text. Any other exception leaves the test.
std::string run(const bytes_t& file)
{
    // The invalid_argument handler sits inside the callback, so failure_of sees no failure and the
    // outcome is kept. Another exception from the conversion passes that handler and comes back
    // from failure_of as text, which then takes precedence over the outcome.
    std::string outcome = "converted";
    const std::string failure = failure_of([&] {
        try {
            convert_quietly(file);
        } catch (const std::invalid_argument&) {
            outcome = "not a capture";
        }
    });
    return failure.empty() ? outcome : failure;
}

// Judges one damaged file. The guard is created before the conversion and read after it, so the
// bound covers what the conversion allocates; the caller has already built the file by then. The
// label in what is the only clue to which cut or bit failed.
void expect_sound(const bytes_t& file, const std::string& what)
{
    const ::vantor::testing::allocation_guard_t guard;
    const std::string outcome = run(file);
    EXPECT_TRUE(outcome == "converted" || outcome == "not a capture" || is_known_failure(outcome))
        << what << ": " << outcome;
    EXPECT_LT(guard.largest_allocation(), ::vantor::testing::allocation_guard_default_bound) << what;
}

struct damage_subject_t {
    const char* name;
    capture_description_t capture;
};

// Gives the three store layouts that the damage is applied to, varying byte order and word size
// between them. The first keeps the store that full_capture provides. For the other two, a store
// with one record of each type is written in the capture's own layout and then placed as linear or
// circular.
std::vector<damage_subject_t> subjects()
{
    std::vector<damage_subject_t> all;
    all.push_back({"generic LE64", full_capture(byte_order_t::little_endian, true)});
    damage_subject_t linear{"linear BE32", full_capture(byte_order_t::big_endian, false)};
    {
        store_writer_t store(layout_of(linear.capture));
        for (const record_t& record : one_record_of_each_type()) {
            store.record(record);
        }
        place_linear(linear.capture, store, 5, 7);
    }
    all.push_back(linear);
    damage_subject_t circular{"circular LE32", full_capture(byte_order_t::little_endian, false)};
    {
        store_writer_t store(layout_of(circular.capture));
        for (const record_t& record : one_record_of_each_type()) {
            store.record(record);
        }
        // The ring wraps inside the store.
        place_circular(circular.capture, store, 400, 4000 + 250);
    }
    all.push_back(circular);
    return all;
}

TEST(hoskel_damage, the_guard_sees_a_large_allocation)
{
    // If the guard saw no allocations, the upper bounds checked in the other tests would hold
    // whatever the conversion did. This proves that it is active and that one byte over the bound
    // is reported as such.
    ASSERT_TRUE(::vantor::testing::allocation_guard_t::available());
    const ::vantor::testing::allocation_guard_t guard;
    const std::unique_ptr<char[]> large(new char[::vantor::testing::allocation_guard_default_bound + 1]);
    EXPECT_GE(guard.largest_allocation(), ::vantor::testing::allocation_guard_default_bound + 1);
}

TEST(hoskel_damage, the_subjects_convert_whole)
{
    // Baseline for the damage tests: they accept known failures, so a subject that failed even
    // when undamaged would go unnoticed there.
    for (const damage_subject_t& subject : subjects()) {
        const bytes_t file = render_capture(subject.capture);
        const conversion_t result = convert(file);
        EXPECT_GE(result.records.size(), 9u) << subject.name;
    }
}

// Every byte, so every record boundary and every byte of the header and of
// each record.
TEST(hoskel_damage, cut_at_every_byte)
{
    for (const damage_subject_t& subject : subjects()) {
        SCOPED_TRACE(subject.name);
        const bytes_t file = render_capture(subject.capture);
        // Starts with the empty file and stops one byte short of the whole one, which
        // the_subjects_convert_whole covers. Each cut is a separate copy, so the work grows with
        // the square of the file size; keep the subjects small.
        for (std::size_t size = 0; size < file.size(); ++size) {
            const bytes_t cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
            expect_sound(cut, "cut at " + std::to_string(size));
        }
    }
}

TEST(hoskel_damage, flip_every_bit)
{
    for (const damage_subject_t& subject : subjects()) {
        SCOPED_TRACE(subject.name);
        const bytes_t file = render_capture(subject.capture);
        for (std::size_t bit = 0; bit < 8 * file.size(); ++bit) {
            // A fresh copy for each bit, so that exactly one bit differs from the sound file. Bits
            // count from the lowest of each byte: bit 13 is byte 1 with mask 0x20.
            bytes_t flipped = file;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            expect_sound(flipped, "bit " + std::to_string(bit));
            // The expectations do not stop the test, so without this a single fault could be
            // reported for thousands of bits. The return also skips the remaining subjects.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(hoskel_damage, a_generic_store_cut_at_a_record_boundary_converts_the_records_before_the_cut)
{
    capture_description_t capture = full_capture(byte_order_t::big_endian, true);
    store_writer_t store(layout_of(capture));
    // Records whose decoding needs no state of other records.
    for (std::uint64_t i = 0; i < 12; ++i) {
        // Timestamps fall from 500 to 423 as the records are written, so the sorted index is the
        // reverse of store order and each longer cut puts its new record at the front.
        store.record({.type = 7, .core = static_cast<std::uint32_t>(i % 3), .timestamp = 500 - 7 * i, .pc = i});
        if (i % 4 == 1) {
            // Skipped areas follow records 1, 5 and 9, so some cuts fall after an item that must
            // add nothing to the index.
            store.skip(3);
        }
    }
    place_generic(capture, store);
    const bytes_t file = render_capture(capture);
    // The store is the last part of the file, so its size taken from the end gives where the
    // header stops.
    const std::size_t header_end = file.size() - capture.store.size();
    const conversion_t whole = convert(file);

    std::size_t boundary = header_end;
    std::vector<recordbuffer::timestamp_index_entry_t> before_cut;
    // Item n cuts the file after the first n items: 0 leaves the header alone, and the last round,
    // where item equals the count, is the whole file. That is why the loop includes the upper
    // bound and has to leave before items() is read at that index.
    for (std::size_t item = 0; item <= store.items().size(); ++item) {
        const bytes_t cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(boundary));
        const conversion_t result = convert(cut);
        std::vector<recordbuffer::timestamp_index_entry_t> expected = before_cut;
        // Entries are gathered in store order, while the conversion returns them by timestamp and
        // then offset, so the expected list needs the same order.
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return a.timestamp < b.timestamp || (a.timestamp == b.timestamp && a.offset < b.offset);
        });
        EXPECT_EQ(result.index, expected) << "cut after item " << item;
        EXPECT_EQ(result.records.size(), expected.size());
        if (item == store.items().size()) {
            break;
        }
        // The whole store's entry for this item, if it is a record.
        const std::uint64_t body_offset = boundary - header_end + 8;
        // An index entry's offset points at the record's body, just past its 8-byte length word:
        // the first item starts at 0 and is looked up at 8. A skipped area has no entry in the
        // index, so nothing is found and the expected list stays as it was.
        for (const auto& entry : whole.index) {
            if (entry.offset == body_offset) {
                before_cut.push_back(entry);
            }
        }
        // Moves on by the full size of the item, so the next cut again falls exactly between two
        // items.
        boundary += store.items()[item].size();
    }
}

// The whole conversion, into a database on disk, of cuts every 64 bytes of
// the store and of one bit in 601 flipped (the suites above take every byte
// and bit of the format layer; this one writes files per run): each
// converts or fails with a known error, leaves no state.xml when it fails,
// and leaves hoskel.raw as it was.
TEST(hoskel_damage, damaged_captures_through_the_whole_conversion)
{
    const auto convert_on_disk = [](const bytes_t& file, const std::string& what) {
        // New files for each run, so that a state.xml left by an earlier conversion can't be
        // mistaken for one written by this one.
        capture_files_t files;
        files.write_capture(file);
        std::vector<std::string> samples;
        const cancellation_predicate_t cancel;
        recording_step_progress_t progress;
        std::string result;
        std::string failure;
        {
            // The inner scope ends the guard before the capture is read back below, so only the
            // conversion itself is measured.
            const ::vantor::testing::allocation_guard_t guard;
            failure = failure_of([&] {
                result = std::to_string(static_cast<int>(
                    capture::db_generation_main(files.layout, progress, cancel, recording_backtraces(samples))));
            });
            EXPECT_LT(guard.largest_allocation(), ::vantor::testing::allocation_guard_default_bound) << what;
        }
        // A thrown failure takes the place of the returned code. A result of 0 is success and
        // requires state.xml; a result of 2 or a known failure text requires that it is absent.
        const std::string outcome = failure.empty() ? result : failure;
        if (outcome == "0") {
            EXPECT_TRUE(files.has("state.xml")) << what;
        } else {
            EXPECT_TRUE(outcome == "2" || is_known_failure(outcome)) << what << ": " << outcome;
            EXPECT_FALSE(files.has("state.xml")) << what;
        }
        // Reads the capture back and compares it byte for byte, after success and failure alike,
        // since the conversion may not alter its input.
        std::ifstream in(files.layout.root / "hoskel.raw", std::ios::binary);
        EXPECT_EQ(bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), file) << what;
    };
    for (const damage_subject_t& subject : subjects()) {
        SCOPED_TRACE(subject.name);
        const bytes_t file = render_capture(subject.capture);
        const std::size_t header_end = file.size() - subject.capture.store.size();
        // The first cut keeps the header and no store at all; the following ones keep 64 more
        // bytes each time.
        for (std::size_t size = header_end; size < file.size(); size += 64) {
            convert_on_disk(bytes_t(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)),
                            "cut at " + std::to_string(size));
        }
        // 601 is 75 bytes and one bit, so successive flips also move through the bit positions:
        // byte 0 bit 0, byte 75 bit 1, byte 150 bit 2. A multiple of 8 would hit the same bit of
        // each byte it reached.
        for (std::size_t bit = 0; bit < 8 * file.size(); bit += 601) {
            bytes_t flipped = file;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            convert_on_disk(flipped, "bit " + std::to_string(bit));
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

} // namespace
} // namespace vantor::hoskel::testing
