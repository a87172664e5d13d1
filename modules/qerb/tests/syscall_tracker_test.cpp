// The system-call tracker on instruction words assembled by llvm-mc, the
// logical-immediate decoder, and the system call names against the kernel
// header of this machine.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qerb/analysis/a64_moves.hpp"
#include "qerb/analysis/consumers/syscall_tracker.hpp"
#include "qerb/analysis/record_producer.hpp"
#include "qerb/analysis/syscall_names.hpp"
#include "support/llvm_mc.hpp"
#include "support/qerb_test_support.hpp"
#include "temporary_directory.hpp"

namespace vantor::qerb::analysis {
namespace {

namespace fixture = vantor::testing::qerb;
using testing::temporary_directory_t;

// Runs records through a tracker as the cycle-counting producer times them.
syscall_events_t track(const std::vector<fixture::record_bytes_t>& records, bool register_mode = false,
                       std::uint32_t core = 0)
{
    cycle_counting_record_producer_t producer;
    auto tracker = std::make_unique<syscall_tracker_t>(register_mode);
    // The pointer is taken before the tracker is moved into the producer, which owns it from then
    // on. It stays valid until this function returns, and the events are returned by value, so
    // they outlast both.
    auto* view = tracker.get();
    producer.add_consumer(std::move(tracker));
    producer.start_core(core, register_mode);
    const auto converted = fixture::to_records(records);
    producer.produce(converted.data(), converted.size());
    return view->events();
}

// Pins the assembler's choice of encoding, because one mnemonic can stand for different
// instructions: "mov x8, #64" is a movz, "mov x8, sp" an add of zero, and "mov w8, w1" an orr. In
// 0xD2800808 the 64 is shifted left by 5, giving 0x800, and the low 8 names the register. If an
// assembler chose another form, this test would fail before the decoder tests mislead anyone.
TEST(syscall_tracker, llvm_mc_encodings_we_rely_on)
{
    const auto words = fixture::assemble_a64({"mov x8, #64", "svc #0", "mov x8, sp", "mov w8, w1", "orr w8, wzr, #0xff",
                                              "movk x8, #1, lsl #16", "movn w8, #0"});
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0xD2800808, 0xD4000001, 0x910003E8, 0x2A0103E8, 0x32001FE8, 0xF2A00028,
                                                 0x12800008}));
}

// The decoder answers in three ways. known means the word alone fixes the new value of x8; unknown
// means x8 is overwritten with something the word does not fully tell; none means the tracker's
// estimate stays as it was. A value is expected only with known and is 0 otherwise.
TEST(syscall_tracker, what_an_instruction_tells_of_x8)
{
    struct move_case_t {
        const char* instruction;
        a64::x8_write_t::kind_t kind;
        std::uint64_t value;
    };
    using kind = a64::x8_write_t;
    // The register width matters for movn: with w8 the inverted 0 is 0xFFFFFFFF and the upper half
    // is clear, while with x8 all 64 bits are set. movk replaces just 16 bits, so its result
    // depends on the old value and counts as unknown. none also covers forms outside those the
    // decoder recognises, such as "add x8, x8, #1".
    const move_case_t cases[] = {
        {"movz x8, #0x40", kind::known, 64},
        {"movz w8, #0x5d", kind::known, 93},
        {"movz x8, #0x1, lsl #32", kind::known, 0x100000000},
        {"movn w8, #0", kind::known, 0xFFFFFFFF},
        {"movn x8, #0", kind::known, ~std::uint64_t{0}},
        {"movn x8, #0x12, lsl #16", kind::known, ~std::uint64_t{0x120000}},
        {"movk x8, #1, lsl #16", kind::unknown, 0},
        {"movk w8, #1", kind::unknown, 0},
        {"mov x8, sp", kind::unknown, 0},
        {"mov w8, wsp", kind::unknown, 0},
        {"mov x8, x3", kind::unknown, 0},
        {"mov w8, w1", kind::unknown, 0},
        {"orr w8, wzr, #0xff", kind::known, 0xFF},
        {"movz x9, #0x40", kind::none, 0},
        {"add x8, x8, #1", kind::none, 0},
        {"orr x8, x1, #0xff", kind::none, 0},
        {"svc #0", kind::none, 0},
    };
    std::vector<std::string> lines;
    for (const auto& test : cases) {
        lines.push_back(test.instruction);
    }
    // All lines are assembled in one run, and the words are matched to the cases by position.
    const auto words = fixture::assemble_a64(lines);
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(cases[i].instruction);
        const auto write = a64::decode_x8_write(words[i]);
        EXPECT_EQ(write.kind, cases[i].kind);
        EXPECT_EQ(write.value, cases[i].value);
    }
}

