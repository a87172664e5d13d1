/*
 * Writes a synthetic capture directory holding Arm SPE samples for a given program. The program's
 * ELF headers supply the executable mapping, the samples become SPE bytes per CPU, and perf
 * records describe the mappings, thread names and thread switches around them. write_capture
 * drives all of this, then writes three XML descriptions and one binary file of frames. Perf
 * records and SPE timestamps share one timeline: a sample at t corresponds to a perf time of base
 * + t.
 */
#include "testing/spe_capture.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "data-source/perf/perf_abi.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::testing::spe {

// sample_id_all makes records other than samples carry the identifying trailer, and context_switch
// announces the switch records. The sample_type bits decide which fields that trailer holds.
ds::perf::perf_event_attr_t spe_event_attribute()
{
    using namespace ds::perf;
    perf_event_attr_t attr;
    attr.type = 8; // the arm_spe PMU
    attr.sample_type = perf_sample_tid | perf_sample_time | perf_sample_cpu;
    attr.flag_bits =
        (std::uint64_t{1} << perf_attr_flag::sample_id_all) | (std::uint64_t{1} << perf_attr_flag::context_switch);
    return attr;
}

namespace {

using namespace ds::perf;

// The capture's monotonic base: perf records are stamped base + t, and the
// SPE clock counts t (nanoseconds) from it.
constexpr std::uint64_t base = 50'000'000'000;
// Must stay a power of two, because the rounding below masks with page - 1.
constexpr std::uint64_t page = 4096;

// Used both for the trailers and for the attribute frame, so the records are laid out as the
// capture declares them.
const perf_event_attr_t spe_attribute = spe_event_attribute();

struct segment_t {
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t memsz = 0;
};

// Comparing the remaining bytes with the size avoids overflow in at + sizeof(T) when a header
// holds a huge offset. In a 100-byte file, an 8-byte read at 96 leaves 4 bytes and throws. Copying
// with memcpy removes any alignment need.
template <class T>
T read_at(const std::vector<char>& file, std::uint64_t at)
{
    if (at > file.size() || file.size() - at < sizeof(T)) {
        throw std::runtime_error("spe capture: the program's ELF headers run past its end");
    }
    T value;
    std::memcpy(&value, file.data() + at, sizeof value);
    return value;
}

// The first executable PT_LOAD of a little-endian ELF64 file.
segment_t executable_segment(const std::filesystem::path& program)
{
    std::ifstream in(program, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // 64 bytes is the size of an ELF64 header. The six bytes are the magic, then 2 for the 64-bit
    // class and 1 for little-endian. The literal is split because the hex escape would otherwise
    // take in the E of ELF.
    if (file.size() < 64 || std::memcmp(file.data(),
                                        "\x7f"
                                        "ELF\x02\x01",
                                        6) != 0) {
        throw std::runtime_error("spe capture: " + program.string() + " is not a little-endian ELF64 file");
    }
    // The header gives the program header table's offset, entry size and entry count at these
    // fixed positions.
    const auto phoff = read_at<std::uint64_t>(file, 0x20);
    const auto phentsize = read_at<std::uint16_t>(file, 0x36);
    const auto phnum = read_at<std::uint16_t>(file, 0x38);
    for (std::uint16_t i = 0; i < phnum; ++i) {
        // Steps by the entry size stated in the file; with phoff 64 and phentsize 56, entry 2
        // starts at 176. The 64-bit factor keeps the product from being computed in int.
        const std::uint64_t at = phoff + std::uint64_t{i} * phentsize;
        constexpr std::uint32_t pt_load = 1;
        constexpr std::uint32_t pf_x = 1;
        if (read_at<std::uint32_t>(file, at) == pt_load && (read_at<std::uint32_t>(file, at + 4) & pf_x) != 0) {
            // Within an ELF64 program header, the file offset is at 8, the virtual address at 16
            // and the memory size at 40.
            return {read_at<std::uint64_t>(file, at + 8), read_at<std::uint64_t>(file, at + 16),
                    read_at<std::uint64_t>(file, at + 40)};
        }
    }
    throw std::runtime_error("spe capture: " + program.string() + " has no executable segment");
}

// A stream that failed to open stays in its failed state through the write, so the single check
// afterwards covers opening too.
void write_file(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("spe capture: cannot write " + path.string());
    }
}

// Takes time relative to the capture and adds base here, so callers must not add it themselves:
// 100 becomes 50'000'000'100.
perf_words_t trailer(std::uint32_t cpu, std::uint32_t pid, std::uint32_t tid, std::uint64_t time)
{
    perf_sample_id_fields_t fields;
    fields.pid = pid;
    fields.tid = tid;
    fields.time = base + time;
    fields.cpu = cpu;
    return perf_sample_id_trailer(spe_attribute.sample_type, fields);
}

// The trailer belongs to the record's body, so it is appended before perf_record_words builds the
// record.
perf_words_t with_trailer(perf_record_type_t type, std::uint16_t misc, perf_words_t body, const perf_words_t& tail)
{
    body.insert(body.end(), tail.begin(), tail.end());
    return perf_record_words(type, misc, body);
}

// One CPU's perf records, each with its time so that they can be ordered.
struct timed_record_t {
    // Relative time, used for sorting; the absolute time is already inside the words.
    std::uint64_t time = 0;
    perf_words_t words;
};

} // namespace

