// The programming command protocol end to end inside the program: packets go into the serial
// programming port's receive ring (intercept mode) and the replies come out of its transmit ring.
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "core/command.h"
#include "core/command_test_util.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "ladder/logic.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test starts the command protocol fresh. The helpers build frames, feed them into a host's
// receive ring, run timed passes of Cmd_Check and collect what the controller transmitted.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override { commandtest::StartCommandProtocol(); }
    void TearDown() override { Board_SetClock(nullptr); }

    // A frame is the command byte, a length, the data and one checksum byte. The length is one
    // byte, or 0xFF followed by a 16-bit little-endian length in the long form. The checksum makes
    // seed plus every byte sum to 0 mod 256; with seed 0, Frame(8, {1}) sums 8+1+1 = 10 and ends
    // in 246.
    static Bytes Frame(uint8_t command, const Bytes& data, bool long_form = false)
    {
        Bytes f {command};
        // Lengths stop at 254 in the short form because a length byte of 255 would read as the
        // long-form marker.
        if (long_form || data.size() > 254) {
            f.push_back(0xFF);
            f.push_back(static_cast<uint8_t>(data.size()));
            f.push_back(static_cast<uint8_t>(data.size() >> 8));
        } else {
            f.push_back(static_cast<uint8_t>(data.size()));
        }
        f.insert(f.end(), data.begin(), data.end());
        // The seed is the low seven bits of crc_header[3], so 0x80 gives seed 0 and 0xFF gives
        // 0x7F.
        uint8_t sum = crc_header[3] & 0x7F;
        for (uint8_t b : f)
            sum = static_cast<uint8_t>(sum + b);
        f.push_back(static_cast<uint8_t>(-sum));
        return f;
    }
    // A data packet is a frame with command byte 0xFF.
    static Bytes Data(const Bytes& payload) { return Frame(0xFF, payload); }

    // Bytes into the serial host (or the USB host), a few passes, whatever came back.
    Bytes Exchange(const Bytes& in, bool usb = false, int passes = 4)
    {
        for (uint8_t b : in)
            usb ? SCI4_StuffRx(b) : Vcomm_Drv[0].StuffRx(b);
        // Each pass is 1 ms of fake time, the timer interrupt and one Cmd_Check, four passes by
        // default.
        for (int i = 0; i < passes; ++i) {
            FakeClock::AdvanceMs(1);
            TimerISR();
            Cmd_Check();
        }
        return Drain(usb);
    }
    static Bytes Drain(bool usb = false)
    {
        Bytes out;
        uint8_t b;
        while (usb ? SCI4_DrainTx(&b) : Vcomm_Drv[0].DrainTx(&b))
            out.push_back(b);
        return out;
    }
    // A data-packet reply's payload.
    static Bytes Payload(const Bytes& reply)
    {
        if (reply.size() < 3 || reply[0] != 0xFF)
            return {};
        return Bytes(reply.begin() + 2, reply.begin() + 2 + reply[1]);
    }
    // Runs in 10 ms steps, so Idle(300) is 30 passes, and any ms from 1 to 10 still runs one step.
    void Idle(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 10) {
            FakeClock::AdvanceMs(10);
            TimerISR();
            Cmd_Check();
        }
    }

    // Constructed with the fixture, before SetUp starts the protocol.
    ScratchRoot root;
};

const Bytes kAck {CMD_ACK}, kRefused {CMD_REFUSED}, kBadSum {CMD_BAD_SUM}, kBusy {CMD_BUSY};

TEST_F(CommandTest, VersionIdAndModeAnswerAsDataPackets)
{
    // The version reply is the same for every crc_header[3], because Frame and the controller use
    // the same seed.
    for (uint8_t oem : {0, 5, 0x80, 0xFF}) {
        crc_header[3] = oem;
        Bytes reply = Exchange(Frame(8, {1}));
        EXPECT_EQ(reply, Data({55, 15, 52})) << int(oem);
    }
    crc_header[3] = 0;
    EXPECT_EQ(Exchange(Frame(9, {255})), Data({1}));
    EXPECT_EQ(Exchange(Frame(1, {1})), Data({0}));
    SR_Put(37, 300);
    // A nonzero SR37 makes the first byte 255 and appends SR37 little-endian: 300 gives 44, then
    // 1.
    EXPECT_EQ(Exchange(Frame(8, {1})), Data({255, 15, 52, 300 & 0xFF, 300 >> 8}));
}

