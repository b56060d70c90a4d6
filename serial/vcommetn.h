// Virtual serial ports over Ethernet: the serial-port operations a protocol driver on an Ethernet
// port gets, each port one TCP or UDP connection to a remote device, opened on first use,
// reconnected at most once every 10 s, bytes gathered into one packet each way.
#pragma once

#include <cstdint>

#include "board/rtos/nx_api.h"

constexpr int VCOMM_INTERFACES = 4;
constexpr int VCOMM_CONNECTIONS = 96;
constexpr uint32_t VCOMM_TCP_PACKET = 1460, VCOMM_UDP_PACKET = 512;

// Connection flags.
constexpr uint8_t VCOMM_OPEN = 0x01, VCOMM_BOUND = 0x02, VCOMM_STARTED = 0x04, VCOMM_CONNECTED = 0x08;

struct VCommConnection {
    uint8_t flags;
    uint16_t remote_port;
    uint16_t local_port;
    uint16_t option_a, option_b;
    uint32_t remote_address;  // host order
    uint32_t option_c;
    uint16_t udp;
    NX_PACKET* rx_packet;
    NX_PACKET* tx_packet;
    uint16_t rx_index;
    uint16_t tx_count;
    NX_TCP_SOCKET tcp;
    NX_UDP_SOCKET udp_socket;
    uint32_t address_register;  // reference of a 32-bit remote address, 0 fixed
    uint32_t last_attempt;      // _tx_time_get ms
    uint8_t created;            // the sockets exist (made on the first open of the connection)
};

struct VCommInterface {
    NX_IP* ip;
    uint8_t reconnect;
    uint8_t activity;
    uint8_t drop_state;  // 0 idle, 1 drop due, 2 waiting after a disconnect
    uint8_t last_index;
    VCommConnection conn[VCOMM_CONNECTIONS];
    // The connection being dropped, and when its disconnect began.
    uint8_t dropping;
    uint32_t drop_time;
};

extern VCommInterface VCommConnEth[VCOMM_INTERFACES];

// Called by the Ethernet supervisor.
unsigned EtnVComm_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void EtnVComm_DeInit(NX_IP* ip);
void EtnVComm_Scan(int iface);
unsigned EtnVComm_Conn_Cnt(int iface);

// The driver services of a protocol driver on an Ethernet port, port first.
int EtnVComm_Open(int port, const uint8_t* record);
int EtnVComm_Close1(int port);
int EtnPutTx(int port, int byte);
int EtnVComm_PutTx(int port, int byte);
int EtnVComm_DoTx(int port);
void EtnVComm_FlushTx(int port);
void EtnVComm_FlushRx(int port);
int EtnVComm_CheckRx(int port);
int EtnVComm_GetRx(int port);
void EtnVComm_InitWait(int port, uint32_t us, int flag);
int EtnVComm_WaitRx(int port, uint8_t* byte);
int EtnVComm_IoCtl(int port, int code, int32_t* arg);
// Called by the protocol manager's stop.
int EtnVComm_Close(int port);

// Present for drivers that look them up; nothing in the controller calls them.
int EtnVComm_Test(int port);
int EtnVComm_StatusRx(int port);
int EtnVComm_EmptyTx(int port);
int EtnVComm_CheckTx(int port);
int EtnVComm_GetRts(int port);
void EtnVComm_SetCts(int port, int value);
void EtnVComm_SetDsr(int port, int value);
int EtnVComm_CountTx(int port);
int EtnVComm_CountRx(int port);
int EtnVComm_GetNRx(int port, uint8_t* dest, int n);
int EtnVComm_PutnTx(int port, const uint8_t* data, int n);
int EtnVComm_PutsTx(int port, const char* text);
int EtnVComm_GetDtr(int port);
void EtnVComm_Disconnect(NX_TCP_SOCKET* sock);

// The interface and connection of a port number; false when it selects none.
bool EtnVComm_Map(uint16_t port, int& iface, int& index);
