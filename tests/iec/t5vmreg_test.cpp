// Register references that name IEC variables and the exchange of mapped registers: token
// addresses by width class, register access through tokens, the word, bit, system-word and
// system-bit sync rules, and two-way system words stored within their rows' limits.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "iec_test_util.h"
#include "net/dpr.h"
#include "net/emodbus.h"
#include "net/net_test_util.h"
#include "test_root.h"

using iectest::BuildCode;
using iectest::Output;
using iectest::StoreProgramImage;
using iectest::Symbols;

namespace {

constexpr uint32_t Token(uint32_t cls, uint32_t index, uint32_t bit = 0)
{
    return 0xC0000000u | cls << 26 | bit << 20 | index;
}

constexpr const char* VARS = R"(
.app REGS
.var BOOL in1
.var BOOL out1
.var BOOL kbit
.var BOOL sbit
.var BOOL bits[10]
.var INT ain = 5
.var INT aout
.var INT mode
.var INT sr3
.var INT esr
.var DINT dword = 0x12345678
.var LINT big
.var TIME times[4]
.var STRING(5) text = "abc"
.var STRING(5) unused
.ctseg 16
.register I1 in1
.register Q1 out1
.register K1 kbit
.register S1 sbit
.register AI1 ain
.register AQ1 aout
.register SR5 mode
.register SR3 sr3
.register SR193 esr
.program main
    END
)";

class Tokens : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runtime opens the tool server's discovery socket: in a namespace of the test's own.
        if (!nettest::EnterFreshNetNamespace())
            GTEST_SKIP() << "no network namespace of the test's own";
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        std::filesystem::create_directories(Board_Path("/mnt/cfg"));
        ASSERT_TRUE(StoreProgramImage(VARS, &symbols_));
        testing::internal::CaptureStdout();
        LoadValtrix(ladder_bl.data);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(pDB, nullptr);
        ASSERT_EQ(valtrix_variables_enumerateded, 1);
        // The application stands still: these tests play its part by writing its variables.
        iVmAlive = 1;
    }
    void TearDown() override
    {
        ValtrixStop();
        ValtrixRuntime = 0;
        OLPMode = 0;
        Board_SetClock(nullptr);
    }
    uint32_t Index(const std::string& n) { return symbols_.at(n).index; }
    uint8_t* D8(const std::string& n) { return T5_Seg(pDB, T5SEG_DATA8) + Index(n); }
    uint8_t* D16(const std::string& n) { return T5_Seg(pDB, T5SEG_DATA16) + 2 * Index(n); }
    uint16_t W(const std::string& n) { return T5_Rd16(D16(n)); }
    void SetW(const std::string& n, uint16_t v) { T5_Wr16(D16(n), v); }

    ScratchRoot root;
    Symbols symbols_;
};

TEST_F(Tokens, AddressesFollowTheWidthClass)
{
    uint8_t* time = T5_Seg(pDB, T5SEG_TIME);
    EXPECT_EQ(ValtrixCalculateVmDbAddress(Token(5, 3), 32), time + 12);
    EXPECT_EQ(ValtrixCalculateVmDbAddress(Token(1, Index("aout")), 16), D16("aout"));
    EXPECT_EQ(ValtrixCalculateVmDbAddress(Token(6, Index("bits")), 8), D8("bits"));
    EXPECT_EQ(ValtrixCalculateVmDbAddress(Token(3, Index("big")), 64),
              T5_Seg(pDB, T5SEG_DATA64) + 8 * Index("big"));
    EXPECT_EQ(ValtrixCalculateVmDbAddress(Token(4, Index("text")), 8),
              reinterpret_cast<uint8_t*>(T5_String(pDB, Index("text"))) + 2);
    EXPECT_EQ(ValtrixCalculateVmDbAddress(0xC0000000u | 1u << 29 | 4, 32), T5_Seg(pDB, T5SEG_CTSEG) + 4);
    // A string index without a record, class 7, an index past the segment, an access that
    // leaves it, and the value that is never a token: no address.
    EXPECT_EQ(ValtrixCalculateVmDbAddress(Token(4, 40), 8), nullptr);
    EXPECT_EQ(ValtrixCalculateVmDbAddress(Token(7, 1), 8), nullptr);
    EXPECT_EQ(ValtrixCalculateVmDbAddress(Token(2, 4000), 32), nullptr);
    EXPECT_EQ(ValtrixCalculateVmDbAddress(Token(2, Index("dword")), 32 * 100), nullptr);
    EXPECT_EQ(ValtrixCalculateVmDbAddress(0xC0000000u | 1u << 29 | 14, 32), nullptr);
    EXPECT_EQ(ValtrixCalculateVmDbAddress(0xFFFFFFFFu, 8), nullptr);
}

