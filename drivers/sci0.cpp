// Port 0, the programming port, on application UART 3.
#include "board/board.h"
#include "drivers/sci_port.h"

SerialDriverState sci0_state;

namespace {

constexpr uint32_t kUart3LineCtrlClear = 0x80070038;

void TimerExpired() { SciDriver(sci0_state, kSci0Rules).TimerExpired(); }

void LineMode(SerialDriverState& s, termios& tio, const SerialPortMode& mode, SciLineSetup&)
{
    if (mode.flow == 1)
        tio.c_iflag |= IXON | IXOFF;
    else if (mode.flow == 2)
        SciSetRts(s.FileDes, false);
}

// The programming protocol times its packets byte by byte: no FIFO may hold bytes back.
void AfterOpen(SerialDriverState& s)
{
    Board_SerialRequest(s.FileDes, BOARD_SERIAL_LINE_MODE, 1);
    SciFifoOff(kUart3LineCtrlClear);
}

}  // namespace

const SciRules kSci0Rules = {
    "/dev/ttySP3", TimerExpired, nullptr, LineMode, nullptr, AfterOpen, SciApply::DrainedThenFlush, false,
};

int SCI0_Init(int port)
{
    return SciUartInit(port, SciTable<sci0_state, kSci0Rules>(), sci0_state, kSci0Rules);
}
