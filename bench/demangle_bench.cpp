// Demangling the dynamic symbols of libLLVM, the largest image a real
// capture names: LLVM's demangler alone against the bounded one, which must
// cost no more. Both run over the same names in one program so that the
// machine's load falls on each alike.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <llvm/Demangle/Demangle.h>

#include "elfdwarf/detail/bounded_demangle.hpp"

namespace {

constexpr const char* library = "/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1";

// The names lie in one table, one after another, as an image's string table
// holds them and extraction hands them to the demangler.
const std::vector<std::string_view>& library_names()
{
    static std::string table;
    static const std::vector<std::string_view> names = [] {
        std::vector<std::size_t> offsets;
        const std::string command = std::string("llvm-nm-19 -D --format=just-symbols ") + library;
        const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe) {
            std::fprintf(stderr, "failed: %s\n", command.c_str());
            std::abort();
        }
        char* line = nullptr;
        std::size_t capacity = 0;
        for (ssize_t length; (length = getline(&line, &capacity, pipe.get())) > 0;) {
            // The table holds a name without the version the tool adds.
            std::string_view name(line, static_cast<std::size_t>(length));
            name = name.substr(0, name.find_first_of("@\n"));
            offsets.push_back(table.size());
            table.append(name);
            table.push_back('\0');
        }
        std::free(line);
        if (offsets.empty()) {
            std::fprintf(stderr, "no names in %s\n", library);
            std::abort();
        }
        std::vector<std::string_view> read;
        read.reserve(offsets.size());
        for (const std::size_t offset : offsets) {
            read.emplace_back(table.data() + offset);
        }
        return read;
    }();
    return names;
}

void report(benchmark::State& state, std::size_t bytes)
{
    const std::size_t names = library_names().size();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names));
    state.counters["names"] = static_cast<double>(names);
    state.counters["demangled_bytes"] = static_cast<double>(bytes);
}

void BM_llvm_demangle_libllvm(benchmark::State& state)
{
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const std::string_view name : library_names()) {
            const std::string demangled = llvm::demangle(name);
            bytes += demangled.size();
            benchmark::DoNotOptimize(demangled.data());
        }
    }
    report(state, bytes);
}
BENCHMARK(BM_llvm_demangle_libllvm)->Unit(benchmark::kMillisecond);

void BM_bounded_demangle_libllvm(benchmark::State& state)
{
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        // An image's demangler, as extraction makes one per image.
        vantor::elfdwarf::detail::name_demangler_t demangler(std::uint64_t{1} << 30);
        for (const std::string_view name : library_names()) {
            const std::string_view demangled = demangler.demangle(name);
            bytes += demangled.size();
            benchmark::DoNotOptimize(demangled.data());
        }
    }
    report(state, bytes);
}
BENCHMARK(BM_bounded_demangle_libllvm)->Unit(benchmark::kMillisecond);

// As extraction does: every symbol keeps its demangled name until the image
// is written.
void BM_bounded_demangle_libllvm_kept(benchmark::State& state)
{
    using demangler_t = vantor::elfdwarf::detail::name_demangler_t;
    using result_t = decltype(std::declval<demangler_t&>().demangle(std::string_view()));
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        demangler_t demangler(std::uint64_t{1} << 30);
        std::vector<result_t> kept;
        kept.reserve(library_names().size());
        for (const std::string_view name : library_names()) {
            kept.push_back(demangler.demangle(name));
            bytes += kept.back().size();
        }
        benchmark::DoNotOptimize(kept.data());
    }
    report(state, bytes);
}
BENCHMARK(BM_bounded_demangle_libllvm_kept)->Unit(benchmark::kMillisecond);

} // namespace
