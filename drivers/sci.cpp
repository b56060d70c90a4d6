#include "drivers/sci.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board/board.h"
#include "core/command.h"
#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "drivers/rct.h"
#include "drivers/sci_port.h"
#include "net/nx_api.h"

const uint8_t rism_mode[6] = {5, 0, 3, 0, 0, 0x30};
const uint8_t tvcan_mode[6] = {5, 0, 3, 0, 0, 1};

// A port leaves protocol 0 once, every protocol may hand the port back to the programming
// protocol (1), and a user protocol is entered only from 0, 1 or itself.
const uint8_t serial_open_check[25] = {
    1, 3, 3, 3, 3,
    0, 1, 1, 1, 1,
    0, 1, 1, 0, 0,
    0, 1, 0, 1, 0,
    0, 1, 0, 0, 1,
};

const uint32_t cnt_tbl[13] = {116666, 58333, 29166, 14583, 7291, 3645, 1822, 911, 607, 303, 2430, 1215, 3365};

// Filled before start-up so that a caller reaching a port before its init finds a closed port.
constinit VcommDriver Vcomm_Drv[SCI_PORTS] = {SciTable<sci0_state, kSci0Rules>(), SciTable<sci1_state, kSci1Rules>(), {}};

void Sci_PowerUp()
{
    Vcomm_Drv[0] = SciTable<sci0_state, kSci0Rules>();
    Vcomm_Drv[1] = SciTable<sci1_state, kSci1Rules>();
    Vcomm_Drv[2] = {};
}

namespace {

constexpr uint16_t kRingMask = SCI_RING_SIZE - 1;
constexpr uint8_t kBaudIndexes = 10;    // Open accepts the first ten of cnt_tbl
constexpr uint8_t kLineModes = 6;
constexpr uint8_t kProtocols = 5;        // rows and columns of serial_open_check
constexpr uint8_t kWaitCancel = 0xAA;
constexpr uint32_t kKernelGapBuild = 3545;  // first board kernel that measures RTU gaps itself
constexpr uint32_t kGadgetPauseUs = 200;

constexpr speed_t kSpeeds[kBaudIndexes] = {B300, B600, B1200, B2400, B4800, B9600, B19200, B38400, B57600, B115200};

uint16_t RingCount(uint16_t in, uint16_t out) { return static_cast<uint16_t>((in - out) & kRingMask); }

bool RingPut(uint8_t* buf, uint16_t& in, uint16_t out, uint8_t byte)
{
    if (RingCount(in, out) == kRingMask)
        return false;
    buf[in] = byte;
    in = static_cast<uint16_t>((in + 1) & kRingMask);
    return true;
}

bool RingGet(const uint8_t* buf, uint16_t in, uint16_t& out, uint8_t& byte)
{
    if (in == out)
        return false;
    byte = buf[out];
    out = static_cast<uint16_t>((out + 1) & kRingMask);
    return true;
}

uint16_t QueueCount(int fd, unsigned long request)
{
    int n = 0;
    // A closed port has nothing queued; no need to ask the kernel on every main-loop pass.
    if (fd < 0 || ioctl(fd, request, &n) != 0 || n < 0)
        return 0;
    return static_cast<uint16_t>(std::min(n, 0xFFFF));
}

}  // namespace

int SciZero(int) { return 0; }
int SciOne(int) { return 1; }
void SciIgnore(int, int) {}