TEST_F(Tokens, RegisterAccessReadsAndWritesTheVariables)
{
    uint8_t v[8] = {};
    const uint32_t dword = Token(2, Index("dword"));
    ASSERT_EQ(PlcReg_Get(v, dword, 32), 1);
    EXPECT_EQ(GetLe32(v), 0x12345678u);
    // One bit of a word variable: only the value 1 sets it.
    const uint32_t bit4 = Token(2, Index("dword"), 4);
    const uint8_t one = 1, two = 2;
    ASSERT_EQ(PlcReg_Set(bit4, &one, 1), 1);
    PlcReg_Get(v, bit4, 1);
    EXPECT_EQ(v[0], 1);
    ASSERT_EQ(PlcReg_Set(bit4, &two, 1), 1);
    PlcReg_Get(v, bit4, 1);
    EXPECT_EQ(v[0], 0);
    // Bits of a 64-bit variable work up to bit 63.
    const uint32_t bit40 = Token(3, Index("big"), 40);
    PlcReg_Set(bit40, &one, 1);
    EXPECT_EQ(T5_Rd32(T5_Seg(pDB, T5SEG_DATA64) + 8 * Index("big") + 4), 1u << 8);
    PlcReg_Get(v, bit40, 1);
    EXPECT_EQ(v[0], 1);
    // A bit array packs and unpacks its BOOLs.
    const uint8_t packed[2] = {0xA5, 0x03};
    PlcReg_Set(Token(6, Index("bits")), packed, 10);
    EXPECT_EQ(D8("bits")[0], 1);
    EXPECT_EQ(D8("bits")[1], 0);
    EXPECT_EQ(D8("bits")[9], 1);
    uint8_t back[2] = {0xFF, 0xFF};
    PlcReg_Get(back, Token(6, Index("bits")), 10);
    EXPECT_EQ(back[0], 0xA5);
    EXPECT_EQ(back[1], 0x03);  // bits 2-7 of the second byte are 0
    // A string takes the text up to its NUL, never more than its maximum.
    PlcReg_Set(Token(4, Index("text")), "toolongtext", 8 * 12);
    const T5VMString* s = T5_String(pDB, Index("text"));
    EXPECT_EQ(s->len, 5);
    EXPECT_EQ(std::string(s->text), "toolo");
    PlcReg_Set(Token(4, Index("text")), "hi", 8 * 3);
    EXPECT_EQ(std::string(s->text, s->len), "hi");
    // During an on-line change tokens are not written.
    OLPMode = 1;
    EXPECT_EQ(PlcReg_Set(dword, "\1\0\0\0", 32), 0);
    OLPMode = 0;
    // Without a database a token reads and writes nothing.
    T5VmDb* db = pDB;
    pDB = nullptr;
    EXPECT_EQ(PlcReg_Get(v, dword, 32), 0);
    EXPECT_EQ(PlcReg_Set(dword, v, 32), 0);
    pDB = db;
}

