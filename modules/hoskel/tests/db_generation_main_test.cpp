/*
 * Runs the whole conversion from a raw capture to a database on real files and checks what lands
 * on disk. A test describes a capture, renders it to bytes, writes it through a capture_files_t
 * and calls generate(), then inspects the result code, the XML documents, a text dump of the
 * database or the recorded backtrace lines. Each conversion gets its own capture_files_t, so no
 * output carries over from one to the next. Some tests run xmllint, gcc and llvm-readelf-19 as
 * commands, and two measure allocated bytes and skip themselves where these cannot be counted.
 */
#include "hoskel/capture/db_generation_main.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_metadata_file.hpp"
#include "hoskel/capture/v1/unique_thread_map.hpp"
#include "support/capture_files.hpp"
#include "support/conversion.hpp"
#include "support/database_dump.hpp"
#include "support/failure_text.hpp"
#include "support/fixtures.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::hoskel::testing {
namespace {

namespace fs = std::filesystem;
using capture::db_generation_main;
using ::vantor::analysis::analysis_result_t;

// The outcome of one conversion: its result code and one text line per backtrace sample. The
// recorder adds a last line, "closed", so n samples give n + 1 entries; the size checks below are
// written as 5u + 1 and 6u + 1 for that reason.
struct generated_t {
    analysis_result_t result = analysis_result_t::success;
    std::vector<std::string> samples;
};

generated_t generate(const capture_files_t& files,
                     progress_monitor_t<capture::hoskel_progress_step_t>* progress = nullptr,
                     const cancellation_predicate_t* cancel = nullptr)
{
    recording_step_progress_t quiet;
    const cancellation_predicate_t never;
    generated_t generated;
    // The recorder fills generated.samples during the call, so the samples delivered before a
    // cancellation are still there when the result is returned.
    generated.result = db_generation_main(files.layout, progress != nullptr ? *progress : quiet,
                                          cancel != nullptr ? *cancel : never, recording_backtraces(generated.samples));
    return generated;
}

// The value of an attribute of the first element that has it.
std::string attribute(const std::string& document, const std::string& name)
{
    // The leading space ties the match to a whole attribute name: looking for "name" does not stop
    // inside something like file_name="x". With "start", the text ` start="75"` gives 75.
    const std::string opening = " " + name + "=\"";
    const std::size_t start = document.find(opening);
    if (start == std::string::npos) {
        return "<none>";
    }
    const std::size_t value = start + opening.size();
    return document.substr(value, document.find('"', value) - value);
}

// The document without its creation time.
std::string without_created(std::string document)
{
    // Two conversions of the same capture may run at different times, so this attribute has to go
    // before documents can be compared as text.
    const std::string value = attribute(document, "created");
    if (value != "<none>") {
        // The fixed part, ` created=""`, is 11 characters long; adding the length of the value
        // removes the attribute with its leading space and both quotes. A value of 20 characters
        // therefore erases 31.
        document.erase(document.find(" created=\""), std::string(" created=\"\"").size() + value.size());
    }
    return document;
}

TEST(hoskel_db_generation_main, a_capture_becomes_a_database_with_every_document)
{
    capture_files_t files;
    const bytes_t file = render_capture(full_capture(byte_order_t::little_endian, true));
    files.write_capture(file);
    const generated_t generated = generate(files);
    ASSERT_EQ(generated.result, analysis_result_t::success);

    EXPECT_TRUE(db::is_valid_db_metadata_file(db::all_features_policy(), files.layout.index_db_path()));
    for (const std::string& document : database_documents) {
        ASSERT_TRUE(files.has(document)) << document;
        if (document.ends_with(".xml")) {
            EXPECT_NO_THROW(run_command("xmllint --noout '" + (files.db() / document).string() + "'")) << document;
        }
    }
    // state.xml is written last, once the database files are complete.
    for (const char* other : {"summary.txt", "index.db", "data.db"}) {
        // Less-or-equal, because two files written in quick succession can carry the same time
        // stamp on a file system with coarse times.
        EXPECT_LE(fs::last_write_time(files.db() / other), fs::last_write_time(files.db() / "state.xml")) << other;
    }
    const std::string state = files.document("state.xml");
    EXPECT_EQ(attribute(state, "name"), "full capture");
    EXPECT_EQ(attribute(state, "time_unit"), "nanoseconds");

    // Base 50, 3/2 ns a tick: the records at 100 to 170 ticks lie at 75 to
    // 180 ns.
    const std::string machines = files.document("virtual-machines.xml");
    // The stop time is the length of the range, 180 - 75 = 105, while the machine's start and end
    // below keep the converted times themselves.
    EXPECT_EQ(attribute(state, "stop_time"), "105");
    EXPECT_EQ(attribute(machines, "start"), "75");
    EXPECT_EQ(attribute(machines, "end"), "180");

    // The two PC samples: task 6's (a thread of its own process, without
    // images) and core 0's type 7 of task 5, inside five.elf.
    EXPECT_EQ(generated.samples, (std::vector<std::string>{
                                     "t=90 core=1 utid=3 reason=2 pc=0x400100 path=-",
                                     "t=112 core=0 utid=2 reason=0 pc=0x2000 path=/images/five.elf",
                                     "closed",
                                 }));

    const std::string warnings = files.document("warnings.xml");
    EXPECT_NE(warnings.find("Data lost"), std::string::npos) << warnings;
    const std::string applications = files.document("applications.xml");
    EXPECT_NE(applications.find("five"), std::string::npos) << applications;
    EXPECT_NE(files.document("executable_paths.xml").find("/images/five.elf"), std::string::npos);
}

// Byte order and pointer size are properties of the rendering, not of the recorded content, so all
// four combinations must give the same dump and the same documents. The first pass, little endian
// with 64-bit pointers, sets the reference for the other three.
TEST(hoskel_db_generation_main, four_renderings_give_equal_databases)
{
    std::string reference_dump;
    std::map<std::string, std::string> reference_documents;
    for (const byte_order_t order : {byte_order_t::little_endian, byte_order_t::big_endian}) {
        for (const bool pointer_64 : {true, false}) {
            SCOPED_TRACE(std::string(order == byte_order_t::big_endian ? "BE" : "LE") + (pointer_64 ? "64" : "32"));
            capture_description_t capture = full_capture(order, pointer_64);
            // The 32-bit renderings also move the magic to offset 3, so the same comparison covers
            // a capture whose magic is not at the start of the file.
            capture.magic_offset = pointer_64 ? 0 : 3;
            capture_files_t files;
            files.write_capture(render_capture(capture));
            ASSERT_EQ(generate(files).result, analysis_result_t::success);
            const std::string dump = dump_database(files.db());
            std::map<std::string, std::string> documents;
            for (const std::string& name : database_documents) {
                documents[name] = without_created(files.document(name));
            }
            // An empty reference marks the first pass. Should the first dump itself be empty, the
            // search for a scheduler record below fails, so four empty dumps cannot pass as equal.
            if (reference_dump.empty()) {
                reference_dump = dump;
                reference_documents = documents;
                EXPECT_NE(dump.find("/12/0 "), std::string::npos) << dump; // the scheduler stream holds records
                continue;
            }
            EXPECT_EQ(dump, reference_dump);
            for (const auto& [name, text] : documents) {
                EXPECT_EQ(text, reference_documents[name]) << name;
            }
        }
    }
}

// Unreadable input must be rejected before the database directory is made. Each case prepares a
// fresh root, since the check that no directory exists would mean nothing after an earlier
// conversion in the same place.
TEST(hoskel_db_generation_main, a_capture_that_cannot_be_read_gives_2_and_no_db)
{
    // The first case deliberately does nothing, which leaves a root without the raw file. The
    // third writes 64 bytes of 0x20, so there is content to search but no magic in it.
    const auto cases = std::vector<std::pair<std::string, std::function<void(const capture_files_t&)>>>{
        {"no hoskel.raw", [](const capture_files_t&) {}},
        {"a directory named hoskel.raw",
         [](const capture_files_t& f) { fs::create_directory(f.layout.root / "hoskel.raw"); }},
        {"no magic", [](const capture_files_t& f) { f.write_capture(bytes_t(64, 0x20)); }},
        {"version 4",
         [](const capture_files_t& f) {
             capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
             capture.version = 4;
             f.write_capture(render_capture(capture));
         }},
    };
    for (const auto& [name, prepare] : cases) {
        capture_files_t files;
        prepare(files);
        EXPECT_EQ(generate(files).result, analysis_result_t::invalid_capture_path) << name;
        EXPECT_FALSE(fs::exists(files.db())) << name;
    }
    // Here even the capture's root directory is absent, which must give the same result code as a
    // missing raw file inside an existing root.
    capture_files_t missing;
    missing.layout.root /= "absent";
    EXPECT_EQ(generate(missing).result, analysis_result_t::invalid_capture_path);
}

// With no record there is no earliest or latest time to take the range from. The documents must
// then show 0 for start, end and stop time rather than some marker for an unset time.
TEST(hoskel_db_generation_main, an_empty_store_gives_an_empty_time_range)
{
    capture_files_t files;
    capture_description_t capture = one_core_capture(byte_order_t::big_endian, false, true);
    place_generic(capture, store_writer_t(layout_of(capture)));
    files.write_capture(render_capture(capture));
    ASSERT_EQ(generate(files).result, analysis_result_t::success);
    EXPECT_EQ(attribute(files.document("state.xml"), "stop_time"), "0");
    const std::string machines = files.document("virtual-machines.xml");
    EXPECT_EQ(attribute(machines, "start"), "0");
    EXPECT_EQ(attribute(machines, "end"), "0");
}

// One core with ten PC samples at ticks 100 to 109 and program counters 0x1000 to 0x1009. Each
// record yields one backtrace, so a count of samples tells how many records were converted.
capture_description_t ten_pc_samples()
{
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    store_writer_t store(layout_of(capture));
    for (std::uint64_t i = 0; i < 10; ++i) {
        store.record({.type = 7, .timestamp = 100 + i, .pc = 0x1000 + i});
    }
    place_linear(capture, store);
    return capture;
}

TEST(hoskel_db_generation_main, cancelling)
{
    // While indexing: nothing is created.
    {
        capture_files_t files;
        files.write_capture(render_capture(ten_pc_samples()));
        cancellation_predicate_t cancel;
        // The predicate is set before the conversion starts, so the first check it makes has to
        // stop it, before the database directory exists.
        cancel.cancel();
        EXPECT_EQ(generate(files, nullptr, &cancel).result, analysis_result_t::cancelled);
        EXPECT_FALSE(fs::exists(files.db()));
    }
    // Before record 5 of 10: the database files are complete, no document.
    {
        capture_files_t files;
        files.write_capture(render_capture(ten_pc_samples()));
        cancellation_predicate_t cancel;
        // The monitor and the conversion have to share one predicate: the monitor sets it when
        // progress reaches record 5, and the conversion finds it set when it next checks.
        cancelling_step_progress_t progress(cancel, 5);
        const generated_t generated = generate(files, &progress, &cancel);
        EXPECT_EQ(generated.result, analysis_result_t::cancelled);
        // Cancelling midway still closes the database files properly: the metadata check accepts
        // the index and the dump can read the whole database.
        EXPECT_TRUE(db::is_valid_db_metadata_file(db::all_features_policy(), files.layout.index_db_path()));
        EXPECT_NO_THROW(dump_database(files.db()));
        for (const std::string& document : database_documents) {
            EXPECT_FALSE(files.has(document)) << document;
        }
        // Records 0 to 4 were converted before the cancellation, which makes five samples. The
        // extra line is "closed", so the backtrace consumer is finished on this path too.
        EXPECT_EQ(generated.samples.size(), 5u + 1);
    }
}

// Progress is reported before a record is converted, so the counts run from 0/10 to 9/10 and 10/10
// does not appear. Steps 1 and 2 come before the first record and step 3 after the last, each with
// 0/0 as its size is not given.
TEST(hoskel_db_generation_main, progress_is_reported_per_record)
{
    capture_files_t files;
    files.write_capture(render_capture(ten_pc_samples()));
    recording_step_progress_t progress;
    ASSERT_EQ(generate(files, &progress).result, analysis_result_t::success);
    std::vector<std::string> expected{"step 1 0/0", "step 2 0/0"};
    for (int i = 0; i < 10; ++i) {
        expected.push_back(std::to_string(i) + "/10");
    }
    expected.emplace_back("step 3 0/0");
    EXPECT_EQ(progress.calls, expected);
}

TEST(hoskel_db_generation_main, a_db_path_that_is_a_file_gives_5)
{
    capture_files_t files;
    files.write_capture(render_capture(ten_pc_samples()));
    {
        // An ordinary file now occupies the path where the directory belongs. The stream is a
        // temporary, so the file is written and closed before the conversion starts.
        std::ofstream(files.db()) << "x";
    }
    EXPECT_EQ(generate(files).result, analysis_result_t::failed_to_create_db_directory);
}

// A failure in the middle of a conversion must not leave state.xml behind, since that document is
// the sign of a complete database. The raw capture is input and has to stay the same byte for
// byte.
TEST(hoskel_db_generation_main, failures_leave_no_state_and_the_capture_unchanged)
{
    capture_files_t files;
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    store_writer_t store(layout_of(capture));
    // The first record is an ordinary PC sample; the second has type 10, which the conversion
    // refuses with an assertion.
    store.record({.type = 7, .timestamp = 1}).record({.type = 10, .timestamp = 2});
    place_generic(capture, store);
    const bytes_t file = render_capture(capture);
    files.write_capture(file);
    EXPECT_EQ(failure_of([&] { generate(files); }), "assertion: Unexpected hoskel_record_type_t");
    EXPECT_FALSE(files.has("state.xml"));
    std::ifstream in(files.layout.root / "hoskel.raw", std::ios::binary);
    EXPECT_EQ(bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), file);
}

