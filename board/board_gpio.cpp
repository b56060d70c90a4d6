#include "board/board_gpio.h"

#include "board/board.h"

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
        in = chain == 2 ? 0 : kUndrivenInputs;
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
