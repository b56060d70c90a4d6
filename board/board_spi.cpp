/*
 * Drives the SSP ports as SPI masters by writing their memory-mapped registers, or on the
 * simulated board only hands each step to Sim_SpiNote. Board_SpiInit maps the clock, pin and port
 * register blocks once and keeps them, so on the real board Board_SpiChipSelect and
 * Board_SpiTransfer answer 0 until an Init has mapped what they use. Board_SpiClose resets and
 * unmaps only the port's block.
 */
#include "board/board_spi.h"

#include <sys/mman.h>
#include <unistd.h>

#include "board/board.h"
#include "board/board_modules.h"

namespace {

// SSP register blocks and their registers (each with set and clear addresses at +4 and +8).
constexpr uint32_t kSspBase[2] = {0x80012000, 0x80014000};  // SSP1, SSP2
constexpr uint32_t kClkCtrlBase = 0x80040000;
constexpr uint32_t kClkSsp[2] = {0x0A0, 0x0B0};               // divider registers of SSP1 and SSP2
constexpr uint32_t kCtrl0 = 0x000, kCtrl1 = 0x080, kTiming = 0x070, kXferSize = 0x030, kData = 0x090,
                   kStatus = 0x100, kVersion = 0x130;
constexpr uint32_t kSet = 4, kClear = 8;
constexpr uint32_t kSoftReset = 1u << 31, kClockGate = 1u << 30, kRun = 1u << 29, kRead = 1u << 25,
                   kDataXfer = 1u << 24, kIgnoreCrc = 1u << 26, kLockCs = 1u << 27;
constexpr uint32_t kBusy = 1u << 0, kRxEmpty = 1u << 5;
constexpr uint32_t kSpiMode = 0, kWord8 = 7u << 4, kPolarity = 1u << 9, kPhase = 1u << 10;
// Upper bound on status reads in each wait, with no delay between them, so a time-out lasts that
// many register reads.
constexpr int kPolls = 10000;
// Clock rate and divider pairs of the divider indexes 1-12.
constexpr uint8_t kRate[12] = {0, 0, 0, 1, 1, 3, 4, 7, 9, 15, 19, 39};
// The tables pair by position: divider index 5 uses kRate[4] = 1 and kDivide[4] = 8, which
// Board_SpiInit puts into bits 0-7 and 8-15 of the timing register.
constexpr uint8_t kDivide[12] = {2, 4, 8, 6, 8, 6, 8, 6, 8, 6, 8, 6};

struct Port {
    volatile uint32_t* regs = nullptr;
    uint32_t version = 0;
};
Port g_ports[2];
volatile uint32_t* g_clk = nullptr;
volatile uint32_t* g_pins = nullptr;

// Offsets are in bytes, hence the division by 4; every write is followed by Board_FlushRegs over
// the block's 0x1000 bytes.
void Write(volatile uint32_t* block, uint32_t offset, uint32_t value)
{
    block[offset / 4] = value;
    Board_FlushRegs(block, 0x1000);
}

// SSP numbers 2 and 3 are the two pin variants of SSP2 and share its port entry; any number other
// than 1-3 gives -1.
int PortIndex(uint8_t ssp) { return ssp == 1 ? 0 : (ssp == 2 || ssp == 3) ? 1 : -1; }

bool WaitClear(volatile uint32_t* regs, uint32_t offset, uint32_t bits)
{
    for (int i = 0; i < kPolls; ++i)
        if (!(regs[offset / 4] & bits))
            return true;
    return false;
}

// Chip-select lines as GPIO outputs of bank 2 (SSP2 selects 1, 3, 4) or bank 2's SSP1 pins.
uint32_t ChipSelectPin(uint8_t ssp, uint8_t select)
{
    if (ssp == 1)
        return select == 1 ? 1u << 11 : select == 2 ? 1u << 12 : 0;
    if (ssp == 2)
        return select == 1 ? 1u << 19 : select == 3 ? 1u << 20 : select == 4 ? 1u << 21 : 0;
    if (ssp == 3)
        return 1u << 27;
    return 0;
}

}  // namespace

