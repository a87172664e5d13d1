/*
 * Turns one ELF image, and a separate debug file when there is one, into metadata written through
 * an image metadata writer. The extraction validates the file's tables, picks the executable
 * sections, builds LLVM's machine-code objects for the target, and gathers symbols, DWARF, line
 * rows, inlines and frame records before it creates the output directory. Only then are the
 * symbols analysed group by group into the writer. DWARF is opened behind checks on compressed
 * sizes and relocations, so a refused file loses its debug data but not its symbols. Frame records
 * can also be read on their own, through the same checks.
 */
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Object/Decompressor.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/TargetParser/SubtargetFeature.h>

#include "analysis/images/image_hash.hpp"
#include "core/binary_file_sink.hpp"
#include "core/logging/logging.hpp"
#include "elfdwarf/detail/symbol_groups.hpp"
#include "elfdwarf/inflation_budget.hpp"
#include "llvm_extraction.hpp"
#include "relocation_screen.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using analysis::images::image_metadata_header_t;

// The first three are values of the ELF header's type field, the last two of a section header's
// type.
constexpr std::uint16_t et_rel = 1;
constexpr std::uint16_t et_exec = 2;
constexpr std::uint16_t et_dyn = 3;
constexpr std::uint32_t sht_rela = 4;
constexpr std::uint32_t sht_rel = 9;

bool is_aarch32(llvm::Triple::ArchType arch)
{
    return arch == llvm::Triple::arm || arch == llvm::Triple::armeb || arch == llvm::Triple::thumb ||
           arch == llvm::Triple::thumbeb;
}

bool is_aarch64(llvm::Triple::ArchType arch)
{
    return arch == llvm::Triple::aarch64 || arch == llvm::Triple::aarch64_be || arch == llvm::Triple::aarch64_32;
}

// Every Arm variant, of either byte order, folds into one of two values. Anything else but x86_64
// is unknown, and that includes 32-bit x86.
basic_architecture_t basic_architecture(llvm::Triple::ArchType arch)
{
    if (is_aarch32(arch)) {
        return basic_architecture_t::aarch32;
    }
    if (is_aarch64(arch)) {
        return basic_architecture_t::aarch64;
    }
    return arch == llvm::Triple::x86_64 ? basic_architecture_t::x86_64 : basic_architecture_t::unknown;
}

// LLVM's target factories return a raw pointer that the caller owns, or null when the target has
// not registered that component. The pointer is owned from here on, and null becomes an exception
// that names the missing part and the file.
template <class object_t>
std::unique_ptr<object_t> require(object_t* created, const char* failure, const std::filesystem::path& path)
{
    if (created == nullptr) {
        throw exception_t(failure, path);
    }
    return std::unique_ptr<object_t>(created);
}

