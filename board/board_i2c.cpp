/*
 * Reaches the I2C0 bus through the board kernel's system call or through the mapped register
 * block, and on the simulated board hands every request to Sim_I2c instead. The register road
 * keeps its mappings in globals. Board_I2cRegInit must run first, because Query, Read and Write
 * return 0 and Timing does nothing while g_i2c is null. Board_I2cRegClose puts the block in reset
 * and unmaps it, and after that Init must map it again. Each transfer starts with AddressPhase,
 * moves its data with the engine and then waits in Complete, which polls a bounded number of times
 * and never sleeps.
 */
#include "board/board_i2c.h"

#include <cerrno>
#include <ctime>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "board/board.h"
#include "board/board_modules.h"

namespace {

// I2C0 registers (programmed-I/O mode), each with set and clear addresses at +4 and +8.
constexpr uint32_t kI2c0Base = 0x80058000;
constexpr uint32_t kCtrl0 = 0x00, kTiming0 = 0x10, kTiming1 = 0x20, kTiming2 = 0x30, kCtrl1 = 0x40,
                   kStat = 0x50, kData = 0xA0;
constexpr uint32_t kSet = 4, kClear = 8;
// Control 0.
constexpr uint32_t kSoftReset = 1u << 31, kClockGate = 1u << 30, kRun = 1u << 29,
                   kSendNakOnLast = 1u << 25, kPioMode = 1u << 24, kRetainClock = 1u << 21,
                   kPostSendStop = 1u << 20, kPreSendStart = 1u << 19, kMasterMode = 1u << 17,
                   kTransmit = 1u << 16;
// Control 1: interrupt flags and the acknowledge mode.
constexpr uint32_t kAckMode = 1u << 27, kClearGotNak = 1u << 28, kNoAckIrq = 1u << 5,
                   kCompleteIrq = 1u << 6, kAllIrqs = 0xFF, kAllIrqEnables = 0xFF00;
// Status.
constexpr uint32_t kBusBusy = 1u << 11, kGotNak = 1u << 28;
// When the count runs out, WaitWhile returns as if the condition had ended, and the caller goes on
// with the status as it stands.
constexpr uint32_t kPolls = 1048575;
// Timing registers of 100 and 400 kHz.
constexpr uint32_t kTiming[2][3] = {{0x00780030, 0x00800030, 0x0032001E}, {0x000F0007, 0x001F000F, 0x0015000D}};
// I2C0 pins: bank 3 pins 24 and 25 (function 0, pulled up).
constexpr uint32_t kMuxSel7 = 0x170, kPull3 = 0x630, kI2cPinsMux = 0xF0000, kI2cPins = 3u << 24;

volatile uint32_t* g_i2c = nullptr;
volatile uint32_t* g_pins = nullptr;
int g_sim_speed = 1;  // the register road's timing, as the simulated bus sees it

// Flushing the block after each write keeps the order of the control, data and run writes as the
// code issues them.
void Write(uint32_t offset, uint32_t value)
{
    g_i2c[offset / 4] = value;
    Board_FlushRegs(g_i2c, 0x1000);
}

uint32_t Read(uint32_t offset) { return g_i2c[offset / 4]; }

// Spins while the masked bits being nonzero equals set: with set true it waits for them to clear,
// and with set false it waits for any of them to appear.
void WaitWhile(uint32_t offset, uint32_t bits, bool set)
{
    for (uint32_t i = 0; i < kPolls && ((Read(offset) & bits) != 0) == set; ++i) {
    }
}

// Waits for the engine to finish and the bus to go idle; false on a missing acknowledgement.
bool Complete()
{
    // Waits for the complete flag, then for an idle bus, then clears the flag so the next
    // transfer's wait does not see a stale one.
    WaitWhile(kCtrl1, kCompleteIrq, false);
    WaitWhile(kStat, kBusBusy, true);
    Write(kCtrl1 + kClear, kCompleteIrq);
    // On a missing acknowledgement the NAK status and the no-ack flag are cleared, so the next
    // transfer starts from a clean status.
    if (Read(kStat) & kGotNak) {
        Write(kCtrl1 + kSet, kClearGotNak);
        Write(kCtrl1 + kClear, kNoAckIrq);
        return false;
    }
    return true;
}

bool AddressPhase(uint8_t address, bool stop)
{
    Write(kCtrl1 + kClear, kAckMode);
    // Control 0 is written whole: a start before the byte, a count of 1 in the low bits, and
    // either a stop after it or a held clock for a data phase to follow. Run is set only once the
    // address byte is loaded.
    Write(kCtrl0, kPioMode | kMasterMode | kTransmit | kPreSendStart | (stop ? kPostSendStop : kRetainClock) | 1);
    Write(kData, address);
    Write(kCtrl0 + kSet, kRun);
    return Complete();
}

}  // namespace

int Board_I2cSystemCall(BoardI2cRequest* request)
{
    if (!request)
        return -1;
    if (Board_IsSimulated()) {
        // Direction 1 reads. Speed 2 is 400 kHz and any other value is treated as 100 kHz.
        const bool read = request->direction == 1;
        const bool ok = Sim_I2c(static_cast<uint8_t>(request->address), read, request->data, request->count,
                                request->speed == 2 ? 400 : 100, "sys");
        // The kernel's result convention: a probe acknowledged is non-zero, a transfer done is 0.
        request->result = request->count == 0 ? (ok ? 1 : 0) : (ok ? 0 : 1);
        // The call itself always succeeds here; a failed transfer shows only in result.
        return 0;
    }
    BoardI2cRequest* pointer = request;
    // The call receives the address of a variable that holds the record's pointer, with 1 and 0 as
    // its other arguments.
    return static_cast<int>(syscall(366, 1, &pointer, 0));
}