// Cores 0, 1 and 3 share one midr while core 2 has another, so the cluster has a gap. Its series
// must name 3, the highest core number, and not 2, which counting the three cores and subtracting
// one would give.
TEST(hoskel_db_generation_main, per_core_series_name_the_last_core_of_a_cluster)
{
    capture_files_t files;
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, true);
    capture.cores = {{.midr = 0x410FD034, .slots = {0x11}},
                     {.midr = 0x410FD034, .slots = {0x11}},
                     {.midr = 0, .slots = {0x11}},
                     {.midr = 0x410FD034, .slots = {0x11}}};
    capture.pmu_slots_per_core = 1;
    files.write_capture(render_capture(capture));
    ASSERT_EQ(generate(files).result, analysis_result_t::success);
    const std::string counters = files.document("counters.xml");
    // Three per-core series (an event, the activity, no custom one is) and
    // the chart's two system-wide ones.
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        // The search resumes one character after each match; without the increment it would find
        // the same place for ever.
        for (std::size_t at = 0; (at = counters.find(text, at)) != std::string::npos; ++at) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("max_device_no=\"3\""), 2u) << counters;
    EXPECT_EQ(count("max_device_no=\"0\""), 2u) << counters;
}

// Slots of one core that count the same event share a series (the
// cycle counter of CPU 0x4BC01 is its event 0x11; an unknown core's two
// 0x1b slots are one unrecognized event): the conversion keeps every sample.
TEST(hoskel_db_generation_main, slots_counting_one_event_keep_every_sample)
{
    capture_files_t files;
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    capture.cores = {{.midr = 0x4B00C010, .slots = {0xFFFFFFFF, 0x11}}, {.midr = 0x7E0F1230, .slots = {0x1b, 0x1b}}};
    capture.pmu_slots_per_core = 2;
    store_writer_t store(layout_of(capture));
    for (std::uint64_t i = 0; i < 3; ++i) {
        for (std::uint32_t core = 0; core < 2; ++core) {
            // Time stamps rise over both cores, 100, 101, 102 and so on to 105, so the records are
            // in time order as written. The two slots get different values, 100 and 7 in the first
            // round, though they count the same event.
            store.record({.type = 2, .core = core, .timestamp = 100 + 2 * i + core, .pc = 0x1000 + i,
                          .pmu_values = {100 * (i + 1), 7 * (i + 1)}});
        }
    }
    place_linear(capture, store);
    files.write_capture(render_capture(capture));
    const generated_t generated = generate(files);
    ASSERT_EQ(generated.result, analysis_result_t::success);
    // Three rounds on two cores give six samples, plus the "closed" line.
    EXPECT_EQ(generated.samples.size(), 6u + 1) << ::testing::PrintToString(generated.samples);
}

