/*
 * Exercises the runtime's Modbus support end to end: the local server that answers masters from
 * mapped variables, the client that builds frames, checks answers and copies them into request
 * data areas, the exchange that moves values between variables and both sides each cycle, the
 * configuration records read from the code, and the function blocks that open UDP, TCP and serial
 * ports. Most tests build an application from a small text with `.mbserver`, `.mbrequest` and
 * `.mbmap` lines, open Modbus with T5MB_Open, run cycles or call a block's handler directly, and
 * compare the raw bytes sent or received. Serial tests borrow the programming port by setting
 * `sci0_state.FileDes` to one end of a socket pair, pipe or pseudo-terminal, and the pymodbus
 * tests start a Python peer script in a child process.
 */
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util.h"
#include "iec/comm/t5mb.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmdef.h"
#include "iec/vm/t5vmmap.h"
#include "iec_test_util.h"

using iectest::App;
using Bytes = std::vector<uint8_t>;

namespace {

// A local server of unit 7 with coils 100-115, inputs 0-7, holding registers 10-29 and input
// registers 0-3, and a remote TCP server whose requests are only built and checked here.
constexpr const char* kServerApp = R"(
.app MB
.var BOOL c0
.var BOOL c5
.var BOOL in3
.var INT hr0
.var INT hr1
.var UINT hrbit
.var BOOL flag2
.var REAL f32
.var REAL f32lo
.var INT scaled
.var STRING(8) text
.var INT ir0
.var INT forced
.var INT rd[4]
.var INT err
.var INT good
.var BOOL trig
.mbserver 1 7 "plant" local
.mbrequest 1 1 7 0 0 1 100 16 1 0 2
.mbrequest 2 1 7 0 0 2 0 8 1 0 1
.mbrequest 3 1 7 0 0 3 10 20 1 0 40
.mbrequest 4 1 7 0 0 4 0 4 1 0 8
.mbmap 1 0 c0 0
.mbmap 1 5 c5 0
.mbmap 2 3 in3 1
.mbmap 3 0 hr0 0
.mbmap 3 1 hr1 0
.mbmap 3 2 hrbit 0 mask 0x00F0
.mbmap 3 3 flag2 0 mask 0x0004
.mbmap 3 4 f32 0 format 2
.mbmap 3 6 f32lo 0 format 0x8002
.mbmap 3 8 scaled 0 gain 10 offset 5
.mbmap 3 9 text 19 format 4
.mbmap 4 0 ir0 1
.mbmap 3 13 forced 0
.mbserver 2 1 "127.0.0.1"
.mbstatus 2 1
.mbrequest 10 2 1 1 1000 3 0 4 3 500 8
.mbrequest 11 2 1 5 0 5 9 1 1 500 1
.mbrequest 12 2 1 5 0 16 0 4 1 500 8
.mbmap 10 0 rd 0
.mbmap 10 0 err 2
.mbmap 10 0 good 6
.mbmap 11 0 trig 5
.program main
    END
)";

// Fixture for the server tests. It builds kServerApp, opens Modbus for the application and closes
// it on destruction, so every test starts from a fresh database. Requests 1 to 4 form the local
// tables (coils at 100, inputs at 0, holding registers 10-29, input registers 0-3); requests 10 to
// 12 belong to the remote TCP server.
struct Server {
    App app {kServerApp};
    // Cycle timestamp; each Cycle passes the next value, so tests that depend on elapsed time step
    // it by one per cycle.
    uint32_t tick = 1000;
    Server()
    {
        EXPECT_EQ(app.Build(), 0);
        // Build must succeed before T5MB_Open; opening a database that failed to build would work
        // on empty Modbus records.
        T5MB_Open(app.db());
    }
    ~Server() { T5MB_Close(app.db()); }
    // One runtime cycle, which also runs the Modbus exchange; writes from a master only reach the
    // variables here, and variable changes only reach the served tables here.
    void Cycle() { T5Def_Cycle(app.db(), ++tick, nullptr); }
    // A request without MBAP head (unit, function, PDU); the answer or empty when none.
    Bytes Ask(const Bytes& q, int tcp = 0)
    {
        // T5MB_ANSWER_MAX bounds any answer, so the buffer cannot be overrun by a long read.
        uint8_t out[T5MB_ANSWER_MAX];
        const int n = T5MB_Serve(app.db(), q.data(), static_cast<uint32_t>(q.size()), out, tcp);
        // A return of zero or below means no answer (a unit that is not this server, a broadcast,
        // or a refused frame), turned into an empty vector so cases can compare with {}.
        return Bytes(out, out + (n > 0 ? n : 0));
    }
    void SetInt(const std::string& n, int16_t v) { app.Set<int16_t>(n, T5SEG_DATA16, v); }
    void SetReal(const std::string& n, float v) { app.Set<float>(n, T5SEG_DATA32, v); }
};

// Builds a read request PDU with its unit prefix: start and count go big-endian, so Read(3, 10, 2)
// gives {7, 3, 0, 10, 0, 2}.
Bytes Read(uint8_t fn, uint16_t start, uint16_t count, uint8_t unit = 7)
{
    return {unit, fn, uint8_t(start >> 8), uint8_t(start), uint8_t(count >> 8), uint8_t(count)};
}

// Expected exception answer: the function code with its high bit set, then the exception code,
// e.g. Exc(3, 2) is {7, 0x83, 2}.
Bytes Exc(uint8_t fn, uint8_t code, uint8_t unit = 7) { return {unit, uint8_t(fn | 0x80), code}; }

}  // namespace

TEST(ModbusServer, ReadsServeTheVariablesAndWritesReachThemInTheNextCycle)
{
    Server s;
    // 1234 is 0x04D2 and -2 is 0xFFFE as a 16-bit register, which is what the read of registers 10
    // and 11 returns below.
    s.SetInt("hr0", 1234);
    s.SetInt("hr1", -2);
    s.app.SetByte("c5", 1);
    s.app.SetByte("in3", 1);
    s.Cycle();
    EXPECT_EQ(s.Ask(Read(3, 10, 2)), (Bytes {7, 3, 4, 0x04, 0xD2, 0xFF, 0xFE}));
    // Coils 100 to 107 packed into one byte, least significant bit first: c5 is coil 105, so bit 5
    // gives 0x20.
    EXPECT_EQ(s.Ask(Read(1, 100, 8)), (Bytes {7, 1, 1, 0x20}));
    // Input in3 is input 3 of the table starting at 0, so bit 3 gives 0x08.
    EXPECT_EQ(s.Ask(Read(2, 0, 8)), (Bytes {7, 2, 1, 0x08}));

    // Function 6 writes register 11 (hr1) and is echoed unchanged; function 5 with 0xFF00 switches
    // coil 100 (c0) on and is echoed as well.
    EXPECT_EQ(s.Ask({7, 6, 0, 11, 0, 100}), (Bytes {7, 6, 0, 11, 0, 100}));
    EXPECT_EQ(s.Ask({7, 5, 0, 100, 0xFF, 0}), (Bytes {7, 5, 0, 100, 0xFF, 0}));
    s.Cycle();
    EXPECT_EQ(s.app.Int("hr1"), 100);
    EXPECT_EQ(s.app.Byte("c0"), 1);
    // Without a new write the application's own value is served again.
    s.SetInt("hr1", 55);
    s.Cycle();
    EXPECT_EQ(s.Ask(Read(3, 11, 1)), (Bytes {7, 3, 2, 0, 55}));

    // Function 16 writes registers 10 and 11 with 1 and 2; the answer repeats only start and
    // quantity.
    EXPECT_EQ(s.Ask({7, 16, 0, 10, 0, 2, 4, 0, 1, 0, 2}), (Bytes {7, 16, 0, 10, 0, 2}));
    // Function 15 writes coils 100 to 105 from one byte 0x20: bit 0 clears c0, bit 5 sets c5,
    // which the checks after the cycle confirm.
    EXPECT_EQ(s.Ask({7, 15, 0, 100, 0, 6, 1, 0x20}), (Bytes {7, 15, 0, 100, 0, 6}));
    s.Cycle();
    EXPECT_EQ(s.app.Int("hr0"), 1);
    EXPECT_EQ(s.app.Int("hr1"), 2);
    EXPECT_EQ(s.app.Byte("c0"), 0);
    EXPECT_EQ(s.app.Byte("c5"), 1);
}

TEST(ModbusServer, ExceptionsForBadFunctionsAddressesCountsAndFrames)
{
    Server s;
    s.Cycle();
    struct Case {
        const char* what;
        Bytes q, a;
    };
    // Exception code 2 covers every address or quantity problem, 3 every malformed frame, 1 every
    // unsupported function or sub-function. The table holds 20 registers (10 to 29), so 125
    // registers fail on size even though 125 is within the read limit. For the wrap case, 0xFFFF +
    // 12 is 0x1000B, whose low 16 bits (0x000B) are small, yet the range must still be refused.
    // The last case expects no answer at all, not an exception.
    const Case cases[] = {
        {"125 registers are too many for this table", Read(3, 10, 125), Exc(3, 2)},
        {"126 registers are beyond the read limit", Read(3, 10, 126), Exc(3, 2)},
        {"a range past the table", Read(3, 29, 2), Exc(3, 2)},
        {"an address below the table", Read(3, 9, 1), Exc(3, 2)},
        {"start plus quantity wraps in 16 bits", Read(3, 0xFFFF, 0x000C), Exc(3, 2)},
        {"no input-register table there", Read(4, 4, 1), Exc(4, 2)},
        {"2001 bits", Read(1, 100, 2001), Exc(1, 2)},
        {"no quantity", Read(3, 10, 0), Exc(3, 2)},
        {"a write beside the coils", {7, 5, 0, 99, 0xFF, 0}, Exc(5, 2)},
        {"byte count not the quantity's", {7, 16, 0, 10, 0, 2, 2, 0, 1}, Exc(16, 3)},
        {"byte count past the frame", {7, 16, 0, 10, 0, 2, 4, 0, 1}, Exc(16, 3)},
        {"coil byte count not the quantity's", {7, 15, 0, 100, 0, 9, 1, 0xFF}, Exc(15, 3)},
        {"a read cut short", {7, 3, 0, 10}, Exc(3, 3)},
        {"an unknown function", {7, 7}, Exc(7, 1)},
        {"diagnostics other than echo", {7, 8, 0, 1, 0, 0}, Exc(8, 1)},
        {"identification of another MEI type", {7, 43, 13, 1, 0}, Exc(43, 1)},
        {"identification of object 3", {7, 43, 14, 1, 3}, Exc(43, 1)},
        {"echo", {7, 8, 0, 0, 0xA5, 0x5A}, {7, 8, 0, 0, 0xA5, 0x5A}},
        {"report slave id", {7, 17}, {7, 17, 1, 0xFF}},
        {"unit 6 is not this server", Read(3, 10, 1, 6), {}},
    };
    // The case description is streamed into the failure message so a broken case is named.
    for (const Case& c : cases)
        EXPECT_EQ(s.Ask(c.q), c.a) << c.what;
}

