/*
 * Binds the runtime's serial link to a descriptor that the controller's serial drivers already
 * keep open. It also moves the programming port between the programming protocol and the IEC
 * runtime by rewriting the low nibble of the port's open mode. T5Serial_Open takes the programming
 * port's descriptor when system register 163 is 0, and the USB device's descriptor when the host
 * is USB. Close only forgets the descriptor, while send and receive act on it directly. Hold and
 * Release act only on a record bound to the programming port, and the hand-back check ends the
 * runtime's hold.
 */
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/pgm_port.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "drivers/sci.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5socket.h"
#include "serial/modbus.h"

// Cleared by T5Serial_Receive once a 4-byte read finds all 4 bytes available.
uint8_t new_serial_packet = 0;

namespace {

constexpr uint32_t SR_SERIAL_LOCK = 163;  // 0: the runtime may bind the programming port
constexpr uint8_t DEFAULT_BAUD = 5;
constexpr uint8_t PROTO_IEC = 6;  // the programming port is the IEC runtime's

SerialPortMode* ProgrammingMode(const T5SerialPort* port)
{
    if (!T5Serial_IsValid(port) || port->fd != sci0_state.FileDes)
        return nullptr;
    return Vcomm_Drv[ProgrammingPort].OpenMode;
}

void SetProtocol(SerialPortMode* mode, uint8_t proto)
{
    // Only the low nibble changes and the high nibble is kept: 0x31 with PROTO_IEC becomes 0x36.
    mode->protocol = static_cast<uint8_t>((mode->protocol & 0xF0) | proto);
}

uint32_t Available(int fd)
{
    int n = 0;
    // The count of bytes waiting to be read. A failed ioctl counts as 0.
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace

void T5Serial_Initialize(T5SerialPort* port) { port->fd = -1; }

int T5Serial_IsValid(const T5SerialPort* port) { return port && port->fd != -1; }

int T5Serial_Open(T5SerialPort* port, const char*)
{
    if (port->fd != -1)
        return 1;
    // The USB test runs second, so a USB host's descriptor replaces the programming port's. The
    // result is 1 even when nothing was bound, and T5Serial_IsValid tells which.
    if (SR(SR_SERIAL_LOCK) == 0)
        port->fd = sci0_state.FileDes;
    if (Vcomm_Host == HOST_USB && FileDesForUSB && *FileDesForUSB >= 0) {
        port->fd = *FileDesForUSB;
        tcflush(port->fd, TCIFLUSH);
    }
    return 1;
}

void T5Serial_Close(T5SerialPort* port) { port->fd = -1; }

uint32_t T5Serial_Send(T5SerialPort* port, uint32_t count, const void* data)
{
    if (!T5Serial_IsValid(port))
        return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sent = 0;
    // Each write sends the byte at p + sent, so a failed write is tried again on the next pass.
    // After count attempts, the number sent can be lower than count.
    for (uint32_t i = 0; i < count; ++i)
        if (write(port->fd, p + sent, 1) == 1)
            ++sent;
    return sent;
}

uint32_t T5Serial_Receive(T5SerialPort* port, uint32_t max, void* buffer)
{
    if (!T5Serial_IsValid(port))
        return 0;
    const uint32_t available = Available(port->fd);
    if (available == 0)
        return 0;
    // While a new frame is expected, a 4-byte read waits until all 4 head bytes are there. This
    // way the head is never split across reads.
    if (max == 4 && new_serial_packet) {
        if (available < 4)
            return 0;
        new_serial_packet = 0;
    }
    // Reads no more than is already waiting and no more than max.
    const ssize_t n = read(port->fd, buffer, available < max ? available : max);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

void T5Serial_HoldProgrammingPort(const T5SerialPort* port)
{
    SerialPortMode* mode = ProgrammingMode(port);
    // Nothing happens if the port is not the programming port, is not in the programming protocol,
    // or belongs to a serial host that holds the lock.
    if (!mode || mode->proto() != SCI_PROTO_PROGRAM || (Vcomm_Host == HOST_SERIAL && Vcomm_Lock != 0))
        return;
    // The baud fall-back would re-open the port for the command protocol under the client.
    Timer_Stop(CmdBaudTimer);
    SetProtocol(mode, PROTO_IEC);
}

void T5Serial_ReleaseProgrammingPort(const T5SerialPort* port)
{
    SerialPortMode* mode = ProgrammingMode(port);
    if (mode && mode->proto() == PROTO_IEC && !is_t5protocol)
        SetProtocol(mode, SCI_PROTO_PROGRAM);
}

void T5Serial_ReopenProgrammingPort()
{
    VcommDriver& d = Vcomm_Drv[ProgrammingPort];
    if (SerialPortMode* mode = d.OpenMode) {
        SetProtocol(mode, SCI_PROTO_PROGRAM);
        uint8_t copy[sizeof(SerialPortMode)];
        std::memcpy(copy, mode->bytes(), sizeof copy);
        // The re-open uses a copy of the mode with byte 0 set to DEFAULT_BAUD. The live mode keeps
        // its own byte 0.
        copy[0] = DEFAULT_BAUD;
        if (d.Open)
            d.Open(static_cast<int>(ProgrammingPort), copy);
    }
}

bool T5Serial_HandBackCheck(T5SerialPort* port, const uint8_t* data, uint32_t n)
{
    if (n >= 2 && data[0] == 0x48 && data[1] == 0x52) {
        t5_rcv = 0;
        IsCommMode_Tvcan = 1;
        // The port the record borrowed decides, not the host that last spoke a command: a tool
        // on the Ethernet link meanwhile must not leave the serial port with the runtime.
        if (port->fd != -1 && port->fd == sci0_state.FileDes) {
            T5Serial_ReopenProgrammingPort();
            t5runtime_modbusinit = 1;
        }
        T5Serial_Close(port);
        is_t5protocol = 0;
        return true;
    }
    // Any other frame only sets t5_rcv, and the port stays as it is.
    t5_rcv = n >= 2 && data[0] == 'T' && data[1] == '5';
    return false;
}
