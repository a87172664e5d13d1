// qerb traces: reading a 256 MiB record stream in each storage mode, beside
// `xz -dc` and Python's zlib.decompress on the same streams in the same run;
// timing and dispatching records through the producer and consumers; and
// parsing a PID/TID mapping file of 100,000 lines; and the whole generation
// of a database from a two-core trace of 10^7 records with system calls on.
//
// The vs_* counters are the outside tool's time over ours: above 1 we are
// faster. The tools' runs come first, so each of ours is set beside the mean
// of theirs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/warning_tracker.hpp"
#include "qerb/analysis/consumers/context_switch_counter.hpp"
#include "qerb/analysis/consumers/instruction_counter.hpp"
#include "qerb/analysis/consumers/process_tree_collector.hpp"
#include "qerb/analysis/consumers/syscall_tracker.hpp"
#include "qerb/analysis/generate_db.hpp"
#include "qerb/analysis/pid_tid_mapping.hpp"
#include "qerb/analysis/record_producer.hpp"
#include "qerb/libqerb/qerb_trace_handle.hpp"
#include "temporary_directory.hpp"

namespace {

using namespace vantor;
using namespace vantor::qerb;

// This counts records as stored uncompressed, so the three storage modes hold the same number of
// them and differ only in file size.
constexpr std::uint64_t stream_records = (std::uint64_t{256} << 20) / qerb_record_size;
// The unit in which records are generated, written and read back. The stream writer works in whole
// batches, so stream_records has to be a multiple of this. That holds for a record size that is a
// power of two up to 256 bytes.
constexpr std::uint64_t batch_records = std::uint64_t{1} << 20;

using bench_dir_t = vantor::testing::temporary_directory_t;

// An instruction trace shaped like a program's: a walk through 4096
// instruction words with loops and calls, a timestamp every 1000 records,
// register writes of loop counters and addresses, system calls and context
// switches now and then.
class trace_generator_t {
public:
    // Overwrites the vector in place; its size decides how many records are made. The generator's
    // state carries over, so successive batches form one continuous stream.
    void next_batch(std::vector<qerb_record_t>& records)
    {
        for (auto& record : records) {
            record = next();
        }
    }

private:
    // The index goes up before it is tested, so the first record is number 1 and the first
    // timestamp is record 1000. The order of the tests settles numbers that match more than one:
    // 350147 = 7 * 50021 becomes a context switch, while 280063 = 7 * 40009 becomes a register
    // write and not a system call. Changing the order or the divisors changes the trace that the
    // benchmarks measure.
    qerb_record_t next()
    {
        qerb_record_t record{};
        ++index_;
        if (index_ % 1000 == 0) {
            // Time moves on by 1 to 4 units per timestamp, so timestamps rise strictly. The first
            // one lies between 1'000'001 and 1'000'004.
            time_ += 1 + random() % 4;
            record.timestamp = {QERB_REC_TIMESTAMP, qerb_time_unit_microseconds, {}, time_, {}};
        } else if (index_ % 50021 == 0) {
            // Processes fall in 1000 to 1007 and threads in 2000 to 2031, the ranges that
            // BM_generate lists in its mapping file. Keep the two in step.
            record.context_switch = {QERB_REC_CONTEXT_SWITCH, {}, 0xC0, 1000 + random() % 8, 2000 + random() % 32, 0};
        } else if (index_ % 7 == 0) {
            // The register number follows the walk and takes no random draw: position 100 gives
            // register 7. The value written grows by 8 with each register record, starting at
            // 0x7FF000000008.
            const std::uint16_t reg = static_cast<std::uint16_t>(pc_ % 31);
            record.register_write = {QERB_REC_REGISTER, 0, 1, 0, reg, 0, 0x7FF000000000 + (counter_ += 8), 0, 0};
        } else if (index_ % 40009 == 0) {
            record.instruction = {QERB_REC_INSTRUCTION, {}, 0xD4000001, {}};
        } else if (index_ % 40013 == 0) {
            record.exception = {QERB_REC_EXCEPTION, 0, 0x10, {}};
        } else {
            // Only this branch moves the walk. The other record kinds leave pc_ alone, so the
            // instruction after them is the one that was due anyway.
            record.instruction = {QERB_REC_INSTRUCTION, {}, code_[pc_], {}};
            // About one step in 16 jumps to a random word, forwards or backwards; the others go to
            // the next word, with 4095 wrapping to 0. A jump takes a second random draw.
            pc_ = (random() % 16 == 0) ? random() % code_.size() : (pc_ + 1) % code_.size();
        }
        return record;
    }

