#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "data-source/linux/kallsyms_parser.hpp"
#include "temporary_directory.hpp"

namespace vantor::ozqformat {
namespace {

// The path pass two takes: the target's kallsyms text through the kallsyms
// reader into kernel-symbols.xml, read back for the reports.
TEST(kernel_symbols_from_kallsyms, real_proc_kallsyms_keeps_text_and_weak_symbols)
{
    std::ifstream in("/proc/kallsyms");
    if (!in) {
        GTEST_SKIP() << "/proc/kallsyms cannot be read";
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    std::vector<ds::lnx::kallsyms_entry_t> entries;
    bool any_address = false;
    for (std::string_view rest = text; auto next = ds::lnx::kallsyms_parser_t::next_entry(rest);) {
        rest = next->first;
        any_address = any_address || next->second.start_address != 0;
        entries.push_back(std::move(next->second));
    }
    if (!any_address) {
        GTEST_SKIP() << "kernel addresses read as zero here (kptr_restrict, or not root)";
    }
    // The kernel's first and the modules' last symbols keep the test short
    // under the sanitizers.
    constexpr std::size_t kept_at_each_end = 10000;
    if (entries.size() > 2 * kept_at_each_end) {
        entries.erase(entries.begin() + kept_at_each_end, entries.end() - kept_at_each_end);
    }

    testing::temporary_directory_t directory;
    analysis::db::write::kernel_symbols_metadata_writer_t writer;
    writer.add_module(vm_uid_t{0}, entries);
    writer.save(directory.path());
    const auto metadata = analysis::db::read::read_kernel_symbols_metadata(directory.path());

    // Every text or weak symbol, and nothing else, is kept.
    std::size_t kept = 0;
    std::map<std::uint64_t, const ds::lnx::kallsyms_entry_t*> first_at;
    for (const auto& entry : entries) {
        const char type = static_cast<char>(entry.type);
        if (type == 'T' || type == 't' || type == 'W' || type == 'w') {
            ++kept;
            first_at.try_emplace(entry.start_address, &entry);
        }
    }
    ASSERT_GT(kept, 0u);
    EXPECT_EQ(metadata.symbols_by_vm().at(vm_uid_t{0}).size(), kept);
    // The exact lookup finds the first symbol of each address, as listed.
    std::size_t checked = 0;
    for (const auto& [address, entry] : first_at) {
        if (checked++ % 97 != 0) {
            continue;
        }
        const auto* found = metadata.find_symbol(vm_uid_t{0}, address);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, *entry);
        EXPECT_EQ(metadata.find_containing_symbol(vm_uid_t{0}, address)->start_address, address);
    }
}

} // namespace
} // namespace vantor::ozqformat
