// Range tests, heartbeats, clock set and the node-id change. The network is replaced by a peer
// that records every call and answers as the case says, so the decisions of the instructions
// (node checks, intervals, bits of the control register, the duplicate-id test's steps) can be
// seen; one case keeps the real network, which refuses while it is not running.
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/timer.h"
#include "drivers/candrv.h"
#include "drivers/network.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/logic_range.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Lo16Hi16;
using laddertest::Prog;
using laddertest::Bytes;

// Opcodes passed to Logic_Lookup. END closes the program run through LogicUpdate in the last clock
// test.
constexpr uint16_t RANGE_I = 192, RANGE_D = 193, RANGE_R = 194, HEARTBEAT_PUT = 216, HEARTBEAT_GET = 217,
                   CLOCK_SET = 230, NODE_ID_SET = 544, END = 9;
// A sentinel under the rung's flow on the logic stack. Exec checks it survives, so a handler that
// pops or pushes the logic stack is caught.
constexpr uint8_t U_FLOW = 0x5A;
constexpr uint8_t ON = 0xFF, OFF = 0;
// A sentinel at the bottom of the word stack. Exec checks it is untouched and returns only the
// words above it.
constexpr uint16_t BENEATH = 0xBEEF;

// Splits a float's bit pattern into low and high 16-bit halves, the same way Lo16Hi16 splits a
// 32-bit integer.
Words Real(float v) { return Lo16Hi16(std::bit_cast<uint32_t>(v)); }
// A 16-bit-mode reference to image word w.
uint16_t WordRef(uint32_t w) { return static_cast<uint16_t>(1024 + 16 * w); }

// A snapshot of what one handler call leaves behind.
struct After {
    LogicStep step;
    // The flow the handler leaves in logic-stack slot 1, in place of the flow it was given.
    uint8_t t;
    uint32_t words;  // program words consumed
    Words stack;     // operand stack above BENEATH
};

// Resets both stacks and loads the program bytes, then calls the handler once. Operands are pushed
// in order, so the last element of stack is on top: for {a, b, v}, v is on top.
After Exec(uint16_t op, const Words& program, uint8_t t = ON, const Words& stack = {})
{
    w_stack_index = 0;
    WStack_Push(BENEATH);
    for (uint16_t w : stack)
        WStack_Push(w);
    l_stack_index = 0;
    LStack_Push(U_FLOW);
    LStack_Push(t);
    const std::vector<uint8_t> bytes = Bytes(program);
    Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const LogicHandler h = Logic_Lookup(op);
    // Without a handler the case fails and returns zeros. The caller's own checks then fail too,
    // instead of calling through a null pointer.
    if (!h) {
        ADD_FAILURE() << "opcode " << op << " has no handler";
        return {LogicStep::Stop, 0, 0, {}};
    }
    After r {h(), 0, 0, {}};
    // A handler must replace the flow in place, never push or pop, so exactly the sentinel and the
    // flow remain.
    EXPECT_EQ(l_stack_index, 2);
    EXPECT_EQ(l_stack[0], U_FLOW);
    EXPECT_EQ(w_stack[0], BENEATH);
    r.t = l_stack[1];
    r.words = logic_ip;
    // BENEATH is left out, so an empty result means the handler consumed every operand it was
    // given.
    r.stack.assign(w_stack + 1, w_stack + w_stack_index);
    return r;
}

// ---------------------------------------------------------------- a recording peer

struct Call {
    // The service name; node and arg are the two values it was called with (arg is 0 for services
    // that take one value).
    std::string what;
    int node;
    int arg;
    // The defaulted == lets EXPECT_EQ compare whole call lists, and the operator<< below prints
    // any mismatched call.
    bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Call& c) { return os << c.what << "(" << c.node << ", " << c.arg << ")"; }

// Every member is static because logic_node holds plain function pointers, which cannot carry
// state; SetUp resets the fields before each case.
struct Peer {
    static inline std::vector<Call> calls;
    static inline int answer = 1;            // heartbeat services
    static inline int status = 0;            // network status kept by test codes
    static inline uint8_t can = 0;           // CAN controller status
    static inline bool answer_duplicate = false;  // another node answers a request for our id