// Fills the target in dependency order, since later objects are made from earlier ones. Slot 0 of
// the disassemblers is for the A32 encoding, or for the sole encoding of other architectures, and
// slot 1 is for Thumb. default_is_slot_0 tells which of them the primary subtarget decodes, and
// default_family relies on it.
void build_target(instruction_analysis_context_t& target, const llvm::object::ELFObjectFileBase& object,
                  const std::filesystem::path& path)
{
    target.triple = object.makeTriple();
    const llvm::SubtargetFeatures features = take(object.getFeatures(), path);
    const std::string feature_string = features.getString();
    std::string lookup_error;
    const llvm::Target* found = llvm::TargetRegistry::lookupTarget(target.triple.str(), lookup_error);
    if (found == nullptr) {
        throw exception_t("Failed to find target: " + lookup_error, path);
    }
    // The register info comes first because the assembler info is made from it. In the same way
    // the instruction analysis below is made from the instruction info and keeps a pointer to it,
    // so the target must hold both for as long as it is used.
    target.register_info =
        require(found->createMCRegInfo(target.triple.str()), "Could not create MCRegisterInfo", path);
    target.asm_info =
        require(found->createMCAsmInfo(*target.register_info, target.triple.str(), llvm::MCTargetOptions()),
                "Could not create MCAsmInfo", path);
    target.instr_info = require(found->createMCInstrInfo(), "Could not create MCInstrInfo", path);
    target.instr_analysis =
        require(found->createMCInstrAnalysis(target.instr_info.get()), "Could not create MCInstrAnalysis", path);
    target.primary_subtarget = require(found->createMCSubtargetInfo(target.triple.str(), "", feature_string),
                                       "Could not create MCSubtargetInfo", path);
    // The context keeps plain pointers to the assembler info, register info and primary subtarget
    // and owns none of them. They have to stay in place, unreplaced, while the context is in use.
    target.context = std::make_unique<llvm::MCContext>(target.triple, target.asm_info.get(), target.register_info.get(),
                                                       target.primary_subtarget.get());
    // The object file info and the context need each other: the info is made from the context, and
    // the context learns of it only by the call after. The two false arguments ask for no
    // position-independent code and no large code model.
    target.object_file_info = require(found->createMCObjectFileInfo(*target.context, false, false),
                                      "Could not create MCObjectFileInfo", path);
    target.context->setObjectFileInfo(target.object_file_info.get());
    auto primary = require(found->createMCDisassembler(*target.primary_subtarget, *target.context),
                           "Could not create MCDisassembler", path);

    // Architectures other than AArch32 have one instruction encoding here, so slot 1 is left as it
    // was, which is empty for the fresh target that the extraction passes in.
    if (!is_aarch32(target.triple.getArch())) {
        target.disassemblers[0] = std::move(primary);
        target.default_is_slot_0 = true;
        return;
    }
    // M-class cores run Thumb only. The single disassembler therefore goes into slot 1 and slot 0
    // stays empty, which also keeps the warning about missing mapping symbols from being raised
    // for such images.
    if (target.primary_subtarget->checkFeatures("+mclass")) {
        target.disassemblers[1] = std::move(primary);
        target.default_is_slot_0 = false;
        return;
    }
    // Other AArch32 images may mix A32 and Thumb, so both slots are filled. The primary subtarget
    // takes the slot of the mode its features select, and a second subtarget is made for the
    // opposite mode.
    const bool thumb = target.primary_subtarget->checkFeatures("+thumb-mode");
    target.disassemblers[thumb ? 1 : 0] = std::move(primary);
    target.default_is_slot_0 = !thumb;
    const std::string other_mode = thumb ? "-thumb-mode" : "+thumb-mode";
    // LLVM applies features from left to right, so the mode appended at the end overrides an
    // earlier one. With the features "+v7" and no Thumb mode, the second string is
    // "+v7,+thumb-mode"; with no features at all it is "+thumb-mode", without a leading comma.
    const std::string second_features = feature_string.empty() ? other_mode : feature_string + "," + other_mode;
    target.second_subtarget = require(found->createMCSubtargetInfo(target.triple.str(), "", second_features),
                                      "Could not create MCSubtargetInfo", path);
    // The second disassembler shares the context that was built with the primary subtarget; only
    // its own subtarget differs.
    target.disassemblers[thumb ? 0 : 1] =
        require(found->createMCDisassembler(*target.second_subtarget, *target.context),
                "Could not create MCDisassembler", path);
}

// The encoding that the primary subtarget decodes. It needs a target that build_target has filled,
// because it reads the primary subtarget and, for AArch32, default_is_slot_0.
instruction_family_t default_family(const instruction_analysis_context_t& target)
{
    const llvm::Triple::ArchType arch = target.primary_subtarget->getTargetTriple().getArch();
    if (is_aarch64(arch)) {
        return instruction_family_t::a64;
    }
    if (is_aarch32(arch)) {
        return target.default_is_slot_0 ? instruction_family_t::a32 : instruction_family_t::thumb;
    }
    return instruction_family_t::other;
}

// Whether a bare-metal image runs at its link addresses: nothing left to
// relocate, no interpreter, and an entry point at the start of its code.
bool has_fixed_addresses(const llvm::object::ELFObjectFileBase& object, const std::vector<section_record_t>& sections,
                         const std::filesystem::path& path)
{
    // On Arm, bit 0 of an entry address marks Thumb code and is not part of the address. An entry
    // of 0x8001 is therefore compared as 0x8000, which is where the section starts.
    const std::uint64_t entry = take(object.getStartAddress(), path) & ~std::uint64_t{1};
    bool entry_found = false;
    for (const auto& section : sections) {
        // Empty sections have no say: an empty relocation table leaves nothing to relocate, and an
        // empty code section cannot hold the entry point.
        if (section.size() == 0) {
            continue;
        }
        if (!section.is_executable() && (section.type() == sht_rel || section.type() == sht_rela)) {
            return false;
        }
        if (section.is_executable() && section.name().starts_with(".interp")) {
            return false;
        }
        // The entry has to be the very start of a section that is both loaded and executable; an
        // address further inside does not count. The loop goes on after a match, since a
        // relocation section later in the list still makes the answer false.
        entry_found = entry_found || (section.is_allocated() && section.is_executable() && section.address() == entry);
    }
    return entry_found;
}

