// The ftrace channels on this machine's own kernel data: a tracefs instance
// records idle states, scheduler switches and three trace markers; its text
// ("trace") and its raw ring-buffer pages (per_cpu/cpuN/trace_pipe_raw),
// read with the kernel's header and format texts of the same moment, must
// tell the same events, and the text must reach pass two as idle events and
// the markers' slice and counter. Skipped where tracefs is not writable.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ozqformat/external/estate_ftrace_v1.hpp"
#include "ozqformat/external/estate_ftrace_v2.hpp"
#include "pass_two_test_support.hpp"
#include "testing/external_pass_comparison.hpp"

namespace vantor::ozqformat {
namespace {

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

const fs::path tracefs = "/sys/kernel/tracing";

std::optional<std::string> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const fs::path& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Every page the CPU's buffer holds; a blocking read would wait forever on
// an empty buffer.
bytes_t read_raw_pages(const fs::path& path, std::size_t page_size)
{
    bytes_t pages;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return pages;
    }
    bytes_t page(page_size);
    for (;;) {
        const ssize_t got = ::read(fd, page.data(), page.size());
        if (got <= 0) {
            break;
        }
        // A short read is padded to a whole page, as the channel carries them.
        std::fill(page.begin() + got, page.end(), 0);
        pages.insert(pages.end(), page.begin(), page.end());
    }
    ::close(fd);
    return pages;
}

// What one instance recorded, read while tracing is stopped; the instance is
// removed when this goes.
struct recorded_instance_t {
    fs::path path;
    std::string text;
    std::map<std::uint32_t, bytes_t> pages; // by CPU
    std::string header_page;
    std::string header_event;
    std::vector<std::string> formats;
    std::size_t page_size = 0;

