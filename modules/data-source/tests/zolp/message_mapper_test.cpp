/*
 * Checks how a decoded trace message becomes a single call on a message visitor. A table of names,
 * levels and argument lists drives the first test, which builds a directory entry and a message
 * for each row, asks the factory for a mapper and compares the call recorded by the visitor with
 * the expected text. The other tests pin down the edges: an unknown name gives a null mapper, a
 * missing argument fails while the mapper is being created, and a value of the wrong kind fails
 * without reaching the visitor.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "data-source/zolp/message_mapper.hpp"
#include "testing/codec_failure.hpp"
#include "zolp/recording_message_visitor.hpp"

namespace vantor::ds::zolp {
namespace {

using swtproto::directory_entry_t;
using swtproto::message_t;
using swtproto::swtrace_type_t;
using swtproto::swtrace_value_t;
using testing::codec_failure_of;
using testing::codec_failure_t;

// Held as an int because the expected codec_failure_t values below are brace-initialised from it.
constexpr int zolp_code = static_cast<int>(codec_error_t::invalid_zolp_data);

// Parameter kinds of each shape: t timestamp, h thread id, n integer, s string.
const std::map<char, std::string> shapes = {
    {'A', "thn"}, {'B', "thnn"}, {'C', "thns"}, {'D', "thntt"}, {'E', "tn"},
    {'F', "tnn"}, {'G', "tnnn"}, {'H', "tnns"}, {'I', "sn"},
};

// One expected mapping: the message name looked up by the factory, and the visitor call it must
// produce. The shape and the argument list describe the same parameters, so they must have the
// same length.
struct mapping_row_t {
    const char* name;
    // Lowest level at which the factory returns a mapper for this name; below it the result must
    // be null.
    std::uint32_t level;
    // Key into shapes. Of the kinds found there only 's' changes what the test builds; 't', 'h'
    // and 'n' all become 64-bit numbers.
    char shape;
    // Never passed to the factory. It only feeds the closing check that the table covers 1 to 42
    // without gaps or repeats.
    int slot;
    const char* operation;
    // Names in the order of the visitor's parameters, which is not the order in which the test
    // places them in the message.
    std::vector<std::string> arguments;
};

// Argument order matters here even between similar rows: CINSTR_TL_NRET_CLOSURE_ATOM lists atom
// before closure, while CINSTR_TL_RET_CLOSURE_ATOM lists closure before atom. Both are plain
// numbers, so a swap would compile and show up only in the recorded text.
const std::vector<mapping_row_t> mapping_table = {
    {"CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS",
     0,
     'D',
     2,
     "cinstr_tl_attrib_closure_timestamps",
     {"timestamp", "thread_id", "closure", "timestamp_start", "timestamp_end"}},
    {"CINSTR_TL_ATTRIB_COMMAND_API_NAME",
     0,
     'B',
     1,
     "cinstr_tl_attrib_command_api_name",
     {"timestamp", "thread_id", "command", "api_name"}},
    {"CINSTR_TL_ATTRIB_KERNEL_NAME",
     0,
     'C',
     3,
     "cinstr_tl_attrib_kernel_name",
     {"timestamp", "thread_id", "kernel", "name"}},
    {"CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME",
     0,
     'C',
     4,
     "cinstr_tl_attrib_queue_device_name",
     {"timestamp", "thread_id", "queue", "device_name"}},
    {"CINSTR_TL_ATTRIB_THREAD_API_NAME",
     0,
     'A',
     5,
     "cinstr_tl_attrib_thread_api_name",
     {"timestamp", "thread_id", "api_name"}},
    {"CINSTR_TL_BLOCK_QUEUE", 0, 'A', 6, "cinstr_tl_block_queue", {"timestamp", "thread_id", "queue"}},
    {"CINSTR_TL_DEL_CLOSURE", 0, 'A', 13, "cinstr_tl_del_closure", {"timestamp", "thread_id", "closure"}},
    {"CINSTR_TL_DEL_COMMAND", 0, 'A', 14, "cinstr_tl_del_command", {"timestamp", "thread_id", "command"}},
    {"CINSTR_TL_DEL_EVENT", 0, 'A', 15, "cinstr_tl_del_event", {"timestamp", "thread_id", "event"}},
    {"CINSTR_TL_DEP_COMMAND_EVENT",
     0,
     'B',
     16,
     "cinstr_tl_dep_command_event",
     {"timestamp", "thread_id", "command", "event"}},
    {"CINSTR_TL_DEP_EVENT_COMMAND",
     0,
     'B',
     17,
     "cinstr_tl_dep_event_command",
     {"timestamp", "thread_id", "event", "command"}},
    {"CINSTR_TL_DEP_THREAD_QUEUE", 0, 'A', 18, "cinstr_tl_dep_thread_queue", {"timestamp", "thread_id", "queue"}},
    {"CINSTR_TL_ENUM", 0, 'I', 19, "cinstr_tl_enum", {"enum_name", "enum_value"}},
    {"CINSTR_TL_NEW_CLOSURE", 0, 'A', 29, "cinstr_tl_new_closure", {"timestamp", "thread_id", "closure"}},
    {"CINSTR_TL_NEW_COMMAND", 0, 'A', 30, "cinstr_tl_new_command", {"timestamp", "thread_id", "command"}},
    {"CINSTR_TL_NEW_QUEUE", 0, 'A', 32, "cinstr_tl_new_queue", {"timestamp", "thread_id", "queue"}},
    {"CINSTR_TL_NRET_ATOM_CTX", 0, 'F', 12, "cinstr_tl_nret_atom_ctx", {"timestamp", "atom", "ctx"}},
    {"CINSTR_TL_NRET_CLOSURE_ATOM",
     0,
     'B',
     33,
     "cinstr_tl_nret_closure_atom",
     {"timestamp", "thread_id", "atom", "closure"}},
    {"CINSTR_TL_NRET_CLOSURE_LPU",
     0,
     'B',
     34,
     "cinstr_tl_nret_closure_lpu",
     {"timestamp", "thread_id", "closure", "lpu"}},
    {"CINSTR_TL_RET_CLOSURE_ATOM",
     0,
     'B',
     35,
     "cinstr_tl_ret_closure_atom",
     {"timestamp", "thread_id", "closure", "atom"}},
    {"CINSTR_TL_RET_CLOSURE_COMMAND",
     0,
     'B',
     36,
     "cinstr_tl_ret_closure_command",
     {"timestamp", "thread_id", "closure", "command"}},
    {"CINSTR_TL_RET_CLOSURE_KERNEL",
     0,
     'B',
     37,
     "cinstr_tl_ret_closure_kernel",
     {"timestamp", "thread_id", "closure", "kernel"}},
    {"CINSTR_TL_RET_CLOSURE_LPU",
     0,
     'B',
     38,
     "cinstr_tl_ret_closure_lpu",
     {"timestamp", "thread_id", "closure", "lpu"}},
    {"CINSTR_TL_RET_COMMAND_CLOSURE",
     0,
     'B',
     39,
     "cinstr_tl_ret_command_closure",
     {"timestamp", "thread_id", "command", "closure"}},
    {"CINSTR_TL_RET_COMMAND_QUEUE",
     0,
     'B',
     40,
     "cinstr_tl_ret_command_queue",
     {"timestamp", "thread_id", "command", "queue"}},
    {"CINSTR_TL_RET_EVENT_COMMAND",
     0,
     'B',
     41,
     "cinstr_tl_ret_event_command",
     {"timestamp", "thread_id", "event", "command"}},
    {"CINSTR_TL_RET_QUEUE_CTX", 0, 'B', 42, "cinstr_tl_ret_queue_ctx", {"timestamp", "thread_id", "queue", "ctx"}},
    {"CINSTR_TL_ATTRIB_CTX_CTX_NR", 2, 'F', 7, "cinstr_tl_attrib_ctx_ctx_nr", {"timestamp", "ctx", "ctx_nr"}},
    {"CINSTR_TL_DEL_ATOM", 2, 'E', 8, "cinstr_tl_del_atom", {"timestamp", "atom"}},
    {"CINSTR_TL_DEL_CTX", 2, 'E', 9, "cinstr_tl_del_ctx", {"timestamp", "ctx"}},
    {"CINSTR_TL_NEW_ATOM", 2, 'F', 10, "cinstr_tl_new_atom", {"timestamp", "atom", "atom_nr"}},
    {"CINSTR_TL_NEW_CTX", 2, 'A', 31, "cinstr_tl_new_ctx", {"timestamp", "thread_id", "ctx"}},
    {"CINSTR_TL_RET_ATOM_CTX", 2, 'F', 11, "cinstr_tl_ret_atom_ctx", {"timestamp", "atom", "ctx"}},
    {"KVIRN_TL_DEL_ATOM", 2, 'E', 20, "kvirn_tl_del_atom", {"timestamp", "atom"}},
    {"KVIRN_TL_DEL_CTX", 2, 'E', 21, "kvirn_tl_del_ctx", {"timestamp", "ctx"}},
    {"KVIRN_TL_NEW_ATOM", 2, 'F', 22, "kvirn_tl_new_atom", {"timestamp", "atom", "atom_nr"}},
    {"KVIRN_TL_NEW_CTX", 2, 'F', 23, "kvirn_tl_new_ctx", {"timestamp", "ctx", "ctx_nr"}},
    {"KVIRN_TL_NEW_LPU", 2, 'G', 24, "kvirn_tl_new_lpu", {"timestamp", "lpu_fn", "lpu", "lpu_nr"}},
    {"KVIRN_TL_NRET_ATOM_CTX", 2, 'F', 27, "kvirn_tl_nret_atom_ctx", {"timestamp", "atom", "ctx"}},
    {"KVIRN_TL_NRET_ATOM_LPU", 2, 'F', 28, "kvirn_tl_nret_atom_lpu", {"timestamp", "atom", "lpu"}},
    {"KVIRN_TL_RET_ATOM_CTX", 2, 'F', 25, "kvirn_tl_ret_atom_ctx", {"timestamp", "atom", "ctx"}},
    {"KVIRN_TL_RET_ATOM_LPU", 2, 'H', 26, "kvirn_tl_ret_atom_lpu", {"timestamp", "atom", "lpu", "attrib_match_list"}},
};

// Declares an argument as string for kind 's' and as u64 for the rest, matching the value types
// the first test puts into the message.
swtproto::swtrace_argument_t argument(char kind, std::string name)
{
    return {kind == 's' ? swtrace_type_t::string : swtrace_type_t::u64, std::move(name)};
}

// Every name maps at the levels it needs to its operation, with its
// arguments found by name wherever they stand: here reversed and after an
// argument nobody asks for.
TEST(message_mapper, the_42_messages)
{
    // Guards the loop below, which would pass without checking anything if the table were empty.
    ASSERT_EQ(mapping_table.size(), 42u);
    std::set<int> slots;
    dulra_message_mapper_factory_t factory;
    for (const auto& row : mapping_table) {
        // Adds the message name to each failure inside the loop, since the assertions themselves
        // look the same for all rows.
        SCOPED_TRACE(row.name);
        slots.insert(row.slot);
        // A shape letter absent from the map makes at() throw, which fails the test instead of
        // quietly using an empty list of kinds.
        const std::string& kinds = shapes.at(row.shape);
        // Must hold before the loops below, because they index kinds with positions taken from
        // arguments.
        ASSERT_EQ(kinds.size(), row.arguments.size());
        // The leading "unused" argument shifts the others by one, so a mapper that took values by
        // fixed position would read the wrong ones.
        directory_entry_t entry{7, row.name, "ui", {{swtrace_type_t::u32, "unused"}}};
        // Counts down with an unsigned index: the test sees i before the decrement, so the body
        // runs from size - 1 to 0 and stops without wrapping, and an empty list skips it.
        for (std::size_t i = row.arguments.size(); i-- > 0;) {
            entry.args.push_back(argument(kinds[i], row.arguments[i]));
        }
        // Values pair up with entry.args by position, so 99 belongs to "unused" and the next loop
        // must run in the same reversed order as the one above.
        message_t message{&entry, {std::uint32_t{99}}};
        std::string expected = std::string(row.operation) + "(";
        for (std::size_t i = row.arguments.size(); i-- > 0;) {
            if (kinds[i] == 's') {
                // Each value carries its parameter position, so a mix-up is visible in the output.
                // Shape 'H' gives the values 99, "text3", 1002, 1001, 1000 and expects
                // kvirn_tl_ret_atom_lpu(1000, 1001, 1002, "text3").
                message.values.emplace_back("text" + std::to_string(i));
            } else {
                message.values.emplace_back(std::uint64_t{1000 + i});
            }
        }
        // Runs forwards, unlike the loops above, because the visitor receives its arguments in
        // parameter order.
        for (std::size_t i = 0; i < row.arguments.size(); ++i) {
            expected +=
                (i ? ", " : "") + (kinds[i] == 's' ? "\"text" + std::to_string(i) + "\"" : std::to_string(1000 + i));
        }
        expected += ")";

        // Covers both sides of the limits used in the table: rows with level 0 get a mapper at all
        // four values, rows with level 2 only at 2 and 5.
        for (const std::uint32_t level : {0u, 1u, 2u, 5u}) {
            const auto mapper = factory.create(entry, level);
            ASSERT_EQ(mapper != nullptr, level >= row.level) << level;
            if (mapper) {
                recording_message_visitor_t visitor;
                // A fresh copy for each level keeps whatever mapping does to its message from
                // affecting the next run.
                message_t copy = message;
                mapper->map(copy, visitor);
                // Comparing the whole vector also proves that exactly one call was made.
                EXPECT_EQ(visitor.calls, std::vector<std::string>{expected});
            }
        }
    }
    // 42 distinct integers with minimum 1 and maximum 42 can only be the full range, so these
    // three checks together rule out gaps and duplicates.
    EXPECT_EQ(slots.size(), 42u);
    EXPECT_EQ(*slots.begin(), 1);
    EXPECT_EQ(*slots.rbegin(), 42);
}

TEST(message_mapper, unknown_and_misdeclared_messages)
{
    dulra_message_mapper_factory_t factory;
    // Level 2 is high enough for every row of the table, so a null result here comes from the name
    // and not from the level.
    EXPECT_EQ(factory.create({0, "", "", {}}, 2), nullptr);
    EXPECT_EQ(factory.create({0, "cinstr_tl_new_queue", "", {}}, 2), nullptr) << "names are case-sensitive";
    // The trailing space shows that the name has to match in full, not just as a prefix.
    EXPECT_EQ(factory.create({0, "CINSTR_TL_NEW_QUEUE ", "", {}}, 2), nullptr);

    const directory_entry_t missing{
        0, "CINSTR_TL_NEW_QUEUE", "", {{swtrace_type_t::u64, "timestamp"}, {swtrace_type_t::u64, "thread_id"}}};
    // The name is known but "queue" is not declared, so creation itself throws; no message is
    // needed to find the problem.
    EXPECT_EQ(codec_failure_of([&] { factory.create(missing, 0); }),
              (codec_failure_t{zolp_code, "could not find named argument 'queue' in message 'CINSTR_TL_NEW_QUEUE'"}));
    // The first argument of a name is the one used.
    const directory_entry_t twice{0,
                                  "CINSTR_TL_ENUM",
                                  "",
                                  {{swtrace_type_t::string, "enum_name"},
                                   {swtrace_type_t::u32, "enum_value"},
                                   {swtrace_type_t::u32, "enum_value"}}};
    // The two "enum_value" entries hold 1 and 2, so the recorded number tells which one was
    // picked.
    message_t message{&twice, {std::string("A"), std::uint32_t{1}, std::uint32_t{2}}};
    recording_message_visitor_t visitor;
    factory.create(twice, 0)->map(message, visitor);
    EXPECT_EQ(visitor.calls, std::vector<std::string>{"cinstr_tl_enum(\"A\", 1)"});
}

TEST(message_mapper, values_convert_by_parameter_kind)
{
    dulra_message_mapper_factory_t factory;
    // Declared in reverse of the parameter order, so the value under test comes first in the
    // message and last in the recorded call.
    const directory_entry_t queue{
        0,
        "CINSTR_TL_NEW_QUEUE",
        "",
        {{swtrace_type_t::u64, "queue"}, {swtrace_type_t::u64, "thread_id"}, {swtrace_type_t::u64, "timestamp"}}};
    const auto mapper = factory.create(queue, 0);
    // Returns the recorded call on success and the failure text otherwise, so both outcomes can be
    // compared as strings. A negative code is taken to mean that nothing was thrown.
    const auto call_with = [&](swtrace_value_t value) {
        message_t message{&queue, {value, std::uint64_t{2}, std::uint64_t{3}}};
        recording_message_visitor_t visitor;
        const codec_failure_t failure = codec_failure_of([&] { mapper->map(message, visitor); });
        return failure.code < 0 ? visitor.calls.at(0) : failure.message;
    };
    // The entry declares u64 for "queue", yet narrower values are accepted: conversion follows the
    // type the value really holds.
    EXPECT_EQ(call_with(std::uint8_t{0xFF}), "cinstr_tl_new_queue(3, 2, 255)");
    EXPECT_EQ(call_with(std::uint32_t{0xFFFFFFFF}), "cinstr_tl_new_queue(3, 2, 4294967295)");
    // A negative 32-bit value keeps its width: -1 becomes 2^32 - 1, not the 2^64 - 1 that sign
    // extension would give and that the 64-bit -1 yields on the next line.
    EXPECT_EQ(call_with(std::int32_t{-1}), "cinstr_tl_new_queue(3, 2, 4294967295)");
    EXPECT_EQ(call_with(std::int64_t{-1}), "cinstr_tl_new_queue(3, 2, 18446744073709551615)");
    // Floating-point values and text are refused even when they hold a whole number or digits;
    // nothing is rounded or parsed.
    EXPECT_EQ(call_with(1.0), "could not extract swtrace field");
    EXPECT_EQ(call_with(std::string("7")), "could not extract swtrace field");

    const directory_entry_t kernel{0,
                                   "CINSTR_TL_ATTRIB_KERNEL_NAME",
                                   "",
                                   {{swtrace_type_t::u64, "timestamp"},
                                    {swtrace_type_t::u64, "thread_id"},
                                    {swtrace_type_t::u64, "kernel"},
                                    {swtrace_type_t::u64, "name"}}};
    // The reverse case: "name" feeds a string parameter, and the number 4 is not turned into text
    // for it.
    message_t numeric_name{&kernel, {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{4}}};
    recording_message_visitor_t visitor;
    EXPECT_EQ(codec_failure_of([&] { factory.create(kernel, 0)->map(numeric_name, visitor); }),
              (codec_failure_t{zolp_code, "could not extract swtrace field"}));
    // Extraction fails before the visitor is called, so no partial call is left behind.
    EXPECT_TRUE(visitor.calls.empty());
}

} // namespace
} // namespace vantor::ds::zolp
