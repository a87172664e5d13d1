/*
 * Checks kernel symbol metadata mostly by a round trip: symbols go through the writer into
 * kernel-symbols.xml, the reader builds the tables, and lookups by address or by module are
 * compared with expected entries. Where the writer could not produce the input, such as damaged
 * documents, the XML is written by hand. The lookup tests rest on one rule: a symbol covers the
 * addresses up to the next start, but at most 0x4000 of them. A large random test compares the
 * lookups with a plain sorted vector.
 */
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/codec_error.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"
#include "xmllint.hpp"

namespace vantor::analysis::db {
namespace {

using ds::lnx::kallsyms_entry_t;
using ds::lnx::kallsyms_entry_type_t;
using ::testing::ElementsAre;
using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

constexpr vm_uid_t vm0{0};

// The letter is cast straight to the enum, so a test can also build types that the writer leaves
// out, such as 'D' or 'b'.
kallsyms_entry_t symbol(std::string name, std::uint64_t address, char type = 'T', std::string module = "")
{
    return {std::move(module), std::move(name), address, static_cast<kallsyms_entry_type_t>(type)};
}

read::kernel_symbols_metadata_t written_and_read(const std::vector<kallsyms_entry_t>& symbols,
                                                 const temporary_directory_t& directory)
{
    write::kernel_symbols_metadata_writer_t writer;
    writer.add_module(vm0, symbols);
    writer.save(directory.path());
    return read::read_kernel_symbols_metadata(directory.path());
}

// The directory object ends with this call, so the returned metadata has to answer lookups without
// it.
read::kernel_symbols_metadata_t with_symbols(const std::vector<kallsyms_entry_t>& symbols)
{
    temporary_directory_t directory;
    return written_and_read(symbols, directory);
}

// Turns a null result into a text, so a table of cases can state hits and misses alike and nothing
// dereferences null.
std::string name_of(const kallsyms_entry_t* found)
{
    return found == nullptr ? "<none>" : found->symbol;
}

TEST(kernel_symbols_metadata, lookups)
{
    // The ranges follow from the starts: first covers 0x1000 to 0x10ff, second 0x1100 to 0x1fff.
    // The last symbol has no successor, so the cap ends it: 0x2000 + 0x4000 makes 0x5fff its last
    // address.
    const auto metadata = with_symbols({symbol("first", 0x1000), symbol("second", 0x1100), symbol("top", 0x2000)});
    const struct {
        std::uint64_t address;
        const char* containing;
        const char* exact;
    } cases[] = {
        {0xfff, "<none>", "<none>"},      {0x1000, "first", "first"},   {0x10ff, "first", "<none>"},
        {0x1080, "first", "<none>"},      {0x1100, "second", "second"}, {0x1fff, "second", "<none>"},
        {0x2000, "top", "top"},           {0x5fff, "top", "<none>"},    {0x6000, "<none>", "<none>"},
        {UINT64_MAX, "<none>", "<none>"}, {0, "<none>", "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_of(metadata.find_containing_symbol(vm0, c.address)), c.containing) << std::hex << c.address;
        EXPECT_EQ(name_of(metadata.find_symbol(vm0, c.address)), c.exact) << std::hex << c.address;
    }
    // Other VMs have nothing.
    EXPECT_EQ(metadata.find_containing_symbol(vm_uid_t{1}, 0x1000), nullptr);
    EXPECT_EQ(metadata.find_symbol(vm_uid_t{1}, 0x1000), nullptr);
}

TEST(kernel_symbols_metadata, lookup_edges)
{
    // The 16 KiB cap between far-apart symbols.
    const auto far = with_symbols({symbol("low", 0x1000), symbol("high", 0x10000)});
    // The gap to high is 0xf000, so the cap decides: low ends before 0x1000 + 0x4000 = 0x5000.
    EXPECT_EQ(name_of(far.find_containing_symbol(vm0, 0x4fff)), "low");
    EXPECT_EQ(far.find_containing_symbol(vm0, 0x5000), nullptr);

    // Equal addresses: the exact lookup gives the first in document order, the
    // containing lookup the last.
    const auto equal = with_symbols({symbol("one", 0x1000), symbol("two", 0x1000), symbol("zero", 0x800)});
    // The input is not in address order, as zero at 0x800 comes last. The table must be sorted
    // without swapping one and two, or the exact lookup would give the wrong entry.
    EXPECT_EQ(name_of(equal.find_symbol(vm0, 0x1000)), "one");
    // The distance from one to two is 0, so one covers nothing and two owns the range from 0x1000.
    EXPECT_EQ(name_of(equal.find_containing_symbol(vm0, 0x1004)), "two");

    // Hidden kernel addresses: everything at 0 covers nothing.
    const auto hidden = with_symbols({symbol("a", 0), symbol("b", 0), symbol("c", 0)});
    // A last symbol would normally reach 0x4000 further, but one that starts at 0 gets no range.
    // Otherwise c would claim 0 and 0x10 here.
    EXPECT_EQ(hidden.find_containing_symbol(vm0, 0), nullptr);
    EXPECT_EQ(hidden.find_containing_symbol(vm0, 0x10), nullptr);
    // The exact lookup has no such exception and still finds the first entry at 0.
    EXPECT_EQ(name_of(hidden.find_symbol(vm0, 0)), "a");

    // A VM element without symbols has a module set but no table.
    temporary_directory_t directory;
    write_text_file(directory / "kernel-symbols.xml", "<kallsyms version=\"1\"><vm id=\"3\"/></kallsyms>");
    const auto empty_vm = read::read_kernel_symbols_metadata(directory.path());
    EXPECT_TRUE(empty_vm.symbols_by_vm().empty());
    EXPECT_TRUE(empty_vm.modules_by_vm().at(vm_uid_t{3}).empty());
    // A VM known by its module set alone gives null on lookup, just like an unknown VM.
    EXPECT_EQ(empty_vm.find_containing_symbol(vm_uid_t{3}, 0x1000), nullptr);
}

// The descents against a sorted vector and std::upper_bound, with duplicates.
TEST(kernel_symbols_metadata, random_lookups_match_a_sorted_vector)
{
    // The fixed seed makes a failing run repeatable.
    std::mt19937_64 random(5103);
    std::vector<kallsyms_entry_t> symbols;
    for (int i = 0; i < 100000; ++i) {
        // Clustered addresses give duplicates and gaps both below and above
        // the 16 KiB cap.
        const std::uint64_t address = 0xffff000000000000 + (random() % 50000) * (random() % 2 ? 0x100 : 0x9000);
        // The name is the running index, so entries with equal addresses stay distinct and a
        // comparison shows which duplicate was picked. The four types are ones the writer keeps,
        // so no symbol drops out of the table.
        symbols.push_back(symbol(std::to_string(i), address, "TtWw"[i % 4]));
    }
    temporary_directory_t directory;
    const auto metadata = written_and_read(symbols, directory);

    std::vector<kallsyms_entry_t> sorted = symbols;
    // The sort must be stable: among equal addresses the document order decides which entry is
    // first for the exact lookup and last for the containing one.
    std::ranges::stable_sort(sorted, {}, &kallsyms_entry_t::start_address);
    std::vector<std::uint64_t> addresses;
    for (const auto& s : sorted) {
        addresses.push_back(s.start_address);
    }
    // The model of the containing lookup: upper_bound finds the first start above the address, and
    // the entry before it is the last one at or below. With no such entry the address lies under
    // the whole table.
    const auto expected_containing = [&](std::uint64_t address) -> const kallsyms_entry_t* {
        const auto next = std::ranges::upper_bound(addresses, address);
        if (next == addresses.begin()) {
            return nullptr;
        }
        const std::size_t index = static_cast<std::size_t>(next - addresses.begin()) - 1;
        const std::uint64_t start = addresses[index];
        // The range ends at the next start or the cap, whichever is nearer. With a next start
        // 0x9000 away the limit is 0x4000, so offset 0x3fff is inside and 0x4000 is not; with one
        // 0x100 away the last offset inside is 0xff.
        const std::uint64_t limit =
            next == addresses.end() ? (start == 0 ? 0 : 0x4000) : std::min<std::uint64_t>(*next - start, 0x4000);
        // The subtraction cannot wrap, because the chosen start is never above the address.
        return address - start < limit ? &sorted[index] : nullptr;
    };
    // The model of the exact lookup: lower_bound lands on the first of several equal addresses,
    // and a start that differs from the address is a miss.
    const auto expected_exact = [&](std::uint64_t address) -> const kallsyms_entry_t* {
        const auto first = std::ranges::lower_bound(addresses, address);
        return first != addresses.end() && *first == address
                   ? &sorted[static_cast<std::size_t>(first - addresses.begin())]
                   : nullptr;
    };
    for (int i = 0; i < 200000; ++i) {
        // One probe in three lies at a real start or one address beside it, where off-by-one
        // errors show. The others spread over the whole span and beyond: the highest possible
        // start is 49999 * 0x9000 above the base, and the probes reach almost 0x11000 further,
        // well past the cap.
        const std::uint64_t address = i % 3 == 0 ? addresses[random() % addresses.size()] + random() % 3 - 1
                                                 : 0xffff000000000000 + random() % (50000ull * 0x9000 + 0x8000);
        const kallsyms_entry_t* containing = metadata.find_containing_symbol(vm0, address);
        const kallsyms_entry_t* expected = expected_containing(address);
        // Whether both are null is asserted before the entries are compared, so a mismatch ends
        // the test instead of dereferencing null.
        ASSERT_EQ(containing == nullptr, expected == nullptr) << std::hex << address;
        if (expected != nullptr) {
            // The entries are compared by value, since the two pointers lead into different
            // containers.
            ASSERT_EQ(*containing, *expected) << std::hex << address;
        }
        const kallsyms_entry_t* exact = metadata.find_symbol(vm0, address);
        const kallsyms_entry_t* expected_first = expected_exact(address);
        ASSERT_EQ(exact == nullptr, expected_first == nullptr) << std::hex << address;
        if (expected_first != nullptr) {
            ASSERT_EQ(*exact, *expected_first) << std::hex << address;
        }
    }
}

TEST(kernel_symbols_metadata, writer_keeps_text_and_weak_symbols)
{
    temporary_directory_t directory;
    write::kernel_symbols_metadata_writer_t writer;
    // The 'D' and 'b' symbols must be missing from the file, while both cases of T and W stay. The
    // markup in the module name tests escaping.
    writer.add_module(vm_uid_t{7},
                      std::vector{symbol("t1", 0x10, 'T'), symbol("d", 0x20, 'D'), symbol("t2", 0x30, 't', "mod <a>"),
                                  symbol("b", 0x40, 'b'), symbol("w", 0x1f00, 'W')});
    // A second call for the same VM adds a second vm element instead of extending the first.
    writer.add_module(vm_uid_t{7}, std::vector{symbol("later", 0x5, 'w', "mod2")});
    writer.save(directory.path());
    VANTOR_EXPECT_WELL_FORMED(directory / "kernel-symbols.xml");
    EXPECT_EQ(read_text_file(directory / "kernel-symbols.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kallsyms version=\"1\"><vm id=\"7\">"
              "<symbol name=\"t1\" type=\"T\" address=\"0x10\"/>"
              "<symbol module=\"mod &lt;a&gt;\" name=\"t2\" type=\"t\" address=\"0x30\"/>"
              "<symbol name=\"w\" type=\"W\" address=\"0x1f00\"/></vm><vm id=\"7\">"
              "<symbol module=\"mod2\" name=\"later\" type=\"w\" address=\"0x5\"/></vm></kallsyms>");

    // The two elements of VM 7 are one table.
    const auto metadata = read::read_kernel_symbols_metadata(directory.path());
    // Four remain: t1, t2 and w from the first element, later from the second.
    EXPECT_EQ(metadata.symbols_by_vm().at(vm_uid_t{7}).size(), 4u);
    // The symbols t1 and w have no module, and the empty name does not enter the set.
    EXPECT_THAT(metadata.modules_by_vm().at(vm_uid_t{7}), ElementsAre("mod <a>", "mod2"));
    EXPECT_EQ(*metadata.find_symbol(vm_uid_t{7}, 0x30), symbol("t2", 0x30, 't', "mod <a>"));
}

TEST(kernel_symbols_metadata, resolve_by_module_and_name)
{
    temporary_directory_t directory;
    write::kernel_symbols_metadata_writer_t writer;
    // The symbols are given in neither name nor address order, and two share the name a, so the
    // order checked below has to come from resolve.
    writer.add_module(vm0,
                      std::vector{symbol("b", 0x30, 'T', "m"), symbol("a", 0x40, 'T', "m"),
                                  symbol("ab", 0x10, 'T', "m"), symbol("a", 0x20, 'T', "m"), symbol("kernel", 0x50)});
    writer.add_module(vm_uid_t{1}, std::vector{symbol("x", 0x10, 'T', "m")});
    writer.save(directory.path());
    const auto metadata = read::read_kernel_symbols_metadata(directory.path());
    const auto index = metadata.resolve();
    std::vector<std::pair<std::string, std::uint64_t>> m0;
    for (const kallsyms_entry_t* s : index.at("m").at(vm0)) {
        m0.emplace_back(s->symbol, s->start_address);
    }
    // Names sort first and addresses break ties: a at 0x20 precedes a at 0x40, and ab follows both
    // although its address is the lowest.
    EXPECT_THAT(m0, ElementsAre(std::pair{std::string("a"), 0x20u}, std::pair{std::string("a"), 0x40u},
                                std::pair{std::string("ab"), 0x10u}, std::pair{std::string("b"), 0x30u}));
    // The same module name in another VM keeps its own list.
    EXPECT_EQ(index.at("m").at(vm_uid_t{1}).size(), 1u);
    // Symbols without a module are filed under the empty name. The size is asserted because the
    // next check indexes the list.
    ASSERT_EQ(index.at("").at(vm0).size(), 1u);
    EXPECT_EQ(index.at("").at(vm0)[0]->symbol, "kernel");
}

TEST(kernel_symbols_metadata, reader_failures)
{
    const std::string invalid = "invalid kernel symbols metadata: Invalid db metadata file";
    // Each row is a single symbol placed in an otherwise valid document. The first row is the
    // control that must load; number errors name the offending text, the other failures share one
    // general message.
    const struct {
        std::string symbol;
        std::string failure;
    } cases[] = {
        {"<symbol name=\"n\" type=\"T\" address=\"0x1\"/>", "<no exception>"},
        {"<symbol name=\"n\" type=\"d\" address=\"0x1\"/>", invalid},
        {"<symbol name=\"\" type=\"T\" address=\"0x1\"/>", invalid},
        {"<symbol type=\"T\" address=\"0x1\"/>", invalid},
        {"<symbol name=\"n\" type=\"TT\" address=\"0x1\"/>", invalid},
        {"<symbol name=\"n\" address=\"0x1\"/>", invalid},
        {"<symbol name=\"n\" type=\"T\"/>", invalid},
        {"<symbol name=\"n\" type=\"T\" address=\"\"/>", invalid},
        {"<symbol name=\"n\" type=\"T\" address=\"0xfg\"/>", "0xfg: Invalid argument"},
        {"<symbol name=\"n\" type=\"T\" address=\"0x1ffffffffffffffff\"/>",
         "0x1ffffffffffffffff: Numerical result out of range"},
        // The address is read before the type is judged.
        {"<symbol name=\"n\" type=\"d\" address=\"zz\"/>", "zz: Invalid argument"},
    };
    for (const auto& c : cases) {
        temporary_directory_t directory;
        write_text_file(directory / "kernel-symbols.xml",
                        "<kallsyms version=\"1\"><vm id=\"0\">" + c.symbol + "</vm></kallsyms>");
        EXPECT_EQ(testing::codec_failure_text([&] { read::read_kernel_symbols_metadata(directory.path()); }), c.failure)
            << c.symbol;
    }
    // A missing version, another version and another root name all fail with the same general
    // message.
    for (const std::string document : {"<kallsyms/>", "<kallsyms version=\"2\"/>", "<symbols version=\"1\"/>"}) {
        temporary_directory_t directory;
        write_text_file(directory / "kernel-symbols.xml", document);
        EXPECT_EQ(testing::codec_failure_text([&] { read::read_kernel_symbols_metadata(directory.path()); }), invalid)
            << document;
    }
    temporary_directory_t directory;
    // This vm element has no id, yet the error that comes out is that of the address.
    write_text_file(directory / "kernel-symbols.xml", "<kallsyms version=\"1\"><vm><symbol name=\"n\" type=\"T\" "
                                                      "address=\"0x1ffffffffffffffff\"/></vm></kallsyms>");
    // The cases above compare texts; this one checks that the exception is a std::system_error
    // whose code callers can test.
    try {
        read::read_kernel_symbols_metadata(directory.path());
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::result_out_of_range);
    }
}

TEST(kernel_symbols_metadata, a_missing_file_fails_after_three_seconds)
{
    temporary_directory_t directory;
    // The reader gets its time from the now callback, so the test decides how fast the three
    // seconds pass.
    std::chrono::steady_clock::time_point clock{};
    int readings = 0;
    // Each reading moves the clock by one second: the first failed load sets
    // the start, and the reading three seconds later gives up.
    const auto now = [&] {
        ++readings;
        clock += std::chrono::seconds(1);
        return clock;
    };
    EXPECT_EQ(testing::codec_failure_text([&] { read::read_kernel_symbols_metadata(directory.path(), now); }),
              "Could not load kernel symbols metadata: Invalid db metadata file");
    // The readings give 1, 2, 3 and 4 seconds; the fourth is three seconds after the first, so
    // there is no fifth.
    EXPECT_EQ(readings, 4);
}

} // namespace
} // namespace vantor::analysis::db
