// Serial drivers over real pseudo-terminals placed at the board's device paths: protocol guard,
// line attributes, rings and intercept mode, RTU framing and frame ends, waits with nested loop
// passes, the USB cable monitor, the RTU character timers, and ports without devices.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "drivers/rct.h"
#include "drivers/sci.h"
#include "net/net_test_util.h"
#include "board/rtos/nx_api.h"
#include "pty_device.h"
#include "test_root.h"

namespace {

VcommDriver UsbOps()
{
    return {&sci4_state.SerialOpenMode, SCI4_Open, SCI4_Test, SCI4_StatusRx, SCI4_CheckRx, SCI4_CountRx,
            SCI4_FlushRx, SCI4_GetRx, SCI4_EmptyTx, SCI4_CheckTx, SCI4_CountTx, SCI4_FlushTx, SCI4_PutTx,
            SCI4_PutnTx, SCI4_PutsTx, SCI4_RtuTx, SCI4_GetRts, SCI4_SetCts, SCI4_GetDtr, SCI4_SetDsr,
            SCI4_GetDCD, SCI4_Enable, SCI4_InitWait, SCI4_WaitRx, SCI4_IoCtl, SCI4_SetIntrcpt, SCI4_StuffRx,
            SCI4_DrainTx};
}

struct Driver {
    const char* name;
    const char* device;
    int (*init)(int);
    int port;  // the table's port, 3 for the USB device port
    SerialDriverState* state;
    bool gadget;
    VcommDriver ops() const { return gadget ? UsbOps() : Vcomm_Drv[port]; }
};
const Driver kPort0 = {"port 0", "/dev/ttySP3", SCI0_Init, 0, &sci0_state, false};
const Driver kPort1 = {"port 1", "/dev/ttySP4", SCI1_Init, 1, &sci1_state, false};
const Driver kUsb = {"usb", "/dev/ttyGS0", SCI4_Init, 3, &sci4_state, true};
// The third UART, installed here in port 1's table entry.
const Driver kUart2 = {"third uart", "/dev/ttySP0", SCI2_Init, 1, &sci2_state, false};
const Driver kDrivers[] = {kPort0, kPort1, kUsb, kUart2};

SerialPortMode Mode(uint8_t baud, uint8_t parity, uint8_t data, uint8_t stop, uint8_t flow, uint8_t protocol)
{
    return {baud, parity, data, stop, flow, protocol};
}

// Makes the kernel revision in SR201-SR205 read as the given four-digit build.
void SetKernelBuild(uint32_t build)
{
    auto digit = [](uint32_t d) { return static_cast<uint16_t>('0' + d % 10); };
    SR_Put(203, static_cast<uint16_t>(digit(build / 1000) | digit(build / 100) << 8));
    SR_Put(204, static_cast<uint16_t>(digit(build / 10) << 8));
    SR_Put(205, digit(build));
}

struct ClockGuard {
    ClockGuard() { Board_SetClock(FakeClock::Now); }
    ~ClockGuard() { Board_SetClock(nullptr); }
};

// Stands in for the main loop while it lives: every step does nothing but the one that counts
// nested passes and runs the test's action. The loop's own steps come back at its end.
int passes = 0;
std::function<void(int)> on_pass;
void CountingStep()
{
    ++passes;
    if (on_pass)
        on_pass(passes);
}
class QuietLoop {
public:
    QuietLoop()
    {
        std::copy(std::begin(The_Loop_Steps), std::end(The_Loop_Steps), steps_);
        for (LoopStep& step : The_Loop_Steps)
            step.run = [] {};
        The_Loop_Steps[0].run = CountingStep;
        passes = 0;
        on_pass = nullptr;
    }
    ~QuietLoop()
    {
        std::copy(std::begin(steps_), std::end(steps_), The_Loop_Steps);
        on_pass = nullptr;
    }
    QuietLoop(const QuietLoop&) = delete;
    QuietLoop& operator=(const QuietLoop&) = delete;

private:
    LoopStep steps_[LOOP_STEPS] {};
};

std::vector<std::string> BoardLogLines(const std::string& root, const std::string& needle)
{
    std::ifstream f(root + "/board.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
    return lines;
}

class SciTest : public ::testing::Test {
protected:
    ScratchRoot root;
};

TEST_F(SciTest, ProtocolChangesFollowTheGuard)
{
    // A port leaves 0 once and never returns, enters 1 from anywhere, and enters a user protocol
    // only from 0, 1 or itself; 6 (the IEC tool link on the programming port) counts as 1, and
    // nothing may ask for a protocol outside 0-4.
    auto allowed = [](int from, int to) {
        if (to > 4)
            return false;
        if (from > 4)
            from = 1;
        if (to == 1)
            return true;
        if (to == 0)
            return from == 0;
        return from == 0 || from == 1 || from == to;
    };
    for (const Driver& d : {kPort0, kPort1, kUart2}) {
        PtyDevice line(d.device);
        ASSERT_EQ(d.init(d.port), 1) << d.name;
        VcommDriver ops = d.ops();
        for (int from : {0, 1, 2, 3, 4, 6})
            for (int to : {0, 1, 2, 3, 4, 6}) {
                SCOPED_TRACE(std::string(d.name) + " from " + std::to_string(from) + " to " + std::to_string(to));
                ops.OpenMode->baud = 5;
                ops.OpenMode->protocol = static_cast<uint8_t>(from);
                SR_Put(34, 0xEE);
                ops.SetIntrcpt(1);
                ops.StuffRx(0x55);
                SerialPortMode want = Mode(6, 0, 3, 0, 0, static_cast<uint8_t>(to));
                bool ok = allowed(from, to);
                EXPECT_EQ(ops.Open(d.port, want.bytes()), ok ? 1 : 0);
                EXPECT_EQ(ops.OpenMode->protocol, ok ? to : from);
                EXPECT_EQ(ops.OpenMode->baud, ok ? 6 : 5);
                // An accepted open empties the rings; a refused one leaves everything.
                EXPECT_EQ(ops.CountRx(d.port), ok ? 0 : 1);
                // Only the programming port reports its protocol.
                EXPECT_EQ(SR(34), ok && d.port == 0 ? to : 0xEE);
                ops.SetIntrcpt(0);
            }
    }
}

// A pseudo-terminal keeps speed, stop bits, odd parity and flow control as set, but always
// reports 8 data bits and no parity: those two are read from the image the driver applied.
void ExpectLine(const PtyDevice& line, const SerialDriverState& state, speed_t speed, tcflag_t csize,
                tcflag_t parity)
{
    termios t = line.Attributes();
    EXPECT_EQ(cfgetospeed(&t), speed);
    EXPECT_EQ(cfgetispeed(&t), speed);
    EXPECT_EQ(t.c_cflag & PARODD, parity & PARODD);
    EXPECT_EQ(state.NewTio.c_cflag & CSIZE, csize);
    EXPECT_EQ(state.NewTio.c_cflag & (PARENB | PARODD), parity);
}

TEST_F(SciTest, OpenSetsTheLineFromTheMode)
{
    struct Case {
        const Driver& d;
        SerialPortMode mode;
        int result;
        speed_t speed;
        tcflag_t csize;
        tcflag_t parity;  // PARENB | PARODD bits
        bool ignpar, two_stop, xonxoff, rtscts;
    };
    const Case cases[] = {
        {kPort0, Mode(5, 0, 3, 0, 0, 1), 1, B9600, CS8, 0, true, false, false, false},
        {kPort0, Mode(0, 1, 2, 1, 1, 1), 1, B300, CS7, PARENB | PARODD, false, true, true, false},
        {kPort0, Mode(9, 2, 3, 0, 2, 1), 1, B115200, CS8, PARENB, false, false, false, false},
        {kPort1, Mode(6, 2, 2, 1, 1, 1), 1, B19200, CS7, PARENB, false, true, true, false},
        {kPort1, Mode(8, 0, 3, 0, 4, 3), 1, B57600, CS8, 0, true, false, false, false},
        // Options 1 first switches the receiver off, which a pseudo-terminal refuses: the open
        // fails, and the mode is applied all the same.
        {kPort1, Mode(3, 1, 3, 0, 5, 0x11), 0, B2400, CS8, PARENB | PARODD, false, false, false, false},
        {kUsb, Mode(7, 0, 3, 0, 2, 1), 1, B38400, CS8, 0, true, false, false, true},
        {kUsb, Mode(1, 2, 2, 1, 1, 1), 1, B600, CS7, PARENB, false, true, true, false},
        {kUart2, Mode(7, 0, 3, 0, 2, 1), 1, B38400, CS8, 0, true, false, false, true},
        {kUart2, Mode(4, 1, 2, 1, 1, 2), 1, B4800, CS7, PARENB | PARODD, false, true, true, false},
        {kUart2, Mode(9, 2, 3, 0, 4, 3), 1, B115200, CS8, PARENB, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.d.name) + " baud " + std::to_string(c.mode.baud));
        PtyDevice line(c.d.device);
        ASSERT_EQ(c.d.init(c.d.port), 1);
        EXPECT_EQ(c.d.ops().Open(c.d.port, c.mode.bytes()), c.result);
        ExpectLine(line, *c.d.state, c.speed, c.csize, c.parity);
        termios t = line.Attributes();
        EXPECT_EQ((t.c_iflag & IGNPAR) != 0, c.ignpar);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xonxoff);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
        // Raw bytes both ways whatever the mode.
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

// Chain 0's word in the board kernel's shift-chain images, or -1 when no exchange made the file.
int64_t SelectChainWord()
{
    uint8_t b[12] = {};
    if (Board_ReadFile("/proc/Ssp2_Out_Data", b, sizeof b) != static_cast<long>(sizeof b))
        return -1;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<int64_t>(b[3]) << 24;
}

// What an open drives besides the attributes: the board kernel's line-mode requests, the UART
// FIFOs, and port 1's select output, bit value 4 of shift chain 0.
TEST_F(SciTest, LineModesDriveWhatEachPortHas)
{
    std::vector<uint32_t> regs(BOARD_PINCTRL_SIZE / 4);
    GPIOPtr = regs.data();
    constexpr uint32_t kUart3Fifo = 0x80070038, kUart4Fifo = 0x80072038, kFifoEnable = 0x10;
    struct Case {
        const Driver& d;
        uint8_t flow, options;
        std::vector<std::string> line_mode;  // arguments of the 0x5461 requests, in order
        uint32_t fifo_off;                   // the line-control clear register written, 0 none
        int select;                          // chain 0's select bit afterwards, -1 never shifted
    };
    const Case cases[] = {
        {kPort0, 0, 0, {"1"}, kUart3Fifo, -1},
        {kPort0, 2, 3, {"1"}, kUart3Fifo, -1},
        {kPort1, 0, 1, {"0"}, 0, 1},
        {kPort1, 0, 3, {"0"}, 0, 0},
        {kPort1, 1, 0, {"0"}, 0, 0},
        {kPort1, 2, 0, {"0"}, 0, 0},
        {kPort1, 3, 0, {"0"}, 0, 1},
        {kPort1, 4, 0, {"0", "1"}, kUart4Fifo, 1},
        {kPort1, 5, 0, {"0"}, 0, 0},
        {kUart2, 0, 1, {}, 0, -1},
        {kUart2, 1, 0, {}, 0, -1},
        {kUart2, 2, 0, {}, 0, -1},
        {kUart2, 3, 0, {}, 0, -1},
        {kUart2, 4, 0, {}, 0, -1},
        {kUart2, 5, 0, {}, 0, -1},
    };
    const std::string log = root.path() + "/board.log";
    const std::string image = Board_Path("/proc/Ssp2_Out_Data");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.d.name) + " line mode " + std::to_string(c.flow) + " options " +
                     std::to_string(c.options));
        PtyDevice line(c.d.device);
        c.d.init(c.d.port);
        unlink(log.c_str());
        unlink(image.c_str());
        std::fill(regs.begin(), regs.end(), 0);
        const SerialPortMode mode = Mode(5, 0, 3, 0, c.flow, static_cast<uint8_t>(c.options << 4 | 1));
        c.d.ops().Open(c.d.port, mode.bytes());
        std::vector<std::string> got;
        for (const std::string& l : BoardLogLines(root.path(), "serial request 0x5461 "))
            got.push_back(l.substr(l.rfind(' ') + 1));
        EXPECT_EQ(got, c.line_mode);
        for (uint32_t fifo : {kUart3Fifo, kUart4Fifo})
            EXPECT_EQ(HwReg(fifo), fifo == c.fifo_off ? kFifoEnable : 0u) << std::hex << fifo;
        const int64_t word = SelectChainWord();
        EXPECT_EQ(word < 0 ? -1 : (word & 4) != 0, c.select);
        EXPECT_EQ(std::count(regs.begin(), regs.end(), 0u), static_cast<long>(regs.size()) - (c.fifo_off ? 1 : 0))
            << "no other register is written";
    }

    // An open that cannot apply its attributes leaves the select output as it was.
    {
        const uint32_t set[3] = {4, 0, 0};
        std::ofstream(image, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(set), sizeof set);
        EXPECT_EQ(SCI1_Init(1), 0);
        const SerialPortMode mode = Mode(5, 0, 3, 0, 5, 1);
        EXPECT_EQ(Vcomm_Drv[1].Open(1, mode.bytes()), 0);
        EXPECT_EQ(SelectChainWord(), 4);
    }
    GPIOPtr = nullptr;
}

