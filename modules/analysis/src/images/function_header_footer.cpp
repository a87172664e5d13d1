/*
 * Finds where a function sets up its frame, tears it down and returns by decoding its A32 or A64
 * instructions one at a time. Each opcode updates a few shared fields, and result() turns them
 * into the final answer once the whole function has been fed in. Opcodes should be added in
 * ascending position, because first and last occurrences are judged by call order. Other
 * instruction families leave the state unchanged.
 */
#include "analysis/images/function_header_footer.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::analysis::images {
namespace {

// Assembles the word with the lowest byte first, whatever the host's byte order. Both classifiers
// come through here, so they accept only four-byte opcodes.
std::uint32_t word_of(std::span<const std::uint8_t> opcode)
{
    VANTOR_ASSERT_MSG(opcode.size() == 4, "opcode_bytes.size() == 4");
    return static_cast<std::uint32_t>(opcode[0]) | static_cast<std::uint32_t>(opcode[1]) << 8 |
           static_cast<std::uint32_t>(opcode[2]) << 16 | static_cast<std::uint32_t>(opcode[3]) << 24;
}

// Extracts an inclusive bit range: bits(0xD65F03C0, 9, 5) is 30, the register of a plain RET. The
// range must be narrower than 32 bits, or the shift that builds the mask is undefined.
constexpr std::uint32_t bits(std::uint32_t word, unsigned high, unsigned low)
{
    return (word >> low) & ((1u << (high - low + 1)) - 1);
}

constexpr bool bit(std::uint32_t word, unsigned n)
{
    return ((word >> n) & 1u) != 0;
}

constexpr std::uint32_t frame_pointer_register_a64 = 29;
constexpr std::uint32_t link_register_a64 = 30;
constexpr std::uint32_t stack_pointer_a64 = 31;
constexpr std::uint32_t frame_pointer_register_a32 = 11;
constexpr std::uint32_t stack_pointer_a32 = 13;
constexpr std::uint32_t link_register_a32 = 14;

} // namespace

void function_header_footer_t::add_opcode(instruction_family_t family, std::uint64_t position,
                                          std::span<const std::uint8_t> opcode)
{
    switch (family) {
    case instruction_family_t::a32:
        a32_seen_ = true;
        classify_a32(position, opcode);
        return;
    case instruction_family_t::a64:
        a64_seen_ = true;
        classify_a64(position, opcode);
        return;
    case instruction_family_t::other:
    case instruction_family_t::data:
    case instruction_family_t::thumb:
        return;
    }
    VANTOR_FAIL("Unexpected instruction_family_t");
}

// Keeps the first teardown for A64. The A32 classifier assigns teardown_ directly instead, so
// there a later one replaces an earlier one.
void function_header_footer_t::set_teardown_once(std::uint64_t position)
{
    if (!teardown_) {
        teardown_ = position;
    }
}

void function_header_footer_t::classify_a64(std::uint64_t position, std::span<const std::uint8_t> opcode)
{
    const std::uint32_t word = word_of(opcode);
    const std::uint32_t rd_rt = bits(word, 4, 0);
    const std::uint32_t rn = bits(word, 9, 5);
    const std::uint32_t rt2 = bits(word, 14, 10);

    // ADD/SUB (immediate): ADD x29, sp, #n sets up the frame record.
    if (bits(word, 28, 24) == 0b10001) {
        // Bit 30 separates SUB from ADD. MOV x29, sp is the ADD with immediate 0 (0x910003FD) and
        // counts too. A pre-indexed STP matches none of the tests in this method, so after such a
        // store it is this ADD that marks the return address as saved.
        if (!bit(word, 30) && rd_rt == frame_pointer_register_a64 && rn == stack_pointer_a64) {
            frame_setup_ = position;
            return_address_unsaved_ = false;
        }
        return;
    }
    // Branch to register: RET through any register.
    if (bits(word, 31, 25) == 0b1101011) {
        if (rd_rt == 0 && bits(word, 15, 10) == 0 && bits(word, 20, 16) == 0b11111 && bits(word, 24, 21) == 0b0010) {
            // Overwritten at each RET, so the last one in the function remains.
            last_return_ = position;
        }
        return;
    }
    const bool pair_class = bits(word, 29, 27) == 0b101 && !bit(word, 25);
    // Restricts the pair to 64-bit general registers; bit 26 marks the SIMD forms, whose register
    // numbers mean something else.
    const bool pair_of_x_registers = bits(word, 31, 30) == 0b10 && !bit(word, 26);
    // Load/store pair, signed offset from sp, with x30 among the pair.
    if (pair_class && bits(word, 24, 23) == 0b10) {
        if (pair_of_x_registers && rn == stack_pointer_a64 &&
            (rd_rt == link_register_a64 || rt2 == link_register_a64)) {
            // Bit 22 clear means a store. Saving x30 discards an earlier setup position, so only
            // an ADD x29 that comes after the save can supply one.
            if (!bit(word, 22)) {
                frame_setup_.reset();
                return_address_unsaved_ = false;
            } else {
                set_teardown_once(position);
            }
        }
        return;
    }
    // Load pair, post-index, restoring x29 from any base.
    if (pair_class && bits(word, 24, 23) == 0b01) {
        if (bit(word, 22) && pair_of_x_registers &&
            (rd_rt == frame_pointer_register_a64 || rt2 == frame_pointer_register_a64)) {
            set_teardown_once(position);
        }
        return;
    }
    // Load/store register, unsigned offset from sp, of x30.
    if ((bits(word, 31, 24) & 0b11111011) == 0b11111001) {
        // The mask above ignores bit 26, so the SIMD forms are ruled out here.
        if (rd_rt == link_register_a64 && rn == stack_pointer_a64 && !bit(word, 26)) {
            if (bits(word, 23, 22) == 0b00) {
                frame_setup_.reset();
                return_address_unsaved_ = false;
            } else if (bits(word, 23, 22) == 0b01) {
                set_teardown_once(position);
            }
        }
    }
}