TEST_F(Tokens, TokensThatNameNothingInTheDatabaseAnswerFailure)
{
    // An index past its segment, a string index without a record, class 7, a byte offset past
    // the complex-type segment: reads and writes of every width answer 0 and touch nothing.
    const uint32_t outside[] = {Token(2, 4000), Token(0, 4000), Token(6, 4000), Token(4, 40), Token(7, 1),
                                0xC0000000u | 1u << 29 | 100, Token(2, 4000, 3)};
    for (uint32_t token : outside) {
        for (uint32_t bits : {1u, 8u, 16u, 32u}) {
            uint8_t v[8] = {0xEE, 0xEE, 0xEE, 0xEE};
            EXPECT_EQ(PlcReg_Get(v, token, bits), 0) << std::hex << token << " " << std::dec << bits;
            EXPECT_EQ(v[0], 0xEE);
            const uint8_t one[4] = {1, 0, 0, 0};
            EXPECT_EQ(PlcReg_Set(token, one, bits), 0) << std::hex << token << " " << std::dec << bits;
        }
    }
    // A multi-bit write through a token that carries a bit number writes nothing: it says so.
    const uint32_t dword = Token(2, Index("dword"), 3);
    EXPECT_EQ(PlcReg_Set(dword, "\1\0\0\0", 32), 0);
    EXPECT_EQ(T5_Rd32(T5_Seg(pDB, T5SEG_DATA32) + 4 * Index("dword")), 0x12345678u);
    // Tokens inside the database still answer 1.
    uint8_t v[4] = {};
    EXPECT_EQ(PlcReg_Get(v, Token(2, Index("dword")), 32), 1);
    EXPECT_EQ(PlcReg_Set(Token(1, Index("aout")), "\7\0", 16), 1);
    EXPECT_EQ(W("aout"), 7);
}

// A Modbus TCP write names the same variable a token write does and passes the same door: during
// an on-line change both are refused (the Modbus one as an inhibited write) and the variable keeps
// its value; reads go on; once the change is over both land.
TEST_F(Tokens, ModbusWritesShareTheOnlineChangeRefusalOfTokenWrites)
{
    DprEnetConfig& c = Dpr_Configuration[0];
    c.modbus.write_inhibit = 0;
    c.modbus_iec = {};
    c.modbus_iec.write_inhibit = 0xFFFFFFFFu;
    c.modbus_iec.map[0] = Token(1, Index("aout"));  // holding registers
    c.modbus_iec.map[2] = Token(0, Index("out1"));  // coils
    c.modbus_iec.map[4] = c.modbus_iec.map[6] = 1;
    auto serve = [](std::vector<uint8_t> pdu) {
        std::vector<uint8_t> frame {0, 7, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), 1};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        uint8_t reply[MODBUS_REPLY_BYTES] {};
        const uint32_t n = ModbusHandleRequest(0, 0, frame, reply);
        return std::vector<uint8_t>(reply + 7, reply + std::max<uint32_t>(n, 7));
    };
    struct Case {
        std::vector<uint8_t> pdu;
        bool coil;
    };
    const Case cases[] = {
        {{6, 0, 0, 0x12, 0x34}, false},
        {{16, 0, 0, 0, 1, 2, 0x12, 0x34}, false},
        {{5, 0, 0, 0xFF, 0}, true},
        {{15, 0, 0, 0, 1, 1, 1}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int {k.pdu[0]});
        SetW("aout", 0x0505);
        *D8("out1") = 0;
        OLPMode = 1;
        const uint8_t token_value[2] = {0x12, 0x34};
        EXPECT_EQ(PlcReg_Set(k.coil ? Token(0, Index("out1")) : Token(1, Index("aout")), token_value, k.coil ? 1 : 16),
                  0);
        EXPECT_EQ(serve(k.pdu), (std::vector<uint8_t> {static_cast<uint8_t>(k.pdu[0] | 0x80), 1}));
        EXPECT_EQ(W("aout"), 0x0505);
        EXPECT_EQ(*D8("out1"), 0);
        EXPECT_EQ(serve({3, 0, 0, 0, 1}), (std::vector<uint8_t> {})) << "a read is taken, answered a pass later";
        OLPMode = 0;
        const std::vector<uint8_t> echo = serve(k.pdu);
        ASSERT_EQ(echo.size(), 5u);
        EXPECT_EQ(echo[0], k.pdu[0]);
        if (k.coil)
            EXPECT_EQ(*D8("out1"), 1);
        else
            EXPECT_EQ(W("aout"), 0x1234);
    }
    ModbusConnEth[0].conn[0].rd_pending = 0;
}