TEST(ModbusServer, IdentificationDefaultsAndTheApplicationsTexts)
{
    Server s;
    // Read Device Identification (function 43, MEI type 14), read code 1 from object 1.
    Bytes a = s.Ask({7, 43, 14, 1, 1});
    // Answer head: MEI type, read code, conformity level, more-follows 0, next object 0, two
    // objects; then object 1 with length 2 and text "T5", then object 2 with length 10.
    const Bytes head = {7, 43, 14, 1, 1, 0, 0, 2, 1, 2, 'T', '5', 2, 10};
    ASSERT_GE(a.size(), head.size());
    EXPECT_EQ(Bytes(a.begin(), a.begin() + head.size()), head);
    EXPECT_EQ(std::string(a.begin() + head.size(), a.end()), "9.1.161102");
    // Starting at object 0 the basic read returns three objects, so a[7] is the object count and
    // a[8] the first object's id.
    a = s.Ask({7, 43, 14, 1, 0});
    EXPECT_EQ(a[7], 3);
    EXPECT_EQ(a[8], 0);  // the vendor first

    const uint16_t objects[] = {1, 0x1234, 3};
    const std::string longText(60, 'x');
    // Sets the vendor, the product, a 60-character revision and three words of application
    // objects; the longer text is cut when served.
    T5MBSrv_SetDevIdent("ACME", "P", longText.c_str(), objects, 3);
    // Read code 4 asks for one object: 0x81 comes back with conformity 0x83 and two bytes 0x12
    // 0x34 from the second word of the objects array.
    EXPECT_EQ(s.Ask({7, 43, 14, 4, 0x81}), (Bytes {7, 43, 14, 4, 0x83, 0, 0, 1, 0x81, 2, 0x12, 0x34}));
    // Object 2 is read alone; a[9] is its length byte after the 9-byte head, 51 instead of the 60
    // characters passed.
    a = s.Ask({7, 43, 14, 1, 2});
    EXPECT_EQ(a[9], 51);  // the text cut to 51 characters
    // Closing Modbus clears the application's objects, so object 0x81 then reads as two zero bytes
    // while its entry is still answered.
    T5MB_Close(s.app.db());
    EXPECT_EQ(s.Ask({7, 43, 14, 4, 0x81}), (Bytes {7, 43, 14, 4, 0x83, 0, 0, 1, 0x81, 2, 0, 0}));
}

TEST(ModbusServer, TcpFramingEchoesTheTransactionAndTrustsOnlyWhatArrived)
{
    Server s;
    s.SetInt("hr0", 9);
    s.Cycle();
    // MBAP head: transaction 0x0007, protocol 0, length 6 (unit plus a 5-byte PDU), then the read
    // of register 10.
    Bytes q = {0, 7, 0, 0, 0, 6, 7, 3, 0, 10, 0, 1};
    // The answer keeps the transaction and protocol and sets the length to 5: unit, function, byte
    // count and two data bytes.
    EXPECT_EQ(s.Ask(q, 1), (Bytes {0, 7, 0, 0, 0, 5, 7, 3, 2, 0, 9}));
    // Unit 0 is this server too over TCP, and answered.
    q[6] = 0;
    // The unit byte of the request is echoed as received, 0 here instead of 7.
    EXPECT_EQ(s.Ask(q, 1), (Bytes {0, 7, 0, 0, 0, 5, 0, 3, 2, 0, 9}));
    // A head announcing more than arrived: the request is what arrived (its count cut off).
    const Bytes cut = {0, 8, 0, 0, 0, 200, 7, 3, 0, 10};
    EXPECT_EQ(s.Ask(cut, 1), (Bytes {0, 8, 0, 0, 0, 3, 7, 0x83, 3}));
    // A head whose PDU is only the unit byte, without a function, gets no answer at all.
    EXPECT_EQ(s.Ask({0, 9, 0, 0, 0, 1, 7}, 1), Bytes {});
    // Without TCP framing a broadcast is served but not answered.
    EXPECT_EQ(s.Ask({0, 6, 0, 12, 0, 42}), Bytes {});
    s.Cycle();
    EXPECT_EQ(s.Ask(Read(3, 12, 1)), (Bytes {7, 3, 2, 0, 42}));
}

// Drives the tool server's Modbus path through a communication slot instead of T5MB_Serve, to
// check that an application whose status carries T5FLAG_ERR sends nothing.
TEST(ModbusServer, TheToolServerSendsNothingForAnApplicationInErrorState)
{
    Server s;
    s.SetInt("hr0", 9);
    s.Cycle();
    // A Modbus/TCP question complete in a TCP place of the tool server, whose answer buffer still
    // holds the previous answer.
    T5CommServer server {};
    // A slot prepared by hand as a used, TCP, complete question; socket -1 keeps the serve call
    // from touching a real connection.
    T5CommSlot& place = server.place[0];
    const Bytes q = {0, 7, 0, 0, 0, 6, 7, 3, 0, 10, 0, 1};
    std::memcpy(place.question, q.data(), q.size());
    place.received = static_cast<uint16_t>(q.size());
    place.number = 1;
    place.flags = T5CSF_USED | T5CSF_TCP | T5CSF_COMPLETE;
    place.socket = -1;
    // With a healthy application the answer is written into the slot and the slot marked pending,
    // the same bytes as the TCP framing test.
    T5Def_ServeModbusRequest(&server, s.app.db(), T5CSRQ_MODBUSTCP, 1);
    ASSERT_TRUE(place.flags & T5CSF_PENDING);
    EXPECT_EQ(Bytes(place.answer, place.answer + place.answerLength), (Bytes {0, 7, 0, 0, 0, 5, 7, 3, 2, 0, 9}));
    // Clearing the pending flag and lengths while leaving the old answer bytes in the buffer lets
    // the next call show that nothing new is queued.
    place.flags &= ~T5CSF_PENDING;
    place.toSend = place.answerLength = 0;

    // With the error flag set neither the slot path nor T5VM_ServeModbus produces an answer; the
    // flag is cleared afterwards so later use of the database is unaffected.
    T5_Status(s.app.db())->flags |= T5FLAG_ERR;
    T5Def_ServeModbusRequest(&server, s.app.db(), T5CSRQ_MODBUSTCP, 1);
    EXPECT_FALSE(place.flags & T5CSF_PENDING);
    EXPECT_EQ(place.toSend, 0);
    // A direct call with the serial request kind and the PDU part of the question must also return
    // 0 bytes.
    EXPECT_EQ(T5VM_ServeModbus(s.app.db(), T5CSRQ_MODBUSSER, q.data() + 6, 6, place.answer), 0);
    T5_Status(s.app.db())->flags &= ~T5FLAG_ERR;
}

TEST(ModbusExchange, MasksWordOrdersScalingStringsAndForcedVariables)
{
    Server s;
    s.app.SetByte("flag2", 1);
    s.SetReal("f32", 1.5f);
    s.SetReal("f32lo", 1.5f);
    s.SetInt("scaled", 123);
    // hrbit is mapped with mask 0x00F0, so only bits 4 to 7 of 0x1234 are served: 0x1234 & 0x00F0
    // gives 0x0030.
    s.app.Set<uint16_t>("hrbit", T5SEG_DATA16, 0x1234);
    s.Cycle();
    // 1.5f = 0x3FC00000
    EXPECT_EQ(s.Ask(Read(3, 12, 7)),
              (Bytes {7, 3, 14, 0x00, 0x30, 0x00, 0x04, 0x3F, 0xC0, 0, 0, 0, 0, 0x3F, 0xC0, 0x04, 0xD3}));
    // flag2 maps to the bit of mask 0x0004 in register 13; clearing the variable clears that bit,
    // so the register then reads 0.
    s.app.SetByte("flag2", 0);
    s.Cycle();
    EXPECT_EQ(s.Ask(Read(3, 13, 1)), (Bytes {7, 3, 2, 0, 0}));

    // Registers 14 to 18 written in one request: 0x4020 0x0000 is 2.5f for f32 in high-word-first
    // order, 0x0000 0x4020 the same value for f32lo in low-word-first order, and 0x04D3 (1235) for
    // scaled, which becomes (1235 - 5) / 10 = 123.
    EXPECT_EQ(s.Ask({7, 16, 0, 14, 0, 5, 10, 0x40, 0x20, 0, 0, 0, 0, 0x40, 0x20, 0x04, 0xD3}),
              (Bytes {7, 16, 0, 14, 0, 5}));
    // Four registers at 19 carry eight bytes; the text stops at the zero byte, so the trailing
    // "zz" never reaches the string.
    EXPECT_EQ(s.Ask({7, 16, 0, 19, 0, 4, 8, 'H', 'e', 'l', 'l', 'o', 0, 'z', 'z'}), (Bytes {7, 16, 0, 19, 0, 4}));
    s.Cycle();
    EXPECT_FLOAT_EQ(s.app.Real("f32"), 2.5f);
    EXPECT_FLOAT_EQ(s.app.Real("f32lo"), 2.5f);
    EXPECT_EQ(s.app.Int("scaled"), 123);
    EXPECT_EQ(s.app.Str("text"), "Hello");

    // A forced variable keeps its value whatever a master writes.
    const uint32_t idx = s.app.Index("forced");
    // Setting the DATA16 lock flag of the variable's index marks it as forced; the master's write
    // of 5 is still answered but does not replace 77.
    T5_Seg(s.app.db(), T5SEG_LOCKFLAGS)[idx] |= T5LOCK_DATA16;
    s.SetInt("forced", 77);
    EXPECT_EQ(s.Ask({7, 6, 0, 23, 0, 5}), (Bytes {7, 6, 0, 23, 0, 5}));
    s.Cycle();
    EXPECT_EQ(s.app.Int("forced"), 77);
}

// The scaled mapping computes value x 10 + 5 and holds the result within a register's range
// instead of wrapping.
TEST(ModbusExchange, ScaledValuesBeyondARegisterSaturate)
{
    Server s;
    struct Case {
        int16_t value;
        uint16_t reg;  // value x 10 + 5, held within 0 and 65535
    };
    // 32767 x 10 + 5 = 327675 is above 65535 and gives 0xFFFF; -32768 x 10 + 5 and -1 x 10 + 5 =
    // -5 are negative and give 0.
    const Case cases[] = {{123, 1235}, {32767, 0xFFFF}, {-32768, 0}, {-1, 0}};
    for (const Case& c : cases) {
        s.SetInt("scaled", c.value);
        s.Cycle();
        // Register 18 is offset 8 of the table starting at 10, where scaled is mapped; the answer
        // is unit, function, count and two data bytes, hence 5 bytes.
        const Bytes a = s.Ask(Read(3, 18, 1));
        ASSERT_EQ(a.size(), 5u);
        EXPECT_EQ(GetBe16(&a[3]), c.reg) << c.value;
    }
}

