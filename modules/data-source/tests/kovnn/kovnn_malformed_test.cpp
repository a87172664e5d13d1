/*
 * Feeds cut, oversized and bit-flipped KovNN frames to the decoder and checks which error each
 * ends in and how much was decoded before it. The tests on single packets drive the packet reader
 * and the command handlers alone, through a fixture that has already taken a valid directory
 * packet and counts the decoded items. The last test sends whole channels through channel_t
 * instead, so damage can also reach the metadata frame and the entity model. The truncation tests
 * of packets work out their expected messages from the sample data itself, so they follow it when
 * the samples change.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/assertion_failure.hpp"
#include "data-source/kovnn/stream_framing.hpp"
#include "kovnn/kovnn_channel.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/kovnn_writer.hpp"
#include "profiling/common/ProfilingException.hpp"

namespace vantor::ds::kovnn {
namespace {

namespace writer = vantor::testing::kovnn;
using testing::kovnn_failure_of;
using writer::bytes_t;

// Returns Ok from each callback, so nothing on this side stops the decode, and one shared counter
// tells how many items came through before a failure.
class counting_decoder_t final : public kov::pipe::ITimelineDecoder {
public:
    std::size_t items = 0;
    kov::pipe::TimelineDecodeStatus OnEntity(const kov::pipe::TimelineEntity&) override { return count(); }
    kov::pipe::TimelineDecodeStatus OnEventClass(const kov::pipe::TimelineEventClass&) override { return count(); }
    kov::pipe::TimelineDecodeStatus OnEvent(const kov::pipe::TimelineEvent&) override { return count(); }
    kov::pipe::TimelineDecodeStatus OnLabel(const kov::pipe::TimelineLabel&) override { return count(); }
    kov::pipe::TimelineDecodeStatus OnRelationship(const kov::pipe::TimelineRelationship&) override { return count(); }

private:
    kov::pipe::TimelineDecodeStatus count()
    {
        ++items;
        return kov::pipe::TimelineDecodeStatus::Ok;
    }
};

// Handlers ready for packets without a metadata frame: 1 and 1 stand where channel_t passes the
// message and directory versions of the metadata. The decoder is declared first because members
// are built in order and handlers is made from it.
struct handlers_fixture_t {
    counting_decoder_t decoder;
    timeline_command_handlers_t handlers{decoder, 1, 1};

    explicit handlers_fixture_t(std::uint8_t thread_id_size)
    {
        // A whole directory packet goes in first, so that the handlers know the thread-id size
        // before a message packet arrives.
        dispatch_packet(handlers, read_packet(writer::directory_packet(thread_id_size)));
    }
    void feed(std::span<const std::uint8_t> frame) { dispatch_packet(handlers, read_packet(frame)); }
};

// The length must not exceed data.size(), or the end iterator would lie past the vector; 0 gives
// an empty result.
bytes_t cut(const bytes_t& data, std::size_t length)
{
    return bytes_t(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
}

// A timeline packet cut anywhere decodes the messages wholly inside
// it; a cut inside a message fails naming that message's type (the bytes of
// its type word that are there) and where it starts.
TEST(kovnn_malformed, every_truncation_of_a_timeline_packet)
{
    // The thread id of an event takes this many bytes, so the event's length and the start of the
    // label after it differ between the two rounds.
    for (const std::uint8_t thread_id_size : {4, 8}) {
        writer::timeline_writer_t messages(thread_id_size);
        // Covers the five kinds of item the decoder counts, with label names of 0, 3 and 4
        // characters, around the edge of a 4-byte word.
        messages.label(1, "").label(2, "abc").label(3, "abcd").entity(4).event_class(5, 1);
        messages.relationship(3, 6, 4, 2, 1).event(7, 8, 9).label(10, "execution_of");
        const auto& data = messages.data();
        const auto& offsets = messages.message_offsets();
        // The full length is included, so the uncut packet is checked too and must give no
        // failure.
        for (std::size_t length = 0; length <= data.size(); ++length) {
            handlers_fixture_t fixture(thread_id_size);
            const auto failure =
                kovnn_failure_of([&] { fixture.feed(writer::pipe_packet(writer::message_entry, cut(data, length))); });

            std::size_t whole = 0; // messages that end at or before the cut
            // With message starts 0 and 20, a cut at 19 leaves whole at 0 and a cut at 20 makes it
            // 1. The last message has no following start, so it ends at data.size().
            while (whole < offsets.size() &&
                   (whole + 1 == offsets.size() ? data.size() : offsets[whole + 1]) <= length) {
                ++whole;
            }
            std::string expected;
            // With less than 8 bytes of data the packet must pass with no error and no items. A
            // cut right on a message start leaves nothing of that message: offsets[whole] equals
            // length, and no failure is expected either.
            if (length >= 8 && whole < offsets.size() && offsets[whole] < length) {
                const std::size_t start = offsets[whole];
                std::uint32_t type = 0;
                // Low byte first, with absent bytes left as zero: a cut two bytes into a message
                // gives a type made of its low 16 bits.
                for (std::size_t i = 0; i < 4 && start + i < length; ++i) {
                    type |= std::uint32_t{data[start + i]} << (8 * i);
                }
                expected = "Decode of timeline message type [" + std::to_string(type) + "] at offset [" +
                           std::to_string(start) + "] failed";
            }
            EXPECT_EQ(failure, expected) << "thread-id size " << int{thread_id_size} << ", length " << length;
            EXPECT_EQ(fixture.decoder.items, length < 8 ? 0 : whole) << "length " << length;
        }
    }
}

// A directory packet cut anywhere fails with the message of the first field
// it cuts into; only the last string's NUL and padding may go missing.
TEST(kovnn_malformed, every_truncation_of_a_directory_packet)
{
    const auto declarations = writer::timeline_declarations();
    const auto data = writer::directory_data(8, declarations);
    // Where each field's needed bytes end, and the message of that field.
    std::vector<std::pair<std::size_t, std::string>> fields;
    // Declarations start at byte 7, after two leading bytes, one byte of thread-id size and the
    // 4-byte count.
    std::size_t at = 7;
    for (const auto& declaration : declarations) {
        // The word before the name has no message of its own; a cut in it is reported as a bad
        // name length.
        fields.emplace_back(at + 4, "Error swTraceDeclNameLength is an invalid size");
        at += 4;
        const std::vector<std::pair<const std::string*, const char*>> strings{
            {&declaration.name, "Error swTraceDeclNameLength is an invalid size"},
            {&declaration.ui_name, "Error swTraceUINameLength is an invalid size"},
            {&declaration.arg_types, "Error swTraceArgTypesLength is an invalid size"},
            {&declaration.arg_names, "Error swTraceArgNamesLength is an invalid size"},
        };
        for (const auto& [text, message] : strings) {
            // A field needs its 4-byte length and its characters, but not the NUL or the padding.
            // A cut in the padding therefore fails at the next field, and passes only after the
            // last string.
            fields.emplace_back(at + 4 + text->size(), message);
            // Rounds the text and its NUL up to whole words: 3 characters give 7 / 4 * 4 = 4
            // bytes, and 4 characters give 8 / 4 * 4 = 8.
            at += 4 + (text->size() + 4) / 4 * 4;
        }
    }
    // The layout worked out here must match the writer's bytes, or the expected messages below
    // would mean nothing.
    ASSERT_EQ(at, data.size());

    for (std::size_t length = 0; length < data.size(); ++length) {
        // Starts from thread-id size 0 while the cut data carries 8, so an 8 read back below can
        // only come from the cut packet.
        handlers_fixture_t fixture(0);
        std::string failure;
        try {
            fixture.feed(writer::pipe_packet(writer::directory_entry, cut(data, length)));
        } catch (const kov::pipe::ProfilingException& error) {
            failure = error.what();
        }
        std::string expected;
        if (length >= 8) {
            // The ends rise through the list, so the first one beyond the cut belongs to the field
            // that the decoder trips on.
            for (const auto& [end, message] : fields) {
                if (end > length) {
                    expected = message;
                    break;
                }
            }
        }
        EXPECT_TRUE(failure.starts_with(expected)) << length << ": " << failure;
        // An empty expected text is a prefix of any failure, so emptiness is compared as well to
        // catch an unwanted error.
        EXPECT_EQ(failure.empty(), expected.empty()) << length << ": " << failure;
        // The thread-id size is taken over only from a directory that decodes to its end; a failed
        // or too short one leaves 0.
        const bool handed_over = length >= 8 && expected.empty();
        EXPECT_EQ(fixture.handlers.message_handler.GetThreadIdSize(), handed_over ? 8u : 0u) << length;
    }
}

TEST(kovnn_malformed, every_truncation_of_the_stream_metadata)
{
    const auto metadata = writer::stream_metadata();
    // The full length is left out, since uncut metadata is valid. A cut of 44 bytes or more gets
    // past the length check and fails on the size field instead.
    for (std::size_t length = 0; length < metadata.size(); ++length) {
        EXPECT_EQ(kovnn_failure_of([&] { read_stream_metadata(cut(metadata, length)); }),
                  length < 44 ? "stream metadata too short" : "invalid stream metadata size field")
            << length;
    }
}

// Counts and lengths far beyond the bytes there cost one failed check, never
// an allocation or a read of their size.
TEST(kovnn_malformed, overlong_counts_and_unknown_ids)
{
    struct case_t {
        const char* what;
        std::uint32_t header;
        bytes_t data;
        const char* message; // the start of the text
    };
    const auto words = [](std::initializer_list<std::uint32_t> values) {
        bytes_t out;
        for (const auto value : values) {
            writer::put_u32(out, value);
        }
        return out;
    };
    // In the first case 7 bytes of head leave 5 for declarations: 4 go to the first one's leading
    // word, and the single byte left cannot hold a name length. The label cases are type 0, a guid
    // of two words, the length n and one word of text; n = 0 is refused just as a huge n is.
    const std::vector<case_t> cases{
        {"declaration count 2^32 - 1 in 12 bytes", writer::directory_entry,
         bytes_t{1, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, "Error swTraceDeclNameLength is an invalid size"},
        {"name length 0xFFFFFFFF", writer::directory_entry,
         bytes_t{1, 0, 8, 1, 0, 0, 0, 9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         "Error swTraceDeclNameLength is an invalid size"},
        {"label n 0xFFFFFFFF", writer::message_entry, words({0, 1, 0, 0xFFFFFFFF, 0}),
         "Decode of timeline message type [0] at offset [0] failed"},
        {"label n 0", writer::message_entry, words({0, 1, 0, 0, 0}),
         "Decode of timeline message type [0] at offset [0] failed"},
        {"message type 5", writer::message_entry, words({5, 0, 0}),
         "Decode of timeline message type [5] at offset [0] failed"},
        {"message type 0x80000000", writer::message_entry, words({0x80000000, 0, 0}),
         "Decode of timeline message type [2147483648] at offset [0] failed"},
    };
    // Lives through all the cases and the oversized packet below, so the one bound at the end
    // covers them together.
    vantor::testing::allocation_guard_t guard;
    for (const auto& c : cases) {
        handlers_fixture_t fixture(8);
        std::string failure;
        // Bad messages surface as a codec exception and bad directories as a ProfilingException,
        // so both are caught and compared alike.
        try {
            fixture.feed(writer::pipe_packet(c.header, c.data));
        } catch (const codec_exception_t& error) {
            failure = error.what();
        } catch (const kov::pipe::ProfilingException& error) {
            failure = error.what();
        }
        EXPECT_TRUE(failure.starts_with(c.message)) << c.what << ": " << failure;
        EXPECT_EQ(fixture.decoder.items, 0u) << c.what;
    }
    // A packet announcing more data than its frame holds.
    bytes_t frame = writer::pipe_packet(writer::message_entry, bytes_t(8, 0));
    // Bytes 4 to 7 are the packet's size word, which now announces 0xFFFFFFFF bytes while 8
    // follow.
    frame[4] = frame[5] = frame[6] = frame[7] = 0xFF;
    EXPECT_EQ(kovnn_failure_of([&] { read_packet(frame); }), "invalid packet size field");
    EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

// Damaged channels, mutated from a valid one with a fixed seed, end every
// frame either decoded or with one of the errors of the stream, the pipe or
// the model; never with a crash or a read outside the frame.
TEST(kovnn_malformed, mutated_channels_fail_only_through_their_errors)
{
    // Later packets refer back to guids declared in earlier ones, such as the child link from 2 to
    // 3, so damage to one packet can also make a later one fail.
    writer::timeline_facts_t facts(8);
    facts.declare(1, "network").name(1, "net").process_id(1, "100").start(1, 10);
    facts.declare(2, "layer").name(2, "conv").link("child", 1, 2).link("connection", 2, 2);
    facts.next_packet().declare(3, "workload").backend_id(3, "GPU").link("child", 2, 3);
    facts.declare(4, "inference").link("execution_of", 1, 4).start(4, 20);
    facts.next_packet().declare(5, "workload_execution").link("execution_of", 3, 5).link("child", 4, 5);
    facts.start(5, 21).end(5, 29).end(4, 50).end(1, 60);
    const auto frames = facts.channel();

    // The standard defines the numbers mt19937 gives for a seed, and plain remainders are used
    // rather than a distribution, so a failing round can be repeated.
    std::mt19937 random(20240531);
    std::size_t failures = 0;
    for (int round = 0; round < 400; ++round) {
        auto damaged = frames;
        auto& frame = damaged[random() % damaged.size()];
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            // Flips one bit: a shift of 3 turns 0x10 into 0x18. Drawing the same bit twice undoes
            // the flip, so a round may leave the frame as it was.
            frame[random() % frame.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        }
        testing::channel_t channel;
        for (const auto& piece : damaged) {
            // The try sits inside the loop, so frames after a failed one still go to the same
            // channel. If the metadata frame fails to parse, handlers stays null and the next
            // frame is read as metadata.
            try {
                channel.feed(piece);
            } catch (const codec_exception_t& error) {
                EXPECT_EQ(error.code(), codec_error_t::invalid_kovnn_timeline_data);
                ++failures;
            } catch (const kov::pipe::ProfilingException&) {
                ++failures;
            } catch (const assertion_failure_t&) {
                ++failures;
            } catch (const std::system_error& error) {
                // Other system errors must be of the generic category. An exception type not
                // listed in this chain escapes and fails the test.
                EXPECT_EQ(error.code().category(), std::generic_category()) << error.what();
                ++failures;
            }
        }
    }
    // Without this the test would pass even if no flip ever led to an error.
    EXPECT_GT(failures, 0u);
}

} // namespace
} // namespace vantor::ds::kovnn
