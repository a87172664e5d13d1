// The test support that builds perf records and reads perf.data files: what
// the other tests rely on when they meet bytes no decoder wrote.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data-source/perf/codec/perf_record_parsers.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "testing/byte_cursor.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_data_file.hpp"
#include "testing/perf_record_encoder.hpp"

#include "fixture_bytes.hpp"
#include "temporary_directory.hpp"

namespace vantor::ds::perf {
namespace {

using testing::byte_cursor_t;

// Every sample field the encoder writes, read back in the kernel's order.
TEST(perf_record_encoder, sample_bodies_follow_the_kernels_field_order)
{
    perf_event_attr_t attr;
    // The order of the bits is not the order of the fields. IDENTIFIER, for one, has a higher bit
    // than most of the others but is written first.
    attr.sample_type = perf_sample_identifier | perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_addr |
                       perf_sample_id | perf_sample_stream_id | perf_sample_cpu | perf_sample_period |
                       perf_sample_read | perf_sample_callchain | perf_sample_raw | perf_sample_branch_stack |
                       perf_sample_regs_user;
    // Without GROUP the read block is value, enabled time and id, so the three words 42, 500 and
    // 77. Running time is not selected and stays 0 in the expected values.
    attr.read_format = perf_format_id | perf_format_total_time_enabled;
    attr.sample_regs_user = 0xC000;
    testing::perf_sample_fields_t fields;
    // The kernel writes the same event id into the identifier and id fields, so both are 77.
    fields.identifier = 77;
    fields.ip = 0x1000;
    fields.pid = 5;
    fields.tid = 6;
    fields.time = 123;
    fields.addr = 0x2000;
    fields.id = 77;
    fields.stream_id = 78;
    fields.cpu = 3;
    fields.period = 1000;
    fields.read = {500, 0, {{77, 42, 0}}};
    fields.callchain = {perf_context_kernel, 0xffff'0000'0000'1000ull, perf_context_user, 0x4000};
    // Nine bytes do not end on a word boundary. Four share the word with the size and five go into
    // the next, whose last three bytes are padding that must not show up in the parsed result.
    fields.raw = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    fields.branch_stack = {{0x10, 0x20, 0x30}, {0x40, 0x50, 0x60}};
    fields.regs_user_abi = perf_sample_regs_abi_t::abi_32;
    fields.regs_user = {0x14, 0x15};

    const testing::perf_words_t words = testing::perf_sample_record(attr, fields);
    const auto bytes = testing::pack_perf_words(words);
    byte_cursor_t cursor(bytes);
    // The header is taken straight from the cursor, because the word reader starts behind it. Its
    // low 32 bits are the type, the next 16 misc and the top 16 the record's size in bytes.
    const auto header = static_cast<std::uint64_t>(read_packed_int(perf_record_value_label, cursor));
    EXPECT_EQ(header & 0xFFFF'FFFFu, static_cast<std::uint32_t>(perf_record_type_t::sample));
    EXPECT_EQ(header >> 48, 8 * words.size());
    // The count includes the header just consumed, as the reader expects; it allows one word fewer
    // to be read.
    perf_record_word_reader_t<byte_cursor_t> reader(cursor, words.size());
    // The nine single-word fields in their order on the wire. Process and thread id share one
    // word, and the cpu 3 comes before the period 1000.
    const std::vector<std::uint64_t> fixed = {77, 0x1000, testing::perf_pid_tid_word(5, 6), 123, 0x2000, 77, 78,
                                              3,  1000};
    for (const std::uint64_t expected : fixed) {
        EXPECT_EQ(reader.read_word(), expected);
    }
    // The parser must stop exactly behind the read block, as the next word is taken for the
    // callchain's length.
    EXPECT_EQ(parse_read_format("perf_record_sample", attr.read_format, 77, true, reader), fields.read);
    // The length covers the context markers as well as the addresses, so two of each make 4.
    ASSERT_EQ(reader.read_word(), 4u);
    for (const std::uint64_t entry : fields.callchain) {
        EXPECT_EQ(reader.read_word(), entry);
    }
    std::vector<std::uint8_t> raw;
    parse_sample_raw(raw, reader);
    EXPECT_EQ(raw, fields.raw);
    // The count is in branch entries, and each entry takes three words, so six words follow.
    ASSERT_EQ(reader.read_word(), 2u);
    for (const std::uint64_t word : {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}) {
        EXPECT_EQ(reader.read_word(), static_cast<std::uint64_t>(word));
    }
    EXPECT_EQ(parse_sample_regs(perf_sample_regs_user, attr.sample_type, attr.sample_regs_user, reader),
              (perf_register_values_t{perf_sample_regs_abi_t::abi_32, {{14, 0x14}, {15, 0x15}}, false}));
    // Both limits must be reached together: no words left in the record and no bytes left in the
    // buffer. Leftovers would mean that the encoder wrote something that was not read back.
    EXPECT_FALSE(reader.has_word());
    EXPECT_EQ(cursor.remaining(), 0u);
}

// Gives the reason for a refusal, or an empty string if the bytes were accepted. An accepted file
// then fails the callers' prefix checks, because an empty string starts with none of their texts.
std::string perf_data_error(const std::vector<std::uint8_t>& bytes)
{
    try {
        testing::parse_perf_data(bytes);
    } catch (const testing::perf_data_error_t& error) {
        return error.what();
    }
    return "";
}

// A file-mode header: attributes at 104 (one of 64 + 16 bytes, no ids), data
// after it; with tracing data, the tracing-data feature's section follows.
std::vector<std::uint8_t> perf_data_file(const std::vector<std::uint8_t>& records,
                                         const std::optional<std::vector<std::uint8_t>>& tracing = std::nullopt)
{
    testing::byte_writer_t out;
    // The magic, the header size and the attribute entry size are followed by offset and size
    // pairs for attributes, data and event types. These nine words take 72 bytes, and the four
    // feature words after them bring the header to 104. The attribute entry of 80 bytes then puts
    // the data at 184.
    out.bytes("PERFILE2").u64(104).u64(80).u64(104).u64(80).u64(184).u64(records.size()).u64(0).u64(0);
    // Feature bits are numbered from 0 and tracing data is bit 1, hence the value 2.
    out.u64(tracing ? 2 : 0).u64(0).u64(0).u64(0);
    // The attribute's type and size take 8 of its 64 bytes and 56 zeros fill the rest. The last
    // two words are the empty section of ids.
    out.u32(1).u32(64).bytes(std::vector<std::uint8_t>(56, 0)).u64(0).u64(0);
    out.bytes(records);
    if (tracing) {
        // Behind the data stands a 16-byte offset and size pair, and the tracing data follows it.
        // Without records the pair is at 184 and the tracing data at 200.
        out.u64(184 + records.size() + 16).u64(tracing->size()).bytes(*tracing);
    }
    return out.take();
}

TEST(perf_data_file, keeps_the_kernels_records_and_drops_perfs_own)
{
    testing::byte_writer_t records;
    records.u32(3).u16(0).u16(16).u64(0x1234); // COMM-typed record of two words
    // Types from 64 up belong to the perf tool, not the kernel, so this record has to be dropped
    // and counted.
    records.u32(68).u16(0).u16(8);             // FINISHED_ROUND
    records.u32(9).u16(2).u16(8);              // a header-only SAMPLE
    const auto file = testing::parse_perf_data(perf_data_file(records.data()));
    ASSERT_EQ(file.attributes.size(), 1u);
    EXPECT_EQ(file.attributes[0].attr.type, 1u);
    EXPECT_EQ(file.attributes[0].attr.size, 64u);
    EXPECT_EQ(file.attributes[0].attr_bytes.size(), 64u);
    ASSERT_EQ(file.records.size(), 2u);
    // Offsets count from the start of the file, so the first record is at the start of the data
    // section.
    EXPECT_EQ(file.records[0].file_offset, 184u);
    // The header is kept as the first word: size 16 in the top 16 bits, misc 0, and type 3 in the
    // low half.
    EXPECT_EQ(file.records[0].words(), (std::vector<std::uint64_t>{0x0010'0000'0000'0003ull, 0x1234}));
    EXPECT_EQ(file.records[1].misc, 2u);
    EXPECT_EQ(file.dropped_tool_records, 1u);
}

TEST(perf_data_file, refuses_what_it_cannot_read_with_a_reason)
{
    testing::byte_writer_t pipe;
    // A header size of 16, just the magic and this word, marks a stream without section offsets.
    pipe.bytes("PERFILE2").u64(16);
    testing::byte_writer_t swapped;
    // The magic with its bytes reversed, as a machine of the other byte order would leave it.
    swapped.bytes("2ELIFREP").u64(104);
    testing::byte_writer_t short_record;
    // A size of 4 is smaller than the 8-byte header. Accepting it would put the next record inside
    // this one.
    short_record.u32(3).u16(0).u16(4);
    testing::byte_writer_t past_end;
    // The record claims 32 bytes while the section holds its header and one word, 16 in all. The
    // offset 0xb8 in the messages is 184, the start of the data.
    past_end.u32(3).u16(0).u16(32).u64(1);
    std::vector<std::uint8_t> truncated = perf_data_file({});
    // The file without records is 184 bytes long. Cut to 100, it ends before the attribute
    // section, which the header places from 104 to 184.
    truncated.resize(100);

    struct case_t {
        std::vector<std::uint8_t> bytes;
        std::string starts_with;
    };
    const case_t cases[] = {
        {pipe.data(), "perf.data: a pipe-mode file"},
        {swapped.data(), "perf.data: the file is big-endian"},
        {std::vector<std::uint8_t>{'P', 'E', 'R', 'F', 'F', 'I', 'L', 'E'}, "perf.data: not a perf.data file"},
        {{}, "perf.data: the magic"},
        {truncated, "perf.data: the attribute section"},
        {perf_data_file(short_record.data()), "perf.data: the record at 0xb8 has size 4"},
        {perf_data_file(past_end.data()), "perf.data: the record at 0xb8 has size 32 in a data section of 16"},
    };
    for (const auto& c : cases) {
        const std::string error = perf_data_error(c.bytes);
        EXPECT_TRUE(error.starts_with(c.starts_with)) << error;
    }
}

// The tracing-data section as perf writes it: magic, version, byte order,
// long size, page size, the two headers, ftrace's formats, the event systems.
struct tracing_data_writer_t {
    // The length is given explicitly: three binary bytes and the seven letters of "tracing" make
    // 10. The fields of this struct can be changed one at a time, so that each damaged file has a
    // single fault.
    std::string magic{"\x17\x08\x44tracing", 10};
    std::uint8_t byte_order = 0;
    std::string header_page_name = "header_page";
    std::uint64_t header_event_size = 0; // 0: the text's own

    std::vector<std::uint8_t> bytes() const
    {
        testing::byte_writer_t out;
        out.bytes(magic).text("0.6").u8(byte_order).u8(8).u32(4096);
        // Contents are preceded by their length as a 64-bit number. The lengths here and below are
        // written by hand, so a changed text needs its number changed too.
        out.text(header_page_name).u64(5).bytes("page!");
        const std::string_view event = "\ttype_len : 5 bits\n";
        // An override replaces the stated length and leaves the text alone, so the two can be made
        // to disagree.
        out.text("header_event").u64(header_event_size != 0 ? header_event_size : event.size()).bytes(event);
        out.u32(1).u64(4).bytes("func");
        out.u32(2);
        // A system is its name, the number of its events and then each format with its length:
        // "name: cpu_idle" is 14 bytes and "name: cpu_frequency" is 19.
        out.text("power").u32(2).u64(14).bytes("name: cpu_idle").u64(19).bytes("name: cpu_frequency");
        out.text("sched").u32(1).u64(18).bytes("name: sched_switch");
        out.u32(0).u32(0).u64(0); // kallsyms, printk formats, saved cmdlines
        return out.take();
    }
};

TEST(perf_data_file, reads_the_tracing_data_of_tracepoint_recordings)
{
    const auto file = testing::parse_perf_data_header(perf_data_file({}, tracing_data_writer_t().bytes()));
    ASSERT_TRUE(file.tracing_data);
    EXPECT_EQ(file.tracing_data->header_page, "page!");
    EXPECT_EQ(file.tracing_data->header_event, "\ttype_len : 5 bits\n");
    std::vector<std::string> formats;
    for (const auto& format : file.tracing_data->formats) {
        formats.push_back(format.system + " " + format.text);
    }
    // Formats arrive as one flat list in file order, each with the name of its system. The ftrace
    // format "func" is read past but does not appear in the list.
    EXPECT_EQ(formats, (std::vector<std::string>{"power name: cpu_idle", "power name: cpu_frequency",
                                                 "sched name: sched_switch"}));
    // Without the feature bit the result holds no tracing data, and that is not an error.
    EXPECT_FALSE(testing::parse_perf_data_header(perf_data_file({})).tracing_data);
}

// perf's own recording keeps the texts tracefs gave it, byte for byte.
TEST(perf_data_file, a_real_recordings_tracing_data_is_what_tracefs_holds)
{
    // The recording and the saved tracefs texts are compared byte for byte, so they have to be
    // replaced together.
    const auto directory = ds::fixture_directory("ftrace");
    const auto file = testing::read_perf_data(directory / "sched_switch.perf.data");
    ASSERT_TRUE(file.tracing_data);
    EXPECT_EQ(file.tracing_data->header_page, testing::read_text_file(directory / "events/header_page"));
    EXPECT_EQ(file.tracing_data->header_event, testing::read_text_file(directory / "events/header_event"));
    const auto& formats = file.tracing_data->formats;
    // Checked with ASSERT because the lines below index the first format.
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].system, "sched");
    EXPECT_EQ(formats[0].text, testing::read_text_file(directory / "events/sched/sched_switch/format"));
}

TEST(perf_data_file, refuses_damaged_tracing_data_with_a_reason)
{
    tracing_data_writer_t bad_magic;
    // Index 3 is the first letter after the three binary bytes, the 't' of "tracing".
    bad_magic.magic[3] = 'T';
    tracing_data_writer_t big_endian;
    big_endian.byte_order = 1;
    tracing_data_writer_t misnamed;
    misnamed.header_page_name = "header_pages";
    tracing_data_writer_t too_long;
    // States 2^62 bytes for a text of 19, so the length has to be checked against what remains
    // before it is used.
    too_long.header_event_size = std::uint64_t{1} << 62;
    auto truncated = tracing_data_writer_t().bytes();
    // Forty bytes reach beyond the length of header_page but not to the end of its five bytes of
    // text, so that is the section the message names.
    truncated.resize(40);

    struct case_t {
        std::vector<std::uint8_t> tracing;
        std::string starts_with;
    };
    // Rows whose message contains a position stop at "0x", which leaves the exact offset open. The
    // last row is two bytes long, too short for the ten-byte magic.
    const case_t cases[] = {
        {bad_magic.bytes(), "perf.data: the tracing data does not start with its magic"},
        {big_endian.bytes(), "perf.data: the tracing data is big-endian"},
        {misnamed.bytes(), "perf.data: the tracing data has \"header_pages\" where \"header_page\" belongs"},
        {too_long.bytes(), "perf.data: header_event at 0x"},
        {truncated, "perf.data: header_page at 0x"},
        {{0x17, 0x08}, "perf.data: the tracing data at 0x"},
    };
    for (const auto& c : cases) {
        // The container around the tracing data is well formed in each case, so the refusal has to
        // come from the tracing data itself.
        const std::string error = perf_data_error(perf_data_file({}, c.tracing));
        EXPECT_TRUE(error.starts_with(c.starts_with)) << error;
    }
}

} // namespace
} // namespace vantor::ds::perf