TEST_F(SciTest, AFieldOutOfRangeFailsTheOpenButTheRestIsApplied)
{
    struct Case { const char* what; SerialPortMode mode; speed_t speed; tcflag_t csize; tcflag_t parity; };
    const Case cases[] = {
        {"baud", Mode(10, 2, 3, 0, 0, 1), B0, CS8, PARENB},
        {"parity", Mode(7, 3, 2, 0, 0, 1), B38400, CS7, 0},
        {"data bits", Mode(7, 1, 4, 0, 0, 1), B38400, CS5, PARENB | PARODD},
        {"stop bits", Mode(7, 2, 3, 2, 0, 1), B38400, CS8, PARENB},
        {"line mode", Mode(7, 2, 3, 0, 6, 1), B38400, CS8, PARENB},
        {"baud in RTU", Mode(12, 0, 3, 0, 0, 3), B0, CS8, 0},
        {"baud past every table", Mode(200, 0, 3, 0, 0, 3), B0, CS8, 0},
    };
    for (const Driver& d : kDrivers)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(d.name) + " bad " + c.what);
            PtyDevice line(d.device);
            ASSERT_EQ(d.init(d.port), 1);
            VcommDriver ops = d.ops();
            EXPECT_EQ(ops.Open(d.port, c.mode.bytes()), 0);
            EXPECT_EQ(std::memcmp(ops.OpenMode, &c.mode, sizeof c.mode), 0) << "the mode is recorded";
            ExpectLine(line, *d.state, c.speed, c.csize, c.parity);
        }
}

