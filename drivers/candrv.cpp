/*
 * Runs one CAN channel over a non-blocking raw CAN socket. _Can_Init pushes the bit rate to the
 * interface and opens the socket. Can_Isr, called each main-loop pass, reads every waiting frame,
 * turns error frames into flags, counters and the error callback, stores the rest in the receive
 * ring, then writes out the transmit ring. The application takes frames with _Can_GetRx then
 * _Can_NextRx and queues them by filling the _Can_NextTx slot and committing it with _Can_PutTx;
 * Usage keeps the bus load that _Can_Data reports.
 */
#include "drivers/candrv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/board_can.h"
#include "core/threads.h"
#include "core/timer.h"
#include "board/rtos/nx_api.h"

CanInfo can_info;

namespace {

// Indexed together by the bit-rate index; bpms is the rate in bits per millisecond, used for the
// load.
constexpr const char* baud_str[] = {"125000", "250000", "500000", "1000000", "50000"};
constexpr uint16_t bpms[] = {125, 250, 500, 1000, 50};
constexpr const char* dev_str[] = {"FlexCAN.0", "FlexCAN.1"};
constexpr const char* port_str[] = {"can0", "can1"};
constexpr int kBaudCount = sizeof bpms / sizeof bpms[0];

// Error classes the socket passes up: controller problems and bus off.
constexpr uint32_t kErrorFilter = BOARD_CAN_ERR_CRTL | BOARD_CAN_ERR_BUSOFF;

CanBusStats g_snapshot;
bool g_ever_opened = false;

// Low 16 bits of the 100 µs counter, wrapping every 6.5536 s.
uint16_t Now16() { return static_cast<uint16_t>(FPGA_GetFrt()); }

// An index outside the table counts as the first rate, so neither a text nor a divisor is read
// past the tables.
int BaudIndex() { return can_info.config.baud < kBaudCount ? can_info.config.baud : 0; }

bool Extended() { return can_info.config.mode == 5; }

void Count(int counter)
{
    if (can_info.counters[counter] < 0xFFFF)
        ++can_info.counters[counter];
}

void Run(int event)
{
    if (can_info.events[event])
        can_info.events[event]();
}

void Usage(const CanFrame& f, bool sent)
{
    // Frame size estimated as 52 (11-bit) or 72 (29-bit) bits plus 8 per data byte, at most 8
    // bytes.
    uint32_t bits = (Extended() ? 72u : 52u) + 8u * std::min<uint32_t>(f.len, 8);
    uint16_t now = Now16();
    can_info.last_activity = now;
    // The first frame after power-up only opens the window and is not counted.
    if (!can_info.window_started) {
        can_info.window_started = 1;
        can_info.tx_bits = can_info.rx_bits = 0;
        can_info.window_start = now;
        return;
    }
    (sent ? can_info.tx_bits : can_info.rx_bits) += bits;
    // Ticks / 10 gives ms; load = bits * 1000 / (bits per ms * ms), in 0.1 %. Example: 50000 bits
    // in 1000 ms at 500 kbit/s gives 100, i.e. 10.0 %.
    uint32_t elapsed_ms = static_cast<uint16_t>(now - can_info.window_start) / 10u;
    if (elapsed_ms >= 1000) {
        uint64_t capacity = static_cast<uint64_t>(bpms[BaudIndex()]) * elapsed_ms;
        can_info.tx_load = static_cast<uint16_t>(std::min<uint64_t>(can_info.tx_bits * 1000ull / capacity, 0xFFFF));
        can_info.rx_load = static_cast<uint16_t>(std::min<uint64_t>(can_info.rx_bits * 1000ull / capacity, 0xFFFF));
        can_info.window_start = now;
        can_info.tx_bits = can_info.rx_bits = 0;
    }
}

void ClearRing(CanRing& r) { r.in = r.out = r.count = 0; }

void Advance(uint16_t& index) { index = static_cast<uint16_t>((index + 1) % CAN_RING); }

void ErrorFrame(const BoardCanFrame& f)
{
    if (f.can_id & BOARD_CAN_ERR_CRTL) {
        uint8_t d = f.data[1];
        if (d & BOARD_CAN_CRTL_RX_OVERFLOW)
            can_info.flags |= CAN_RX_OVERFLOW;
        if (d & (BOARD_CAN_CRTL_RX_WARNING | BOARD_CAN_CRTL_RX_PASSIVE))
            can_info.flags |= CAN_RX_WARNING;
        if (d & (BOARD_CAN_CRTL_TX_WARNING | BOARD_CAN_CRTL_TX_PASSIVE))
            can_info.flags |= CAN_TX_WARNING;
    }
    if (f.can_id & BOARD_CAN_ERR_BUSOFF)
        can_info.flags |= CAN_BUS_OFF;
    // Counters rise once per error frame for each flag it set; counter 2 is left to Received.
    if (can_info.flags & CAN_TX_WARNING)
        Count(0);
    if (can_info.flags & CAN_RX_WARNING)
        Count(1);
    if (can_info.flags & CAN_RX_OVERFLOW)
        Count(3);
    if (can_info.flags & CAN_BUS_OFF)
        Count(5);
    Run(2);
    // The flags are a report, seen only by the error callback.
    can_info.flags = 0;
}

// false when nothing was stored (filtered out or the ring was full).
bool Received(const BoardCanFrame& f)
{
    CanFrame c {};
    c.id = f.can_id & (Extended() ? BOARD_CAN_EFF_MASK : BOARD_CAN_SFF_MASK);
    c.remote = (f.can_id & BOARD_CAN_RTR) ? 1 : 0;
    // Length 8 with a raw code 9-15 keeps the raw code, as the ring carries codes up to 15.
    c.len = f.len == 8 && f.len8_dlc > 8 && f.len8_dlc <= 15 ? f.len8_dlc : static_cast<uint8_t>(f.len & 0x0F);
    std::memcpy(c.data, f.data, 8);
    // Counted in the load before filtering, so rejected frames still load the bus figures.
    Usage(c, false);
    if (can_info.filter && !can_info.filter(c.id))
        return false;
    CanRing& r = can_info.rx;
    // A full ring drops the new frame, sets rx_full until a frame is stored again, and runs the
    // error callback.
    if (r.count >= CAN_RING) {
        can_info.rx_full = 1;
        Count(2);
        Run(2);
        return false;
    }
    r.frames[r.in] = c;
    Advance(r.in);
    ++r.count;
    can_info.rx_full = 0;
    return true;
}

void Transmit()
{
    CanRing& r = can_info.tx;
    while (r.count) {
        const CanFrame& c = r.frames[r.out];
        BoardCanFrame f {};
        f.can_id = Extended() ? ((c.id & BOARD_CAN_EFF_MASK) | BOARD_CAN_EFF) : (c.id & BOARD_CAN_SFF_MASK);
        if (c.remote)
            f.can_id |= BOARD_CAN_RTR;
        if (c.len > 8) {
            f.len = 8;
            f.len8_dlc = c.len;
        } else {
            f.len = c.len;
        }
        std::memcpy(f.data, c.data, 8);
        // A short or failed write leaves the frame at the ring's head for the next pass.
        if (Board_CanWrite(can_info.fd, &f) != static_cast<long>(sizeof f))
            return;
        Usage(c, true);
        Run(1);
        Advance(r.out);
        --r.count;
    }
}

void CloseSocket()
{
    // opened stays set; fd 0 alone makes Can_Isr skip the socket.
    if (can_info.opened && can_info.fd > 0) {
        NxDescriptorForget(can_info.fd);
        Board_CanClose(can_info.fd);
        can_info.fd = 0;
    }
}

}  // namespace