    // Each heartbeat service records node and interval and returns answer; the cases treat 0 as a
    // refusal.
    static int PutQ(int n, uint16_t i) { calls.push_back({"PutQHB", n, i}); return answer; }
    static int PutI(int n, uint16_t i) { calls.push_back({"PutIHB", n, i}); return answer; }
    static int GetQ(int n, uint16_t i) { calls.push_back({"GetQHB", n, i}); return answer; }
    static int Req(int n)
    {
        calls.push_back({"ReqQG", n, 0});
        return 1;
    }
    // Codes 3, 4, 5 and 6 set status to a fixed value; any other code, such as the 2 the node-id
    // instruction polls with, leaves it. The result is always the current status.
    static int Test(int code)
    {
        calls.push_back({"Test", code, 0});
        switch (code) {
        case 3: status = 0x80; break;
        case 4: status = 0x04; break;
        case 5: status = 0x01; break;
        case 6: status = 0x00; break;
        default: break;
        }
        return status;
    }
    // Ignores its argument; the bus-off case sets 0x40 here.
    static uint8_t Can(int) { return can; }
    // Sets the same 0x04 bit that Test(4) sets, so a duplicate answer shows up on the next poll.
    static void Rx()
    {
        calls.push_back({"Rx", 0, 0});
        if (answer_duplicate)
            status |= 0x04;
    }
};

class LadderRangeTest : public ::testing::Test {
protected:
    // The fake clock drives FPGA_GetFrt, so the node-id time-outs advance only through
    // FakeClock::AdvanceTicks.
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        // 16-bit operand mode is the default; cases that need two-word operands clear it
        // themselves.
        RegTokLen_16b = 1;
        // The real services are kept so TearDown can restore them and one case can reinstall them.
        saved_ = logic_node;
        logic_node = {Peer::PutQ, Peer::PutI, Peer::GetQ, Peer::Req, Peer::Test, Peer::Can, Peer::Rx};
        Peer::calls.clear();
        Peer::answer = 1;
        Peer::status = 0;
        Peer::can = 0;
        Peer::answer_duplicate = false;
        // The first-scan flag starts clear, and the duplicate-id state machine starts idle.
        S_Put(1, false);
        dup_id_test_state = 0;
        dup_id_retry = 0;
        dup_id_chk_frt = 0;
        // Removes any receive callback; one node-id case installs one to skip the Rx service.
        _Can_SetEvent(0, 0, nullptr);
    }
    void TearDown() override
    {
        logic_node = saved_;
        Board_SetClock(nullptr);
    }
    ScratchRoot root;
    LogicNodeServices saved_ {};
};

using LadderRange = LadderRangeTest;
using LadderHeartbeat = LadderRangeTest;
using LadderClock = LadderRangeTest;

// ---------------------------------------------------------------- range

TEST_F(LadderRange, IntAndDintRangesIncludeTheBoundsAndWrapWhenTheLowBoundIsNotBelow)
{
    // If a < b, v is in the range when a <= v <= b. Otherwise the range wraps and holds v >= a or
    // v <= b, so equal bounds admit every value and {32767, -32768} holds only the two extremes.
    const struct {
        int32_t a, b, v;
        bool in;
    } cases[] = {
        {10, 20, 10, true}, {10, 20, 20, true}, {10, 20, 15, true}, {10, 20, 9, false}, {10, 20, 21, false},
        {10, 10, 10, true}, {10, 10, -32768, true}, {10, 10, 32767, true},  // equal bounds admit all
        {20, 10, 25, true}, {20, 10, 5, true}, {20, 10, 15, false}, {20, 10, 20, true}, {20, 10, 10, true},
        {-5, 5, -5, true}, {-5, 5, -6, false},                               // signed
        {-32768, 32767, 0, true}, {32767, -32768, 0, false},
    };
    // The result does not depend on the incoming flow: OFF and ON give the same answer.
    for (const auto& c : cases)
        for (uint8_t t_in : {ON, OFF}) {
            SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.v << " t " << int(t_in));
            // Bounds and value go on the stack as raw 16-bit words, so negative values arrive in
            // two's complement.
            After r = Exec(RANGE_I, {}, t_in,
                           {static_cast<uint16_t>(c.a), static_cast<uint16_t>(c.b), static_cast<uint16_t>(c.v)});
            EXPECT_EQ(r.step, LogicStep::Next);
            EXPECT_TRUE(r.stack.empty());
            EXPECT_EQ(r.t, c.in ? 1 : 0);

            // The same values, widened, and then moved past the 16-bit range.
            r = Exec(RANGE_D, {}, t_in, Prog({Lo16Hi16(c.a), Lo16Hi16(c.b), Lo16Hi16(c.v)}));
            EXPECT_TRUE(r.stack.empty());
            EXPECT_EQ(r.t, c.in ? 1 : 0);
            // Scaling by 10000 keeps every case inside int32 (32767 * 10000 = 327670000) while
            // pushing the values past 16 bits, so a compare on one half alone would fail.
            const int64_t k = 10000;
            r = Exec(RANGE_D, {}, t_in,
                     Prog({Lo16Hi16(static_cast<uint32_t>(c.a * k)), Lo16Hi16(static_cast<uint32_t>(c.b * k)),
                          Lo16Hi16(static_cast<uint32_t>(c.v * k))}));
            // Each 32-bit value takes two stack words, low half first, and all six are consumed.
            EXPECT_EQ(r.t, c.in ? 1 : 0);
        }
}

