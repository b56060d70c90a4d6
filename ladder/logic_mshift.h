// Shift and rotate of a whole range of bits, bytes, words or double words of the register
// image by a number of element positions.
#pragma once

#include <cstdint>

struct MultiParams {
    uint8_t type;        // 0 bits, 1 bytes, 2 words, 3 double words
    uint32_t start;      // image bit of the first element
    uint32_t length;     // elements, after bounding to the start's register region
    uint32_t count;      // positions to move
    uint8_t direction;   // 0 toward the start of the range, 1 toward its end
    uint32_t out;        // image bit of the out operand (shift only)
    uint32_t fill;       // image bit of the fill operand (shift only)
};
// The operands of the instruction being executed, rebuilt on each call.
extern MultiParams MultiPar;

constexpr int MULTI_BROKEN = -1;  // operands past the program or outside the image: stop

// Read their operands from the running program at the instruction pointer and leave it after
// them; 1 when the move was made, 0 when the count exceeds the length (nothing changes).
// Multi_*: the start is a register reference; IEC_Multi_*: it names a register pair holding a
// byte offset into the image.
int Multi_Shift();
int Multi_Rotate();
int IEC_Multi_Shift();
int IEC_Multi_Rotate();