namespace {

// The remote TCP server is the second server record, index 1.
T5ModbusServer* Remote(Server& s) { return T5MB_Server(s.app.db(), 1); }
// Requests are indexed in the order their records are kept, not by their ids; index 4 is the first
// request of the remote server (id 10).
T5ModbusRequest* Req(Server& s, int n) { return T5MB_Request(s.app.db(), static_cast<uint32_t>(n)); }

}  // namespace

// T5MB_ExchangeClientOnly and T5MB_ExchangeServerOnly each do one half of T5MB_Exchange; this test
// checks that neither half leaks into the other.
TEST(ModbusExchange, OnlyTheClientsOrOnlyTheServersMappings)
{
    Server s;
    T5VmDb* db = s.app.db();
    // Mapping kind 6 of request 10 copies the request's good count into the variable "good".
    T5ModbusRequest* client = Req(s, 4);  // request 10 of the remote server: good -> "good"
    ASSERT_NE(client, nullptr);
    ASSERT_FALSE(client->local);
    s.SetInt("hr0", 1234);
    client->good = 5;
    // The client half copies the count but leaves the server table alone, so register 10 still
    // reads 0 although hr0 is 1234.
    EXPECT_EQ(T5MB_ExchangeClientOnly(db), 0);
    EXPECT_EQ(s.app.Int("good"), 5);
    EXPECT_EQ(s.Ask(Read(3, 10, 1)), (Bytes {7, 3, 2, 0, 0}));

    client->good = 6;
    // The server half fills the table with hr0 and does not copy the new count of 6.
    EXPECT_EQ(T5MB_ExchangeServerOnly(db), 0);
    EXPECT_EQ(s.app.Int("good"), 5);
    EXPECT_EQ(s.Ask(Read(3, 10, 1)), (Bytes {7, 3, 2, 0x04, 0xD2}));
    // A master's write reaches the variable through the servers' exchange alone.
    EXPECT_EQ(s.Ask({7, 6, 0, 10, 0, 42}), (Bytes {7, 6, 0, 10, 0, 42}));
    // A master's write is held until the server half runs; the client half leaves hr0 at 1234.
    EXPECT_EQ(T5MB_ExchangeClientOnly(db), 0);
    EXPECT_EQ(s.app.Int("hr0"), 1234);
    EXPECT_EQ(T5MB_ExchangeServerOnly(db), 0);
    EXPECT_EQ(s.app.Int("hr0"), 42);
    // The full exchange runs the client half too, so the count of 6 finally reaches "good".
    EXPECT_EQ(T5MB_Exchange(db), 0);
    EXPECT_EQ(s.app.Int("good"), 6);
}

TEST(ModbusClient, AsciiDigitsOfNibblesBothWays)
{
    // Every value 0 to 15 maps to an uppercase hex digit, and parsing takes both cases back to the
    // value.
    for (uint8_t v = 0; v < 16; ++v) {
        const uint8_t digit = _FmtNibble(v);
        EXPECT_EQ(digit, "0123456789ABCDEF"[v]);
        EXPECT_EQ(_ParseNibble(digit), v);
        EXPECT_EQ(_ParseNibble(static_cast<uint8_t>(std::tolower(digit))), v);
    }
    // Out-of-range nibbles give 255 instead of a digit; 0x3A is the byte just past 9's range in a
    // naive add.
    for (const uint8_t v : std::initializer_list<uint8_t> {16, 17, 0x3A, 0xFF})
        EXPECT_EQ(_FmtNibble(v), 255) << int(v);
    // The refused characters sit just outside the digit and letter ranges: '/' before '0', ':'
    // after '9', '@' before 'A', 'G' and 'g' after 'F' and 'f'.
    for (const uint8_t c : std::initializer_list<uint8_t> {'G', 'g', ':', '/', '@', ' ', 0, 0xFF})
        EXPECT_EQ(_ParseNibble(c), 255) << int(c);
}

TEST(ModbusClient, FramesOfEachTransport)
{
    Server s;
    T5ModbusServer* r = Remote(s);
    ASSERT_NE(r, nullptr);
    T5VmDb* db = s.app.db();
    // Requests 4, 5 and 6 of the block belong to the remote server.
    r->transaction = 1999;
    // A TCP frame of request 10: MBAP head with length 6, unit 1, function 3, start 0, count 4.
    T5MBFram_Build(r, T5MBT_TCP, 1, db, Req(s, 4));
    EXPECT_EQ(Bytes(r->frame, r->frame + r->frameLength), (Bytes {0x07, 0xD0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 4}));
    T5MBFram_Build(r, T5MBT_TCP, 1, db, Req(s, 4));
    EXPECT_EQ(r->transaction, 1);
    // Building the frame also arms the server's timeout from the request's 500.
    EXPECT_EQ(r->timeout, 500u);

    // Request 11 writes coil 9 with function 5; a data byte of 1 becomes the value 0xFF00.
    T5MB_Data(db, Req(s, 5))[0] = 1;
    T5MBFram_Build(r, T5MBT_SERIAL, 1, db, Req(s, 5));
    EXPECT_EQ(Bytes(r->frame + 1, r->frame + 6), (Bytes {5, 0, 9, 0xFF, 0}));
    // The RTU frame ends with the CRC of its first six bytes, low byte first.
    const uint16_t crc = T5Tools_Crc16(r->frame, 6);
    EXPECT_EQ(r->frame[6], uint8_t(crc));
    EXPECT_EQ(r->frame[7], uint8_t(crc >> 8));

    // The binary RTU frame of the 4-register read is 8 bytes: unit, 5 PDU bytes and 2 CRC bytes.
    T5MBFram_Build(r, T5MBT_SERIAL, 1, db, Req(s, 4));
    EXPECT_EQ(r->frameLength, 8);
    int sv[2];
    // A pipe stands in for the serial line; the port writes to its write end and the test reads
    // the other end.
    ASSERT_EQ(pipe(sv), 0);
    T5SerialPort port {sv[1]};
    uint32_t ascii = T5MBA_ASCII;
    // The ASCII sender returns the binary frame length, 8, while the line it writes is longer.
    EXPECT_EQ(T5SerialAsc_Send(&port, &ascii, r->frameLength, r->frame), 8u);
    char line[64] = {};
    const ssize_t got = read(sv[0], line, sizeof line - 1);
    // The LRC is the two's complement of the byte sum: 01+03+00+00+00+04 = 8, and 0x100 - 8 =
    // 0xF8.
    EXPECT_EQ(std::string(line, got > 0 ? got : 0), ":010300000004F8\r\n");
    close(sv[0]);
    close(sv[1]);
}

TEST(ModbusClient, AnswersAreCheckedAndCopiedWithinTheirBounds)
{
    Server s;
    T5ModbusServer* r = Remote(s);
    T5VmDb* db = s.app.db();
    T5ModbusRequest* q = Req(s, 4);
    uint8_t* data = T5MB_Data(db, q);
    // Places a received frame in the server record (appending a CRC for serial) and lets
    // T5MBFram_Extract check it and copy the data for request 10.
    auto answer = [&](uint16_t transport, Bytes a) {
        if (transport == T5MBT_SERIAL) {
            const uint16_t crc = T5Tools_Crc16(a.data(), static_cast<uint32_t>(a.size()));
            a.push_back(uint8_t(crc));
            a.push_back(uint8_t(crc >> 8));
        }
        std::memcpy(r->frame, a.data(), a.size());
        r->done = static_cast<uint16_t>(a.size());
        r->error = 0;
        T5MBFram_Extract(r, transport, 1, db, q);
    };
    // Four registers 1 to 4; data+6 is the fourth register in the request's 8-byte data area.
    answer(T5MBT_SERIAL, {1, 3, 8, 0, 1, 0, 2, 0, 3, 0, 4});
    EXPECT_EQ(q->error, 0);
    EXPECT_EQ(T5_Rd16(data + 6), 4);

    struct Case {
        const char* what;
        uint16_t transport;
        Bytes frame;
        uint16_t error;
    };
    // An exception answer sets the error to its exception code (2); a unit or function that does
    // not match the request, or a head with no PDU, gives 130, and each case leaves the request in
    // the error state.
    const Case cases[] = {
        {"an exception", T5MBT_TCP, {0, 1, 0, 0, 0, 3, 1, 0x83, 2}, 2},
        {"another unit", T5MBT_TCP, {0, 1, 0, 0, 0, 5, 2, 3, 2, 0, 9}, 130},
        {"another function", T5MBT_TCP, {0, 1, 0, 0, 0, 5, 1, 4, 2, 0, 9}, 130},
        {"a head without a PDU", T5MBT_TCP, {0, 1, 0, 0, 0, 1, 1}, 130},
    };
    for (const Case& c : cases) {
        answer(c.transport, c.frame);
        EXPECT_EQ(q->error, c.error) << c.what;
        EXPECT_EQ(q->state, T5MBS_ERROR) << c.what;
    }
    // A wrong CRC leaves the data as they were.
    Bytes bad = {1, 3, 2, 0x12, 0x34, 0, 0};
    std::memcpy(r->frame, bad.data(), bad.size());
    r->done = static_cast<uint16_t>(bad.size());
    T5MBFram_Extract(r, T5MBT_SERIAL, 1, db, q);
    EXPECT_EQ(q->error, 129);
    EXPECT_EQ(T5_Rd16(data), 1);
    // A byte count beyond the data area copies only the area (8 bytes).
    Bytes big = {0, 1, 0, 0, 0, 23, 1, 3, 20};
    for (int k = 0; k < 20; ++k)
        big.push_back(0x77);
    // The two bytes after the area are marked first so that an overrun into the next area would
    // show.
    std::memset(data + 8, 0xEE, 2);
    answer(T5MBT_TCP, big);
    EXPECT_EQ(q->error, 0);
    EXPECT_EQ(T5_Rd16(data + 6), 0x7777);
    EXPECT_EQ(data[8], 0xEE);  // the next area is untouched
}