int Board_SpiInit(const uint8_t config[4])
{
    const int p = PortIndex(config[0]);
    if (p < 0)
        return 0;
    if (Board_IsSimulated()) {
        Sim_SpiNote(config[0], "init", nullptr, 0);
        return 1;
    }
    // Mappings are made on the first Init that needs them and kept; a failed map leaves its
    // pointer null, so this Init answers 0 and the next one tries again.
    if (!g_clk)
        g_clk = Board_MapRegs(kClkCtrlBase, 0x1000);
    if (!g_pins)
        g_pins = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
    Port& port = g_ports[p];
    if (!port.regs)
        port.regs = Board_MapRegs(kSspBase[p], 0x1000);
    if (!g_clk || !g_pins || !port.regs)
        return 0;
    Write(g_clk, kClkSsp[p] + kClear, 1u << 31);  // clock on
    port.version = port.regs[kVersion / 4];
    Write(port.regs, kCtrl0 + kSet, kSoftReset);
    Write(port.regs, kCtrl0 + kClear, kSoftReset | kClockGate);
    // Index 1-12 picks a table pair; any other index falls back to rate 3 and divider 1. Example:
    // index 12 gives rate 39 and divider 6.
    const int index = config[2] >= 1 && config[2] <= 12 ? config[2] - 1 : -1;
    const uint32_t rate = index < 0 ? 3 : kRate[index], divide = index < 0 ? 1 : kDivide[index];
    Write(port.regs, kTiming, 0xFFFFu << 16 | divide << 8 | rate);
    uint32_t ctrl1 = kSpiMode | kWord8;
    if (config[1] & 2)
        ctrl1 |= kPolarity;
    if (config[1] & 1)
        ctrl1 |= kPhase;
    Write(port.regs, kCtrl1, ctrl1);
    // SSP1 on bank 2 pins 0-12 (function 0), SSP2 on bank 2 pins 16-21 (variant 2) or bank 3.
    if (p == 0)
        Write(g_pins, 0x140 + kClear, 0x03FFFFFF);
    else
        Write(g_pins, 0x150 + kClear, config[0] == 2 ? 0x00000FFFu : 0x0000F000u);
    return 1;
}

int Board_SpiChipSelect(const uint8_t config[2], bool active)
{
    const uint32_t pin = ChipSelectPin(config[0], config[1]);
    if (PortIndex(config[0]) < 0 || !pin)
        return 0;
    if (Board_IsSimulated()) {
        Sim_SpiNote(config[0], active ? "select" : "release", nullptr, 0);
        return 1;
    }
    if (!g_pins)
        return 0;
    Write(g_pins, 0x720 + (active ? kClear : kSet), pin);  // bank 2 data-out, active low
    return 1;
}

int Board_SpiTransfer(uint8_t ssp, uint8_t* data, uint32_t count, bool read)
{
    const int p = PortIndex(ssp);
    if (Board_IsSimulated()) {
        Sim_SpiNote(ssp, read ? "read" : "write", data, count);
        return p < 0 ? 0 : 1;
    }
    if (p < 0 || !g_ports[p].regs || !data)
        return 0;
    volatile uint32_t* regs = g_ports[p].regs;
    // Only the first four bytes are kept to send; byte i goes out as out[i % 4], so a six-byte
    // write sends bytes 0-3 and then 0-1 again.
    uint8_t out[4] = {};
    for (uint32_t i = 0; i < count && i < 4; ++i)
        out[i] = data[i];
    // Each byte is its own one-byte transfer with chip select held: stop, size, mode bits, wait
    // idle, load the byte, run, and for a read wait until the receive FIFO has data. A time-out
    // answers 0 with the earlier bytes already moved.
    for (uint32_t i = 0; i < count; ++i) {
        Write(regs, kCtrl0 + kClear, kRun | kRead | kDataXfer);
        Write(regs, kXferSize, 1);
        Write(regs, kCtrl0 + kSet, kLockCs | kIgnoreCrc | kDataXfer | (read ? kRead : 0));
        if (!WaitClear(regs, kStatus, kBusy))
            return 0;
        Write(regs, kData, out[i % 4]);
        Write(regs, kCtrl0 + kSet, kRun);
        if (read) {
            int polls = 0;
            while ((regs[kStatus / 4] & kRxEmpty) && ++polls < kPolls) {
            }
            if (polls >= kPolls)
                return 0;
            data[i] = static_cast<uint8_t>(regs[kData / 4]);
        }
        if (!WaitClear(regs, kStatus, kBusy))
            return 0;
        Write(regs, kCtrl0 + kClear, kRun);
    }
    return 1;
}

void Board_SpiClose(const uint8_t config[4])
{
    const int p = PortIndex(config[0]);
    if (p < 0)
        return;
    if (Board_IsSimulated()) {
        Sim_SpiNote(config[0], "close", nullptr, 0);
        return;
    }
    // The clock and pin mappings stay; the next Board_SpiInit maps this port's block again.
    Port& port = g_ports[p];
    if (port.regs) {
        Write(port.regs, kCtrl0 + kSet, kSoftReset);
        munmap(const_cast<uint32_t*>(port.regs), 0x1000);
        port.regs = nullptr;
    }
}
