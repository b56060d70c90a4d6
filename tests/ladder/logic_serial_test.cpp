// Serial-port instructions over user port 1, whose driver runs in intercept mode: each takes
// exactly its operand words, answers on the power flow, opens, sends, receives, closes, runs
// serial Modbus and the modem dialogue through the user-port services, and follows the
// ownership rules; the modem instruction with an unknown kind stops on its opcode.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "drivers/sci.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/ladder_test_util.h"
#include "serial/modbus.h"
#include "serial/modem.h"
#include "serial/talk.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Ref;
using laddertest::Prog;
using laddertest::Scan;
using laddertest::Lo16Hi16;

constexpr uint16_t END = 9, COIL = 38, PORT_OPEN = 132, PORT_SEND = 133, PORT_RECEIVE = 134, PORT_CLOSE = 135,
                   PORT_MODEM = 136, PORT_MODBUS = 137;
constexpr uint16_t ON = 0x3800, OFF = 0x3801;  // M1 kept on, M2 kept off
constexpr uint32_t M_BYTE = 1664;
constexpr uint16_t RESULT = 0x380F, AFTER = 0x380E;  // M16 takes T, M15 proves the next rung ran
constexpr int kPort = 1;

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

std::string Sent()
{
    std::string out;
    uint8_t b;
    while (Vcomm_Drv[kPort].DrainTx(&b))
        out += static_cast<char>(b);
    return out;
}
void Stuff(const std::string& s)
{
    for (char c : s)
        Vcomm_Drv[kPort].StuffRx(static_cast<uint8_t>(c));
}

// Port 1, protocol `protocol`, in 9600 8N1 as a mode operand of three words.
Words Mode(uint8_t protocol) { return {0x0005, 0x0003, static_cast<uint16_t>(protocol << 8)}; }

class LadderSerial : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        NV_EditorFeatures = GetParam() ? 0x8000 : 0;
        Vcomm_Drv[kPort].OpenMode->protocol = SCI_PROTO_PROGRAM;
        Vcomm_Drv[kPort].SetIntrcpt(1);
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
    // Result of the instruction in one scan (-1 when the program stopped).
    int Result(const Words& instr, uint16_t power = ON)
    {
        plc_reg[M_BYTE + 1] = 0;
        if (Rung(instr, power) != -1 || !M(AFTER))
            return -1;
        return M(RESULT) ? 1 : 0;
    }
};

INSTANTIATE_TEST_SUITE_P(RefMode, LadderSerial, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "Ref16" : "Ref32"; });

Words ModbusOperands(uint16_t station, uint32_t command, uint32_t request, uint32_t status, const Words& ext = {})
{
    return Prog({{PORT_MODBUS}, Ref(kPort), Ref(station), Ref(0), Ref(command), Ref(request), Ref(status), ext});
}