TEST(ModbusConfig, RequestsBeyondTheirDataOrTheFrameAreSkipped)
{
    // Only request 4 is kept: request 1 asks 126 registers, more than a read may, request 2 asks
    // 10 registers (20 bytes) for 8 bytes of data, request 3 writes 124 registers in one frame,
    // and request 5 names server 9, which does not exist.
    App app(R"(
.app MB
.var INT v
.mbserver 1 502 "127.0.0.1"
.mbrequest 1 1 1 1 100 3 0 126 1 500 252
.mbrequest 2 1 1 1 100 3 0 10 1 500 8
.mbrequest 3 1 1 1 100 16 0 124 1 500 248
.mbrequest 4 1 1 1 100 1 0 20 1 500 3
.mbrequest 5 9 1 1 100 1 0 20 1 500 3
.mbmap 4 19 v 0
.mbmap 2 0 v 0
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5ModbusBlock* b = T5MB_Block(app.db());
    ASSERT_NE(b, nullptr);
    // Skipped requests are not counted, while their mappings still are.
    EXPECT_EQ(b->nRequests, 1);  // only request 4 fits its data and has a server
    EXPECT_EQ(b->nMappings, 2);
    T5MBRequestDef d;
    ASSERT_TRUE(T5MB_RequestDef(app.db(), T5MB_Request(app.db(), 0), &d));
    EXPECT_EQ(d.id, 4);
    auto* m = static_cast<T5ModbusMapping*>(T5_DbPtr(app.db(), b->mappings));
    EXPECT_NE(m[0].variable, 0u);
    // Bit 19 of a bit request falls in byte 2 (19 / 8) at bit 3 (19 % 8), so the mask is 1 << 3 =
    // 0x08.
    EXPECT_EQ(m[0].offset, 2);
    EXPECT_EQ(m[0].mask, 0x08);
    // The mapping of skipped request 2 keeps a request reference of 0 instead of pointing at a
    // request record.
    EXPECT_EQ(m[1].request, 0u);  // its request was skipped
}

TEST(ModbusConfig, SizingCountsLocalTablesTwiceWhateverTheOrder)
{
    App app(R"(
.app MB
.mbrequest 1 1 1 0 0 3 0 100 1 0 200
.mbserver 1 1 "late" local
.mbreserve 64
.program main
    END
)");
    T5DbTable dir[T5SEG_COUNT];
    // T5VM_GetDBSize computes segment sizes from the code alone, before any build, so the
    // request's local table must count even though its server record comes after it.
    ASSERT_EQ(T5VM_GetDBSize(app.Code(), dir), 0);
    // The expected bytes sum to 804 and are rounded up to a multiple of 8: (804 + 7) / 8 * 8 =
    // 808.
    EXPECT_EQ(T5_SegBytes(dir[T5SEG_MODBUS]), (36u + 40 + 400 + 328 + 7) / 8 * 8);
    ASSERT_EQ(app.Build(), 0);
    EXPECT_EQ(T5MB_Block(app.db())->nRequests, 1);
}

TEST(ModbusConfig, RecordsAreReadWithinTheCode)
{
    App app(R"(
.app MB
.mbserver 1 1 "plant" local
.program main
    END
)");
    std::vector<uint8_t>& code = app.Bytes();
    const T5Code c {code.data(), static_cast<uint32_t>(code.size())};
    // Finds the Modbus client configuration section inside the code bytes.
    const uint8_t* sec = T5VMCode_MBClientConfig(&c);
    ASSERT_NE(sec, nullptr);
    // The end mark becomes a record size that runs past the code.
    const size_t end = static_cast<size_t>(sec - code.data()) + 8 + GetLe16(sec + 8);
    // Writing 0xFF 0x7F there makes a record size of 0x7FFF that reaches beyond the code; the
    // build must still succeed and keep the one valid server record.
    code[end] = 0xFF;
    code[end + 1] = 0x7F;
    // The code bytes were changed in place, so the application is bound again to the new bytes
    // before building.
    app.Rebind();
    ASSERT_EQ(app.Build(), 0);
    EXPECT_EQ(T5MB_Block(app.db())->nServers, 1);
}

// Checks that STF 218, given the ok flag, three strings and an INT array, sets the identification
// that function 43 serves.
TEST(ModbusServer, TheApplicationSetsItsIdentificationWithMbslaveident)
{
    App app(R"(
.app ID
.var BOOL ok
.var STRING(20) vend = "ACME"
.var STRING(20) prod = ""
.var STRING(20) rev = "2.0"
.var INT data[3] = [1, 0x1234, 3]
.mbserver 1 7 "plant" local
.mbrequest 1 1 7 0 0 3 0 1 1 0 2
.program main
    STF 218, [ok, vend, prod, rev, data]
    END
)");
    // The identification comes from the program's STF call, so a cycle must run after T5MB_Open
    // before the objects are read.
    ASSERT_EQ(app.Build(), 0);
    T5MB_Open(app.db());
    T5Def_Cycle(app.db(), 1000, nullptr);
    EXPECT_EQ(app.Byte("ok"), 1);
    const Bytes q = {7, 43, 14, 4, 0x81};
    uint8_t out[T5MB_ANSWER_MAX];
    int n = T5MB_Serve(app.db(), q.data(), 5, out, 0);
    EXPECT_EQ(Bytes(out, out + n), (Bytes {7, 43, 14, 4, 0x83, 0, 0, 1, 0x81, 2, 0x12, 0x34}));
    // An empty product keeps its default.
    const Bytes all = {7, 43, 14, 1, 0};
    n = T5MB_Serve(app.db(), all.data(), 5, out, 0);
    const std::string text(out, out + n);
    EXPECT_NE(text.find("ACME"), std::string::npos);
    EXPECT_NE(text.find("T5"), std::string::npos);
    EXPECT_NE(text.find("2.0"), std::string::npos);
    T5MB_Close(app.db());
}

// --- the Modbus blocks, called directly with the indexes of their pins ---

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iec/blocks/t5vmstfb.h"
#include "iec/vm/t5vmfbl.h"

namespace {

// Variables shared by the block tests: DINT and BOOL pins, a timeout, two strings used as host,
// settings or data, an INT array and a byte buffer, plus a local server of unit 5 serving hr0 at
// register 0.
constexpr const char* kBlockApp = R"(
.app MBB
.var BOOL run
.var BOOL send
.var BOOL rtu
.var BOOL open
.var BOOL done
.var DINT port
.var DINT station
.var DINT slave
.var DINT fn
.var DINT raddr
.var DINT rcount
.var DINT waddr
.var DINT wcount
.var DINT err
.var TIME tmo
.var STRING(20) host = "127.0.0.1"
.var STRING(20) name = ""
.var INT arr[10]
.var USINT raw[10]
.var INT hr0
.mbserver 1 5 "plant" local
.mbrequest 1 1 5 0 0 3 0 10 1 0 20
.mbmap 1 0 hr0 0
.program main
    END
)";

// Fixture for calling a function block's handler directly with pin indexes instead of running a
// program.
struct Blocks {
    App app {kBlockApp};
    // Zeroed instance memory for the blocks under test, sized in 64-bit words so any instance
    // layout is aligned.
    std::vector<uint64_t> inst = std::vector<uint64_t>(20264 / 8 + 1);
    Blocks()
    {
        EXPECT_EQ(app.Build(), 0);
        // A fixed stamp gives the blocks a known time base.
        app.st()->stamp = 1000;
    }
    // Pins are passed as variable indexes; the handlers read and write the variables through these
    // indexes.
    uint16_t I(const char* n) { return static_cast<uint16_t>(app.Index(n)); }
    int32_t Call(T5BlockHandler h, const std::vector<uint16_t>& args, uint16_t cmd = T5FBCMD_EXECUTE)
    {
        // Runs one command of a block: INITINSTANCE before use, EXECUTE for each call, HOTRESTART
        // and EXITINSTANCE where tested.
        return h(cmd, app.db(), nullptr, inst.data(), args.data());
    }
    void SetDint(const char* n, int32_t v) { app.SetDint(n, v); }
};

// Binds a socket of the given type to port 0 on loopback so the system picks a port, reads that
// port, then closes the socket and returns the number for the block to bind.
uint16_t FreePort(int type)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A loopback address of the given port, network byte order.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Calls `step` until `done` holds, at most a bounded number of times with short pauses.
template <class Step, class Done>
bool Until(Step step, Done done, int limit = 2000)
{
    // Each pass takes the step first and then tests, so the condition sees the effect of the call
    // just made; 2000 passes with a 1 ms pause give roughly two seconds or more.
    for (int k = 0; k < limit; ++k) {
        step();
        if (done())
            return true;
        usleep(1000);
    }
    return false;
}

}  // namespace

