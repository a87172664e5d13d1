/*
 * Drives the swtrace decoder with hand-built byte streams and compares the resulting visitor calls
 * as text. A stream is a preamble with the field sizes, a directory of declarations, then messages
 * made of an id and the values its declaration lists. decode feeds it to a fresh processor in
 * chosen pieces and returns the calls, the codec failure and whether the end lies on a boundary.
 * One scripted session and its list of expected calls serve several tests, so the two must change
 * together.
 */
#include <gtest/gtest.h>

#include <functional>

#include "assertion_text.hpp"
#include "data-source/zolp/swtrace_processor.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/codec_failure.hpp"
#include "testing/zolp_writer.hpp"
#include "zolp/recording_message_visitor.hpp"

namespace vantor::ds::zolp {
namespace {

namespace writer = vantor::testing::swtrace;
using testing::codec_failure_of;
using testing::codec_failure_t;
using writer::bytes_t;

constexpr int zolp_code = static_cast<int>(codec_error_t::invalid_zolp_data);

struct decoded_t {
    std::vector<std::string> calls;
    codec_failure_t failure;
    bool at_boundary = false;
};

// Feeds the stream in the given pieces (the rest in one piece after the
// last cut).
decoded_t decode(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& cuts = {},
                 std::uint32_t level = 2)
{
    // The objects are new for each call, so no decoding state carries over. The factory is
    // declared first and thus destroyed after the processor that was given it.
    dulra_message_mapper_factory_t factory;
    swtrace_processor_t processor(level, factory);
    recording_message_visitor_t visitor;
    decoded_t result;
    result.failure = codec_failure_of([&] {
        std::size_t at = 0;
        // Cuts must ascend and stay within the stream, since cut - at is unsigned and would wrap.
        // A failing consume ends the loop, but the calls recorded before it are still returned.
        for (const std::size_t cut : cuts) {
            processor.consume(stream.subspan(at, cut - at), visitor);
            at = cut;
        }
        processor.consume(stream.subspan(at), visitor);
    });
    result.calls = std::move(visitor.calls);
    result.at_boundary = processor.at_boundary();
    return result;
}

decoded_t decode_bytewise(std::span<const std::uint8_t> stream, std::uint32_t level = 2)
{
    std::vector<std::size_t> cuts;
    // A stream of n bytes gets n - 1 cuts and so n pieces of one byte; an empty stream is handed
    // over as one empty piece.
    for (std::size_t i = 1; i < stream.size(); ++i) {
        cuts.push_back(i);
    }
    return decode(stream, cuts, level);
}

const writer::declaration_t& declared(std::string_view name)
{
    return writer::dulra_declaration(name);
}

// The declarations of the scripted session: the Dulra messages it sends,
// renumbered, and one no mapper knows.
std::vector<writer::declaration_t> scripted_declarations()
{
    std::vector<writer::declaration_t> declarations;
    for (const char* name :
         {"CINSTR_TL_ENUM", "CINSTR_TL_NEW_QUEUE", "CINSTR_TL_ATTRIB_KERNEL_NAME", "CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME",
          "KVIRN_TL_RET_ATOM_LPU", "CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS"}) {
        declarations.push_back(declared(name));
        // The id becomes the position in the vector, because messages are written through
        // declarations[i]: after the first push_back the size is 1 and the id 0.
        declarations.back().id = static_cast<std::uint32_t>(declarations.size() - 1);
    }
    // The id 6 must equal this entry's position, so adding a name to the list above means raising
    // it and the indexes used by scripted_stream.
    declarations.push_back({6, "VENDOR_PRIVATE", "private", "@tsFli", "blob,ratio,delta,small"});
    return declarations;
}

// A session touching every value width and string edge: a name sent with
// its NUL, one without, one holding a NUL, an empty one.
bytes_t scripted_stream(std::uint8_t version = 4, std::uint8_t pointer_size = 8, std::uint8_t thread_id_size = 8)
{
    if (version == 3) {
        // Overrides the argument, since a version 3 reader takes thread ids as 4 bytes and would
        // misread messages written with 8.
        thread_id_size = 4;
    }
    const auto declarations = scripted_declarations();
    bytes_t stream = writer::directory(declarations, version, pointer_size, thread_id_size);
    writer::message_writer_t messages(pointer_size, thread_id_size);
    // Pointers and thread ids stay below 2^32, so the same calls are expected when those fields
    // are sent in 4 bytes.
    messages.message(declarations[0], {std::string("clEnqueueNDRangeKernel"), std::uint64_t{7}});
    messages.message(declarations[1], {std::uint64_t{100}, std::uint64_t{55}, std::uint64_t{0xABCD}});
    messages.message(declarations[6],
                     {std::uint64_t{1}, std::uint64_t{9}, std::string("x"), 0.5, std::uint64_t(-2), std::uint64_t(-3)});
    messages.message(declarations[2],
                     {std::uint64_t{101}, std::uint64_t{55}, std::uint64_t{0x1000}, std::string("vector_add")});
    messages.message(declarations[3], {std::uint64_t{102}, std::uint64_t{55}, std::uint64_t{0xABCD}, std::string("")});
    messages.message(declarations[4],
                     {std::uint64_t{103}, std::uint64_t{0x20}, std::uint64_t{0x30}, std::string("ctx_nr,atom_nr")});
    messages.message(declarations[5], {std::uint64_t{104}, std::uint64_t{55}, std::uint64_t{0x40}, std::uint64_t{90},
                                       std::uint64_t{0xFFFFFFFFFFFFFFFF}});
    writer::bytes_t data = messages.data();
    // A kernel name without its terminating NUL, and one holding a NUL.
    for (const std::string_view name : {std::string_view("abc"), std::string_view("a\0b", 3)}) {
        // The message is laid out by hand: the id, an 8-byte timestamp, the thread id and the
        // pointer at the stream's widths, low byte first, then the string with its terminator
        // turned off. The order must follow the kernel name declaration.
        writer::put_u32(data, declarations[2].id);
        const std::pair<std::uint64_t, int> fields[] = {{105, 8}, {55, thread_id_size}, {0x1001, pointer_size}};
        for (const auto& [value, width] : fields) {
            for (int i = 0; i < width; ++i) {
                data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
            }
        }
        writer::put_string(data, name, false);
    }
    stream.insert(stream.end(), data.begin(), data.end());
    return stream;
}

// Nine messages are sent but eight calls are listed, as VENDOR_PRIVATE has no mapper. Numbers
// appear in decimal, so 0xABCD is 43981. The last name is joined from parts because a literal
// converted to std::string would end at its NUL.
const std::vector<std::string> scripted_calls = {
    "cinstr_tl_enum(\"clEnqueueNDRangeKernel\", 7)",
    "cinstr_tl_new_queue(100, 55, 43981)",
    "cinstr_tl_attrib_kernel_name(101, 55, 4096, \"vector_add\")",
    "cinstr_tl_attrib_queue_device_name(102, 55, 43981, \"\")",
    "kvirn_tl_ret_atom_lpu(103, 32, 48, \"ctx_nr,atom_nr\")",
    "cinstr_tl_attrib_closure_timestamps(104, 55, 64, 90, 18446744073709551615)",
    "cinstr_tl_attrib_kernel_name(105, 55, 4097, \"abc\")",
    std::string("cinstr_tl_attrib_kernel_name(105, 55, 4097, \"a") + '\0' + "b\")",
};

TEST(swtrace_processor, a_stream_decodes_alike_however_it_is_cut)
{
    const bytes_t stream = scripted_stream();
    const decoded_t whole = decode(stream);
    EXPECT_EQ(whole.failure, codec_failure_t{});
    EXPECT_EQ(whole.calls, scripted_calls);
    EXPECT_TRUE(whole.at_boundary);

    EXPECT_EQ(decode_bytewise(stream).calls, scripted_calls);
    // Unlike the bytewise run, a single cut leaves long pieces on both sides. Asserting stops at
    // the first bad cut instead of repeating the report for later ones.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        const decoded_t split = decode(stream, {cut});
        ASSERT_EQ(split.calls, scripted_calls) << "cut at " << cut;
        ASSERT_EQ(split.failure, codec_failure_t{}) << "cut at " << cut;
    }
}

TEST(swtrace_processor, field_sizes_of_the_preamble)
{
    // Version 3 has no thread-id size byte and 4-byte thread ids.
    const bytes_t v3 = scripted_stream(3, 4);
    // Byte 0 is the version, byte 1 the pointer size, and the count starts at byte 2 with its low
    // byte.
    EXPECT_EQ(v3[0], 3);
    EXPECT_EQ(v3[2], 7) << "the count follows the pointer size";
    EXPECT_EQ(decode(v3).calls, scripted_calls);
    EXPECT_EQ(decode(scripted_stream(4, 4, 4)).calls, scripted_calls);
    EXPECT_EQ(decode(scripted_stream(4, 8, 4)).calls, scripted_calls);

    struct case_t {
        bytes_t preamble;
        const char* text;
    };
    // No directory follows these bytes, so the refusal has to come from the preamble alone.
    const case_t cases[] = {
        {{2, 8, 8}, "Invalid version received"},         {{5, 8, 8}, "Invalid version received"},
        {{4, 2, 8}, "Invalid pointer size received"},    {{3, 16}, "Invalid pointer size received"},
        {{4, 8, 16}, "Invalid thread id size received"}, {{4, 8, 0}, "Invalid thread id size received"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.preamble).failure, (codec_failure_t{zolp_code, c.text}));
    }
}