TEST_F(CommandTest, BadChecksumIsAnsweredAndTheNextPacketServed)
{
    Bytes bad = Frame(8, {1});
    // Flipping one checksum bit is answered with CMD_BAD_SUM, and the following good frame is
    // still served.
    bad.back() ^= 1;
    EXPECT_EQ(Exchange(bad), kBadSum);
    EXPECT_EQ(Exchange(Frame(8, {1})), Data({55, 15, 52}));
}

TEST_F(CommandTest, UnknownAndRefusedCommandsAnswer09)
{
    for (uint8_t code : {0, 6, 7, 13, 14, 15, 16, 17, 18, 21, 36, 37, 39, 200})
        EXPECT_EQ(Exchange(Frame(code, {1})), kRefused) << int(code);
}

TEST_F(CommandTest, LongPacketCompletesAndOnlyItsFirstKilobyteIsKept)
{
    // 1500 bytes forces the long form. CmdBuf.length records the full 1500 while command 0 is
    // refused.
    Bytes data(1500, 0x11);
    data[0] = 1;
    EXPECT_EQ(Exchange(Frame(0, data)), kRefused);
    EXPECT_EQ(CmdBuf.length, 1500);
    // The empty long-form packet ends a negotiation like the short one.
    NegotiationFlag = 1;
    Exchange(Frame(0xFF, {}, true));
    EXPECT_EQ(NegotiationFlag, 0);
}

TEST_F(CommandTest, RegisterReadAndWriteWithEveryReferenceForm)
{
    struct Case { uint32_t ref; Bytes encoded; };
    const Case cases[] = {
        {0x8000, {0x00, 0x80}},                              // R1, plain 16-bit reference
        {0x18000, {0xF0, 0x06, 0x00, 0x80}},                 // 1776: + 0x10000
        {0x28000, {0xF1, 0x06, 0x00, 0x80}},                 // 1777: + 0x20000
        {0x10030200, {0x00, 0x00, 0x00, 0x02, 0x03, 0x10}},  // 32-bit form: ESR33
    };
    // Each case writes v with command 24 and reads it back with command 22 and with PlcReg_Get. v
    // steps by 0x1111: 0x1234, 0x2345, 0x3456, 0x4567.
    uint16_t v = 0x1234;
    for (const Case& c : cases) {
        Bytes set {1, 16};
        set.insert(set.end(), c.encoded.begin(), c.encoded.end());
        set.push_back(static_cast<uint8_t>(v));
        set.push_back(static_cast<uint8_t>(v >> 8));
        EXPECT_EQ(Exchange(Frame(24, set)), kAck) << std::hex << c.ref;
        Bytes get {1, 16};
        get.insert(get.end(), c.encoded.begin(), c.encoded.end());
        EXPECT_EQ(Payload(Exchange(Frame(22, get))), (Bytes {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}));
        uint8_t got[2];
        ASSERT_EQ(PlcReg_Get(got, c.ref, 16), 1);
        EXPECT_EQ(GetLe16(got), v);
        v = static_cast<uint16_t>(v + 0x1111);
    }
    // A reference outside the image, and a write the system-register rules refuse, say so.
    EXPECT_EQ(Exchange(Frame(22, {1, 16, 0xFF, 0x03})), kBadSum);
    EXPECT_EQ(Exchange(Frame(24, {1, 16, 0x40, 0x0C, 9, 0})), kBadSum);  // SR5 = 9
    EXPECT_EQ(Exchange(Frame(24, {1, 16, 0x00})), kBadSum);                // truncated reference
    EXPECT_EQ(Exchange(Frame(24, {1, 32, 0x00, 0x80, 1})), kBadSum);      // value shorter than its width
}

