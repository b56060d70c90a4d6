// The runtime's sockets and its serial port: thin wrappers that never wait. Socket-creating
// routines return 0 for success and 1 for failure; send and receive return a byte count beside a
// fail flag. The serial record never owns a device: it borrows the descriptor the controller's
// serial driver of the programming port (or the USB device port) keeps open.
#pragma once

#include <cstdint>

using T5SocketHandle = int;  // -1: none

// IPv4 socket address as the UDP routines pass it: family 2, port and address in network order.
struct T5SocketAddress {
    uint16_t family;
    uint16_t port;
    uint32_t address;
    uint8_t zero[8];
};
static_assert(sizeof(T5SocketAddress) == 16);

int T5Socket_Initialize(uint32_t unused);
void T5Socket_Terminate();
int T5Socket_CreateListeningSocket(uint16_t port, int backlog, T5SocketHandle* socket, uint32_t unused);
int T5Socket_CreateListeningSocketOn(uint16_t port, int backlog, const char* address, T5SocketHandle* socket);
T5SocketHandle T5Socket_Accept(T5SocketHandle listening, uint32_t unused);
int T5Socket_CreateConnectedSocket(const char* address, uint16_t port, T5SocketHandle* socket, int* pending);
int T5Socket_CheckPendingConnect(T5SocketHandle socket, int* fail);
uint32_t T5Socket_Send(T5SocketHandle socket, uint32_t length, const void* data, int* fail);
uint32_t T5Socket_Receive(T5SocketHandle socket, uint32_t max, void* buffer, int* fail);
// As T5Socket_Receive, but the bytes stay in the socket for the next receive.
uint32_t T5Socket_Peek(T5SocketHandle socket, uint32_t max, void* buffer, int* fail);
int T5Socket_CloseSocket(T5SocketHandle socket);
int T5Socket_UdpCreate(uint16_t port, T5SocketHandle* socket);
int T5Socket_UdpCreateOn(uint16_t port, const char* address, T5SocketHandle* socket);
int T5Socket_AcceptBroadcast(T5SocketHandle socket);
int T5Socket_UdpSendTo(T5SocketHandle socket, const T5SocketAddress* to, const void* data, uint32_t length);
uint32_t T5Socket_UdpRecvFrom(T5SocketHandle socket, void* buffer, uint32_t size, T5SocketAddress* from);
void T5Socket_UdpAddrMake(T5SocketAddress* address, const char* text, uint16_t port);
// One receive without the readiness test, for a socket a readiness call announced: the count,
// 0 with fail 0 when nothing is there after all, fail 1 when the peer closed or the socket failed.
uint32_t T5Socket_ReceiveReady(T5SocketHandle socket, uint32_t max, void* buffer, int* fail);
// One send without the pending-connection test, for an accepted socket (connected from the
// start): the count sent (0 when the socket takes nothing now), fail 1 on a send error.
uint32_t T5Socket_SendAccepted(T5SocketHandle socket, uint32_t length, const void* data, int* fail);

// One readiness call covers a set of sockets: an epoll set asked without waiting. Each socket of
// the set carries a tag (0-31) the call reports it by.
int T5Socket_PollCreate();  // the set, -1 when none could be made
void T5Socket_PollClose(int set);
int T5Socket_PollAdd(int set, T5SocketHandle socket, uint32_t tag);  // 0 added, 1 not
void T5Socket_PollRemove(int set, T5SocketHandle socket);
// The tags of the sockets with something to read (or a failure to report), as bits.
uint32_t T5Socket_PollReady(int set);

struct T5SerialPort {
    int fd;  // -1: released
};

void T5Serial_Initialize(T5SerialPort* port);
int T5Serial_IsValid(const T5SerialPort* port);
int T5Serial_Open(T5SerialPort* port, const char* settings);
void T5Serial_Close(T5SerialPort* port);
uint32_t T5Serial_Send(T5SerialPort* port, uint32_t count, const void* data);
uint32_t T5Serial_Receive(T5SerialPort* port, uint32_t max, void* buffer);

// The programming links' look at the start of a frame: a frame beginning 0x48 0x52 hands the link
// back to the controller's protocol (true: its bytes are dropped; over serial the port record is
// released and the port re-opened for the programming protocol); otherwise t5_rcv tells whether
// the frame began "T5".
bool T5Socket_HandBackCheck(const uint8_t* data, uint32_t n);
bool T5Serial_HandBackCheck(T5SerialPort* port, const uint8_t* data, uint32_t n);
// The programming port returns to the programming protocol: its protocol nibble 1, re-opened at
// the default baud rate.
void T5Serial_ReopenProgrammingPort();

// The runtime's Modbus client holds the programming port from its first exchange to its close as
// the tool server's link does after the hand-over: the port's protocol nibble reads "IEC runtime",
// so the controller's command protocol leaves its bytes (answers, ASCII frame ends) alone. A
// serial host amid a command keeps the port until the command is done (its answer goes out).
// Only a record bound to the programming port takes or gives it; the tool server's link keeps
// what it holds.
void T5Serial_HoldProgrammingPort(const T5SerialPort* port);
void T5Serial_ReleaseProgrammingPort(const T5SerialPort* port);

// Set while the serial link waits for the 4 head bytes of a new frame at once.
extern uint8_t new_serial_packet;