TEST(swtrace_processor, message_ids_outside_the_directory)
{
    bytes_t empty = writer::directory({});
    writer::put_u32(empty, 0);
    EXPECT_EQ(decode(empty).failure, (codec_failure_t{zolp_code, "Invalid message id received"}));

    bytes_t past = writer::directory({declared("CINSTR_TL_NEW_QUEUE")});
    // Offset 7 is the low byte of the declaration's id, behind three preamble bytes and a
    // four-byte count. The other id bytes stay, so this needs a declaration whose own id is below
    // 256. Id 1 is then the first one past a count of 1.
    past[7] = 0; // declare it as id 0
    writer::put_u32(past, 1);
    EXPECT_EQ(decode(past).failure, (codec_failure_t{zolp_code, "Invalid message id received"}));
}

// A message declared without arguments is complete after its id; an
// id below the count that no declaration took is a data error.
TEST(swtrace_processor, messages_without_arguments)
{
    const writer::declaration_t ping{0, "PING", "", "", ""};
    writer::declaration_t queue = declared("CINSTR_TL_NEW_QUEUE");
    queue.id = 1;
    bytes_t stream = writer::directory({ping, queue});
    writer::message_writer_t messages;
    // A ping is just its four id bytes and has no mapper, so three messages yield one call. Ending
    // on a ping checks that the boundary is reached with the last id byte, without further input.
    messages.message(ping, {}).message(queue, {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}});
    messages.message(ping, {});
    stream.insert(stream.end(), messages.data().begin(), messages.data().end());
    const decoded_t decoded = decode_bytewise(stream);
    EXPECT_EQ(decoded.failure, codec_failure_t{});
    EXPECT_EQ(decoded.calls, std::vector<std::string>{"cinstr_tl_new_queue(1, 2, 3)"});
    EXPECT_TRUE(decoded.at_boundary);

    // Two declarations of id 0, the first equal to the default entry: id 1
    // stays undeclared.
    const writer::declaration_t blank{0, "", "", "", ""};
    bytes_t undeclared = writer::directory({blank, ping});
    // Id 0 now belongs to ping; id 1 is below the count of 2 but has no declaration.
    writer::put_u32(undeclared, 0);
    writer::put_u32(undeclared, 1);
    const decoded_t refused = decode(undeclared);
    EXPECT_EQ(refused.failure, (codec_failure_t{zolp_code, "Invalid message id received"}));
}

