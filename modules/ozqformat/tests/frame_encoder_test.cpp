// The test encoder's frames read back through the frame readers field by
// field, in the order and widths of the frame format.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data-source/perf/codec/perf_record_parsers.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/codec/frame_readers.hpp"
#include "testing/codec_failure.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ozqformat::codec {
namespace {

using ds::perf::perf_event_attr_t;
using testing::bytes_t;
using testing::codec_failure_of;
using testing::codec_failure_t;

// Takes the byte without asking whether one is left, so it is called only where a frame starts.
std::uint8_t read_type(frame_iterator_t& it)
{
    return *it.cursor++;
}

// A pea body read by the attribute budget, as the frame decoder reads it.
perf_event_attr_t read_pea_body(frame_iterator_t& it, std::uint32_t type, std::uint32_t size)
{
    perf_event_attr_t attr;
    attr.type = type;
    attr.size = size;
    // The size counts the type and size fields themselves, four bytes each and already read by the
    // caller, so it must be at least 8. A size of 64 leaves 56 bytes for the fields below.
    std::uint32_t left = size - 8;
    const auto u64 = [&](std::uint64_t& field, const char* label) {
        // A field that lies beyond the attribute's size comes back without a value and is set to
        // 0, so a short attribute from an older layout still fills the whole struct.
        field = read_attr_u64(it, left, label).value_or(0);
    };
    const auto u32 = [&](std::uint32_t& field, const char* label) {
        field = read_attr_u32(it, left, label).value_or(0);
    };
    const auto u16 = [&](std::uint16_t& field, const char* label) {
        field = read_attr_u16(it, left, label).value_or(0);
    };
    // These calls follow the byte order of the record. Moving one, or changing its width, shifts
    // every field after it.
    u64(attr.config, "proc.record.pea.config");
    u64(attr.sample_period, "proc.record.pea.sample_period");
    u64(attr.sample_type, "proc.record.pea.sample_type");
    u64(attr.read_format, "proc.record.pea.read_format");
    u64(attr.flag_bits, "proc.record.pea.flag_bits");
    u32(attr.wakeup_watermark, "proc.record.pea.wakeup_watermark");
    u32(attr.bp_type, "proc.record.pea.bp_type");
    u64(attr.config1, "proc.record.pea.config1");
    u64(attr.config2, "proc.record.pea.config2");
    u64(attr.branch_sample_type, "proc.record.pea.branch_sample_type");
    u64(attr.sample_regs_user, "proc.record.pea.sample_regs_user");
    u32(attr.sample_stack_user, "proc.record.pea.sample_stack_user");
    // The reader works on unsigned values while the attribute's clockid is signed, so the bits go
    // through a temporary: -14 is read as 0xFFFFFFF2 and cast back.
    std::uint32_t clockid = 0;
    u32(clockid, "proc.record.pea.clockid");
    attr.clockid = static_cast<std::int32_t>(clockid);
    u64(attr.sample_regs_intr, "proc.record.pea.sample_regs_intr");
    u32(attr.aux_watermark, "proc.record.pea.aux_watermark");
    u16(attr.sample_max_stack, "proc.record.pea.sample_max_stack");
    u16(attr.reserved2, "proc.record.pea.reserved2");
    u32(attr.aux_sample_size, "proc.record.pea.aux_sample_size");
    u32(attr.reserved3, "proc.record.pea.reserved3");
    // The named fields end at 120 bytes, so a size of 128 leaves 8 to skip here. Without the skip
    // the key after the attribute would be read from the wrong place.
    it.cursor += left; // newer kernels' fields
    return attr;
}

// Each field gets a different value, so two swapped fields or a skipped one show up as a wrong
// number. The size is left out because the test sets it for each case.
perf_event_attr_t every_field_set()
{
    perf_event_attr_t attr;
    attr.type = 1;
    attr.config = 2;
    attr.sample_period = 3;
    attr.sample_type = 4;
    attr.read_format = 5;
    attr.flag_bits = 6;
    attr.wakeup_watermark = 7;
    attr.bp_type = 8;
    attr.config1 = 9;
    attr.config2 = 10;
    attr.branch_sample_type = 11;
    attr.sample_regs_user = 12;
    attr.sample_stack_user = 13;
    // The one negative value shows that the sign survives the trip through 32 unsigned bits.
    attr.clockid = -14;
    attr.sample_regs_intr = 15;
    attr.aux_watermark = 16;
    attr.sample_max_stack = 17;
    attr.reserved2 = 18;
    attr.aux_sample_size = 19;
    attr.reserved3 = 20;
    return attr;
}

TEST(frame_encoder, pea_records_hold_the_attribute_up_to_their_size)
{
    const perf_event_attr_t attr = every_field_set();
    const bytes_t extra = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22};
    struct case_t {
        std::uint32_t size;
        codec_failure_t failure;
    };
    // 120 ends exactly after the last named field and 128 adds the 8 extra bytes. 64 ends exactly
    // after config1. 70 leaves 62 bytes, of which the fields up to config1 take 56; the 6 left
    // cannot hold the 8 bytes of config2, so the read fails at that field.
    const case_t cases[] = {{128, {}}, {120, {}}, {64, {}}, {70, {16, "proc.record.pea.config2"}}};
    for (const auto& c : cases) {
        const bytes_t frame = testing::proc_frame_builder_t(3).pea(attr, c.size, 42, extra).frame();
        frame_iterator_t it(frame);
        ASSERT_EQ(read_type(it), 11);
        EXPECT_EQ(read_packed_int("proc.device_no", it), 3);
        EXPECT_EQ(read_packed_int("proc.record", it), 1);
        const std::uint32_t type = read_u32_le("proc.record.pea.type", it);
        EXPECT_EQ(read_u32_le("proc.record.pea.size", it), c.size);
        perf_event_attr_t read;
        EXPECT_EQ(codec_failure_of([&] { read = read_pea_body(it, type, c.size); }), c.failure) << c.size;
        // The read stopped inside the record, so there is no complete attribute to compare and no
        // defined place to read the key from.
        if (c.failure != codec_failure_t{}) {
            continue;
        }
        perf_event_attr_t expected = attr;
        // The record carries the size passed to the builder, not the one in the attribute struct.
        expected.size = c.size;
        if (c.size == 64) { // the first kernel layout ends after config1
            const perf_event_attr_t first_layout = expected;
            // Starting again from an empty attribute makes every field after config1 zero, which
            // is what the reader must give for parts the record does not hold.
            expected = {};
            expected.type = first_layout.type;
            expected.size = 64;
            expected.config = 2;
            expected.sample_period = 3;
            expected.sample_type = 4;
            expected.read_format = 5;
            expected.flag_bits = 6;
            expected.wakeup_watermark = 7;
            expected.bp_type = 8;
            expected.config1 = 9;
        }
        EXPECT_EQ(read, expected) << c.size;
        // The key stands directly after the attribute, so reading 42 here shows that exactly the
        // stated size was consumed, extra bytes included.
        EXPECT_EQ(read_packed_int("proc.record.pea.key", it), 42) << c.size;
        EXPECT_EQ(it.remaining(), 0u) << c.size;
    }
}