    ~recorded_instance_t()
    {
        if (!path.empty()) {
            ::rmdir(path.c_str());
        }
    }
};

// The events of a 50 ms window with the three markers; none where tracefs
// is not writable.
std::unique_ptr<recorded_instance_t> record(const std::string& pid)
{
    auto recorded = std::make_unique<recorded_instance_t>();
    const fs::path instance = tracefs / "instances" / ("vantor_ftrace_test_" + pid);
    if (::mkdir(instance.c_str(), 0755) != 0) {
        return nullptr;
    }
    recorded->path = instance;
    if (!write_file(instance / "events/power/cpu_idle/enable", "1") ||
        !write_file(instance / "events/sched/sched_switch/enable", "1")) {
        return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const std::string& marker : {"B|" + pid + "|frame 1", "E|" + pid, "C|" + pid + "|fps|60"}) {
        if (!write_file(instance / "trace_marker", marker)) {
            return nullptr;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    write_file(instance / "tracing_on", "0");

    const auto text = read_file(instance / "trace");
    const auto subbuf_kb = read_file(instance / "buffer_subbuf_size_kb");
    const auto header_page = read_file(tracefs / "events/header_page");
    const auto header_event = read_file(tracefs / "events/header_event");
    if (!text || !header_page || !header_event) {
        return nullptr;
    }
    recorded->text = *text;
    recorded->header_page = *header_page;
    recorded->header_event = *header_event;
    recorded->page_size = subbuf_kb ? std::stoul(*subbuf_kb) * 1024 : 4096;
    for (const char* event : {"power/cpu_idle", "sched/sched_switch", "ftrace/print"}) {
        const auto format = read_file(tracefs / "events" / event / "format");
        if (!format) {
            return nullptr;
        }
        recorded->formats.push_back(*format);
    }
    for (const auto& entry : fs::directory_iterator(instance / "per_cpu")) {
        const std::string name = entry.path().filename().string();
        const auto cpu = static_cast<std::uint32_t>(std::stoul(name.substr(3)));
        recorded->pages[cpu] = read_raw_pages(entry.path() / "trace_pipe_raw", recorded->page_size);
    }
    return recorded;
}

struct no_state_t {};

// The channel's records, as (CPU, microseconds, tid, tracepoint id).
using event_key_t = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, std::uint64_t>;

struct line_sink_t : vantor::testing::pass_one_recording_sink_t<capture::timestamp_tuple_t> {
    void enqueue(const external::ftrace_line_t& line) { lines.push_back(line_t{line, std::string(line.event_name)}); }
    struct line_t {
        external::ftrace_line_t line;
        std::string name;
    };
    std::vector<line_t> lines;
};

struct page_sink_t : vantor::testing::pass_one_recording_sink_t<capture::timestamp_tuple_t> {
    void enqueue(const external::raw_ftrace_record_t& record)
    {
        std::uint16_t id = 0;
        std::int32_t pid = 0;
        if (record.payload.size() >= 8) {
            std::memcpy(&id, record.payload.data(), 2);
            std::memcpy(&pid, record.payload.data() + 4, 4);
        }
        // The kernel's text rounds to the nearest microsecond.
        keys.emplace_back(record.cpu, (record.timestamp.value + 500) / 1000, static_cast<std::uint32_t>(pid), id);
    }
    std::vector<event_key_t> keys;
};

TEST(ftrace_tracefs, text_and_pages_of_one_instance_tell_the_same_events)
{
    const std::string pid = std::to_string(::getpid());
    const std::unique_ptr<recorded_instance_t> recorded = record(pid);
    if (!recorded) {
        GTEST_SKIP() << "tracefs is not writable here";
    }
    std::map<std::string, std::uint64_t> ids;
    for (const std::string& text : recorded->formats) {
        const ds::ftrace::tracepoint_format_t format = ds::ftrace::parse_tracepoint_format(text);
        ids[format.name] = format.id;
    }
    ids["tracing_mark_write"] = ids.at("print");

    // The text through the FTRACE 1 processor.
    no_state_t none;
    line_sink_t lines;
    external::estate_ftrace_v1_t<no_state_t, line_sink_t> text_channel(none, lines);
    text_channel.consume(reinterpret_cast<const std::uint8_t*>(recorded->text.data()), recorded->text.size());
    text_channel.finish();
    std::vector<event_key_t> from_text;
    for (const auto& [line, name] : lines.lines) {
        ASSERT_TRUE(ids.contains(name)) << name;
        from_text.emplace_back(line.cpu, line.timestamp.value / 1000, line.task.tid, ids.at(name));
    }

    // The pages through one FTRACE 2 processor per CPU.
    const external::ftrace_v2_page_layout_t layout = external::check_ftrace_v2_header(
        ds::ftrace::parse_header_page(recorded->header_page), ds::ftrace::parse_header_event(recorded->header_event));
    ASSERT_EQ(layout.page_size, recorded->page_size);
    page_sink_t pages;
    for (const auto& [cpu, bytes] : recorded->pages) {
        external::estate_ftrace_v2_t<no_state_t, page_sink_t> page_channel(none, pages, layout, cpu);
        page_channel.consume(bytes.data(), bytes.size());
        page_channel.finish();
    }

    std::sort(from_text.begin(), from_text.end());
    std::sort(pages.keys.begin(), pages.keys.end());
    EXPECT_EQ(from_text, pages.keys);
    const auto markers = std::count_if(from_text.begin(), from_text.end(), [&](const event_key_t& key) {
        return std::get<3>(key) == ids.at("print") && std::get<2>(key) == std::stoul(pid);
    });
    EXPECT_EQ(markers, 3);
}

// The idle events and the markers' slices and counters pass two queued.
struct marker_tally_t {
    std::size_t idle = 0;
    std::vector<std::string> markers;
    void operator()(std::int64_t, const events::idle_event_t&) { ++idle; }
    void operator()(std::int64_t, const events::annotation_text_flame_push_event_t& e)
    {
        markers.push_back("push " + std::to_string(e.task.tid) + " " + e.name);
    }
    void operator()(std::int64_t, const events::annotation_text_flame_pop_event_t& e)
    {
        markers.push_back("pop " + std::to_string(e.task.tid));
    }
    void operator()(std::int64_t, const events::counter_event_t& e)
    {
        markers.push_back("counter " + std::to_string(e.task ? e.task->tid : 0) + " " + std::to_string(e.value));
    }
    template <class event_t>
    void operator()(std::int64_t, const event_t&)
    {}
};

TEST(ftrace_tracefs, the_text_reaches_pass_two_as_idle_events_and_the_markers)
{
    const std::string pid = std::to_string(::getpid());
    const std::unique_ptr<recorded_instance_t> recorded = record(pid);
    if (!recorded) {
        GTEST_SKIP() << "tracefs is not writable here";
    }
    // Protocol 9.2.0 reads Android trace markers.
    test::pass_two_state_fixture_t f(::vantor::db::dbgen_feature_flags_t(true, true, true, true, true), 920);
    external::estate_ftrace_v1_t<pass_two::vm_pass_two_state_t, pass_two::vm_event_enqueuer_t> channel(
        *f.state, f.state->enqueuer());
    channel.consume(reinterpret_cast<const std::uint8_t*>(recorded->text.data()), recorded->text.size());
    channel.finish();

    marker_tally_t tally;
    f.state->queue().visit_pending(tally);

    std::size_t idle_lines = 0;
    for (std::size_t at = recorded->text.find(": cpu_idle: "); at != std::string::npos;
         at = recorded->text.find(": cpu_idle: ", at + 1)) {
        ++idle_lines;
    }
    EXPECT_EQ(tally.idle, idle_lines);
    EXPECT_THAT(tally.markers,
                ::testing::ElementsAre("push " + pid + " frame 1", "pop " + pid, "counter " + pid + " 60"));
}

} // namespace
} // namespace vantor::ozqformat