TEST_F(SciTest, BytesCrossTheLineBothWays)
{
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        PtyDevice line(d.device);
        ASSERT_EQ(d.init(d.port), 1);
        VcommDriver ops = d.ops();
        EXPECT_EQ(ops.CheckRx(d.port), 0);
        EXPECT_EQ(ops.GetRx(d.port), SCI_NO_BYTE) << "nothing waits: no byte and no wait";

        line.Send("hello");
        ASSERT_TRUE(WaitFor([&] { return ops.CountRx(d.port) == 5; }));
        std::string got;
        while (ops.CheckRx(d.port) == 1)
            got += static_cast<char>(ops.GetRx(d.port));
        EXPECT_EQ(got, "hello");
        EXPECT_EQ(ops.GetRx(d.port), SCI_NO_BYTE);

        const uint8_t packet[] = {0x02, 0x00, 0xFF, 0x10, 0x03};
        ops.PutnTx(d.port, packet, sizeof packet);
        EXPECT_EQ(line.Receive(5), std::string(reinterpret_cast<const char*>(packet), 5));
        EXPECT_EQ(ops.PutTx(d.port, 0x1A5), 0xA5) << "the byte is what goes out";
        EXPECT_EQ(line.Receive(1), "\xA5");
        EXPECT_EQ(ops.PutsTx(d.port, "text"), 4);
        EXPECT_EQ(line.Receive(4), "text");
        EXPECT_EQ(ops.EmptyTx(d.port), 1);
        EXPECT_EQ(ops.CountTx(d.port), 0);

        line.Send("stale");
        ASSERT_TRUE(WaitFor([&] { return ops.CountRx(d.port) == 5; }));
        ops.FlushRx(d.port);
        EXPECT_EQ(ops.CountRx(d.port), 0);
        EXPECT_EQ(ops.CheckRx(d.port), 0);
    }
}

// With the network poll's readiness set running, a port a check found empty is answered from the
// set: a byte that comes is seen once the poll reported it, or one check later without the poll;
// the port opened again on the same descriptor number starts without the old silence.
TEST_F(SciTest, APortOnTheReadinessSetSeesEveryByte)
{
    if (!nettest::EnterFreshNetNamespace())
        GTEST_SKIP() << "no network namespace";
    PtyDevice line(kPort0.device);
    ASSERT_EQ(SCI0_Init(0), 1);
    VcommDriver ops = kPort0.ops();
    auto arrives = [&](const char* byte) {
        line.Send(byte);
        ASSERT_TRUE(WaitFor([&] { return ops.CountRx(0) == 1; }));
    };
    auto found_empty_then_poll = [&] {
        EXPECT_EQ(ops.CheckRx(0), 0);
        EnetThread(0);
    };
    EnetThread(0);
    EXPECT_EQ(ops.CheckRx(0), 0);  // the port joins the set
    found_empty_then_poll();
    arrives("a");
    EnetThread(0);
    EXPECT_EQ(ops.CheckRx(0), 1);
    EXPECT_EQ(ops.GetRx(0), 'a');

    found_empty_then_poll();
    arrives("b");
    const int first = ops.CheckRx(0);
    EXPECT_EQ(first == 1 ? 1 : ops.CheckRx(0), 1);
    EXPECT_EQ(ops.GetRx(0), 'b');

    found_empty_then_poll();
    const int fd = sci0_state.FileDes;
    ASSERT_EQ(SCI0_Init(0), 1);
    ASSERT_EQ(sci0_state.FileDes, fd) << "the system hands out the lowest free number";
    arrives("c");
    EXPECT_EQ(ops.CheckRx(0), 1);
    EXPECT_EQ(ops.GetRx(0), 'c');
}

