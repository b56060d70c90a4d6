#include "board/board_gpio.h"

#include "board/board.h"
#include "board/board_modules.h"

#include <cstddef>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr const char* kImageFile = "/proc/Ssp2_Out_Data";
constexpr size_t kImageBytes = 4 * BOARD_SHIFT_CHAINS;

// The SSP2 pins, bank 2 pins 16-21 of the pin-control block, serve the chains as plain GPIO
// lines: clock, data out, data in and one strobe per chain.
constexpr uint32_t kClock = 1u << 16, kDataOut = 1u << 17, kDataIn = 1u << 18;
constexpr uint32_t kStrobe[BOARD_SHIFT_CHAINS] = {1u << 19, 1u << 20, 1u << 21};
constexpr uint32_t kAllOutputs = kClock | kDataOut | kStrobe[0] | kStrobe[1] | kStrobe[2];
constexpr uint32_t kGpioFunction = 0xFFF;  // function 3 (GPIO) in the 2-bit fields of pins 16-21
// Bank 2's registers as offsets in the pin-control block; each has set and clear addresses.
constexpr uint32_t kMuxSel5 = 0x150, kPull2 = 0x620, kDout2 = 0x720, kDin2 = 0x920, kDoe2 = 0xB20;
constexpr uint32_t kSetAt = 4, kClearAt = 8;

constexpr uint32_t kChainBits[BOARD_SHIFT_CHAINS] = {16, 16, 12};
// The simulated data-in line: its pull-up with nothing driving it.
constexpr uint16_t kUndrivenInputs = 0xFFFF;

volatile uint32_t* g_pins = nullptr;
bool g_pins_tried = false;

// Every write reaches the pins before the next one: the kernel's own exchanges share them.
void PinWrite(uint32_t offset, uint32_t value)
{
    volatile uint32_t* word = g_pins + offset / 4;
    *word = value;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    msync(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(word) & ~(page - 1)), page, MS_SYNC);
}

void PinsHigh(uint32_t pins) { PinWrite(kDout2 + kSetAt, pins); }
void PinsLow(uint32_t pins) { PinWrite(kDout2 + kClearAt, pins); }
void DataOut(bool high) { high ? PinsHigh(kDataOut) : PinsLow(kDataOut); }
bool DataIn() { return (g_pins[kDin2 / 4] & kDataIn) != 0; }

// The pins are made GPIO lines once, at the first exchange, with every strobe released.
bool PinsReady()
{
    if (!g_pins_tried) {
        g_pins_tried = true;
        g_pins = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
        if (g_pins) {
            PinWrite(kMuxSel5 + kSetAt, kGpioFunction);
            PinWrite(kDoe2 + kSetAt, kAllOutputs);
            PinWrite(kPull2 + kSetAt, kDataIn);
            PinsHigh(kStrobe[1] | kStrobe[2]);
            PinsLow(kStrobe[0] | kClock);
        }
    }
    return g_pins != nullptr;
}

// Chain 0's strobe is active high, those of chains 1 and 2 active low; the output latches take
// the shifted bits when it is released.
void Strobe(int chain, bool active)
{
    if ((chain == 0) == active)
        PinsHigh(kStrobe[chain]);
    else
        PinsLow(kStrobe[chain]);
}

uint16_t Shift(int chain, uint32_t word)
{
    uint16_t in = 0;
    if (chain == 2) {
        for (uint32_t bit = 0; bit < kChainBits[chain]; ++bit) {
            PinsLow(kClock);
            DataOut((word >> bit) & 1);
            PinsHigh(kClock);
        }
        return 0;
    }
    for (uint32_t bit = kChainBits[chain]; bit-- > 0;) {
        in = static_cast<uint16_t>(in << 1 | (DataIn() ? 1 : 0));
        PinsHigh(kClock);
        DataOut((word >> bit) & 1);
        PinsLow(kClock);
    }
    return in;
}

int OpenImage()
{
    const int create = Board_IsSimulated() ? O_CREAT : 0;
    return open(Board_Path(kImageFile).c_str(), O_RDWR | O_CLOEXEC | create, 0644);
}

// What the file holds replaces the image word by word; a fresh simulated file holds nothing.
void ReadImage(int fd, uint32_t image[BOARD_SHIFT_CHAINS])
{
    uint8_t b[kImageBytes];
    const ssize_t n = pread(fd, b, sizeof b, 0);
    for (int c = 0; c < BOARD_SHIFT_CHAINS; ++c) {
        if (n < 4 * (c + 1))
            break;
        const uint8_t* w = b + 4 * c;
        image[c] = w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24;
    }
}

