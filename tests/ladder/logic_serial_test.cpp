// Serial-port instructions with the ports absent: each must take exactly its operand words, so
// that the instruction after it runs, answer 0 on the power flow, keep the progress register
// idle while disabled, and the modem instruction with an unknown kind stops on its opcode.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/ladder_test_util.h"
#include "serial/talk.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Ref;
using laddertest::Prog;
using laddertest::Scan;

constexpr uint16_t END = 9, COIL = 38, PORT_OPEN = 132, PORT_SEND = 133, PORT_RECEIVE = 134, PORT_CLOSE = 135,
                   PORT_MODEM = 136, PORT_MODBUS = 137;
constexpr uint16_t ON = 0x3800, OFF = 0x3801;  // M1 kept on, M2 kept off
constexpr uint32_t M_BYTE = 1664;
constexpr uint16_t RESULT = 0x380F, AFTER = 0x380E;  // M16 takes T, M15 proves the next rung ran

constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
uint16_t Rv(uint32_t n) { return Reg_Word(RW(n)); }
void SetR(uint32_t n, uint16_t v) { Reg_SetWord(RW(n), v); }
bool M(uint16_t ref) { return plc_reg[(ref - 1024) / 8] & on_mask[(ref - 1024) % 8]; }

// Text bytes packed two to a word.
Words Text(const std::string& s)
{
    Words w((s.size() + 1) / 2, 0);
    for (size_t i = 0; i < s.size(); ++i)
        w[i / 2] = static_cast<uint16_t>(w[i / 2] | static_cast<uint8_t>(s[i]) << (8 * (i % 2)));
    return w;
}

class LadderSerial : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        NV_EditorFeatures = GetParam() ? 0x8000 : 0;
        S_Put(1, true);
        Scan({END});
        plc_reg[M_BYTE] = 0x01;
        plc_reg[M_BYTE + 1] = 0x80;  // M16 on: the result must clear it
    }
    void TearDown() override { Board_SetClock(nullptr); }
    ScratchRoot root;

    // The instruction behind a contact, its result into M16, then a rung that sets M15.
    int32_t Rung(const Words& instr, uint16_t power = ON)
    {
        return Scan(Prog({{power}, instr, {COIL}, Ref(RESULT), {ON, COIL}, Ref(AFTER), {END}}));
    }
};

INSTANTIATE_TEST_SUITE_P(RefMode, LadderSerial, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "Ref16" : "Ref32"; });

