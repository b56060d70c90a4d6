#include "core/command_master.h"

#include <chrono>
#include <thread>

#include "core/cfmgr.h"
#include "core/command.h"
#include "core/system.h"
#include "core/timer.h"
#include "drivers/sci.h"

namespace {

constexpr uint8_t kIdle = 4;
constexpr uint32_t kReplyMs = 5000;
constexpr uint32_t kDownloadMs = 15000;   // command 4 may erase a whole block first
constexpr uint32_t kEndOfBlockMs = 30000; // the slave saves the program at the end of a block

struct Transmit {
    uint8_t state = kIdle;  // 0 command, 1 length, 2 data, 3 checksum, 4 done
    uint8_t command = 0;
    uint8_t sum = 0;
    uint8_t remaining = 0;
    const uint8_t* next = nullptr;
} tx;

struct Receive {
    uint8_t state = 0;  // 0 command, 1 length, 2 data, 3 checksum, 4 done
    uint16_t rx_cmd = 0;
    uint8_t sum = 0;
    uint8_t length = 0;
    uint8_t count = 0;
    uint8_t stored = 0;
    uint8_t* next = nullptr;
} rx;

uint8_t hIdle = 255;

uint8_t Seed() { return crc_header[3] & 0x7F; }

// Timers start from the time base as last read; these waits read it afresh.
void StartIdle(uint32_t ms)
{
    FPGA_GetFrt();
    Timer_Start(hIdle, ms);
}

VcommDriver& Port() { return Vcomm_Drv[ProgrammingPort]; }

// One byte of the packet being sent.
void TransmitStep()
{
    uint8_t b = 0;
    switch (tx.state) {
    case 0:
        b = tx.command;
        tx.sum = static_cast<uint8_t>(b + Seed());
        tx.state = 1;
        break;
    case 1:
        b = tx.remaining;
        tx.sum = static_cast<uint8_t>(tx.sum + b);
        tx.state = tx.remaining ? 2 : 3;
        break;
    case 2:
        b = *tx.next++;
        tx.sum = static_cast<uint8_t>(tx.sum + b);
        if (--tx.remaining == 0)
            tx.state = 3;
        break;
    case 3:
        b = static_cast<uint8_t>(-tx.sum);
        tx.state = kIdle;
        break;
    default:
        return;
    }
    Port().StuffRx(b);
}

void Send(uint8_t command, uint8_t length, const uint8_t* data)
{
    tx = {0, command, 0, length, data};
    while (tx.state != kIdle)
        TransmitStep();
}

// One byte of the reply being received.
void ReceiveStep(uint8_t b)
{
    switch (rx.state) {
    case 0:
        rx.rx_cmd = b;
        if (b == 0xFF) {
            rx.sum = static_cast<uint8_t>(Seed() + 0xFF);
            rx.state = 1;
            StartIdle(kReplyMs);
        } else {
            rx.state = kIdle;
        }
        break;
    case 1:
        rx.sum = static_cast<uint8_t>(rx.sum + b);
        rx.length = rx.count = b;
        rx.stored = 0;
        rx.state = b ? 2 : 3;
        StartIdle(kReplyMs);
        break;
    case 2:
        // A longer packet than the master takes is read to its end and refused.
        if (rx.stored < MCMD_DATA_MAX)
            rx.next[rx.stored++] = b;
        rx.sum = static_cast<uint8_t>(rx.sum + b);
        if (--rx.count == 0)
            rx.state = 3;
        StartIdle(kReplyMs);
        break;
    case 3:
        if (b != static_cast<uint8_t>(-rx.sum) || rx.length > MCMD_DATA_MAX)
            rx.rx_cmd = MCMD_BAD_SUM;
        rx.state = kIdle;
        break;
    default:
        break;
    }
}

// Waits for one byte, or for a reply through the receive machine. While nothing is waiting the
// slave side takes a step, and the tick handler unless this is the wait right after a command.
uint16_t Wait(uint32_t ms, bool packet, bool tick, uint8_t* buffer)
{
    rx = {};
    rx.next = buffer;
    StartIdle(ms);
    uint32_t idle = 0;
    for (;;) {
        if (Timer_Status(hIdle) == 4)
            return MCMD_TIMEOUT;
        uint8_t b;
        if (Port().DrainTx(&b)) {
            idle = 0;
            if (!packet)
                return b;
            ReceiveStep(b);
            if (rx.state == kIdle)
                return rx.rx_cmd;
        } else {
            Cmd_Check();
            if (tick)
                TimerISR();
            // A slave that has had many steps without an answer is waiting itself (the pause
            // before an upload, a save): give the processor back meanwhile.
            if (++idle > 100)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        TickleWatchdogReal();
    }
}

bool ReadCommand(uint8_t command)
{
    switch (command) {
    case 1: case 6: case 7: case 8: case 9: case 13: case 15: case 17: case 18: case 22: case 26:
        return true;
    default:
        return false;
    }
}

}  // namespace

int MCMD_Init(uint8_t node)
{
    dpram.port_request = dpram.port_ack <= 1 ? static_cast<uint8_t>(1 - dpram.port_ack) : 0;
    dpram.port_node = node;
    while (dpram.port_request != dpram.port_ack)
        Dpram_Service();
    if (dpram.port_result != 0)
        return dpram.port_result == 1 ? CFM_PORT_BUSY : CFM_PORT_REFUSED;
    if (hIdle == 255)
        hIdle = Timer_Allocate(1);
    if (hIdle == 255)
        return CFM_PORT_REFUSED;
    rx = {};
    tx = {};
    Port().SetIntrcpt(1);
    uint8_t b;
    while (Port().DrainTx(&b)) {}
    Port().FlushRx(static_cast<int>(ProgrammingPort));
    return 0;
}

uint16_t MCMD_SendCmd(uint8_t command, uint8_t length, uint8_t* data)
{
    Send(command, length, data);
    if (ReadCommand(command))
        return Wait(kReplyMs, true, true, data);
    return Wait(command == 4 ? kDownloadMs : kReplyMs, false, false, nullptr);
}

uint16_t MCMD_SendData(uint8_t length, const uint8_t* data)
{
    Send(0xFF, length, data);
    return Wait(length ? kReplyMs : kEndOfBlockMs, false, true, nullptr);
}

uint16_t MCMD_GetData(uint8_t* length, uint8_t* buffer)
{
    const uint16_t r = Wait(kReplyMs, true, true, buffer);
    if (r == 0xFF && length)
        *length = rx.length;
    return r;
}

void MCMD_SendCntl(uint8_t byte) { Port().StuffRx(byte); }

void MCMD_Close()
{
    Port().SetIntrcpt(0);
    if (hIdle != 255) {
        Timer_Release(hIdle);
        hIdle = 255;
    }
}
