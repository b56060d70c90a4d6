// Serial-port instructions: each hands the instruction pointer and the power flow to its
// user-port service, which reads its own operands; the service's answer becomes the power flow.
#include "ladder/logic_ops.h"
#include "serial/talk.h"

namespace {

constexpr int SEND_REGISTERS = 0;  // data in consecutive registers, not through an address

// T is checked before the service runs, so a program without a power flow stops before any
// port is touched.
template <typename Service>
LogicStep Call(Service service)
{
    uint8_t* t = LStack_Entry(0);
    if (!t)
        return LogicStep::Stop;
    const int r = service(*t);
    if (r == TALK_BROKEN)
        return LogicStep::Stop;
    *t = static_cast<uint8_t>(r);
    return r == TALK_STOP ? LogicStep::Stop : LogicStep::Next;
}

}  // namespace

LogicStep Op_PortOpen()
{
    return Call([](uint8_t p) { return TalkOpen(&logic_ip, p); });
}

LogicStep Op_PortSend()
{
    return Call([](uint8_t p) { return IEC_TalkSend(&logic_ip, p, SEND_REGISTERS); });
}

LogicStep Op_PortReceive()
{
    return Call([](uint8_t p) { return IEC_TalkReceive(&logic_ip, p, SEND_REGISTERS); });
}

LogicStep Op_PortClose()
{
    return Call([](uint8_t p) { return TalkClose(&logic_ip, p); });
}

// The only instruction that stops on its own operands; the service has put the pointer back on
// the opcode word, which becomes the stop position.
LogicStep Op_PortModem()
{
    return Call([](uint8_t p) { return TalkModem(&logic_ip, p); });
}

LogicStep Op_PortModbus()
{
    return Call([](uint8_t p) { return TalkModbus(&logic_ip, p); });
}