TEST_F(Tokens, BitPackingRoutines)
{
    const uint8_t bytes[10] = {1, 0, 1, 1, 0, 0, 0, 1, 0, 1};
    uint8_t packed[2] = {0xFF, 0xFF};
    Valtrix_Byte_To_Bit(bytes, packed, 10);
    EXPECT_EQ(packed[0], 0x8D);
    EXPECT_EQ(packed[1], 0x02);
    uint8_t out[10];
    Valtrix_Bit_To_Byte(packed, out, 10);
    EXPECT_EQ(0, std::memcmp(out, bytes, 10));
}

constexpr uint32_t kAI1 = 1920, kAQ1 = 2944, kI = 896, kQ = 1152, kK = 96, kS = 64;

TEST_F(Tokens, WordsFavourAChangedRegisterAndBitsAChangedVariable)
{
    ASSERT_EQ(WordInputEntries, 1u);
    ASSERT_EQ(BoolOutputEntries, 1u);
    // A register written between two scans reaches the variable even when the application wrote
    // the variable too.
    PutLe16(plc_reg + kAI1, 77);
    SetW("ain", 9);
    ValtrixUpdateWordInputRegs();
    EXPECT_EQ(W("ain"), 77);
    // A variable changed while the register stayed goes to the register.
    SetW("aout", 12);
    ValtrixUpdateWordOutputRegs();
    EXPECT_EQ(GetLe16(plc_reg + kAQ1), 12);
    // Both moved to the same value: that value is the new reference, so the application's next
    // write is not taken for a change of the register.
    PutLe16(plc_reg + kAQ1, 20);
    SetW("aout", 20);
    ValtrixUpdateWordOutputRegs();
    SetW("aout", 21);
    ValtrixUpdateWordOutputRegs();
    EXPECT_EQ(GetLe16(plc_reg + kAQ1), 21);

    // An output bit written by the application wins over a peer's change in the same scan.
    *D8("out1") = 1;
    plc_reg[kQ] = 0;
    ValtrixUpdateBitOutputRegs();
    EXPECT_EQ(plc_reg[kQ] & 1, 1);
    // A register bit changed while the variable stayed reaches the variable.
    plc_reg[kQ] &= ~1;
    ValtrixUpdateBitOutputRegs();
    EXPECT_EQ(*D8("out1"), 0);
    plc_reg[kI] |= 1;
    ValtrixUpdateBitInputRegs();
    EXPECT_EQ(*D8("in1"), 1);
    // No exchange unless the application runs.
    iVmAlive = 3;
    plc_reg[kI] &= ~1;
    ValtrixUpdateBitInputRegs();
    EXPECT_EQ(*D8("in1"), 1);
}

