/*
 * Runs the jitdump parser on files built by the jitdump writer, mostly in both byte orders, and
 * compares the map, warnings and debug records with exact values. Sound files show how loads,
 * moves and debug information become entries. damage_cases() and damaged_headers() supply broken
 * files, which are read together with a sound one to show that damage stays within its file. Some
 * tests call the decoders directly on bytes, without building a map.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "assertion_text.hpp"
#include "elfdwarf/file.hpp"
#include "jitdump/jitdump.hpp"
#include "jitdump_test_support.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::jitdump {
namespace {

using namespace testing;

constexpr byte_order_t both_orders[] = {byte_order_t::little_endian, byte_order_t::big_endian};

const char* order_name(byte_order_t order)
{
    return order == byte_order_t::big_endian ? "big-endian" : "little-endian";
}

// A file with every record kind: loads with debug and extra debug
// information, a move, unwinding data, an unknown record, then a close
// followed by a load that must never be read.
enc::bytes_t every_record_kind(byte_order_t order, std::uint32_t version)
{
    enc::file_header_t header;
    header.version = version;
    header.elf_mach = enc::elf_mach_aarch64;
    header.pid = 1234;
    header.timestamp = 99;
    header.flags = 1;
    enc::jitdump_writer_t file(order, header);
    // Both debug records come before the load at their address. The test expects them on that
    // load's entry and no debug information on the second load.
    file.debug_info(10, {.code_addr = 0x1000, .entries = {{0x1000, 3, 0, "a.js"}, {0x1008, 4, 2, "b.js"}}});
    file.extra_debug_info(10, {.code_addr = 0x1000, .entries = {{0x1008, 40, 0, "inner.js"}}});
    file.code_load(10, load(7, 0x1000, 16, "JS:*first", 1));
    file.unwinding_info(11, {.eh_frame_hdr_size = 4, .mapped_size = 8, .data = {1, 2, 3, 4, 5, 6, 7, 8}});
    file.code_load(12, load(7, 0x2000, 8, "JS:~second", 2));
    file.record(0x77, 13, {0xAA, 0xBB});
    // The moved region starts 4 bytes into the first load and ends 4 bytes past it: 0x1004 + 16 is
    // 0x1014, while the load ends at 0x1010.
    file.code_move(14, {.pid = 7,
                        .tid = 8,
                        .vma = 0x3000,
                        .old_code_addr = 0x1004,
                        .new_code_addr = 0x3000,
                        .code_size = 16,
                        .code_index = 3});
    file.code_close(15);
    file.code_load(16, load(7, 0x4000, 4, "after close"));
    return file.bytes();
}

TEST(jitdump_parser, every_record_kind_in_either_byte_order_and_version)
{
    for (const std::uint32_t version : {1u, 2u}) {
        // Holds the entries of the little-endian pass, which comes first in both_orders, for the
        // big-endian pass of the same version to compare with.
        std::vector<entry_value_t> little;
        for (const byte_order_t order : both_orders) {
            SCOPED_TRACE(std::string(order_name(order)) + " version " + std::to_string(version));
            const parse_result_t parsed = parse_files({every_record_kind(order, version)});
            EXPECT_TRUE(parsed.warnings.empty());
            ASSERT_EQ(parsed.debug_records.size(), 1u);
            // An unknown record is noted here and is no warning. The size includes the 16-byte
            // record header: 16 + 2 payload bytes make 18.
            EXPECT_EQ(parsed.debug_records[0], "Unrecognized jitdump record [id: 0x77 - size: 18 - timestamp: 13].");

            const std::vector<entry_value_t> entries = entries_of(parsed.map);
            // Two loads and the move; the load behind the close record is not among them.
            ASSERT_EQ(entries.size(), 3u);
            const entry_value_t& first = entries[0];
            EXPECT_EQ(first.name, "JS:*first");
            EXPECT_EQ(first.code, load(7, 0x1000, 16, "").code);
            EXPECT_EQ(first.timestamp, 10u);
            EXPECT_EQ(first.vma, 0x1000u);
            EXPECT_EQ(first.code_addr, 0x1000u);
            EXPECT_EQ(first.code_size, 16u);
            EXPECT_EQ(first.code_index, 1u);
            EXPECT_EQ(first.pid, 7u);
            EXPECT_EQ(first.tid, 8u);
            EXPECT_EQ(first.elf_mach, enc::elf_mach_aarch64);
            ASSERT_TRUE(first.debug_info);
            EXPECT_EQ(first.debug_info->first, 0x1000u);
            EXPECT_EQ(first.debug_info->second,
                      (std::vector<debug_entry_value_t>{{0x1000, 3, 0, "a.js"}, {0x1008, 4, 2, "b.js"}}));
            ASSERT_TRUE(first.extra_debug_info);
            EXPECT_EQ(first.extra_debug_info->second, (std::vector<debug_entry_value_t>{{0x1008, 40, 0, "inner.js"}}));
            EXPECT_EQ(entries[1].name, "JS:~second");
            EXPECT_FALSE(entries[1].debug_info);

            // The move copies the region it starts in, debug information
            // included, to its new place and index.
            entry_value_t moved = first;
            // Name, code, code size, process and debug information stay those of the first load.
            // The fields set here are the ones a move changes.
            moved.uid = 2;
            moved.timestamp = 14;
            moved.vma = moved.code_addr = 0x3000;
            moved.code_index = 3;
            EXPECT_EQ(entries[2], moved);
            // The name is also found under the index that the move brought with it.
            EXPECT_EQ(parsed.map.find_code_name(3), "JS:*first");

            // 14 is the move's own timestamp: an entry answers from that very time on, not just
            // after it.
            const jitted_code_entry_t* found = parsed.map.lookup_code_entry(7, 14, 0x3000);
            ASSERT_NE(found, nullptr);
            // Checked on the entry itself, because the values from entries_of() must be equal for
            // both byte orders and so cannot carry this flag.
            EXPECT_EQ(found->byte_swapped, order == byte_order_t::big_endian ? 1 : 0);
            if (order == byte_order_t::little_endian) {
                little = entries;
            } else {
                EXPECT_EQ(entries, little);
            }
        }
    }
}

TEST(jitdump_parser, file_headers_decode_in_their_byte_order)
{
    for (const byte_order_t order : both_orders) {
        const enc::bytes_t bytes = every_record_kind(order, 2);
        EXPECT_EQ(bytes[0], order == byte_order_t::big_endian ? 0x4A : 0x44);
        // The reader sees exactly the header's bytes, and the offset check below shows that
        // decoding consumes all of them.
        byte_buffer_reader_t reader(byte_span_t(bytes).first(file_header_size));
        const jitdump_file_header_t header = decode_file_header(reader);
        const bool swapped = order == byte_order_t::big_endian;
        EXPECT_EQ(header, (jitdump_file_header_t{swapped ? jitdump_magic_byte_swapped : jitdump_magic, 2, 40,
                                                 enc::elf_mach_aarch64, 1234, 99, 1, swapped}));
        // The reader was made without naming an order. Decoding the header must leave it in the
        // file's order, so that what is read next is decoded correctly.
        EXPECT_EQ(reader.byte_order(), order);
        EXPECT_EQ(reader.offset(), file_header_size);
    }
}

// How one file is damaged after a sound load (timestamp 1); a sound load
// after the damage must never become an entry.
struct damage_case_t {
    const char* name;
    std::function<void(enc::jitdump_writer_t&)> damage;
    // The complete text expected, including the common beginning, since the test compares whole
    // strings.
    std::string warning;
    // The damage is the file's last bytes.
    bool at_end = false;
};

// The header is changed before the writer exists, because the writer takes it in its constructor.
enc::bytes_t header_with(byte_order_t order, std::function<void(enc::file_header_t&)> change)
{
    enc::file_header_t header;
    change(header);
    return enc::jitdump_writer_t(order, header).bytes();
}

// A beginning that the particular error follows, whereas skipped is a complete warning used by
// itself.
const std::string& invalid = invalid_file_warning;
const std::string& skipped = skipped_file_warning;

// Lambdas that use payload or one of the local records capture by value, because they run after
// this function has returned.
std::vector<damage_case_t> damage_cases(byte_order_t order)
{
    // Gives a case the raw payload in the right byte order, so that it can cut or extend the bytes
    // before making a record of them.
    const auto payload = [order](auto make, const auto& record) { return make(order, record); };
    enc::code_load_t unterminated = load(1, 0x100, 4, "name");
    unterminated.name_terminated = false;
    // With no code behind it the name ends the payload, so no later zero byte can pass for its
    // terminator.
    unterminated.code.clear();
    enc::code_load_t long_code = load(1, 0x100, 4, "name");
    // One more than the 4 bytes of code that the payload holds.
    long_code.code_size = 5;
    return {
        {"record total_size below 16", [](auto& f) { f.record(0, 2, {}, 15); },
         invalid + "Error, invalid jitdump record header, corrupt jitdump file."},
        {"total_size 0xFFFFFFFF", [](auto& f) { f.record(0, 2, enc::bytes_t(64), 0xFFFFFFFF); },
         invalid + "Error, invalid jitdump record, required data is not present."},
        {"truncated last record",
         [=](auto& f) {
             // The total size still counts the whole payload while its last byte is left out, so
             // the record claims one byte more than the file has.
             enc::bytes_t body = payload(enc::code_load_payload, load(1, 0x200, 8, "cut"));
             f.record(0, 2, {body.begin(), body.end() - 1}, static_cast<std::uint32_t>(16 + body.size()));
         },
         invalid + "Error, invalid jitdump record, required data is not present.", true},
        {"fewer than 16 bytes for a record header", [](auto& f) { f.raw(enc::bytes_t(15)); }, skipped, true},
        {"load payload empty", [](auto& f) { f.record(0, 2, {}); },
         invalid + "Jitdump load record length less than minimum"},
        {"load name without NUL", [=](auto& f) { f.record(0, 2, payload(enc::code_load_payload, unterminated)); },
         invalid + "String not null terminated"},
        {"load code past the payload", [=](auto& f) { f.record(0, 2, payload(enc::code_load_payload, long_code)); },
         invalid + "Jitdump load record code size invalid"},
        {"move payload of 47 bytes", [](auto& f) { f.record(1, 2, enc::bytes_t(47)); },
         invalid + "Jitdump move record length does not equal expected length"},
        {"move payload of 49 bytes", [](auto& f) { f.record(1, 2, enc::bytes_t(49)); },
         invalid + "Jitdump move record length does not equal expected length"},
        {"move of unknown code",
         [](auto& f) { f.code_move(2, {.pid = 42, .old_code_addr = 32512, .new_code_addr = 0x9000}); },
         invalid + "Received JIT_CODE_MOVE for non-existent code at address 0x7f00 for pid 42, timestamp 2"},
        {"debug info of 31 bytes", [](auto& f) { f.record(2, 2, enc::bytes_t(31)); },
         invalid + "Jitdump debug info record length less than minimum"},
        {"extra debug info of 31 bytes", [](auto& f) { f.record(0xFFFFFFFF, 2, enc::bytes_t(31)); },
         invalid + "Jitdump extra debug info record length less than minimum"},
        {"debug entry without room for its name",
         [=](auto& f) {
             // Entries start at byte 16, and an entry has 16 bytes of numbers before its name.
             // Cutting at 32 therefore ends the payload exactly where the name should begin.
             enc::bytes_t body = payload(enc::debug_info_payload, enc::debug_info_t{.nr_entry = 1});
             body.resize(32);
             f.record(2, 2, body);
         },
         invalid + "String not null terminated"},
        {"nr_entry 2^60",
         [=](auto& f) {
             // One entry is present while the count asks for 2^60. Besides the warning, the test's
             // allocation limit would catch a reader that reserves room for the claimed count.
             f.debug_info(2, {.code_addr = 0x100, .nr_entry = std::uint64_t{1} << 60, .entries = {{0x100, 1, 0, "x"}}});
         },
         skipped},
        {"nr_entry past the payload inside an entry",
         [=](auto& f) {
             enc::bytes_t body =
                 payload(enc::debug_info_payload, enc::debug_info_t{.nr_entry = 2, .entries = {{0x100, 1, 0, "x"}}});
             // The 8 added bytes begin the second entry that the count promises, but are too few
             // for its 16 bytes of numbers.
             body.resize(body.size() + 8);
             f.record(2, 2, body);
         },
         skipped},
        {"unwinding payload of 23 bytes", [](auto& f) { f.record(4, 2, enc::bytes_t(23)); },
         invalid + "Jitdump unwinding record length less than minimum"},
        {"unwinding data shorter than its header",
         [](auto& f) { f.unwinding_info(2, {.eh_frame_hdr_size = 9, .data = enc::bytes_t(8)}); },
         invalid + "Jitdump unwinding record invalid"},
        {"unwinding data past the payload",
         [](auto& f) { f.unwinding_info(2, {.unwinding_size = 9, .data = enc::bytes_t(8)}); },
         invalid + "Jitdump unwinding record invalid"},
    };
}

std::vector<std::pair<std::string, enc::bytes_t>> damaged_headers(byte_order_t order)
{
    // A writer without records gives the 40-byte file header, so removing one byte makes the
    // longest file that is still too short.
    enc::bytes_t short_header = enc::jitdump_writer_t(order).bytes();
    short_header.pop_back();
    return {
        {"empty file", {}},
        {"39 bytes", short_header},
        {"magic in neither order", header_with(order, [](auto& h) { h.magic = 0x4A695445; })},
        {"version 0", header_with(order, [](auto& h) { h.version = 0; })},
        {"version 3", header_with(order, [](auto& h) { h.version = 3; })},
        {"header total_size 48", header_with(order, [](auto& h) { h.total_size = 48; })},
    };
}

// Every damage gives its warning verbatim; what came before it in the file
// still becomes entries, nothing after it does, and the next file is read.
TEST(jitdump_parser, each_damage_gives_its_warning_and_keeps_what_came_before)
{
    // Uses pid 9, apart from the damaged file's pid 1, so its entry cannot come from or replace
    // code of that file.
    const enc::bytes_t next_file = enc::jitdump_writer_t().code_load(5, load(9, 0x9000, 4, "next file")).bytes();
    for (const byte_order_t order : both_orders) {
        for (const damage_case_t& c : damage_cases(order)) {
            SCOPED_TRACE(std::string(order_name(order)) + ": " + c.name);
            enc::jitdump_writer_t file(order);
            file.code_load(1, load(1, 0x100, 4, "before"));
            c.damage(file);
            // When the damage is a lack of bytes, a further record would supply them and turn the
            // case into a different one.
            if (!c.at_end) {
                file.code_load(3, load(1, 0x400, 4, "after"));
            }

            vantor::testing::allocation_guard_t guard;
            const parse_result_t parsed = parse_files({file.bytes(), next_file});
            EXPECT_EQ(parsed.warnings, std::vector<std::string>{c.warning});
            EXPECT_EQ(names_of(parsed.map), (std::vector<std::string>{"before", "next file"}));
            if (vantor::testing::allocation_guard_t::available()) {
                // The files here are far smaller than 1 MiB, so an allocation made from a claimed
                // 0xFFFFFFFF bytes or 2^60 entries stands out.
                EXPECT_LT(guard.largest_allocation(), std::size_t{1} << 20);
            }
        }
        for (const auto& [name, bytes] : damaged_headers(order)) {
            SCOPED_TRACE(std::string(order_name(order)) + ": " + name);
            // The text is chosen by the case's name, so renaming a case can change what is
            // expected. The last branch is for the two files too short to hold a header.
            const std::string expected =
                name == "magic in neither order" ? "Error, incorrect jitdump magic, not a jitdump file."
                : name.starts_with("version") || name.starts_with("header") ? "Error, not a jitdump file."
                                                                            : "Error, invalid jitdump file.";
            const parse_result_t parsed = parse_files({bytes, next_file});
            EXPECT_EQ(parsed.warnings, std::vector<std::string>{invalid + expected});
            // A bad header costs the whole file, unlike a bad record, which leaves the entries
            // before it.
            EXPECT_EQ(names_of(parsed.map), std::vector<std::string>{"next file"});
        }
    }
}

TEST(jitdump_parser, edge_records_are_read_as_the_format_allows)
{
    enc::code_load_t empty_code = load(1, 0x100, 0, "empty");
    enc::jitdump_writer_t sound;
    sound.record(0x1234, 1, {});          // unknown, empty payload: skipped
    sound.record(2, 2, enc::bytes_t(32)); // nr_entry 0 in exactly 32 bytes
    sound.code_load(3, empty_code);       // the name ends the payload
    sound.code_close(4);
    sound.raw(enc::bytes_t(7, 0xEE)); // never read
    // The second file is a header without any record. That is sound: it gives no warning and is
    // still counted among the map's files below.
    const parse_result_t read = parse_files({sound.bytes(), enc::jitdump_writer_t().bytes()});
    EXPECT_TRUE(read.warnings.empty());
    EXPECT_EQ(read.debug_records,
              std::vector<std::string>{"Unrecognized jitdump record [id: 0x1234 - size: 16 - timestamp: 1]."});
    const std::vector<entry_value_t> entries = entries_of(read.map);
    ASSERT_EQ(entries.size(), 1u);
    // A load without code is kept as an entry although no address lies in it.
    EXPECT_TRUE(entries[0].code.empty());
    EXPECT_EQ(entries[0].name, "empty");
    EXPECT_EQ(read.map.files().size(), 2u);
}

TEST(jitdump_parser, empty_and_unreadable_sets)
{
    EXPECT_TRUE(parse_jitdump_files({}).timelines().empty());

    // Three different failures, an empty file, a short header and an unknown version, give one
    // warning each; with no sound file left the result is still a map, without timelines.
    const parse_result_t all_invalid =
        parse_files({{}, enc::bytes_t(10), header_with(byte_order_t::little_endian, [](auto& h) { h.version = 9; })});
    EXPECT_EQ(all_invalid.warnings.size(), 3u);
    EXPECT_TRUE(all_invalid.map.timelines().empty());

    const temporary_directory_t directory;
    // A missing path or a directory breaks a precondition of the call, so it fails an assertion
    // where damaged content would give a warning. The expected text is the condition as written in
    // the source, so rewording that condition means changing it here too.
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { (void)parse_jitdump_files({directory / "missing.dump"}); }),
              "boost::filesystem::exists(path) && boost::filesystem::is_regular_file(path)");
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { (void)parse_jitdump_files({directory.path()}); }),
              "boost::filesystem::exists(path) && boost::filesystem::is_regular_file(path)");
}

// sysfs attributes are regular files of a page that refuse mmap.
TEST(jitdump_parser, a_file_that_cannot_be_mapped_fails_the_whole_read)
{
    const std::filesystem::path unmappable = "/sys/kernel/mm/transparent_hugepage/enabled";
    // The attribute is absent on some systems, for instance where sysfs is not mounted, and the
    // test is then skipped.
    if (!std::filesystem::is_regular_file(unmappable)) {
        GTEST_SKIP() << unmappable << " is not here";
    }
    // A mapping failure is thrown to the caller and does not become a warning for one file.
    EXPECT_THROW((void)parse_jitdump_files({unmappable}), elfdwarf::exception_t);
}

// The decoders alone, over exactly one payload.
TEST(jitdump_decoders, payload_reads_stay_inside_the_payload)
{
    // Seven different values reveal two fields read in the wrong order, and the big-endian payload
    // reveals a field decoded in the wrong byte order.
    const enc::bytes_t move = enc::code_move_payload(byte_order_t::big_endian, {1, 2, 3, 4, 5, 6, 7});
    byte_buffer_reader_t reader(move, byte_order_t::big_endian);
    EXPECT_EQ(decode_code_move(reader), (code_move_record_t{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(reader.remaining(), 0u);

    const enc::bytes_t entries = enc::debug_info_payload(byte_order_t::little_endian,
                                                         {.code_addr = 5, .entries = {{1, 2, 3, "f"}, {4, 5, 6, ""}}});
    byte_buffer_reader_t entry_reader(entries);
    // Skips the code address and the entry count, 8 bytes each, which come before the entries.
    entry_reader.set_offset(16);
    EXPECT_EQ(decode_debug_entry(entry_reader), (debug_entry_t{1, 2, 3, "f"}));
    // An empty name still takes up its NUL byte; the check for no remaining bytes shows that it
    // was consumed.
    EXPECT_EQ(decode_debug_entry(entry_reader), (debug_entry_t{4, 5, 6, ""}));
    EXPECT_EQ(entry_reader.remaining(), 0u);

    // An id of 0, a total size of 16 and then 3 of the timestamp's 8 bytes. The last read would
    // pass the end of the buffer, so the reader's bounds assertion stops it.
    const enc::bytes_t header = {0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0};
    byte_buffer_reader_t short_header(header);
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { (void)decode_record_header(short_header); }),
              "(offset + 8) <= buffer.size()");
}

} // namespace
} // namespace vantor::jitdump
