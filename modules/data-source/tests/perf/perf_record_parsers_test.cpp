/*
 * Checks the parsers that read one perf record word by word, and the little-endian variant for
 * read_format. Most tests pack a list of words, open a word reader over it and compare the parsed
 * value, the failure and the number of words left. The last matters as much as the value, because
 * the parsers run one after another on the same reader and a wrong count would misplace the next
 * field. Two limits are kept apart: the record's own word count and the end of the bytes below it.
 * Oversized counts must fail before memory is reserved for them.
 */
#include "data-source/perf/codec/perf_record_parsers.hpp"
#include "data-source/perf/codec/read_format_le.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/allocation_guard.hpp"
#include "testing/byte_cursor.hpp"
#include "testing/codec_failure.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ds::perf {
namespace {

using testing::byte_cursor_t;
using testing::codec_failure_of;
using testing::codec_failure_t;
using testing::perf_words_t;

// One record's words after its header, packed as a frame holds them. The
// reader gets the record's whole word count, header included.
struct packed_record_t {
    // Takes the words without the header, so words_left adds one for it. The optional extra bytes
    // are zeros placed behind the record and are not counted in it.
    explicit packed_record_t(const perf_words_t& words_after_header, std::uint64_t extra_bytes_after = 0)
        : bytes(testing::pack_perf_words(words_after_header))
    {
        bytes.resize(bytes.size() + extra_bytes_after, 0);
        // The cursor points into the vector's storage, so it can be set only after the resize,
        // which may move that storage.
        cursor = byte_cursor_t(bytes);
        words_left = words_after_header.size() + 1;
    }

    // The reader moves this struct's cursor while it reads, so the record has to outlive it.
    perf_record_word_reader_t<byte_cursor_t> reader() { return {cursor, words_left}; }
    std::size_t consumed() const { return static_cast<std::size_t>(cursor.cursor - bytes.data()); }