// A logical immediate is a run of ones, rotated inside an element of 2 to 64 bits that is repeated
// over the register. With the zero register as the other operand, orr leaves exactly that pattern
// in x8, so the decoded value can be compared with the number given to the assembler.
TEST(syscall_tracker, logical_immediates_decode_to_the_assembled_patterns)
{
    // The patterns vary element size, run length and rotation. 0x5555555555555555 repeats the
    // 2-bit element 01, and 0xAAAAAAAAAAAAAAAA is the same element rotated by one. 0x3FFC is a
    // single run of 12 ones in a 64-bit element, and 0x80000001 is a run of two that wraps around
    // the ends of 32 bits.
    const std::vector<std::pair<std::string, std::uint64_t>> patterns = {
        {"x8", 0xFF},
        {"x8", 0x5555555555555555},
        {"x8", 0xAAAAAAAAAAAAAAAA},
        {"x8", 0x0F0F0F0F0F0F0F0F},
        {"x8", 0x00FF00FF00FF00FF},
        {"x8", 0xFFFF0000FFFF0000},
        {"x8", 0x8000000000000000},
        {"x8", 0x7FFFFFFFFFFFFFFE},
        {"x8", 0xFFFFFFFFFFFFFFF0},
        {"x8", 0x0000000300000003},
        {"x8", 0x3FFC},
        {"w8", 0x80000001},
        {"w8", 0xAAAAAAAA},
        {"w8", 0xFFFFFFFE},
        {"w8", 0x00F000F0},
    };
    std::vector<std::string> lines;
    for (const auto& [reg, pattern] : patterns) {
        // The immediate is printed in decimal. The w8 patterns have to fit in 32 bits, and their
        // decoded values are expected with the upper half zero.
        lines.push_back("orr " + reg + ", " + (reg == "x8" ? "xzr" : "wzr") + ", #" + std::to_string(pattern));
    }
    const auto words = fixture::assemble_a64(lines);
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const auto write = a64::decode_x8_write(words[i]);
        EXPECT_EQ(write.kind, a64::x8_write_t::known);
        EXPECT_EQ(write.value, patterns[i].second);
    }
    // Reserved: an element of all ones, and N set for a 32-bit register.
    EXPECT_FALSE(a64::decode_bit_masks(false, 0x3F, 0, true));
    // Here the element is 64 bits wide and the length field asks for 0x3F + 1 = 64 ones, which
    // would fill it.
    EXPECT_FALSE(a64::decode_bit_masks(true, 0x3F, 0, true));
    EXPECT_FALSE(a64::decode_bit_masks(true, 0, 0, false));
}