int Board_I2cRegInit()
{
    if (Board_IsSimulated())
        return 1;
    // Mappings are kept across calls. One that failed stays null and is tried again at the next
    // Init, which returns 0 in the meantime.
    if (!g_pins)
        g_pins = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
    if (!g_i2c)
        g_i2c = Board_MapRegs(kI2c0Base, 0x1000);
    if (!g_pins || !g_i2c)
        return 0;
    // Pins 24 and 25 of bank 3 are set to function 0, and their pull-ups are enabled.
    g_pins[(kMuxSel7 + kClear) / 4] = kI2cPinsMux;
    g_pins[(kPull3 + kSet) / 4] = kI2cPins;
    Board_FlushRegs(g_pins, BOARD_PINCTRL_SIZE);
    // Reset sequence: clear soft reset and wait for it to read 0; clear the clock gate and wait;
    // set soft reset and wait for the gate bit to come on; then clear both. Each wait gives up
    // after ten 1 µs pauses, and Init still returns 1.
    Write(kCtrl0 + kClear, kSoftReset);
    for (int i = 0; i < 10 && (Read(kCtrl0) & kSoftReset); ++i)
        Board_DelayUs(1);
    Write(kCtrl0 + kClear, kClockGate);
    for (int i = 0; i < 10 && (Read(kCtrl0) & kClockGate); ++i)
        Board_DelayUs(1);
    Write(kCtrl0 + kSet, kSoftReset);
    for (int i = 0; i < 10 && !(Read(kCtrl0) & kClockGate); ++i)
        Board_DelayUs(1);
    Write(kCtrl0 + kClear, kSoftReset | kClockGate);
    // Starts at 100 kHz in master mode, with all interrupt flags and enables cleared, because this
    // road only polls.
    Board_I2cRegTiming(1);
    Write(kCtrl0 + kSet, kMasterMode);
    Write(kCtrl1 + kClear, kAllIrqs | kAllIrqEnables);
    return 1;
}

void Board_I2cRegTiming(int speed)
{
    if (speed != 1 && speed != 2)
        return;
    if (Board_IsSimulated()) {
        g_sim_speed = speed;
        return;
    }
    if (!g_i2c)
        return;
    const uint32_t* t = kTiming[speed - 1];
    Write(kTiming0, t[0]);
    Write(kTiming1, t[1]);
    Write(kTiming2, t[2]);
}

int Board_I2cRegQuery(uint8_t address, int stop)
{
    if (Board_IsSimulated())
        return Sim_I2c(address, false, nullptr, 0, g_sim_speed == 2 ? 400 : 100, "reg") ? 1 : 0;
    if (!g_i2c)
        return 0;
    return AddressPhase(address, stop != 0) ? 1 : 0;
}

int Board_I2cRegRead(uint8_t address, uint8_t* buffer, uint32_t count)
{
    if (count == 0 || !buffer)
        return 0;
    if (Board_IsSimulated())
        return Sim_I2c(static_cast<uint8_t>(address | 1), true, buffer, count, g_sim_speed == 2 ? 400 : 100, "reg") ? 1 : 0;
    if (!g_i2c || !AddressPhase(static_cast<uint8_t>(address | 1), false))
        return 0;
    // The address phase held the bus. Control 0 now receives (transmit bit off), sends a NAK on
    // the last byte and a stop after it, with the byte count in the low 16 bits.
    Write(kCtrl0, kPioMode | kMasterMode | kSendNakOnLast | kPostSendStop | (count & 0xFFFF));
    Write(kCtrl0 + kSet, kRun);
    uint32_t word = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The data register gives four bytes per word, least significant first. For count 6, two
        // words are read, and bytes 4 and 5 come from the low half of the second.
        if (i % 4 == 0) {
            WaitWhile(kStat, 1u << 9, true);  // data engine still busy with this word
            word = Read(kData);
        }
        buffer[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
    }
    bool ok = Complete();
    // Control 0 and the acknowledge mode are put back even after a NAK.
    Write(kCtrl0, kPioMode | kMasterMode);
    Write(kCtrl1 + kClear, kAckMode);
    return ok ? 1 : 0;
}

int Board_I2cRegWrite(uint8_t address, const uint8_t* data, uint32_t count)
{
    if (count == 0 || !data)
        return 0;
    if (Board_IsSimulated())
        return Sim_I2c(static_cast<uint8_t>(address & 0xFE), false, const_cast<uint8_t*>(data), count,
                       g_sim_speed == 2 ? 400 : 100, "reg") ? 1 : 0;
    if (!g_i2c || !AddressPhase(static_cast<uint8_t>(address & 0xFE), false))
        return 0;
    // Each byte is its own engine run with a count of 1. The clock is held between bytes, and a
    // stop goes only with the last one. When a byte is refused the call returns 0 and the bytes
    // after it are not sent.
    for (uint32_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        Write(kCtrl0, kPioMode | kMasterMode | kTransmit | (last ? kPostSendStop : kRetainClock) | 1);
        Write(kData, data[i]);
        Write(kCtrl0 + kSet, kRun);
        if (!Complete())
            return 0;
    }
    return 1;
}

void Board_I2cRegClose()
{
    if (Board_IsSimulated() || !g_i2c)
        return;
    // Soft reset is left set, so the block stays in reset. The pin-control mapping is kept.
    Write(kCtrl0 + kSet, kSoftReset);
    munmap(const_cast<uint32_t*>(g_i2c), 0x1000);
    g_i2c = nullptr;
}

void Board_DelayUs(uint32_t microseconds)
{
    // For example, 1500000 µs becomes 1 s and 500000000 ns.
    timespec ts {static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    // nanosleep writes the time still left into ts, so after a signal the sleep resumes for only
    // that remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
