#pragma once

// Where a function sets up its frame, tears it down and returns, read from
// the raw words of its A32 and A64 instructions. Unwinding uses it to tell
// whether a sample's frame record is in place yet (or still).

#include <cstdint>
#include <optional>
#include <span>

#include "analysis/images/image_metadata.hpp"

namespace vantor::analysis::images {

// Positions are offsets in the function.
struct header_footer_t {
    // Where the frame pointer is set up (or treated as set up).
    std::optional<std::uint64_t> frame_setup;
    // Where the saved frame pointer or return address is restored.
    std::optional<std::uint64_t> teardown;
    // Where the function returns (A32: where the restore before the last
    // return took place).
    std::optional<std::uint64_t> last_return;
    // The return address is never saved.
    bool return_address_unsaved = false;

    friend bool operator==(const header_footer_t&, const header_footer_t&) = default;
};

// The name the unwinding code uses.
using function_frame_setup_t = header_footer_t;

// Shown the instructions of one function in position order.
class function_header_footer_t {
public:
    // Gap bytes are not shown. Families other than a32 and a64 are not
    // classified; a family above 4 fails "Unexpected instruction_family_t".
    void add_opcode(instruction_family_t family, std::uint64_t position, std::span<const std::uint8_t> opcode);
    // Both need a 4-byte opcode ("opcode_bytes.size() == 4").
    void classify_a32(std::uint64_t position, std::span<const std::uint8_t> opcode);
    void classify_a64(std::uint64_t position, std::span<const std::uint8_t> opcode);

    [[nodiscard]] header_footer_t result(std::uint64_t function_size, bool has_stack_frame) const;
    // Back to the state before a function's first instruction.
    void reset() { *this = function_header_footer_t(); }

private:
    void set_teardown_once(std::uint64_t position);
    // A32: the restore that preceded a return becomes the last return.
    void return_action();

    std::optional<std::uint64_t> teardown_;
    std::optional<std::uint64_t> last_return_;
    std::optional<std::uint64_t> frame_setup_;
    bool return_address_unsaved_ = true;
    bool a32_seen_ = false;
    bool a64_seen_ = false;
};

} // namespace vantor::analysis::images
