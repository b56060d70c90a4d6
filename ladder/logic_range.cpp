// Range tests on the operand stack, CAN heartbeats, clock set and the node-id change with its
// duplicate-id test. Every operand is read before the power flow is looked at, so an
// instruction always consumes its words whatever the rung does.
#include <bit>

#include "core/plc.h"
#include "core/rtc.h"
#include "core/timer.h"
#include "drivers/candrv.h"
#include "drivers/network.h"
#include "ladder/logic_ops.h"
#include "ladder/logic_range.h"

LogicNodeServices logic_node = {Net_PutQHB, Net_PutIHB, Net_GetQHB, Net_ReqQG, Net_Test, _Can_Status, Net_RxHandler};

uint16_t dup_id_test_state = 0;
uint32_t dup_id_chk_frt = 0;
uint8_t dup_id_retry = 0;

namespace {

constexpr uint16_t HB_PUT_DONE = 0x0001;  // bit of S: the output heartbeat was taken
constexpr uint16_t HB_GET_DONE = 0x0002;  // bit of S: the heartbeat check has run
constexpr uint16_t HB_INPUT_FORM = 0x0001;  // odd interval word: input heartbeat, no node check
constexpr uint16_t HB_UNITS = 10;
constexpr uint32_t NODE_IMMEDIATE_MAX = 1023;
constexpr uint32_t ID_IMMEDIATE_MAX = 1024;  // the node-id operand takes 1024 as a value too
constexpr int MAX_NODE_ID = 254;
constexpr uint32_t SR_FIRST_ID = 29, SR_ID_COUNT = 61;
constexpr uint32_t CLOCK_WORDS = 7;

// Network test codes and status bits.
constexpr int NET_TEST_STATUS = 2, NET_TEST_START = 3, NET_TEST_DUPLICATE = 4, NET_TEST_FAULT = 5,
              NET_TEST_NORMAL = 6;
constexpr int NET_STATUS_DUPLICATE = 0x04, NET_STATUS_RUNNING = 128;
constexpr uint8_t CAN_STATUS_BUS_OFF = 0x40;
constexpr uint32_t DUP_ID_WAIT_TICKS = 5000;  // 0.5 s for the answer to a request
constexpr uint8_t DUP_ID_ROUNDS = 2;

enum DupIdState : uint16_t { DUP_IDLE = 0, DUP_REQUEST = 1, DUP_WAIT = 2, DUP_FINISH = 3 };

// ---- Range ----

// The value is pushed last, above the high bound, above the low bound; a range whose low bound
// is not below the high one wraps, so equal bounds admit every value.
template <typename T>
uint8_t InRange(T a, T b, T v)
{
    if (a < b)
        return a <= v && v <= b ? 1 : 0;
    return v >= a || v <= b ? 1 : 0;
}

// Depth checked first so that a short stack stops with both stacks untouched.
template <typename T>
LogicStep Range()
{
    constexpr unsigned SLOTS = sizeof(T) / 2;
    if (w_stack_index < 3 * SLOTS || l_stack_index == 0)
        return LogicStep::Stop;
    T x[3];
    for (int i = 2; i >= 0; --i) {
        if constexpr (SLOTS == 1) {
            uint16_t w = 0;
            WStack_Pop(w);
            x[i] = static_cast<T>(w);
        } else {
            uint32_t d = 0;
            WStack_Pop32(d);
            x[i] = std::bit_cast<T>(d);
        }
    }
    LStack_SetTop(InRange(x[0], x[1], x[2]));
    return LogicStep::Next;
}

// ---- Heartbeats ----

struct Heartbeat {
    uint32_t s;   // word index of the control register
    int node;
    uint16_t t;   // interval word
    uint8_t power;
};

// S, node and interval; the node is a value below 1024 or the low byte of a register.
bool HeartbeatOperands(Heartbeat& h)
{
    uint32_t ref;
    if (!Opd_Word(h.s, 1, Esc::No) || !Opd_Ref(ref, Esc::No))
        return false;
    if (ref <= NODE_IMMEDIATE_MAX) {
        h.node = static_cast<int>(ref);
    } else {
        uint32_t word;
        if (!Ref_Word(ref, 1, word))
            return false;
        h.node = Reg_Word(word) & 0xFF;
    }
    return Opd_Imm16(h.t) && LStack_Top(h.power);
}

// A first scan, or a bit cleared by a false rung, starts the heartbeat over with interval 0.
uint16_t Interval(uint16_t s, uint16_t done_bit, uint16_t t)
{
    return S_Get(1) || !(s & done_bit) ? 0 : static_cast<uint16_t>(t / HB_UNITS);
}

bool OwnNode(int n)
{
    const int first = SR(SR_FIRST_ID);
    return n >= first && n < first + static_cast<int>(SR(SR_ID_COUNT));
}

// ---- Node-id change ----

bool IdOperand(uint32_t& id)
{
    uint32_t ref;
    if (!Opd_Ref(ref, Esc::No))
        return false;
    if (ref <= ID_IMMEDIATE_MAX) {
        id = ref;
        return true;
    }
    // A register reference read 16 bits from the byte that holds it, as the register service
    // reads any reference; the position is checked against the image first.
    uint32_t byte;
    if (!Ref_Byte(ref, 2, byte))
        return false;
    id = GetLe16(plc_reg + byte);
    return true;
}

// Takes the new id and starts the duplicate test; the power flow says whether the id was taken.
void DupIdStart(uint32_t n)
{
    dup_id_chk_frt = 0;
    dup_id_retry = 0;
    const int last = MAX_NODE_ID - static_cast<int>(SR(SR_ID_COUNT));
    if (n == 0 || static_cast<int>(n) > last) {
        LStack_SetTop(0);
        return;
    }
    LStack_SetTop(1);
    if (n == SR(SR_FIRST_ID))
        return;
    SR_Put(SR_FIRST_ID, static_cast<uint16_t>(n));
    Plc_NetInit();
    logic_node.test(NET_TEST_START);
    if (logic_node.can_status(0) & CAN_STATUS_BUS_OFF) {
        logic_node.test(NET_TEST_FAULT);
        return;
    }
    // The test polls the driver itself; the scan's own handler would consume the answers.
    Plc_StopRxHandler();
    dup_id_test_state = DUP_REQUEST;
}

void DupIdWait()
{
    Can_Isr(0);
    if (!_Can_GetEvent(0, 0))
        logic_node.rx_handler();
    if (logic_node.test(NET_TEST_STATUS) & NET_STATUS_DUPLICATE) {
        logic_node.test(NET_TEST_DUPLICATE);
        dup_id_test_state = DUP_FINISH;
    } else if (FPGA_GetFrt() - dup_id_chk_frt > DUP_ID_WAIT_TICKS) {
        ++dup_id_retry;
        dup_id_test_state = dup_id_retry < DUP_ID_ROUNDS ? DUP_REQUEST : DUP_FINISH;
    }
    LStack_SetTop(1);
}

}  // namespace

