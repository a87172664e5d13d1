/*
 * Tests how a process model is saved as applications.xml in a directory and read back from there.
 * One helper sends a model through the writer and then the reader, while the other puts
 * handwritten XML in front of the reader alone, so that its edge cases do not depend on what the
 * writer emits. The tests compare whole models, look for pieces of the saved text and count the
 * bytes allocated during a save.
 */
#include "analysis/db/read/metadata/db_applications_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/assertion_failure.hpp"
#include "temporary_directory.hpp"
#include "testing/allocation_guard.hpp"
#include "xml_fixture.hpp"
#include "xmllint.hpp"

namespace vantor::analysis::db {
namespace {

using model::generic_process_model_t;
using model::no_thread_end;
using model::no_thread_start;
using testing::allocation_guard_t;
using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

// The caller owns the directory, so it can still inspect the saved file after the model has come
// back.
generic_process_model_t round_trip(const generic_process_model_t& model, const temporary_directory_t& directory)
{
    write::applications_metadata_writer_t(model).save(directory.path());
    VANTOR_EXPECT_WELL_FORMED(directory / "applications.xml");
    return read::read_applications_metadata(directory.path());
}

// Each call gets a fresh directory, so a document from an earlier call cannot be picked up by
// mistake.
generic_process_model_t read_document(const std::string& text)
{
    temporary_directory_t directory;
    write_text_file(directory / "applications.xml", text);
    return read::read_applications_metadata(directory.path());
}

TEST(applications_metadata, round_trip_drops_only_what_the_document_leaves_out)
{
    generic_process_model_t written;
    // Full ids, pid and tid -1, a parent above 32 bits, texts to escape.
    written.add_process(unique_process_id_t{0x100000001}, vm_uid_t{3}, 0xFFFFFFFF, unique_process_id_t{0x500000000},
                        "<kernel> & \"co\"");
    // The three flags are kernel, idle and unreferenced, in that order. This thread has neither
    // start nor end, and its element is expected without both attributes.
    written.add_thread(unique_process_id_t{0x100000001}, unique_thread_id_t{0x200000002}, 0xFFFFFFFF, true, false,
                       false, "k", no_thread_start, no_thread_end);
    written.add_thread(unique_process_id_t{0x100000001}, unique_thread_id_t{7}, 12, false, true, false, "Z\xC3\xA4hler",
                       -5, 9);
    // Left out: an unreferenced thread, and the process whose only thread it is.
    written.add_thread(unique_process_id_t{0x100000001}, unique_thread_id_t{8}, 13, false, false, true, "gone", 1, 2);
    written.add_process(unique_process_id_t{20}, vm_uid_t{0}, 20, std::nullopt, "");
    written.add_thread(unique_process_id_t{20}, unique_thread_id_t{21}, 21, false, false, true, "", 0, 0);
    // A process without threads is left out like process 20, so neither of them appears in the
    // expected model.
    written.add_process(unique_process_id_t{30}, vm_uid_t{0}, 30, std::nullopt, "no threads");
    // Names are cut at their first NUL.
    written.add_process(unique_process_id_t{40}, vm_uid_t{0}, 40, std::nullopt, std::string("ab\0c", 4));
    // The explicit length keeps the bytes from the NUL on in the string. Here the NUL comes first,
    // so the cut leaves an empty name and the element gets no name attribute.
    written.add_thread(unique_process_id_t{40}, unique_thread_id_t{41}, 41, false, false, false, std::string("\0x", 2),
                       3, 4);

    generic_process_model_t expected;
    expected.add_process(unique_process_id_t{0x100000001}, vm_uid_t{3}, 0xFFFFFFFF, unique_process_id_t{0x500000000},
                         "<kernel> & \"co\"");
    expected.add_thread(unique_process_id_t{0x100000001}, unique_thread_id_t{0x200000002}, 0xFFFFFFFF, true, false,
                        false, "k", no_thread_start, no_thread_end);
    // The dropped thread ran from 1 to 2, inside this one's -5 to 9, so leaving it out does not
    // change the times of the process.
    expected.add_thread(unique_process_id_t{0x100000001}, unique_thread_id_t{7}, 12, false, true, false,
                        "Z\xC3\xA4hler", -5, 9);
    expected.add_process(unique_process_id_t{40}, vm_uid_t{0}, 40, std::nullopt, "ab");
    expected.add_thread(unique_process_id_t{40}, unique_thread_id_t{41}, 41, false, false, false, "", 3, 4);

    temporary_directory_t directory;
    EXPECT_EQ(round_trip(written, directory), expected);
    // Comparing models would miss a mistake that writer and reader share, so the text itself is
    // checked as well. The round trip has to run first, because it creates this file.
    const std::string text = read_text_file(directory / "applications.xml");
    EXPECT_THAT(text, ::testing::HasSubstr("<applications version=\"1\">"));
    // Ids keep their 64 bits: 0x100000001 is 4294967297 and 0x500000000 is 21474836480. The pid
    // 0xFFFFFFFF is written as the signed -1. The name follows the start directly, so the process
    // has no end here although one of its threads ends at 9.
    EXPECT_THAT(text, ::testing::HasSubstr("<process uid=\"4294967297\" pid=\"-1\" puid=\"21474836480\" vmUID=\"3\" "
                                           "start=\"-5\" name="));
    EXPECT_THAT(text,
                ::testing::HasSubstr("<thread uid=\"8589934594\" tid=\"-1\" kernel=\"yes\" idle=\"no\" name=\"k\"/>"));
    // The process was added without times; the 3 and 4 come from its only thread.
    EXPECT_THAT(
        text, ::testing::HasSubstr("<process uid=\"40\" pid=\"40\" vmUID=\"0\" start=\"3\" end=\"4\" name=\"ab\">"
                                   "<thread uid=\"41\" tid=\"41\" start=\"3\" end=\"4\" kernel=\"no\" idle=\"no\"/>"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("gone")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("no threads")));
}

// Every thread and process of a capture may share one long name, which the
// model keeps once: the document held a copy per element, and a conversion of
// 29,000 tasks of a 4,096-byte name, each its own process and shown, peaked at
// 900 MB. Its elements are printed as it is saved instead.
TEST(applications_metadata, a_name_shared_by_every_element_costs_the_writer_one_copy)
{
    if (!allocation_guard_t::available()) {
        GTEST_SKIP() << "counting allocations needs the sanitizer runtime";
    }
    constexpr std::uint64_t processes = 100;
    const std::string long_name(4096, 'n');
    // The bytes allocated to save a model of `processes` processes, each with
    // one thread, all named `name`.
    const auto save_bytes = [](const std::string& name, const temporary_directory_t& directory) {
        generic_process_model_t model;
        for (std::uint64_t i = 0; i < processes; ++i) {
            // Processes take the odd ids 1 to 199 and threads the even ids 2 to 200, because the
            // model refuses an id used by both a process and a thread.
            model.add_process(unique_process_id_t{2 * i + 1}, vm_uid_t{0}, static_cast<std::uint32_t>(i), std::nullopt,
                              name);
            model.add_thread(unique_process_id_t{2 * i + 1}, unique_thread_id_t{2 * i + 2},
                             static_cast<std::uint32_t>(i), false, false, false, name, 0, 1);
        }
        // Counting starts once the model is built, so the model's own copies of the name stay out
        // of the result and only the save is measured.
        const allocation_guard_t guard;
        write::applications_metadata_writer_t(model).save(directory.path());
        return guard.allocated_bytes();
    };
    temporary_directory_t long_names;
    temporary_directory_t short_names;
    // The two runs differ only in the length of the name, so the gap between them is what the name
    // costs. The limit allows less than 2 * 4096 = 8192 extra bytes, while a single copy for each
    // of the 200 elements would already take 819,200.
    const std::size_t long_bytes = save_bytes(long_name, long_names);
    // The same document with a name too short to need memory of its own.
    const std::size_t short_bytes = save_bytes("n", short_names);
    // One copy to print from; two per element were 1.6 MB here.
    EXPECT_LT(long_bytes, short_bytes + 2 * long_name.size());

    VANTOR_EXPECT_WELL_FORMED(long_names / "applications.xml");
    const std::string text = read_text_file(long_names / "applications.xml");
    std::size_t named = 0;
    const std::string attribute = " name=\"" + long_name + "\"";
    for (std::size_t at = text.find(attribute); at != std::string::npos; at = text.find(attribute, at + 1)) {
        ++named;
    }
    // One name for each process and one for its thread make 200, so the memory was not saved by
    // leaving names out.
    EXPECT_EQ(named, 2 * processes);
    EXPECT_EQ(read::read_applications_metadata(long_names.path()).processes().size(), processes);
}

TEST(applications_metadata, reader_edges)
{
    // Any version; flags through the boolean reader; process times rebuilt.
    const generic_process_model_t model =
        read_document("<applications version=\"2\"><process uid=\"1\" pid=\"5\" vmUID=\"0\" start=\"100\" end=\"200\">"
                      "<thread uid=\"2\" tid=\"6\" kernel=\"TRUE\" idle=\"on\" start=\"7\"/>"
                      "<thread uid=\"3\" tid=\"7\" kernel=\"1\" idle=\"maybe\" end=\"8\"/></process></applications>");
    const model::process_properties_t* process = model.find_process(unique_process_id_t{1});
    ASSERT_NE(process, nullptr);
    EXPECT_FALSE(process->parent_upid);
    // The 100 and 200 in the document are not taken over as the times of the process.
    EXPECT_EQ(process->start, no_thread_start);
    EXPECT_EQ(process->end, no_thread_end);
    // TRUE and on both read as true, and the missing end becomes no_thread_end.
    EXPECT_EQ(process->threads.at(unique_thread_id_t{2}),
              (model::thread_properties_t{6, "", 7, no_thread_end, true, true, false}));
    // 1 reads as true, but maybe reads as false instead of failing. The missing start is expected
    // as -1.
    EXPECT_EQ(process->threads.at(unique_thread_id_t{3}),
              (model::thread_properties_t{7, "", -1, 8, true, false, false}));

    // A foreign root element, XML that breaks off and a directory without the file all give an
    // empty model and no exception.
    EXPECT_EQ(read_document("<other/>"), generic_process_model_t());
    EXPECT_EQ(read_document("<applications><process"), generic_process_model_t());
    temporary_directory_t empty;
    EXPECT_EQ(read::read_applications_metadata(empty.path()), generic_process_model_t());

    // Conflicting ids fail with the model's assertions.
    EXPECT_THROW(read_document("<applications><process uid=\"1\"/><process uid=\"1\"/></applications>"),
                 assertion_failure_t);
    // Ids are shared between the two kinds: a thread may not reuse the id of a process, even of
    // its own.
    EXPECT_THROW(read_document("<applications><process uid=\"1\"><thread uid=\"1\"/></process></applications>"),
                 assertion_failure_t);
}

} // namespace
} // namespace vantor::analysis::db
