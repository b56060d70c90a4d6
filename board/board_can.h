// The CAN controller: a raw SocketCAN socket on the board ("can0" of the FlexCAN device), a
// station of a simulated bus here (this machine's kernel has no CAN).
//
// Simulated bus: every station binds a Unix datagram socket in one bus directory and hands each
// frame it sends to every other socket there. The directory is PLC_CAN_BUS when set (two
// controllers share a bus by naming the same directory), else "PLC_ROOT/sim/<interface>". A
// station that cannot hand a frame to a busy peer keeps it for that peer and passes it on in its
// next read or write, so frames are neither lost nor reordered between two stations.
// The bus runs at the rate last written to the controller's "bitrate" attribute: a station
// that sends faster finds its writes refused (ENOBUFS) until the bus has carried its frames.
// Like a controller that gets no acknowledgement, a station that sends while no other station
// is on the bus receives an error frame (controller problem: transmit error-passive). Any
// station may send error frames to another; one reporting bus-off makes the receiving station
// refuse to send for BOARD_CAN_RESTART_MS, after which it is back on the bus.
#pragma once

#include <cstddef>
#include <cstdint>

// The socket frame (16 bytes). Length codes 9-15 travel as length 8 with the code in len8_dlc,
// the kernel's form for them.
struct BoardCanFrame {
    uint32_t can_id;  // identifier and the three flags below
    uint8_t len;      // 0-8
    uint8_t pad;
    uint8_t res0;
    uint8_t len8_dlc;
    uint8_t data[8];
};
static_assert(sizeof(BoardCanFrame) == 16);

constexpr uint32_t BOARD_CAN_EFF = 0x80000000;  // 29-bit identifier
constexpr uint32_t BOARD_CAN_RTR = 0x40000000;  // remote request
constexpr uint32_t BOARD_CAN_ERR = 0x20000000;  // error frame
constexpr uint32_t BOARD_CAN_SFF_MASK = 0x7FF, BOARD_CAN_EFF_MASK = 0x1FFFFFFF;
// Error classes in the identifier of an error frame, and data byte 1 of a controller problem.
constexpr uint32_t BOARD_CAN_ERR_CRTL = 0x04;
constexpr uint32_t BOARD_CAN_ERR_BUSOFF = 0x40;
constexpr uint8_t BOARD_CAN_CRTL_RX_OVERFLOW = 0x01, BOARD_CAN_CRTL_RX_WARNING = 0x04,
                  BOARD_CAN_CRTL_TX_WARNING = 0x08, BOARD_CAN_CRTL_RX_PASSIVE = 0x10,
                  BOARD_CAN_CRTL_TX_PASSIVE = 0x20;
constexpr unsigned BOARD_CAN_RESTART_MS = 100;

// Each returns what the system call does (-1 with errno set on failure).
int Board_CanSocket();
int Board_CanNonBlocking(int fd);
int Board_CanErrorFilter(int fd, uint32_t mask);
// Looks the interface up and binds the socket to it.
int Board_CanBind(int fd, const char* interface_name);
int Board_CanSendBuffer(int fd, int bytes);
long Board_CanRead(int fd, BoardCanFrame* frame);
// True when the controller holds what a read would hand over or pass on whatever its socket says
// (the simulated bus: its own error reports, frames a busy peer has not taken yet).
bool Board_CanHeld(int fd);
long Board_CanWrite(int fd, const BoardCanFrame* frame);
void Board_CanClose(int fd);

// Writes text into a device attribute file (e.g. "/sys/devices/platform/FlexCAN.0/bitrate"),
// opened for update. A failing step is reported on the error output under the name of its call
// ("fopen", "fputs", "fclose"). The simulated board records the write and keeps the file below
// its root. 0 written, -1 failed.
int Board_AttrWrite(const char* board_path, const char* text);