// Leaves out every section whose file bytes overlap those of an earlier
// section that stays, and returns those left out.
std::vector<section_record_t> remove_overlapping_code(valid_section_map_t& sections)
{
    // The ranges are half-open and never overlap one another, since a range is added only after it
    // passed the test below. That is why looking at the two neighbours of a new range is enough.
    std::map<std::uint64_t, std::uint64_t> kept; // file ranges: start -> end, disjoint
    std::vector<section_record_t> removed;
    for (auto it = sections.begin(); it != sections.end();) {
        const section_record_t& section = it->second;
        // A section without file contents covers no file bytes, so it can neither overlap another
        // nor push one out, and it stays.
        if (!section.has_file_contents()) {
            ++it;
            continue;
        }
        const std::uint64_t start = section.file_offset();
        // ~size is the largest start whose end still fits in 64 bits. Beyond it the end is held at
        // the maximum, because a sum that wrapped round to a small number would hide an overlap.
        const std::uint64_t end = start > ~section.size() ? ~std::uint64_t{0} : start + section.size();
        const auto after = kept.upper_bound(start);
        // With 0x1000 to 0x2000 kept, a section at 0x1800 overlaps because the range before it
        // ends past its start, while one at 0x2000 only touches it and stays. A section with the
        // same start as a kept one is caught by the second half too, as upper_bound steps past
        // equal keys.
        const bool overlaps =
            (after != kept.end() && after->first < end) || (after != kept.begin() && std::prev(after)->second > start);
        if (overlaps) {
            // The record is copied out before the erase, because the reference points into the map
            // node that the erase destroys.
            removed.push_back(section);
            it = sections.erase(it);
            continue;
        }
        kept.emplace(start, end);
        ++it;
    }
    return removed;
}

// LLVM sizes its buffer for a compressed section by the size the section's
// header claims, before it decompresses anything. No compressor makes more
// than about a thousand bytes of one (deflate's limit is 1032), so a larger
// claim is damage, refused before LLVM allocates for it.
constexpr std::uint64_t max_compression_ratio = 1032;

// The claim is read as LLVM reads it, from the same object and with the same
// header rules, so that no section LLVM would decompress escapes the check.
// LLVM decompresses and keeps every compressed section with file bytes,
// whatever its name, and many headers can lie over one compressed blob: what
// they claim together is drawn from the inflation account of the input file
// the image came from (its own, for a file read from disk as it is), so an
// image inflated out of an archive cannot inflate again by as much.
void check_compressed_sections(const elf_file_t& file)
{
    const llvm::object::ObjectFile& object = file.object();
    // Used only when the view carries no shared account. It lasts for this call, so nothing drawn
    // from it carries over to another file or a later check.
    inflation_budget_t own_account(budget_bytes(file.view()));
    inflation_budget_t& account = file.view().inflation != nullptr ? *file.view().inflation : own_account;
    std::uint64_t claimed_in_file = 0;
    for (const llvm::object::SectionRef& section : object.sections()) {
        if (!section.isCompressed() || section.isVirtual()) {
            continue;
        }
        // These are the bytes as stored in the file, still compressed, so their size is what the
        // claimed size is measured against.
        llvm::Expected<llvm::StringRef> contents = section.getContents();
        if (!contents) {
            llvm::consumeError(contents.takeError());
            continue; // LLVM reports contents it cannot read itself
        }
        // The name serves the decompressor and the error message. One that cannot be read becomes
        // an empty string and the section is still checked. The error has to be consumed, as LLVM
        // aborts on an unhandled one in builds that check for it.
        llvm::Expected<llvm::StringRef> name = section.getName();
        const std::string section_name = name ? name->str() : std::string();
        if (!name) {
            llvm::consumeError(name.takeError());
        }
        llvm::Expected<llvm::object::Decompressor> decompressor = llvm::object::Decompressor::create(
            section_name, *contents, object.isLittleEndian(), object.getBytesInAddress() == 8);
        if (!decompressor) {
            llvm::consumeError(decompressor.takeError());
            continue; // a header LLVM refuses, which it reports itself
        }
        const std::uint64_t claimed = decompressor->getDecompressedSize();
        // Dividing the claim avoids the overflow that multiplying the contents could cause. The
        // division rounds down, so 100 stored bytes may claim up to 104231, and 104232 gives 101
        // and is refused.
        if (claimed / max_compression_ratio > contents->size()) {
            throw exception_t("Compressed section " + section_name + " claims " + std::to_string(claimed) +
                                  " bytes, more than its " + std::to_string(contents->size()) + " bytes can hold",
                              display_path(file.view()));
        }
        // The sum is held at the maximum instead of wrapping, so that many huge claims cannot add
        // up to a small one.
        claimed_in_file = claimed_in_file > ~claimed ? ~std::uint64_t{0} : claimed_in_file + claimed;
    }
    // Read before anything is drawn, because the message below tells what was left when this
    // file's claim arrived.
    const std::uint64_t left = account.left();
    if (!account.take(claimed_in_file)) {
        // A fresh account of the same input size shows what the whole budget was. If nothing had
        // been drawn yet, the message speaks of the file's bytes alone; otherwise it also gives
        // the amount that earlier claims had left.
        const inflation_budget_t whole(account.input_bytes());
        const std::string what_is_left =
            left == whole.left() ? std::string() : " the " + std::to_string(left) + " bytes left of what";
        throw exception_t("Compressed sections claim " + std::to_string(claimed_in_file) + " bytes, more than" +
                              what_is_left + " the file's " + std::to_string(account.input_bytes()) + " bytes can hold",
                          display_path(file.view()));
    }
}