void WriteImage(int fd, const uint32_t image[BOARD_SHIFT_CHAINS])
{
    uint8_t b[kImageBytes];
    for (int c = 0; c < BOARD_SHIFT_CHAINS; ++c)
        for (int k = 0; k < 4; ++k)
            b[4 * c + k] = static_cast<uint8_t>(image[c] >> (8 * k));
    // The kernel's file is written whole from its start, as it is read.
    if (lseek(fd, 0, SEEK_SET) == 0) {
        ssize_t w = write(fd, b, sizeof b);
        (void)w;
    }
}

}  // namespace

uint16_t Board_ShiftChainExchange(int chain, uint32_t set, uint32_t clear, uint32_t image[BOARD_SHIFT_CHAINS])
{
    if (chain < 0 || chain >= BOARD_SHIFT_CHAINS || !image)
        return 0;
    const bool simulated = Board_IsSimulated();
    const bool pins = !simulated && PinsReady();
    if (pins)
        Strobe(chain, true);
    const int fd = OpenImage();
    if (fd >= 0)
        ReadImage(fd, image);
    const uint32_t before = image[chain];
    image[chain] = (image[chain] | set) & ~clear;
    uint16_t in = 0;
    if (pins) {
        in = Shift(chain, image[chain]);
    } else if (simulated) {
        if (image[chain] != before)
            Board_Record("device: shift chain %d 0x%08X", chain, image[chain]);
        // What the module set shifts in; nothing driving the line reads as its pull-up.
        in = Sim_ShiftChain(chain, image[chain], kUndrivenInputs);
        if (chain == 2)
            in = 0;
    }
    if (fd >= 0) {
        WriteImage(fd, image);
        close(fd);
    }
    if (pins)
        Strobe(chain, false);
    return in;
}

int Board_ShiftChainBusy()
{
    if (!g_pins)
        return 0;
    const uint32_t out = g_pins[kDout2 / 4];
    const bool active = (out & kStrobe[0]) || !(out & kStrobe[1]) || !(out & kStrobe[2]);
    return active ? 1 : 0;
}

namespace {

volatile uint32_t* g_block = nullptr;
bool g_block_tried = false;
// Polls of the simulated converter's busy bit left before it reports the conversion done; -1:
// it never does.
int g_lradc_polls = 0;

volatile uint32_t* Block()
{
    if (!g_block_tried) {
        g_block_tried = true;
        g_block = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
    }
    return g_block;
}

volatile uint32_t* Word(uint32_t phys)
{
    volatile uint32_t* block = Block();
    if (!block || phys < BOARD_PINCTRL_BASE || phys - BOARD_PINCTRL_BASE + 4 > BOARD_PINCTRL_SIZE)
        return nullptr;
    return block + (phys - BOARD_PINCTRL_BASE) / 4;
}

// The simulated SoC: set, clear and toggle addresses act on their register; the converter takes
// its reading from the module set when channel 0 is scheduled.
void SimWrite(uint32_t phys, uint32_t value)
{
    const uint32_t kind = phys & 0xC;
    const uint32_t base = phys & ~0xCu;
    volatile uint32_t* reg = Word(base);
    if (!reg)
        return;
    const uint32_t old = *reg;
    switch (kind) {
    case BOARD_PIN_SET: *reg = old | value; break;
    case BOARD_PIN_CLEAR: *reg = old & ~value; break;
    case 0xC: *reg = old ^ value; break;
    default: *reg = value; break;
    }
    if (base == BOARD_LRADC_CTRL0) {
        if ((kind == BOARD_PIN_SET || kind == 0) && (value & 1)) {
            uint32_t result = 0;
            g_lradc_polls = Sim_LradcConvert(&result);
            if (volatile uint32_t* ch0 = Word(BOARD_LRADC_CH0))
                *ch0 = result & 0x3FFFF;
            if (g_lradc_polls == 0)
                *reg = *reg & ~1u;
        }
    } else if (*reg != old) {
        Sim_PinsChanged();
    }
}

}  // namespace

uint32_t Board_RegRead(uint32_t phys)
{
    volatile uint32_t* reg = Word(phys);
    if (!reg)
        return 0;
    if (Board_IsSimulated() && phys == BOARD_LRADC_CTRL0 && (*reg & 1) && g_lradc_polls > 0 && --g_lradc_polls == 0)
        *reg = *reg & ~1u;
    return *reg;
}

void Board_RegWrite(uint32_t phys, uint32_t value)
{
    volatile uint32_t* reg = Word(phys);
    if (!reg)
        return;
    if (Board_IsSimulated()) {
        SimWrite(phys, value);
        return;
    }
    *reg = value;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    msync(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(reg) & ~(page - 1)), page, MS_SYNC);
}