    std::vector<std::uint8_t> bytes;
    byte_cursor_t cursor;
    std::uint64_t words_left;
};

// The failure for a record whose own word count runs out. Code and label are both compared, which
// separates it from the cursor running out of bytes.
const codec_failure_t record_too_short{2, "perf-record-parser"};

TEST(perf_record_word_reader, reads_words_within_the_record_and_then_fails)
{
    packed_record_t record({5, ~0ull});
    auto reader = record.reader();
    EXPECT_EQ(reader.unread_words(), 2u);
    EXPECT_EQ(reader.read_word(), 5u);
    EXPECT_EQ(reader.read_word(), ~0ull);
    EXPECT_FALSE(reader.has_word());
    EXPECT_EQ(codec_failure_of([&] { reader.read_word(); }), record_too_short);

    // A size below 8 leaves nothing to read.
    for (const std::uint64_t words_left : {0u, 1u}) {
        // Counts of 0 and 1 both mean no payload. Zero is the delicate one, as taking the header
        // off an unsigned 0 would wrap to a huge number of unread words.
        perf_record_word_reader_t<byte_cursor_t> empty(record.cursor, words_left);
        EXPECT_EQ(empty.unread_words(), 0u);
        EXPECT_EQ(codec_failure_of([&] { empty.read_word(); }), record_too_short);
    }
}

TEST(perf_record_word_reader, a_size_overrunning_the_block_fails_at_the_blocks_end)
{
    const std::vector<std::uint8_t> bytes = testing::pack_perf_words(perf_words_t{1, 2});
    byte_cursor_t cursor(bytes);
    perf_record_word_reader_t<byte_cursor_t> reader(cursor, 10); // claims 9 words after the header
    // Two of the nine claimed words exist. Both are skipped, then the third read fails in the
    // cursor, so the label is that of the record value and not the record parser's, although the
    // code is 2 in both.
    EXPECT_EQ(codec_failure_of([&] { reader.skip_rest(); }), (codec_failure_t{2, "perf_data.record.value"}));
    EXPECT_EQ(cursor.cursor, bytes.data() + bytes.size());
}

TEST(parse_packed_string, stops_after_the_word_with_the_first_zero_byte)
{
    struct case_t {
        const char* name;
        perf_words_t words;
        std::string text;
        std::uint64_t words_left_after;
    };
    const std::uint64_t abcd = 0x0000'0000'6463'6261ull;     // "abcd" and four zeros
    const std::uint64_t abcdefgh = 0x6867'6665'6463'6261ull; // eight characters
    // Eight characters fill a word without a zero, so the terminator needs a word of its own:
    // abcdefgh and 0 are consumed and one of three words remains. In 0x6100 the lowest byte, first
    // in memory, is zero, so the text is empty even though an 'a' follows, and the word is still
    // used up.
    const case_t cases[] = {
        {"four characters leave the trailer", {abcd, 0x77, 0x88}, "abcd", 2},
        {"eight characters and a word of zeros", {abcdefgh, 0, 0x77}, "abcdefgh", 1},
        {"no zero byte takes every word", {abcdefgh, abcdefgh}, "abcdefghabcdefgh", 0},
        {"zero in the first byte", {0x6100, 0x77}, "", 1},
        {"no word left", {}, "", 0},
    };
    for (const auto& c : cases) {
        packed_record_t record(c.words);
        auto reader = record.reader();
        EXPECT_EQ(parse_packed_string(reader), c.text) << c.name;
        EXPECT_EQ(reader.unread_words(), c.words_left_after) << c.name;
    }
}

// The read_format edge list for both readers: packed record words and
// little-endian frame bytes.
TEST(parse_read_format, decodes_the_kernel_layouts_and_refuses_the_others)
{
    struct case_t {
        const char* name;
        std::uint64_t read_format;
        perf_words_t words;
        // With this set, a format without an id takes the id passed by the caller instead of
        // failing. The little-endian reader has no such argument and refuses the format.
        bool allow_missing_id;
        perf_read_values_t expected;
        codec_failure_t failure;      // of the packed reader
        codec_failure_t failure_le;   // of the little-endian reader
        std::uint64_t words_consumed; // by the packed reader
    };
    // A refused layout is reported under the label the caller passed in. Running short differs:
    // the packed reader reports the record parser's own label, the little-endian reader again the
    // caller's.
    const codec_failure_t invalid{20, "perf_record_sample"};
    const codec_failure_t invalid_le{20, "proc.record.legacy_keys.read_format"};
    const codec_failure_t short_le{2, "proc.record.legacy_keys.read_format"};
    const codec_failure_t none;
    // Words come as value, times, id, lost, while an expected entry lists id, value, lost. For
    // 0x1C, which is ID, GROUP and LOST, the count 2 is followed by 10, 100, 1, giving {100, 10,
    // 1}, and seven words are used: one count and two entries of three. For 0x07 the words 5,
    // 1000, 900, 42 are value, enabled time, running time and id.
    const case_t cases[] = {
        {"ID|GROUP with no entries", 0x0C, {0}, true, {}, none, none, 1},
        {"GROUP|ID|LOST reads three words an entry",
         0x1C,
         {2, 10, 100, 1, 20, 200, 2},
         true,
         {0, 0, {{100, 10, 1}, {200, 20, 2}}},
         none,
         none,
         7},
        {"times and one counter", 0x07, {5, 1000, 900, 42}, true, {1000, 900, {{42, 5, 0}}}, none, none, 4},
        {"ID and LOST", 0x14, {5, 42, 3}, true, {0, 0, {{42, 5, 3}}}, none, none, 3},
        {"no id: the record's id stands in", 0x00, {5}, true, {0, 0, {{77, 5, 0}}}, none, invalid_le, 1},
        {"no id and none allowed", 0x00, {5}, false, {}, invalid, invalid_le, 1},
        {"LOST alone", 0x10, {5, 3}, false, {}, invalid, invalid_le, 1},
        {"GROUP without ID", 0x08, {1, 5}, true, {}, invalid, invalid_le, 1},
        {"a bit above LOST fails before reading", 0x20, {1}, true, {}, invalid, invalid_le, 0},
        {"an entry cut short", 0x0C, {2, 10, 100, 20}, true, {}, record_too_short, short_le, 4},
        {"no word at all", 0x04, {}, true, {}, record_too_short, short_le, 0},
    };
    for (const auto& c : cases) {
        packed_record_t record(c.words);
        auto reader = record.reader();
        perf_read_values_t values;
        EXPECT_EQ(codec_failure_of([&] {
                      values = parse_read_format("perf_record_sample", c.read_format, 77, c.allow_missing_id, reader);
                  }),
                  c.failure)
            << c.name;
        if (c.failure == none) {
            EXPECT_EQ(values, c.expected) << c.name;
        }
        // Consumption is checked for failures too. An unknown bit is refused with nothing read,
        // while a missing id is noticed after the value has been taken.
        EXPECT_EQ(c.words.size() - reader.unread_words(), c.words_consumed) << c.name;

        // The same words again as plain eight-byte little-endian values, so that both readers are
        // held to one table.
        testing::byte_writer_t le;
        for (const std::uint64_t word : c.words) {
            le.u64(word);
        }
        byte_cursor_t cursor(le.data());
        perf_read_values_t values_le;
        EXPECT_EQ(codec_failure_of([&] {
                      values_le = parse_read_format_le("proc.record.legacy_keys.read_format", c.read_format, cursor);
                  }),
                  c.failure_le)
            << c.name;
        if (c.failure_le == none) {
            EXPECT_EQ(values_le, c.expected) << c.name;
        }
    }
}

TEST(parse_read_format, a_huge_group_count_fails_short_without_a_large_allocation)
{
    // A count of 2^60 entries with two words each comes to 2^64 bytes, which wraps to 0 in 64
    // bits. A size check done on that product would let it through.
    packed_record_t record({std::uint64_t{1} << 60, 1, 2});
    auto reader = record.reader();
    testing::byte_writer_t le;
    le.u64(std::uint64_t{1} << 60).u64(1).u64(2);
    byte_cursor_t cursor(le.data());

    // The guard is created after the inputs, so that it watches the parsing and not the building
    // of the test data.
    testing::allocation_guard_t guard;
    EXPECT_EQ(codec_failure_of([&] { parse_read_format("perf_record_read", 0x0C, 0, true, reader); }),
              record_too_short);
    // There is data for a single entry, so the little-endian reader also runs short, here under
    // the label given in the call.
    EXPECT_EQ(codec_failure_of([&] { parse_read_format_le("legacy", 0x0C, cursor); }), (codec_failure_t{2, "legacy"}));
    EXPECT_LT(guard.largest_allocation(), testing::allocation_guard_default_bound);
}

TEST(parse_sample_raw, takes_the_size_from_the_low_half_and_the_bytes_in_memory_order)
{
    struct case_t {
        const char* name;
        perf_words_t words;
        std::vector<std::uint8_t> bytes;
        codec_failure_t failure;
        std::uint64_t words_left_after;
    };
    // Size 3, then bytes 0xA1 0xA2 0xA3 in the high half of the same word.
    const std::uint64_t size_3 = 0x00A3'A2A1'0000'0003ull;
    // The size takes the low four bytes and the payload starts in the high four. Size 12 is bytes
    // 1 to 4 from this word and 5 to 12 from the next, which fills both exactly.
    const std::uint64_t size_12 = 0x0403'0201'0000'000Cull;
    // One byte more than two words can hold: 13 less the 4 in the first word leaves 9, which needs
    // two further words where one is present.
    const std::uint64_t size_13 = 0x0403'0201'0000'000Dull;
    const std::uint64_t next = 0x0C0B'0A09'0807'0605ull;
    // In the size 13 row one word is still unread after the failure. The shortage is found from
    // the size word, before payload words are taken.
    const case_t cases[] = {
        {"size 0 reads only the size word", {0, 0x77}, {}, {}, 1},
        {"size 3 stays in the first word", {size_3, 0x77}, {0xA1, 0xA2, 0xA3}, {}, 1},
        {"size 12 takes four and eight bytes", {size_12, next, 0x77}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}, 1},
        {"size 13 with two words fails", {size_13, next}, {}, record_too_short, 1},
        {"no word left", {}, {}, record_too_short, 0},
    };
    for (const auto& c : cases) {
        packed_record_t record(c.words);
        auto reader = record.reader();
        std::vector<std::uint8_t> out = {0xEE}; // the payload is appended
        EXPECT_EQ(codec_failure_of([&] { parse_sample_raw(out, reader); }), c.failure) << c.name;
        if (c.failure == codec_failure_t{}) {
            std::vector<std::uint8_t> expected = {0xEE};
            expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
            EXPECT_EQ(out, expected) << c.name;
        }
        EXPECT_EQ(reader.unread_words(), c.words_left_after) << c.name;
    }
}