// The file's own DWARF, which no unit is read from until it is screened.
// None, with a warning, when LLVM may not decode the file's relocations:
// the file's DWARF is then skipped as a refused unit is, and the rest of the
// image is processed.
std::unique_ptr<dwarf_file_t> open_dwarf(const elf_file_t& file, dwarf_diagnostics_t& diagnostics,
                                         warning_tracker_t& warnings)
{
    // The claimed sizes are checked before the file is opened as DWARF, since LLVM decompresses
    // sections when it builds its DWARF view. A size that fails throws and ends the processing,
    // whereas refused relocations below cost only this file's DWARF.
    check_compressed_sections(file);
    if (const std::optional<std::string> refused = screen_relocation_sections(file)) {
        warnings.add_warning(image_processing_title, *refused, warning_severity_t::medium,
                             warning_category_t::elf_dwarf);
        return nullptr;
    }
    return dwarf_file_t::open(file, diagnostics);
}

} // namespace

// Reads the frame records without choosing sections, building a target or collecting symbols. The
// image's own DWARF is required: if it is refused the result is empty, even when the debug file
// could be opened, because the debug file only supplements it in extract_fdes.
std::vector<fde_record_t> read_frame_records(const elf_file_t& image, const elf_file_t* debug_file,
                                             warning_tracker_t& warnings)
{
    const std::filesystem::path path = display_path(image.view());
    validate_tables(image);
    if (debug_file != nullptr) {
        validate_tables(*debug_file);
    }
    // Declared before the DWARF files, which are opened with a reference to it, and so destroyed
    // after them.
    dwarf_diagnostics_t diagnostics(warnings, path);
    const std::unique_ptr<dwarf_file_t> image_dwarf = open_dwarf(image, diagnostics, warnings);
    const std::unique_ptr<dwarf_file_t> debug_file_dwarf =
        debug_file != nullptr ? open_dwarf(*debug_file, diagnostics, warnings) : nullptr;
    diagnostics.check();
    if (!image_dwarf) {
        return {};
    }
    const auto& object = llvm::cast<llvm::object::ELFObjectFileBase>(image.object());
    std::vector<fde_record_t> records =
        extract_fdes(*image_dwarf, debug_file_dwarf.get(), basic_architecture(object.getArch()), path);
    diagnostics.check();
    return records;
}