// Counts matches that may overlap, since the search moves on by one character: "pp" occurs twice
// in "ppp". A result of 0 for a run of 4096 letters thus means that no run of that length exists
// anywhere in the text.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Several over-long texts in one capture, three task names and an image path, must together lead
// to a single warning and not one each.
TEST(hoskel_db_generation_main, long_task_names_and_image_paths_are_cut_with_one_warning_of_the_run)
{
    capture_description_t capture = tasks_sharing_one_name(3, std::string(5000, 'n'), "worker-thread-0", true);
    // The image refers to its path by offset, so the offset is the table's size before the new
    // text is appended. Swapping these two steps would point past the path. The terminating zero
    // is added by hand, as joining strings does not store one.
    capture.images[0].path = static_cast<std::uint32_t>(capture.string_table.size());
    capture.string_table += "/" + std::string(5000, 'p') + '\0';
    capture_files_t files;
    files.write_capture(render_capture(capture));
    ASSERT_EQ(generate(files).result, analysis_result_t::success);

    EXPECT_EQ(occurrences(files.document("warnings.xml"), "Task name or image path too long"), 1u);
    const std::string paths = files.document("executable_paths.xml");
    // The slash counts towards the limit of 4096, which leaves 4095 letters. The closing quote in
    // the pattern shows that the text ends there, and the next check rules out a longer run.
    EXPECT_EQ(occurrences(paths, "/" + std::string(4095, 'p') + "\""), 1u);
    EXPECT_EQ(occurrences(paths, std::string(4096, 'p')), 0u);
}

