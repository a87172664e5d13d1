#include "analysis/images/detail/jitdump_metadata_writer.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::images {
namespace {

constexpr std::uint32_t elf_machine_arm = 40;
constexpr std::uint32_t elf_machine_aarch64 = 183;
constexpr std::uint64_t fixed_instruction_size = 4;

instruction_family_t family_of_machine(std::uint32_t elf_machine)
{
    switch (elf_machine) {
    case elf_machine_aarch64:
        return instruction_family_t::a64;
    case elf_machine_arm:
        return instruction_family_t::a32;
    default:
        return instruction_family_t::other;
    }
}

// Source file uids from 1, in order of first use.
class source_files_t {
public:
    // sources.xml holds no nameless file (its reader refuses one): an entry
    // without a file name places its code nowhere.
    source_line_t line_of(const jitdump::debug_entry_t& entry)
    {
        return entry.name.empty() ? source_line_t{} : source_line_t{uid_of(entry.name), entry.lineno};
    }

    source_file_uid_t uid_of(std::string_view name)
    {
        const auto [it, inserted] =
            uids_.try_emplace(name, static_cast<source_file_uid_t>(static_cast<std::uint64_t>(uids_.size()) + 1));
        return it->second;
    }

    [[nodiscard]] source_name_table_t table() const
    {
        source_name_table_t table;
        for (const auto& [name, uid] : uids_) {
            table.emplace(std::string(name), uid);
        }
        return table;
    }

private:
    // The names are views into the jitdump files, alive for the whole write.
    input_map_t<std::string_view, source_file_uid_t> uids_;
};

// Walks one entry list forward only, so that a symbol's instructions cost
// one pass over its entries.
class entry_cursor_t {
public:
    explicit entry_cursor_t(std::span<const jitdump::debug_entry_t> entries) : entries_(entries) {}

    // The last entry at or below the target, starting from the cursor; none
    // while the cursor's entry lies above the target.
    const jitdump::debug_entry_t* find(std::uint64_t target)
    {
        if (entries_.empty() || entries_[at_].addr > target) {
            return nullptr;
        }
        while (at_ + 1 < entries_.size() && entries_[at_ + 1].addr <= target) {
            ++at_;
        }
        return &entries_[at_];
    }

private:
    std::span<const jitdump::debug_entry_t> entries_;
    std::size_t at_ = 0;
};

std::span<const jitdump::debug_entry_t> entries_of(const std::optional<jitdump::debug_info_record_t>& info)
{
    return info ? std::span<const jitdump::debug_entry_t>(info->entries) : std::span<const jitdump::debug_entry_t>();
}

// The symbol's position: the file of the first entry that counts and the
// smallest line of that file among the entries that count. With extra debug
// information, entries of inlined code (discriminator not 0) do not count.
source_line_t symbol_source_line(const profile::resolved_jitted_symbol_t& symbol, source_files_t& sources)
{
    std::optional<source_line_t> found;
    for (const jitdump::debug_entry_t& entry : entries_of(symbol.debug_info)) {
        const source_line_t line = sources.line_of(entry);
        if (symbol.extra_debug_info && entry.discrim != 0) {
            continue;
        }
        if (!found) {
            found = line;
        } else if (line.source_file_uid == found->source_file_uid && line.line_no < found->line_no) {
            found->line_no = line.line_no;
        }
    }
    return found.value_or(source_line_t{});
}

void write_instructions(image_metadata_writer_t& writer, const profile::resolved_jitted_symbol_t& symbol,
                        const inline_name_table_t& inline_names, source_files_t& sources)
{
    entry_cursor_t lines(entries_of(symbol.debug_info));
    entry_cursor_t extra_lines(entries_of(symbol.extra_debug_info));
    const std::uint64_t code_addr = symbol.debug_info ? symbol.debug_info->code_addr : 0;
    for (std::uint64_t offset = 0; offset < symbol.code.size(); offset += fixed_instruction_size) {
        opcode_properties_t opcode;
        opcode.pos = offset;
        opcode.size = fixed_instruction_size;
        opcode.valid = true;
        const std::uint64_t target = code_addr + offset;
        if (const jitdump::debug_entry_t* entry = lines.find(target)) {
            // The line in the function itself (outer). A non-zero
            // discriminator marks inlined code and names its code index: the
            // entry's line is then a line of the inlined code (inner), and the
            // extra entries give the function's own line, the call site
            // (outer), which stays the entry's line where no extra entry
            // applies. Without extra entries the inlined code keeps no inner
            // line, nor does inlined code whose name is unknown: only its
            // outer line is kept.
            const source_line_t entry_line = sources.line_of(*entry);
            opcode.outer_source_line = entry_line;
            if (entry->discrim != 0) {
                std::optional<source_line_t> inner;
                if (symbol.extra_debug_info) {
                    inner = entry_line;
                    if (const jitdump::debug_entry_t* extra = extra_lines.find(target)) {
                        opcode.outer_source_line = sources.line_of(*extra);
                    }
                }
                const auto inline_uid = static_cast<inlined_subroutine_uid_t>(std::uint64_t{entry->discrim} + 1);
                if (inline_names.contains(inline_uid)) {
                    opcode.inlined_subroutine_uid = inline_uid;
                    opcode.inner_source_line = inner.value_or(source_line_t{});
                }
            }
        }
        writer.add_opcode(opcode);
    }
}

} // namespace

void write_jitdump_metadata(const std::filesystem::path& metadata_dir, const std::filesystem::path& image_path,
                            const std::vector<profile::resolved_jitted_symbol_t>& symbols,
                            const inline_name_table_t& inline_names, const image_metadata_header_t& header)
{
    std::error_code ignored;
    const bool created = std::filesystem::create_directories(metadata_dir, ignored);
    VANTOR_ASSERT_MSG(created || std::filesystem::exists(metadata_dir, ignored),
                      "boost::filesystem::create_directories(metadata_dir) || boost::filesystem::exists(metadata_dir)");

    const auto writer =
        make_image_metadata_writer(metadata_dir / functions_file_name, metadata_dir / opcodes_file_name, header);
    source_files_t sources;
    std::uint64_t count = 0;
    for (const profile::resolved_jitted_symbol_t& symbol : symbols) {
        VANTOR_ASSERT_MSG(symbol.symbol_uid == ++count, "The vector of resolved jit symbols is not sorted");

        symbol_record_t record;
        record.file_offset = symbol.file_offset;
        record.address = symbol.code_address;
        record.size = symbol.code.size();
        record.names.name = std::string(symbol.name);
        record.source_line_mapping = symbol_source_line(symbol, sources);
        writer->write_symbol(record, symbol.code);

        // Code that is no whole number of 4-byte instructions (Thumb, or a
        // damaged dump) is kept as one undecoded region rather than failing
        // the report.
        instruction_family_t family = family_of_machine(symbol.elf_machine);
        if (symbol.code.size() % fixed_instruction_size != 0) {
            family = instruction_family_t::other;
        }
        writer->add_region(family, record.size);
        if (family != instruction_family_t::other) {
            write_instructions(*writer, symbol, inline_names, sources);
        }
    }
    writer->end_region();
    write_sources_xml(sources.table(), metadata_dir, image_path, "");
    write_inlines_xml(inline_name_table_t(inline_names), metadata_dir);
    writer->finish();
}

} // namespace vantor::analysis::images