TEST(frame_encoder, summary_and_proc_records_read_back_in_order)
{
    testing::smessage_t message;
    message.monotonic_time = 123456789;
    message.clock_monotonic_start = 99;
    message.attributes = {{"uname", "Linux host 6.1.0"}, {"nosync", "1"}};
    const bytes_t summary = testing::summary_frame_builder_t().smessage(message).core(2, 0xd0c, "Cortex").frame();
    frame_iterator_t it(summary);
    ASSERT_EQ(read_type(it), 1);
    EXPECT_EQ(read_packed_int("summary.record", it), 1);
    // The canary mixes several kinds of line ending, so a writer or reader that translated any of
    // them would fail this comparison.
    EXPECT_EQ(read_length_prefixed_string("summary.record.smessage.canary", it), "1\n2\r\n3\r4\n\r5");
    // The message above leaves the wallclock and boot times unset, and they are still written, as
    // 0.
    EXPECT_EQ(read_packed_int("wallclock", it), 0);
    EXPECT_EQ(read_packed_int("boot", it), 0);
    EXPECT_EQ(read_packed_int("monotonic", it), 123456789);
    EXPECT_EQ(read_packed_int("clock_monotonic_start", it), 99);
    EXPECT_EQ(read_length_prefixed_string("key", it), "uname");
    EXPECT_EQ(read_length_prefixed_string("value", it), "Linux host 6.1.0");
    EXPECT_EQ(read_length_prefixed_string("key", it), "nosync");
    EXPECT_EQ(read_length_prefixed_string("value", it), "1");
    // An empty key ends the attribute list and has no value after it; the next read is already the
    // number of the next record.
    EXPECT_EQ(read_length_prefixed_string("key", it), "");
    EXPECT_EQ(read_packed_int("summary.record", it), 3);
    EXPECT_EQ(read_packed_int("no", it), 2);
    EXPECT_EQ(read_packed_int("cpuid", it), 0xd0c);
    EXPECT_EQ(read_length_prefixed_string("name", it), "Cortex");
    EXPECT_EQ(it.remaining(), 0u);

    // One id is negative and the other needs more than 32 bits, so an encoder or reader that
    // narrowed ids would be caught.
    const std::pair<std::int64_t, std::int32_t> keys[] = {{-1, 5}, {1ll << 40, 6}};
    const bytes_t proc = testing::proc_frame_builder_t(-1).keys(keys).comm(7, 8, 1, "/bin/sh", "sh").frame();
    frame_iterator_t p(proc);
    ASSERT_EQ(read_type(p), 11);
    EXPECT_EQ(read_packed_int("proc.device_no", p), -1);
    EXPECT_EQ(read_packed_int("proc.record", p), 2);
    // Unlike the attribute list of the summary, the pairs are counted up front and have no end
    // marker.
    EXPECT_EQ(read_packed_int("count", p), 2);
    EXPECT_EQ(read_packed_int("id", p), -1);
    EXPECT_EQ(read_packed_int("key", p), 5);
    EXPECT_EQ(read_packed_int("id", p), 1ll << 40);
    EXPECT_EQ(read_packed_int("key", p), 6);
    EXPECT_EQ(read_packed_int("proc.record", p), 5);
    EXPECT_EQ(read_packed_int("pid", p), 7);
    EXPECT_EQ(read_packed_int("tid", p), 8);
    EXPECT_EQ(read_packed_int("ppid", p), 1);
    // The strings of this record end in a NUL, whereas those of the summary frame carry a length
    // in front.
    EXPECT_EQ(read_nul_terminated_string(p), "/bin/sh");
    EXPECT_EQ(read_nul_terminated_string(p), "sh");
    EXPECT_EQ(p.remaining(), 0u);
}