// Many shown tasks of one name longer than 4096 bytes: the process model and
// applications.xml held the cut name once per thread and process (29,000
// tasks over 1.2 MB peaked at 531 MB, and at 921 MB as processes of their
// own).
TEST(hoskel_db_generation_main, shown_tasks_sharing_one_long_name_cost_the_conversion_no_copy_each)
{
    if (!::vantor::testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "counting allocations needs the sanitizer runtime";
    }
    constexpr std::uint32_t slots = 64;
    const std::string long_name(5000, 'n');
    struct converted_t {
        std::size_t allocated = 0;
        std::string applications;
    };
    // Converts one capture and measures what the conversion allocates. The guard's scope covers
    // just generate(), so building the capture beforehand and loading the document afterwards do
    // not count.
    const auto convert = [](const std::string& name, bool own_processes) {
        capture_description_t capture = tasks_sharing_one_name(slots, name, "worker-thread-0", own_processes);
        switch_to_every_task(capture);
        capture_files_t files;
        files.write_capture(render_capture(capture));
        converted_t converted;
        {
            const ::vantor::testing::allocation_guard_t guard;
            EXPECT_EQ(generate(files).result, analysis_result_t::success);
            converted.allocated = guard.allocated_bytes();
        }
        converted.applications = files.document("applications.xml");
        return converted;
    };
    // Both quotes are part of the pattern, so a name cut one byte too early or too late does not
    // match.
    const std::string cut_name =
        " name=\"" + long_name.substr(0, capture::v1::unique_thread_map_t::max_text_length) + "\"";
    for (const bool own_processes : {false, true}) {
        SCOPED_TRACE(own_processes ? "processes of their own" : "threads of one process");
        const converted_t long_names = convert(long_name, own_processes);
        // The same capture with a name too short to need memory of its own.
        const converted_t short_names = convert("n", own_processes);
        // The file, the cut name and a little text around it; a copy per
        // thread and process was well over a megabyte.
        EXPECT_LT(long_names.allocated, short_names.allocated + 8 * long_name.size());
        // Task 0 and tasks 1 to `slots` carry the name; as threads of one
        // process they share it with that process.
        EXPECT_EQ(occurrences(long_names.applications, cut_name), own_processes ? 2 * (slots + 1) : slots + 2);
    }
}

