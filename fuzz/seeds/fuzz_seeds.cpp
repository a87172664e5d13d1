// Writes the fuzz targets' seeds that are made by our own writers (the test
// support library's encoders, the image processing itself) rather than by
// outside tools; fuzz/make_corpus.sh runs it.
//   vantor_fuzz_seeds <kind> <output folder> [<argument>...]
// Each kind is one function of the table at the end; a seed of a target that
// reads several files is joined by the rule of fuzz_files.hpp.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "core/capture_layout.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "elfdwarf/targets.hpp"
#include "fuzz_files.hpp"
#include "testing/jitdump_writer.hpp"

namespace {

using namespace vantor;
namespace jd = vantor::testing::jitdump;
using arguments_t = std::vector<std::string>;

std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_seed(const std::filesystem::path& path, const std::vector<fuzz::bytes_t>& files)
{
    const std::vector<std::uint8_t> joined = fuzz::join_files(files);
    jd::write_file(path, joined);
}

// Jitdump files of both byte orders: loads with debug information, a move,
// unwinding information, a close, and a second file of another process.
void jitdump_seeds(const std::filesystem::path& output, const arguments_t&)
{
    const jd::bytes_t x86_code = {0x55, 0x48, 0x89, 0xe5, 0x89, 0xf8, 0x01, 0xc0, 0x5d, 0xc3, 0x90, 0x90};
    const jd::bytes_t a64_code = {0x00, 0x04, 0x00, 0x11, 0xc0, 0x03, 0x5f, 0xd6, 0x1f, 0x20, 0x03, 0xd5};
    for (const byte_order_t order : {byte_order_t::little_endian, byte_order_t::big_endian}) {
        const bool little = order == byte_order_t::little_endian;
        jd::file_header_t header;
        header.elf_mach = little ? jd::elf_mach_x86_64 : jd::elf_mach_aarch64;
        header.pid = 42;
        const jd::bytes_t& code = little ? x86_code : a64_code;
        jd::jitdump_writer_t first(order, header);
        first.debug_info(90, {0x1000, std::nullopt, {{0x1000, 3, 0, "/app/a.js"}, {0x1004, 4, 2, "/app/a.js"}}});
        first.code_load(100, {42, 42, 0x1000, 0x1000, std::nullopt, 1, "JS:*hot /app/a.js:1:1", true, code});
        first.extra_debug_info(101, {0x1000, std::nullopt, {{0x1004, 50, 0, "/app/b.js"}}});
        first.code_load(110, {42, 43, 0x2000, 0x2000, std::nullopt, 2, "Builtin:inlined", true, code});
        first.unwinding_info(115, {std::nullopt, 8, 16, jd::bytes_t(16, 0)});
        first.code_move(200, {42, 42, 0x3000, 0x1000, 0x3000, code.size(), 1});
        first.code_load(300, {42, 42, 0x1000, 0x1000, std::nullopt, 3, "JS:~reloaded", true, code});
        first.code_close(400);

        jd::file_header_t other_header = header;
        other_header.pid = 43;
        jd::jitdump_writer_t second(order, other_header);
        second.code_load(150, {43, 43, 0x1000, 0x1000, std::nullopt, 1, "JS:*other", true, code});

        const std::string name = little ? "le-x86_64" : "be-aarch64";
        write_seed(output / (name + "-one-file"), {first.bytes(), {}});
        write_seed(output / (name + "-two-files"), {first.bytes(), second.bytes()});
    }
}

// Each image (and its debug file, "<image>.debug" beside it when there is
// one) processed into its metadata entry, whose five files make one seed.
void image_metadata_seeds(const std::filesystem::path& output, const arguments_t& images)
{
    elfdwarf::initialize_targets();
    fuzz::scratch_directory_t& scratch = fuzz::scratch_directory_t::instance();
    for (const std::string& image : images) {
        scratch.clear();
        const analysis::capture_directory_t capture{scratch.path()};
        const std::string name = std::filesystem::path(image).filename().string();
        const std::vector<std::uint8_t> bytes = read_file(image);
        scratch.write(capture.images_directory() / name, bytes);
        std::filesystem::create_directories(capture.debug_files_directory());
        if (std::filesystem::exists(image + ".debug")) {
            scratch.write(capture.debug_files_directory() / (name + ".debug"), read_file(image + ".debug"));
        }
        quiet_progress_monitor_t monitor;
        elfdwarf::image_progress_t progress(monitor);
        const auto processed =
            elfdwarf::process_capture_images(capture, {name}, true, false, progress, [] { return false; });
        if (!processed || processed->empty()) {
            std::fprintf(stderr, "vantor_fuzz_seeds: %s gave no entry\n", image.c_str());
            continue;
        }
        const std::filesystem::path entry =
            analysis::images::image_metadata_dir(capture, processed->front().path, "");
        std::vector<std::vector<std::uint8_t>> files;
        for (const char* file : {analysis::images::functions_file_name, analysis::images::opcodes_file_name,
                                 analysis::images::inlines_file_name, analysis::images::sources_file_name,
                                 analysis::images::warnings_file_name}) {
            files.push_back(read_file(entry / file));
        }
        write_seed(output / name, {files.begin(), files.end()});
    }
}

const std::map<std::string, std::function<void(const std::filesystem::path&, const arguments_t&)>> kinds = {
    {"jitdump", jitdump_seeds},
    {"image_metadata", image_metadata_seeds},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || !kinds.contains(argv[1])) {
        std::fprintf(stderr, "usage: vantor_fuzz_seeds <kind> <output folder> [<argument>...]; kinds:");
        for (const auto& [kind, make] : kinds) {
            std::fprintf(stderr, " %s", kind.c_str());
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::filesystem::create_directories(argv[2]);
    kinds.at(argv[1])(argv[2], arguments_t(argv + 3, argv + argc));
    return 0;
}