TEST_P(LadderSerial, AbsentPortsAnswerZeroAfterExactlyTheirOperands)
{
    struct Case {
        const char* what;
        Words instr;
    };
    const Case cases[] = {
        {"open with an inline mode", {PORT_OPEN, 1, 0x0307, 0x0003, 0x0000}},
        {"open through registers", Prog({{PORT_OPEN, 0x4000}, Ref(R(1)), Words(RegTokLen_16b ? 2 : 1, 0)})},
        {"close", {PORT_CLOSE, 0}},
        {"send", Prog({{PORT_SEND, 0}, Ref(12), Ref(R(20)), Ref(R(30))})},
        {"send, count in a register", Prog({{PORT_SEND, 1}, Ref(R(5)), Ref(R(20)), Ref(R(30))})},
        {"send, escaped references", Prog({{PORT_SEND, 1}, Ref(0x10020), Ref(0x20000), Ref(0x10010)})},
        {"receive", Prog({{PORT_RECEIVE, 1}, Ref(255), Ref(R(20)), Ref(R(30))})},
        {"modem init text", Prog({{PORT_MODEM, 0, 0}, Ref(R(30)), {5}, Text("ATZ\r\n")})},
        {"modem init, empty text", Prog({{PORT_MODEM, 0, 0}, Ref(R(30)), {0}})},
        {"modem dial", Prog({{PORT_MODEM, 1, 1}, Ref(R(30)), {7, 6}, Text("555123")})},
        {"modem answer", Prog({{PORT_MODEM, 1, 2}, Ref(R(30)), {3}})},
        {"modbus", Prog({{PORT_MODBUS}, Ref(R(40)), {3, 1, 2, 3}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plc_reg[M_BYTE + 1] = 0x80;
        EXPECT_EQ(Rung(c.instr), -1);
        EXPECT_FALSE(M(RESULT));
        EXPECT_TRUE(M(AFTER));
    }
}

TEST_P(LadderSerial, ModemWithAnUnknownKindStopsOnItsOpcode)
{
    for (uint16_t kind : {3, 4, 0xFFFF}) {
        SCOPED_TRACE(kind);
        plc_reg[M_BYTE + 1] = 0;
        // Two contacts first, so the opcode is word 2.
        const Words p = Prog({{ON, ON, PORT_MODEM, 0, kind}, Ref(R(30)), {0, COIL}, Ref(AFTER), {END}});
        EXPECT_EQ(Scan(p), 2);
        EXPECT_FALSE(M(AFTER));
        EXPECT_EQ(l_stack[1], 255);
    }
}

TEST_P(LadderSerial, ProgressIsIdleWhileDisabledAndOnTheFirstScan)
{
    for (uint16_t op : {PORT_SEND, PORT_RECEIVE}) {
        SCOPED_TRACE(op);
        const Words instr = Prog({{op, 0}, Ref(4), Ref(R(20)), Ref(R(30))});
        SetR(30, 2);
        EXPECT_EQ(Rung(instr), -1);
        EXPECT_EQ(Rv(30), 2);  // enabled: an absent port makes no progress either way
        EXPECT_EQ(Rung(instr, OFF), -1);
        EXPECT_EQ(Rv(30), 0xFFFF);
        SetR(30, 2);
        S_Put(1, true);
        EXPECT_EQ(Rung(instr), -1);
        EXPECT_EQ(Rv(30), 0xFFFF);
        EXPECT_FALSE(S_Get(1));
    }
}

// A program that ends inside the operands stops there; one without a power flow stops right
// after the opcode, before the service reads anything.
TEST_P(LadderSerial, BrokenProgramsStop)
{
    const Words sends[] = {
        Prog({{ON, PORT_SEND, 0}, Ref(4), Ref(R(20))}),
        Prog({{ON, PORT_OPEN, 0, 1}}),
        Prog({{ON, PORT_MODEM, 0, 1}, Ref(R(30)), {3}}),
        Prog({{ON, PORT_MODEM, 0, 0}, Ref(R(30)), {9}, Text("AT")}),
        Prog({{ON, PORT_MODBUS}, Ref(R(40)), {2, 1}}),
    };
    for (const Words& p : sends)
        EXPECT_EQ(Scan(p), static_cast<int32_t>(p.size()));
    EXPECT_EQ(Scan({PORT_CLOSE, 0, END}), 1);
    SetR(30, 2);
    // A progress register outside the image.
    const Words far = Prog({{ON, PORT_SEND, 0}, Ref(4), Ref(R(20)), Ref(0x3FF)});
    EXPECT_EQ(Scan(Prog({far, {END}})), static_cast<int32_t>(far.size()));
}

// The Modbus record of the module instruction: the extended block is there only when
// announced, and a record at the very end of the program is complete without it.
TEST_P(LadderSerial, ModuleModbusRecordWithAndWithoutExtension)
{
    const Words record = {1, 5, 0, 3, 0, 0x8000, 0, 0x8010, 0};
    struct Case {
        Words tail;
        uint32_t consumed;
    };
    const Case cases[] = {
        {{}, 9},
        {{END}, 9},
        {{1023, 2, 7, 7, END}, 13},
        {{1022, END}, 9},
    };
    for (const Case& c : cases) {
        const Words p = Prog({record, c.tail});
        std::vector<uint8_t> bytes;
        for (uint16_t x : p) {
            bytes.push_back(static_cast<uint8_t>(x));
            bytes.push_back(static_cast<uint8_t>(x >> 8));
        }
        Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
        uint32_t ip = 0;
        EXPECT_EQ(IEC_TalkModbus(&ip, 0xFF), 0);
        EXPECT_EQ(ip, c.consumed);
    }
    const Words cut = {1, 5, 0, 3, 0, 0x8000, 0, 0x8010, 0, 1023, 4, 1};
    std::vector<uint8_t> bytes;
    for (uint16_t x : cut) {
        bytes.push_back(static_cast<uint8_t>(x));
        bytes.push_back(static_cast<uint8_t>(x >> 8));
    }
    Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint32_t ip = 0;
    EXPECT_EQ(IEC_TalkModbus(&ip, 0xFF), TALK_BROKEN);
}

}  // namespace
