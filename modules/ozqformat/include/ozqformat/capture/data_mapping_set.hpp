#pragma once

// The numbered data files of an ozq capture: named by their index as ten
// decimal digits ("0000000000", "0000000001", ...), lying beside
// captured.xml. The files of a capture are the present ones (regular and not
// empty) from index 0 up to the first absent one. Each is memory-mapped once,
// on first use, and every byte range handed out is a view into its mapping,
// valid while the set lives.

#include <cstdint>
#include <filesystem>

#include "core/mapped_file.hpp"
#include "core/span_utils.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::ozqformat::capture {

class data_mapping_set_t {
public:
    // Touches no file.
    explicit data_mapping_set_t(std::filesystem::path directory);

    [[nodiscard]] std::filesystem::path file_path(std::uint32_t index) const;

    // Asks the file system each time: a regular file that is not empty.
    // Errors other than a missing path pass through.
    [[nodiscard]] bool exists(std::uint32_t index) const;

    // The number of present files from index 0 without a gap.
    [[nodiscard]] std::uint32_t count() const;

    // The whole file, mapped on first use. Only for indices known to be
    // present: an absent file fails the assertion "invalid file index given,
    // exists should be called first".
    byte_span_t get_mapping(std::uint32_t index);

    // length bytes from offset of the file, checked against its size without
    // forming offset + length ("offset <= mapping.size()", "(offset + length)
    // <= mapping.size()").
    byte_span_t slice(std::uint32_t index, std::uint64_t offset, std::uint64_t length);

private:
    std::filesystem::path directory_;
    input_map_t<std::uint32_t, mapped_file_t> mappings_;
};

} // namespace vantor::ozqformat::capture
