/*
 * Maps ELF files into memory, parses them with LLVM and reads their build id, debug link and
 * section list. Control runs from map_file through a file_view_t to elf_file_t, whose LLVM object
 * parse_elf and get_sections walk. Views borrow the mapped bytes, so the mapping must outlive
 * them. Unusable file content is reported as exception_t with the path attached, which
 * read_image_identity turns into nullopt.
 */
#include "elfdwarf/file.hpp"

#include <ios>
#include <ostream>
#include <sstream>
#include <system_error>

#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/logging/logging.hpp"

namespace vantor::elfdwarf {
namespace {

constexpr std::size_t note_header_size = 12;
constexpr std::uint32_t nt_gnu_build_id = 3;

// Reads four bytes without a bounds check, so the caller must have tested the size first. The
// bytes 04 00 00 00 give 4 in little-endian order and 0x04000000 in big-endian.
std::uint32_t read_word(byte_span_t bytes, std::size_t at, bool big_endian)
{
    if (big_endian) {
        return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
               std::uint32_t{bytes[at + 3]};
    }
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

section_record_t make_section_record(const elf_file_t& file, const llvm::object::SectionRef& section,
                                     llvm::StringRef name)
{
    if (section.getObject() == nullptr) {
        throw exception_t("section_record_t instantiated with nullptr section", display_path(file.view()));
    }
    const llvm::object::ELFSectionRef elf_section(section);
    // The record gets the file's address and contents() reads through it, so the elf_file_t must
    // neither move nor die while its records are in use.
    return section_record_t(&file, section.getIndex(), std::string_view(name.data(), name.size()), section.getAddress(),
                            section.getSize(), elf_section.getOffset(), elf_section.getFlags(), elf_section.getType());
}

} // namespace

// The base is built before the members, so message and path are still whole when what() is
// composed; the moves come after. what() reads "path: message", or the message alone for an empty
// path.
exception_t::exception_t(std::string message, std::filesystem::path path)
    : std::runtime_error(path.empty() ? message : path.string() + ": " + message), message_(std::move(message)),
      path_(std::move(path))
{}

std::filesystem::path display_path(const file_view_t& view)
{
    return view.entry.empty() ? view.path : view.path / view.entry;
}

// An input_bytes of 0 counts as unset and falls back to the view's own size: a 300-byte view gives
// 100 when input_bytes is 100, and 300 when it is 0.
std::uint64_t budget_bytes(const file_view_t& view) noexcept
{
    return view.input_bytes != 0 ? view.input_bytes : view.bytes.size();
}

std::ostream& print_file_view(std::ostream& out, const file_view_t& view)
{
    out << quoted_path_text(view.path.string());
    if (!view.entry.empty()) {
        out << " (" << view.entry << ")";
    }
    return out;
}

std::string file_view_text(const file_view_t& view)
{
    std::ostringstream text;
    print_file_view(text, view);
    return text.str();
}

elf_file_t::elf_file_t(byte_span_t bytes, std::filesystem::path path, std::string entry, std::uint64_t offset)
    : elf_file_t(file_view_t{bytes, std::move(path), std::move(entry), offset})
{}

elf_file_t::elf_file_t(file_view_t view) : view_(std::move(view))
{
    if (view_.offset != 0 && view_.entry.empty()) {
        std::ostringstream message;
        message << "path=";
        print_file_view(message, view_);
        message << ", entry=" << view_.entry << ", offset=" << view_.offset;
        VANTOR_FAIL(message.str());
    }
    create_elf_object();
}

elf_file_t::elf_file_t(elf_file_t&& other) noexcept = default;
elf_file_t& elf_file_t::operator=(elf_file_t&& other) noexcept = default;
elf_file_t::~elf_file_t() = default;

void elf_file_t::create_elf_object()
{
    // The object keeps a reference to its buffer's name: the name lives on
    // the heap so that moving this file does not move it.
    auto name = std::make_unique<std::string>(display_path(view_).string());
    const llvm::MemoryBufferRef buffer(
        llvm::StringRef(reinterpret_cast<const char*>(view_.bytes.data()), view_.bytes.size()), *name);
    auto created = llvm::object::ObjectFile::createELFObjectFile(buffer, true);
    if (!created) {
        throw exception_t(llvm::toString(created.takeError()), display_path(view_));
    }
    std::unique_ptr<llvm::object::ObjectFile> object = std::move(*created);
    VANTOR_ASSERT_MSG(llvm::isa<llvm::object::ELFObjectFileBase>(*object),
                      "llvm::isa<llvm::object::ELFObjectFileBase>(*raw_obj_file)");
    if (llvm::isa<llvm::object::ELF32LEObjectFile>(*object)) {
        format_ = elf_format_t::elf32_le;
    } else if (llvm::isa<llvm::object::ELF32BEObjectFile>(*object)) {
        format_ = elf_format_t::elf32_be;
    } else if (llvm::isa<llvm::object::ELF64LEObjectFile>(*object)) {
        format_ = elf_format_t::elf64_le;
    } else {
        format_ = elf_format_t::elf64_be;
    }
    // Both are stored only once parsing has succeeded, and together, since the object refers to
    // the name.
    object_ = std::move(object);
    buffer_name_ = std::move(name);
}

mapped_file_t file_t::map_file(const std::filesystem::path& path)
{
    // The regular-file test comes first because is_empty throws for a missing path and is true for
    // an empty directory; such paths go on to the mapping instead.
    if (std::filesystem::is_regular_file(path) && std::filesystem::is_empty(path)) {
        throw exception_t("Image path is not refers to an empty file", path);
    }
    try {
        return mapped_file_t(path);
    } catch (const std::ios_base::failure& failure) {
        throw exception_t(failure.what(), path);
    }
}

// elf_ parses the bytes of mapping_ while it is constructed, so the class must declare mapping_
// first: members are initialised in declaration order, whatever the order of this list.
file_t::file_t(const std::filesystem::path& path) : mapping_(map_file(path)), elf_(mapping_.span(), path, {}, 0)
{}

opened_file_t open_file_from_path(const std::filesystem::path& path)
{
    mapped_file_t mapping = file_t::map_file(path);
    // The span is taken before the mapping is moved into the result, so it relies on a moved
    // mapped_file_t keeping its bytes at the same address.
    const byte_span_t bytes = mapping.span();
    return opened_file_t{std::move(mapping), file_view_t{bytes, path, {}, 0}};
}

// Gives nullopt for an empty path, an empty file and whatever is not a regular file, while a path
// that does not exist throws from is_empty. The file is mapped but not parsed as ELF here.
std::optional<opened_file_t> try_open_file(const std::filesystem::path& path)
{
    if (path.empty()) {
        return std::nullopt;
    }
    const auto status = std::filesystem::status(path);
    if (!std::filesystem::exists(status)) {
        // Callers pass paths they found to exist: a vanished one is the file
        // system's error.
        (void)std::filesystem::is_empty(path);
    }
    if (!std::filesystem::is_regular_file(status) || std::filesystem::file_size(path) == 0) {
        return std::nullopt;
    }
    return open_file_from_path(path);
}

// Reads the first note of the section: 12 header bytes, the 4-byte name, then the payload from
// byte 16. A 20-byte id thus needs 36 bytes. Another kind of note gives an empty id, a truncated
// one throws.
build_id_t read_gnu_build_id(byte_span_t note_section, const std::filesystem::path& display_path, bool big_endian)
{
    if (note_section.size() < note_header_size) {
        throw exception_t("GNU build ID section data too short", display_path);
    }
    // The note header's words are in the object's byte order.
    const std::uint64_t namesz = read_word(note_section, 0, big_endian);
    const std::uint64_t descsz = read_word(note_section, 4, big_endian);
    const std::uint32_t type = read_word(note_section, 8, big_endian);
    if (namesz != 4 || type != nt_gnu_build_id) {
        return {};
    }
    // 64-bit arithmetic: descsz comes from the file and may be near 2^32.
    if (note_section.size() < descsz + 16) {
        throw exception_t("GNU build ID data too short", display_path);
    }
    // The size test above guarantees these 16 bytes, even for a descsz of 0.
    if (note_section[12] != 'G' || note_section[13] != 'N' || note_section[14] != 'U' || note_section[15] != 0) {
        return {};
    }
    if (descsz > build_id_t::max_payload_size) {
        // Legal (a linker can be handed any id), but more than an id holds:
        // the image is processed without one.
        VANTOR_LOG(debug) << "Ignoring the GNU build id of " << quoted_path_text(display_path.string()) << ": "
                          << descsz << " bytes is longer than " << build_id_t::max_payload_size;
        return {};
    }
    return build_id_t(note_section.subspan(16, static_cast<std::size_t>(descsz)));
}

image_identity_t parse_elf(const elf_file_t& file)
{
    const llvm::object::ObjectFile& object = file.object();
    const auto format = static_cast<int>(file.format());
    VANTOR_ASSERT_MSG(format >= 0 && format <= 3, "Unhandled ELF file format");
    image_identity_t identity;
    for (const llvm::object::SectionRef& section : object.sections()) {
        auto name = section.getName();
        if (!name) {
            // LLVM aborts on an unhandled error in builds with its error checks on, so even an
            // ignored one must be consumed.
            llvm::consumeError(name.takeError());
            continue;
        }
        const bool is_note = *name == ".notes" || *name == ".note.gnu.build-id";
        const bool is_debug_link = *name == ".gnu_debuglink";
        if (!is_note && !is_debug_link) {
            continue;
        }
        auto contents = section.getContents();
        if (!contents) {
            llvm::consumeError(contents.takeError());
            continue;
        }
        const byte_span_t bytes(reinterpret_cast<const std::uint8_t*>(contents->data()), contents->size());
        if (is_note) {
            identity.build_id = read_gnu_build_id(bytes, display_path(file.view()), !object.isLittleEndian());
        } else {
            // The section holds a NUL-terminated file name, then padding and a checksum; only the
            // name is kept. Without a NUL, find gives npos and substr takes the whole section.
            const std::string_view text(contents->data(), contents->size());
            identity.debug_link = std::string(text.substr(0, text.find('\0')));
        }
    }
    return identity;
}

// nullopt means that parsing threw; an image that merely lacks an id or a link gives an identity
// with those fields left at their defaults. Exceptions other than exception_t pass through.
std::optional<image_identity_t> read_image_identity(const elf_file_t& file)
{
    try {
        return parse_elf(file);
    } catch (const exception_t& failure) {
        VANTOR_LOG(debug) << "Failed to process " << file_view_text(file.view())
                          << " due to ELF/DWARF exception: " << failure.what();
        return std::nullopt;
    }
}

byte_span_t section_record_t::contents() const
{
    VANTOR_ASSERT(file_ != nullptr);
    if (!has_file_contents()) {
        return {};
    }
    const byte_span_t bytes = file_->view().bytes;
    // Subtracting avoids a sum that could wrap: offset 0x100 with size 2^64 - 0x10 would add up to
    // 0xF0 and pass. The first test keeps the subtraction from going below zero.
    if (file_offset_ > bytes.size() || size_ > bytes.size() - file_offset_) {
        throw exception_t("section contents lie outside the file", display_path(file_->view()));
    }
    return bytes.subspan(static_cast<std::size_t>(file_offset_), static_cast<std::size_t>(size_));
}

std::vector<section_record_t> get_sections(const elf_file_t& file)
{
    const llvm::object::ObjectFile& object = file.object();
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& section : object.sections()) {
        ++count;
    }
    std::vector<section_record_t> sections;
    sections.reserve(count);
    for (const llvm::object::SectionRef& section : object.sections()) {
        auto name = section.getName();
        if (!name) {
            llvm::consumeError(name.takeError());
            continue;
        }
        // Sections whose name cannot be read are left out, so a position in the result can differ
        // from the section's own index, which the record carries.
        sections.push_back(make_section_record(file, section, *name));
    }
    return sections;
}

} // namespace vantor::elfdwarf