    // A linear congruential generator whose unsigned arithmetic wraps modulo 2^32. The low bits of
    // such a generator repeat after short periods, so the lowest 8 are dropped before callers take
    // small remainders. The result has 24 bits. With the fixed seed, each new trace_generator_t
    // yields the same records.
    std::uint32_t random()
    {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }

    std::vector<std::uint32_t> make_code()
    {
        std::vector<std::uint32_t> code(4096);
        for (auto& word : code) {
            // The top byte is fixed and the low 24 bits are random: a draw of 0x123456 gives
            // 0x8B123456.
            word = 0x8B000000u | (random() & 0x00FFFFFF); // add-like words
        }
        return code;
    }

    // Has to stay declared before code_: members are initialised in declaration order, and
    // make_code() draws from this state.
    std::uint32_t state_ = 12345;
    std::vector<std::uint32_t> code_ = make_code();
    std::uint64_t index_ = 0;
    std::uint64_t time_ = 1'000'000;
    std::uint64_t counter_ = 0;
    std::size_t pc_ = 0;
};

// The values serve as indexes into streams_t::files and the writers, and as the benchmark argument
// of BM_read, so they must match the order of the files array.
enum mode_t { raw = 0, zlib = 1, xz = 2 };

// The same records in three trace files, with what the outside tools need to decode them. The
// directory must remain the first member, since the initialisers of the paths after it call
// directory.path().
struct streams_t {
    bench_dir_t directory;
    std::filesystem::path files[3] = {directory.path() / "raw.qerb", directory.path() / "zlib.qerb",
                                      directory.path() / "xz.qerb"};
    // The compressed streams alone, for the outside tools.
    std::filesystem::path zlib_stream = directory.path() / "stream.zlib";
    std::filesystem::path xz_stream = directory.path() / "stream.xz";
    std::filesystem::path python_script = directory.path() / "inflate.py";

    // Each batch goes to all three writers before the next one is made, so the files hold
    // identical records while only one batch is in memory.
    streams_t()
    {
        std::unique_ptr<qerb_trace_handle_t> writers[3];
        for (int mode = raw; mode <= xz; ++mode) {
            writers[mode] = std::make_unique<qerb_trace_handle_t>(0);
            // Each handle is configured before it is opened. Raw sets the first option and zlib
            // the second; with both at 0 the handle writes the xz file.
            writers[mode]->configure(QERB_CFG_RAW_MODE, mode == raw ? 1 : 0);
            writers[mode]->configure(QERB_CFG_ZLIB_MODE, mode == zlib ? 1 : 0);
            if (writers[mode]->open_write(files[mode].c_str(), 0x40) != 0) {
                std::abort();
            }
        }
        trace_generator_t generator;
        std::vector<qerb_record_t> batch(batch_records);
        for (std::uint64_t written = 0; written < stream_records; written += batch.size()) {
            generator.next_batch(batch);
            for (auto& writer : writers) {
                writer->write(batch.data(), batch.size());
            }
        }
        // The files are read back just below, so the writers have to be closed first.
        for (auto& writer : writers) {
            writer->close();
        }
        strip_header(files[zlib], zlib_stream);
        strip_header(files[xz], xz_stream);
        // The output buffer is sized up front, so Python's time is the
        // decoder's rather than that of growing its result.
        std::ofstream(python_script) << "import sys, time, zlib\n"
                                        "data = open(sys.argv[1], 'rb').read()\n"
                                        "start = time.perf_counter()\n"
                                        "zlib.decompress(data, bufsize=int(sys.argv[2]))\n"
                                        "print(time.perf_counter() - start)\n";
    }

