// One function's analysis: where it starts in the sources, its inlined
// subroutines and frame rows, its symbol record and bytes, then its regions
// and opcodes.

#include <algorithm>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/MC/MCInst.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Support/raw_ostream.h>

#include "core/assertion_failure.hpp"
#include "elfdwarf/detail/instruction_analysis.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using analysis::images::symbol_record_t;

// Adapts LLVM's disassembler to the decoder interface the region writer takes. It keeps only a
// reference, so the disassembler must outlive it; analyse_symbols builds one on its stack for each
// function that has code.
class mc_decoder_t final : public instruction_decoder_t {
public:
    explicit mc_decoder_t(const llvm::MCDisassembler& disassembler) : disassembler_(disassembler) {}

    decode_result_t decode(byte_span_t bytes, std::uint64_t address) override
    {
        llvm::MCInst instruction;
        std::uint64_t size = 0;
        // The decoded instruction is dropped and only the status and size go back to the caller.
        // The null stream swallows the text a target may print while decoding.
        const auto status = disassembler_.getInstruction(
            instruction, size, llvm::ArrayRef<std::uint8_t>(bytes.data(), bytes.size()), address, llvm::nulls());
        switch (status) {
        case llvm::MCDisassembler::Success:
            return {decode_result_t::status_t::success, size};
        case llvm::MCDisassembler::SoftFail:
            return {decode_result_t::status_t::soft_fail, size};
        case llvm::MCDisassembler::Fail:
            return {decode_result_t::status_t::fail, size};
        }
        // Reached only when the status is none of the enumerators above, so an odd value is
        // reported apart from an ordinary decoding failure.
        return {decode_result_t::status_t::unexpected, size};
    }

private:
    const llvm::MCDisassembler& disassembler_;
};

// The cast needs elf_type_t to match the object's real class and byte order, so the caller picks
// it from the image's format.
template <class elf_type_t>
std::optional<std::uint64_t> program_header_offset(const llvm::object::ObjectFile& object,
                                                   std::uint64_t section_address, std::uint64_t address)
{
    const auto& elf = llvm::cast<llvm::object::ELFObjectFile<elf_type_t>>(object).getELFFile();
    auto headers = elf.program_headers();
    if (!headers) {
        // An llvm::Error has to be consumed before it is destroyed; toString does that while
        // turning it into the exception's text.
        throw exception_t(llvm::toString(headers.takeError()), {});
    }
    for (const auto& header : *headers) {
        const std::uint64_t vaddr = header.p_vaddr;
        // The segment is chosen by the section's address, and the function's address is then
        // placed in it. Testing the order first keeps the unsigned subtraction from wrapping. With
        // p_vaddr 0x1000, p_memsz 0x500 and p_offset 0x200, a section at 0x1100 matches, and a
        // function at 0x1140 gets 0x200 + 0x140 = 0x340.
        if (section_address >= vaddr && section_address - vaddr < header.p_memsz) {
            return static_cast<std::uint64_t>(header.p_offset) + (address - vaddr);
        }
    }
    return std::nullopt;
}

// Where the code of a section without file contents would lie in the file.
std::optional<std::uint64_t> file_offset_from_program_headers(const elf_file_t& image, std::uint64_t section_address,
                                                              std::uint64_t address)
{
    const llvm::object::ObjectFile& object = image.object();
    switch (image.format()) {
    case elf_format_t::elf64_le:
        return program_header_offset<llvm::object::ELF64LE>(object, section_address, address);
    case elf_format_t::elf64_be:
        return program_header_offset<llvm::object::ELF64BE>(object, section_address, address);
    case elf_format_t::elf32_le:
        return program_header_offset<llvm::object::ELF32LE>(object, section_address, address);
    case elf_format_t::elf32_be:
        return program_header_offset<llvm::object::ELF32BE>(object, section_address, address);
    }
    VANTOR_FAIL("Unhandled ELF file format");
}

// Prefers the outermost DWARF frame at the function's address and falls back to the line table
// when there is no DWARF, or the frame lacks a line or a file.
std::optional<source_line_t> function_position(line_context_t& lines, inline_extraction_context_t& inlines,
                                               const extracted_symbol_t& symbol, std::uint64_t emitted_size)
{
    if (lines.dwarf != nullptr) {
        const frame_position_t frame = outermost_frame(inlines, symbol.address, symbol.section.index());
        const std::uint32_t line = frame.start_line != 0 ? frame.start_line : frame.line;
        if (line != 0 && frame.file != source_file_uid_t::none) {
            return source_line_t{frame.file, line};
        }
    }
    const line_row_t* row = find_line_row(lines.rows, lines.cursor, symbol.address);
    // The row must end inside the function. For a function at 0x1000 of 0x20 bytes, a row ending
    // at 0x1010 is accepted and one ending at 0x1040 is not.
    if (row != nullptr && row->end - symbol.address <= emitted_size) {
        return source_line_t{row->source_file_uid, row->line_no};
    }
    return std::nullopt;
}

} // namespace

// Gives the disassembler of the default slot, which must have been filled beforehand.
const llvm::MCDisassembler& instruction_analysis_context_t::get_disassembler() const
{
    const llvm::MCDisassembler* disassembler = disassemblers[default_is_slot_0 ? 0 : 1].get();
    VANTOR_ASSERT(disassembler != nullptr);
    return *disassembler;
}