TEST_F(CommandTest, SetModeAndOnlineChangeMode)
{
    EXPECT_EQ(Exchange(Frame(2, {1, 2})), kAck);
    EXPECT_EQ(SR(5), 2);
    // Mode 3 leaves SR5 at 2, yet get mode and a register read of SR5 both report 3.
    EXPECT_EQ(Exchange(Frame(2, {1, 3})), kAck);
    EXPECT_EQ(SR(5), 2);
    EXPECT_EQ(Exchange(Frame(1, {1})), Data({3}));
    EXPECT_EQ(Payload(Exchange(Frame(22, {1, 16, 0x40, 0x0C}))), (Bytes {3, 0}));
    EXPECT_EQ(Exchange(Frame(2, {1, 0})), kAck);
    EXPECT_EQ(SR(5), 0);
}

// A program downloaded over one of the same size is what the next scan runs, whatever the scan
// had decoded of the old one.
TEST_F(CommandTest, TheScanAfterADownloadRunsTheNewProgram)
{
    // M1 takes the first-scan bit S1 (off here) or S7 (always on).
    auto program = [](uint16_t contact) {
        // Builds four little-endian words: the contact, then 38, 0x3800 and 9.
        Bytes b(8);
        const uint16_t w[] = {contact, 38, 0x3800, 9};
        for (size_t i = 0; i < 4; ++i)
            PutLe16(b.data() + 2 * i, w[i]);
        return b;
    };
    RegTokLen_16b = 1;
    S_Put(1, false);
    S_Put(7, true);
    // Both programs are the same size, so only the contact word differs between them.
    const Bytes on = program(0x606), off = program(0x600);
    std::memcpy(ladder_bl.data, on.data(), on.size());
    ladder_bl.size = static_cast<uint32_t>(on.size());
    EXPECT_EQ(LogicUpdate(ladder_bl.data, ladder_bl.size), -1);
    // Bit 0 of plc_reg[1664] is the coil result the test checks: on with 0x606, off after 0x600 is
    // downloaded.
    EXPECT_TRUE(plc_reg[1664] & 1);
    EXPECT_EQ(Exchange(Frame(4, {1, 0})), kAck);
    EXPECT_EQ(Exchange(Data(off)), kAck);
    EXPECT_EQ(Exchange(Data({})), kAck);
    ASSERT_EQ(ladder_bl.size, off.size());
    EXPECT_EQ(LogicUpdate(ladder_bl.data, ladder_bl.size), -1);
    EXPECT_FALSE(plc_reg[1664] & 1);
}

TEST_F(CommandTest, DownloadUploadAndVerifyOfTheProgram)
{
    const Bytes image {0x09, 0x00, 0x41};
    EXPECT_EQ(Exchange(Frame(4, {1, 0})), kAck);
    // Cmd_Downloading stays 1 from the download command until the empty data packet ends it.
    EXPECT_EQ(Cmd_Downloading, 1);
    EXPECT_EQ(Exchange(Data(image)), kAck);
    EXPECT_EQ(Exchange(Data({})), kAck);
    EXPECT_EQ(Cmd_Downloading, 0);
    EXPECT_EQ(ladder_bl.size, 3u);
    EXPECT_EQ(ladder_bl.check & 0xFFFF, crc16(image.data(), 3));
    // A 3-byte image is stored padded to 4 with 0xFF, while its size and crc16 go to SR_Dword(11)
    // and SR23.
    EXPECT_EQ(ladder_bl.data[3], 0xFF);  // an odd length pads one byte
    EXPECT_EQ(SR_Dword(11), 3u);
    EXPECT_EQ(SR(23), crc16(image.data(), 3));
    EXPECT_GE(Board_ReadFile("/mnt/cfg/ladder.pgm", nullptr, 0), 0);  // saved, outside run mode

    // Upload: a pause, then the data packet, then the empty packet, each acknowledged.
    EXPECT_EQ(Exchange(Frame(5, {1, 0})), kAck);
    // The first upload packet appears only after a pause, so 300 ms of idle passes come before
    // draining.
    Idle(300);
    EXPECT_EQ(Drain(), Data(image));
    // Each host acknowledgement releases the next packet: the empty packet, then nothing, with
    // CmdRun back at 255.
    EXPECT_EQ(Exchange(kAck), Data({}));
    EXPECT_EQ(Exchange(kAck), Bytes {});
    EXPECT_EQ(CmdRun, 255);

    // Upload of the header: check word and size.
    EXPECT_EQ(Exchange(Frame(5, {1, 0, 1})), kAck);
    Idle(300);
    Bytes header = Payload(Drain());
    ASSERT_EQ(header.size(), 8u);
    EXPECT_EQ(GetLe32(header.data() + 4), 3u);
    Exchange(kAck);
    Exchange(kAck);

    // Verify (command 3) acknowledges a matching image and refuses one whose last byte differs.
    EXPECT_EQ(Exchange(Frame(3, {1, 0})), kAck);
    EXPECT_EQ(Exchange(Data(image)), kAck);
    EXPECT_EQ(Exchange(Data({})), kAck);
    EXPECT_EQ(Exchange(Frame(3, {1, 0})), kAck);
    EXPECT_EQ(Exchange(Data({0x09, 0x00, 0x42})), kRefused);
}