LogicStep Op_RangeI() { return Range<int16_t>(); }
LogicStep Op_RangeD() { return Range<int32_t>(); }
LogicStep Op_RangeR() { return Range<float>(); }

LogicStep Op_HeartbeatPut()
{
    Heartbeat h;
    if (!HeartbeatOperands(h))
        return LogicStep::Stop;
    uint16_t s = Reg_Word(h.s);
    if (!h.power) {
        Reg_SetWord(h.s, static_cast<uint16_t>(s & ~HB_PUT_DONE));
        return LogicStep::Next;
    }
    int r;
    if (h.t & HB_INPUT_FORM) {
        r = logic_node.put_ihb(h.node, Interval(s, HB_PUT_DONE, static_cast<uint16_t>(h.t & ~HB_INPUT_FORM)));
    } else {
        if (!OwnNode(h.node)) {
            LStack_SetTop(0);
            return LogicStep::Next;
        }
        r = logic_node.put_qhb(h.node, Interval(s, HB_PUT_DONE, h.t));
    }
    if (r)
        Reg_SetWord(h.s, static_cast<uint16_t>(s | HB_PUT_DONE));
    else
        LStack_SetTop(0);
    return LogicStep::Next;
}

LogicStep Op_HeartbeatGet()
{
    Heartbeat h;
    if (!HeartbeatOperands(h))
        return LogicStep::Stop;
    const uint16_t s = Reg_Word(h.s);
    if (!h.power) {
        Reg_SetWord(h.s, static_cast<uint16_t>(s & ~HB_GET_DONE));
        return LogicStep::Next;
    }
    const int r = logic_node.get_qhb(h.node, Interval(s, HB_GET_DONE, h.t));
    Reg_SetWord(h.s, static_cast<uint16_t>(s | HB_GET_DONE));
    if (!r)
        LStack_SetTop(0);
    return LogicStep::Next;
}

LogicStep Op_ClockSet()
{
    uint32_t d;
    uint8_t power;
    if (!Opd_Word(d, CLOCK_WORDS, Esc::Yes) || !LStack_Top(power))
        return LogicStep::Stop;
    if (power)
        LStack_SetTop(RtcSet(plc_reg + 2 * static_cast<size_t>(d)) ? 1 : 0);
    return LogicStep::Next;
}

LogicStep Op_NodeIdSet()
{
    uint32_t n;
    uint8_t power;
    if (!IdOperand(n) || !LStack_Top(power))
        return LogicStep::Stop;
    if (!power)
        return LogicStep::Next;
    switch (dup_id_test_state) {
    case DUP_IDLE:
        DupIdStart(n);
        break;
    case DUP_REQUEST:
        logic_node.req_qg(static_cast<int>(n));
        dup_id_chk_frt = FPGA_GetFrt();
        dup_id_test_state = DUP_WAIT;
        LStack_SetTop(1);
        break;
    case DUP_WAIT:
        DupIdWait();
        break;
    case DUP_FINISH:
        Plc_ResumeRxHandler();
        if (logic_node.test(NET_TEST_STATUS) == NET_STATUS_RUNNING)
            logic_node.test(NET_TEST_NORMAL);
        dup_id_test_state = DUP_IDLE;
        LStack_SetTop(1);
        break;
    default:
        Plc_ResumeRxHandler();
        dup_id_test_state = DUP_IDLE;
        break;
    }
    return LogicStep::Next;
}