// Bytes are checked and positions, inlines and frame rows gathered before the writer is first
// called, so an exception from the range checks leaves nothing of this function written. The
// symbol record goes out before its regions.
void analyse_symbols(symbol_analysis_inputs_t& inputs, const extracted_symbol_t& symbol, std::uint64_t emitted_size,
                     std::span<const alias_names_t> aliases, const fde_record_t* covering,
                     analysis::images::image_metadata_writer_t& writer)
{
    const std::filesystem::path image_path = display_path(inputs.image.view());
    const section_record_t& section = symbol.section;
    // A section without file bytes holds no code: its functions keep their
    // names, places and source positions, and get no bytes and no regions.
    const bool has_code = section.has_file_contents();

    // The function's bytes, checked against the section and the file: the
    // addresses come from the image.
    byte_span_t bytes;
    if (has_code) {
        const byte_span_t section_bytes = section.contents();
        const std::uint64_t offset = symbol.address - section.address();
        // The offset has already wrapped if the symbol lies below its section, but the first test
        // then throws before it is used. An offset equal to the section's size passes and leaves
        // an empty span.
        if (symbol.address < section.address() || offset > section_bytes.size()) {
            throw exception_t("n <= s.size()", image_path);
        }
        // Clamping keeps subspan within the section, and the size test after it catches what was
        // clamped. At offset 0xF0 of a 0x100-byte section, a 0x20-byte function gets only 0x10
        // bytes and throws.
        bytes = section_bytes.subspan(offset, std::min<std::uint64_t>(section_bytes.size() - offset, emitted_size));
        if (bytes.size() != emitted_size) {
            throw exception_t("bytes.size() == to_underlying_type(symbol.size)", image_path);
        }
    }

    const llvm::MCDisassembler& disassembler = inputs.target.get_disassembler();
    std::uint64_t prefix = 0;
    if (has_code) {
        llvm::SymbolInfoTy info(symbol.address, llvm::StringRef(symbol.name),
                                symbol.type == symbol_type_t::function ? llvm::ELF::STT_FUNC : llvm::ELF::STT_NOTYPE);
        std::uint64_t size = 0;
        // Lets the target claim bytes at the symbol's start that are not ordinary instructions. An
        // error is consumed and treated as no prefix, so the function is still analysed.
        auto reported = disassembler.onSymbolStart(info, size, llvm::ArrayRef<std::uint8_t>(bytes.data(), bytes.size()),
                                                   symbol.address);
        if (!reported) {
            llvm::consumeError(reported.takeError());
        } else if (*reported) {
            // The size comes from the target, so it is held to the function's own length.
            prefix = std::min(size, emitted_size);
        }
    }

    const std::optional<source_line_t> position = function_position(inputs.lines, inputs.inlines, symbol, emitted_size);
    inputs.diagnostics.check();
    std::vector<inline_record_t> inline_records;
    if (has_code && symbol.type == symbol_type_t::function) {
        inline_records = extract_function_inlines(inputs.inlines, symbol.address, emitted_size,
                                                  inputs.symbol_source_path, inputs.diagnostics);
    }

    std::span<const fde_row_t> frame_rows;
    std::uint64_t frame_limit = 0;
    std::int32_t stack_frame_size = 0;
    // Frame rows are used only when the record starts exactly at the symbol. A record from 0x1000
    // that merely covers a symbol at 0x1010 leaves the rows empty and the limit and stack frame
    // size 0.
    if (covering != nullptr && covering->start == symbol.address) {
        frame_rows = covering->rows;
        frame_limit = covering->size;
        stack_frame_size = covering->stack_frame_size;
    }

    symbol_record_t record;
    record.file_offset = symbol.file_offset;
    record.address = symbol.address;
    record.size = emitted_size;
    record.stack_frame_size = static_cast<std::uint32_t>(stack_frame_size);
    // Each copy draws on the image's name budget and may come back cut, so the order matters: the
    // symbol's own names are charged before those of its aliases.
    record.names = {inputs.names.recorded_copy(symbol.name), inputs.names.recorded_copy(symbol.unmangled_name)};
    record.aliases.reserve(aliases.size());
    for (const alias_names_t& alias : aliases) {
        record.aliases.push_back(
            {inputs.names.recorded_copy(alias.name), inputs.names.recorded_copy(alias.unmangled_name)});
    }
    record.source_line_mapping = position;
    if (!has_code) {
        // When no segment covers the section, the file offset taken from the symbol stays.
        if (const auto offset = file_offset_from_program_headers(inputs.image, section.address(), symbol.address)) {
            record.file_offset = *offset;
        }
        // The record's size must agree with the empty byte span written with it.
        record.size = 0;
        writer.write_symbol(record, {});
        return;
    }
    writer.write_symbol(record, bytes);

    const auto mapping = inputs.mapping_symbols.find(section.index());
    mc_decoder_t decoder(disassembler);
    // Takes the same line rows and cursor that function_position used, and the frame rows still
    // point into the covering record, which must stay alive until the regions are written.
    opcode_property_source_t properties(symbol.address, position, inline_records, inputs.lines.rows,
                                        inputs.lines.cursor, frame_rows, frame_limit);
    const function_code_t code{symbol.address, emitted_size, bytes, symbol.thumb, prefix};
    // A section without mapping symbols passes null, leaving the default family as the only hint
    // of the instruction set besides the symbol's thumb flag.
    write_function_regions(writer, code, mapping != inputs.mapping_symbols.end() ? &mapping->second : nullptr,
                           inputs.default_family, &decoder, properties);
}

} // namespace vantor::elfdwarf::detail