TEST_F(CommandTest, DownloadBeyondCapacityIsRefusedAndWritesNothingPastTheBlock)
{
    const uint8_t watchbat_before = plc_reg[PLC_WATCHBAT_OFFSET];
    // The security block holds 80 bytes. After 64 bytes the next 64 would reach 128, so that
    // packet is refused and none of it is written.
    EXPECT_EQ(Exchange(Frame(4, {1, 4})), kAck);  // security values: 80 bytes
    EXPECT_EQ(Exchange(Data(Bytes(64, 1))), kAck);
    EXPECT_EQ(Exchange(Data(Bytes(64, 2))), kRefused);
    // Neither the byte at PLC_WATCHBAT_OFFSET nor security byte 79 changes.
    EXPECT_EQ(plc_reg[PLC_WATCHBAT_OFFSET], watchbat_before);
    EXPECT_EQ(plc_reg[PLC_SECURITY_OFFSET + 79], 0);
    for (uint8_t type : {3, 17, 34, 1, 255})
        EXPECT_EQ(Exchange(Frame(4, {1, type})), kRefused) << int(type);
}

TEST_F(CommandTest, ForcesAndConfigurationFollowUps)
{
    EXPECT_EQ(Exchange(Frame(4, {1, 2})), kAck);
    Bytes forces {0, 0, 1, 0, 0x80, 0x01, 0xFF, 0xFF, 0x01, 0x00, 0x34, 0x12};
    EXPECT_EQ(Exchange(Data(forces)), kAck);
    EXPECT_EQ(Exchange(Data({})), kAck);
    // A forces download copies its 12 bytes into io_force, puts their crc16 in SR25 and the length
    // in SR_Dword(15).
    EXPECT_EQ(SR(25), crc16(forces.data(), 12));
    EXPECT_EQ(SR_Dword(15), 12u);
    EXPECT_EQ(std::memcmp(io_force, forces.data(), 12), 0);

    // A nonzero net_config_bl.size before the download shows that this download resets it.
    net_config_bl.size = 34;
    EXPECT_EQ(Exchange(Frame(4, {1, 5})), kAck);
    EXPECT_EQ(Exchange(Data({0xFF, 0, 0, 0})), kAck);
    EXPECT_EQ(Exchange(Data({})), kAck);
    EXPECT_EQ(SR(27), 0);
    EXPECT_EQ(net_config_bl.size, 0u);  // the old network configuration no longer counts
}

TEST_F(CommandTest, UploadOfTheSlotSummaryAndItsRefusalForDownload)
{
    EXPECT_EQ(Exchange(Frame(5, {1, 17})), kAck);
    Idle(300);
    Bytes first = Payload(Drain());
    // The slot summary uploads as a 64-byte packet, then a 34-byte packet, then an empty one.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(Payload(Exchange(kAck)).size(), 34u);
    EXPECT_EQ(Exchange(kAck), Data({}));
    Exchange(kAck);
    EXPECT_EQ(Exchange(Frame(3, {1, 17})), kRefused);
}