TEST_F(Tokens, SystemRegistersFlowInFirstAndTwoWayOnesComeBackWithTheirRules)
{
    ASSERT_EQ(WordSREntries, 3u);
    ASSERT_EQ(BoolSysEntries, 2u);
    SetPlcMode(0);
    SetPlcMode(2);  // from 0: the application restarts with fresh tables
    ASSERT_NE(pDB, nullptr);
    iVmAlive = 1;
    SR_Put(3, 4);
    SR_Put(193, 0x55);
    SetW("mode", 1);
    SetW("sr3", 1);
    plc_reg[kK] |= 1;
    plc_reg[kS] |= 1;
    *D8("kbit") = 0;
    ValtrixUpdateWordSRRegs();
    ValtrixUpdateBitSysRegs();
    // The first sync after the tables were built: every system word and bit from the registers.
    EXPECT_EQ(W("mode"), 2);
    EXPECT_EQ(W("sr3"), 4);
    EXPECT_EQ(W("esr"), 0x55);
    EXPECT_EQ(*D8("kbit"), 1);
    EXPECT_EQ(*D8("sbit"), 1);
    EXPECT_EQ(FistScanRegFlag, 0);

    // 7 is outside SR5's 0..4: the variable gets the register's value back.
    SetW("mode", 7);
    ValtrixUpdateWordSRRegs();
    EXPECT_EQ(W("mode"), 2);
    EXPECT_EQ(SR(5), 2);
    // 4 is within 0..4: stored.
    SetW("mode", 4);
    ValtrixUpdateWordSRRegs();
    EXPECT_EQ(SR(5), 4);
    EXPECT_EQ(W("mode"), 4);
    // SR3 takes 0..28 as any writer would; the ESR window is one-way.
    SetW("sr3", 28);
    SetW("esr", 1);
    ValtrixUpdateWordSRRegs();
    EXPECT_EQ(SR(3), 28);
    EXPECT_EQ(W("esr"), 0x55);
    EXPECT_EQ(SR(193), 0x55);
    // S bits flow in only; K bits both ways.
    *D8("sbit") = 0;
    *D8("kbit") = 0;
    ValtrixUpdateBitSysRegs();
    EXPECT_EQ(*D8("sbit"), 1);
    EXPECT_EQ(plc_reg[kK] & 1, 0);
}

// A two-way system word the application writes is stored within its row's limits and nothing
// more: SR5 = 0 is kept in the register, and the controller does not leave its mode for it.
TEST_F(Tokens, TwoWayWordsAreStoredWithoutTheRegistersActions)
{
    SetPlcMode(0);
    SetPlcMode(2);
    ASSERT_NE(pDB, nullptr);
    iVmAlive = 1;
    ValtrixUpdateWordSRRegs();  // the first sync: from the registers
    ASSERT_EQ(W("mode"), 2);
    struct Case {
        const char* var;
        uint32_t sr;
        uint16_t written, stored;
    };
    const Case cases[] = {{"mode", 5, 0, 0}, {"mode", 5, 7, 0}, {"mode", 5, 3, 3}, {"sr3", 3, 29, 0}, {"sr3", 3, 28, 28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "SR" << c.sr << " = " << c.written);
        SetW(c.var, c.written);
        ValtrixUpdateWordSRRegs();
        EXPECT_EQ(SR(c.sr), c.stored);
        EXPECT_EQ(W(c.var), c.stored);
        EXPECT_EQ(iVmAlive, 1) << "the controller left its mode";
    }
}

TEST_F(Tokens, EveryPositionOfTheTableFitsItsExchangeTable)
{
    std::vector<uint8_t> table(4 * VALTRIX_VARLOC_COUNT);
    for (uint32_t i = 0; i < VALTRIX_VARLOC_COUNT; ++i)
        PutLe32(&table[4 * i], Token(1, Index("aout")));
    ValtrixI0_VarLoc = table.data();
    ValtrixI0_VarLocCount = VALTRIX_VARLOC_COUNT;
    ValtrixBuildExchange();
    EXPECT_EQ(BoolInputEntries, 2304u);
    EXPECT_EQ(BoolOutputEntries, 2304u);
    EXPECT_EQ(BoolSysEntries, 512u);
    EXPECT_EQ(WordInputEntries, 544u);
    EXPECT_EQ(WordOutputEntries, 544u);
    EXPECT_EQ(WordSREntries, 256u);
    EXPECT_EQ(VmDbWordSR_ptr[192].ref, 0x10030000u);
    EXPECT_EQ(VmDbBitSys_ptr[300].bit & VMDB_TWOWAY, VMDB_TWOWAY);  // a K bit
    EXPECT_EQ(VmDbBitSys_ptr[200].bit & VMDB_TWOWAY, 0);            // an S bit
    // A table cut short maps only what it holds.
    ValtrixI0_VarLocCount = 10;
    ValtrixBuildExchange();
    EXPECT_EQ(BoolInputEntries, 10u);
    EXPECT_EQ(WordSREntries, 0u);
    ValtrixI0_VarLoc = nullptr;
}

}  // namespace