TEST_F(LadderRange, DintRangeComparesSignedAcrossTheHalves)
{
    // In the first row the bounds are 65535 .. 65537 and the value 65536. Compared by low words
    // alone (0xFFFF, 0x0001, 0x0000) the value would lie outside.
    const struct {
        uint32_t a, b, v;
        bool in;
    } cases[] = {
        {0x0000FFFF, 0x00010001, 0x00010000, true},  // the high word decides
        {0xFFFFFFFE, 2, 0xFFFFFFFF, true},          // -2 .. 2 holds -1
        {0x80000000, 0x7FFFFFFF, 0x80000000, true},
        {0x7FFFFFFF, 0x80000000, 0, false},         // wraps: only the two extremes
        {0x7FFFFFFF, 0x80000000, 0x7FFFFFFF, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b << " " << c.v);
        EXPECT_EQ(Exec(RANGE_D, {}, ON, Prog({Lo16Hi16(c.a), Lo16Hi16(c.b), Lo16Hi16(c.v)})).t, c.in ? 1 : 0);
    }
}

TEST_F(LadderRange, RealRangeAndNotANumber)
{
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float INF = std::numeric_limits<float>::infinity();
    // A NaN value fails both branches. A NaN low bound makes a < b false, so the wrapping branch
    // runs and v <= b decides.
    const struct {
        float a, b, v;
        bool in;
    } cases[] = {
        {-1.5f, 2.5f, 2.5f, true}, {-1.5f, 2.5f, 2.5000002f, false}, {-1.5f, 2.5f, -1.5f, true},
        {2.5f, -1.5f, 0.0f, false}, {2.5f, -1.5f, 3.0f, true}, {1.0f, 1.0f, -1e30f, true},
        {-1.0f, 1.0f, NaN, false},  // no comparison holds
        {1.0f, -1.0f, NaN, false},
        {NaN, 1.0f, 0.5f, true},    // a < b fails: the wrapping test, v <= b
        {-INF, INF, 1e38f, true}, {-1.0f, 1.0f, INF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.v);
        // Runs with an OFF flow; the result replaces it as in the integer cases.
        const After r = Exec(RANGE_R, {}, OFF, Prog({Real(c.a), Real(c.b), Real(c.v)}));
        EXPECT_TRUE(r.stack.empty());
        EXPECT_EQ(r.t, c.in ? 1 : 0);
    }
}

