#include "relocation_screen.hpp"

#include <cstdint>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELF.h>

#include "elf_kinds.hpp"
#include "core/binary_file_sink.hpp"

namespace vantor::elfdwarf::detail {
namespace {

template <class elf_type_t>
class relocation_screen_t {
public:
    using elf_t = llvm::object::ELFFile<elf_type_t>;
    using header_t = typename elf_t::Elf_Shdr;

    relocation_screen_t(const elf_t& elf, std::string file_name) : elf_(elf), file_name_(std::move(file_name)) {}

    std::optional<std::string> operator()()
    {
        if (elf_.getHeader().e_type != llvm::ELF::ET_REL) {
            return std::nullopt; // LLVM relocates the DWARF of relocatable files only
        }
        llvm::Expected<typename elf_t::Elf_Shdr_Range> sections = elf_.sections();
        if (!sections) {
            llvm::consumeError(sections.takeError());
            return std::nullopt; // no object is made over such a table
        }
        const std::uint64_t file_size = elf_.getBufSize();
        std::uint64_t taken = 0;
        for (const header_t& section : *sections) {
            const std::uint32_t type = section.sh_type;
            if (type != llvm::ELF::SHT_REL && type != llvm::ELF::SHT_RELA && type != llvm::ELF::SHT_CREL) {
                continue;
            }
            // A section without a target is reported by LLVM, which then
            // decodes nothing of it.
            if (section.sh_info >= sections->size()) {
                continue;
            }
            if (section.sh_offset > file_size || section.sh_size > file_size - section.sh_offset) {
                return refusal(section, "lies outside the file");
            }
            // Sections over the same bytes are each decoded again.
            taken += section.sh_size;
            if (taken > file_size) {
                return "Relocation sections of " + file_name_ + " take more than the file's " +
                       std::to_string(file_size) + " bytes, so its DWARF is skipped";
            }
            if (std::optional<std::string> refused =
                    type == llvm::ELF::SHT_CREL ? screen_compact(section) : screen_table(section, sections->size())) {
                return refused;
            }
        }
        return std::nullopt;
    }

private:
    // SHT_REL and SHT_RELA entries are read one by one through the checks
    // of ELFFile's table reader, which end the process when they fail; so
    // does a symbol table index outside the section table.
    std::optional<std::string> screen_table(const header_t& section, std::uint64_t section_count) const
    {
        llvm::Error error = section.sh_type == llvm::ELF::SHT_REL ? elf_.rels(section).takeError()
                                                                  : elf_.relas(section).takeError();
        if (error || section.sh_link >= section_count) {
            llvm::consumeError(std::move(error));
            return refusal(section, "has entries that cannot be read");
        }
        return std::nullopt;
    }

    // A compact section's entries are decoded by LLVM's own decoder, which
    // LLVM calls with a buffer sized by the count in the section's header.
    // Each entry takes at least a byte. A section that does not decode
    // whole gives LLVM a single relocation of zeros in place of its own.
    std::optional<std::string> screen_compact(const header_t& section) const
    {
        const llvm::ArrayRef<std::uint8_t> contents(elf_.base() + section.sh_offset, section.sh_size);
        std::uint64_t claimed = 0;
        std::uint64_t decoded = 0;
        llvm::Error error = llvm::object::decodeCrel<elf_type_t::Is64Bits>(
            contents, [&](std::uint64_t count, bool) { claimed = count; },
            [&](llvm::object::Elf_Crel_Impl<elf_type_t::Is64Bits>) { ++decoded; });
        const bool failed = static_cast<bool>(error);
        llvm::consumeError(std::move(error));
        if (claimed > contents.size()) {
            return refusal(section, "claims " + std::to_string(claimed) + " entries, more than its " +
                                        std::to_string(contents.size()) + " bytes hold");
        }
        if (failed || decoded != claimed) {
            return refusal(section, "has entries that cannot be read");
        }
        return std::nullopt;
    }

    std::string refusal(const header_t& section, const std::string& problem) const
    {
        llvm::Expected<llvm::StringRef> name = elf_.getSectionName(section);
        std::string text = "Relocation section ";
        if (name) {
            text += name->str() + " ";
        } else {
            llvm::consumeError(name.takeError());
        }
        return text + "of " + file_name_ + " " + problem + ", so its DWARF is skipped";
    }

    const elf_t& elf_;
    std::string file_name_;
};

} // namespace

std::optional<std::string> screen_relocation_sections(const elf_file_t& file)
{
    const std::string file_name = quoted_path_text(display_path(file.view()).filename().string());
    return with_elf(file, [&]<class elf_type_t>(const llvm::object::ELFFile<elf_type_t>& elf) {
        return relocation_screen_t<elf_type_t>(elf, file_name)();
    });
}

} // namespace vantor::elfdwarf::detail