TEST_P(LadderSerial, DisabledInstructionsTakeExactlyTheirOperands)
{
    struct Case {
        const char* what;
        Words instr;
    };
    const Case cases[] = {
        {"open with an inline mode", Prog({{PORT_OPEN, kPort}, Mode(2)})},
        {"open through registers", {PORT_OPEN, 0x4000, static_cast<uint16_t>(R(1)), 0, 0}},
        {"open through 32-bit registers", {PORT_OPEN, 0x6000, 0x8000, 0x0001, 0}},
        {"close", {PORT_CLOSE, kPort}},
        {"send", Prog({{PORT_SEND, kPort}, Ref(12), Ref(R(20)), Ref(R(30))})},
        {"send, count in a register", Prog({{PORT_SEND, kPort}, Ref(R(5)), Ref(R(20)), Ref(R(30))})},
        {"send, escaped references", Prog({{PORT_SEND, kPort}, Ref(0x10020), Ref(0x20000), Ref(0x10010)})},
        {"receive", Prog({{PORT_RECEIVE, kPort}, Ref(255), Ref(R(20)), Ref(R(30))})},
        {"modem init text", Prog({{PORT_MODEM, kPort, 0}, Ref(R(30)), {5}, Text("ATZ\r\n")})},
        {"modem init, empty text", Prog({{PORT_MODEM, kPort, 0}, Ref(R(30)), {0}})},
        {"modem dial", Prog({{PORT_MODEM, kPort, 1}, Ref(R(30)), {0, 6}, Text("555123")})},
        {"modem dial, number in a register", Prog({{PORT_MODEM, kPort, 1}, Ref(R(30)), {1, static_cast<uint16_t>(R(40))}})},
        {"modem answer", Prog({{PORT_MODEM, kPort, 2}, Ref(R(30)), {3}})},
        {"modbus", ModbusOperands(0, R(40), R(41), R(50))},
        {"modbus with extension", ModbusOperands(5, R(40), R(41), R(50), Prog({{1023, 2, 1, 0}, Ref(R(60))}))},
        {"modbus with a write lock", ModbusOperands(5, R(40), R(41), R(50), Prog({{1023, 3, 0, 0}, Ref(0), Lo16Hi16(0x3800)}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Result(c.instr, OFF), 0);
    }
}

TEST_P(LadderSerial, ModemWithAnUnknownKindStopsOnItsOpcode)
{
    for (uint16_t kind : {3, 4, 0xFFFF}) {
        SCOPED_TRACE(kind);
        plc_reg[M_BYTE + 1] = 0;
        // Two contacts first, so the opcode is word 2.
        const Words p = Prog({{ON, ON, PORT_MODEM, kPort, kind}, Ref(R(30)), {0, COIL}, Ref(AFTER), {END}});
        EXPECT_EQ(Scan(p), 2);
        EXPECT_FALSE(M(AFTER));
        EXPECT_EQ(l_stack[1], 255);
    }
}

TEST_P(LadderSerial, OpenSendReceiveClose)
{
    const Words open = Prog({{PORT_OPEN, kPort}, Mode(2)});
    EXPECT_EQ(Result(open), 1);
    EXPECT_EQ(Vcomm_Drv[kPort].OpenMode->proto(), 2);
    EXPECT_EQ(TalkOpened(kPort), 1);
    // Another open instruction is refused while the first owns the port.
    EXPECT_EQ(Result(Prog({{PORT_OPEN, kPort}, Mode(2), {PORT_OPEN, kPort}, Mode(2)})), 0);

    // Three bytes of R20-R21 go out in memory order.
    SetR(20, 0x6261);  // "ab"
    SetR(21, 0x0063);  // "c"
    SetR(30, 0xFFFF);
    const Words send = Prog({{PORT_SEND, kPort}, Ref(3), Ref(R(20)), Ref(R(30))});
    EXPECT_EQ(Result(send), 1);
    EXPECT_EQ(Sent(), "abc");
    EXPECT_EQ(Rv(30), 3);
    EXPECT_EQ(Result(send), 1);  // done until the progress is made idle again
    EXPECT_EQ(Sent(), "");
    // More than 255 bytes are refused.
    SetR(5, 300);
    EXPECT_EQ(Result(Prog({{PORT_SEND, kPort}, Ref(R(5)), Ref(R(20)), Ref(R(31))})), 0);
    EXPECT_EQ(Sent(), "");

    // A receive of 10 bytes that gets 4 a scan completes on the third scan.
    const Words receive = Prog({{PORT_RECEIVE, kPort}, Ref(10), Ref(R(60)), Ref(R(32))});
    SetR(32, 0xFFFF);
    Stuff("0123");
    EXPECT_EQ(Result(receive), 0);
    EXPECT_EQ(Rv(32), 4);
    Stuff("4567");
    EXPECT_EQ(Result(receive), 0);
    Stuff("89XY");
    EXPECT_EQ(Result(receive), 1);
    EXPECT_EQ(Rv(32), 10);
    EXPECT_EQ(Rv(60), 0x3130);
    EXPECT_EQ(Rv(64), 0x3938);
    EXPECT_EQ(Vcomm_Drv[kPort].CountRx(kPort), 2);  // the rest waits for the next receive
    EXPECT_EQ(Result(receive, OFF), 0);
    EXPECT_EQ(Rv(32), 0xFFFF);

    // Through a register-held image address (mode 1 of the module instruction's service).
    SetR(70, 2 * (RW(80)));
    SetR(71, 0);
    SetR(80, 0x4443);
    SetR(33, 0xFFFF);
    const Words indirect = Prog({{kPort}, Ref(2), Ref(R(70)), Ref(R(33)), {END}});
    const std::vector<uint8_t> bytes = laddertest::Bytes(indirect);
    Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint32_t ip = 0;
    EXPECT_EQ(IEC_TalkSend(&ip, 1, 1), 1);
    EXPECT_EQ(ip, indirect.size() - 1);
    EXPECT_EQ(Sent(), "CD");

    // Close gives the port back to the programming protocol.
    const Words close = {PORT_CLOSE, kPort};
    EXPECT_EQ(Result(close), 1);
    EXPECT_EQ(Vcomm_Drv[kPort].OpenMode->proto(), SCI_PROTO_PROGRAM);
    EXPECT_EQ(TalkOpened(kPort), 0);
    EXPECT_EQ(Result(close, OFF), 0);
    // Send needs a port opened by the user program.
    SetR(30, 0xFFFF);
    EXPECT_EQ(Result(send), 0);
    EXPECT_EQ(Rv(30), 0xFFFF);
}

TEST_P(LadderSerial, RegisterFormOpenChecksEveryField)
{
    const uint16_t fields[8] = {kPort, 5, 0, 3, 0, 0, 2, 0};
    for (int i = 0; i < 8; ++i)
        SetR(1 + i, fields[i]);
    const Words open = {PORT_OPEN, 0x4000, static_cast<uint16_t>(R(1)), 0, 0};
    SetR(5, 6);  // stop bits 6 are out of range
    EXPECT_EQ(Result(open), 0);
    EXPECT_EQ(Vcomm_Drv[kPort].OpenMode->proto(), SCI_PROTO_PROGRAM);
    EXPECT_EQ(Result(open, OFF), 0);
    SetR(5, 0);
    EXPECT_EQ(Result(open), 1);
    EXPECT_EQ(Vcomm_Drv[kPort].OpenMode->proto(), 2);
    EXPECT_EQ(Result(open), 1);
    EXPECT_EQ(Result(open, OFF), 0);
    // With 0x6000 the first register's value / 2 moves the eight registers on.
    for (int i = 0; i < 8; ++i)
        SetR(12 + i, fields[i]);
    SetR(18, 4);  // protocol 4
    SetR(10, 4);  // two words on from R10
    EXPECT_EQ(Result({PORT_OPEN, 0x6000, static_cast<uint16_t>(R(10)), 0, 0}), 0);  // protocol 2 -> 4 refused
    EXPECT_EQ(Result({PORT_CLOSE, kPort}), 1);
    EXPECT_EQ(Result({PORT_CLOSE, kPort}, OFF), 0);
    EXPECT_EQ(Result({PORT_OPEN, 0x6000, static_cast<uint16_t>(R(10)), 0, 0}, OFF), 0);
    EXPECT_EQ(Result({PORT_OPEN, 0x6000, static_cast<uint16_t>(R(10)), 0, 0}), 1);
    EXPECT_EQ(Vcomm_Drv[kPort].OpenMode->proto(), 4);
}

TEST_P(LadderSerial, OwnershipRules)
{
    const Words open = Prog({{PORT_OPEN, kPort}, Mode(2)});
    // A protocol driver holds the port.
    ASSERT_EQ(Talk_Override(kPort), 1);
    EXPECT_EQ(Result(open), 0);
    EXPECT_EQ(Result({PORT_CLOSE, kPort}), 0);
    Talk_Release(kPort);
    EXPECT_EQ(Result(open), 1);
    EXPECT_EQ(Result(open, OFF), 0);
    // The programming port while its serial host holds the comm lock: open refused; any lock
    // bit refuses close.
    Vcomm_Drv[0].SetIntrcpt(1);
    const Words open0 = Prog({{PORT_OPEN, 0}, Mode(2)});
    Vcomm_Host = 0;
    Vcomm_Lock = 2;
    EXPECT_EQ(Result(open0), 0);
    Vcomm_Lock = 1;
    EXPECT_EQ(Result({PORT_CLOSE, 0}), 0);
    EXPECT_EQ(Result(open0), 1);
    Vcomm_Lock = 0;
    EXPECT_EQ(Result(open0, OFF), 0);
    EXPECT_EQ(Result({PORT_OPEN, 2, 5, 3, 0x0200}), 0);  // no port 2
}

TEST_P(LadderSerial, ProgressIsIdleWhileDisabledAndOnTheFirstScan)
{
    EXPECT_EQ(Result(Prog({{PORT_OPEN, kPort}, Mode(2)})), 1);
    for (uint16_t op : {PORT_SEND, PORT_RECEIVE}) {
        SCOPED_TRACE(op);
        const Words instr = Prog({{op, kPort}, Ref(4), Ref(R(20)), Ref(R(30))});
        SetR(30, 2);
        EXPECT_EQ(Rung(instr, OFF), -1);
        EXPECT_EQ(Rv(30), 0xFFFF);
        SetR(30, 2);
        S_Put(1, true);
        EXPECT_EQ(Rung(instr), -1);
        EXPECT_NE(Rv(30), 2);  // restarted from idle on the first scan
        EXPECT_FALSE(S_Get(1));
    }
}

TEST_P(LadderSerial, ModbusSlaveInstruction)
{
    EXPECT_EQ(Result(Prog({{PORT_OPEN, kPort}, Mode(4)})), 1);  // Modbus ASCII
    SetR(100, 0x1234);
    const Words slave = ModbusOperands(7, R(40), R(41), R(50));
    EXPECT_EQ(Result(slave), 1);
    // Holding register 611 is R100.
    const std::string request = ":07030263000190\r\n";
    Stuff(request);
    EXPECT_EQ(Result(slave), 1);
    EXPECT_EQ(Sent(), ":0703021234AE\r\n");
    // A master instruction on the same port is refused while the slave is active.
    SetR(41, 0);
    EXPECT_EQ(Result(ModbusOperands(0, R(40), R(41), R(51))), 0);
    EXPECT_EQ(Result(slave, OFF), 0);
    EXPECT_EQ(Talk[kPort].modbus_active, 0);
    // A station of 0 in a register refuses the start; so does a port in no Modbus protocol.
    SetR(2, 0);
    EXPECT_EQ(Result(Prog({{PORT_MODBUS}, Ref(kPort), Ref(R(2)), Ref(0), Ref(R(40)), Ref(R(41)), Ref(R(50))})), 0);
    EXPECT_EQ(Result({PORT_CLOSE, kPort}), 1);
    EXPECT_EQ(Result(slave), 0);
}

TEST_P(LadderSerial, ModemInstructionStartsTheDialogue)
{
    EXPECT_EQ(Result(Prog({{PORT_OPEN, kPort}, Mode(2)})), 1);
    const Words init = Prog({{PORT_MODEM, kPort, 0}, Ref(R(30)), {2}, Text("Z1")});
    SetR(30, 0);
    EXPECT_EQ(Result(init), 0);
    EXPECT_EQ(Rv(30), MODEM_ST_IN_PROGRESS);
    FakeClock::AdvanceMs(1200);
    Result(init);
    EXPECT_EQ(Sent(), "+++");
    FakeClock::AdvanceMs(1600);
    Result(init);
    EXPECT_EQ(Sent(), "ATE0S0=0Q0V0X0&C1&D2\r");
    Stuff("ATE0S0=0Q0V0X0&C1&D2\r0\r");
    Result(init);
    Result(init);
    EXPECT_EQ(Sent(), "ATZ1\r");
    Stuff("0\r");
    Result(init);
    EXPECT_EQ(Result(init), 1);
    EXPECT_EQ(Rv(30), 0);
    // Disabled: the dialogue stops and the status reads 0xFFFF.
    EXPECT_EQ(Result(init, OFF), 0);
    EXPECT_EQ(Rv(30), MODEM_ST_STOPPED);
}

// A program that ends inside the operands stops there; one without a power flow stops right
// after the opcode, before the service reads anything.
TEST_P(LadderSerial, BrokenProgramsStop)
{
    const Words cut[] = {
        Prog({{ON, PORT_SEND, kPort}, Ref(4), Ref(R(20))}),
        Prog({{ON, PORT_OPEN, kPort, 1}}),
        Prog({{ON, PORT_MODEM, kPort, 1}, Ref(R(30)), {3}}),
        Prog({{ON, PORT_MODEM, kPort, 0}, Ref(R(30)), {9}, Text("AT")}),
        Prog({{ON, PORT_MODBUS}, Ref(kPort), Ref(0)}),
        Prog({ModbusOperands(5, R(40), R(41), R(50), {1023, 4, 1}), {}}),
    };
    for (const Words& p : cut) {
        const Words q = p[0] == ON ? p : Prog({{ON}, p});
        EXPECT_EQ(Scan(q), static_cast<int32_t>(q.size()));
    }
    EXPECT_EQ(Scan({PORT_CLOSE, kPort, END}), 1);
    // A progress register outside the image is a refusal, not a broken program.
    SetR(30, 2);
    EXPECT_EQ(Result(Prog({{PORT_SEND, kPort}, Ref(4), Ref(R(20)), Ref(0x3FF)})), 0);
}

// The Modbus record of the module instruction: port, a word, five two-word values, and the
// extension only when announced; a record at the very end of the program is complete without it.
TEST_P(LadderSerial, ModuleModbusRecordWithAndWithoutExtension)
{
    const Words record = {kPort, 0, 5, 0, 0, 0, 0x8000, 0, 0x8010, 0, 0x8020, 0};
    struct Case {
        Words tail;
        uint32_t consumed;
    };
    const Words table = Ref(R(60));
    const Case cases[] = {
        {{}, 12},
        {{END}, 12},
        {Prog({{1023, 2, 7, 7}, table, {END}}), static_cast<uint32_t>(16 + table.size())},
        {Prog({{1023, 3, 0, 0}, Ref(0), Lo16Hi16(0x3800), {END}}), static_cast<uint32_t>(16 + Ref(0).size() + 2)},
        {{1022, END}, 12},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = laddertest::Bytes(Prog({record, c.tail}));
        Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
        uint32_t ip = 0;
        EXPECT_EQ(IEC_TalkModbus(&ip, 0), 0);
        EXPECT_EQ(ip, c.consumed);
    }
    const std::vector<uint8_t> cut = laddertest::Bytes(Prog({record, {1023, 4, 1}}));
    Prog_Begin(cut.data(), static_cast<uint32_t>(cut.size()));
    uint32_t ip = 0;
    EXPECT_EQ(IEC_TalkModbus(&ip, 0xFF), TALK_BROKEN);
}

// The module instruction reads the request block's reference from a register and leaves its
// own operand words alone.
TEST_P(LadderSerial, ModuleModbusKeepsItsOperands)
{
    EXPECT_EQ(Result(Prog({{PORT_OPEN, kPort}, Mode(4)})), 1);
    SetR(10, static_cast<uint16_t>(R(20)));  // R10-R11: the reference of the request block, R20
    SetR(11, 0);
    const uint16_t req[6] = {9, 3, 100, 1, 8, 0};
    for (int i = 0; i < 6; ++i)
        SetR(20 + i, req[i]);
    SetR(40, 1);  // the trigger, bit 0
    const Words record = {kPort, 0, 0, 0, 0, 0, static_cast<uint16_t>(R(40)), 0, static_cast<uint16_t>(R(10)), 0,
                          static_cast<uint16_t>(R(50)), 0, END};
    const std::vector<uint8_t> bytes = laddertest::Bytes(record);
    Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint32_t ip = 0;
    EXPECT_EQ(IEC_TalkModbus(&ip, 1), 1);
    EXPECT_EQ(Sent(), ":0903006400018F\r\n");
    EXPECT_EQ(laddertest::Bytes(record), bytes);
}

}  // namespace
