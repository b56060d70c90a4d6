// Dispatch of the module instructions: each hands its operand words to its module in one of
// three call forms, and the module's answer becomes the power flow.
//   A: the module reads the record from the opcode word on (file instructions);
//   B: the module reads its operands from the word after the opcode and answers the power flow;
//   C: the module gets the power flow itself and answers where the next instruction starts.
// A module that finds its operands past the program or outside the image stops the program.
#include <cstring>

#include "ladder/file.h"
#include "ladder/flow_fun.h"
#include "ladder/logic_addr.h"
#include "ladder/logic_ops.h"
#include "ladder/logic_screen.h"
#include "ladder/pid.h"
#include "ladder/schedule.h"
#include "ladder/sunpos.h"
#include "serial/talk.h"

namespace {

constexpr int BROKEN = -1;
static_assert(FILE_BROKEN == BROKEN && SCHEDULE_BROKEN == BROKEN && FLOW_BROKEN == BROKEN && TALK_BROKEN == BROKEN);

uint16_t OpcodeWord() { return GetLe16(logic_program + 2 * static_cast<size_t>(logic_op_ip)); }

// Form B: the power flow T goes in and the answer replaces it; T must exist before the module
// runs, so a program without one stops before anything is touched.
template <typename Module>
LogicStep FormB(Module module)
{
    uint8_t* t = LStack_Entry(0);
    if (!t)
        return LogicStep::Stop;
    const int r = module(&logic_ip, *t);
    if (r == BROKEN)
        return LogicStep::Stop;
    *t = static_cast<uint8_t>(r);
    return LogicStep::Next;
}

LogicStep Pid(int indirect)
{
    uint8_t* t = LStack_Entry(0);
    if (!t)
        return LogicStep::Stop;
    const uint32_t next = IEC_NON_IEC_PidParser(logic_ip, OpcodeWord(), local_frt_100us, t, indirect);
    if (next == PID_BROKEN)
        return LogicStep::Stop;
    logic_ip = next;
    return LogicStep::Next;
}

float GetReal(uint32_t word)
{
    const uint32_t bits = Img_Dword(word);
    float f;
    static_assert(sizeof f == sizeof bits);
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void PutReal(uint32_t word, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    Img_SetDword(word, bits);
}

constexpr uint32_t CLOCK_WORDS = 6, REAL_WORDS = 2;

// User-port sub-codes of opcode 394.
constexpr uint16_t PORT_SEND_REGS = 0, PORT_SEND_ADDR = 1, PORT_RECEIVE_REGS = 2, PORT_RECEIVE_ADDR = 3;

// The second alarm-list instruction: a fixed block of count, base, an unused word, the word
// indexes of two register pairs holding 32-bit references (the list and a second area), and four
// one-word bit references (next, previous, clear, acknowledge). Its list reads never see an
// active alarm, so it changes no register: a powered call finds no alarm to select.
constexpr uint32_t ALARM_HANDLER_WORDS = 9;
constexpr uint16_t NO_SCREEN = 0xFFFF, HELD = 0x8000;

}  // namespace

LogicStep Op_Pid() { return Pid(0); }
LogicStep Op_PidIndirect() { return Pid(1); }

// Solar position: time (six clock-ordered registers), longitude, latitude (REALs) in; zenith and
// azimuth (REALs) out, at every execution whatever the power flow.
LogicStep Op_SunPos()
{
    uint32_t time, lon, lat, zenith, azimuth;
    if (!Opd_Word(time, CLOCK_WORDS) || !Opd_Word(lon, REAL_WORDS) || !Opd_Word(lat, REAL_WORDS) ||
        !Opd_Word(zenith, REAL_WORDS) || !Opd_Word(azimuth, REAL_WORDS))
        return LogicStep::Stop;
    const SunPosTime when {Reg_Word(time + 5), Reg_Word(time + 4), Reg_Word(time + 3),
                           Reg_Word(time + 2), Reg_Word(time + 1), Reg_Word(time)};
    const SunPosLocation where {GetReal(lon), GetReal(lat)};
    SunPosCoordinates sun;
    sunpos(when, where, sun);
    PutReal(zenith, static_cast<float>(sun.zenith));
    PutReal(azimuth, static_cast<float>(sun.azimuth));
    return LogicStep::Next;
}

LogicStep Op_File()
{
    uint8_t* t = LStack_Entry(0);
    if (!t)
        return LogicStep::Stop;
    uint32_t at = logic_op_ip;
    const int r = File_Access(&at, *t);
    if (r == BROKEN)
        return LogicStep::Stop;
    logic_ip = at;
    *t = static_cast<uint8_t>(r);
    return LogicStep::Next;
}

LogicStep Op_SchedTime() { return FormB(Schedule_TimeOfDay); }
LogicStep Op_SchedDowImm() { return FormB(Schedule_DayOfWeekImm); }
LogicStep Op_SchedDowReg() { return FormB(Schedule_DayOfWeekReg); }
LogicStep Op_SchedDomImm() { return FormB(Schedule_DayOfMonthImm); }
LogicStep Op_SchedDomReg() { return FormB(Schedule_DayOfMonthReg); }
LogicStep Op_SchedMonthImm() { return FormB(Schedule_MonthOfYearImm); }
LogicStep Op_SchedMonthReg() { return FormB(Schedule_MonthOfYearReg); }
LogicStep Op_SchedYearImm() { return FormB(Schedule_YearImm); }
LogicStep Op_SchedYearReg() { return FormB(Schedule_YearReg); }

LogicStep Op_Flow() { return FormB(Flow_Funs); }

LogicStep Op_UserPort()
{
    uint16_t sub;
    if (!Opd_Imm16(sub))
        return LogicStep::Stop;
    switch (sub) {
    case PORT_SEND_REGS:
    case PORT_SEND_ADDR:
        return FormB([sub](uint32_t* ip, uint8_t p) { return IEC_TalkSend(ip, p, sub); });
    case PORT_RECEIVE_REGS:
    case PORT_RECEIVE_ADDR:
        return FormB([sub](uint32_t* ip, uint8_t p) { return IEC_TalkReceive(ip, p, sub - PORT_RECEIVE_REGS); });
    default:
        return LogicStep::Next;  // nothing called; the power flow stays
    }
}

LogicStep Op_PortModbusIec() { return FormB(IEC_TalkModbus); }

LogicStep Op_AlarmHandler()
{
    uint16_t w[ALARM_HANDLER_WORDS];
    for (uint16_t& x : w)
        if (!Opd_Imm16(x))
            return LogicStep::Stop;
    const uint8_t* p = LStack_Entry(1);  // the power flow lies beneath the top
    if (!p)
        return LogicStep::Stop;
    // With no alarm ever active, no selection is held and no edge memory is set.
    if (*p)
        screen_latch = NO_SCREEN;
    else
        alm_status &= static_cast<uint16_t>(~HELD);
    return LogicStep::Next;
}