// Samples must name threads listed in the capture and carry timestamps of 1000 or later; otherwise
// this throws. Directories and the image copy are made first, so they may exist after a failure.
// Capture files from an earlier run are overwritten.
void write_capture(const std::filesystem::path& directory, const capture_description_t& capture)
{
    const segment_t segment = executable_segment(capture.program);
    std::filesystem::create_directories(directory / "images");
    const std::filesystem::path image = directory / "images" / capture.program.filename();
    std::filesystem::copy_file(capture.program, image, std::filesystem::copy_options::overwrite_existing);

    std::map<std::uint32_t, capture_thread_t> threads;
    for (const capture_thread_t& thread : capture.threads) {
        // If a tid is listed twice, emplace keeps the first entry.
        threads.emplace(thread.tid, thread);
    }
    const auto thread_of = [&](std::uint32_t tid) -> const capture_thread_t& {
        const auto found = threads.find(tid);
        if (found == threads.end()) {
            throw std::runtime_error("spe capture: a sample names an unknown thread");
        }
        return found->second;
    };

    // Each CPU's aux bytes and records. The program is mapped, and every
    // thread named, on the first CPU before any sample.
    std::map<std::uint32_t, bytes_t> aux;
    std::map<std::uint32_t, std::vector<timed_record_t>> records;
    std::map<std::uint32_t, std::uint32_t> running; // CPU -> tid
    std::map<std::uint32_t, std::uint64_t> last_time;
    const std::uint32_t first_cpu = capture.samples.empty() ? 0 : capture.samples.front().cpu;
    // Set-up records take times 100, 101 and so on, one per process mapping and one per thread
    // name. The earliest sample time of 1000 puts its first switch record at 990, which leaves 890
    // set-up slots before it.
    std::uint64_t at = 100;
    std::map<std::uint32_t, bool> mapped;
    const std::string program_path = capture.program.string();
    for (const capture_thread_t& thread : capture.threads) {
        // Threads of one process share its mapping, so only the first thread seen with a pid
        // writes one.
        if (!mapped[thread.pid]) {
            mapped[thread.pid] = true;
            perf_mmap2_fields_t fields;
            fields.pid = thread.pid;
            fields.tid = thread.pid;
            // The mapping is widened to whole pages. With vaddr 0x10e40, memsz 0x2300 and offset
            // 0xe40, the address is load_base + 0x10000, the end 0x13140 rounds up to 0x14000, so
            // the length is 0x4000, and pgoff is 0.
            fields.addr = capture.load_base + (segment.vaddr & ~(page - 1));
            fields.len = ((segment.vaddr + segment.memsz + page - 1) & ~(page - 1)) - (segment.vaddr & ~(page - 1));
            fields.pgoff = segment.offset & ~(page - 1);
            fields.prot = 5;  // PROT_READ | PROT_EXEC
            fields.flags = 2; // MAP_PRIVATE
            fields.filename = program_path;
            records[first_cpu].push_back(
                {at, perf_mmap2_record(fields, trailer(first_cpu, thread.pid, thread.pid, at))});
            ++at;
        }
        records[first_cpu].push_back({at, perf_comm_record(thread.pid, thread.tid, thread.comm,
                                                           trailer(first_cpu, thread.pid, thread.tid, at))});
        ++at;
    }

    for (const capture_sample_t& entry : capture.samples) {
        // A copy, because a missing context is filled in below with the sample's tid.
        spe_sample_t sample = entry.sample;
        if (!sample.timestamp || *sample.timestamp < 1000) {
            throw std::runtime_error("spe capture: a sample's timestamp must be 1000 or later");
        }
        const std::uint64_t time = *sample.timestamp;
        if (!sample.context) {
            sample.context = entry.tid;
        }
        const capture_thread_t& thread = thread_of(entry.tid);
        auto& cpu_records = records[entry.cpu];
        const auto now = running.find(entry.cpu);
        // The first sample on a CPU has no earlier thread to switch out, so an itrace_start names
        // the running thread instead.
        if (now == running.end()) {
            cpu_records.push_back({time - 10, with_trailer(perf_record_type_t::itrace_start, 0,
                                                           {perf_pid_tid_word(thread.pid, thread.tid)},
                                                           trailer(entry.cpu, thread.pid, thread.tid, time - 10))});
        } else if (now->second != entry.tid) {
            // Switching from tid 6 to tid 7 for a sample at 5000 writes a switch-out for 6 at 4990
            // and a switch-in for 7 at 4995. Consecutive samples of the same thread write nothing.
            const capture_thread_t& before = thread_of(now->second);
            cpu_records.push_back({time - 10, with_trailer(perf_record_type_t::switch_, perf_record_misc_switch_out, {},
                                                           trailer(entry.cpu, before.pid, before.tid, time - 10))});
            cpu_records.push_back({time - 5, with_trailer(perf_record_type_t::switch_, 0, {},
                                                          trailer(entry.cpu, thread.pid, thread.tid, time - 5))});
        }
        running[entry.cpu] = entry.tid;
        // The maximum is kept because samples need not arrive in time order.
        last_time[entry.cpu] = std::max(last_time[entry.cpu], time);
        spe_writer_t writer;
        writer.sample(sample);
        bytes_t& bytes = aux[entry.cpu];
        // SPE bytes stay in the order of the input samples; only the perf records are sorted
        // later.
        bytes.insert(bytes.end(), writer.bytes().begin(), writer.bytes().end());
    }
    // One AUX record per CPU announces its whole aux buffer after the last
    // sample, in the context of the thread then running.
    for (const auto& [cpu, bytes] : aux) {
        // The lookups with at cannot miss, since the loop above fills running and last_time for
        // each CPU that gets aux bytes.
        const capture_thread_t& thread = thread_of(running.at(cpu));
        const std::uint64_t time = last_time.at(cpu) + 100;
        // The body is offset 0, size and flags 0, matching the aux frame written at offset 0
        // below.
        records[cpu].push_back({time, with_trailer(perf_record_type_t::aux, 0, {0, bytes.size(), 0},
                                                   trailer(cpu, thread.pid, thread.tid, time))});
    }

    std::string clusters;
    std::map<std::string, std::size_t> cluster_numbers;
    for (std::size_t cpu = 0; cpu < capture.cpu_clusters.size(); ++cpu) {
        const std::string& name = capture.cpu_clusters[cpu];
        // Clusters are numbered by first appearance: big, little, big gives big 0 and little 1,
        // and CPUs 0 to 2 refer to 0, 1 and 0. A repeated name is not inserted and adds no
        // element.
        if (cluster_numbers.emplace(name, cluster_numbers.size()).second) {
            clusters +=
                "  <cluster id=\"" + std::to_string(cluster_numbers.size() - 1) + "\" name=\"" + name + "\"/>\n";
        }
    }
    for (std::size_t cpu = 0; cpu < capture.cpu_clusters.size(); ++cpu) {
        clusters += "  <cpu id=\"" + std::to_string(cpu) + "\" cluster=\"" +
                    std::to_string(cluster_numbers.at(capture.cpu_clusters[cpu])) + "\"/>\n";
    }
    const std::string cores = std::to_string(std::max<std::size_t>(capture.cpu_clusters.size(), 1));
    // The id test_spe links the three XML files, and the key links this entry to the attribute
    // frame in the binary file.
    write_file(directory / "captured.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<captured version=\"1\" type=\"perf\" protocol=\"965\">\n"
               "  <target name=\"spe-target\" os=\"Linux\" os_version=\"6.1.0\" cores=\"" +
                   cores + "\"/>\n  <counters>\n    <spe id=\"test_spe\" key=\"" + std::to_string(capture_spe_key) +
                   "\"/>\n  </counters>\n</captured>\n");
    write_file(
        directory / "events.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<events>\n  <spe id=\"test_spe\" name=\"SPE\"/>\n</events>\n");
    write_file(directory / "counters.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<counters>\n  <spe id=\"test_spe\"/>\n" + clusters +
                   "</counters>\n");

    smessage_t message;
    message.wallclock_time = 1700;
    message.boot_time = 3;
    message.monotonic_time = static_cast<std::int64_t>(base);
    message.clock_monotonic_start = static_cast<std::int64_t>(base);
    message.attributes = {{"uname", "Linux spe-target 6.1.0"}, {"perf.is_system_wide", "1"}};
    summary_frame_builder_t summary;
    summary.smessage(message);
    for (std::size_t cpu = 0; cpu < capture.cpu_clusters.size(); ++cpu) {
        summary.core(static_cast<std::uint32_t>(cpu), 0, capture.cpu_clusters[cpu]);
    }
    sync_thread_t sync;
    sync.pid = 1;
    sync.tid = 2;
    sync.freq = 1'000'000'000;
    // At 1 GHz a tick lasts one nanosecond, and the single point pairs base with tick 0, so SPE
    // time 1000 maps to base + 1000.
    sync.points = {{static_cast<std::int64_t>(base), 0}};

    perf_data_frame_builder_t perf_data;
    for (auto& [cpu, list] : records) {
        // A stable sort keeps records with equal times in the order they were added.
        std::stable_sort(list.begin(), list.end(),
                         [](const timed_record_t& a, const timed_record_t& b) { return a.time < b.time; });
        bytes_t packed;
        for (const timed_record_t& record : list) {
            const bytes_t bytes = pack_perf_words(record.words);
            packed.insert(packed.end(), bytes.begin(), bytes.end());
        }
        perf_data.block(static_cast<std::int32_t>(cpu), packed);
    }

    bytes_t file;
    append_frame(file, summary.frame());
    append_frame(file, perf_sync_thread_frame(0, sync));
    // The key must equal the one in captured.xml, so that the attribute and the counter
    // description meet.
    append_frame(file, proc_frame_builder_t(0).pea(spe_attribute, 120, capture_spe_key).frame());
    append_frame(file, perf_data.frame());
    for (const auto& [cpu, bytes] : aux) {
        append_frame(file, spe_aux_frame(static_cast<std::int32_t>(cpu), 0, bytes));
    }
    write_file(directory / "0000000000", std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

} // namespace vantor::testing::spe
