#pragma once

// Writes the byte stream of an annotation channel: the header (tid, pid and,
// for versions 3 to 5, a reserved byte), then records built field by field,
// each sealed with its type and length when the next one starts.

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::testing {

class annotation_writer_t {
public:
    annotation_writer_t(std::uint32_t tid, std::uint32_t pid, bool reserved_byte = false);

    // Starts a record of the type; its length is filled in when it ends.
    annotation_writer_t& record(std::uint8_t type);
    // A packed integer (signed base 128, shortest form).
    annotation_writer_t& number(std::int64_t value);
    annotation_writer_t& raw(const std::vector<std::uint8_t>& bytes);
    annotation_writer_t& text(const std::string& value);

    // The stream so far, its last record sealed.
    const std::vector<std::uint8_t>& bytes();

private:
    void seal();

    std::vector<std::uint8_t> bytes_;
    std::size_t length_at_ = 0; // where the open record's length goes; 0: none open
};

} // namespace vantor::testing
