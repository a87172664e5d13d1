// Image processing: extraction of a generated 5,000-function image (x86-64
// and AArch64) split by step, llvm-symbolizer over every instruction start
// of the same image as the anchor, the entry writer's records per second and
// allocations per record, the up-to-date test of a 200 MB image, and the time
// and peak memory per input byte of hand-built shapes that once cost far
// more than their size.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/images/image_hash.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/images/image_metadata_reader.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "core/logging/logging.hpp"
#include "core/mapped_file.hpp"
#include "core/warning_tracker.hpp"
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "elfdwarf/file.hpp"
#include "elfdwarf/targets.hpp"

#include "../modules/core/tests/temporary_directory.hpp"
#include "testing/shell_text.hpp"

// The replaced operators below pair malloc with free; GCC cannot see that
// across the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> allocation_count{0};

} // namespace

void* operator new(std::size_t size)
{
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace vantor;
using clock_type = std::chrono::steady_clock;

void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::abort();
    }
}

using vantor::testing::shell_quoted;

// 5,000 functions, each with two inlined helpers and a call.
std::string generated_source()
{
    constexpr int functions = 5000;
    std::ostringstream source;
    for (int i = 0; i < functions; ++i) {
        source << "static inline __attribute__((always_inline)) int h" << i << "(int x) { return x * " << i + 3
               << " + (x >> 3); }\n";
    }
    source << "int f0(int x) { return x; }\n";
    for (int i = 1; i < functions; ++i) {
        source << "__attribute__((noinline)) int f" << i << "(int x) { int s = h" << i << "(x) ^ h"
               << (i * 7) % functions << "(x + 1); for (int k = 0; k < (x & 7); ++k) s += h" << (i * 13) % functions
               << "(s); return x > 100 ? s : f" << i - 1 << "(s & 0xff); }\n";
    }
    return source.str();
}

struct image_fixture_t {
    vantor::testing::temporary_directory_t directory;
    analysis::capture_directory_t capture{directory.path()};
    std::uint64_t text_bytes = 0;

    explicit image_fixture_t(const std::string& command)
    {
        elfdwarf::initialize_targets();
        std::filesystem::create_directories(capture.debug_files_directory());
        std::ofstream(directory.path() / "gen.c") << generated_source();
        std::string line = command;
        for (const auto& [key, value] :
             {std::pair{std::string("{src}"), shell_quoted(directory.path() / "gen.c")},
              std::pair{std::string("{out}"), shell_quoted(capture.images_directory() / "libgen.so")}}) {
            for (std::size_t at; (at = line.find(key)) != std::string::npos;) {
                line.replace(at, key.size(), value);
            }
        }
        run(line);
        // The size of .text, from the section table.
        FILE* pipe = ::popen(("llvm-readelf-19 -SW " + shell_quoted(capture.images_directory() / "libgen.so") +
                              " | awk '{for (i = 1; i < NF; ++i) if ($i == \".text\") print $(i + 4)}'")
                                 .c_str(),
                             "r");
        char buffer[64] = {};
        if (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            text_bytes = std::stoull(buffer, nullptr, 16);
        }
        if (pipe != nullptr) {
            ::pclose(pipe);
        }
    }
};