TEST_F(CommandTest, SecondHostGetsBusyWhileTheChannelIsHeld)
{
    // USB takes the channel with the comm lock; serial gets 0x60 until it is released.
    EXPECT_EQ(Exchange(Frame(25, {1, 1}), true), kAck);
    EXPECT_EQ(Exchange(Frame(8, {1})), kBusy);
    EXPECT_EQ(Exchange(Frame(25, {1, 0}), true), kAck);
    // Drops anything left in the serial transmit ring so the next compare sees only the version
    // reply.
    Drain();
    EXPECT_EQ(Exchange(Frame(8, {1})), Data({55, 15, 52}));
}

TEST_F(CommandTest, HeldChannelIsReleasedAfterTheHoldTime)
{
    EXPECT_EQ(Exchange(Frame(25, {1, 1}), true), kAck);
    // A lock taken without a time is dropped after 6000 ms of idle, which clears Vcomm_Lock.
    Idle(6000);
    EXPECT_EQ(Vcomm_Lock, 0u);
    EXPECT_EQ(Exchange(Frame(8, {1})), Data({55, 15, 52}));
}

TEST_F(CommandTest, InterruptedDownloadIsClosedByThePacketTimeout)
{
    EXPECT_EQ(Exchange(Frame(4, {1, 0})), kAck);
    EXPECT_EQ(Exchange(Data({1, 2, 3, 4})), kAck);
    EXPECT_EQ(Cmd_Downloading, 1);
    // 1000 ms of silence mid-download ends it: not downloading, CmdRun idle at 255, lock cleared.
    Idle(1000);
    EXPECT_EQ(Cmd_Downloading, 0);
    EXPECT_EQ(CmdRun, 255);
    EXPECT_EQ(Vcomm_Lock, 0u);
    EXPECT_EQ(Exchange(Frame(8, {1})), Data({55, 15, 52}));
}

// The packet time-out measures the host's silence, not the controller's own delay: a pass that
// comes late to a packet already waiting reads it as on time, in a download and between commands.
TEST_F(CommandTest, APassThatComesLateToAWaitingPacketReadsIt)
{
    EXPECT_EQ(Exchange(Frame(4, {1, 0})), kAck);
    EXPECT_EQ(Exchange(Data({1, 2, 3, 4})), kAck);
    // The second packet is already waiting when the clock jumps 1000 ms.
    for (uint8_t b : Data({5, 6, 7, 8}))
        Vcomm_Drv[0].StuffRx(b);
    FakeClock::AdvanceMs(1000);
    EXPECT_EQ(Exchange({}), kAck);
    // The next pass still acknowledges that packet, and the download is still running with CmdRun
    // at 4.
    EXPECT_EQ(Cmd_Downloading, 1);
    EXPECT_EQ(CmdRun, 4);
    EXPECT_EQ(Exchange(Data({})), kAck);

    // With the lock held, a frame already waiting through a 20 s jump is still answered.
    EXPECT_EQ(Exchange(Frame(25, {1, 1})), kAck);
    for (uint8_t b : Frame(8, {1}))
        Vcomm_Drv[0].StuffRx(b);
    FakeClock::AdvanceMs(20000);
    EXPECT_EQ(Exchange({}), Data({55, 15, 52}));
}