TEST(frame_encoder, data_files_are_length_prefixed_frames)
{
    bytes_t file;
    const std::pair<std::int32_t, std::int64_t> counters[] = {{0, -5}, {7, 1000}};
    testing::append_frame(file, testing::block_counter_frame(3, counters));
    testing::append_frame(file, testing::spe_aux_frame(1, 4096, bytes_t{9, 8, 7}));
    testing::append_frame(file, testing::external_frame_builder_t().close(5).data(7, "PERFETTO\n").frame());
    frame_iterator_t it(file);
    // The length counts what follows it, the type byte included: one byte each for the type, the
    // cpu, both keys and -5, and two for 1000, which makes 7.
    EXPECT_EQ(read_u32_le("length", it), 7u);
    EXPECT_EQ(read_type(it), 5);
    EXPECT_EQ(read_packed_int("block_counter.cpu", it), 3);
    EXPECT_EQ(read_packed_int("key", it), 0);
    EXPECT_EQ(read_packed_int("value", it), -5);
    EXPECT_EQ(read_packed_int("key", it), 7);
    EXPECT_EQ(read_packed_int("value", it), 1000);
    // One byte each for type, device and length, two for the offset 4096 and three of payload make
    // 8.
    EXPECT_EQ(read_u32_le("length", it), 8u);
    EXPECT_EQ(read_type(it), 14);
    EXPECT_EQ(read_packed_int("spe_aux.device_no", it), 1);
    EXPECT_EQ(read_packed_int("spe_aux.offset", it), 4096);
    EXPECT_EQ(read_packed_int("spe_aux.length", it), 3);
    // The payload is raw bytes with no reader of its own, so the cursor is moved by hand to the
    // next frame's length.
    it.cursor += 3;
    // The type, -1, 5 and 7 take one byte each and the text nine, which makes 13. No NUL is
    // stored, so the string read at the end of this test stops where the input does.
    EXPECT_EQ(read_u32_le("length", it), 13u);
    EXPECT_EQ(read_type(it), 10);
    // A close is written as -1 in place of a descriptor, followed by the one being closed; data
    // starts with its own descriptor.
    EXPECT_EQ(read_packed_int("external.fd", it), -1);
    EXPECT_EQ(read_packed_int("external.fd", it), 5);
    EXPECT_EQ(read_packed_int("external.fd", it), 7);
    EXPECT_EQ(read_nul_terminated_string(it), "PERFETTO\n");
}

