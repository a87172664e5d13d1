#include "testing/qerb_syscall_trace.hpp"

#include <algorithm>
#include <tuple>

#include "testing/qerb_trace_writer.hpp"

namespace vantor::testing::qerb {

namespace {

// A64 encodings, as llvm-mc assembles them.
constexpr std::uint32_t svc_0 = 0xD4000001;
std::uint32_t movz_x8(std::uint16_t value)
{
    return 0xD2800008u | (std::uint32_t{value} << 5);
}

// Byte 2 of an exception record that confirms a system call.
constexpr std::uint8_t svc_exception_class = 0x10;
// Context flags: a user thread (level 0) the collector follows (bit 6), with
// its process identifier first and its thread identifier second (bit 7).
constexpr std::uint8_t user_thread_flags = 0xC0;
constexpr std::uint64_t timing_data = 0x40;
constexpr std::uint64_t interval_us = 4;

struct call_t {
    std::uint32_t number;
    const char* name;
    std::uint64_t process_identifier;
    std::uint64_t thread_identifier;
    std::uint64_t time_us; // the interval's opening timestamp
};

struct file_t {
    const char* name;
    compression_t compression;
    std::vector<call_t> calls;
};

// Every call's interval is closed by its own timestamp; the gap to the next
// call holds no record, so the core is idle there.
std::vector<record_bytes_t> records_of(const std::vector<call_t>& calls)
{
    std::vector<record_bytes_t> records;
    for (const auto& call : calls) {
        records.push_back(timestamp_bytes(call.time_us));
        records.push_back(context_switch_bytes(user_thread_flags, call.process_identifier, call.thread_identifier));
        records.push_back(instruction_bytes(movz_x8(static_cast<std::uint16_t>(call.number))));
        records.push_back(instruction_bytes(svc_0));
        records.push_back(exception_bytes(svc_exception_class));
        records.push_back(timestamp_bytes(call.time_us + interval_us));
    }
    return records;
}

} // namespace

syscall_trace_fixture_t write_syscall_trace(const std::filesystem::path& directory)
{
    const std::vector<std::vector<file_t>> cores = {
        {
            {"core0-a.qerb", compression_t::raw, {{64, "write", 100, 101, 1000}}},
            {"core0-b.qerb", compression_t::zlib, {{56, "openat", 100, 100, 1010}, {172, "getpid", 300, 300, 1020}}},
        },
        {
            {"core1.qerb", compression_t::xz, {{57, "close", 100, 101, 1004}, {93, "exit", 200, 201, 1030}}},
        },
    };

    syscall_trace_fixture_t fixture;
    fixture.first_ns = ~std::uint64_t{0};
    trace_description_t description;
    description.name = "syscalls";
    description.pid_tid_mapping_file = "pidmap.txt";
    description.collect_linux_syscalls = "true";
    description.clusters.push_back({"0", "little", {}});
    description.clusters.push_back({"1", "big", {}});
    for (std::uint32_t core = 0; core < cores.size(); ++core) {
        trace_core_t xml_core{std::to_string(core), core == 0 ? "Cortex-A55" : "Cortex-A78", "0x41d05", {}, {}};
        if (core != 0) {
            xml_core.relativeid = "0";
        }
        for (const auto& file : cores[core]) {
            write_trace_file(directory / file.name, header_bytes(0, 12, mode_flags_of(file.compression), timing_data),
                             records_of(file.calls), file.compression);
            xml_core.data_files.push_back(file.name);
            for (const auto& call : file.calls) {
                // ctx, movz, svc, exc: the SVC is the third of four records.
                const auto start = call.time_us * 1000 + 2 * interval_us * 1000 / 4;
                fixture.calls.push_back(
                    {core, call.number, call.name, start, call.process_identifier, call.thread_identifier});
            }
            fixture.first_ns = std::min(fixture.first_ns, file.calls.front().time_us * 1000);
            fixture.last_ns = std::max(fixture.last_ns, (file.calls.back().time_us + interval_us) * 1000);
        }
        description.clusters[core].cores.push_back(std::move(xml_core));
    }
    write_qerb_trace_xml(directory, description);
    // Thread 300 is missing; process 200 has no line of its own.
    write_pid_tid_file(directory / "pidmap.txt", {"  PID   TID COMMAND", "  100   100 server",
                                                  "  100   101 server-worker", "  200   201 lonely"});

    std::sort(fixture.calls.begin(), fixture.calls.end(), [](const auto& a, const auto& b) {
        return std::tie(a.thread_identifier, a.start_ns, a.core) < std::tie(b.thread_identifier, b.start_ns, b.core);
    });
    return fixture;
}

} // namespace vantor::testing::qerb