TEST(swtrace_processor, declarations_checked_as_they_complete)
{
    writer::declaration_t queue = declared("CINSTR_TL_NEW_QUEUE");
    queue.id = 0;
    writer::declaration_t other = declared("CINSTR_TL_NEW_COMMAND");
    other.id = 0;
    bytes_t twice = writer::directory({queue, other});
    // Misplaced ids surface as assertions, not codec failures, and pass through decode to be
    // caught here.
    EXPECT_EQ(testing::assertion_text_of([&] { decode(twice); }), "entries[e.id] == directory_entry_t {}");
    other.id = 2;
    EXPECT_EQ(testing::assertion_text_of([&] { decode(writer::directory({queue, other})); }), "e.id < entries.size()");

    // A missing argument fails when the directory completes, before any
    // message.
    queue.arg_types = "@t";
    // Both letters have fixed names, so the empty list parses and the lookup of 'queue' by name is
    // what fails.
    queue.arg_names = "";
    EXPECT_EQ(decode(writer::directory({queue})).failure,
              (codec_failure_t{zolp_code, "could not find named argument 'queue' in message 'CINSTR_TL_NEW_QUEUE'"}));
    queue.arg_types = "@tQ";
    EXPECT_EQ(decode(writer::directory({queue})).failure,
              (codec_failure_t{zolp_code, "An unexpected type was received"}));
}