// Records of the daemon's own types (from 0x8000) have a 32-bit size: its
// upper half stands in the misc field.
TEST(frame_encoder, wide_record_types_carry_their_size_in_misc_and_size)
{
    // 65552 is 0x10010, too large for 16 bits. The low half, 0x0010, goes into the size field and
    // the upper half, 0x0001, into misc.
    const std::uint64_t header = testing::perf_header_word(0x8002, 0, 65552);
    EXPECT_EQ(header & 0xFFFF'FFFFu, 0x8002u);
    EXPECT_EQ((header >> 32) & 0xFFFF, 0x0001u);
    EXPECT_EQ(header >> 48, 0x0010u);
    // An ordinary type has only the 16-bit size field, so the same size must be refused rather
    // than cut down to 16.
    EXPECT_THROW(testing::perf_header_word(9, 0, 65552), std::invalid_argument);

    std::vector<std::uint8_t> raw = {'t', 'e', 'x', 't'};
    testing::perf_words_t body;
    // The sample starts with its own 32-bit length, here 4, and then the text. Together they fill
    // exactly one 64-bit word, so no padding is needed.
    testing::append_perf_bytes(body, bytes_t{4, 0, 0, 0, 't', 'e', 'x', 't'});
    const auto words = testing::perf_record_words(0x8001, 0, body);
    const bytes_t block = testing::pack_perf_words(words);
    const bytes_t frame = testing::perf_data_frame_builder_t().block(2, block).frame();
    frame_iterator_t it(frame);
    ASSERT_EQ(read_type(it), 12);
    EXPECT_EQ(read_packed_int("perf_data.record.device_no", it), 2);
    // This length is that of the packed bytes, while the size in the record's header counts whole
    // words before packing.
    EXPECT_EQ(read_u32_le("perf_data.record.length", it), block.size());
    const auto first = static_cast<std::uint64_t>(read_packed_int("perf_data.record.value", it));
    // The header word and the one body word make 16 bytes. Reading the header here leaves the
    // cursor at the body, where the sample parser has to start.
    EXPECT_EQ(first >> 48, 16u);
    ds::perf::perf_record_word_reader_t<frame_iterator_t> reader(it, 2);
    std::vector<std::uint8_t> payload;
    ds::perf::parse_sample_raw(payload, reader);
    EXPECT_EQ(payload, raw);
    EXPECT_EQ(it.remaining(), 0u);
}

} // namespace
} // namespace vantor::ozqformat::codec