TEST_F(CommandTest, NegotiationOnlyOnTheSerialHostAndWithinLimits)
{
    // The negotiated size is little-endian after the node byte. 2048 is refused, and 64 is
    // acknowledged but leaves NegotiationFlag at 0.
    EXPECT_EQ(Exchange(Frame(35, {1, 0x00, 0x08})), kRefused);  // 2048
    EXPECT_EQ(Exchange(Frame(35, {1, 64, 0})), kAck);
    EXPECT_EQ(NegotiationFlag, 0);
    EXPECT_EQ(Exchange(Frame(35, {1, 0x00, 0x01}), true), kRefused);  // from USB
    Idle(6000);
    // 256 from the serial host sets the flag.
    EXPECT_EQ(Exchange(Frame(35, {1, 0x00, 0x01})), kAck);  // 256
    EXPECT_EQ(NegotiationFlag, 1);
    Bytes reply = Exchange(Frame(8, {1}));
    // From then on replies use the long form, 0xFF 0xFF 3 0, then the data and a checksum with
    // seed 0.
    EXPECT_EQ(reply, (Bytes {0xFF, 0xFF, 3, 0, 55, 15, 52, static_cast<uint8_t>(-(0xFF + 0xFF + 3 + 55 + 15 + 52))}));
}

TEST_F(CommandTest, CommLockSetsTheTimeouts)
{
    // 0x2710 = 10000 goes into both SR136 and SR137 and sets lock bit 2.
    EXPECT_EQ(Exchange(Frame(25, {1, 1, 0x10, 0x27})), kAck);
    EXPECT_EQ(SR(136), 10000);
    EXPECT_EQ(SR(137), 10000);
    EXPECT_EQ(Vcomm_Lock & 2, 2u);
    // Releasing the lock with a second value, 0x03E8 = 1000, sets SR137 alone and clears the bit.
    EXPECT_EQ(Exchange(Frame(25, {1, 0, 0x10, 0x27, 0xE8, 0x03})), kAck);
    EXPECT_EQ(SR(137), 1000);
    EXPECT_EQ(Vcomm_Lock & 2, 0u);
}

TEST_F(CommandTest, Datagrams)
{
    // R1..R3 as word addresses (reference / 16), one through the upper-word escape.
    const uint16_t r1 = 0x8000 / 16;
    // After the node byte, 0 and the key 0x1234, the word list holds r1, r1+1, a zero word, an
    // upper word of 0, then r1+2. The zero pair is the escape and does not count, which gives the
    // count of 3.
    Bytes create {1, 0, 0x34, 0x12, static_cast<uint8_t>(r1), static_cast<uint8_t>(r1 >> 8),
                  static_cast<uint8_t>(r1 + 1), static_cast<uint8_t>((r1 + 1) >> 8), 0, 0, 0, 0,
                  static_cast<uint8_t>(r1 + 2), static_cast<uint8_t>((r1 + 2) >> 8)};
    Bytes index = Payload(Exchange(Frame(32, create)));
    ASSERT_EQ(index, Bytes {0});
    EXPECT_EQ(DgDefTable[0].count, 3);
    // Command 33 writes three values under the key, and command 34 reads them back.
    EXPECT_EQ(Exchange(Frame(33, {1, 0, 0x34, 0x12, 1, 0, 2, 0, 3, 0})), kAck);
    EXPECT_EQ(Payload(Exchange(Frame(34, {1, 0, 0x34, 0x12}))), (Bytes {1, 0, 2, 0, 3, 0}));
    EXPECT_EQ(Exchange(Frame(34, {1, 0, 0x35, 0x12})), kRefused);        // wrong key
    EXPECT_EQ(Exchange(Frame(33, {1, 0, 0x34, 0x12, 1, 0})), kRefused);  // wrong count
    // Deleting index 64 is refused, while 255 deletes every definition.
    EXPECT_EQ(Exchange(Frame(31, {1, 64, 0, 0})), kRefused);
    EXPECT_EQ(Exchange(Frame(31, {1, 255, 0, 0})), kAck);
    EXPECT_EQ(DgDefTable[0].used, 0);

    // 31 words are too many; the escape words do not count.
    Bytes many {1, 0, 1, 0};
    for (int i = 0; i < 31; ++i) {
        many.push_back(static_cast<uint8_t>(r1 + i));
        many.push_back(static_cast<uint8_t>((r1 + i) >> 8));
    }
    // 31 counted words exceed the limit, so create answers 255 instead of an index.
    EXPECT_EQ(Payload(Exchange(Frame(32, many))), Bytes {255});
}

