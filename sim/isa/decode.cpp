// The top of the Thumb decoding tree: the instruction classes by their opcode bits.
#include "sim/isa/decode.h"

#include "sim/isa/exec.h"

namespace nimbo::isa {

bool undefined(Core& core, const Decoded&) {
    return core.raise(Exception::kUndefInstr);
}

void decode16(std::uint32_t pc, std::uint16_t hw, Decoded& d) {
    d.size = 2;
    const std::uint32_t op = hw >> 10;  // bits 15:10
    if (op < 0x10) {
        decode16_shift_add_sub_mov(hw, d);
    } else if (op == 0x10) {
        decode16_data_processing(hw, d);
    } else if (op == 0x11) {
        decode16_special_branch(hw, d);
    } else if (op < 0x28) {
        decode16_load_store(pc, hw, d);
    } else if (op >= 0x2C && op < 0x30) {
        decode16_misc(pc, hw, d);
    } else if (op >= 0x30 && op < 0x34) {
        decode16_multiple(hw, d);
    } else {
        decode16_branch(pc, hw, d);  // ADR, ADD SP; B<c>, UDF, SVC, B
    }
    if (d.shift == kLsl && d.amount == 0) {
        d.fn = without_shift(d.fn);
    }
}

void decode32(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Decoded& d) {
    d.size = 4;
    const std::uint32_t op1 = bits(hw1, 12, 11);
    const std::uint32_t op2 = bits(hw1, 10, 4);
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) {
            decode32_multiple(hw1, hw2, d);
        } else if ((op2 & 0x64) == 0x04) {
            decode32_dual_exclusive_table(pc, hw1, hw2, d);
        } else if ((op2 & 0x60) == 0x20) {
            decode32_dp_shifted(hw1, hw2, d);
        } else {
            decode32_coprocessor(pc, hw1, hw2, d);
        }
    } else if (op1 == 2) {
        if (bit(hw2, 15)) {
            decode32_branch_misc(pc, hw1, hw2, d);
        } else if (!bit(op2, 5)) {
            decode32_dp_modified_imm(hw1, hw2, d);
        } else {
            decode32_dp_plain_imm(pc, hw1, hw2, d);
        }
    } else {
        if ((op2 & 0x60) == 0x00) {
            decode32_load_store_single(pc, hw1, hw2, d);  // and the undefined 00xx111
        } else if ((op2 & 0x70) == 0x20) {
            decode32_dp_register(hw1, hw2, d);
        } else if ((op2 & 0x78) == 0x30) {
            decode32_multiply(hw1, hw2, d);
        } else if ((op2 & 0x78) == 0x38) {
            decode32_long_multiply(hw1, hw2, d);
        } else {
            decode32_coprocessor(pc, hw1, hw2, d);
        }
    }
    if (d.shift == kLsl && d.amount == 0) {
        d.fn = without_shift(d.fn);
    }
}

}  // namespace nimbo::isa