// Outside register mode the tracker follows the moves into x8 and takes its estimate when an svc
// comes. The call becomes an event only after a matching exception record.
TEST(syscall_tracker, calls_from_move_instructions)
{
    const auto w = fixture::assemble_a64(
        {"mov x8, #64", "svc #0", "movk x8, #1, lsl #16", "add x0, x0, #1", "mov x8, #93", "mov x8, sp"});
    const auto mov_64 = fixture::instruction_bytes(w[0]);
    const auto svc = fixture::instruction_bytes(w[1]);
    const auto movk = fixture::instruction_bytes(w[2]);
    const auto other = fixture::instruction_bytes(w[3]);
    const auto mov_93 = fixture::instruction_bytes(w[4]);
    const auto from_sp = fixture::instruction_bytes(w[5]);
    // 0x10 is the exception value that confirms a pending call; 0x11 in the cases below does not.
    const auto confirm = fixture::exception_bytes(0x10);
    // With 0x80 set, the first number is the process and the second the thread, so the events
    // below carry 40 and 41.
    const auto thread = fixture::context_switch_bytes(0x80, 40, 41);

    struct call_case_t {
        const char* name;
        std::vector<fixture::record_bytes_t> records;
        std::vector<syscall_event_t> events;
    };
    // An expected event lists core, call number, time, process, thread and level. Only
    // instructions advance the time here, and an event takes the time of its svc: mov is 1 and svc
    // is 2, and one instruction between them makes it 3. The number 512 stands for an estimate
    // that was lost. In the case with 0x11, the second svc at time 4 takes the place of the
    // pending one, so a single event comes out. 0xC8 | 0x10 is 0xD8, which still confirms because
    // the 0xC8 bits are ignored.
    const call_case_t cases[] = {
        {"mov, svc, confirmed", {thread, mov_64, svc, confirm}, {{0, 64, 2, 40, 41, 0}}},
        {"the estimate survives other instructions", {thread, mov_64, other, svc, confirm}, {{0, 64, 3, 40, 41, 0}}},
        {"movk makes it unknown", {thread, mov_64, movk, svc, confirm}, {{0, 512, 3, 40, 41, 0}}},
        {"so does a move from sp", {thread, mov_93, from_sp, svc, confirm}, {{0, 512, 3, 40, 41, 0}}},
        {"an unconfirming exception leaves the call pending",
         {thread, mov_64, svc, fixture::exception_bytes(0x11), other, svc, confirm},
         {{0, 64, 4, 40, 41, 0}}},
        {"confirmation bits under the mask",
         {thread, mov_64, svc, fixture::exception_bytes(0xC8 | 0x10)},
         {{0, 64, 2, 40, 41, 0}}},
        {"no call without an svc", {thread, mov_64, confirm}, {}},
        {"two calls",
         {thread, mov_64, svc, confirm, mov_93, svc, confirm},
         {{0, 64, 2, 40, 41, 0}, {0, 93, 4, 40, 41, 0}}},
        // A context switch at a level keeps the process and thread of level 0.
        {"a level-1 switch keeps the thread",
         {thread, fixture::context_switch_bytes(0x81, 1, 2), mov_64, svc, confirm},
         {{0, 64, 2, 40, 41, 1}}},
        {"thread in the first word",
         {fixture::context_switch_bytes(0x00, 7, 99), mov_64, svc, confirm},
         {{0, 64, 2, 7, 7, 0}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto events = track(test.records);
        // Copying the set into a vector compares the events in the set's own order.
        EXPECT_EQ(std::vector<syscall_event_t>(events.begin(), events.end()), test.events);
    }
}

// In register mode the call number comes from register records instead of from decoded moves. A
// register record can carry two registers, each given as class, register number and value.
TEST(syscall_tracker, calls_from_register_records)
{
    const auto w = fixture::assemble_a64({"mov x8, #64", "svc #0"});
    const auto thread = fixture::context_switch_bytes(0x80, 1, 2);
    struct register_case_t {
        const char* name;
        std::vector<fixture::record_bytes_t> records;
        std::uint32_t number;
    };
    // Only register 8 of class 1 counts, in either position, and the first position wins when both
    // hold it. In the first case a "mov x8, #64" follows the record, yet the number stays 93, so
    // moves have no say in this mode. Without a usable register the number is 512.
    const register_case_t cases[] = {
        {"first register", {thread, fixture::register_bytes(1, 8, 93), fixture::instruction_bytes(w[0])}, 93},
        {"second register", {thread, fixture::register_bytes(1, 0, 5, 1, 8, 57)}, 57},
        {"first wins", {thread, fixture::register_bytes(1, 8, 63, 1, 8, 57)}, 63},
        {"another register class", {thread, fixture::register_bytes(2, 8, 63)}, 512},
        {"another register", {thread, fixture::register_bytes(1, 9, 63)}, 512},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The shared ending, an svc and its confirmation, is added to a copy, because the cases
        // are const.
        auto records = test.records;
        records.push_back(fixture::instruction_bytes(w[1]));
        records.push_back(fixture::exception_bytes(0x10));
        const auto events = track(records, true);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events.begin()->number, test.number);
    }
    // Outside register mode, register records are ignored.
    const auto events = track({thread, fixture::instruction_bytes(w[0]), fixture::register_bytes(1, 8, 93),
                               fixture::instruction_bytes(w[1]), fixture::exception_bytes(0x10)});
    // The register record says 93 after the move said 64, and 64 stands.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.begin()->number, 64u);
}

// The timeline gives out job numbers in this order, so a change to the comparison would renumber
// jobs as well.
TEST(syscall_tracker, events_are_ordered_by_thread_then_time)
{
    syscall_events_t events;
    events.insert({1, 5, 100, 1, 9, 0});
    events.insert({0, 5, 50, 1, 9, 0});
    events.insert({0, 5, 500, 1, 3, 0});
    // An event equal in all fields is kept once, so four inserts leave three events. Thread 3 at
    // 500 comes before thread 9 at 50, because the thread is compared before the time.
    events.insert({0, 5, 500, 1, 3, 0});
    const std::vector<syscall_event_t> expected = {{0, 5, 500, 1, 3, 0}, {0, 5, 50, 1, 9, 0}, {1, 5, 100, 1, 9, 0}};
    EXPECT_EQ(std::vector<syscall_event_t>(events.begin(), events.end()), expected);
}

// A call pending at the end of one core is not completed by the next
// core's exception record, and the next core starts without an estimate.
TEST(syscall_tracker, set_core_starts_afresh)
{
    const auto w = fixture::assemble_a64({"mov x8, #64", "svc #0"});
    // The tracker is driven by hand here, so the test picks each call's time and the moment when
    // the core changes.
    syscall_tracker_t tracker(false);
    tracker.set_core(0);
    const auto core0 = fixture::to_records({fixture::context_switch_bytes(0x80, 1, 2), fixture::instruction_bytes(w[0]),
                                            fixture::instruction_bytes(w[1])});
    tracker.on_context_switch_record(1, core0[0]);
    tracker.on_instruction_record(2, core0[1]);
    tracker.on_instruction_record(3, core0[2]);
    // At this point core 0 has an svc at time 3 that was never confirmed, and both the estimate 64
    // and thread 2 are still set.
    tracker.set_core(1);
    const auto confirm = fixture::to_record(fixture::exception_bytes(0x10));
    tracker.on_exception_record(4, confirm);
    EXPECT_TRUE(tracker.events().empty());
    // The same svc word now runs on core 1 without any move or context switch before it.
    tracker.on_instruction_record(5, core0[2]);
    tracker.on_exception_record(6, confirm);
    ASSERT_EQ(tracker.events().size(), 1u);
    // The event has core 1, the unknown number 512 and the time 5 of the svc rather than 6 of the
    // exception. Process, thread and level are 0, because nothing from core 0 carried over.
    EXPECT_EQ(*tracker.events().begin(), (syscall_event_t{1, 512, 5, 0, 0, 0}));
}

TEST(syscall_tracker, names_match_the_kernel_header)
{
    // The generic numbering as this machine's header gives it (0 to 450):
    // paired 32/64-bit calls by their base name, the #else branch at 84.
    const temporary_directory_t directory;
    const auto script = directory / "names.py";
    const auto table = directory / "names.txt";
    // The script reads the header as text, without a preprocessor, so both branches of a condition
    // are seen and the later definition of a number wins. The optional 3264 in the pattern drops
    // that part of a paired call's name. __NR_syscalls is left out because it is the count of
    // calls, not a call. Numbers without a definition are printed as UNKNOWN, so each number from
    // 0 to 450 has a row.
    std::ofstream(script) << "import re, sys\n"
                             "names = {}\n"
                             "for line in open('/usr/include/asm-generic/unistd.h'):\n"
                             "    m = re.match(r'#define __NR(?:3264)?_(\\w+)\\s+(\\d+)\\s*$', line)\n"
                             "    if m and m.group(1) != 'syscalls':\n"
                             "        names[int(m.group(2))] = m.group(1)\n"
                             "with open(sys.argv[1], 'w') as out:\n"
                             "    for number in range(451):\n"
                             "        print(number, names.get(number, 'UNKNOWN'), file=out)\n";
    ASSERT_TRUE(fixture::run_python(script, {table.string()}));
    std::ifstream in(table);
    std::uint32_t number = 0;
    std::string name;
    std::uint32_t rows = 0;
    // Neither column contains spaces, so plain extraction reads one row at a time and stops at the
    // end of the file.
    while (in >> number >> name) {
        EXPECT_EQ(syscall_name(number), name) << number;
        ++rows;
    }
    // Without this count, an empty or shortened table would pass, since the loop would simply
    // compare fewer names.
    EXPECT_EQ(rows, 451u);

    // These lie past the range taken from the header, so their names are fixed here and do not
    // depend on the machine.
    const std::map<std::uint32_t, std::string> newer = {{451, "cachestat"},        {452, "fchmodat2"},
                                                        {453, "map_shadow_stack"}, {454, "futex_wake"},
                                                        {455, "futex_wait"},       {456, "futex_requeue"}};
    for (const auto& [call, call_name] : newer) {
        EXPECT_EQ(syscall_name(call), call_name);
    }
    // 457 is the first number after the known names, 512 is the tracker's own mark for an unknown
    // call, and the last is the largest value the type can hold. Each must give a name instead of
    // reading past a table.
    for (const std::uint32_t beyond : {457u, 512u, 0xFFFFFFFFu}) {
        EXPECT_EQ(syscall_name(beyond), "UNKNOWN");
    }
    // Fixed examples that hold whatever the installed header says. They include a paired call
    // under its base name (25), the later branch at 84, and the placeholder at 244.
    const std::map<std::uint32_t, std::string> examples = {
        {56, "openat"},  {57, "close"},   {63, "read"},    {64, "write"},           {93, "exit"},
        {172, "getpid"}, {221, "execve"}, {435, "clone3"}, {84, "sync_file_range"}, {244, "arch_specific_syscall"},
        {25, "fcntl"}};
    for (const auto& [call, call_name] : examples) {
        EXPECT_EQ(syscall_name(call), call_name);
    }
}

} // namespace
} // namespace vantor::qerb::analysis