// Runs the stages in a fixed order, since each uses the results of those before it. The output
// directory and the writer are made late, so a file refused while its sections, symbols, DWARF,
// lines or frames are read leaves neither behind. Cancelling during the emission throws
// cancel_exception_t, at a point where the writer already exists.
void elf_dwarf_metadata_extractor_t::extract(warning_tracker_t& warnings, image_step_counter_t& steps,
                                             const cancellation_callable_t& cancelled, const output_t& output)
{
    const std::filesystem::path path = display_path(image_.view());
    const std::string quoted_path = quoted_path_text(path.string());
    const std::string file_name = path.filename().string();
    const auto& object = llvm::cast<llvm::object::ELFObjectFileBase>(image_.object());

    VANTOR_LOG(debug) << "Getting valid sections for image " << quoted_path;
    const std::uint16_t type = object.getEType();
    if (type != et_rel && type != et_exec && type != et_dyn) {
        throw exception_t("Unknown ELF header type: " + std::to_string(type), path);
    }
    // The kind of kernel file is judged by its name alone. A name with the vmlinux prefix wins
    // over the .ko ending, so "vmlinux.ko" counts as an image and would be refused below if it
    // were of the relocatable type.
    const bool kernel_image = file_name.size() >= 7 && file_name.starts_with("vmlinux");
    const bool kernel_module = !kernel_image && file_name.size() >= 4 && file_name.ends_with(".ko");
    if (type == et_rel && !kernel_module) {
        throw exception_t("Only kernel modules can be rel layout, all others must be EXEC/DYN", {});
    }
    const bool relocatable_kernel_module = type == et_rel && kernel_module;
    // The tables of both files are validated before the sections, symbols or PLT entries are read
    // from them.
    validate_tables(image_);
    if (debug_file_ != nullptr) {
        validate_tables(*debug_file_);
    }

    const std::vector<section_record_t> sections = get_sections(image_);
    // A section without file bytes (SHT_NOBITS) is chosen for its symbols
    // alone: it has no code to decode (see analyse_symbols).
    std::map<std::uint64_t, section_record_t> by_address;
    // Picks at most one section for each address. A relocatable module contributes only .text,
    // because the sections of an unlinked file usually all have address 0 and could not be told
    // apart by address.
    for (const auto& section : sections) {
        if (section.size() == 0 || !section.is_executable() ||
            (relocatable_kernel_module && section.name() != ".text")) {
            continue;
        }
        const auto [it, inserted] = by_address.try_emplace(section.address(), section);
        // When two sections share an address, the later one replaces the one held unless that is
        // .text. For example .init, .text and .fini at one address leave .text, while without it
        // the last one listed stays.
        if (!inserted && it->second.name() != ".text") {
            it->second = section;
        }
    }
    // The chosen sections are keyed again by their index, so that the overlap check below meets
    // them in the order of the section table and not by address.
    valid_section_map_t valid_sections;
    for (const auto& [address, section] : by_address) {
        valid_sections.emplace(section.index(), section);
    }
    // Each file byte of code is decoded once. Linkers never make executable
    // sections over the same file bytes; a section over bytes of an earlier
    // one (in the section table) is left out with its symbols.
    for (const section_record_t& section : remove_overlapping_code(valid_sections)) {
        warnings.add_warning(image_processing_title,
                             "Executable section " + std::string(section.name()) + " of " + quoted_path_text(file_name) +
                                 " lies over file bytes of an earlier section and is skipped",
                             warning_severity_t::medium, warning_category_t::elf_dwarf);
    }
    // The bare-metal test looks at the complete section list, not just the chosen code, because a
    // relocation section anywhere in the file rules fixed addresses out.
    const bool absolute_addresses =
        kernel_image || kernel_module || (bare_metal_capture_ && has_fixed_addresses(object, sections, path));

    VANTOR_LOG(debug) << "Getting target properties for image " << quoted_path;
    const basic_architecture_t architecture = basic_architecture(object.getArch());
    instruction_analysis_context_t target;
    build_target(target, object, path);

    VANTOR_LOG(debug) << "Processing PLT for image " << quoted_path;
    // A relocatable module has not been linked and so has no PLT to read.
    const plt_section_and_symbols_t plt =
        relocatable_kernel_module ? plt_section_and_symbols_t{} : extract_plt(image_, target);

    VANTOR_LOG(debug) << "Extracting symbols for image " << quoted_path;
    // Symbols come from the debug file when there is one, but they are matched against sections
    // chosen from the image, whose bytes are the ones decoded.
    const elf_file_t& symbol_source = debug_file_ != nullptr ? *debug_file_ : image_;
    const std::filesystem::path symbol_source_path = display_path(symbol_source.view());
    collected_symbols_t collected =
        extract_symbols(symbol_source, valid_sections, relocatable_kernel_module, plt, cancelled, names);
    // The 4 stands for the stages that advance the counter once each: symbols, debug contexts,
    // lines with inlines, and frame records. The callback given to emit_symbol_groups accounts for
    // the rest, so 100 symbols make a total of 104. A new stage that advances the counter has to
    // be added here.
    steps.set_total(collected.symbols.size() + 4);
    steps.advance();

    VANTOR_LOG(debug) << "Parsing debug contexts for image " << quoted_path;
    dwarf_diagnostics_t diagnostics(warnings, path);
    // The screened view is declared after the files it reads from, so it is destroyed before them.
    // If debug information is not wanted, all three stay null and the stages below have to cope
    // with that.
    std::unique_ptr<dwarf_file_t> image_dwarf;
    std::unique_ptr<dwarf_file_t> debug_file_dwarf;
    std::unique_ptr<image_dwarf_t> dwarf;
    if (use_debug_info_) {
        image_dwarf = open_dwarf(image_, diagnostics, warnings);
        if (debug_file_ != nullptr) {
            debug_file_dwarf = open_dwarf(*debug_file_, diagnostics, warnings);
        }
        diagnostics.check();
        // What LLVM cannot read is left out of its view; the image's other
        // units, symbols and lines are kept. So are the entries of units
        // that cost more work than the file can account for. A debug file
        // whose DWARF is skipped leaves the image's own.
        const bool from_debug_file = debug_file_dwarf != nullptr;
        dwarf_file_t* file = from_debug_file ? debug_file_dwarf.get() : image_dwarf.get();
        const elf_file_t& debug_source = from_debug_file ? *debug_file_ : image_;
        if (file != nullptr) {
            dwarf = image_dwarf_t::screen(*file, diagnostics, budget_bytes(debug_source.view()));
        }
        diagnostics.check();
        if (dwarf != nullptr) {
            for (const char* reason : dwarf->refusals()) {
                warnings.add_warning(image_processing_title, reason, warning_severity_t::medium,
                                     warning_category_t::elf_dwarf);
            }
            // Nesting that is too deep ends the extraction of the image, unlike the refusals
            // above, which are only reported.
            if (dwarf->deepest_nesting() > max_die_nesting) {
                throw exception_t("DWARF entries nested deeper than " + std::to_string(max_die_nesting) + " levels",
                                  path);
            }
        }
    }
    steps.advance();

    VANTOR_LOG(debug) << "Extracting line info for image " << quoted_path;
    line_context_t lines{source_files, dwarf.get(), {}, 0};
    if (dwarf != nullptr) {
        const elf_file_t& debug_source = debug_file_ != nullptr ? *debug_file_ : image_;
        lines.file_names.set_byte_budget(budget_bytes(debug_source.view()) * file_name_bytes_per_image_byte);
    }
    read_line_rows(lines, diagnostics, cancelled);

    VANTOR_LOG(debug) << "Extracting inlines for image " << quoted_path;
    inline_extraction_context_t inlines =
        build_inline_extraction_context(source_files, inline_names, dwarf.get(), diagnostics);
    // The table of file names moves on from the line rows to the inlines together with its byte
    // budget, so both stages draw on one allowance. After this line only the copy in inlines may
    // be asked for names, counts or the budget.
    inlines.file_names = std::move(lines.file_names);
    steps.advance();

    VANTOR_LOG(debug) << "Extracting FDEs for image " << quoted_path;
    std::vector<fde_record_t> fdes;
    // Frame records need the image's own DWARF, whichever file the screened view was made from.
    // The debug file is passed along and may be null.
    if (image_dwarf) {
        fdes = extract_fdes(*image_dwarf, debug_file_dwarf.get(), architecture, path);
        diagnostics.check();
    }
    steps.advance();

    VANTOR_LOG(debug) << "Processing symbols for image " << quoted_path;
    // Both slots are filled only for AArch32 targets that can switch modes. There the mapping
    // symbols are what tells A32 code, Thumb code and data apart, so without them the default mode
    // is a guess.
    if (collected.mapping_symbols.empty() && target.disassemblers[0] != nullptr && target.disassemblers[1] != nullptr) {
        warnings.add_warning(image_processing_title,
                             "The program file " + quoted_path_text(file_name) +
                                 " has been stripped of all kov mapping symbols and cannot be correctly decoded. "
                                 "Disassembly may be missing or inaccurate.",
                             warning_severity_t::medium, warning_category_t::elf_dwarf);
    }
    const image_identity_t identity = parse_elf(image_);

    image_metadata_header_t header;
    header.architecture = architecture;
    header.image_hash = analysis::images::compute_image_hash(image_.view().bytes);
    // Zero stands for the absence of a debug file.
    header.debug_file_hash =
        debug_file_ != nullptr ? analysis::images::compute_image_hash(debug_file_->view().bytes) : 0;
    header.target_triple = target.primary_subtarget->getTargetTriple().str();
    header.target_features = target.primary_subtarget->getFeatureString().str();
    header.image_offset = image_.view().offset;
    header.image_size = image_.view().bytes.size();
    header.build_id = identity.build_id;
    header.absolute_addresses = absolute_addresses;
    header.dwarf_processed = use_debug_info_;

    std::error_code error;
    std::filesystem::create_directories(output.entry_directory, error);
    // An error is ignored if the directory exists after all, for example because something else
    // created it at the same moment.
    if (error && !std::filesystem::is_directory(output.entry_directory)) {
        // A file-system error, as db/'s own creation raises, so that the
        // open answers the same whichever of the two meets the directory.
        throw std::filesystem::filesystem_error("Failed to create " + quoted_path_text(output.entry_directory.string()),
                                                output.entry_directory, error);
    }
    // The writer belongs to output and stays there when this function returns or throws. It is not
    // closed here, so finishing it is up to the caller.
    output.writer = analysis::images::make_image_metadata_writer(
        output.entry_directory / analysis::images::functions_file_name,
        output.entry_directory / analysis::images::opcodes_file_name, header);
    analysis::images::image_metadata_writer_t& writer = *output.writer;

    symbol_analysis_inputs_t inputs{image_,
                                    symbol_source_path,
                                    collected.mapping_symbols,
                                    target,
                                    lines,
                                    inlines,
                                    default_family(target),
                                    diagnostics,
                                    names};
    // The first callback analyses one symbol with its emitted size, its aliases and the frame
    // record that covers it. The second advances the progress and is the place where the emission
    // notices a cancel request; its exception leaves through emit_symbol_groups.
    emit_symbol_groups(
        collected.symbols, valid_sections, fdes, path,
        [&](const extracted_symbol_t& symbol, std::uint64_t emitted_size, std::span<const alias_names_t> aliases,
            const fde_record_t* covering) {
            analyse_symbols(inputs, symbol, emitted_size, aliases, covering, writer);
        },
        [&] {
            steps.advance();
            if (cancelled()) {
                throw cancel_exception_t();
            }
        });
    diagnostics.check();
    if (dwarf != nullptr) {
        const work_meter_t& meter = dwarf->meter();
        // Checked before the totals are touched, so a meter that fails adds nothing to them. The
        // totals below are added to, so they build up over several images.
        meter.check();
        extraction_costs().predicted_range_entries += meter.predicted_range_entries;
        extraction_costs().range_entries_read += meter.range_entries_read;
        extraction_costs().predicted_entry_visits += meter.predicted_entry_visits;
        extraction_costs().entry_visits += meter.entry_visits;
        extraction_costs().predicted_attribute_reads += meter.predicted_attribute_reads;
        extraction_costs().attribute_reads += meter.attribute_reads;
    }
    // The budgets are looked at only now because the analysis above can still reach the DWARF
    // through lines, so they may run out as late as the last symbol.
    if (dwarf != nullptr && dwarf->attributes_ran_out()) {
        warnings.add_warning(image_processing_title, attribute_budget_message, warning_severity_t::medium,
                             warning_category_t::elf_dwarf);
    }
    if (dwarf != nullptr && dwarf->ranges_ran_out()) {
        warnings.add_warning(image_processing_title, range_budget_message, warning_severity_t::medium,
                             warning_category_t::elf_dwarf);
    }
    if (inlines.file_names.over_budget()) {
        warnings.add_warning(image_processing_title, file_name_budget_message, warning_severity_t::medium,
                             warning_category_t::elf_dwarf);
    }
    // The name counts are taken from inlines, which has held the table since it was moved out of
    // lines.
    line_costs = {lines.tables_read, lines.rows_read, inlines.file_names.names_formed(),
                  inlines.file_names.bytes_formed()};
    VANTOR_LOG(debug) << "Complete for image " << quoted_path;
}

} // namespace vantor::elfdwarf::detail