// Each distinct event code of a core's slots is a series of its own. Each
// was a whole definition three times over, in the counter map, in the
// streams and as an element of counters.xml's tree: about 5 KB from a 4-byte
// slot (290,000 codes of one core took 1.6 GB). Now it costs what its entries
// in the tables of codes and slots cost, and its definition only while it is
// written.
TEST(hoskel_db_generation_main, each_distinct_event_code_costs_the_conversion_a_few_bytes)
{
    if (!::vantor::testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "counting allocations needs the sanitizer runtime";
    }
    struct shape_t {
        const char* name;
        std::uint32_t codes_per_core; // 0: every code on one core
    };
    for (const shape_t shape : {shape_t{"one core", 0}, shape_t{"cores of unknown CPUs of their own", 50}}) {
        SCOPED_TRACE(shape.name);
        // Converts a capture with the given number of distinct event codes and returns the bytes
        // allocated. `codes` has to be a multiple of the codes per core, because the division
        // below drops a remainder and the count of series would then fall short.
        const auto allocated = [&](std::uint32_t codes) {
            const std::uint32_t per_core = shape.codes_per_core == 0 ? codes : shape.codes_per_core;
            capture_description_t capture;
            capture.pmu_slots_per_core = per_core;
            for (std::uint32_t core = 0; core < codes / per_core; ++core) {
                // The shift binds tighter than the or, so core 1 gets 0x7E000010 and core 2 gets
                // 0x7E000020. Different values keep the cores from being taken for the same CPU.
                core_t description{.midr = 0x7E000000 | core << 4};
                for (std::uint32_t slot = 0; slot < per_core; ++slot) {
                    // Codes continue from core to core: with 50 per core, core 0 has 0x100 to
                    // 0x131 and core 1 starts at 0x132. No code repeats, so each one needs a
                    // series of its own.
                    description.slots.push_back(0x100 + core * per_core + slot);
                }
                capture.cores.push_back(description);
            }
            capture_files_t files;
            files.write_capture(render_capture(capture));
            std::size_t bytes = 0;
            {
                const ::vantor::testing::allocation_guard_t guard;
                EXPECT_EQ(generate(files).result, analysis_result_t::success);
                bytes = guard.allocated_bytes();
            }
            const std::string counters = files.document("counters.xml");
            EXPECT_EQ(occurrences(counters, "title=\"Unrecognized Events\""), codes);
            // The highest code, 1255 for 1000 codes and 4255 for 4000, must appear exactly once,
            // which shows that the list was neither cut short nor written twice.
            EXPECT_EQ(occurrences(counters, " event=\"" + std::to_string(0x100 + codes - 1) + "\""), 1u);
            return bytes;
        };
        const std::size_t fewer = allocated(1000);
        const std::size_t more = allocated(4000);
        // Comparing two sizes cancels the fixed cost of a conversion and leaves that of 3000
        // further codes, at most 1 KB each. The unsigned subtraction in the message cannot wrap,
        // as the message is built just on failure, when `more` is the larger.
        EXPECT_LT(more, fewer + 3000 * 1024) << (more - fewer) / 3000 << " bytes per code";
    }
}