TEST(ModbusBlocks, UdpSlaveAnswersInEitherFramingFromTheApplicationsServer)
{
    Blocks b;
    // 321 is 0x0141, the two data bytes both expected answers carry.
    b.app.Set<int16_t>("hr0", T5SEG_DATA16, 321);
    // The exchange copies hr0 into the local server's table before any request arrives.
    T5MB_Exchange(b.app.db());
    const uint16_t port = FreePort(SOCK_DGRAM);
    b.SetDint("port", port);
    b.SetDint("station", 5);
    b.app.SetByte("run", 1);
    // Pins of the UDP slave: run, port, station, RTU framing flag and the open output.
    const std::vector<uint16_t> args = {b.I("run"), b.I("port"), b.I("station"), b.I("rtu"), b.I("open")};
    b.Call(T5stfb_MBSLAVEUDP, args, T5FBCMD_INITINSTANCE);
    b.Call(T5stfb_MBSLAVEUDP, args);
    ASSERT_EQ(b.app.Byte("open"), 1);

    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv {2, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in to = Loopback(port);
    struct Case {
        bool rtu;
        Bytes request, answer;
    };
    // The same read of register 0 as an RTU frame with its CRC, low byte first, and the RTU answer
    // built the same way.
    Bytes rtuReq = {5, 3, 0, 0, 0, 1};
    const uint16_t crc = T5Tools_Crc16(rtuReq.data(), 6);
    rtuReq.push_back(uint8_t(crc));
    rtuReq.push_back(uint8_t(crc >> 8));
    Bytes rtuAns = {5, 3, 2, 0x01, 0x41};
    const uint16_t acrc = T5Tools_Crc16(rtuAns.data(), 5);
    rtuAns.push_back(uint8_t(acrc));
    rtuAns.push_back(uint8_t(acrc >> 8));
    const Case cases[] = {
        {false, {0x54, 0x35, 0, 0, 0, 6, 5, 3, 0, 0, 0, 1}, {0x54, 0x35, 0, 0, 0, 5, 5, 3, 2, 0x01, 0x41}},
        {true, rtuReq, rtuAns},
    };
    // The framing pin is switched per case before sending, so one open socket serves both.
    for (const Case& c : cases) {
        b.app.SetByte("rtu", c.rtu);
        sendto(peer, c.request.data(), c.request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        uint8_t in[300];
        ssize_t n = -1;
        ASSERT_TRUE(Until([&] { b.Call(T5stfb_MBSLAVEUDP, args); },
                          [&] { return (n = recv(peer, in, sizeof in, MSG_DONTWAIT)) > 0; }));
        EXPECT_EQ(Bytes(in, in + n), c.answer);
    }
    // A hot start from an image forgets the socket without closing it; run reopens it.
    b.app.st()->options &= ~T5OPT_CHANGE;
    // The first int of the instance holds the socket descriptor; it is kept here so the test can
    // close it itself.
    const int kept = *reinterpret_cast<int*>(b.inst.data());
    b.Call(T5stfb_MBSLAVEUDP, args, T5FBCMD_HOTRESTART);
    EXPECT_EQ(*reinterpret_cast<int*>(b.inst.data()), -1);
    close(kept);  // the stop of the application closed it
    // With run still true, the next call opens a new socket.
    b.Call(T5stfb_MBSLAVEUDP, args);
    EXPECT_EQ(b.app.Byte("open"), 1);
    b.app.SetByte("run", 0);
    // Run false closes the socket and clears open.
    b.Call(T5stfb_MBSLAVEUDP, args);
    EXPECT_EQ(b.app.Byte("open"), 0);
    close(peer);
}

TEST(ModbusBlocks, TcpSlaveKeepsEveryTransactionIdAndServesModbusOnly)
{
    Blocks b;
    b.app.Set<int16_t>("hr0", T5SEG_DATA16, 7);
    T5MB_Exchange(b.app.db());
    const uint16_t port = FreePort(SOCK_STREAM);
    b.SetDint("port", port);
    b.SetDint("station", 5);
    b.app.SetByte("run", 1);
    // Pins of the TCP slave: run, port, station, name and open.
    const std::vector<uint16_t> args = {b.I("run"), b.I("port"), b.I("station"), b.I("name"), b.I("open")};
    b.Call(T5stfb_MBSLAVETCPEX, args, T5FBCMD_INITINSTANCE);
    b.Call(T5stfb_MBSLAVETCPEX, args);
    ASSERT_EQ(b.app.Byte("open"), 1);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = Loopback(port);
    ASSERT_EQ(connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    struct Case {
        const char* what;
        Bytes request, answer;
    };
    // Function 16 with 127 registers, more than the server takes, and a write of register 0 in its
    // data where a reader that dropped the head alone would find a head; a read after it.
    Bytes tooLong = {0, 9, 0, 0, 0x01, 0x05, 5, 16, 0, 0, 0, 127, 254};
    // At offset 6 + 7 + 126, inside the claimed data, a complete write of 0x6666 to register 0 is
    // planted.
    tooLong.resize(6 + 7 + 126, 0);
    tooLong.insert(tooLong.end(), {0, 66, 0, 0, 0, 6, 5, 6, 0, 0, 0x66, 0x66});
    // Padding to 6 + 261 bytes gives the frame its full announced length, so the read after it
    // starts at a head boundary.
    tooLong.resize(6 + 261, 0);
    tooLong.insert(tooLong.end(), {0, 3, 0, 0, 0, 6, 5, 3, 0, 0, 0, 1});
    // Each case's answer keeps the request's transaction even where its first two bytes resemble
    // other protocols' marks; the unit-6 case sends two requests in one segment and only the
    // second, for unit 5, is answered.
    const Case cases[] = {
        {"a transaction that reads like a tool frame", {0x54, 0x35, 0, 0, 0, 6, 5, 3, 0, 0, 0, 1},
         {0x54, 0x35, 0, 0, 0, 5, 5, 3, 2, 0, 7}},
        {"a frame too long is skipped with the write it hides; the read after it is answered", tooLong,
         {0, 3, 0, 0, 0, 5, 5, 3, 2, 0, 7}},
        {"a transaction that reads like the hand-back", {0x48, 0x52, 0, 0, 0, 6, 0, 3, 0, 0, 0, 1},
         {0x48, 0x52, 0, 0, 0, 5, 0, 3, 2, 0, 7}},
        {"another unit gets nothing; the next request is answered",
         {0, 1, 0, 0, 0, 6, 6, 3, 0, 0, 0, 1, 0, 2, 0, 0, 0, 6, 5, 3, 0, 0, 0, 1},
         {0, 2, 0, 0, 0, 5, 5, 3, 2, 0, 7}},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(send(c, k.request.data(), k.request.size(), 0), static_cast<ssize_t>(k.request.size()));
        uint8_t in[300];
        ssize_t n = -1;
        EXPECT_TRUE(Until([&] { b.Call(T5stfb_MBSLAVETCPEX, args); },
                          [&] { return (n = recv(c, in, sizeof in, MSG_DONTWAIT)) > 0; }))
            << k.what;
        EXPECT_EQ(Bytes(in, in + (n > 0 ? n : 0)), k.answer) << k.what;
    }
    // After the exchange hr0 is still 7, so the write hidden inside the skipped frame never took
    // effect.
    T5MB_Exchange(b.app.db());
    EXPECT_EQ(b.app.Int("hr0"), 7);
    close(c);
    b.app.SetByte("run", 0);
    b.Call(T5stfb_MBSLAVETCPEX, args);
    EXPECT_EQ(b.app.Byte("open"), 0);
}

TEST(ModbusBlocks, TcpMasterReadsChecksItsArgumentsAndBoundsTheAnswer)
{
    Blocks b;
    const int lis = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A plain listening socket stands in for the server; the block connects to it as client.
    listen(lis, 1);
    socklen_t len = sizeof a;
    getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len);
    b.SetDint("port", ntohs(a.sin_port));
    b.SetDint("slave", 1);
    b.SetDint("fn", 3);
    b.SetDint("raddr", 1);
    b.SetDint("rcount", 10);
    b.app.Set<uint32_t>("tmo", T5SEG_TIME, 2000);
    // The first word names the element type of the data array; the array pin is followed by its
    // size, 10.
    const std::vector<uint16_t> args = {T5C_INT, b.I("run"), b.I("send"), b.I("slave"), b.I("fn"), b.I("raddr"),
                                        b.I("rcount"), b.I("waddr"), b.I("wcount"), b.I("arr"), 10, b.I("tmo"),
                                        b.I("host"), b.I("port"), b.I("open"), b.I("done"), b.I("err")};
    b.Call(T5stfb_MBMASTERTCP, args, T5FBCMD_INITINSTANCE);
    b.app.SetByte("run", 1);
    int peer = -1;
    // The block connects while run is true; the server side accepts once open is reported.
    ASSERT_TRUE(Until([&] { b.Call(T5stfb_MBMASTERTCP, args); }, [&] { return b.app.Byte("open") == 1; }));
    peer = accept(lis, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    // A rising edge of send starts one exchange.
    b.app.SetByte("send", 1);
    b.Call(T5stfb_MBMASTERTCP, args);
    uint8_t q[64];
    ASSERT_EQ(recv(peer, q, sizeof q, 0), 12);
    // Register address 1 is sent as 0, so the block's addresses count from 1.
    EXPECT_EQ(Bytes(q + 6, q + 12), (Bytes {1, 3, 0, 0, 0, 10}));
    // The answer copies the request's transaction; its length 23 covers unit, function, byte count
    // and 20 bytes of ten registers valued 1 to 10.
    Bytes answer = {q[0], q[1], 0, 0, 0, 23, 1, 3, 20};
    for (int k = 0; k < 10; ++k)
        answer.insert(answer.end(), {0, uint8_t(k + 1)});
    send(peer, answer.data(), answer.size(), 0);
    ASSERT_TRUE(Until([&] { b.Call(T5stfb_MBMASTERTCP, args); }, [&] { return b.app.Byte("done") == 1; }));
    EXPECT_EQ(b.app.Int("arr[9]"), 10);

    // SEND held TRUE sends nothing more; a write of 121 registers is refused unsent.
    b.Call(T5stfb_MBMASTERTCP, args);
    // No second request follows while send stays true; a new exchange needs send to fall and rise
    // again.
    EXPECT_EQ(recv(peer, q, sizeof q, MSG_DONTWAIT), -1);
    b.app.SetByte("send", 0);
    b.Call(T5stfb_MBMASTERTCP, args);
    b.SetDint("fn", 16);
    b.SetDint("waddr", 1);
    b.SetDint("wcount", 121);
    b.app.SetByte("send", 1);
    b.Call(T5stfb_MBMASTERTCP, args);
    // A write of 121 registers is refused with error 204 before anything is sent.
    EXPECT_EQ(b.app.Dint("err"), 204);
    EXPECT_EQ(recv(peer, q, sizeof q, MSG_DONTWAIT), -1);

    // An exception answer; then an answer whose head announces more than the buffer holds is
    // not taken, and the matching answer after it is.
    b.app.SetByte("send", 0);
    b.Call(T5stfb_MBMASTERTCP, args);
    b.SetDint("fn", 3);
    b.app.SetByte("send", 1);
    b.Call(T5stfb_MBMASTERTCP, args);
    ASSERT_EQ(recv(peer, q, sizeof q, 0), 12);
    // An exception answer with code 2 sets err to 2 and leaves done at 0.
    const Bytes exc = {q[0], q[1], 0, 0, 0, 3, 1, 0x83, 2};
    send(peer, exc.data(), exc.size(), 0);
    ASSERT_TRUE(Until([&] { b.Call(T5stfb_MBMASTERTCP, args); }, [&] { return b.app.Dint("err") == 2; }));
    EXPECT_EQ(b.app.Byte("done"), 0);
    b.app.SetByte("send", 0);
    b.Call(T5stfb_MBMASTERTCP, args);
    b.app.SetByte("send", 1);
    b.Call(T5stfb_MBMASTERTCP, args);
    ASSERT_EQ(recv(peer, q, sizeof q, 0), 12);
    // A head announcing 0x1000 bytes, more than the buffer holds, with no PDU behind it; this must
    // not be taken as the answer.
    Bytes big = {q[0], q[1], 0, 0, 0x10, 0x00};
    send(peer, big.data(), big.size(), 0);
    answer[0] = q[0];
    answer[1] = q[1];
    // Byte 10 is the low byte of the first register, so a correct copy makes arr[0] 0x0055.
    answer[10] = 0x55;
    send(peer, answer.data(), answer.size(), 0);
    ASSERT_TRUE(Until([&] { b.Call(T5stfb_MBMASTERTCP, args); }, [&] { return b.app.Byte("done") == 1; }));
    EXPECT_EQ(b.app.Int("arr[0]"), 0x0055);
    close(peer);
    close(lis);
    b.Call(T5stfb_MBMASTERTCP, args, T5FBCMD_EXITINSTANCE);
}

TEST(ModbusClient, UdpAnswersOnlyFromTheAddressedServerTimeOutsAndRecovery)
{
    const int srv = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    // Port 0 lets the system choose; the chosen port is read back and written into the
    // application's server line.
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
    // A UDP server on the test's own socket with one read request of one register at a 10 ms
    // period; the timeout of 50 and the retry count set how long silence lasts before error 128.
    const std::string text = std::string(R"(
.app UDPC
.var INT v
.var INT e
.mbserver 1 )") + std::to_string(ntohs(a.sin_port)) + R"( "UDP:127.0.0.1"
.mbrequest 1 1 1 1 10 3 0 1 2 50 2
.mbmap 1 0 v 0
.mbmap 1 0 e 2
.program main
    END
)";
    App app(text);
    ASSERT_EQ(app.Build(), 0);
    T5MB_Open(app.db());
    uint32_t tick = 1000;
    auto cycle = [&] { T5Def_Cycle(app.db(), ++tick, nullptr); };
    // Runs cycles until the client's datagram reaches the test socket, recording the client's
    // address so answers can be sent back to it.
    auto request = [&](sockaddr_in* from) {
        uint8_t q[64];
        socklen_t fl = sizeof *from;
        ssize_t n = -1;
        EXPECT_TRUE(Until(cycle, [&] {
            return (n = recvfrom(srv, q, sizeof q, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &fl)) > 0;
        }));
        return Bytes(q, q + (n > 0 ? n : 0));
    };
    sockaddr_in client {};
    Bytes q = request(&client);
    ASSERT_EQ(q.size(), 12u);
    // A stranger's datagram with the right transaction is not the answer.
    const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    // Correct transaction and a valid answer, sent from another socket: the client must ignore it
    // because it does not come from the server's address.
    const Bytes forged = {q[0], q[1], 0, 0, 0, 5, 1, 3, 2, 0x66, 0x66};
    sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    for (int k = 0; k < 5; ++k)
        cycle();
    // The real answer from the server socket sets v to 0x0102 and leaves no error.
    const Bytes real = {q[0], q[1], 0, 0, 0, 5, 1, 3, 2, 0x01, 0x02};
    sendto(srv, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    ASSERT_TRUE(Until(cycle, [&] { return app.Int("v") == 0x0102; }));
    EXPECT_EQ(app.Int("e"), 0);
    // Silence: retried once (two tries), then error 128; the next answer clears it.
    request(&client);
    request(&client);
    // Any later answer clears the error, as the next good answer shows.
    ASSERT_TRUE(Until(cycle, [&] { return app.Int("e") == 128; }));
    q = request(&client);
    const Bytes again = {q[0], q[1], 0, 0, 0, 5, 1, 3, 2, 0x03, 0x04};
    sendto(srv, again.data(), again.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    ASSERT_TRUE(Until(cycle, [&] { return app.Int("v") == 0x0304; }));
    EXPECT_EQ(app.Int("e"), 0);
    T5MB_Close(app.db());
    close(stranger);
    close(srv);
}

#include "drivers/sci.h"
#include "core/pgm_port.h"

namespace {

// Appends the Modbus CRC of the frame, low byte first.
Bytes WithCrc(Bytes f)
{
    const uint16_t crc = T5Tools_Crc16(f.data(), static_cast<uint32_t>(f.size()));
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

}  // namespace

TEST(ModbusBlocks, RtuSlaveServesItsStationSkipsOthersAndCounts)
{
    Blocks b;
    int ends[2];
    // A non-blocking socket pair is the serial line; the block writes to ends[0] through the
    // programming port's descriptor.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    // Borrowed through the programming port record, so the runtime's serial code reads and writes
    // this socket end.
    sci0_state.FileDes = ends[0];  // the programming port the runtime's serial record borrows
    b.app.Set<int16_t>("hr0", T5SEG_DATA16, 0x1234);
    T5MB_Exchange(b.app.db());
    b.SetDint("station", 5);
    b.app.SetByte("run", 1);
    // run, settings, station, name, open, five counters and the CRC errors: 11 argument words.
    const std::vector<uint16_t> words = {11,          b.I("run"),    b.I("host"),  b.I("station"),
                                         b.I("name"), b.I("open"),   b.I("slave"), b.I("fn"),
                                         b.I("raddr"), b.I("rcount"), b.I("waddr"), b.I("err")};
    // The first word is the argument count; the handler gets a pointer to the pins after it.
    const uint16_t* args = words.data() + 1;
    auto call = [&] { T5stfb_MBSLAVERTUEXD(T5FBCMD_EXECUTE, b.app.db(), nullptr, b.inst.data(), args); };
    T5stfb_MBSLAVERTUEXD(T5FBCMD_INITINSTANCE, b.app.db(), nullptr, b.inst.data(), args);
    call();
    ASSERT_EQ(b.app.Byte("open"), 1);

    // Flipping the last CRC byte makes a frame that must be dropped silently.
    Bytes bad = WithCrc({5, 3, 0, 0, 0, 1});
    bad[7] ^= 0xFF;
    // A damaged read whose third byte would make another station's answer 205 bytes long.
    Bytes badLong = WithCrc({5, 3, 200, 0, 0, 1});
    badLong[6] ^= 0xFF;
    struct Case {
        const char* what;
        Bytes line, answer;
    };
    const Case cases[] = {
        {"a read for this station", WithCrc({5, 3, 0, 0, 0, 1}), WithCrc({5, 3, 2, 0x12, 0x34})},
        {"another station's request and answer, then ours",
         [] {
             Bytes l = WithCrc({6, 3, 0, 0, 0, 1});
             const Bytes a = WithCrc({6, 0x83, 2});
             const Bytes m = WithCrc({5, 6, 0, 1, 0, 9});
             l.insert(l.end(), a.begin(), a.end());
             l.insert(l.end(), m.begin(), m.end());
             return l;
         }(),
         WithCrc({5, 6, 0, 1, 0, 9})},
        {"a broadcast write is served silently", WithCrc({0, 16, 0, 2, 0, 2, 4, 0, 7, 0, 8}), {}},
        {"a read beyond the table", WithCrc({5, 3, 0, 50, 0, 1}), WithCrc({5, 0x83, 2})},
        {"a bad CRC", bad, {}},
        {"a damaged frame with a long answer length", badLong, {}},
        {"the next read after the silence", WithCrc({5, 3, 0, 0, 0, 1}), WithCrc({5, 3, 2, 0x12, 0x34})},
    };
    // Each case writes its bytes, gives the block four calls to read and answer, then reads
    // whatever it sent.
    for (const Case& c : cases) {
        ASSERT_EQ(write(ends[1], c.line.data(), c.line.size()), static_cast<ssize_t>(c.line.size()));
        // Four calls so that frames split across reads or several frames in one write are all
        // processed.
        for (int k = 0; k < 4; ++k)
            call();
        uint8_t in[300];
        const ssize_t n = read(ends[1], in, sizeof in);
        EXPECT_EQ(Bytes(in, in + (n > 0 ? n : 0)), c.answer) << c.what;
    }
    // Frames for 5: the three reads and the write; good requests also station 6's and the
    // broadcast (station 6's exception answer is another station's frame); one exception
    // answer, three normal ones, one broadcast, two CRC errors.
    EXPECT_EQ(b.app.Dint("slave"), 4);
    EXPECT_EQ(b.app.Dint("fn"), 6);
    EXPECT_EQ(b.app.Dint("raddr"), 1);
    EXPECT_EQ(b.app.Dint("rcount"), 3);
    EXPECT_EQ(b.app.Dint("waddr"), 1);
    EXPECT_EQ(b.app.Dint("err"), 2);
    // Register 0 is not among those written (1 by function 6, 2 and 3 by the broadcast), so hr0 is
    // still 0x1234.
    T5MB_Exchange(b.app.db());
    EXPECT_EQ(b.app.Int("hr0"), 0x1234);
    b.app.SetByte("run", 0);
    call();
    EXPECT_EQ(b.app.Byte("open"), 0);
    close(ends[0]);
    close(ends[1]);
}

TEST(SerialBlocks, SerioSendsAtEachCallAndSerioBKeepsWithinItsBuffers)
{
    Blocks b;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    sci0_state.FileDes = ends[0];
    b.app.SetByte("run", 1);
    b.app.SetByte("send", 1);
    // run, send, settings, data; open, received, send error, received data.
    const std::vector<uint16_t> serio = {b.I("run"), b.I("send"), b.I("name"), b.I("host"),
                                         b.I("open"), b.I("done"), b.I("rtu"), b.I("name")};
    // Pins of SERIO, listed above the vector; "host" is the data sent and "name" both the received
    // data and the settings pin.
    T5stfb_SERIO(T5FBCMD_INITINSTANCE, b.app.db(), nullptr, b.inst.data(), serio.data());
    for (int k = 0; k < 3; ++k)
        T5stfb_SERIO(T5FBCMD_EXECUTE, b.app.db(), nullptr, b.inst.data(), serio.data());
    char in[64] = {};
    EXPECT_EQ(read(ends[1], in, sizeof in), 27);
    EXPECT_EQ(std::string(in, 9), "127.0.0.1");
    // Four bytes arriving on the line appear in "name" and set the received flag.
    ASSERT_EQ(write(ends[1], "pong", 4), 4);
    T5stfb_SERIO(T5FBCMD_EXECUTE, b.app.db(), nullptr, b.inst.data(), serio.data());
    EXPECT_EQ(b.app.Byte("done"), 1);
    EXPECT_EQ(b.app.Str("name"), "pong");
    read(ends[1], in, sizeof in);

    // run, settings, send buffer and count, offset, length, receive buffer and count, offset,
    // maximum; open, sent, received.
    std::vector<uint64_t> inst2(1);
    // The raw buffer is used both for sending and receiving with size 10; waddr and wcount are the
    // send offset and length, "slave" the sent count.
    const std::vector<uint16_t> serb = {b.I("run"), b.I("name"), b.I("raw"), 10, b.I("waddr"), b.I("wcount"),
                                        b.I("raw"), 10, b.I("raddr"), b.I("rcount"), b.I("open"), b.I("slave"),
                                        b.I("err")};
    T5stfb_SERIO_B(T5FBCMD_INITINSTANCE, b.app.db(), nullptr, inst2.data(), serb.data());
    struct Case {
        int32_t offset, length;
        int32_t sent;
    };
    // A send goes only if offset and length lie within the 10-byte buffer: 6 + 4 = 10 fits, 8 + 4
    // = 12 and 10 + 1 = 11 do not, and a negative offset or length sends nothing.
    const Case cases[] = {{0, 4, 4}, {6, 4, 4}, {8, 4, 0}, {-2, 4, 0}, {2, -1, 0}, {10, 1, 0}};
    for (const Case& c : cases) {
        b.SetDint("waddr", c.offset);
        b.SetDint("wcount", c.length);
        T5stfb_SERIO_B(T5FBCMD_EXECUTE, b.app.db(), nullptr, inst2.data(), serb.data());
        EXPECT_EQ(b.app.Dint("slave"), c.sent) << c.offset << " " << c.length;
        // Drains the line so the next case reads only its own bytes.
        while (read(ends[1], in, sizeof in) > 0) {
        }
    }
    close(ends[0]);
    close(ends[1]);
}

TEST(ModbusBlocks, RtuMasterBroadcastsReadsAndChecksTheCrc)
{
    Blocks b;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    sci0_state.FileDes = ends[0];
    // The programming port, the command protocol's until the block's first request.
    SerialPortMode mode{5, 0, 3, 0, 0, static_cast<uint8_t>(0x20 | SCI_PROTO_PROGRAM)};
    // The port's open mode carries the protocol in its low bits; the command protocol owns it
    // until the block's first request.
    Vcomm_Drv[ProgrammingPort].OpenMode = &mode;
    b.app.Set<uint32_t>("tmo", T5SEG_TIME, 2000);
    // Like the TCP master's pins, with the settings string in place of host and port.
    const std::vector<uint16_t> args = {T5C_INT, b.I("run"), b.I("send"), b.I("slave"), b.I("fn"), b.I("raddr"),
                                        b.I("rcount"), b.I("waddr"), b.I("wcount"), b.I("arr"), 10, b.I("tmo"),
                                        b.I("name"), b.I("open"), b.I("done"), b.I("err")};
    auto call = [&] { b.Call(T5stfb_MBMASTERRTU, args); };
    // A falling then rising edge of send, which starts one exchange.
    auto edge = [&] {
        b.app.SetByte("send", 0);
        call();
        b.app.SetByte("send", 1);
        call();
    };
    b.Call(T5stfb_MBMASTERRTU, args, T5FBCMD_INITINSTANCE);
    b.app.SetByte("run", 1);
    call();
    ASSERT_EQ(b.app.Byte("open"), 1);
    // Opening alone does not take the port from the command protocol.
    EXPECT_EQ(mode.proto(), SCI_PROTO_PROGRAM);
    // A broadcast write is done as soon as it is written.
    b.SetDint("slave", 0);
    b.SetDint("fn", 6);
    b.SetDint("waddr", 3);
    b.SetDint("wcount", 1);
    b.app.Set<int16_t>("arr", T5SEG_DATA16, 99);
    // Unit 0 with function 6: register 3 is sent as address 2, and the exchange is done as soon as
    // the frame is written since no answer follows.
    edge();
    EXPECT_EQ(b.app.Byte("done"), 1);
    uint8_t in[64];
    // From the first request the protocol bits change from the command protocol to 6, and stay so
    // while the block holds the port.
    EXPECT_EQ(Bytes(in, in + read(ends[1], in, sizeof in)), WithCrc({0, 6, 0, 2, 0, 99}));
    // From its first request the port is the runtime's: the command protocol leaves the answers.
    EXPECT_EQ(mode.proto(), 6);

    b.SetDint("slave", 2);
    b.SetDint("fn", 3);
    b.SetDint("raddr", 1);
    b.SetDint("rcount", 2);
    struct Case {
        const char* what;
        Bytes answer;
        int32_t err;
        int16_t first;
    };
    // A good answer of two registers 5 and 6 with its last CRC byte flipped.
    Bytes bad = WithCrc({2, 3, 4, 0, 5, 0, 6});
    bad.back() ^= 1;
    // Each case sends the read of registers 1 and 2 as addresses 0 and 1; a wrong CRC gives 129
    // and an exception its code 2, and neither changes arr, which keeps 5 from the good answer.
    const Case cases[] = {
        {"a good answer", WithCrc({2, 3, 4, 0, 5, 0, 6}), 0, 5},
        {"a wrong CRC", bad, 129, 5},
        {"an exception", WithCrc({2, 0x83, 2}), 2, 5},
    };
    for (const Case& c : cases) {
        edge();
        EXPECT_EQ(Bytes(in, in + read(ends[1], in, sizeof in)), WithCrc({2, 3, 0, 0, 0, 2})) << c.what;
        // The answer is written before the next call, which reads and checks it in that single
        // call.
        write(ends[1], c.answer.data(), c.answer.size());
        call();
        EXPECT_EQ(b.app.Dint("err"), c.err) << c.what;
        EXPECT_EQ(b.app.Byte("done"), c.err == 0) << c.what;
        EXPECT_EQ(b.app.Int("arr"), c.first) << c.what;
    }
    // Exiting the instance hands the port back to the command protocol.
    b.Call(T5stfb_MBMASTERRTU, args, T5FBCMD_EXITINSTANCE);
    EXPECT_EQ(mode.proto(), SCI_PROTO_PROGRAM);
    Vcomm_Drv[ProgrammingPort].OpenMode = nullptr;
    sci0_state.FileDes = -1;
    close(ends[0]);
    close(ends[1]);
}

// --- the client over the runtime's serial port against pymodbus on a pseudo-terminal ---

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>

namespace {

// pymodbus's serial server (hr a = 1000 + a) of unit 1 on the far end of a pseudo-terminal
// whose near end the runtime's serial record borrows.
class SerialPeer {
public:
    // Opens a pseudo-terminal in raw mode, starts the Python server on its far end with the given
    // framing, and hands the near end to the runtime's serial record.
    explicit SerialPeer(const char* framing)
    {
        int slave = -1;
        char name[128] = {};
        // On failure the object stays not ready and the test stops at its Ready check.
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0)
            return;
        // Raw mode keeps the terminal from changing bytes such as CR or control characters in
        // binary frames.
        termios t {};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        int out[2];
        if (pipe(out) != 0)
            return;
        // The child sends its standard output into the pipe and closes the near end before
        // replacing itself with the script.
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(master_);
            execl("/usr/bin/python3", "python3", PLC_SOURCE_DIR "/tests/system/serial_peers.py", "server", name,
                  "1", framing, static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit avoids running the parent's cleanup in the child.
            _exit(127);
        }
        close(out[1]);
        close(slave);
        out_ = out[0];
        // Reads the child's first line, at most 64 characters, and treats the peer as ready only
        // if it reads "ready".
        std::string line;
        char c;
        while (line.size() < 64 && read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        ready_ = line == "ready";
        sci0_state.FileDes = master_;
    }
    // Kills and reaps the child, closes both descriptors and resets the serial record so later
    // tests do not use a closed descriptor.
    ~SerialPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (master_ >= 0)
            close(master_);
        sci0_state.FileDes = -1;
    }
    bool Ready() const { return ready_; }

private:
    int master_ = -1, out_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace

TEST(ModbusClient, PollsPymodbusOverRtuAndAscii)
{
    for (const char* framing : {"rtu", "ascii"}) {
        SerialPeer peer(framing);
        ASSERT_TRUE(peer.Ready()) << framing;
        // Holding registers at 4 and 5 of unit 1 on COM1, an "ASCII:" prefix selecting ASCII
        // framing; the peer serves 1000 + address, so 1004 and 1005 are expected.
        const std::string text = std::string(R"(
.app SER
.var INT v0
.var INT v1
.var INT e
.var INT good
.mbserver 1 0 ")") + (std::string(framing) == "ascii" ? "ASCII:" : "") + R"(COM1" serial
.mbrequest 1 1 1 1 20 3 4 2 3 1000 4
.mbmap 1 0 v0 0
.mbmap 1 1 v1 0
.mbmap 1 0 e 2
.mbmap 1 0 good 6
.program main
    END
)";
        App app(text);
        ASSERT_EQ(app.Build(), 0);
        T5MB_Open(app.db());
        const auto start = std::chrono::steady_clock::now();
        // The cycle time follows the real clock so the request period and timeout run in wall time
        // against the peer.
        auto cycle = [&] {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            T5Def_Cycle(app.db(), 1000 + static_cast<uint32_t>(ms.count()), nullptr);
        };
        // The server opens its end of the line after it says ready: requests are tried again
        // until it answers, within a bound.
        EXPECT_TRUE(Until(cycle, [&] { return app.Int("good") >= 2; }, 20000))
            << framing << " error " << app.Int("e");
        EXPECT_EQ(app.Int("v0"), 1004) << framing;
        EXPECT_EQ(app.Int("v1"), 1005) << framing;
        EXPECT_EQ(app.Int("e"), 0) << framing;
        T5MB_Close(app.db());
    }
}

TEST(ModbusBlocks, RtuSlaveAnswersPymodbusOnAPseudoTerminal)
{
    Blocks b;
    int master = -1, slave = -1;
    char name[128] = {};
    // The near end of a pseudo-terminal, in raw mode, is the block's serial line; the Python
    // client opens the far end by name.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios t {};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    sci0_state.FileDes = master;
    b.SetDint("station", 5);
    b.app.SetByte("run", 1);
    // Pins of the RTU slave: run, settings, station and open.
    const std::vector<uint16_t> args = {b.I("run"), b.I("host"), b.I("station"), b.I("open")};
    b.Call(T5stfb_MBSLAVERTU, args, T5FBCMD_INITINSTANCE);
    b.Call(T5stfb_MBSLAVERTU, args);
    ASSERT_EQ(b.app.Byte("open"), 1);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(master);
        // Writes 31 and 32 to registers 2 and 3, reads registers 0 to 3, then reads 9 and 10,
        // where register 10 lies past the table of registers 0 to 9.
        const char* ops = R"([["write_registers", 2, [31, 32]], ["read_holding_registers", 0, 4],)"
                          R"( ["read_holding_registers", 9, 2]])";
        execl("/usr/bin/python3", "python3", PLC_SOURCE_DIR "/tests/system/serial_peers.py", "client", name, "rtu",
              "5", ops, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(slave);
    // Non-blocking so the loop can keep calling the block while the client runs.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string said;
    EXPECT_TRUE(Until(
        [&] {
            b.Call(T5stfb_MBSLAVERTU, args);
            char buf[256];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0)
                said.append(buf, static_cast<size_t>(n));
        },
        [&] { return said.find('\n') != std::string::npos; }, 20000));
    // The client prints one JSON line: the write succeeded, the read returns the written values,
    // and the read past the table gives exception 2.
    EXPECT_EQ(said, "[{\"ok\": true}, {\"registers\": [0, 0, 31, 32]}, {\"exception\": 2}]\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    close(master);
    sci0_state.FileDes = -1;
}

// Request 1 uses mode 2, set by trigger only; each mapping kind (5, 3, 9, 4, 8, 11, 16, 17, 18)
// ties a variable to a trigger, a status bit, a counter or a reset.
TEST(ModbusExchange, StatusTriggersResetsAndStatusItems)
{
    App app(R"(
.app KINDS
.var INT data
.var BOOL once
.var BOOL again
.var BOOL busy
.var INT retries
.var BOOL reset
.var INT last
.var UDINT exchanges
.var UDINT errors
.var BOOL clear
.mbserver 1 1 "127.0.0.1"
.mbstatus 1 3
.mbrequest 1 1 3 2 0 3 0 1 1 100 2
.mbmap 1 0 data 0
.mbmap 1 0 once 5
.mbmap 1 0 again 3
.mbmap 1 0 busy 9
.mbmap 1 0 retries 4
.mbmap 1 0 reset 8
.mbmap 1 0 last 11
.mbmap 1 0 exchanges 16
.mbmap 1 0 errors 17
.mbmap 1 0 clear 18
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    T5ModbusRequest* r = T5MB_Request(db, 0);
    ASSERT_NE(r, nullptr);
    auto* st = static_cast<T5ModbusStatusItem*>(T5_DbPtr(db, r->status));
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(r->due, 0);  // mode 2: only a trigger makes it due

    // Nothing is taken before the first answer.
    T5_Wr16(T5MB_Data(db, r), 77);
    // The request's noData state keeps the exchange from copying data that never came from an
    // answer, so data stays 0.
    T5MB_Exchange(db);
    EXPECT_EQ(app.Int("data"), 0);

    // A trigger with acknowledgement: due once, cleared when the answer came.
    app.SetByte("once", 1);
    // The one-shot trigger makes the request due and sets handshake to 1.
    T5MB_Exchange(db);
    EXPECT_EQ(r->due, 1);
    EXPECT_EQ(r->handshake, 1);
    // With due cleared by hand, the next exchange does not make it due again while the handshake
    // is open, and the trigger variable stays set.
    r->due = 0;
    T5MB_Exchange(db);
    EXPECT_EQ(r->due, 0);
    EXPECT_EQ(app.Byte("once"), 1);
    // Handshake 255 with noData cleared stands for an answer received: the exchange then clears
    // the trigger variable and copies the 77.
    r->handshake = 255;
    r->noData = 0;
    T5MB_Exchange(db);
    EXPECT_EQ(app.Byte("once"), 0);
    EXPECT_EQ(app.Int("data"), 77);

    // A level trigger sets the due flag again while the request is idle or in error, not busy.
    app.SetByte("again", 1);
    struct Case {
        uint16_t state;
        uint8_t due, busy;
    };
    // While the request is SENDING or WAITING the busy variable is true and the level trigger does
    // not set due.
    const Case cases[] = {{T5MBS_READY, 1, 0}, {T5MBS_ERROR, 1, 0}, {T5MBS_SENDING, 0, 1}, {T5MBS_WAITING, 0, 1}};
    for (const Case& c : cases) {
        r->state = c.state;
        r->due = 0;
        T5MB_Exchange(db);
        EXPECT_EQ(r->due, c.due) << c.state;
        EXPECT_EQ(app.Byte("busy"), c.busy) << c.state;
    }
    r->state = T5MBS_READY;

    // Counters, the reset of the request's counts and the status item's fields and reset.
    r->good = 5;
    // Request counts and status item fields are copied to their variables by the exchange.
    r->errors = 2;
    r->retries = 1;
    st->lastError = 128;
    st->exchanges = 9;
    st->errors = 2;
    T5MB_Exchange(db);
    EXPECT_EQ(app.Int("retries"), 1);
    EXPECT_EQ(app.Int("last"), 128);
    EXPECT_EQ(app.Udint("exchanges"), 9u);
    EXPECT_EQ(app.Udint("errors"), 2u);
    // Both reset variables clear their counts and are cleared themselves; the status item's reset
    // also records a reset date and keeps its id 3.
    app.SetByte("reset", 1);
    app.SetByte("clear", 1);
    T5MB_Exchange(db);
    EXPECT_EQ(r->good, 0);
    EXPECT_EQ(r->errors, 0);
    EXPECT_EQ(app.Byte("reset"), 0);
    EXPECT_EQ(app.Byte("clear"), 0);
    EXPECT_EQ(st->exchanges, 0u);
    EXPECT_EQ(st->id, 3);
    EXPECT_NE(st->resetDate, 0u);
}

TEST(ModbusClient, ItHoldsTheProgrammingPortFromItsFirstExchangeToItsClose)
{
    // While the client holds the port its protocol nibble is not the command protocol's, which
    // would otherwise take the answers (and the CR LF behind an ASCII frame) as a serial host's.
    struct Case {
        const char* what;
        uint8_t before, toolLink;
        uint32_t serialLock;
        uint8_t whileOpen, after;
    } const cases[] = {
        {"the command protocol's port", SCI_PROTO_PROGRAM, 0, 0, 6, SCI_PROTO_PROGRAM},
        {"a serial host amid a command", SCI_PROTO_PROGRAM, 0, 1, SCI_PROTO_PROGRAM, SCI_PROTO_PROGRAM},
        {"the tool server's link holds it", 6, 1, 0, 6, 6},
        {"a user protocol holds it", SCI_PROTO_RTU, 0, 0, SCI_PROTO_RTU, SCI_PROTO_RTU},
    };
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    sci0_state.FileDes = ends[0];
    // The serial host setting, tool link flag and serial lock decide whether the client may take
    // the port; each case sets them before opening.
    Vcomm_Host = HOST_SERIAL;
    for (const Case& c : cases) {
        // The protocol bits start from each case's value, with the 0x20 options bit beside them.
        SerialPortMode mode{5, 0, 3, 0, 0, static_cast<uint8_t>(0x20 | c.before)};
        Vcomm_Drv[ProgrammingPort].OpenMode = &mode;
        is_t5protocol = c.toolLink;
        Vcomm_Lock = c.serialLock;
        App app(R"(
.app HOLD
.var INT v
.mbserver 1 0 "ASCII:COM1" serial
.mbrequest 1 1 1 1 1000 3 0 1 1 500 2
.mbmap 1 0 v 0
.program main
    END
)");
        ASSERT_EQ(app.Build(), 0);
        T5MB_Open(app.db());
        // Opened at the application's start, which may end a serial host's download: the
        // port is taken at the first request, not before.
        EXPECT_EQ(mode.proto(), c.before) << c.what;
        // Two cycles: the first makes the request due, the second sends it.
        T5Def_Cycle(app.db(), 1000, nullptr);
        T5Def_Cycle(app.db(), 1001, nullptr);
        uint8_t in[64];
        // An ASCII read of register 0 of unit 1: the LRC of 01+03+00+00+00+01 = 5 is 0x100 - 5 =
        // 0xFB.
        EXPECT_EQ(Bytes(in, in + read(ends[1], in, sizeof in)), Bytes({':', '0', '1', '0', '3', '0', '0', '0', '0', '0',
                                                                      '0', '0', '1', 'F', 'B', '\r', '\n'}))
            << c.what;
        EXPECT_EQ(mode.proto(), c.whileOpen) << c.what;
        T5MB_Close(app.db());
        EXPECT_EQ(mode.proto(), c.after) << c.what;
        // After close the options part of the open mode must read 2 in every case.
        EXPECT_EQ(mode.options(), 2) << c.what;
    }
    is_t5protocol = 0;
    Vcomm_Lock = 0;
    Vcomm_Drv[ProgrammingPort].OpenMode = nullptr;
    close(ends[0]);
    close(ends[1]);
    sci0_state.FileDes = -1;
}

TEST(ModbusClient, ASerialBroadcastIsGoodOnceWritten)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    sci0_state.FileDes = ends[0];
    App app(R"(
.app BC
.var INT v = 42
.var INT good
.mbserver 1 0 "COM1" serial
.mbrequest 1 1 0 1 1000 6 7 1 1 500 2
.mbmap 1 0 v 1
.mbmap 1 0 good 6
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // The broadcast request writes v (42) to register 7 of unit 0 with a 1000-tick period.
    T5MB_Open(app.db());
    // The first frame already carries the variable's value (the client steps before the
    // exchange in a cycle, the opening exchanged once).
    T5Def_Cycle(app.db(), 1000, nullptr);
    T5Def_Cycle(app.db(), 1001, nullptr);
    uint8_t in[64];
    // The written frame counts as a good exchange at once, since no answer comes for unit 0.
    EXPECT_EQ(Bytes(in, in + read(ends[1], in, sizeof in)), WithCrc({0, 6, 0, 7, 0, 42}));
    EXPECT_EQ(app.Int("good"), 1);
    // 1000 ticks later the period has run out and the same frame is written again, counting 2.
    T5Def_Cycle(app.db(), 2001, nullptr);
    T5Def_Cycle(app.db(), 2002, nullptr);
    EXPECT_EQ(Bytes(in, in + read(ends[1], in, sizeof in)), WithCrc({0, 6, 0, 7, 0, 42}));
    EXPECT_EQ(app.Int("good"), 2);
    T5MB_Close(app.db());
    close(ends[0]);
    close(ends[1]);
    sci0_state.FileDes = -1;
}

TEST(ModbusExchange, SixByteValuesAndTheVariablesStatusBit)
{
    App app(R"(
.app V
.vsi
.var LINT big
.var INT reg
.publish reg
.mbserver 1 1 "127.0.0.1"
.mbrequest 1 1 1 1 100 101 0 0 1 100 98
.mbrequest 2 1 1 1 100 3 0 1 1 100 2
.mbmap 1 2 big 0
.mbmap 2 0 reg 0
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    T5ModbusServer* s = T5MB_Server(db, 0);
    T5ModbusRequest* r101 = T5MB_Request(db, 0);
    T5ModbusRequest* r3 = T5MB_Request(db, 1);
    // Feeds a TCP answer to a request directly, then clears noData so the next exchange copies the
    // data.
    auto answer = [&](T5ModbusRequest* r, Bytes a) {
        std::memcpy(s->frame, a.data(), a.size());
        s->done = static_cast<uint16_t>(a.size());
        s->error = 0;
        T5MBFram_Extract(s, T5MBT_TCP, 1, db, r);
        r->noData = 0;
    };
    // Function 101 answers with a byte count of 96, sixteen 6-byte elements.
    Bytes a = {0, 1, 0, 0, 0, 0, 1, 101, 96};
    // Every element has 0xFF in its middle four bytes; element k == 1 has 0xFF and 0xFE at its
    // ends, the others 0 and their index.
    for (int k = 0; k < 16; ++k)
        a.insert(a.end(), {uint8_t(k == 1 ? 0xFF : 0), 0xFF, 0xFF, 0xFF, 0xFF, uint8_t(k == 1 ? 0xFE : k)});
    // The MBAP length is set after filling: everything after the 6-byte head.
    a[5] = static_cast<uint8_t>(a.size() - 6);
    answer(r101, a);
    EXPECT_EQ(r101->error, 0);
    // A short answer to function 101 is refused and copies nothing.
    answer(r101, {0, 1, 0, 0, 0, 5, 1, 101, 2, 0, 0});
    // A byte count of 2 is too short for function 101, so the request reports 130 and the earlier
    // data stay.
    EXPECT_EQ(r101->error, 130);
    r101->state = T5MBS_READY;
    T5MB_Exchange(db);
    EXPECT_EQ(app.Lint("big"), -2);  // element 2: 0xFFFFFFFFFFFE as a signed 48-bit value

    // The good answer clears the variable's status bit 18; the exception answer below sets it.
    answer(r3, {0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 9});
    T5MB_Exchange(db);
    EXPECT_EQ(app.Int("reg"), 9);
    EXPECT_EQ(T5Map_GetVSIBit(db, T5C_INT, app.Index("reg"), 18), 0);
    answer(r3, {0, 1, 0, 0, 0, 3, 1, 0x83, 4});
    r3->state = T5MBS_READY;
    T5MB_Exchange(db);
    EXPECT_EQ(T5Map_GetVSIBit(db, T5C_INT, app.Index("reg"), 18), 1);
}
