// The USB device port: the gadget's serial function, which the programming protocol serves as a
// host of its own, and the monitor that follows the cable.
#include "board/board.h"
#include "core/timer.h"
#include "drivers/sci_port.h"

namespace {
// The programming protocol's mode (baud index 5, 8 data bits, protocol nibble 1) with every other
// field at its default, so the descriptor starts at -1.
constexpr SerialDriverState kUsbAtPowerUp = {.SerialOpenMode = {5, 0, 3, 0, 0, 1}};
}

SerialDriverState sci4_state = kUsbAtPowerUp;
int* FileDesForUSB = nullptr;

namespace {

constexpr const char* kSuspended = "/sys/devices/platform/fsl-usb2-udc/gadget/suspended";
constexpr uint32_t kUsPerTick = 100;

// Readings of the gadget's suspended attribute; neither '0' nor '1' before the first one.
char usb_present = ' ';
char usb_previous = ' ';

// Each operation builds a driver over sci4_state and kSci4Rules, so whatever lasts between calls
// is kept in sci4_state.
SciDriver Usb() { return SciDriver(sci4_state, kSci4Rules); }

void TimerExpired() { Usb().TimerExpired(); }

}  // namespace

// As the gadget, the port writes RTU bytes straight out, pauses after each buffer, and waits with
// a per-call pass count and no cancel byte.
const SciRules kSci4Rules = {
    "/dev/ttyGS0", TimerExpired, nullptr, SciFlowLineMode, nullptr, nullptr, SciApply::DrainedThenFlush, true,
};

// Closing before the reset keeps the open descriptor from being lost when FileDes goes back to -1;
// blank readings make the next poll a first reading, not a change.
void Sci4PowerUp()
{
    Usb().Close();
    sci4_state = kUsbAtPowerUp;
    FileDesForUSB = nullptr;
    usb_present = usb_previous = ' ';
}

// The descriptor is published whenever the device opened, even if the mode was refused; the result
// reports only whether the mode was applied.
int SCI4_Init(int)
{
    int applied = Usb().Attach(tvcan_mode);
    if (sci4_state.FileDes < 0)
        return 0;
    FileDesForUSB = &sci4_state.FileDes;
    return applied;
}

int SCI4_Open(int, const uint8_t* mode) { return Usb().Open(mode); }
int SCI4_Test(int) { return 0; }
uint8_t SCI4_StatusRx(int, int clear) { return Usb().StatusRx(clear); }
int SCI4_CheckRx(int) { return Usb().CheckRx(); }
uint16_t SCI4_CountRx(int) { return Usb().CountRx(); }
void SCI4_FlushRx(int) { Usb().FlushRx(); }
int SCI4_GetRx(int) { return Usb().GetRx(); }
int SCI4_EmptyTx(int) { return Usb().EmptyTx(); }
int SCI4_CheckTx(int) { return 1; }
uint16_t SCI4_CountTx(int) { return Usb().CountTx(); }
void SCI4_FlushTx(int) { Usb().FlushTx(); }
int SCI4_PutTx(int, int byte) { return Usb().PutTx(byte); }
void SCI4_PutnTx(int, const uint8_t* data, uint16_t count) { Usb().PutnTx(data, count); }
uint16_t SCI4_PutsTx(int, const char* text) { return Usb().PutsTx(text); }
int SCI4_RtuTx(int) { return Usb().RtuTx(); }
// The USB port has no modem lines: these answer 0 and ignore settings.
int SCI4_GetRts(int) { return 0; }
void SCI4_SetCts(int, int) {}
int SCI4_GetDtr(int) { return 0; }
void SCI4_SetDsr(int, int) {}
int SCI4_GetDCD(int) { return 0; }
void SCI4_Enable(int, int) {}
void SCI4_InitWait(int, uint32_t microseconds, int flag) { Usb().InitWait(microseconds, flag); }
int SCI4_WaitRx(int, uint8_t* byte) { return Usb().WaitRx(byte); }
int SCI4_IoCtl(int, int code, int32_t* arg) { return Usb().IoCtl(code, arg); }
void SCI4_SetIntrcpt(int on) { Usb().SetIntrcpt(on); }
int SCI4_StuffRx(int byte) { return Usb().StuffRx(byte); }
int SCI4_DrainTx(uint8_t* out) { return Usb().DrainTx(out); }

// Acts on changes only: readings ' ', '0', '1' close the port on the third; a failed read keeps
// both readings, so it neither adds nor hides a change.
void USBPortMon()
{
    char reading = 0;
    if (Board_ReadFile(kSuspended, &reading, 1) != 1)
        return;
    usb_previous = usb_present;
    usb_present = reading;
    if (usb_previous == '0' && usb_present == '1')
        Usb().Close();
    else if (usb_previous == '1' && usb_present == '0')
        SCI4_Init(3);  // with the programming protocol's mode, whatever was set before the pull
}

// Whole ticks only: 250 us waits 2 ticks, and anything under 100 us returns at once.
void gadget_udelay(uint32_t microseconds)
{
    const uint32_t start = FPGA_GetFrt();
    const uint32_t ticks = microseconds / kUsPerTick;
    while (FPGA_GetFrt() - start < ticks) {
    }
}