    // The header takes up the space of one record at the start of the file. What follows it is
    // copied unchanged, which gives the tools a plain compressed stream.
    static void strip_header(const std::filesystem::path& from, const std::filesystem::path& to)
    {
        std::ifstream in(from, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(qerb_record_size));
        std::ofstream(to, std::ios::binary) << in.rdbuf();
    }
};

// Built on the first call and kept until the program ends. The benchmarks call it ahead of their
// timed loops, so the cost of generating the streams stays out of the results.
streams_t& streams()
{
    static streams_t instance;
    return instance;
}

// Mean seconds of the outside tools' runs so far.
struct tool_times_t {
    double total = 0;
    int runs = 0;
    void add(double seconds)
    {
        total += seconds;
        ++runs;
    }
    // Gives 0 rather than dividing by zero when no run was recorded; BM_read checks runs itself
    // before it uses the mean.
    double mean() const { return runs == 0 ? 0 : total / runs; }
};
// Filled by the two tool benchmarks and read by BM_read, which is why those are registered ahead
// of it.
tool_times_t xz_dc_times;
tool_times_t python_zlib_times;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both amounts are for one iteration: this kind of counter multiplies by the iteration count and
// divides by the measured time. The bytes are those of the stored file, so a compressed mode shows
// its compressed input rate, in units of 10^6 bytes.
void report_input(benchmark::State& state, std::uint64_t records, std::uintmax_t input_bytes)
{
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["input_MB_per_s"] =
        benchmark::Counter(static_cast<double>(input_bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_xz_dc(benchmark::State& state)
{
    const auto& files = streams();
    const std::string command = "xz -dc '" + files.xz_stream.string() + "' > /dev/null";
    for (auto _ : state) {
        // The time covers the whole command, including the start of the shell and of xz.
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("xz -dc failed");
            return;
        }
        const auto seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        xz_dc_times.add(seconds);
    }
    report_input(state, stream_records, std::filesystem::file_size(files.xz_stream));
}

void BM_python_zlib_decompress(benchmark::State& state)
{
    const auto& files = streams();
    // The last argument is the size of the decompressed stream in bytes, which the script uses for
    // its output buffer.
    const std::string command = "/usr/bin/python3 '" + files.python_script.string() + "' '" +
                                files.zlib_stream.string() + "' " + std::to_string(stream_records * qerb_record_size);
    for (auto _ : state) {
        std::FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1 || ::pclose(pipe) != 0) {
            state.SkipWithError("python zlib.decompress failed");
            return;
        }
        // This is the time the script printed for the decompress call alone. Starting Python and
        // reading the file are left out, unlike in the xz measurement.
        state.SetIterationTime(seconds);
        python_zlib_times.add(seconds);
    }
    report_input(state, stream_records, std::filesystem::file_size(files.zlib_stream));
}

// Times opening the trace and reading it to the end in batches. The buffer is allocated once
// outside the loop, and the seconds are also summed by hand because the comparison with the tools
// needs them as a plain number.
void BM_read(benchmark::State& state)
{
    const auto mode = static_cast<mode_t>(state.range(0));
    const auto& path = streams().files[mode];
    std::vector<qerb_record_t> buffer(batch_records);
    double our_seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        qerb_trace_handle_t trace(0);
        if (trace.open_read(path.c_str()) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        std::uint64_t records = 0;
        while (const auto got = trace.read(buffer.data(), buffer.size())) {
            records += got;
        }
        // A read of 0 ends the loop whether the trace is finished or broken, so the last error
        // tells the two apart. The count must be one above the number of records handed to the
        // writer, which catches a truncated stream.
        if (trace.last_error() != QERB_END_OF_TRACE || records != stream_records + 1) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
        our_seconds += seconds_since(start);
    }
    report_input(state, stream_records, std::filesystem::file_size(path));
    const double ours = our_seconds / static_cast<double>(state.iterations());
    // If a filter left the tool's benchmark out, the counter is omitted instead of showing a
    // misleading 0. A tool mean of 1.5 s against 0.5 s of ours gives 3.
    if (mode == xz && xz_dc_times.runs > 0) {
        state.counters["vs_xz_dc"] = xz_dc_times.mean() / ours;
    }
    if (mode == zlib && python_zlib_times.runs > 0) {
        state.counters["vs_python_zlib"] = python_zlib_times.mean() / ours;
    }
}

// Consumers' database streams stand-ins that only keep a checksum.
class null_counter_stream_t final : public vantor::analysis::db::write::counter_event_stream_consumer_t {
public:
    void on_thread_exit(std::int64_t, unique_thread_id_t) override {}
    void finish(std::int64_t) override {}
    void on_counter_value(std::int64_t time, std::optional<device_no_t>, std::optional<unique_thread_id_t>,
                          std::int64_t value) override
    {
        sum += time ^ value;
    }
    device_no_t max_device_no() const override { return 0; }
    std::int64_t sum = 0;
};

class null_scheduler_t final : public vantor::qerb::analysis::scheduler_event_writer_t {
public:
    void write_scheduler_event(std::uint64_t time, device_no_t, unique_thread_id_t, std::uint32_t) override
    {
        sum += time;
    }
    std::uint64_t sum = 0;
};

// The timestamp producer and the four consumers on batches of generated
// records, as the generator feeds them.
void BM_record_flow(benchmark::State& state)
{
    const bool syscalls = state.range(0) != 0;
    trace_generator_t generator;
    std::vector<qerb_record_t> batch(batch_records);
    generator.next_batch(batch);
    null_counter_stream_t switches;
    null_counter_stream_t instructions;
    null_scheduler_t scheduler;
    for (auto _ : state) {
        // A new producer and new consumers for each iteration, so no state from the previous pass
        // is left. The sinks live outside the loop because the consumers write to them, and their
        // sums run on across iterations.
        vantor::qerb::analysis::timestamp_counting_record_producer_t producer;
        producer.add_consumer(std::make_unique<vantor::qerb::analysis::context_switch_counter_t>(switches));
        producer.add_consumer(std::make_unique<vantor::qerb::analysis::instruction_counter_t>(instructions));
        if (syscalls) {
            producer.add_consumer(std::make_unique<vantor::qerb::analysis::syscall_tracker_t>(false));
        }
        producer.add_consumer(std::make_unique<vantor::qerb::analysis::process_tree_collector_t>(scheduler));
        producer.start_core(0, false);
        // The batch starts at a timestamp record as a core's stream does.
        const auto first = 999;
        // produce() reports how many records it took, and the rest go to finish_core(), so the
        // whole batch from the first timestamp on is handed over.
        const auto consumed = producer.produce(batch.data() + first, batch.size() - first);
        producer.finish_core(batch.data() + first + consumed, batch.size() - first - consumed);
    }
    // Using the sums after the loop keeps the compiler from dropping the work that led to them.
    benchmark::DoNotOptimize(switches.sum + instructions.sum + static_cast<std::int64_t>(scheduler.sum));
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(batch.size() - 999), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_pid_tid_mapping(benchmark::State& state)
{
    const bench_dir_t directory;
    const auto path = directory.path() / "pidmap.txt";
    constexpr int lines = 100000;
    {
        // The enclosing block closes the file, and so flushes it, before the timed loop reads it.
        std::ofstream out(path);
        out << "    PID     TID COMMAND\n";
        for (int line = 0; line < lines; ++line) {
            const int process = 1000 + line / 8;
            out << "  " << process << "  " << (line % 8 == 0 ? process : 200000 + line) << " worker-" << line % 97
                << '\n';
        }
    }
    for (auto _ : state) {
        // A fresh map each time, so that each iteration inserts into an empty one instead of
        // meeting the entries of the last.
        vantor::qerb::analysis::pid_tid_map_t map;
        warning_tracker_t warnings;
        vantor::qerb::analysis::read_pid_tid_mapping_file(path, map, warnings);
        benchmark::DoNotOptimize(map.size());
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}

// Runs every task at once on the calling thread, without progress.
class inline_executor_t final : public executor_interface_t {
public:
    // The task has finished by the time submit() returns. Tasks receive this executor too, so
    // whatever they submit runs nested inside their own call.
    void submit(std::unique_ptr<executor_task_t> task) override { run_inline(std::move(task)); }
    void run_inline(std::unique_ptr<executor_task_t> task) override { task->run(progress_, *this); }

private:
    quiet_progress_monitor_factory_t progress_;
};

// Two cores of 5 * 10^6 records each, core 0 raw and core 1 zlib, a
// PID/TID file and system calls on, generated into a database from scratch.
void BM_generate(benchmark::State& state)
{
    constexpr std::uint64_t records_per_core = 5'000'000;
    const bench_dir_t directory;
    const std::filesystem::path files[2] = {directory.path() / "core0.qerb", directory.path() / "core1.qerb"};
    for (int core = 0; core < 2; ++core) {
        qerb_trace_handle_t writer(0);
        writer.configure(QERB_CFG_RAW_MODE, core == 0 ? 1 : 0);
        writer.configure(QERB_CFG_ZLIB_MODE, core == 1 ? 1 : 0);
        if (writer.open_write(files[core].c_str(), 0x40) != 0) {
            std::abort();
        }
        // Created anew for each core with the same seed, so apart from the storage mode both cores
        // carry the same records.
        trace_generator_t generator;
        std::vector<qerb_record_t> batch(batch_records);
        for (std::uint64_t written = 0; written < records_per_core; written += batch.size()) {
            generator.next_batch(batch);
            if (written == 0) { // a core's stream starts at a timestamp
                // Replaces the first generated record. The time is just below the earliest the
                // generator can produce, so timestamps still rise.
                batch.front().timestamp = {QERB_REC_TIMESTAMP, qerb_time_unit_microseconds, {}, 999'999, {}};
            }
            // The last batch is cut to fit: four full batches make 4,194,304 records, and the
            // fifth adds 805,696 to reach 5,000,000.
            writer.write(batch.data(), std::min<std::uint64_t>(batch.size(), records_per_core - written));
        }
        writer.close();
    }
    {
        std::ofstream out(directory.path() / "pidmap.txt");
        out << "    PID     TID COMMAND\n";
        for (int process = 1000; process < 1008; ++process) {
            // Four consecutive threads per process: 1000 gets 2000 to 2003 and 1001 gets 2004 to
            // 2007, up to 2031 for process 1007.
            for (int thread = 2000 + (process - 1000) * 4; thread < 2004 + (process - 1000) * 4; ++thread) {
                out << "  " << process << "  " << thread << " worker\n";
            }
        }
        // The file names in this description are relative to the directory that is passed to
        // generate_db(), and must match those written above.
        std::ofstream(directory.path() / "qerb-trace.xml")
            << "<qerb-trace name=\"bench\" created-on=\"0\"><clusters><cluster id=\"0\" name=\"c\">"
               "<core id=\"0\" name=\"A55\" cpuid=\"0x41d05\"><data-files><data-file>core0.qerb</data-file>"
               "</data-files></core><core id=\"1\" name=\"A55\" cpuid=\"0x41d05\"><data-files>"
               "<data-file>core1.qerb</data-file></data-files></core></cluster></clusters>"
               "<pid-tid-mapping-file>pidmap.txt</pid-tid-mapping-file>"
               "<collect-linux-syscalls>true</collect-linux-syscalls></qerb-trace>";
    }
    const auto input_bytes = std::filesystem::file_size(files[0]) + std::filesystem::file_size(files[1]);

    inline_executor_t executor;
    vantor::analysis::analysis_options_t options;
    options.regenerate_database = true;
    for (auto _ : state) {
        cancellation_predicate_t cancellation;
        const auto [result, status] =
            vantor::qerb::analysis::generate_db({directory.path()}, options, cancellation, executor);
        if (status != vantor::analysis::analysis_result_t::success) {
            state.SkipWithError("generation failed");
            return;
        }
    }
    report_input(state, 2 * records_per_core, input_bytes);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, hence the division by 1024. It is the peak of the whole
    // process so far, which includes writing the traces above.
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Google Benchmark runs these in the order of registration, so the tools must stay above BM_read.
// Manual time makes it use the seconds passed to SetIterationTime().
BENCHMARK(BM_xz_dc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_python_zlib_decompress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_read)
    ->ArgName("mode")
    ->Arg(raw)
    ->Arg(zlib)
    ->Arg(xz)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_record_flow)->ArgName("syscalls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pid_tid_mapping)->Unit(benchmark::kMillisecond);
// Alone (--benchmark_filter=BM_generate) for a peak RSS of its own.
BENCHMARK(BM_generate)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
