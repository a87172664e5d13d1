#pragma once

// The directory of a software-trace stream: the messages its producer
// declared, each with its id, names and argument list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/input_hash.hpp"
#include "data-source/zolp/swtproto/variant_type.hpp"

namespace vantor::ds::zolp::swtproto {

struct swtrace_argument_t {
    swtrace_type_t type = swtrace_type_t::u8;
    std::string name;

    friend bool operator==(const swtrace_argument_t&, const swtrace_argument_t&) = default;
};

struct directory_entry_t {
    std::uint32_t id = 0; // also the entry's index in the directory
    std::string name;
    std::string ui_name;
    std::vector<swtrace_argument_t> args;

    friend bool operator==(const directory_entry_t&, const directory_entry_t&) = default;
};

// The arguments of one declaration from its type characters and its
// comma-separated names. Data errors are codec_exception_t of
// invalid_zolp_data with the format's texts; a field size other than 4 or 8
// fails "Invalid field_size_t".
std::vector<swtrace_argument_t> parse_arguments(std::string_view types, std::string_view names,
                                                field_size_t thread_id_size, field_size_t pointer_size);

// A complete directory, indexed by message id.
struct directory_t {
    std::vector<directory_entry_t> entries;
    // Whether each id was declared; an entry equal to the default one may be
    // either.
    std::vector<bool> declared;

    bool is_declared(std::uint64_t id) const noexcept { return id < declared.size() && declared[id]; }
};

// Collects the declarations of a directory as they arrive. The declared
// count only bounds the ids: memory grows with the declarations received,
// never with the count.
class directory_builder_t {
public:
    explicit directory_builder_t(std::uint32_t declared_count) noexcept
        : declared_count_(declared_count), remaining_(declared_count)
    {}

    // An id at or above the count fails "e.id < entries.size()", a second
    // declaration of an id "entries[e.id] == directory_entry_t {}".
    void add_entry(directory_entry_t entry);
    std::uint32_t remaining() const noexcept { return remaining_; }
    // Every declaration arrived: the directory indexed by id.
    directory_t finish() &&;

private:
    std::uint32_t declared_count_;
    std::uint32_t remaining_;
    std::vector<directory_entry_t> arrived_;
    input_map_t<std::uint32_t, std::size_t> arrival_by_id_;
};

} // namespace vantor::ds::zolp::swtproto