TEST_F(SciTest, RtuFramesGoOutWholeOnlyOnTheUarts)
{
    struct Case { const Driver& d; uint8_t protocol; bool held; };
    const Case cases[] = {
        {kPort0, 3, true}, {kPort1, 3, true}, {kUsb, 3, false},
        {kPort0, 1, false}, {kPort1, 2, false}, {kUsb, 1, false},
        {kUart2, 3, true}, {kUart2, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.d.name) + " protocol " + std::to_string(c.protocol));
        PtyDevice line(c.d.device);
        ASSERT_EQ(c.d.init(c.d.port), 1);
        VcommDriver ops = c.d.ops();
        SerialPortMode mode = Mode(5, 2, 3, 0, 0, c.protocol);
        ASSERT_EQ(ops.Open(c.d.port, mode.bytes()), 1);
        for (char ch : std::string("frame"))
            ops.PutTx(c.d.port, ch);
        if (c.held) {
            EXPECT_EQ(line.ReceiveAfterPause(), "");
            EXPECT_EQ(ops.RtuTx(c.d.port), 5);
            EXPECT_EQ(line.Receive(5), "frame");
        } else {
            EXPECT_EQ(line.Receive(5), "frame");
        }
        EXPECT_EQ(ops.RtuTx(c.d.port), 0) << "nothing is left to send";
        EXPECT_EQ(line.ReceiveAfterPause(), "");
    }
}

TEST_F(SciTest, InterceptModeRunsThroughTheRingsAndDropsWhatDoesNotFit)
{
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        PtyDevice line(d.device);
        ASSERT_EQ(d.init(d.port), 1);
        VcommDriver ops = d.ops();
        ops.SetIntrcpt(1);
        line.Send("zz");  // the device is left alone meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ops.CheckRx(d.port), 0);

        for (int i = 0; i < 2047; ++i)
            EXPECT_EQ(ops.StuffRx(i & 0xFF), i & 0xFF);
        EXPECT_EQ(d.state->RxDropped, 0u);
        EXPECT_EQ(ops.StuffRx(0x77), 0x77);
        EXPECT_EQ(d.state->RxDropped, 1u) << "the 2048th byte is dropped";
        EXPECT_EQ(ops.CountRx(d.port), 2047);
        int read = 0;
        bool in_order = true;
        while (ops.CheckRx(d.port) == 1)
            in_order = in_order && ops.GetRx(d.port) == (read++ & 0xFF);
        EXPECT_EQ(read, 2047);
        EXPECT_TRUE(in_order);
        EXPECT_EQ(ops.GetRx(d.port), SCI_NO_BYTE);

        std::vector<uint8_t> block(2000);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<uint8_t>(i * 7);
        ops.PutnTx(d.port, block.data(), 2000);
        ops.PutnTx(d.port, block.data(), 100);
        ops.PutTx(d.port, 0x42);
        EXPECT_EQ(ops.CountTx(d.port), 2047);
        EXPECT_EQ(ops.EmptyTx(d.port), 0);
        EXPECT_EQ(d.state->TxDropped, 54u) << "53 of the second block and the single byte";
        uint8_t b = 0;
        int drained = 0;
        bool same = true;
        while (ops.DrainTx(&b)) {
            const uint8_t want = drained < 2000 ? block[drained] : block[drained - 2000];
            same = same && b == want;
            ++drained;
        }
        EXPECT_EQ(drained, 2047);
        EXPECT_TRUE(same);
        EXPECT_EQ(ops.DrainTx(&b), 0);
        EXPECT_EQ(ops.EmptyTx(d.port), 1);
        EXPECT_EQ(ops.RtuTx(d.port), 0);

        // Texts: the UARTs write them to the line even now, the gadget puts them in the ring.
        EXPECT_EQ(ops.PutsTx(d.port, "hi"), 2);
        EXPECT_EQ(line.ReceiveAfterPause(), d.gadget ? "" : "hi");
        EXPECT_EQ(ops.CountTx(d.port), d.gadget ? 2 : 0);

        // Leaving intercept mode discards what the device received meanwhile.
        ops.SetIntrcpt(0);
        EXPECT_EQ(ops.CountRx(d.port), 0);
        line.Send("k");
        ASSERT_TRUE(WaitFor([&] { return ops.CheckRx(d.port) == 1; }));
        EXPECT_EQ(ops.GetRx(d.port), 'k');
    }
}

TEST_F(SciTest, SoftwareTimerEndsAnRtuFrameAfterTheQuietTime)
{
    ClockGuard clock;
    RCT_Init();
    // Kernels before the gap requests.
    struct Case { const Driver& d; uint8_t baud; uint32_t build; uint32_t quiet_ticks; };
    const Case cases[] = {
        {kPort0, 5, 0, 266},     {kPort0, 9, 3544, 266}, {kPort1, 4, 0, 1500},
        {kPort1, 0, 3544, 1500}, {kUsb, 5, 0, 266},      {kUsb, 6, 3500, 266},
        {kUart2, 7, 0, 266},     {kUart2, 3, 3544, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.d.name) + " baud " + std::to_string(c.baud) + " build " + std::to_string(c.build));
        SetKernelBuild(c.build);
        PtyDevice line(c.d.device);
        ASSERT_EQ(c.d.init(c.d.port), 1);
        VcommDriver ops = c.d.ops();
        SerialPortMode rtu = Mode(c.baud, 0, 3, 0, 0, 0x33);
        ASSERT_EQ(ops.Open(c.d.port, rtu.bytes()), 1);
        EXPECT_EQ(c.d.state->KernelBuild, c.build);
        EXPECT_EQ(c.d.state->rtu_check_kernel, 0);

        line.Send("\x01\x03\x07");
        ASSERT_TRUE(WaitFor([&] { return ops.CountRx(c.d.port) == 3; }));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(ops.CheckRx(c.d.port), 1);
            ops.GetRx(c.d.port);
        }
        EXPECT_EQ(ops.CheckRx(c.d.port), 0);
        FakeClock::AdvanceTicks(c.quiet_ticks);
        EXPECT_EQ(ops.CheckRx(c.d.port), 0);
        FakeClock::AdvanceTicks(1);
        EXPECT_EQ(ops.CheckRx(c.d.port), 255);
        EXPECT_EQ(ops.CheckRx(c.d.port), 0) << "reported once";
        FakeClock::AdvanceTicks(5000);
        EXPECT_EQ(ops.CheckRx(c.d.port), 0);
    }
}