TEST(swtrace_processor, unmapped_messages_are_read_and_dropped)
{
    // The Tolbrin messages have no mapper below level 2: decoded in full,
    // dropped, and the next message reads normally.
    bytes_t stream = writer::directory(writer::dulra_declarations());
    writer::message_writer_t messages;
    messages.message(declared("KVIRN_TL_RET_ATOM_LPU"),
                     {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::string("ctx_nr,atom_nr")});
    messages.message(declared("CINSTR_TL_NEW_QUEUE"), {std::uint64_t{4}, std::uint64_t{5}, std::uint64_t{6}});
    stream.insert(stream.end(), messages.data().begin(), messages.data().end());
    EXPECT_EQ(decode(stream, {}, 0).calls, std::vector<std::string>{"cinstr_tl_new_queue(4, 5, 6)"});
    EXPECT_EQ(decode(stream, {}, 1).calls, std::vector<std::string>{"cinstr_tl_new_queue(4, 5, 6)"});
    EXPECT_EQ(decode(stream, {}, 2).calls.size(), 2u);
}

TEST(swtrace_processor, a_cut_message_waits_and_emits_nothing)
{
    const bytes_t stream = scripted_stream();
    // Uses the writer's default sizes, which must agree with the defaults of scripted_stream or
    // the limit below would be off.
    const std::size_t directory_size = writer::directory(scripted_declarations()).size();
    for (std::size_t length = 0; length < stream.size(); ++length) {
        const decoded_t decoded = decode(std::span(stream).first(length));
        ASSERT_EQ(decoded.failure, codec_failure_t{}) << length;
        // The size check has to come first: std::equal with three iterators reads as far into
        // scripted_calls as there are decoded calls.
        ASSERT_LE(decoded.calls.size(), scripted_calls.size());
        ASSERT_TRUE(std::equal(decoded.calls.begin(), decoded.calls.end(), scripted_calls.begin())) << length;
        // Inside the directory nothing may be emitted, and even an empty stream is not at a
        // boundary.
        if (length < directory_size) {
            ASSERT_TRUE(decoded.calls.empty());
            ASSERT_FALSE(decoded.at_boundary);
        }
    }
}

// A declared count or string length far beyond the bytes that came
// allocates for the bytes that came, not for the length.
TEST(swtrace_processor, lengths_reserve_nothing_ahead_of_the_bytes)
{
    ASSERT_TRUE(vantor::testing::allocation_guard_t::available());
    const auto largest_allocation_of = [](const bytes_t& stream) {
        // The guard is live during the whole decode, so the vector of cuts counts as well. The
        // inputs must therefore stay far smaller than the bound.
        vantor::testing::allocation_guard_t guard;
        const decoded_t decoded = decode_bytewise(stream);
        // A huge length is not an error in itself: the decoder keeps waiting for the rest.
        EXPECT_EQ(decoded.failure, codec_failure_t{});
        EXPECT_TRUE(decoded.calls.empty());
        return guard.largest_allocation();
    };
    constexpr std::size_t bound = 64 << 10;

    // Three places that take a length from the stream are tried: the declaration count here, then
    // a declaration's name, then a string value in a message.
    bytes_t count = writer::preamble(4, 8, 8);
    writer::put_u32(count, 0xFFFFFFFF);
    count.resize(count.size() + 20, 0);
    EXPECT_LT(largest_allocation_of(count), bound);

    bytes_t name = writer::preamble(4, 8, 8);
    writer::put_u32(name, 1);
    writer::put_u32(name, 0);
    writer::put_u32(name, 0xFFFFFFFF);
    name.resize(name.size() + 20, 'a');
    EXPECT_LT(largest_allocation_of(name), bound);

    const auto& kernel = declared("CINSTR_TL_ATTRIB_KERNEL_NAME");
    bytes_t value = writer::directory({writer::declaration_t{0, kernel.name, "", kernel.arg_types, kernel.arg_names}});
    writer::put_u32(value, 0);
    // The 24 zero bytes are the timestamp, thread id and pointer at 8 bytes each, which brings the
    // decoder to the string's length.
    value.resize(value.size() + 24, 0);
    writer::put_u32(value, 0xFFFFFFFF);
    value.resize(value.size() + 20, 'a');
    EXPECT_LT(largest_allocation_of(value), bound);
}

} // namespace
} // namespace vantor::ds::zolp
