// Helpers shared by the ladder tests: programs built as word streams, references in the running
// reference mode, the scan of a program through LogicUpdate, views of the stacks and a basic fixture.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "board/board.h"
#include "core/timer.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "test_root.h"

namespace laddertest {

using Words = std::vector<uint16_t>;

// A 32-bit value as two words, low first.
inline Words Lo16Hi16(uint32_t v) { return {static_cast<uint16_t>(v), static_cast<uint16_t>(v >> 16)}; }
// A 32-bit immediate (only its low 32 bits count), two words low first.
inline Words Imm32(int64_t v)
{
    return {static_cast<uint16_t>(v), static_cast<uint16_t>(static_cast<uint64_t>(v) >> 16)};
}

// A reference in the running mode: one word or an escape pair with 16-bit references, two words
// low first with 32-bit references.
inline Words Ref(uint32_t ref)
{
    if (!RegTokLen_16b)
        return Lo16Hi16(ref);
    if (ref < 0x10000)
        return {static_cast<uint16_t>(ref)};
    return {static_cast<uint16_t>(ref < 0x20000 ? 1776 : 1777), static_cast<uint16_t>(ref)};
}

// The parts one after the other.
inline Words Prog(std::initializer_list<Words> parts)
{
    Words all;
    for (const Words& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A program extended by more words, or by one word.
inline Words operator+(Words a, const Words& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Words operator+(Words a, uint16_t w)
{
    a.push_back(w);
    return a;
}

// The words as little-endian bytes.
inline std::vector<uint8_t> Bytes(const Words& w)
{
    std::vector<uint8_t> bytes;
    for (uint16_t x : w) {
        bytes.push_back(static_cast<uint8_t>(x));
        bytes.push_back(static_cast<uint8_t>(x >> 8));
    }
    return bytes;
}

// Runs the program; the image is exactly sized, so a read past its end is a sanitizer error.
inline int32_t Scan(const Words& w)
{
    const std::vector<uint8_t> image = Bytes(w);
    Logic_ProgramChanged();  // a fresh buffer may sit where an earlier program was
    return LogicUpdate(image.data(), static_cast<uint32_t>(image.size()));
}

// The logic and operand stacks, bottom first.
inline std::vector<uint8_t> LStack() { return {l_stack, l_stack + l_stack_index}; }
inline Words WStack() { return {w_stack, w_stack + w_stack_index}; }

// Fake clock, time base started, 16-bit references.
class LadderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        RegTokLen_16b = 1;
    }
    void TearDown() override { Board_SetClock(nullptr); }
    ScratchRoot root;
};

// Both reference modes (the parameter is RegTokLen_16b), with M1 kept on and M2 off: the words
// CONTACT_ON and CONTACT_OFF are their short contacts.
constexpr uint16_t CONTACT_ON = 0x3800, CONTACT_OFF = 0x3801;
class ModeFixture : public LadderFixture, public ::testing::WithParamInterface<uint8_t> {
protected:
    void SetUp() override
    {
        LadderFixture::SetUp();
        RegTokLen_16b = GetParam();
        plc_reg[(CONTACT_ON - 1024) / 8] |= on_mask[(CONTACT_ON - 1024) % 8];
    }
    // The instruction behind a contact, then a second contact and the end: the run reaches the
    // end only through the word right after the instruction. Answers the power flows left.
    std::vector<uint8_t> Run(const Words& instruction, uint16_t power = CONTACT_ON)
    {
        EXPECT_EQ(Scan(Prog({{power}, instruction, {CONTACT_ON, 9}})), -1);
        return LStack();
    }
};

}  // namespace laddertest