// A kernel that measures the gap itself (the simulated board's measures it on the line's pseudo-
// terminal) holds a frame back until the line was quiet for the gap, hands its bytes over, then
// reports its end once; the software timer is not started.
TEST_F(SciTest, KernelGapEndsAnRtuFrameAfterTheLineWasQuiet)
{
    using Clock = std::chrono::steady_clock;
    struct Case { const Driver& d; uint8_t baud; uint32_t build; std::chrono::microseconds gap; };
    const Case cases[] = {
        {kPort0, 3, 3545, std::chrono::microseconds(14583)},  // 3.5 characters at 2400 baud
        {kPort1, 4, 3571, std::chrono::microseconds(7291)},
        {kUsb, 3, 3600, std::chrono::microseconds(14583)},
        {kUart2, 4, 3545, std::chrono::microseconds(7291)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.d.name) + " baud " + std::to_string(c.baud) + " build " + std::to_string(c.build));
        RCT_Init();
        SetKernelBuild(c.build);
        PtyDevice line(c.d.device);
        ASSERT_EQ(c.d.init(c.d.port), 1);
        VcommDriver ops = c.d.ops();
        ASSERT_EQ(ops.Open(c.d.port, Mode(c.baud, 0, 3, 0, 0, 0x33).bytes()), 1);
        ASSERT_EQ(c.d.state->rtu_check_kernel, 1);
        EXPECT_EQ(ops.CheckRx(c.d.port), 0) << "a quiet line";
        // A quiet line hands nothing over either: a byte coming between the question and the
        // driver's look at its queue would otherwise be taken before its frame's gap.
        errno = 0;
        EXPECT_EQ(Board_SerialRequest(c.d.state->FileDes, BOARD_SERIAL_FRAME_READY, 0), -1);
        EXPECT_EQ(errno, EAGAIN);

        for (const std::string& frame : {std::string("\x01\x03\x07"), std::string("\x11\x06")}) {
            const auto sent = Clock::now();
            line.Send(frame);
            int r = 0;
            ASSERT_TRUE(WaitFor([&] { return (r = ops.CheckRx(c.d.port)) != 0; }));
            EXPECT_GE(Clock::now() - sent, c.gap) << "never before the gap";
            std::string got;
            for (; r == 1; r = ops.CheckRx(c.d.port))
                got.push_back(static_cast<char>(ops.GetRx(c.d.port)));
            EXPECT_EQ(got, frame) << "every byte before the end";
            EXPECT_EQ(r, 255);
            EXPECT_EQ(ops.CheckRx(c.d.port), 0) << "reported once";
            EXPECT_EQ(c.d.state->rtu_index, 0);
        }

        // Flushing re-arms it: what was discarded is no part of the next frame.
        line.Send("\x05");
        ASSERT_TRUE(WaitFor([&] { return ops.CountRx(c.d.port) == 1; }));
        ops.FlushRx(c.d.port);
        line.Send("\x09");
        int r = 0;
        ASSERT_TRUE(WaitFor([&] { return (r = ops.CheckRx(c.d.port)) != 0; }));
        ASSERT_EQ(r, 1);
        EXPECT_EQ(ops.GetRx(c.d.port), 0x09);
        EXPECT_EQ(ops.CheckRx(c.d.port), 255);
    }
}

TEST_F(SciTest, InitWaitSetsItsOwnTimeOnTheFrameTimer)
{
    ClockGuard clock;
    RCT_Init();
    PtyDevice line(kPort0.device);
    ASSERT_EQ(SCI0_Init(0), 1);
    SerialPortMode rtu = Mode(5, 0, 3, 0, 0, 3);
    ASSERT_EQ(Vcomm_Drv[0].Open(0, rtu.bytes()), 1);
    Vcomm_Drv[0].InitWait(0, 5000, 1);
    EXPECT_EQ(sci0_state.timerMode, 2);
    FakeClock::AdvanceTicks(50);
    EXPECT_EQ(Vcomm_Drv[0].CheckRx(0), 0);
    FakeClock::AdvanceTicks(1);
    EXPECT_EQ(Vcomm_Drv[0].CheckRx(0), 255);

    // IoCtl's wait and its other codes.
    int32_t us = 2000;
    EXPECT_EQ(Vcomm_Drv[0].IoCtl(0, 1, &us), 1);
    EXPECT_EQ(Vcomm_Drv[0].IoCtl(0, 3, &us), Vcomm_Drv[0].EmptyTx(0));
    EXPECT_EQ(Vcomm_Drv[0].IoCtl(0, 7, &us), 0);
    EXPECT_EQ(Vcomm_Drv[0].IoCtl(0, 1, nullptr), 0);
}

TEST_F(SciTest, KernelGapFollowsOptionsLineModeAndBuild)
{
    struct Case { uint32_t build; SerialPortMode mode; std::vector<std::string> requests; };
    const Case cases[] = {
        {3545, Mode(5, 0, 3, 0, 0, 0x03), {"0x5465 9360"}},
        {3545, Mode(5, 0, 3, 0, 0, 0x33), {"0x5465 3645"}},
        {3545, Mode(5, 0, 3, 0, 3, 0x33), {"0x5465 9360"}},
        {3545, Mode(9, 0, 3, 0, 0, 0x13), {"0x5465 303"}},
        {3544, Mode(5, 0, 3, 0, 0, 0x33), {"0x5465 0"}},
        // A speed the port refuses has no character time to measure a gap by.
        {3545, Mode(10, 0, 3, 0, 0, 0x33), {"0x5465 0"}},
        {3545, Mode(5, 0, 3, 0, 0, 0x31), {}},  // no RTU, no gap
    };
    const std::string log = root.path() + "/board.log";
    for (const Case& c : cases) {
        SCOPED_TRACE("build " + std::to_string(c.build) + " baud " + std::to_string(c.mode.baud) + " flow " +
                     std::to_string(c.mode.flow) + " options " + std::to_string(c.mode.options()));
        SetKernelBuild(c.build);
        PtyDevice line(kPort0.device);
        ASSERT_EQ(SCI0_Init(0), 1);
        unlink(log.c_str());
        Vcomm_Drv[0].Open(0, c.mode.bytes());
        std::vector<std::string> got;
        for (const std::string& l : BoardLogLines(root.path(), "serial request 0x5465"))
            got.push_back(l.substr(l.find("0x")));
        EXPECT_EQ(got, c.requests);
    }
}

