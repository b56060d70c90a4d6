// The third UART, on "/dev/ttySP0": the same operations as ports 0 and 1, without line drivers
// to select and without the board kernel's line mode. Start-up does not install it.
#include "drivers/sci_port.h"

SerialDriverState sci2_state;
int* FileDesForMJ1 = nullptr;

namespace {

void TimerExpired() { SciDriver(sci2_state, kSci2Rules).TimerExpired(); }

// RTS goes on before every change; hardware flow control may take it over.
void BeforeLineMode(SerialDriverState& s) { SciSetRts(s.FileDes, true); }

}  // namespace

const SciRules kSci2Rules = {
    "/dev/ttySP0", TimerExpired, BeforeLineMode, SciFlowLineMode, nullptr, nullptr, SciApply::FlushThenDrained, false,
};

int SCI2_Init(int port)
{
    FileDesForMJ1 = &sci2_state.FileDes;
    return SciUartInit(port, SciTable<sci2_state, kSci2Rules>(), sci2_state, kSci2Rules);
}