// A linked image has several executable sections (.init, .plt, .text, .fini
// at least); each becomes one image description, as llvm-readelf lists them.
TEST(hoskel_db_generation_main, directory_images_are_the_executable_sections_llvm_readelf_lists)
{
    capture_files_t files;
    fs::create_directories(files.layout.images_directory());
    const fs::path source = files.directory / "app.c";
    {
        std::ofstream(source) << "int twice(int x) { return 2 * x; }\nint main(void) { return twice(3); }\n";
    }
    const fs::path image = files.layout.images_directory() / "app.elf";
    // -fno-inline keeps the small function from being inlined into main. -g adds debug sections,
    // which are not executable and so must not show up among the images.
    run_command("gcc -g -O1 -fno-inline -o '" + image.string() + "' '" + source.string() + "'");

    std::vector<std::string> expected;
    std::istringstream listing(run_command("llvm-readelf-19 -S --wide '" + image.string() + "'"));
    for (std::string line; std::getline(listing, line);) {
        // Section numbers are padded, as in "[ 1]", so splitting the whole line at spaces would
        // shift the columns. Reading starts after the bracket instead.
        const auto close = line.find(']');
        if (line.find('[') == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 1));
        std::string name, type, address, offset, size, entry_size, flags;
        fields >> name >> type >> address >> offset >> size >> entry_size >> flags;
        // Rows without flags or without a name shift the columns, so a number lands in `flags`; it
        // contains no X and the row is dropped. The title row is dropped too, before its words
        // could reach stoull.
        if (flags.find('X') != std::string::npos) {
            // The listing gives address, offset, size, but the text is built as address, size,
            // offset to match the map address, map length and image address compared below. The
            // image address is thus the section's offset in the file.
            expected.push_back(std::to_string(std::stoull(address, nullptr, 16)) + " " +
                               std::to_string(std::stoull(size, nullptr, 16)) + " " +
                               std::to_string(std::stoull(offset, nullptr, 16)));
        }
    }
    ASSERT_GE(expected.size(), 2u);

    const capture::directory_images_t collected = capture::collect_directory_images(files.layout);
    std::vector<std::string> actual;
    for (const auto& description : collected.images) {
        actual.push_back(std::to_string(description.map_address) + " " + std::to_string(description.map_length) + " " +
                         std::to_string(description.image_address));
        EXPECT_EQ(description.path, "app.elf");
        EXPECT_EQ(description.task_id, 0u);
    }
    // The vectors are compared in order, so the images must also come in the order of the section
    // headers.
    EXPECT_EQ(actual, expected);
    // All sections come from one file, so they share a single stored name, however many
    // descriptions refer to it.
    EXPECT_EQ(collected.names.size(), 1u);

    // No images directory: no images.
    capture_files_t bare;
    EXPECT_TRUE(capture::collect_directory_images(bare.layout).images.empty());
}