// Another controller on the network: what this one sent it, and its answers waiting to be read.
struct FakeNode {
    // answers holds what the node will send back, and got collects what this controller sent to
    // it.
    static inline std::deque<uint8_t> answers;
    static inline Bytes got;

    static int CheckRx() { return !answers.empty(); }
    static int GetRx()
    {
        const uint8_t b = answers.front();
        answers.pop_front();
        return b;
    }
    static void FlushRx() { answers.clear(); }
    static int PutTx(int b)
    {
        got.push_back(static_cast<uint8_t>(b));
        return b;
    }
    static void PutnTx(const uint8_t* data, uint32_t length) { got.insert(got.end(), data, data + length); }
    static int ChkBusy() { return 0; }
    static int Test(int) { return 0; }

    static void Answer(const Bytes& b) { answers.insert(answers.end(), b.begin(), b.end()); }
    // Returns everything collected so far and empties got.
    static Bytes Take() { return std::exchange(got, {}); }
};

class CommandForwardTest : public CommandTest {
protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        // The services are saved before they are replaced, so TearDown can put back what other
        // tests expect.
        saved_ = cmd_net;
        cmd_net = {FakeNode::CheckRx, FakeNode::GetRx, FakeNode::FlushRx, FakeNode::PutTx,
                   FakeNode::PutnTx,  FakeNode::ChkBusy, FakeNode::Test};
    }
    void TearDown() override
    {
        cmd_net = saved_;
        CommandTest::TearDown();
    }
    CmdNetServices saved_ {};
};

constexpr uint8_t kNode = 5;  // another node id than this controller's (1)

TEST_F(CommandForwardTest, WriteCarriesThePacketToTheNodeAndItsByteBack)
{
    // A frame addressed to another node goes out unchanged, and the host hears nothing until the
    // node answers.
    EXPECT_EQ(Exchange(Frame(2, {kNode, 2})), Bytes {});
    EXPECT_EQ(FakeNode::Take(), Frame(2, {kNode, 2}));
    FakeNode::Answer(kAck);
    EXPECT_EQ(Exchange({}), kAck);
    // The node's acknowledgement is passed back to the host, and SR5 here is left unchanged.
    EXPECT_EQ(CmdRun, 255);
    EXPECT_EQ(SR(5), 0) << "the command ran on the node, not here";
}

TEST_F(CommandForwardTest, ReadReturnsTheNodesReplyToTheHostWhateverItsForm)
{
    // Each form of the node's reply (data, refusal, empty packet) reaches the host byte for byte.
    for (const Bytes& answer : {Data({55, 15, 52}), kRefused, Data({})}) {
        EXPECT_EQ(Exchange(Frame(8, {kNode})), Bytes {});
        EXPECT_EQ(FakeNode::Take(), Frame(8, {kNode}));
        FakeNode::Answer(answer);
        EXPECT_EQ(Exchange({}), answer);
        EXPECT_EQ(FakeNode::Take(), Bytes {}) << "nothing goes back to the network";
        EXPECT_EQ(CmdRun, 255);
        EXPECT_EQ(CmdBuf.reply_only, 0);
    }
}

TEST_F(CommandForwardTest, DownloadPassesEachHostPacketAndEachNodeAnswer)
{
    const Bytes image {0x09, 0x00, 0x41};
    EXPECT_EQ(Exchange(Frame(4, {kNode, 0})), Bytes {});
    EXPECT_EQ(FakeNode::Take(), Frame(4, {kNode, 0}));
    FakeNode::Answer(kAck);
    EXPECT_EQ(Exchange({}), kAck);
    // Each host data packet goes to the node unchanged, and each node acknowledgement goes back to
    // the host.
    for (const Bytes& packet : {Data(image), Data({})}) {
        EXPECT_EQ(Exchange(packet), Bytes {});
        EXPECT_EQ(FakeNode::Take(), packet);
        FakeNode::Answer(kAck);
        EXPECT_EQ(Exchange({}), kAck);
    }
    EXPECT_EQ(CmdRun, 255);
    EXPECT_EQ(Cmd_Downloading, 0) << "nothing was downloaded here";
}