TEST_F(SciTest, WaitEndsAtOnceOutsideRunMode)
{
    QuietLoop quiet;
    for (const Driver& d : kDrivers)
        for (uint16_t mode : {0, 1, 3, 4}) {
            SCOPED_TRACE(std::string(d.name) + " mode " + std::to_string(mode));
            PtyDevice line(d.device);
            ASSERT_EQ(d.init(d.port), 1);
            SR_Put(5, mode);
            uint8_t b = 0;
            passes = 0;
            EXPECT_EQ(d.ops().WaitRx(d.port, &b), 0);
            EXPECT_EQ(passes, 0);
        }
}

TEST_F(SciTest, WaitInRunModeRunsNestedPassesUntilAByteComes)
{
    QuietLoop quiet;
    SR_Put(5, 2);
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        PtyDevice line(d.device);
        ASSERT_EQ(d.init(d.port), 1);
        // The peer answers during the third pass; a wait that never ends is cut off by leaving run
        // mode after the delivery bound.
        const auto give_up = std::chrono::steady_clock::now() + kDeliveryBound;
        passes = 0;
        on_pass = [&](int n) {
            if (n == 3)
                line.Send("Q");
            if (std::chrono::steady_clock::now() > give_up)
                SR_Put(5, 1);
        };
        uint8_t b = 0;
        EXPECT_EQ(d.ops().WaitRx(d.port, &b), 1);
        EXPECT_EQ(b, 'Q');
        EXPECT_GE(passes, 3);
        on_pass = nullptr;
        SR_Put(5, 2);
    }
}

TEST_F(SciTest, CancelByteEndsAUartWaitButNotAUsbWait)
{
    QuietLoop quiet;
    SR_Put(5, 2);
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        PtyDevice line(d.device);
        ASSERT_EQ(d.init(d.port), 1);
        const auto give_up = std::chrono::steady_clock::now() + kDeliveryBound;
        passes = 0;
        on_pass = [&](int n) {
            if (n == 3)
                line.Send("R");
            if (std::chrono::steady_clock::now() > give_up)
                SR_Put(5, 1);
        };
        uint8_t b = 0xAA;
        const int result = d.ops().WaitRx(d.port, &b);
        if (d.gadget) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(b, 'R');
        } else {
            EXPECT_EQ(result, 2);
            EXPECT_EQ(passes, 0) << "after one check, without a pass";
        }
        on_pass = nullptr;
        SR_Put(5, 2);
    }
}

TEST_F(SciTest, RtuWaitTimesOutBetweenTheBytesOfAReply)
{
    ClockGuard clock;
    RCT_Init();
    QuietLoop quiet;
    SR_Put(5, 2);
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        PtyDevice line(d.device);
        ASSERT_EQ(d.init(d.port), 1);
        SerialPortMode rtu = Mode(5, 0, 3, 0, 0, 3);
        ASSERT_EQ(d.ops().Open(d.port, rtu.bytes()), 1);
        passes = 0;
        on_pass = [](int) { FakeClock::AdvanceTicks(10); };
        uint8_t b = 0;
        // 266 ticks of quiet at 9600 baud, checked every 10 ticks: the 27th check finds it over.
        EXPECT_EQ(d.ops().WaitRx(d.port, &b), 0);
        EXPECT_EQ(passes, 27);
        EXPECT_EQ(d.state->passCnt, 0);
    }
}

TEST_F(SciTest, PortsWithoutDevicesAreClosedAndHarmless)
{
    QuietLoop quiet;
    // Before start-up the table already answers as closed ports.
    EXPECT_EQ(Vcomm_Drv[0].CheckRx(0), 0);
    EXPECT_EQ(Vcomm_Drv[1].GetRx(1), SCI_NO_BYTE);

    EXPECT_EQ(SCI0_Init(0), 0);
    EXPECT_EQ(SCI4_Init(2), 0);
    EXPECT_EQ(SCI1_Init(1), 0);
    EXPECT_EQ(FileDesForUSB, nullptr);
    ASSERT_NE(FileDesForMJ3, nullptr);
    EXPECT_EQ(*FileDesForMJ3, -1);
    EXPECT_EQ(SCI2_Init(1), 0);
    ASSERT_NE(FileDesForMJ1, nullptr);
    EXPECT_EQ(*FileDesForMJ1, -1);
    SR_Put(5, 2);
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        // Ports 1 and the third UART share a table entry: each is installed for its turn.
        EXPECT_EQ(d.init(d.port), 0);
        VcommDriver ops = d.ops();
        EXPECT_EQ(d.state->FileDes, -1);
        EXPECT_EQ(ops.CheckRx(d.port), 0);
        EXPECT_EQ(ops.CountRx(d.port), 0);
        EXPECT_EQ(ops.GetRx(d.port), SCI_NO_BYTE);
        EXPECT_EQ(ops.PutTx(d.port, 'a'), 'a');
        const uint8_t data[3] = {1, 2, 3};
        ops.PutnTx(d.port, data, 3);
        EXPECT_EQ(ops.PutsTx(d.port, "abc"), 3);
        EXPECT_EQ(ops.EmptyTx(d.port), 1);
        EXPECT_EQ(ops.CountTx(d.port), 0);
        ops.FlushRx(d.port);
        ops.FlushTx(d.port);
        EXPECT_EQ(ops.RtuTx(d.port), 0);
        EXPECT_EQ(ops.StatusRx(d.port, 1), 0);
        EXPECT_EQ(ops.Test(d.port), 0);
        EXPECT_EQ(ops.CheckTx(d.port), 1);
        EXPECT_EQ(ops.GetDCD(d.port), 0);
        int32_t us = 100;
        EXPECT_EQ(ops.IoCtl(d.port, 3, &us), 1);
        // The programming protocol's mode is recorded but cannot be applied.
        EXPECT_EQ(ops.Open(d.port, tvcan_mode), 0);
        EXPECT_EQ(std::memcmp(ops.OpenMode, tvcan_mode, 6), 0);
        uint8_t b = 0xAA;
        if (!d.gadget) {
            EXPECT_EQ(ops.WaitRx(d.port, &b), 2);
        }
        SR_Put(5, 1);
        EXPECT_EQ(ops.WaitRx(d.port, &b), 0);
        SR_Put(5, 2);
    }
    EXPECT_EQ(passes, 0);
}