// The stray text file serves as a probe: reading the directory fails on it, so a successful
// conversion shows that the directory was left alone.
TEST(hoskel_db_generation_main, a_header_with_images_does_not_read_the_images_directory)
{
    capture_files_t files;
    fs::create_directories(files.layout.images_directory());
    {
        std::ofstream(files.layout.images_directory() / "notes.txt") << "not an image";
    }
    files.write_capture(render_capture(full_capture(byte_order_t::little_endian, true)));
    EXPECT_EQ(generate(files).result, analysis_result_t::success);

    // Without images in the header, the directory is read, and a file that
    // is no image fails with the image reader's error.
    capture_files_t without;
    fs::create_directories(without.layout.images_directory());
    {
        std::ofstream(without.layout.images_directory() / "notes.txt") << "not an image";
    }
    without.write_capture(render_capture(ten_pc_samples()));
    EXPECT_THROW(generate(without), std::exception);
    EXPECT_FALSE(without.has("state.xml"));
}

// The samples in the capture database's backtrace streams (root key 5, VM
// 0, one stream per thread), read back with the capture sample codec.
TEST(hoskel_db_generation_main, samples_reach_the_backtrace_streams)
{
    capture_files_t files;
    files.write_capture(render_capture(full_capture(byte_order_t::little_endian, true)));
    recording_step_progress_t progress;
    const cancellation_predicate_t cancel;
    // Called without the recording consumer that generate() passes, so the samples go to the
    // database streams and have to be decoded from the dump.
    ASSERT_EQ(db_generation_main(files.layout, progress, cancel), analysis_result_t::success);

    std::map<std::string, std::string> samples;
    std::istringstream dump(dump_database(files.db()));
    for (std::string line; std::getline(dump, line);) {
        if (!line.starts_with("/5/0/")) {
            continue;
        }
        const std::string hex = line.substr(line.find(": ") + 2);
        std::vector<std::uint8_t> bytes;
        // Two hex digits make one byte, so "2a" becomes 42. The bound i + 1 keeps substr from
        // taking half a pair at the end.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        ::vantor::codec::capture_sample_record_t record;
        EXPECT_TRUE(::vantor::codec::read_capture_sample_record(bytes, record).empty());
        ASSERT_EQ(record.frames.size(), 1u);
        std::ostringstream text;
        text << "cpu " << record.cpu << " class " << record.classification << " state " << record.switch_state
             << " pc 0x" << std::hex << record.frames[0].address << std::dec << " path "
             << record.frames[0].executable_path_id;
        // The text up to the first space is the stream's key, such as /5/0/2, whose last part is
        // the thread. A second record in a stream would replace the first; this capture has one
        // sample per thread, so nothing is lost.
        samples[line.substr(0, line.find(' '))] = text.str();
    }
    // These are the two samples of the first test, seen through the codec: the same cores,
    // threads, reasons and addresses. A frame outside any image has path -1; the other refers to
    // its path by number.
    EXPECT_EQ(samples, (std::map<std::string, std::string>{
                           {"/5/0/2", "cpu 0 class 0 state 0 pc 0x2000 path 3"},
                           {"/5/0/3", "cpu 1 class 0 state 2 pc 0x400100 path -1"},
                       }));
}

} // namespace
} // namespace vantor::hoskel::testing
