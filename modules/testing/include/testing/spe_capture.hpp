#pragma once

// An ozq capture directory that carries SPE data: captured.xml naming the
// SPE event, events.xml describing it, counters.xml with the CPU clusters,
// the program under images/, and data file 0 with the summary, the SPE
// attribute, each CPU's perf records (ITRACE_START, MMAP2 of the program,
// COMM, SWITCH and AUX, as the kernel writes them for an SPE session) and
// the aux data of every CPU in spe_aux frames, encoded by spe_writer_t.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "data-source/perf/perf_event_attr.hpp"
#include "testing/spe_writer.hpp"

namespace vantor::testing::spe {

struct capture_thread_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::string comm;
};

// One sample: the CPU that took it, the thread running there, and the
// packets it carries. The sample's timestamp counts nanoseconds from the
// capture's monotonic base and must be at least 1000; its pc, when given, is
// a run-time address (see runtime_address); its context, when not given, is
// the thread's tid.
struct capture_sample_t {
    std::uint32_t cpu = 0;
    std::uint32_t tid = 0;
    spe_sample_t sample;
};

struct capture_description_t {
    // An ELF program, mapped into every process of the capture and copied to
    // images/.
    std::filesystem::path program;
    // Where the program's virtual address 0 lies in every process.
    std::uint64_t load_base = 0x555555554000;
    std::vector<capture_thread_t> threads;
    // The cluster name of every CPU, CPU 0 first; a cluster is numbered by
    // the first CPU that names it.
    std::vector<std::string> cpu_clusters;
    // In time order on each CPU.
    std::vector<capture_sample_t> samples;
};

// The run-time address of the program's virtual address.
inline std::uint64_t runtime_address(const capture_description_t& capture, std::uint64_t vaddr) noexcept
{
    return capture.load_base + vaddr;
}

// The perf attribute key of the SPE event in the capture.
inline constexpr std::uint32_t capture_spe_key = 9;

// The SPE event's attribute as an SPE session records it: the arm_spe PMU,
// samples carrying tid, time and CPU, sample ids on every record and context
// switch records.
ds::perf::perf_event_attr_t spe_event_attribute();

// Writes the capture into directory (created when missing). Throws
// std::runtime_error when the program is not a 64-bit ELF file with an
// executable segment or a file cannot be written.
void write_capture(const std::filesystem::path& directory, const capture_description_t& capture);

} // namespace vantor::testing::spe