TEST(parse_sample_raw, a_size_beyond_the_record_fails_before_reserving)
{
    packed_record_t record({0xFFFF'FFF0ull, 1, 2}); // a 3-word record asks for 4 GiB
    auto reader = record.reader();
    std::vector<std::uint8_t> out;
    testing::allocation_guard_t guard;
    // After the four bytes in the size word, this size needs 536,870,910 further words against the
    // 2 that are unread. That comparison has to come before the output buffer grows.
    EXPECT_EQ(codec_failure_of([&] { parse_sample_raw(out, reader); }), record_too_short);
    EXPECT_LT(guard.largest_allocation(), testing::allocation_guard_default_bound);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(reader.unread_words(), 2u); // the size word only
}

TEST(parse_sample_regs, keeps_registers_of_the_arm_layouts_only)
{
    // Each mask bit stands for a register number, and the values follow the abi word in ascending
    // bit order. Here they are registers 30, 31 and 32; in the 32-bit mask 0xC000 they are 14 and
    // 15.
    const std::uint64_t aarch64 = (1ull << 30) | (1ull << 31) | (1ull << 32); // lr, sp, pc
    const std::uint64_t aarch32 = 0xC000;                                     // lr, pc
    const auto abi_64 = static_cast<std::uint64_t>(perf_sample_regs_abi_t::abi_64);
    const auto abi_32 = static_cast<std::uint64_t>(perf_sample_regs_abi_t::abi_32);
    struct case_t {
        const char* name;
        std::uint64_t sample_type;
        std::uint64_t mask;
        perf_words_t words;
        perf_register_values_t expected;
        std::uint64_t words_consumed;
    };
    // Registers that are not kept are still read, or the next field would start at the wrong word:
    // mask 0x1FF has nine bits, so ten words go with the abi word. With abi none no register words
    // follow. The last member of an expected result depends on the mask and not on the abi, so it
    // is true for an abi_32 sample taken with the 64-bit mask.
    const case_t cases[] = {
        {"abi_64 on the AArch64 layout",
         perf_sample_regs_user,
         aarch64,
         {abi_64, 0x30, 0x31, 0x32, 0x77},
         {perf_sample_regs_abi_t::abi_64, {{30, 0x30}, {31, 0x31}, {32, 0x32}}, true},
         4},
        {"abi_32 task on a 64-bit kernel",
         perf_sample_regs_user,
         aarch64,
         {abi_32, 0x30, 0x31, 0x32},
         {perf_sample_regs_abi_t::abi_32, {{30, 0x30}, {31, 0x31}, {32, 0x32}}, true},
         4},
        {"abi_32 on the AArch32 layout",
         perf_sample_regs_user,
         aarch32,
         {abi_32, 0x14, 0x15},
         {perf_sample_regs_abi_t::abi_32, {{14, 0x14}, {15, 0x15}}, false},
         3},
        {"abi_64 with a 32-bit mask reads and drops", perf_sample_regs_user, aarch32, {abi_64, 1, 2, 0x77}, {}, 3},
        {"abi none reads only the abi word", perf_sample_regs_user, aarch64, {0, 0x77}, {}, 1},
        {"a mask of another machine", perf_sample_regs_user, 0x1FF, {abi_64, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 10},
        {"no REGS_USER in the sample_type", perf_sample_ip, aarch64, {abi_64, 1, 2, 3}, {}, 0},
        {"no word left", perf_sample_regs_user, aarch64, {}, {}, 0},
    };
    for (const auto& c : cases) {
        packed_record_t record(c.words);
        auto reader = record.reader();
        // The first argument names the sample_type bit to look for. If the sample lacks it nothing
        // is read, not even the abi word.
        EXPECT_EQ(parse_sample_regs(perf_sample_regs_user, c.sample_type, c.mask, reader), c.expected) << c.name;
        EXPECT_EQ(c.words.size() - reader.unread_words(), c.words_consumed) << c.name;
    }
}

TEST(parse_sample_regs, an_unknown_abi_or_missing_registers_break_the_invariants)
{
    // Returns the text of the failed assertion, or an empty string if parsing went through. Other
    // exceptions pass out of the lambda and fail the test.
    const auto failure = [](const perf_words_t& words, std::uint64_t mask) -> std::string {
        packed_record_t record(words);
        auto reader = record.reader();
        try {
            parse_sample_regs(perf_sample_regs_user, perf_sample_regs_user, mask, reader);
        } catch (const assertion_failure_t& error) {
            return error.what();
        }
        return "";
    };
    // Abi values 0, 1 and 2 are known, so 3 is the first to break the check.
    EXPECT_EQ(failure({3}, 0xC000), "(abi == perf_sample_regs_abi_t::none) || (abi == perf_sample_regs_abi_t::abi_32) "
                                    "|| (abi == perf_sample_regs_abi_t::abi_64)");
    // The abi is 32-bit and the mask asks for two registers, but one value follows. One bit is
    // left over when the words end, which trips an assertion instead of giving the
    // record_too_short failure.
    EXPECT_EQ(failure({1, 5}, 0xC000), "n_bits == 0");
}

} // namespace
} // namespace vantor::ds::perf