TEST_F(CommandForwardTest, UploadPassesEachNodePacketAndEachHostAnswer)
{
    EXPECT_EQ(Exchange(Frame(5, {kNode, 0})), Bytes {});
    EXPECT_EQ(FakeNode::Take(), Frame(5, {kNode, 0}));
    FakeNode::Answer(kAck);
    EXPECT_EQ(Exchange({}), kAck);
    // In an upload the direction turns round: node packets go to the host, and the host's
    // acknowledgements go to the node.
    for (const Bytes& packet : {Data({0x09, 0x00, 0x41}), Data({})}) {
        FakeNode::Answer(packet);
        EXPECT_EQ(Exchange({}), packet);
        EXPECT_EQ(FakeNode::Take(), Bytes {});
        EXPECT_EQ(Exchange(kAck), Bytes {});
        EXPECT_EQ(FakeNode::Take(), kAck);
    }
    EXPECT_EQ(CmdRun, 255);
}

TEST(DatagramTest, WordAddressesWhoseReferenceWouldWrapAreRefused)
{
    ScratchRoot root;
    const uint8_t r1[2] = {0x34, 0x12};
    ASSERT_EQ(PlcReg_Set(0x8000, r1, 16), 1);
    // Upper words 0x1000 and 0xF000 before 0x0800: times 16 both wrap onto R1 (0x8000).
    for (uint8_t upper : {0x10, 0xF0}) {
        SCOPED_TRACE(upper);
        // Deleting all definitions first lets each round create entry 0 again.
        ASSERT_EQ(Datagram_Delete(255, 0), 0);
        // The zero word is the escape, followed by upper word 0x1000 or 0xF000, then lower word
        // 0x0800.
        const uint8_t list[] = {0, 0, 0x00, upper, 0x00, 0x08};
        ASSERT_EQ(Datagram_Create(0, 7, list, 3), 0);
        // In 32 bits 0x10000800 * 16 is 0x8000, the reference of R1, so read and write must both
        // answer 255.
        ASSERT_EQ(DgDefTable[0].words[0], static_cast<uint32_t>(upper) << 24 | 0x0800);
        uint8_t buf[60];
        EXPECT_EQ(Datagram_Read(0, 7, buf), 255);
        const uint8_t v[2] = {0x78, 0x56};
        EXPECT_EQ(Datagram_Write(0, 7, v, 1), 255);
        uint8_t got[2] = {};
        ASSERT_EQ(PlcReg_Get(got, 0x8000, 16), 1);
        // R1 keeps 0x1234, so the refused write changed nothing.
        EXPECT_EQ(GetLe16(got), 0x1234);
    }
}

TEST(DatagramTest, WordListEscapeAndAgeing)
{
    ScratchRoot root;
    Board_SetClock(FakeClock::Now);
    // Five words: 0x0800, then the escape, upper word 0x0100, lower 0x0000, then 0x0010. That
    // gives 0x0800, 0x01000000 and 0x01000010, the upper word carrying over to the last entry.
    const uint8_t list[] = {0x00, 0x08, 0, 0, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00};
    ASSERT_EQ(Datagram_Create(10, 7, list, 5), 0);
    EXPECT_EQ(DgDefTable[0].count, 3);
    EXPECT_EQ(DgDefTable[0].words[0], 0x0800u);
    EXPECT_EQ(DgDefTable[0].words[1], 0x01000000u);
    EXPECT_EQ(DgDefTable[0].words[2], 0x01000010u);
    Datagram_Check();
    // After nine steps of 1001 ticks, 9009 in all, the entry is still used.
    for (int i = 0; i < 9; ++i) {
        FakeClock::AdvanceTicks(1001);
        Datagram_Check();
    }
    EXPECT_EQ(DgDefTable[0].used, 1);
    // The tenth step, 10010 ticks in all, frees it.
    FakeClock::AdvanceTicks(1001);
    Datagram_Check();
    EXPECT_EQ(DgDefTable[0].used, 0);
    Board_SetClock(nullptr);
}

}  // namespace