// Calls the handlers directly rather than through Exec. A Stop returned before any operand is
// popped must leave the stack depth exactly as it was.
TEST_F(LadderRange, TooFewOperandsOrNoPowerFlowStopWithTheStacksUntouched)
{
    const struct {
        uint16_t op;
        uint8_t slots;
    } cases[] = {{RANGE_I, 2}, {RANGE_D, 5}, {RANGE_R, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        w_stack_index = 0;
        for (uint8_t i = 0; i < c.slots; ++i)
            WStack_Push(i);
        l_stack_index = 0;
        LStack_Push(ON);
        EXPECT_EQ(Logic_Lookup(c.op)(), LogicStep::Stop);
        EXPECT_EQ(w_stack_index, c.slots);
        // Now there are enough words, but the logic stack is empty, so the missing flow alone must
        // stop the handler.
        WStack_Push(7);
        l_stack_index = 0;
        EXPECT_EQ(Logic_Lookup(c.op)(), LogicStep::Stop);
        EXPECT_EQ(w_stack_index, c.slots + 1);
    }
}

// ---------------------------------------------------------------- heartbeats

constexpr uint32_t S_WORD = 3000;    // control register
// The low byte of this word serves as a node id when the node operand refers to it.
constexpr uint32_t N_WORD = 3001;    // register holding a node id

// One heartbeat execution with its expected effects.
struct HbCase {
    const char* name;
    uint16_t op;
    // The control register before the call; s_out is its expected value afterwards.
    uint16_t s_in;
    bool first_scan;
    // Either a literal node or a reference to a register whose low byte holds the node.
    uint16_t node;      // operand word
    // Interval operand; t_in is the incoming flow and t_out the expected result.
    uint16_t t;
    uint8_t t_in;
    // What the peer's heartbeat services return for this case.
    int answer;
    std::vector<Call> calls;
    uint16_t s_out;
    uint8_t t_out;
};

// Runs one case with the program {S reference, node, interval} and checks that exactly three words
// were consumed.
void RunHb(const HbCase& c)
{
    SCOPED_TRACE(c.name);
    Peer::calls.clear();
    Peer::answer = c.answer;
    S_Put(1, c.first_scan);
    Reg_SetWord(S_WORD, c.s_in);
    const After r = Exec(c.op, {WordRef(S_WORD), c.node, c.t}, c.t_in);
    EXPECT_EQ(r.step, LogicStep::Next);
    EXPECT_EQ(r.words, 3u);
    EXPECT_EQ(Peer::calls, c.calls);
    EXPECT_EQ(Reg_Word(S_WORD), c.s_out);
    EXPECT_EQ(r.t, c.t_out);
}

TEST_F(LadderHeartbeat, OutputHeartbeatChecksOwnNodesAndStartsOverWithIntervalZero)
{
    SR_Put(29, 1);
    SR_Put(61, 4);  // this controller is nodes 1..4
    Reg_SetWord(N_WORD, 0x1203);
    // An even interval selects the output form (PutQHB), which only accepts nodes from SR 29
    // through SR 29 + SR 61 - 1. An odd interval selects PutIHB for any node. The interval sent is
    // the operand divided by ten and truncated: 1000 gives 100, 65535 gives 6553, 51 gives 5.
    // While bit 0 is clear, or on the first scan, 0 is sent instead. A success sets bit 0 and
    // passes the flow through unchanged; a refusal or an out-of-range node gives 0.
    const HbCase cases[] = {
        {"false rung clears bit 0 only", HEARTBEAT_PUT, 0xFFFF, false, 4, 1000, OFF, 1, {}, 0xFFFE, OFF},
        {"first call", HEARTBEAT_PUT, 0x8004, false, 4, 1000, ON, 1, {{"PutQHB", 4, 0}}, 0x8005, ON},
        {"later call", HEARTBEAT_PUT, 0x0001, false, 4, 1000, ON, 1, {{"PutQHB", 4, 100}}, 0x0001, ON},
        {"first scan", HEARTBEAT_PUT, 0x0001, true, 1, 1000, ON, 1, {{"PutQHB", 1, 0}}, 0x0001, ON},
        {"past the last own node", HEARTBEAT_PUT, 0x0001, false, 5, 1000, ON, 1, {}, 0x0001, 0},
        {"below the first own node", HEARTBEAT_PUT, 0x0000, false, 0, 1000, ON, 1, {}, 0x0000, 0},
        {"refused, bit clear", HEARTBEAT_PUT, 0x0000, false, 2, 1000, ON, 0, {{"PutQHB", 2, 0}}, 0x0000, 0},
        {"refused, bit set", HEARTBEAT_PUT, 0x0001, false, 2, 1000, ON, 0, {{"PutQHB", 2, 100}}, 0x0001, 0},
        {"input form, any node", HEARTBEAT_PUT, 0x0001, false, 200, 1001, ON, 1, {{"PutIHB", 200, 100}}, 0x0001, ON},
        {"input form, first", HEARTBEAT_PUT, 0x0000, false, 200, 1001, ON, 1, {{"PutIHB", 200, 0}}, 0x0001, ON},
        {"input form, first scan", HEARTBEAT_PUT, 0x0001, true, 7, 1001, ON, 1, {{"PutIHB", 7, 0}}, 0x0001, ON},
        {"largest interval", HEARTBEAT_PUT, 0x0001, false, 9, 65535, ON, 1, {{"PutIHB", 9, 6553}}, 0x0001, ON},
        {"even largest", HEARTBEAT_PUT, 0x0001, false, 3, 65534, ON, 1, {{"PutQHB", 3, 6553}}, 0x0001, ON},
        {"node from a register's low byte", HEARTBEAT_PUT, 0x0001, false, WordRef(N_WORD), 50, 0x40, 1,
         {{"PutQHB", 3, 5}}, 0x0001, 0x40},
        {"1023 is a node value", HEARTBEAT_PUT, 0x0001, false, 1023, 51, ON, 1, {{"PutIHB", 1023, 5}}, 0x0001, ON},
    };
    for (const HbCase& c : cases)
        RunHb(c);
}

TEST_F(LadderHeartbeat, HeartbeatCheckMarksEveryTrueRunAndClearsTheFlowOnAMissingBeat)
{
    // Bit 1 is set on every true-rung call, even when the check reports a missing beat (answer 0).
    // The interval is sent as operand / 10 for odd and even values alike, or 0 while bit 1 is
    // clear or on the first scan.
    const HbCase cases[] = {
        {"false rung clears bit 1 only", HEARTBEAT_GET, 0xFFFF, false, 4, 1000, OFF, 1, {}, 0xFFFD, OFF},
        {"first call", HEARTBEAT_GET, 0x0001, false, 200, 1000, ON, 1, {{"GetQHB", 200, 0}}, 0x0003, ON},
        {"later call", HEARTBEAT_GET, 0x0002, false, 200, 1000, ON, 1, {{"GetQHB", 200, 100}}, 0x0002, ON},
        {"odd interval has no special form", HEARTBEAT_GET, 0x0002, false, 5, 1009, ON, 1, {{"GetQHB", 5, 100}},
         0x0002, ON},
        {"first scan", HEARTBEAT_GET, 0x0002, true, 5, 1000, ON, 1, {{"GetQHB", 5, 0}}, 0x0002, ON},
        {"missing beat still marks", HEARTBEAT_GET, 0x0000, false, 5, 1000, ON, 0, {{"GetQHB", 5, 0}}, 0x0002, 0},
    };
    for (const HbCase& c : cases)
        RunHb(c);
}

TEST_F(LadderHeartbeat, OperandsAreSingleWordsWithoutEscapesInSixteenBitMode)
{
    // 1776 and 1777 are ordinary references here: S is word 47, the node the low byte of word 47.
    Reg_SetWord(47, 0x0002);
    // Bit 1 of word 47 is already set, so 1000 is sent as 100. The trailing 0xFFFF is never read.
    const After r = Exec(HEARTBEAT_GET, {1776, 1777, 1000, 0xFFFF}, ON);
    EXPECT_EQ(r.words, 3u);
    EXPECT_EQ(Peer::calls, (std::vector<Call> {{"GetQHB", 2, 100}}));
    EXPECT_EQ(Reg_Word(47), 0x0002);
}

TEST_F(LadderHeartbeat, ThirtyTwoBitOperandsTakeTwoWordsEachAndMapTheWindows)
{
    RegTokLen_16b = 0;
    // This word is the image word that the windowed reference 0x10030000 + 48 below must reach, as
    // the register check after the call shows.
    const uint32_t esr_word = (0xD4400 - 1024) / 16 + 3;  // ESR word 4
    Reg_SetWord(esr_word, 0x0100);
    SR_Put(29, 10);
    SR_Put(61, 1);
    // A node operand of 10 fits the own range of SR 29 = 10 and SR 61 = 1, so the even interval's
    // output form accepts it.
    const After r = Exec(HEARTBEAT_PUT, Prog({Lo16Hi16(0x10030000 + 16 * 3), Lo16Hi16(10), Lo16Hi16(2000)}), ON);
    EXPECT_EQ(r.words, 5u);  // the interval stays one word
    EXPECT_EQ(Peer::calls, (std::vector<Call> {{"PutQHB", 10, 0}}));
    // Bit 0 is added and the other bits of 0x0100 are kept.
    EXPECT_EQ(Reg_Word(esr_word), 0x0101);
    // With bit 0 now set, the next call passes the interval.
    Exec(HEARTBEAT_PUT, Prog({Lo16Hi16(0x10030000 + 16 * 3), Lo16Hi16(10), Lo16Hi16(2000)}), ON);
    EXPECT_EQ(Peer::calls.back(), (Call {"PutQHB", 10, 200}));
}

TEST_F(LadderHeartbeat, ARegisterOutsideTheImageStopsWithNothingSent)
{
    RegTokLen_16b = 0;
    for (uint16_t op : {HEARTBEAT_PUT, HEARTBEAT_GET}) {
        Peer::calls.clear();
        // The first reference past the image; either the control or the node operand pointing
        // there stops the handler before any service is called.
        const uint32_t outside = 1024 + 16 * IMG_WORDS;
        EXPECT_EQ(Exec(op, Prog({Lo16Hi16(outside), Lo16Hi16(5), Lo16Hi16(1000)}), ON).step, LogicStep::Stop);
        EXPECT_EQ(Exec(op, Prog({Lo16Hi16(1024), Lo16Hi16(outside), Lo16Hi16(1000)}), ON).step, LogicStep::Stop);
        EXPECT_TRUE(Peer::calls.empty());
    }
}

TEST_F(LadderHeartbeat, ANetworkWithADuplicateIdRefusesEveryHeartbeat)
{
    // The real network services are back for this case only; TearDown restores them the same way
    // for the others.
    logic_node = saved_;
    Net_Test(4);
    SR_Put(29, 1);
    SR_Put(61, 1);
    Reg_SetWord(S_WORD, 0);
    EXPECT_EQ(Exec(HEARTBEAT_PUT, {WordRef(S_WORD), 1, 1000}, ON).t, 0);
    EXPECT_EQ(Exec(HEARTBEAT_PUT, {WordRef(S_WORD), 9, 1001}, ON).t, 0);
    EXPECT_EQ(Exec(HEARTBEAT_GET, {WordRef(S_WORD), 9, 1000}, ON).t, 0);
    // Both heartbeat puts were refused, so bit 0 stays clear, but the check still set bit 1.
    EXPECT_EQ(Reg_Word(S_WORD), 0x0002);
}

// ---------------------------------------------------------------- node id

// One execution of the node-id instruction with the given id operand and a true rung.
uint8_t NodeId(uint16_t id, uint8_t t = ON) { return Exec(NODE_ID_SET, {id}, t).t; }

TEST_F(LadderHeartbeat, NodeIdRefusesIdsOutsideTheRangeLeftForItsNodes)
{
    // SR 29 is this controller's first id, and SR 61 is the number of ids it takes.
    SR_Put(29, 5);
    SR_Put(61, 4);  // ids up to 250 leave room for four nodes
    const struct {
        uint16_t id;
        uint8_t t;
    } cases[] = {{0, 0}, {251, 0}, {1024, 0}, {250, 1}, {5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Peer::calls.clear();
        dup_id_test_state = 0;
        dup_id_retry = 3;
        dup_id_chk_frt = 77;
        // Resetting each round matters because accepting 250 changes SR 29.
        SR_Put(29, 5);
        EXPECT_EQ(NodeId(c.id), c.t);
        // Every case, refused or not, clears the retry count and the stored time of the request.
        EXPECT_EQ(dup_id_retry, 0);
        EXPECT_EQ(dup_id_chk_frt, 0u);
        if (c.id != 250) {
            EXPECT_EQ(SR(29), 5);  // refused, or already this id: nothing else happens
            EXPECT_TRUE(Peer::calls.empty());
            EXPECT_EQ(dup_id_test_state, 0);
        }
    }
    // More ids than the network has: every id is refused.
    SR_Put(61, 300);
    // With 300 ids needed, no id leaves room, so even 1 is refused.
    dup_id_test_state = 0;
    EXPECT_EQ(NodeId(1), 0);
}

TEST_F(LadderHeartbeat, NodeIdAboveTenTwentyFourNamesARegister)
{
    SR_Put(29, 1);
    SR_Put(61, 1);
    plc_reg[0] = 0x07;  // 1025 is byte 0's bit 1: the word read starts at byte 0
    plc_reg[1] = 0x00;
    // Bytes 0x07, 0x00 are read as the word 7, which becomes the new id.
    EXPECT_EQ(NodeId(1025), 1);
    EXPECT_EQ(SR(29), 7);

    RegTokLen_16b = 0;
    dup_id_test_state = 0;
    // The reference names the last byte of plc_reg, so a word read would run past the end. The
    // handler stops before the state machine starts.
    EXPECT_EQ(Exec(NODE_ID_SET, Lo16Hi16(1024 + 8 * PLC_REG_SIZE - 8), ON).step, LogicStep::Stop);  // one byte short
    EXPECT_EQ(dup_id_test_state, 0);
}

TEST_F(LadderHeartbeat, NodeIdWithNoAnswerRequestsTwiceThenReturnsToNormal)
{
    SR_Put(29, 1);
    SR_Put(61, 2);
    _Can_SetEvent(0, 0, nullptr);
    // A new id is stored at once. Test(3) sets status 0x80 and the state moves to 1.
    EXPECT_EQ(NodeId(20), 1);
    EXPECT_EQ(SR(29), 20);
    EXPECT_EQ(dup_id_test_state, 1);
    EXPECT_EQ(Peer::status, 0x80);
    // State 1 sends the request for the new id and moves to 2, recording the time of the request
    // in dup_id_chk_frt.
    EXPECT_EQ(NodeId(20), 1);  // request
    EXPECT_EQ(dup_id_test_state, 2);
    EXPECT_EQ(dup_id_chk_frt, FPGA_GetFrt());

    FakeClock::AdvanceTicks(5000);  // exactly 0.5 s is not yet a time-out
    // A waiting call runs Rx and polls with Test(2). A true rung comes back as 1 whatever its
    // value, here 0x33.
    EXPECT_EQ(NodeId(20, 0x33), 1);
    EXPECT_EQ(dup_id_test_state, 2);
    FakeClock::AdvanceTicks(1);
    // One tick past 5000 since the request, the poll times out. With a round left, the state
    // returns to 1.
    EXPECT_EQ(NodeId(20), 1);
    EXPECT_EQ(dup_id_test_state, 1);  // one more round
    EXPECT_EQ(NodeId(20), 1);
    FakeClock::AdvanceTicks(5001);
    // The second request times out as well, so the state moves to 3 instead of starting another
    // round.
    EXPECT_EQ(NodeId(20), 1);
    EXPECT_EQ(dup_id_test_state, 3);
    // State 3 polls once more. With no duplicate seen, Test(6) restores status 0 and the state
    // returns to idle.
    EXPECT_EQ(NodeId(20), 1);
    EXPECT_EQ(dup_id_test_state, 0);
    EXPECT_EQ(Peer::status, 0);

    const std::vector<Call> expected = {
        {"Test", 3, 0}, {"ReqQG", 20, 0}, {"Rx", 0, 0}, {"Test", 2, 0}, {"Rx", 0, 0}, {"Test", 2, 0},
        {"ReqQG", 20, 0}, {"Rx", 0, 0}, {"Test", 2, 0}, {"Test", 2, 0}, {"Test", 6, 0},
    };
    EXPECT_EQ(Peer::calls, expected);
}

TEST_F(LadderHeartbeat, NodeIdDuplicateAnsweredLeavesTheDuplicateStatus)
{
    SR_Put(29, 1);
    SR_Put(61, 1);
    Peer::answer_duplicate = true;
    // The three calls are the start, the request, and a wait in which Rx raises 0x04. The poll
    // sees it and moves straight to state 3.
    EXPECT_EQ(NodeId(30), 1);
    EXPECT_EQ(NodeId(30), 1);
    EXPECT_EQ(NodeId(30), 1);  // the answer arrives while waiting
    EXPECT_EQ(dup_id_test_state, 3);
    EXPECT_EQ(Peer::status, 0x04);
    EXPECT_EQ(NodeId(30), 1);
    EXPECT_EQ(dup_id_test_state, 0);
    EXPECT_EQ(Peer::status, 0x04);  // not cleared to normal
    // State 3 still polls with Test(2), but Test(6) is not called while the duplicate bit is set.
    EXPECT_EQ(Peer::calls.back(), (Call {"Test", 2, 0}));
}

TEST_F(LadderHeartbeat, NodeIdPausesWhileTheRungIsFalseAndSkipsTheHandlerWhenACallbackIsInstalled)
{
    SR_Put(29, 1);
    SR_Put(61, 1);
    // Two calls leave the machine waiting after its request.
    NodeId(40);
    NodeId(40);
    ASSERT_EQ(dup_id_test_state, 2);
    Peer::calls.clear();
    FakeClock::AdvanceTicks(20000);
    EXPECT_EQ(NodeId(40, OFF), OFF);  // false rung: nothing runs
    EXPECT_EQ(dup_id_test_state, 2);
    EXPECT_TRUE(Peer::calls.empty());

    _Can_SetEvent(0, 0, [] {});
    // With a callback installed, Rx is skipped and only the Test(2) poll runs. The 20000 ticks
    // since the request already exceed the time-out, so the state falls back to 1.
    EXPECT_EQ(NodeId(40), 1);
    EXPECT_EQ(dup_id_test_state, 1);  // the time-out counted from the request, not the pause
    EXPECT_EQ(Peer::calls, (std::vector<Call> {{"Test", 2, 0}}));
    _Can_SetEvent(0, 0, nullptr);
}

TEST_F(LadderHeartbeat, NodeIdWithTheBusOffRecordsAFaultAndStaysIdle)
{
    SR_Put(29, 1);
    SR_Put(61, 1);
    // Bit 0x40 of the CAN status is the case this test sets. After Test(3) the instruction calls
    // Test(5), which leaves status 0x01, and the machine stays idle although the new id is kept.
    Peer::can = 0x40;
    EXPECT_EQ(NodeId(50), 1);
    EXPECT_EQ(SR(29), 50);
    EXPECT_EQ(dup_id_test_state, 0);
    EXPECT_EQ(Peer::status, 0x01);
    EXPECT_EQ(Peer::calls, (std::vector<Call> {{"Test", 3, 0}, {"Test", 5, 0}}));
}

TEST_F(LadderHeartbeat, NodeIdInAnUnknownStateResumesAndLeavesThePowerFlow)
{
    dup_id_test_state = 9;
    // The unknown state is reset to idle and the incoming flow 0x21 comes back unchanged.
    EXPECT_EQ(NodeId(3, 0x21), 0x21);
    EXPECT_EQ(dup_id_test_state, 0);
}

// ---------------------------------------------------------------- clock set

constexpr uint32_t D_WORD = 3100;

void PutClock(uint32_t word, const RtcDateTime& c)
{
    // Lays out the seven words in the order second, minute, hour, day, month, year, day of week.
    const uint16_t w[7] = {c.second, c.minute, c.hour, c.day, c.month, c.year, c.dow};
    for (uint32_t i = 0; i < 7; ++i)
        Reg_SetWord(word + i, w[i]);
}

RtcDateTime ReadClock()
{
    // The RTC record holds the same seven fields as little-endian 16-bit values, two bytes apart.
    uint8_t b[RTC_RECORD_BYTES] {};
    RTCRead(b);
    return {GetLe16(b), GetLe16(b + 2), GetLe16(b + 4), GetLe16(b + 6), GetLe16(b + 8), GetLe16(b + 10),
            GetLe16(b + 12)};
}

bool Same(const RtcDateTime& a, const RtcDateTime& b)
{
    return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
           a.month == b.month && a.year == b.year && a.dow == b.dow;
}

TEST_F(LadderClock, ATrueRungSetsTheClockFromSevenRegisters)
{
    const RtcDateTime want {30, 15, 10, 2, 6, 2024, 1};
    PutClock(D_WORD, want);
    // An incoming flow of 0x40 is turned into 1 when the record is taken.
    const After r = Exec(CLOCK_SET, {WordRef(D_WORD)}, 0x40);
    EXPECT_EQ(r.step, LogicStep::Next);
    EXPECT_EQ(r.words, 1u);
    EXPECT_EQ(r.t, 1);
    EXPECT_TRUE(Same(ReadClock(), want));
}

TEST_F(LadderClock, AFalseRungLeavesTheClockAndARefusedRecordClearsTheFlow)
{
    const RtcDateTime first {0, 0, 12, 1, 1, 2030, 3};
    PutClock(D_WORD, first);
    ASSERT_EQ(Exec(CLOCK_SET, {WordRef(D_WORD)}, ON).t, 1);

    PutClock(D_WORD, {0, 0, 8, 15, 7, 2031, 3});
    EXPECT_EQ(Exec(CLOCK_SET, {WordRef(D_WORD)}, OFF).t, OFF);
    EXPECT_TRUE(Same(ReadClock(), first));

    // In order: month 13, second 60, hour 24, and February 30 in 2032. Each is refused with flow
    // 0, and the clock keeps the first record.
    const RtcDateTime bad[] = {{0, 0, 8, 15, 13, 2031, 3}, {60, 0, 8, 15, 7, 2031, 3}, {0, 0, 24, 1, 1, 2031, 3},
                               {0, 0, 8, 30, 2, 2032, 3}};
    for (const RtcDateTime& b : bad) {
        PutClock(D_WORD, b);
        EXPECT_EQ(Exec(CLOCK_SET, {WordRef(D_WORD)}, ON).t, 0);
        EXPECT_TRUE(Same(ReadClock(), first));
    }
}

TEST_F(LadderClock, TheRecordMayBeNamedByAnEscapeButMustLieInTheImage)
{
    const RtcDateTime want {1, 2, 3, 4, 5, 2026, 2};
    PutClock(8128 + 2, want);  // 1777 32: word 32 / 16 + 8128
    // The escape and its word make a two-word operand, so two words are consumed.
    After r = Exec(CLOCK_SET, {1777, 32}, ON);
    EXPECT_EQ(r.words, 2u);
    EXPECT_EQ(r.t, 1);
    EXPECT_TRUE(Same(ReadClock(), want));

    RegTokLen_16b = 0;
    // The record would start six words before the end of the image, so its seventh word falls
    // outside. The handler stops and leaves the flow as it was.
    r = Exec(CLOCK_SET, Lo16Hi16(1024 + 16 * (IMG_WORDS - 6)), ON);  // the seventh word is past the end
    EXPECT_EQ(r.step, LogicStep::Stop);
    EXPECT_EQ(r.t, ON);
}

TEST_F(LadderClock, InAProgramTheFlowOfTheClockSetDrivesTheRest)
{
    // A closed contact, clock set, coil: the coil shows whether the record was taken.
    const uint16_t contact = 1024 + 8 * 1990, coil = 1024 + 8 * 2000;
    // Bit 0 of byte 1990 closes the contact, and bit 0 of byte 2000 is the coil's output.
    plc_reg[1990] = 0x01;
    PutClock(D_WORD, {0, 30, 6, 9, 9, 2029, 1});
    const Words program = {contact, CLOCK_SET, WordRef(D_WORD), 38, coil, END};
    const std::vector<uint8_t> bytes = Bytes(program);
    // The program is announced as changed before its first run through LogicUpdate, which returns
    // -1 in both runs here.
    Logic_ProgramChanged();
    EXPECT_EQ(LogicUpdate(bytes.data(), static_cast<uint32_t>(bytes.size())), -1);
    EXPECT_TRUE(plc_reg[2000] & 1);
    // A month of 0 makes the record invalid, so the clock set returns flow 0 and the coil drops.
    Reg_SetWord(D_WORD + 4, 0);  // month 0
    EXPECT_EQ(LogicUpdate(bytes.data(), static_cast<uint32_t>(bytes.size())), -1);
    EXPECT_FALSE(plc_reg[2000] & 1);
}

}  // namespace
