// Port 1 on application UART 4, whose line driver is chosen by the select output of shift chain 0.
#include "board/board.h"
#include "drivers/sci_port.h"
#include "drivers/ssp2_xch.h"

SerialDriverState sci1_state;
int* FileDesForMJ3 = nullptr;

namespace {

constexpr uint32_t kUart4LineCtrlClear = 0x80072038;
constexpr uint32_t kSelectBit = 4;

void TimerExpired() { SciDriver(sci1_state, kSci1Rules).TimerExpired(); }

void BeforeLineMode(SerialDriverState& s)
{
    SciSetRts(s.FileDes, true);
    Board_SerialRequest(s.FileDes, BOARD_SERIAL_LINE_MODE, 0);
}

void LineMode(SerialDriverState& s, termios& tio, const SerialPortMode& mode, SciLineSetup& setup)
{
    switch (mode.flow) {
    case 0:
        if (mode.options() == 1)
            SciSetRts(s.FileDes, false);
        setup.select = mode.options() == 1 ? 1 : 0;
        break;
    case 1:
        tio.c_iflag |= IXON | IXOFF;
        setup.select = 0;
        break;
    case 2:
        SciSetRts(s.FileDes, false);
        setup.select = 0;
        break;
    case 3:
        SciSetRts(s.FileDes, false);
        setup.select = 1;
        break;
    case 4:
        // The kernel drives the line itself, byte by byte: the FIFOs would hide the last byte.
        Board_SerialRequest(s.FileDes, BOARD_SERIAL_LINE_MODE, 1);
        setup.select = 1;
        SciFifoOff(kUart4LineCtrlClear);
        break;
    default:
        setup.select = 0;
        break;
    }
}

void SetSelect(bool on)
{
    if (on)
        Ssp2_Xch(kSelectBit, 0, 0);
    else
        Ssp2_Xch(0, kSelectBit, 0);
}

}  // namespace

const SciRules kSci1Rules = {
    "/dev/ttySP4", TimerExpired, BeforeLineMode, LineMode, SetSelect, nullptr, SciApply::FlushThenAtOnce, false,
};

int SCI1_Init(int port)
{
    FileDesForMJ3 = &sci1_state.FileDes;
    return SciUartInit(port, SciTable<sci1_state, kSci1Rules>(), sci1_state, kSci1Rules);
}