void SciSetRts(int fd, bool on)
{
    int bits = TIOCM_RTS;
    ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

void SciFlowLineMode(SerialDriverState&, termios& tio, const SerialPortMode& mode, SciLineSetup&)
{
    if (mode.flow == 1)
        tio.c_iflag |= IXON | IXOFF;
    else if (mode.flow == 2)
        tio.c_cflag |= CRTSCTS;
}

void SciFifoOff(uint32_t line_ctrl_clear)
{
    constexpr uint32_t kFifoEnable = 0x10;
    if (GPIOPtr)
        HwReg(line_ctrl_clear) = kFifoEnable;
}

int SciUartInit(int port, const VcommDriver& table, SerialDriverState& s, const SciRules& r)
{
    if (port >= 0 && port < SCI_PORTS)
        Vcomm_Drv[port] = table;
    s.SerialPort = port;
    return SciDriver(s, r).Attach(rism_mode);
}

int SciDriver::Attach(const uint8_t* start_mode)
{
    Close();
    s_.FileDes = Board_SerialOpen(r_.device);
    if (s_.FileDes < 0)
        return 0;
    NxDescriptorForget(s_.FileDes);
    std::memcpy(&s_.SerialOpenMode, start_mode, sizeof s_.SerialOpenMode);
    int flags = fcntl(s_.FileDes, F_GETFL);
    if (flags >= 0)
        fcntl(s_.FileDes, F_SETFL, flags | O_NONBLOCK);
    return Open(s_.SerialOpenMode.bytes());
}

void SciDriver::Close()
{
    if (s_.FileDes >= 0) {
        NxDescriptorForget(s_.FileDes);
        close(s_.FileDes);
    }
    s_.FileDes = -1;
}

// Protocols outside the table: 6 is the IEC runtime's tool link, which holds the programming port
// in place of protocol 1, so it changes as protocol 1 does; nothing may request an unknown one.
bool SciDriver::ProtocolChangeAllowed(uint8_t from, uint8_t to) const
{
    if (to >= kProtocols)
        return false;
    if (from >= kProtocols)
        from = SCI_PROTO_PROGRAM;
    return serial_open_check[from * kProtocols + to] != 0;
}

int SciDriver::Open(const uint8_t* mode_bytes)
{
    if (!mode_bytes)
        return 0;
    // The caller may pass the current mode itself, written in place.
    SerialPortMode mode;
    std::memcpy(&mode, mode_bytes, sizeof mode);
    if (!ProtocolChangeAllowed(Protocol(), mode.proto()))
        return 0;

    const int fd = s_.FileDes;
    bool ok = true;
    if (fd >= 0 && mode.options() == 1) {
        // Nothing may arrive half-way through the change.
        termios now {};
        ok = tcgetattr(fd, &now) == 0;
        if (ok) {
            now.c_cflag &= ~static_cast<tcflag_t>(CREAD);
            ok = tcsetattr(fd, TCSANOW, &now) == 0;
        }
    }
    s_.SerialOpenMode = mode;
    // The gadget reports whenever the programming protocol has its usual port 0.
    if (r_.gadget ? ProgrammingPort == 0 : static_cast<uint32_t>(s_.SerialPort) == ProgrammingPort)
        SR_Put(34, mode.proto());

    SciLineSetup setup;
    termios tio {};
    ok = BuildAttributes(mode, tio, setup) && ok;
    s_.NewTio = tio;
    if (Apply(tio)) {
        if (setup.select >= 0 && r_.set_select)
            r_.set_select(setup.select == 1);
    } else {
        ok = false;
    }

    s_.rx_in = s_.rx_out = s_.tx_in = s_.tx_out = 0;
    s_.ahead_pos = s_.ahead_len = 0;
    s_.rtu_index = 0;
    s_.SerialStatus = 0;
    if (r_.after_open)
        r_.after_open(s_);

    if (s_.hdRtu)
        RCT_Release(s_.hdRtu);
    s_.hdRtu = 0;
    s_.rtu_check_kernel = 0;
    if (mode.proto() == SCI_PROTO_RTU)
        SetUpRtu(mode);
    else
        s_.timerMode = 0;
    return ok ? 1 : 0;
}

bool SciDriver::BuildAttributes(const SerialPortMode& mode, termios& tio, SciLineSetup& setup)
{
    bool ok = true;
    if (mode.baud < kBaudIndexes) {
        cfsetispeed(&tio, kSpeeds[mode.baud]);
        cfsetospeed(&tio, kSpeeds[mode.baud]);
    } else {
        ok = false;
    }
    switch (mode.data_bits) {
    case 2: tio.c_cflag |= CS7; break;
    case 3: tio.c_cflag |= CS8; break;
    default: ok = false;
    }
    switch (mode.parity) {
    case 0: tio.c_iflag |= IGNPAR; break;
    case 1: tio.c_cflag |= PARENB | PARODD; break;
    case 2: tio.c_cflag |= PARENB; break;
    default: ok = false;
    }
    if (mode.stop_bits == 1)
        tio.c_cflag |= CSTOPB;
    else if (mode.stop_bits != 0)
        ok = false;
    if (r_.before_line_mode)
        r_.before_line_mode(s_);
    if (mode.flow < kLineModes)
        r_.line_mode(s_, tio, mode, setup);
    else
        ok = false;
    // Raw bytes both ways, a read returns what is there.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ok;
}

bool SciDriver::Apply(const termios& tio)
{
    const int fd = s_.FileDes;
    if (r_.apply == SciApply::DrainedThenFlush) {
        bool applied = tcsetattr(fd, TCSADRAIN, &tio) == 0;
        tcflush(fd, TCIOFLUSH);
        return applied;
    }
    tcflush(fd, TCIOFLUSH);
    return tcsetattr(fd, r_.apply == SciApply::FlushThenAtOnce ? TCSANOW : TCSADRAIN, &tio) == 0;
}

void SciDriver::SetUpRtu(const SerialPortMode& mode)
{
    const int fd = s_.FileDes;
    s_.KernelBuild = KernelBuildNumber();
    if (s_.KernelBuild >= kKernelGapBuild && mode.baud < kBaudIndexes) {
        // 3.5 characters, or 90 bit times where the line needs the longer pause.
        const uint32_t chars = cnt_tbl[mode.baud];
        const uint32_t gap = mode.options() != 0 && mode.flow != 3 ? chars : chars / 35 * 90;
        // A kernel that refuses the gap cannot report frame ends: the software timer does then.
        s_.rtu_check_kernel = Board_SerialRequest(fd, BOARD_SERIAL_RTU_GAP, gap) >= 0 ? 1 : 0;
        Board_SerialRequest(fd, BOARD_SERIAL_GAP_ARM, 0);
    } else {
        // Older kernels, and a speed the port refused, have no gap to measure.
        Board_SerialRequest(fd, BOARD_SERIAL_RTU_GAP, 0);
    }
    s_.hdRtu = RCT_Allocate(r_.timer_callback);
    RCT_Stop(s_.hdRtu);
    RCT_Set(s_.hdRtu, mode.baud, RCT_ONE_SHOT);
    s_.timerMode = 1;
}

uint8_t SciDriver::StatusRx(int clear)
{
    uint8_t status = s_.SerialStatus;
    if (clear)
        s_.SerialStatus = 0;
    return status;
}

int SciDriver::CheckRx()
{
    if (s_.VirtualCmd)
        return RingCount(s_.rx_in, s_.rx_out) > 0 ? 1 : 0;
    bool count = true;
    if (s_.rtu_check_kernel) {
        int ready = Board_SerialRequest(s_.FileDes, BOARD_SERIAL_FRAME_READY, 0);
        if (ready > 0)
            return 255;
        // A negative answer: the kernel holds the frame back until it is complete.
        count = ready == 0;
    }
    if (s_.ahead_pos < s_.ahead_len)
        return 1;
    if (count && Waiting() > 0)
        return 1;
    if (Protocol() == SCI_PROTO_RTU) {
        RctISR(0);
        if (s_.rtu_index == 1) {
            s_.rtu_index = 0;
            return 255;
        }
    }
    return 0;
}

// Bytes queued in the device. Outside RTU framing, where the moment a byte is seen times the
// frame, a port the poll's readiness set vouches for as silent is not asked: a tty's queue count
// is a system call, and the programming port is checked in every pass.
uint16_t SciDriver::Waiting()
{
    const bool framed = Protocol() == SCI_PROTO_RTU;
    if (!framed && NxDescriptorQuiet(s_.FileDes))
        return 0;
    const uint16_t n = QueueCount(s_.FileDes, FIONREAD);
    if (!framed)
        NxDescriptorRead(s_.FileDes, n == 0);
    return n;
}

uint16_t SciDriver::CountRx()
{
    if (s_.VirtualCmd)
        return RingCount(s_.rx_in, s_.rx_out);
    return static_cast<uint16_t>(s_.ahead_len - s_.ahead_pos + QueueCount(s_.FileDes, FIONREAD));
}

void SciDriver::FlushRx()
{
    if (s_.VirtualCmd)
        s_.rx_in = s_.rx_out = 0;
    else
        tcflush(s_.FileDes, TCIFLUSH);
    s_.ahead_pos = s_.ahead_len = 0;
    Board_SerialRequest(s_.FileDes, BOARD_SERIAL_GAP_ARM, 0);
}

// Reads what is there and never waits; asking the device itself rather than CheckRx keeps a
// pending end-of-frame report for the caller's next check.
int SciDriver::GetRx()
{
    uint8_t byte = 0;
    if (s_.VirtualCmd)
        return RingGet(s_.rx_buf, s_.rx_in, s_.rx_out, byte) ? byte : SCI_NO_BYTE;
    if (s_.ahead_pos < s_.ahead_len)
        return s_.ahead[s_.ahead_pos++];
    if (s_.FileDes >= 0 && Protocol() != SCI_PROTO_RTU) {
        ssize_t n = read(s_.FileDes, s_.ahead, sizeof s_.ahead);
        if (n <= 0)
            return SCI_NO_BYTE;
        s_.ahead_pos = 1;
        s_.ahead_len = static_cast<uint16_t>(n);
        return s_.ahead[0];
    }
    if (s_.FileDes < 0 || read(s_.FileDes, &byte, 1) != 1)
        return SCI_NO_BYTE;
    if (Protocol() == SCI_PROTO_RTU && !s_.rtu_check_kernel) {
        s_.rtu_index = 2;
        RCT_Start(s_.hdRtu);
    }
    return byte;
}

int SciDriver::EmptyTx()
{
    if (s_.VirtualCmd)
        return s_.tx_in == s_.tx_out ? 1 : 0;
    return QueueCount(s_.FileDes, TIOCOUTQ) == 0 ? 1 : 0;
}

uint16_t SciDriver::CountTx()
{
    if (s_.VirtualCmd)
        return RingCount(s_.tx_in, s_.tx_out);
    return QueueCount(s_.FileDes, TIOCOUTQ);
}

void SciDriver::FlushTx()
{
    if (s_.VirtualCmd)
        s_.tx_in = s_.tx_out = 0;
    else
        tcflush(s_.FileDes, TCOFLUSH);
}

void SciDriver::PutTxRing(const uint8_t* data, uint16_t count)
{
    for (uint16_t i = 0; i < count; ++i)
        if (!RingPut(s_.tx_buf, s_.tx_in, s_.tx_out, data[i]))
            ++s_.TxDropped;
}

void SciDriver::WriteDevice(const void* data, size_t count)
{
    if (s_.FileDes < 0 || count == 0)
        return;
    // Non-blocking: what the line cannot take now is lost, as on a full UART.
    ssize_t written = write(s_.FileDes, data, count);
    (void)written;
}

int SciDriver::PutTx(int byte)
{
    const uint8_t b = static_cast<uint8_t>(byte);
    // An RTU frame collects until RtuTx sends it in one piece; the gadget has no such framing.
    if (s_.VirtualCmd || (!r_.gadget && Protocol() == SCI_PROTO_RTU))
        PutTxRing(&b, 1);
    else
        WriteDevice(&b, 1);
    return b;
}

void SciDriver::PutnTx(const uint8_t* data, uint16_t count)
{
    if (!data || count == 0)
        return;
    if (s_.VirtualCmd) {
        PutTxRing(data, count);
        return;
    }
    WriteDevice(data, count);
    // The gadget driver needs the time to move a buffer before the next one comes.
    if (r_.gadget)
        gadget_udelay(kGadgetPauseUs);
}

uint16_t SciDriver::PutsTx(const char* text)
{
    if (!text)
        return 0;
    const uint16_t n = static_cast<uint16_t>(strnlen(text, 0xFFFF));
    if (r_.gadget) {
        for (uint16_t i = 0; i < n; ++i)
            PutTx(static_cast<uint8_t>(text[i]));
    } else {
        WriteDevice(text, n);
    }
    return n;
}

int SciDriver::RtuTx()
{
    // In intercept mode the frame stays in the ring for DrainTx: the device is not ours then.
    if (r_.gadget || s_.VirtualCmd || Protocol() != SCI_PROTO_RTU)
        return 0;
    const uint16_t n = RingCount(s_.tx_in, s_.tx_out);
    if (n == 0)
        return 0;
    uint8_t frame[SCI_RING_SIZE];
    for (uint16_t i = 0; i < n; ++i)
        frame[i] = s_.tx_buf[(s_.tx_out + i) & kRingMask];
    s_.tx_in = s_.tx_out = 0;
    if (s_.FileDes < 0)
        return 0;
    ssize_t written = write(s_.FileDes, frame, n);
    return written > 0 ? static_cast<int>(written) : 0;
}

void SciDriver::InitWait(uint32_t microseconds, int flag)
{
    s_.WaitFlag = static_cast<uint8_t>(flag);
    RCT_Stop(s_.hdRtu);
    s_.rtu_index = 2;
    s_.timerMode = 2;
    RCT_Set(s_.hdRtu, microseconds, 3);
    RCT_Start(s_.hdRtu);
    RctISR(0);
}

int SciDriver::WaitRx(uint8_t* byte)
{
    if (!byte)
        return 0;
    uint8_t call_pass = 0;
    uint8_t& pass = r_.gadget ? call_pass : s_.passCnt;
    for (;;) {
        const int check = CheckRx();
        if (check == 1) {
            const int b = GetRx();
            if (b >= 0) {
                *byte = static_cast<uint8_t>(b);
                s_.timerMode = 1;
                return 1;
            }
        }
        // The time-out and the frame end both surface as 255; outside run mode nothing may wait.
        if (check == 255 || SR(5) != MODE_RUN) {
            RCT_Stop(s_.hdRtu);
            pass = 0;
            return 0;
        }
        if (!pass && s_.timerMode == 1) {
            // The time allowed between two bytes of a reply.
            pass = 1;
            RCT_Stop(s_.hdRtu);
            RCT_Set(s_.hdRtu, s_.SerialOpenMode.baud, RCT_ONE_SHOT);
            s_.rtu_index = 2;
            RCT_Start(s_.hdRtu);
        }
        if (!r_.gadget && *byte == kWaitCancel)
            return 2;
        ExecuteSubLoop_Wait();
    }
}

int SciDriver::IoCtl(int code, const int32_t* arg)
{
    switch (code) {
    case 1:
    case 2:
        if (!arg)
            return 0;
        RCT_Set(s_.hdRtu, *arg > 0 ? static_cast<uint32_t>(*arg) : 0, 3);
        RCT_Start(s_.hdRtu);
        s_.timerMode = 2;
        return 1;
    case 3:
        return EmptyTx();
    default:
        return 0;
    }
}

void SciDriver::SetIntrcpt(int on)
{
    if (on) {
        s_.rx_in = s_.rx_out = s_.tx_in = s_.tx_out = 0;
        s_.VirtualCmd = 1;
        return;
    }
    s_.VirtualCmd = 0;
    FlushRx();
    FlushTx();
}

int SciDriver::StuffRx(int byte)
{
    if (!RingPut(s_.rx_buf, s_.rx_in, s_.rx_out, static_cast<uint8_t>(byte)))
        ++s_.RxDropped;
    return byte;
}

int SciDriver::DrainTx(uint8_t* out)
{
    uint8_t byte = 0;
    if (!out || !RingGet(s_.tx_buf, s_.tx_in, s_.tx_out, byte))
        return 0;
    *out = byte;
    return 1;
}

void SciDriver::TimerExpired()
{
    if (s_.rtu_index == 2)
        s_.rtu_index = 1;
}