int CanIdFilterDefault(uint32_t) { return 1; }

void Can_PowerUp()
{
    CloseSocket();
    can_info = CanInfo {};
    g_snapshot = CanBusStats {};
    g_ever_opened = false;
}

void _Can_Init(int, const CanChannelConfig* config)
{
    CloseSocket();
    if (config)
        can_info.config = *config;
    // Callbacks and filter are reset only on the first init since power-up; a re-init keeps what
    // the application installed.
    if (!g_ever_opened) {
        g_ever_opened = true;
        std::fill(std::begin(can_info.events), std::end(can_info.events), nullptr);
        can_info.filter = CanIdFilterDefault;
    }
    can_info.flags = 0;
    ClearRing(can_info.rx);
    ClearRing(can_info.tx);
    can_info.rx_full = 0;
    can_info.tx_load = can_info.rx_load = 0;
    std::fill(std::begin(can_info.counters), std::end(can_info.counters), 0);
    can_info.last_activity = Now16();

    // The link goes down, gets the bit rate and abort setting through sysfs, then comes up before
    // the socket is opened.
    char line[64];
    Enable_Interrupt(0);
    std::snprintf(line, sizeof line, "ip link set %s down", port_str[0]);
    Board_Shell(line);
    char path[96];
    std::snprintf(path, sizeof path, "/sys/devices/platform/%s/bitrate", dev_str[0]);
    Board_AttrWrite(path, baud_str[BaudIndex()]);
    std::snprintf(path, sizeof path, "/sys/devices/platform/%s/abort", dev_str[0]);
    Board_AttrWrite(path, "1");
    std::snprintf(line, sizeof line, "ip link set %s up", port_str[0]);
    Board_Shell(line);

    int fd = Board_CanSocket();
    if (fd == 0) {
        // Descriptor 0 stands for "no socket": take another and give 0 back.
        int other = Board_CanSocket();
        Board_CanClose(0);
        fd = other;
    }
    // A failed socket leaves fd 0 with opened set, so Can_Isr does nothing until the next init;
    // later setup errors are only printed.
    if (fd < 0) {
        std::perror("socket");
        fd = 0;
    } else {
        NxDescriptorForget(fd);
        if (Board_CanNonBlocking(fd) != 0)
            std::perror("fcntl");
        Board_CanErrorFilter(fd, kErrorFilter);
        if (Board_CanBind(fd, port_str[0]) != 0)
            std::perror("bind");
    }
    can_info.fd = fd;
    can_info.opened = 1;
    if (can_info.config.mode == 3 && fd > 0 && Board_CanSendBuffer(fd, 0) != 0)
        std::perror("setsockopt");
}