// For A32 the recorded return is the position of the preceding teardown, not that of the return
// instruction. A return with no teardown seen so far changes nothing.
void function_header_footer_t::return_action()
{
    if (teardown_) {
        last_return_ = teardown_;
        teardown_ = 0;
    }
}

void function_header_footer_t::classify_a32(std::uint64_t position, std::span<const std::uint8_t> opcode)
{
    const std::uint32_t word = word_of(opcode);
    // Condition 1111 is a separate encoding space, where the field tests below would misread the
    // word.
    if (bits(word, 31, 28) == 0b1111) {
        return;
    }
    // Dropping the condition lets BXEQ LR compare equal to BX LR.
    const std::uint32_t unconditional = word & 0x0FFFFFFFu;
    constexpr std::uint32_t bx_lr = 0x012FFF1E;
    constexpr std::uint32_t pop_pc = 0x049DF004; // LDR PC, [SP], #4
    constexpr std::uint32_t mov_pc_lr = 0x01A0F00E;
    constexpr std::uint32_t mov_lr_pc = 0x01A0E00F;
    if (unconditional == bx_lr || unconditional == pop_pc || unconditional == mov_pc_lr) {
        return_action();
        return;
    }
    if (unconditional == mov_lr_pc) {
        return;
    }
    // MCR p15, 0, Rt, c7, c5, 4: the CP15 instruction barrier.
    if ((word & 0x0FFF0FFFu) == 0x0E070F95u) {
        return;
    }
    // Multiplies and the extra load/store instructions.
    if ((word & 0x0E000090u) == 0x00000090u) {
        // These share bits 27 to 25 with register data processing, so they must leave first;
        // otherwise their bits 15 to 12 could pass for a write to r11.
        return;
    }
    const std::uint32_t rn = bits(word, 19, 16);
    const std::uint32_t rd_rt = bits(word, 15, 12);
    const bool writes_fp = rd_rt == frame_pointer_register_a32;
    // Data processing, register operands.
    if (!bit(word, 27) && !bit(word, 26) && !bit(word, 24)) {
        // Bit 25 is not tested, so immediate forms count as well: ADD r11, sp, #4 (0xE28DB004) has
        // 11 in bits 15 to 12 and marks the setup.
        if (writes_fp) {
            frame_setup_ = position;
        }
        return;
    }
    if (bits(word, 27, 24) == 0b0011) {
        // With bits 23 and 20 both clear the word is MOVW, MOVT or MSR, which does not count as
        // setting up the frame.
        if (writes_fp && (bit(word, 23) || bit(word, 20))) {
            frame_setup_ = position;
        }
        return;
    }
    if (bits(word, 27, 24) == 0b0001) {
        if (bit(word, 23) || bit(word, 20)) {
            if (writes_fp) {
                frame_setup_ = position;
            }
        } else if ((bits(word, 7, 4) == 0b0001 || bits(word, 7, 4) == 0b0010) && bits(word, 3, 0) == 0b1110 &&
                   bits(word, 22, 21) == 0b01) {
            // BX LR or BXJ LR under any condition.
            return_action();
        }
        return;
    }
    constexpr unsigned pc_bit = 15;
    constexpr unsigned lr_bit = 14;
    constexpr unsigned fp_bit = 11;
    // Load/store multiple.
    if (bits(word, 27, 25) == 0b100) {
        // A store whose register list includes lr, such as PUSH {r11, lr}, saves the return
        // address.
        if (!bit(word, 20)) {
            if (bit(word, lr_bit)) {
                return_address_unsaved_ = false;
            }
        } else if (bit(word, 21) && rn == stack_pointer_a32 && bit(word, 23) && bit(word, pc_bit) && !bit(word, 22) &&
                   !bit(word, 24)) {
            // POP {..., pc}
            return_action();
        } else if (!bit(word, pc_bit) && bit(word, fp_bit)) {
            teardown_ = position;
        }
        return;
    }
    // Single load/store.
    if (bits(word, 27, 25) == 0b010 || (bits(word, 27, 25) == 0b011 && !bit(word, 4))) {
        if (bit(word, 20)) {
            if (rn == stack_pointer_a32 && writes_fp) {
                teardown_ = position;
            }
        } else if (bit(word, 21) && rn == stack_pointer_a32) {
            if (rd_rt == link_register_a32) {
                return_address_unsaved_ = false;
            } else if (writes_fp) {
                frame_setup_ = position;
            }
        }
    }
}

header_footer_t function_header_footer_t::result(std::uint64_t function_size, bool has_stack_frame) const
{
    header_footer_t result;
    // A64 takes precedence if both families were seen; with neither, the default value is
    // returned.
    if (a64_seen_) {
        result = {frame_setup_, teardown_, last_return_, return_address_unsaved_};
        // Without a setup position, a function that has no stack frame or never saved its return
        // address reports setup at 0 and no teardown or return.
        if (!result.frame_setup && (!has_stack_frame || return_address_unsaved_)) {
            result.frame_setup = 0;
            result.teardown.reset();
            result.last_return.reset();
        }
    } else if (a32_seen_) {
        result = {frame_setup_, teardown_, last_return_, return_address_unsaved_};
        if (return_address_unsaved_ && !frame_setup_) {
            // For A32 the same situation is reported as setup at the function's size: a 64-byte
            // function that saves nothing gives 64.
            result.frame_setup = function_size;
            result.teardown.reset();
            result.last_return.reset();
        }
    }
    return result;
}

} // namespace vantor::analysis::images