// Times between the extractor's step records.
class step_timer_t final : public logging::log_sink_t {
public:
    step_timer_t() : previous_(logging::set_global_sink(this)), level_(logging::global_min_level.load())
    {
        logging::global_min_level = logging::log_level_t::debug;
    }
    ~step_timer_t() override
    {
        logging::global_min_level = level_;
        logging::set_global_sink(previous_);
    }
    void flush() override {}
    void write(std::uint64_t, logging::log_level_t, const std::int64_t&, const source_location_t&, const char* text,
               std::uint64_t length) override
    {
        const std::string_view message(text, length);
        const auto at = clock_type::now();
        const std::lock_guard lock(mutex_);
        if (!current_.empty()) {
            seconds_[current_] += std::chrono::duration<double>(at - started_).count();
        }
        current_.clear();
        for (const auto& [prefix, name] : steps) {
            if (message.starts_with(prefix)) {
                current_ = name;
                started_ = at;
            }
        }
    }
    std::map<std::string, double> take()
    {
        const std::lock_guard lock(mutex_);
        return std::exchange(seconds_, {});
    }

private:
    static constexpr std::pair<std::string_view, const char*> steps[] = {
        {"Getting valid sections", "1_sections"},
        {"Getting target properties", "2_target"},
        {"Processing PLT", "3_plt"},
        {"Extracting symbols", "4_symbols"},
        {"Parsing debug contexts", "5_contexts"},
        {"Extracting line info", "6_lines"},
        {"Extracting inlines", "7_inlines"},
        {"Extracting FDEs", "8_fdes"},
        {"Processing symbols", "9_analysis"},
    };
    logging::log_sink_t* previous_;
    logging::log_level_t level_;
    std::mutex mutex_;
    std::string current_;
    clock_type::time_point started_;
    std::map<std::string, double> seconds_;
};

double extract_once(image_fixture_t& fixture)
{
    std::filesystem::remove_all(fixture.capture.db_directory());
    quiet_progress_monitor_t monitor;
    elfdwarf::image_progress_t progress(monitor);
    const auto start = clock_type::now();
    const auto result =
        elfdwarf::process_capture_images(fixture.capture, {"libgen.so"}, true, false, progress, [] { return false; });
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!result || result->size() != 1) {
        std::abort();
    }
    return seconds;
}

// Every instruction start of the entry, as llvm-symbolizer input.
std::filesystem::path instruction_addresses(const image_fixture_t& fixture)
{
    const auto entry = analysis::images::image_metadata_root(fixture.directory.path()) / "libgen.so";
    const mapped_file_t functions(entry / "functions.bin");
    const auto opcodes = analysis::images::file_opcode_reader_t::open(entry / "opcodes.bin");
    byte_span_t bytes = functions.span();
    analysis::images::image_metadata_reader_t::open(bytes);
    struct visitor_t {
        std::ofstream out;
        std::uint64_t symbol_address = 0;
        std::uint64_t region_start = 0;
        std::uint64_t region_size = 0;
        void symbol(const analysis::images::symbol_record_t& record, std::uint64_t, byte_span_t)
        {
            symbol_address = record.address;
            region_start = 0;
            region_size = 0;
        }
        void region(const analysis::images::region_record_t& record, byte_span_t)
        {
            region_start += region_size;
            region_size = record.size;
        }
        void opcode(const analysis::images::opcode_properties_t& opcode, byte_span_t)
        {
            if (opcode.valid) {
                out << "0x" << std::hex << symbol_address + region_start + opcode.pos << "\n";
            }
        }
    } visitor{std::ofstream(fixture.directory.path() / "addresses")};
    analysis::images::image_metadata_record_stream_t stream(bytes, opcodes);
    while (!stream.at_end()) {
        stream.read_symbol_group(visitor);
    }
    return fixture.directory.path() / "addresses";
}

