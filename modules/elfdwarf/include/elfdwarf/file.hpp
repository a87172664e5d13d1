#pragma once

// One ELF image as bytes (a whole file, or a member inside an archive), the
// LLVM object over them, its identity (build id, debug link) and its
// sections. Every ELF or DWARF problem of an image is an exception_t.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/mapped_file.hpp"
#include "core/span_utils.hpp"
#include "core/types/build_id.hpp"

namespace llvm::object {
class ObjectFile;
}

namespace vantor::elfdwarf {

class inflation_budget_t;
class demangled_text_floor_t;

// A problem with an image or its debug information. what() is the path, ": "
// and the message, or the message alone without a path.
class exception_t : public std::runtime_error {
public:
    exception_t(std::string message, std::filesystem::path path);

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::string message_;
    std::filesystem::path path_;
};

// Where an image's bytes come from. The bytes are not owned.
struct file_view_t {
    byte_span_t bytes;
    // The file on disk: the archive for a member.
    std::filesystem::path path;
    // The member's name inside the archive; empty for a plain file.
    std::string entry;
    // Of the member's bytes inside the archive when they are used in place.
    std::uint64_t offset = 0;
    // The bytes of the input file that these bytes came from, which every
    // budget proportional to an image's size counts (not an inflated
    // member's): 0 for the view's own bytes.
    std::uint64_t input_bytes = 0;
    // The account of the input file that decompressing these bytes' sections
    // draws on, shared with everything else inflated from that file; none:
    // the view's own, of budget_bytes.
    inflation_budget_t* inflation = nullptr;
    // The fixed part of the input file's allowance of demangled text, shared
    // with the other images read from that file; none: the image's own.
    demangled_text_floor_t* demangled_text_floor = nullptr;
};

// The bytes an image's budgets are proportional to: input_bytes, or the
// view's own bytes when none are given.
std::uint64_t budget_bytes(const file_view_t& view) noexcept;

// The path with the entry appended as one more component: the image's name
// in messages.
std::filesystem::path display_path(const file_view_t& view);
// The quoted path, then " (entry)" for a member.
std::ostream& print_file_view(std::ostream& out, const file_view_t& view);
std::string file_view_text(const file_view_t& view);

enum class elf_format_t : int {
    elf64_le = 0,
    elf64_be = 1,
    elf32_le = 2,
    elf32_be = 3,
};

// A view with the LLVM ELF object built over its bytes.
class elf_file_t {
public:
    elf_file_t(byte_span_t bytes, std::filesystem::path path, std::string entry, std::uint64_t offset);
    explicit elf_file_t(file_view_t view);
    elf_file_t(elf_file_t&& other) noexcept;
    elf_file_t& operator=(elf_file_t&& other) noexcept;
    elf_file_t(const elf_file_t&) = delete;
    elf_file_t& operator=(const elf_file_t&) = delete;
    ~elf_file_t();

    [[nodiscard]] const file_view_t& view() const noexcept { return view_; }
    [[nodiscard]] elf_format_t format() const noexcept { return format_; }
    [[nodiscard]] const llvm::object::ObjectFile& object() const noexcept { return *object_; }

private:
    void create_elf_object();

    file_view_t view_;
    // The object refers to its buffer's name; on the heap, it stays put when
    // this file moves.
    std::unique_ptr<std::string> buffer_name_;
    std::unique_ptr<llvm::object::ObjectFile> object_;
    elf_format_t format_ = elf_format_t::elf64_le;
};

// A whole file on disk, mapped, with its ELF object.
class file_t {
public:
    explicit file_t(const std::filesystem::path& path);

    // The file mapped read-only; an empty regular file is an exception_t
    // "Image path is not refers to an empty file".
    static mapped_file_t map_file(const std::filesystem::path& path);

    [[nodiscard]] const elf_file_t& elf() const noexcept { return elf_; }

private:
    mapped_file_t mapping_;
    elf_file_t elf_;
};

// A mapped file and its view, without an ELF object yet.
struct opened_file_t {
    mapped_file_t mapping;
    file_view_t view;
};

opened_file_t open_file_from_path(const std::filesystem::path& path);
// None for an empty path, an empty file or directory, or anything that is
// not a regular file.
std::optional<opened_file_t> try_open_file(const std::filesystem::path& path);

struct image_identity_t {
    // The file name in .gnu_debuglink; empty without one.
    std::string debug_link;
    // Empty without a GNU build-id note.
    build_id_t build_id;
};

// The identity from the last .notes / .note.gnu.build-id and .gnu_debuglink
// sections.
image_identity_t parse_elf(const elf_file_t& file);
// The GNU build id of the first note of a note section, whose header words
// are in the object's byte order; an id longer than a build id can hold is
// logged and read as none.
build_id_t read_gnu_build_id(byte_span_t note_section, const std::filesystem::path& display_path,
                              bool big_endian = false);
// parse_elf, with its exception_t turned into a debug record and none.
std::optional<image_identity_t> read_image_identity(const elf_file_t& file);

// One section of an image, read once through the ELF object.
class section_record_t {
public:
    static constexpr std::uint64_t shf_alloc = 0x2;
    static constexpr std::uint64_t shf_execinstr = 0x4;
    static constexpr std::uint32_t sht_nobits = 8;

    // For records not made from an object (tests, synthetic sections).
    section_record_t(const elf_file_t* file, std::uint64_t index, std::string_view name, std::uint64_t address,
                     std::uint64_t size, std::uint64_t file_offset, std::uint64_t flags, std::uint32_t type) noexcept
        : file_(file), index_(index), name_(name), address_(address), size_(size), file_offset_(file_offset),
          flags_(flags), type_(type)
    {}

    [[nodiscard]] const elf_file_t* file() const noexcept { return file_; }
    [[nodiscard]] std::uint64_t index() const noexcept { return index_; }
    [[nodiscard]] std::string_view name() const noexcept { return name_; }
    [[nodiscard]] std::uint64_t address() const noexcept { return address_; }
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    [[nodiscard]] std::uint64_t file_offset() const noexcept { return file_offset_; }
    [[nodiscard]] std::uint64_t flags() const noexcept { return flags_; }
    [[nodiscard]] std::uint32_t type() const noexcept { return type_; }
    [[nodiscard]] bool is_allocated() const noexcept { return (flags_ & shf_alloc) != 0; }
    [[nodiscard]] bool is_executable() const noexcept { return (flags_ & shf_execinstr) != 0; }
    // Bit 0 of sh_type: SHT_PROGBITS has it, SHT_NOBITS does not.
    [[nodiscard]] bool has_file_contents() const noexcept { return (type_ & 1u) != 0; }
    // address <= a < address + size
    [[nodiscard]] bool contains(std::uint64_t a) const noexcept { return a >= address_ && a - address_ < size_; }

    // The section's bytes inside the image: empty without file contents; an
    // exception_t "section contents lie outside the file" when its file range
    // does not fit.
    [[nodiscard]] byte_span_t contents() const;

private:
    const elf_file_t* file_;
    std::uint64_t index_;
    std::string_view name_; // into the image's string table
    std::uint64_t address_;
    std::uint64_t size_;
    std::uint64_t file_offset_;
    std::uint64_t flags_;
    std::uint32_t type_;
};

// The sections whose names can be read, in section-table order.
std::vector<section_record_t> get_sections(const elf_file_t& file);

} // namespace vantor::elfdwarf
