// Compares of INT, DINT and REAL operands, and the string instructions on NUL-terminated byte
// strings in the register image.
//
// Strings are read through checked ranges: a fixed count that would leave the image stops the
// program like any other reference outside it, and a string whose terminating zero is missing
// ends at the last byte of the image.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "ladder/logic_inline.h"
#include "ladder/logic_ops.h"
#include "ladder/logic_text.h"

namespace {

// ---- Strings ----

// The text of n bytes carried in the program right after the operands, padded to whole words.
bool Opd_Text(uint32_t n, const uint8_t*& text)
{
    const uint32_t words = (n + 1) / 2;
    if (logic_words - logic_ip < words) {
        logic_ip = logic_words;  // as if read word by word up to the end of the program
        return false;
    }
    text = logic_program + 2 * static_cast<size_t>(logic_ip);
    logic_ip += words;
    return true;
}

// Bytes from byte to the end of the image: the most a string starting there can use.
constexpr size_t ImgTail(uint32_t byte) { return PLC_REG_SIZE - byte; }

size_t ImgStrLen(uint32_t byte)
{
    const uint8_t* s = plc_reg + byte;
    const void* nul = std::memchr(s, 0, ImgTail(byte));
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - s) : ImgTail(byte);
}

int32_t ParseInt32(uint32_t byte) { return Text_ParseInt32(plc_reg + byte, ImgTail(byte)); }
float ParseReal(uint32_t byte) { return Text_ParseReal(plc_reg + byte, ImgTail(byte)); }

// ---- Number to text ----

constexpr size_t WORK_BYTES = 40;              // the instruction's work buffer
constexpr size_t TEXT_MAX = WORK_BYTES - 1;    // characters it holds besides the zero byte
constexpr uint16_t DECIMALS_MAX = TEXT_MAX - 2;  // "0." and the digits still fit
constexpr uint32_t FORMAT_BYTES = NUM_FORMAT_BYTES;

using Kind = NumKind;

// A text the instruction cannot produce is reported on the power flow like one cut by the
// width. NUM_TO_STR also runs on rungs that left no power flow; there is then nothing to report.
void ReportCut() { (void)LStack_SetTop(0); }

}  // namespace

LogicStep Op_EqI() { return inplace::OnGlobals<inplace::OP_EQ_I>(); }
LogicStep Op_NeI() { return inplace::OnGlobals<inplace::OP_NE_I>(); }
LogicStep Op_LtI() { return inplace::OnGlobals<inplace::OP_LT_I>(); }
LogicStep Op_GtI() { return inplace::OnGlobals<inplace::OP_GT_I>(); }
LogicStep Op_LeI() { return inplace::OnGlobals<inplace::OP_LE_I>(); }
LogicStep Op_GeI() { return inplace::OnGlobals<inplace::OP_GE_I>(); }
LogicStep Op_EqD() { return inplace::OnGlobals<inplace::OP_EQ_D>(); }
LogicStep Op_NeD() { return inplace::OnGlobals<inplace::OP_NE_D>(); }
LogicStep Op_LtD() { return inplace::OnGlobals<inplace::OP_LT_D>(); }
LogicStep Op_GtD() { return inplace::OnGlobals<inplace::OP_GT_D>(); }
LogicStep Op_LeD() { return inplace::OnGlobals<inplace::OP_LE_D>(); }
LogicStep Op_GeD() { return inplace::OnGlobals<inplace::OP_GE_D>(); }
// IEEE 754 order: every ordered compare with a NaN is false and != is true.
LogicStep Op_EqR() { return inplace::OnGlobals<inplace::OP_EQ_R>(); }
LogicStep Op_NeR() { return inplace::OnGlobals<inplace::OP_NE_R>(); }
LogicStep Op_LtR() { return inplace::OnGlobals<inplace::OP_LT_R>(); }
LogicStep Op_GtR() { return inplace::OnGlobals<inplace::OP_GT_R>(); }
LogicStep Op_LeR() { return inplace::OnGlobals<inplace::OP_LE_R>(); }
LogicStep Op_GeR() { return inplace::OnGlobals<inplace::OP_GE_R>(); }

// The string compares clear the power flow without popping it; equal bytes leave it as it is.
LogicStep Op_StrEq()
{
    uint16_t n;
    uint32_t x, y;
    if (!Opd_Imm16(n) || !Opd_Byte(x, n) || !Opd_Byte(y, n))
        return LogicStep::Stop;
    uint8_t* t = LStack_Entry(0);
    if (!t)
        return LogicStep::Stop;
    if (std::memcmp(plc_reg + x, plc_reg + y, n) != 0)
        *t = 0;
    return LogicStep::Next;
}

