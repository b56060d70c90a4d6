#include "serial/talk.h"

#include "core/plc_regs.h"
#include "ladder/logic_internal.h"

namespace {
int g_opened[2] = {};
}

void TalkInit() {}

int TalkOpened(int port) { return port >= 0 && port < 2 ? g_opened[port] : 0; }

void TalkClosed(int port)
{
    if (port >= 0 && port < 2)
        g_opened[port] = 0;
}

namespace {
int g_override[2] = {};
}

int Talk_Override(int port)
{
    if (port < 0 || port > 1 || g_override[port])
        return 0;
    g_override[port] = 1;
    return 1;
}

void Talk_Release(int port)
{
    if (port >= 0 && port < 2)
        g_override[port] = 0;
}

// ---- User-port services: absent ports ----
//
// The operands live in the running ladder program, so they are read with the interpreter's
// own checked stream and operand readers.

namespace {

constexpr uint16_t PROGRESS_IDLE = 0xFFFF;
constexpr uint16_t OPEN_WORDS = 4;
constexpr uint16_t MODEM_INIT = 0, MODEM_DIAL = 1, MODEM_ANSWER = 2;
constexpr uint16_t MODBUS_EXTENDED = 1023;
constexpr uint32_t MODBUS_RECORD_WORDS = 1 + 4 * 2;  // port, then four two-word values

// Runs a reader over the program from *ip and hands the new position back only when every
// word it wanted was there.
template <typename F>
int WithOperands(uint32_t* ip, F read)
{
    logic_ip = *ip;
    const int r = read();
    if (r != TALK_BROKEN && r != TALK_STOP)
        *ip = logic_ip;
    return r;
}

bool SkipText(uint32_t bytes) { return Prog_Skip((bytes + 1) / 2); }

int Transfer(uint32_t* ip, uint8_t power)
{
    return WithOperands(ip, [power] {
        uint16_t port, count;
        uint32_t data, progress;
        if (!Opd_Imm16(port) || !Opd_Value(count) || !Opd_Word(data) || !Opd_Word(progress))
            return TALK_BROKEN;
        if (!power || S_Get(1))
            Reg_SetWord(progress, PROGRESS_IDLE);
        return 0;
    });
}

}  // namespace

int TalkOpen(uint32_t* ip, uint8_t)
{
    return WithOperands(ip, [] { return Prog_Skip(OPEN_WORDS) ? 0 : TALK_BROKEN; });
}

int TalkClose(uint32_t* ip, uint8_t)
{
    return WithOperands(ip, [] { return Prog_Skip(1) ? 0 : TALK_BROKEN; });
}

int IEC_TalkSend(uint32_t* ip, uint8_t power, int) { return Transfer(ip, power); }

int IEC_TalkReceive(uint32_t* ip, uint8_t power, int) { return Transfer(ip, power); }

int TalkModem(uint32_t* ip, uint8_t)
{
    const uint32_t opcode = *ip - 1;
    const int r = WithOperands(ip, [] {
        uint16_t port, kind, param;
        uint32_t status;
        if (!Opd_Imm16(port) || !Opd_Imm16(kind))
            return TALK_BROKEN;
        if (kind != MODEM_INIT && kind != MODEM_DIAL && kind != MODEM_ANSWER)
            return TALK_STOP;
        if (!Opd_Word(status) || !Opd_Imm16(param))
            return TALK_BROKEN;
        if (kind == MODEM_INIT && !SkipText(param))
            return TALK_BROKEN;
        uint16_t length;
        if (kind == MODEM_DIAL && (!Opd_Imm16(length) || !SkipText(length)))
            return TALK_BROKEN;
        return 0;
    });
    if (r == TALK_STOP)
        *ip = opcode;
    return r;
}

int TalkModbus(uint32_t* ip, uint8_t)
{
    return WithOperands(ip, [] {
        uint32_t ref;
        uint16_t n;
        return Opd_Ref(ref, Esc::Yes) && Opd_Imm16(n) && Prog_Skip(n) ? 0 : TALK_BROKEN;
    });
}

int IEC_TalkModbus(uint32_t* ip, uint8_t)
{
    return WithOperands(ip, [] {
        uint16_t next, n;
        if (!Prog_Skip(MODBUS_RECORD_WORDS))
            return TALK_BROKEN;
        const uint32_t at = logic_ip;
        if (!Prog_Next(next))
            return 0;  // the record may end the program
        if (next != MODBUS_EXTENDED) {
            logic_ip = at;
            return 0;
        }
        return Opd_Imm16(n) && Prog_Skip(n) ? 0 : TALK_BROKEN;
    });
}