void _Can_SetEvent(int, int event, CanEventFn fn)
{
    if (event >= 0 && event < 3)
        can_info.events[event] = fn;
}

CanEventFn _Can_GetEvent(int, int event) { return event >= 0 && event < 3 ? can_info.events[event] : nullptr; }

// Null restores the accept-all default.
void _Can_SetSWFilter(int, CanFilterFn filter) { can_info.filter = filter ? filter : CanIdFilterDefault; }

int _Can_CheckRx(int) { return can_info.rx.count ? 1 : 0; }
int _Can_CountRx(int) { return can_info.rx.count; }
// Peeks at the oldest frame; it stays in the ring until _Can_NextRx.
CanFrame* _Can_GetRx(int) { return can_info.rx.count ? &can_info.rx.frames[can_info.rx.out] : nullptr; }

void _Can_NextRx(int)
{
    if (!can_info.rx.count)
        return;
    Advance(can_info.rx.out);
    --can_info.rx.count;
}

void _Can_FlushRx(int) { ClearRing(can_info.rx); }
int _Can_CheckTx(int) { return can_info.tx.count < CAN_RING ? 1 : 0; }
int _Can_CountTx(int) { return can_info.tx.count; }
// The slot is not reserved: repeated calls without _Can_PutTx return the same slot.
CanFrame* _Can_NextTx(int) { return can_info.tx.count < CAN_RING ? &can_info.tx.frames[can_info.tx.in] : nullptr; }

int _Can_PutTx(int, CanFrame* slot)
{
    CanRing& r = can_info.tx;
    // Only the slot _Can_NextTx handed out, with a code the bus can carry, is committed: a code
    // above 15 would stay in the ring for ever.
    if (r.count >= CAN_RING || slot != &r.frames[r.in] || slot->len > 15)
        return 0;
    Advance(r.in);
    ++r.count;
    return 1;
}

void _Can_FlushTx(int) { ClearRing(can_info.tx); }

// Error flags are non-zero only during ErrorFrame's callback, so elsewhere this reports just
// CAN_RING_FULL.
uint8_t _Can_Status(int) { return static_cast<uint8_t>(can_info.flags | (can_info.rx_full ? CAN_RING_FULL : 0)); }

uint16_t* _Can_Data(int, int clear)
{
    // Usage updates the loads only when frames pass, so after 9999 ticks (about 1 s) without
    // traffic they are zeroed here.
    if ((can_info.tx_load || can_info.rx_load) && static_cast<uint16_t>(Now16() - can_info.last_activity) > 9999)
        can_info.tx_load = can_info.rx_load = 0;
    g_snapshot.tx_load = can_info.tx_load;
    g_snapshot.rx_load = can_info.rx_load;
    std::copy(std::begin(can_info.counters), std::end(can_info.counters), g_snapshot.counters);
    if (clear)
        std::fill(std::begin(can_info.counters), std::end(can_info.counters), 0);
    // Points at one static snapshot, overwritten by the next call.
    return reinterpret_cast<uint16_t*>(&g_snapshot);
}

void Can_Isr(int)
{
    if (!can_info.opened || can_info.fd <= 0)
        return;
    bool stored = false;
    BoardCanFrame f;
    // A bus socket the poll's readiness set vouches for as silent is not read: the read is a
    // system call in every pass.
    if (Board_CanHeld(can_info.fd) || !NxDescriptorQuiet(can_info.fd)) {
        long n;
        // Reads until the socket returns anything but a whole frame; n < 0 with EAGAIN means the
        // queue was drained.
        while ((n = Board_CanRead(can_info.fd, &f)) == static_cast<long>(sizeof f)) {
            if (f.can_id & BOARD_CAN_ERR)
                ErrorFrame(f);
            else
                stored |= Received(f);
        }
        NxDescriptorRead(can_info.fd, n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    // The receive callback runs once per pass, after every frame is in, and only if one was
    // stored.
    if (stored)
        Run(0);
    Transmit();
}

// These report 0 or do nothing.
int _Can_SentTx(int) { return 0; }
int _Can_Lockup() { return 0; }
void _Can_AbortTx(int) {}
void _Can_BusOn(int) {}
void _Can_BusOff(int) {}