class UsbTest : public ::testing::Test {
protected:
    void Suspended(char reading)
    {
        std::ofstream(suspended_, std::ios::trunc) << reading;
    }
    void NoAttribute() { unlink(suspended_.c_str()); }

    ScratchRoot root;
    std::string suspended_ = [] {
        std::string dir = Board_Path("/sys/devices/platform/fsl-usb2-udc/gadget");
        std::filesystem::create_directories(dir);
        return dir + "/suspended";
    }();
};

// Each reading ('-' = no attribute file) and the port after it: 'o' open as it was, 'c' closed,
// 'r' reopened with the programming protocol's mode. Every sequence runs in a process of its own,
// so its first reading is the monitor's first.
struct MonitorCase {
    const char* readings;
    const char* after;
    bool device = true;
};
void PrintTo(const MonitorCase& c, std::ostream* os) { *os << '"' << c.readings << '"'; }
class UsbMonitorTest : public UsbTest, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(UsbMonitorTest, ClosesOnSuspendAndReopensWhenTheHostReturns)
{
    const MonitorCase& c = GetParam();
    std::unique_ptr<PtyDevice> line;
    if (c.device)
        line = std::make_unique<PtyDevice>(kUsb.device);
    EXPECT_EQ(SCI4_Init(2), c.device ? 1 : 0);
    // A mode of its own, so that a reopen shows.
    const SerialPortMode other = Mode(6, 2, 2, 1, 0, 0x13);
    SCI4_Open(3, other.bytes());
    for (size_t i = 0; c.readings[i]; ++i) {
        SCOPED_TRACE("reading " + std::to_string(i));
        if (c.readings[i] == '-')
            NoAttribute();
        else
            Suspended(c.readings[i]);
        USBPortMon();
        const bool open = sci4_state.FileDes >= 0;
        const bool reset = std::memcmp(&sci4_state.SerialOpenMode, tvcan_mode, 6) == 0;
        const char got = !open ? 'c' : reset ? 'r' : 'o';
        EXPECT_EQ(got, c.after[i]);
        if (got == 'r') {
            ASSERT_NE(FileDesForUSB, nullptr);
            EXPECT_EQ(*FileDesForUSB, sci4_state.FileDes);
            termios t = line->Attributes();
            EXPECT_EQ(cfgetospeed(&t), B9600);
            EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
            EXPECT_EQ(SR(34), 1);
            line->Send("u");
            ASSERT_TRUE(WaitFor([] { return SCI4_CheckRx(3) == 1; }));
            EXPECT_EQ(SCI4_GetRx(), 'u');
            SCI4_Open(3, other.bytes());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(UsbCable, UsbMonitorTest,
                         ::testing::Values(MonitorCase {"0110", "occr"},
                                           MonitorCase {"01100", "occro"},  // reopened once only
                                           MonitorCase {"1", "o"},          // the first reading never acts
                                           MonitorCase {"0", "o"},
                                           MonitorCase {"11", "oo"},
                                           MonitorCase {"0-1-0", "ooccr"},  // no file: nothing changes
                                           MonitorCase {"1001", "oroc"},
                                           MonitorCase {"-010", "oocr"},
                                           MonitorCase {"0110", "cccc", false}),  // no gadget to reopen
                         [](const ::testing::TestParamInfo<MonitorCase>& info) {
                             std::string name = info.param.device ? "Readings" : "NoGadget";
                             for (const char* r = info.param.readings; *r; ++r)
                                 name += *r == '-' ? 'x' : *r;
                             return name;
                         });

// The main loop's cable step looks at the attribute once per 10-ms tick: a pull is acted on in
// the first pass of the tick after it, and passes within one tick leave the port alone.
TEST_F(UsbTest, TheMainLoopFollowsTheCableOncePerTick)
{
    ClockGuard clock;
    PtyDevice line(kUsb.device);
    ASSERT_EQ(SCI4_Init(2), 1);
    auto step = [](const char* name) {
        for (const LoopStep& s : The_Loop_Steps)
            if (std::strcmp(s.name, name) == 0)
                return s.run;
        return static_cast<void (*)()>(nullptr);
    };
    void (*const tick)() = step("TimerISR");
    void (*const cable)() = step("USBPortMon");
    ASSERT_TRUE(tick && cable);
    auto pass = [&] {
        tick();
        cable();
    };
    // The passes start with a 10-ms tick: the time base may stand anywhere within one when the
    // test begins.
    tick();
    for (const uint16_t at = sysTic; sysTic == at;) {
        FakeClock::AdvanceTicks(1);
        tick();
    }
    Suspended('0');
    pass();  // the first reading
    Suspended('1');
    FakeClock::AdvanceTicks(99);  // still the same 10-ms tick
    pass();
    EXPECT_GE(sci4_state.FileDes, 0);
    FakeClock::AdvanceTicks(1);
    pass();
    EXPECT_EQ(sci4_state.FileDes, -1);
    Suspended('0');
    pass();
    EXPECT_EQ(sci4_state.FileDes, -1);
    FakeClock::AdvanceMs(10);
    pass();
    EXPECT_GE(sci4_state.FileDes, 0);
}

TEST_F(UsbTest, AClosedPortDropsWritesAndReportsNothing)
{
    PtyDevice line(kUsb.device);
    ASSERT_EQ(SCI4_Init(2), 1);
    Suspended('0');
    USBPortMon();
    Suspended('1');
    USBPortMon();
    ASSERT_EQ(*FileDesForUSB, -1);
    line.Send("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(SCI4_CheckRx(3), 0);
    EXPECT_EQ(SCI4_GetRx(), SCI_NO_BYTE);
    EXPECT_EQ(SCI4_PutTx(3, 'y'), 'y');
    const uint8_t data[2] = {1, 2};
    SCI4_PutnTx(3, data, 2);
    EXPECT_EQ(line.ReceiveAfterPause(), "");
}

TEST_F(UsbTest, PutnTxWritesTheBufferThenPausesForTheGadget)
{
    PtyDevice line(kUsb.device);
    ASSERT_EQ(SCI4_Init(2), 1);
    const std::string ten = "0123456789";
    const uint32_t before = FPGA_GetFrt();
    SCI4_PutnTx(3, reinterpret_cast<const uint8_t*>(ten.data()), 10);
    const uint32_t after = FPGA_GetFrt();
    EXPECT_GE(after - before, 2u);
    EXPECT_EQ(line.Receive(10), ten);

    // Nothing to write: no write and no pause is needed.
    SCI4_PutnTx(3, reinterpret_cast<const uint8_t*>(ten.data()), 0);
    EXPECT_EQ(line.ReceiveAfterPause(), "");
}

// ---- RTU character timers ----

int tick = 0;
std::vector<int> fired;
void Fired() { fired.push_back(tick); }
void Ignore() {}

class RctTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        RCT_Init();
        tick = 0;
        fired.clear();
    }
    void TearDown() override { Board_SetClock(nullptr); }
    void PollEveryTickUntil(int last)
    {
        while (tick < last) {
            FakeClock::AdvanceTicks(1);
            ++tick;
            RctISR(0);
        }
    }
};

TEST_F(RctTest, TimerFiresAtTheFirstPollPastItsTime)
{
    struct Case { uint32_t value; int kind; std::vector<int> fires; };
    const Case cases[] = {
        {26666, 3, {267}},          // one-shot in microseconds: 266 ticks
        {5, 1, {267}},              // one-shot by baud index, 9600 baud
        {0, 1, {1501}},             // 300 baud: 150 ms
        {12, 1, {268}},             // 10400 baud: 26730 us
        {500, 3, {6}},              // 5 ticks
        {1000, 2, {11, 22, 33}},    // periodic: a new period from every firing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("value " + std::to_string(c.value) + " kind " + std::to_string(c.kind));
        RCT_Init();
        tick = 0;
        fired.clear();
        uint8_t h = RCT_Allocate(Fired);
        ASSERT_EQ(h, 1);
        RCT_Set(h, c.value, c.kind);
        RCT_Start(h);
        EXPECT_EQ(fRun, 1);
        PollEveryTickUntil(c.fires.back() + 5);
        EXPECT_EQ(fired, c.fires);
        if (c.kind != 2) {
            EXPECT_EQ(tmr[h - 1].state, RCT_STOPPED);
            EXPECT_EQ(fRun, 0);
            PollEveryTickUntil(3000);
            EXPECT_EQ(fired.size(), 1u) << "a one-shot stays stopped";
        }
    }
}

TEST_F(RctTest, StartingAnotherTimerKeepsTheRunningOnesDeadline)
{
    struct Case { int second_at; uint32_t first_left; std::vector<int> fires; };
    const Case cases[] = {
        {100, 166, {267, 367}},  // the second (266 ticks) fires 267 ticks after its start
        {264, 8, {273, 531}},    // 2 ticks short: it gets at least 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second_at);
        RCT_Init();
        tick = 0;
        fired.clear();
        uint8_t a = RCT_Allocate(Fired), b = RCT_Allocate(Fired);
        RCT_Set(a, 26666, 3);
        RCT_Set(b, 26666, 3);
        RCT_Start(a);
        // Polls stop just before the second start, so the re-basing alone decides what is left.
        FakeClock::AdvanceTicks(static_cast<uint64_t>(c.second_at));
        tick = c.second_at;
        RCT_Start(b);
        EXPECT_EQ(tmr[a - 1].remaining, c.first_left);
        EXPECT_EQ(tmr[a - 1].start, tmr[b - 1].start);
        PollEveryTickUntil(c.fires.back() + 5);
        EXPECT_EQ(fired, c.fires);
    }
}

TEST_F(RctTest, HandlesArePooledAndBadOnesIgnored)
{
    for (int i = 1; i <= RCT_TIMERS; ++i)
        EXPECT_EQ(RCT_Allocate(Ignore), i);
    EXPECT_EQ(RCT_Allocate(Ignore), 0) << "a sixth timer";
    RCT_Release(3);
    EXPECT_EQ(RCT_Allocate(Fired), 3);

    // A period never set: nothing starts.
    RCT_Start(3);
    EXPECT_EQ(tmr[2].state, RCT_STOPPED);
    EXPECT_EQ(fRun, 0);

    for (uint8_t bad : {0, 6, 255}) {
        RCT_Set(bad, 500, 3);
        RCT_Start(bad);
        RCT_Stop(bad);
        RCT_Release(bad);
    }
    for (const RctTimer& t : tmr)
        EXPECT_EQ(t.state, RCT_STOPPED);
    EXPECT_EQ(fRun, 0);

    // A baud index past the table leaves the period alone.
    RCT_Set(3, 500, 3);
    RCT_Set(3, 13, 1);
    EXPECT_EQ(tmr[2].period, 5u);
    // A released timer cannot be started.
    RCT_Release(3);
    RCT_Start(3);
    EXPECT_EQ(tmr[2].state, RCT_FREE);
}

TEST_F(RctTest, StoppedTimerDoesNotFire)
{
    uint8_t h = RCT_Allocate(Fired);
    RCT_Set(h, 1000, 3);
    RCT_Start(h);
    PollEveryTickUntil(5);
    RCT_Stop(h);
    PollEveryTickUntil(100);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(fRun, 0);
}

}  // namespace