LogicStep Op_StrEqText()
{
    uint16_t n;
    uint32_t x;
    const uint8_t* text;
    if (!Opd_Imm16(n) || !Opd_Byte(x, n) || !Opd_Text(n, text))
        return LogicStep::Stop;
    uint8_t* t = LStack_Entry(0);
    if (!t)
        return LogicStep::Stop;
    if (std::memcmp(plc_reg + x, text, n) != 0)
        *t = 0;
    return LogicStep::Next;
}

// Source and destination may overlap: both name bytes of the same image.
LogicStep Op_StrCopy()
{
    uint16_t n;
    uint32_t dst, src;
    if (!Opd_Imm16(n) || !Opd_Byte(dst, n) || !Opd_Byte(src, n))
        return LogicStep::Stop;
    std::memmove(plc_reg + dst, plc_reg + src, n);
    return LogicStep::Next;
}

LogicStep Op_StrCopyText()
{
    uint16_t n;
    uint32_t dst;
    const uint8_t* text;
    if (!Opd_Imm16(n) || !Opd_Byte(dst, n) || !Opd_Text(n, text))
        return LogicStep::Stop;
    std::memcpy(plc_reg + dst, text, n);
    return LogicStep::Next;
}

// The kind word comes last, so the destination's size is known only after all operands.
LogicStep Op_StrToNum()
{
    uint32_t dst_ref, src;
    uint16_t kind;
    if (!Opd_Ref(dst_ref, Esc::Yes) || !Opd_Byte(src) || !Opd_Imm16(kind))
        return LogicStep::Stop;
    if (kind > static_cast<uint16_t>(Kind::Real))
        return LogicStep::Next;
    uint32_t dst;
    if (!Ref_Word(dst_ref, kind == static_cast<uint16_t>(Kind::Uint16) ? 1 : 2, dst))
        return LogicStep::Stop;
    switch (static_cast<Kind>(kind)) {
    case Kind::Uint16:
        Reg_SetWord(dst, static_cast<uint16_t>(ParseInt32(src)));
        break;
    case Kind::Int32:
        Img_SetDword(dst, static_cast<uint32_t>(ParseInt32(src)));
        break;
    case Kind::Real:
        Img_SetDword(dst, std::bit_cast<uint32_t>(ParseReal(src)));
        break;
    }
    return LogicStep::Next;
}

// A format, kind, width or decimals the 40-byte work buffer cannot serve is refused like an
// invalid REAL: the power flow is cleared and nothing is written.
LogicStep Op_NumToStr()
{
    uint32_t dst_ref, src_ref;
    uint16_t kind_word, decimals, width;
    const uint8_t* format;
    if (!Opd_Ref(dst_ref, Esc::Yes) || !Opd_Ref(src_ref, Esc::Yes) || !Opd_Imm16(kind_word) ||
        !Opd_Imm16(decimals) || !Opd_Imm16(width) || !Opd_Text(FORMAT_BYTES, format))
        return LogicStep::Stop;
    uint32_t dst, src;
    if (!Ref_Byte(dst_ref, 1, dst) || !Ref_Word(src_ref, 1, src))
        return LogicStep::Stop;

    const auto kind = static_cast<Kind>(kind_word);
    NumFormat f;
    if (kind_word > NUM_KIND_LAST || decimals > DECIMALS_MAX || width > TEXT_MAX ||
        !NumFormat_Parse(format, kind, TEXT_MAX, f)) {
        ReportCut();
        return LogicStep::Next;
    }
    if (kind != Kind::Uint16 && !Ref_Word(src_ref, 2, src))
        return LogicStep::Stop;
    const uint32_t raw = kind == Kind::Uint16 ? Reg_Word(src) : Img_Dword(src);
    if (kind == Kind::Real && Real_IsInvalid(raw)) {
        ReportCut();
        return LogicStep::Next;
    }

    char text[WORK_BYTES + 1] = {};  // the point may make TEXT_MAX + 1 characters
    size_t len;
    bool whole = NumFormat_Compose(f, kind, raw, text, WORK_BYTES, len);
    whole = Text_PlacePoint(text, WORK_BYTES, len, decimals) && whole;
    // So ".005" fits width 4; the zero goes before the buffer's cut, which would otherwise take
    // a digit instead.
    Text_DropSpareZero(text, len, width);
    if (len > TEXT_MAX) {
        len = TEXT_MAX;
        whole = false;
    }
    const size_t n = std::min<size_t>(width, len);
    if (!Ref_Byte(dst_ref, static_cast<uint32_t>(n) + 1, dst))
        return LogicStep::Stop;
    if (!whole || width < len)
        ReportCut();
    std::memcpy(plc_reg + dst, text, n);
    plc_reg[dst + n] = 0;
    return LogicStep::Next;
}

LogicStep Op_StrLen()
{
    uint32_t dst, src;
    if (!Opd_Word(dst) || !Opd_Byte(src))
        return LogicStep::Stop;
    Reg_SetWord(dst, static_cast<uint16_t>(ImgStrLen(src)));
    return LogicStep::Next;
}