void extraction(benchmark::State& state, const char* command)
{
    image_fixture_t fixture(command);
    extract_once(fixture); // warm the page cache
    step_timer_t steps;
    steps.take();
    double total = 0;
    for (auto _ : state) {
        const double seconds = extract_once(fixture);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    for (const auto& [name, seconds] : steps.take()) {
        state.counters["s_" + name] = seconds / static_cast<double>(state.iterations());
    }
    state.counters["text_MB_per_s"] =
        static_cast<double>(fixture.text_bytes) * static_cast<double>(state.iterations()) / total / 1e6;

    // The anchor: the same information (lines and inline chains at every
    // instruction start) from llvm-symbolizer, timed in the same run.
    const auto addresses = instruction_addresses(fixture);
    const auto start = clock_type::now();
    run("llvm-symbolizer-19 --inlining --obj=" + shell_quoted(fixture.capture.images_directory() / "libgen.so") +
        " < " + shell_quoted(addresses) + " > /dev/null");
    const double symbolizer = std::chrono::duration<double>(clock_type::now() - start).count();
    state.counters["symbolizer_s"] = symbolizer;
    state.counters["symbolizer_over_ours"] = symbolizer / (total / static_cast<double>(state.iterations()));
}

void BM_extract_generated_x86_64(benchmark::State& state)
{
    extraction(state, "gcc-12 -g -O2 -fPIC -shared -o {out} {src}");
}
BENCHMARK(BM_extract_generated_x86_64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_extract_generated_aarch64(benchmark::State& state)
{
    extraction(state, "clang-14 --target=aarch64-linux-gnu -g -O2 -fPIC -c {src} -o {out}.o && "
                      "ld.lld -shared -nostdlib {out}.o -o {out}");
}
BENCHMARK(BM_extract_generated_aarch64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The writer: one symbol of 64 A64 instructions per group, every instruction
// with properties; no allocation once the scratch buffer has grown.
void BM_writer_records(benchmark::State& state)
{
    vantor::testing::temporary_directory_t directory;
    auto writer = analysis::images::make_image_metadata_writer(directory.path() / "functions.bin",
                                                               directory.path() / "opcodes.bin", {});
    const std::vector<std::uint8_t> code(256, 0x1f);
    analysis::images::symbol_record_t symbol;
    symbol.size = code.size();
    symbol.names = {"a_function_name", "a_function_name()"};
    symbol.source_line_mapping = analysis::images::source_line_t{analysis::images::source_file_uid_t{3}, 120};
    analysis::images::opcode_properties_t opcode;
    opcode.size = 4;
    opcode.valid = true;
    opcode.outer_source_line = {analysis::images::source_file_uid_t{3}, 121};
    opcode.cfa = {16, 29, analysis::images::frame_location_t::type_t::register_offset};
    opcode.frame_pointer = {-16, 0, analysis::images::frame_location_t::type_t::frame_record_slot};
    std::uint64_t records = 0;
    std::uint64_t allocations = 0;
    // The first symbol grows the scratch buffer to its size.
    writer->write_symbol(symbol, code);
    writer->add_region(analysis::images::instruction_family_t::other, code.size());
    for (auto _ : state) {
        const std::uint64_t before = allocation_count.load(std::memory_order_relaxed);
        for (int i = 0; i < 1000; ++i) {
            symbol.address += code.size();
            writer->write_symbol(symbol, code);
            writer->add_region(analysis::images::instruction_family_t::a64, code.size());
            for (std::uint64_t pos = 0; pos < code.size(); pos += 4) {
                opcode.pos = pos;
                writer->add_opcode(opcode);
            }
        }
        allocations += allocation_count.load(std::memory_order_relaxed) - before;
        records += 1000 * (1 + 1 + code.size() / 4);
    }
    writer->finish();
    state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    state.counters["allocations_per_record"] = static_cast<double>(allocations) / static_cast<double>(records);
}
BENCHMARK(BM_writer_records)->Unit(benchmark::kMillisecond);

// The up-to-date test of a 200 MB image whose entry is current: hashing the
// image is all it costs.
void BM_up_to_date_200MB(benchmark::State& state)
{
    image_fixture_t fixture("gcc-12 -g -O2 -fPIC -shared -o {out} {src}");
    const auto image = fixture.capture.images_directory() / "libgen.so";
    {
        std::ofstream filler(fixture.directory.path() / "filler", std::ios::binary);
        std::vector<char> block(1 << 20);
        for (int i = 0; i < 200; ++i) {
            std::fill(block.begin(), block.end(), static_cast<char>(i));
            filler.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    run("objcopy --add-section .filler=" + shell_quoted(fixture.directory.path() / "filler") + " " +
        shell_quoted(image));
    extract_once(fixture);
    const auto size = std::filesystem::file_size(image);
    for (auto _ : state) {
        quiet_progress_monitor_t monitor;
        elfdwarf::image_progress_t progress(monitor);
        const auto result = elfdwarf::process_capture_images(fixture.capture, {"libgen.so"}, true, false, progress,
                                                             [] { return false; });
        if (!result || result->at(0).regenerated) {
            std::abort();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    // The hash alone, over a fresh mapping (its pages faulted in as it goes)
    // and again over the same pages.
    const mapped_file_t mapping(image);
    for (const char* counter : {"hash_fresh_mapping_GB_per_s", "hash_mapped_GB_per_s"}) {
        const auto start = clock_type::now();
        benchmark::DoNotOptimize(analysis::images::compute_image_hash(mapping.span()));
        state.counters[counter] =
            static_cast<double>(size) / std::chrono::duration<double>(clock_type::now() - start).count() / 1e9;
    }
}
BENCHMARK(BM_up_to_date_200MB)->Unit(benchmark::kMillisecond);

// --- Shapes that once cost far more than their bytes -----------------------
//
// Hand-built images whose cost grew with the product of two counts: many
// units naming one line table, and many executable section headers over one
// code. Each runs in a child process, so that its peak memory is its own;
// both figures are per byte of the image.

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian fields of an ELF64 image.
std::uint64_t get_le(byte_span_t bytes, std::size_t at, int size)
{
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value |= std::uint64_t{bytes[at + i]} << (8 * i);
    }
    return value;
}
void set_le(std::vector<std::uint8_t>& bytes, std::size_t at, int size, std::uint64_t value)
{
    for (int i = 0; i < size; ++i) {
        bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}
void append_le(std::vector<std::uint8_t>& bytes, int size, std::uint64_t value)
{
    bytes.resize(bytes.size() + size);
    set_le(bytes, bytes.size() - size, size, value);
}

struct shape_fixture_t {
    vantor::testing::temporary_directory_t directory;
    analysis::capture_directory_t capture{directory.path()};
    std::filesystem::path image = capture.images_directory() / "libshape.so";

    // Assembles `assembly` into the capture's image.
    explicit shape_fixture_t(const std::string& assembly)
    {
        elfdwarf::initialize_targets();
        std::filesystem::create_directories(capture.debug_files_directory());
        std::ofstream(directory.path() / "shape.s") << assembly;
        run("llvm-mc-19 -filetype=obj -triple=x86_64 " + shell_quoted(directory.path() / "shape.s") + " -o " +
            shell_quoted(directory.path() / "shape.o") + " && ld.lld -shared " +
            shell_quoted(directory.path() / "shape.o") + " -o " + shell_quoted(image));
    }
};

// A field of /proc/self/status, in bytes.
double status_bytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stod(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Processes the image in a child; its wall time and the most memory it
// added to what it started with.
struct shape_run_t {
    double seconds = 0;
    double peak_bytes = 0;
};

shape_run_t process_in_child(shape_fixture_t& fixture)
{
    std::filesystem::remove_all(fixture.capture.db_directory());
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        std::abort();
    }
    const auto start = clock_type::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        const double resident = status_bytes("VmRSS");
        quiet_progress_monitor_t monitor;
        elfdwarf::image_progress_t progress(monitor);
        const auto result = elfdwarf::process_capture_images(fixture.capture, {"libshape.so"}, true, false, progress,
                                                             [] { return false; });
        const double added = status_bytes("VmHWM") - resident;
        const bool written = ::write(pipe_ends[1], &added, sizeof added) == sizeof added;
        ::_exit(result && result->size() == 1 && written ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    double added = 0;
    const bool read = child > 0 && ::read(pipe_ends[0], &added, sizeof added) == sizeof added;
    ::close(pipe_ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !read || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the shape's child failed\n");
        std::abort();
    }
    return {std::chrono::duration<double>(clock_type::now() - start).count(), added};
}

void shape(benchmark::State& state, shape_fixture_t& fixture)
{
    const double size = static_cast<double>(std::filesystem::file_size(fixture.image));
    double seconds = 0;
    double peak = 0;
    for (auto _ : state) {
        const shape_run_t run = process_in_child(fixture);
        state.SetIterationTime(run.seconds);
        seconds += run.seconds;
        peak = std::max(peak, run.peak_bytes);
    }
    state.counters["input_bytes"] = size;
    state.counters["ns_per_input_byte"] = seconds * 1e9 / static_cast<double>(state.iterations()) / size;
    state.counters["peak_bytes_per_input_byte"] = peak / size;
}

// 2,000 units of 16 bytes naming one line table of 200,000 rows.
void BM_units_sharing_one_line_table(benchmark::State& state)
{
    std::ostringstream assembly;
    assembly << "    .text\n    .globl f\n    .type f,@function\nf:\n    .rept 64\n    nop\n    .endr\n    ret\n"
                "    .size f, .-f\n"
                "    .section .debug_abbrev,\"\",@progbits\n    .byte 1, 0x11, 0, 0x10, 0x17, 0, 0\n    .byte 0\n"
                "    .section .debug_info,\"\",@progbits\n"
                "    .rept 2000\n    .long 12\n    .short 4\n    .long 0\n    .byte 8\n    .byte 1\n    .long 0\n"
                "    .endr\n"
                "    .section .debug_line,\"\",@progbits\n    .long .Lend - .Lstart\n.Lstart:\n    .short 4\n"
                "    .long .Lprologue_end - .Lprologue\n.Lprologue:\n    .byte 1, 1, 1, -5, 14, 13\n"
                "    .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1\n    .byte 0\n    .asciz \"a.c\"\n    .byte 0, 0, 0\n"
                "    .byte 0\n.Lprologue_end:\n    .byte 0, 9, 2\n    .quad f\n"
                "    .rept 200000\n    .byte 0x21\n    .endr\n    .byte 0, 1, 1\n.Lend:\n";
    shape_fixture_t fixture(assembly.str());
    shape(state, fixture);
}
BENCHMARK(BM_units_sharing_one_line_table)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 400 executable section headers over one 64 KB code, at addresses of their
// own, each with a function of 64 KB.
void BM_code_headers_over_the_same_bytes(benchmark::State& state)
{
    constexpr std::uint64_t code_bytes = 65536;
    constexpr std::uint64_t headers = 400;
    constexpr std::uint64_t base = 0x10000000;
    constexpr std::uint64_t spacing = 0x100000;
    shape_fixture_t fixture("    .text\n    .globl f\n    .type f,@function\nf:\n    .rept 65536\n    nop\n    .endr\n"
                            "    .size f, .-f\n");
    std::vector<std::uint8_t> elf = read_bytes(fixture.image);
    const std::uint64_t table = get_le(elf, 0x28, 8);
    const std::uint64_t count = get_le(elf, 0x3c, 2);
    const std::uint64_t names = table + 64 * get_le(elf, 0x3e, 2);
    const auto name_of = [&](std::uint64_t header) {
        return std::string(reinterpret_cast<const char*>(&elf.at(get_le(elf, names + 24, 8) + get_le(elf, header, 4))));
    };
    std::uint64_t text = 0;
    std::uint64_t symtab = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t header = table + 64 * i;
        text = name_of(header) == ".text" ? header : text;
        symtab = name_of(header) == ".symtab" ? header : symtab;
    }
    const std::uint64_t strtab = table + 64 * get_le(elf, symtab + 40, 4);
    // New symbol and string tables, then the section table with the copies.
    std::vector<std::uint8_t> symbols(24); // the null symbol
    std::vector<std::uint8_t> strings(1);
    for (std::uint64_t i = 0; i < headers; ++i) {
        append_le(symbols, 4, strings.size());
        append_le(symbols, 1, 0x02); // local function
        append_le(symbols, 1, 0);
        append_le(symbols, 2, count + i);
        append_le(symbols, 8, base + i * spacing);
        append_le(symbols, 8, code_bytes);
        strings.push_back('g');
        const std::string number = std::to_string(i);
        strings.insert(strings.end(), number.begin(), number.end());
        strings.push_back(0);
    }
    std::vector<std::uint8_t> out(elf.begin(), elf.end());
    out.resize((out.size() + 7) / 8 * 8);
    const std::uint64_t symbols_at = out.size();
    out.insert(out.end(), symbols.begin(), symbols.end());
    const std::uint64_t strings_at = out.size();
    out.insert(out.end(), strings.begin(), strings.end());
    out.resize((out.size() + 7) / 8 * 8);
    const std::uint64_t table_at = out.size();
    out.insert(out.end(), elf.begin() + static_cast<std::ptrdiff_t>(table),
               elf.begin() + static_cast<std::ptrdiff_t>(table + 64 * count));
    for (std::uint64_t i = 0; i < headers; ++i) {
        out.insert(out.end(), elf.begin() + static_cast<std::ptrdiff_t>(text),
                   elf.begin() + static_cast<std::ptrdiff_t>(text + 64));
        set_le(out, out.size() - 64 + 16, 8, base + i * spacing); // sh_addr
    }
    const auto moved = [&](std::uint64_t header) { return table_at + (header - table); };
    set_le(out, moved(symtab) + 24, 8, symbols_at);
    set_le(out, moved(symtab) + 32, 8, symbols.size());
    set_le(out, moved(symtab) + 44, 4, headers + 1); // every symbol is local
    set_le(out, moved(strtab) + 24, 8, strings_at);
    set_le(out, moved(strtab) + 32, 8, strings.size());
    set_le(out, 0x28, 8, table_at);
    set_le(out, 0x3c, 2, count + headers);
    std::ofstream(fixture.image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    shape(state, fixture);
}
BENCHMARK(BM_code_headers_over_the_same_bytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One function; an abbreviation table of `declarations` compile units
// without children, coded from 1; `units` units of 12 bytes naming it.
std::string units_sharing_one_table(int declarations, int units)
{
    return "    .text\n    .globl f\n    .type f,@function\nf:\n    ret\n    .size f, .-f\n"
           "    .section .debug_abbrev,\"\",@progbits\n    .set code, 1\n    .rept " +
           std::to_string(declarations) +
           "\n    .uleb128 code\n    .byte 0x11, 0, 0, 0\n    .set code, code + 1\n    .endr\n    .byte 0\n"
           "    .section .debug_info,\"\",@progbits\n    .rept " +
           std::to_string(units) + "\n    .long 8\n    .short 4\n    .long 0\n    .byte 8\n    .byte 1\n    .endr\n";
}

// Units sharing one abbreviation table: 20,000 units of 12 bytes and a
// table of 40,000 declarations (the table was screened again for every
// unit).
void BM_units_sharing_one_abbreviation_table(benchmark::State& state)
{
    shape_fixture_t fixture(units_sharing_one_table(40'000, 20'000));
    shape(state, fixture);
}
BENCHMARK(BM_units_sharing_one_abbreviation_table)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Many tiny units: 100,000 units of 12 bytes, 1.2 MB of .debug_info.
void BM_many_tiny_units(benchmark::State& state)
{
    shape_fixture_t fixture(units_sharing_one_table(1, 100'000));
    shape(state, fixture);
}
BENCHMARK(BM_many_tiny_units)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Frame tables per byte of a frame section ----
// The frame records of an image whose .eh_frame is one of two hand-built
// shapes, against the installed libLLVM as real compilers' output: a CIE of
// 2,046 advances shared by 10,000 FDEs of 11 bytes, and one FDE of 40,000
// advances under a CIE naming 126 registers. Time and peak memory per byte
// of the section.
using bytes_t = std::vector<std::uint8_t>;

// Where the section header of `name` lies in an ELF64 little-endian file.
std::size_t section_header(byte_span_t elf, const std::string& name)
{
    const std::size_t table = get_le(elf, 0x28, 8);
    const std::size_t entry_size = get_le(elf, 0x3a, 2);
    const std::size_t count = get_le(elf, 0x3c, 2);
    const std::size_t names = get_le(elf, table + entry_size * get_le(elf, 0x3e, 2) + 24, 8);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t header = table + entry_size * i;
        if (reinterpret_cast<const char*>(&elf[names + get_le(elf, header, 4)]) == name) {
            return header;
        }
    }
    std::abort();
}

void uleb128(bytes_t& out, std::uint64_t value)
{
    do {
        const auto low = static_cast<std::uint8_t>(value & 0x7f);
        value >>= 7;
        out.push_back(value != 0 ? low | 0x80 : low);
    } while (value != 0);
}

void append_entry(bytes_t& section, const bytes_t& body)
{
    section.resize(section.size() + 4);
    set_le(section, section.size() - 4, 4, body.size());
    section.insert(section.end(), body.begin(), body.end());
}

// An x86-64 .eh_frame: a "zR" CIE (FDE addresses pc-relative in uleb128)
// whose program is DW_CFA_def_cfa rsp+0, `registers` registers undefined
// and `cie_advances` advances; then `fdes` FDEs of `fde_advances` advances.
bytes_t eh_frame(std::uint64_t registers, std::uint64_t cie_advances, std::uint64_t fdes, std::uint64_t fde_advances)
{
    bytes_t cie{0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 16, 1, 0x11, 0x0c, 7, 0};
    for (std::uint64_t r = 0; r < registers; ++r) {
        cie.push_back(0x07);
        uleb128(cie, r);
    }
    for (std::uint64_t advance = 0; advance < cie_advances; ++advance) {
        cie.push_back(0x41);
    }
    bytes_t section;
    append_entry(section, cie);
    for (std::uint64_t i = 0; i < fdes; ++i) {
        // Back to the CIE at 0; then 16 bytes on, 8 bytes long, no augmentation.
        bytes_t fde(4);
        set_le(fde, 0, 4, section.size() + 4);
        for (const std::uint8_t byte : {0x10, 0x08, 0x00}) {
            fde.push_back(byte);
        }
        for (std::uint64_t advance = 0; advance < fde_advances; ++advance) {
            fde.push_back(0x41);
        }
        append_entry(section, fde);
    }
    return section;
}

// A small gcc image with its .eh_frame moved to the file's end and replaced.
bytes_t image_with(const bytes_t& section)
{
    vantor::testing::temporary_directory_t directory;
    std::ofstream(directory.path() / "seed.c") << "int f(int x) { return x * 3 + 1; }\n";
    run("gcc-12 -O2 -fPIC -shared -o " + shell_quoted(directory.path() / "seed.so") + " " +
        shell_quoted(directory.path() / "seed.c"));
    std::ifstream in(directory.path() / "seed.so", std::ios::binary);
    bytes_t elf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    elf.resize((elf.size() + 7) / 8 * 8);
    const std::size_t header = section_header(elf, ".eh_frame");
    set_le(elf, header + 24, 8, elf.size());
    set_le(elf, header + 32, 8, section.size());
    elf.insert(elf.end(), section.begin(), section.end());
    return elf;
}

void read_records(benchmark::State& state, byte_span_t image, std::uint64_t section_size)
{
    elfdwarf::initialize_targets();
    double peak = 0;
    std::size_t records = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        const double resident = status_bytes("VmRSS");
        const auto start = clock_type::now();
        const elfdwarf::elf_file_t file(image, "image.so", "", 0);
        warning_tracker_t warnings;
        records = elfdwarf::detail::read_frame_records(file, nullptr, warnings).size();
        seconds += std::chrono::duration<double>(clock_type::now() - start).count();
        peak = std::max(peak, status_bytes("VmHWM") - resident);
    }
    const auto size = static_cast<double>(section_size);
    state.counters["ns_per_section_byte"] = seconds * 1e9 / static_cast<double>(state.iterations()) / size;
    state.counters["peak_bytes_per_section_byte"] = peak / size;
    state.counters["section_bytes"] = size;
    state.counters["records"] = static_cast<double>(records);
}

void BM_frame_tables_shared_cie(benchmark::State& state)
{
    const bytes_t section = eh_frame(0, 2046, 10000, 0);
    const bytes_t image = image_with(section);
    read_records(state, byte_span_t(image.data(), image.size()), section.size());
}
BENCHMARK(BM_frame_tables_shared_cie)->Unit(benchmark::kMillisecond);

void BM_frame_tables_registers(benchmark::State& state)
{
    const bytes_t section = eh_frame(126, 0, 1, 40000);
    const bytes_t image = image_with(section);
    read_records(state, byte_span_t(image.data(), image.size()), section.size());
}
BENCHMARK(BM_frame_tables_registers)->Unit(benchmark::kMillisecond);

void BM_frame_tables_libllvm(benchmark::State& state)
{
    const std::filesystem::path path = "/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1";
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("no libLLVM.so.19.1");
        return;
    }
    const mapped_file_t mapping(path);
    const std::size_t header = section_header(mapping.span(), ".eh_frame");
    read_records(state, mapping.span(), get_le(mapping.span(), header + 32, 8));
}
BENCHMARK(BM_frame_tables_libllvm)->Unit(benchmark::kMillisecond);

} // namespace

// ---- DWARF shared by many entries or functions ----
// Hand-built DWARF whose cost grew with the product of what shares and what
// is shared, at the sizes that once ran for minutes.

#include "../modules/elfdwarf/tests/dwarf_shapes.hpp"

namespace {

using elfdwarf::testing::list_users_t;

void dwarf_shape(benchmark::State& state, const std::string& assembly)
{
    shape_fixture_t fixture(assembly);
    shape(state, fixture);
}

// 10,000 inlined subroutines naming the head of a chain of 10,000 abstract
// origins, and 1,500 naming one of 60,000.
void BM_shape_origin_chain(benchmark::State& state)
{
    dwarf_shape(state, elfdwarf::testing::origin_chain_assembly(static_cast<std::uint64_t>(state.range(0)),
                                                                static_cast<std::uint64_t>(state.range(1))));
}
BENCHMARK(BM_shape_origin_chain)
    ->Args({10000, 10000})
    ->Args({60000, 1500})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One inlined subroutine of 150,000 disjoint ranges, in an image large
// enough for them to be within the range budget.
void BM_shape_ranged_inline(benchmark::State& state)
{
    const auto ranges = static_cast<std::uint64_t>(state.range(0));
    dwarf_shape(state, elfdwarf::testing::ranged_inline_assembly(ranges) + elfdwarf::testing::padding(8 * ranges));
}
BENCHMARK(BM_shape_ranged_inline)->Arg(150000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 4,000 one-byte functions in one subprogram of 100,000 lexical blocks (0),
// 1,000 in one of 4,000 nested inlined subroutines (1).
void BM_shape_functions_in_one_subprogram(benchmark::State& state)
{
    dwarf_shape(state, state.range(0) == 0 ? elfdwarf::testing::blocks_assembly(4000, 100000)
                                           : elfdwarf::testing::nested_inlines_assembly(1000, 4000));
}
BENCHMARK(BM_shape_functions_in_one_subprogram)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One range list named by many entries: 20,000 inlined subroutines and a
// DWARF 5 list of 5,000 (0), 4,000 and a DWARF 4 list of 4,000 (1), 6,000
// subprograms and a list of 6,000 (2), all beyond the budget; 140 inlined
// subroutines and a list of 1,000 in an image of 1.2 MB, at the budget (3).
void BM_shape_shared_range_lists(benchmark::State& state)
{
    using elfdwarf::testing::shared_list_assembly;
    switch (state.range(0)) {
    case 0:
        dwarf_shape(state, shared_list_assembly(list_users_t::inlines_5, 20000, 5000));
        break;
    case 1:
        dwarf_shape(state, shared_list_assembly(list_users_t::inlines_4, 4000, 4000));
        break;
    case 2:
        dwarf_shape(state, shared_list_assembly(list_users_t::subprograms_5, 6000, 6000));
        break;
    default:
        dwarf_shape(state, shared_list_assembly(list_users_t::inlines_5, 140, 1000) +
                               elfdwarf::testing::padding(1150000));
        break;
    }
}
BENCHMARK(BM_shape_shared_range_lists)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
