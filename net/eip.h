// EtherNet/IP adapter of eth0 and eth1: encapsulation sessions on TCP 44818 (and identity on UDP
// 44818), unconnected and class 3 explicit messages through the CIP objects, one class 1 I/O
// pair (input assembly 101 produced, output assembly 100 consumed) on UDP 2222.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "board/rtos/nx_api.h"

constexpr unsigned EIP_TCP_PORT = 44818;
constexpr unsigned EIP_UDP_PORT = 2222;
constexpr uint32_t EIP_BUFFER = 1500;
constexpr uint32_t EIP_DATA_BYTES = 256;
constexpr int EIP_SLOTS = 8;
constexpr int EIP_TCP_SOCKETS = 2;
constexpr uint32_t EIP_IDLE_MS = 60000;
constexpr uint32_t EIP_HEADER = 24;
constexpr uint16_t EIP_INPUT_ASSEMBLY = 101, EIP_OUTPUT_ASSEMBLY = 100;

// Encapsulation commands and statuses.
constexpr uint16_t EIP_NOP = 0x0000, EIP_LIST_SERVICES = 0x0004, EIP_LIST_IDENTITY = 0x0063,
                   EIP_REGISTER_SESSION = 0x0065, EIP_UNREGISTER_SESSION = 0x0066, EIP_SEND_RR_DATA = 0x006F,
                   EIP_SEND_UNIT_DATA = 0x0070;
constexpr uint32_t EIP_ST_MALFORMED = 0x0003, EIP_ST_BAD_SESSION = 0x0064;
// Common packet format item types.
constexpr uint16_t CPF_NULL = 0x0000, CPF_CONNECTED_ADDRESS = 0x00A1, CPF_SEQUENCED_ADDRESS = 0x8002,
                   CPF_CONNECTED_DATA = 0x00B1, CPF_UNCONNECTED_DATA = 0x00B2, CPF_SOCKADDR_OT = 0x8000,
                   CPF_SOCKADDR_TO = 0x8001, CPF_IDENTITY = 0x000C, CPF_SERVICES = 0x0100;
// Reply flag bits of one encapsulation message.
constexpr uint8_t EIP_REPLY = 0x01, EIP_CLOSE = 0x02;

// ---- CIP objects ---------------------------------------------------------------------------

constexpr uint8_t CIP_GET_ATTRIBUTE_SINGLE = 0x0E, CIP_SET_ATTRIBUTE_SINGLE = 0x10, CIP_RESET = 0x05,
                  CIP_APPLY_ATTRIBUTES = 0x0D, CIP_FORWARD_OPEN = 0x54, CIP_FORWARD_CLOSE = 0x4E;
constexpr uint8_t CIP_OK = 0x00, CIP_CONNECTION_FAILURE = 0x01, CIP_RESOURCE_UNAVAILABLE = 0x02,
                  CIP_PATH_SEGMENT_ERROR = 0x04, CIP_SERVICE_NOT_SUPPORTED = 0x08, CIP_INVALID_ATTRIBUTE_VALUE = 0x09,
                  CIP_STATE_CONFLICT = 0x0C, CIP_NOT_ENOUGH_DATA = 0x13, CIP_ATTRIBUTE_NOT_SUPPORTED = 0x14,
                  CIP_TOO_MUCH_DATA = 0x15, CIP_NO_OBJECT = 0x16;
constexpr uint16_t CM_NOT_FOUND = 0x0107, CM_BAD_CLASS = 0x0108, CM_BAD_SIZE = 0x0109, CM_TABLE_FULL = 0x0113,
                   CM_NO_RESOURCE = 0x011A, CM_BAD_PATH = 0x0315;
constexpr uint16_t CIP_CLASS_IDENTITY = 1, CIP_CLASS_ROUTER = 2, CIP_CLASS_ASSEMBLY = 4, CIP_CLASS_CONNECTION = 5,
                   CIP_CLASS_MANAGER = 6, CIP_CLASS_TCPIP = 0xF5, CIP_CLASS_LINK = 0xF6;
constexpr int CIP_POOL = 4;
constexpr int CIP_CONNECTIONS = 8;
constexpr uint32_t CIP_PATH_MAX = 16;  // bytes of a stored produced or consumed path
constexpr uint32_t CIP_CONN_PATH_WORDS = 16;

// Connection instance states.
constexpr uint8_t CONN_CONFIGURING = 1, CONN_WAITING_ID = 2, CONN_ESTABLISHED = 3, CONN_TIMED_OUT = 4;

struct CipIdentity {
    uint16_t vendor_id, device_type, product_code;
    uint8_t major, minor;
    uint16_t status;
    uint32_t serial;
    uint16_t instance;
    uint8_t in_use, ready;
};

struct CipRouter {
    uint16_t classes[8];
    uint16_t instance;
    uint8_t in_use, ready;
};

struct CipAssembly {
    uint16_t member_bits[4];  // only the first is used
    uint8_t* data;
    uint16_t instance;
    uint8_t in_use, ready;
};

struct CipManager {
    int8_t table[8];  // connection configuration records, -1 free
    uint16_t instance;
    uint8_t in_use, ready;
};

struct CipTcpIp {
    uint32_t status, capability, control;
    uint16_t path_words;
    uint16_t instance;
    uint8_t in_use, ready;
};

struct CipLink {
    uint32_t speed, flags;
    uint8_t mac[6];
    uint16_t instance;
    uint8_t in_use, ready;
};

// The fields of one Forward Open.
struct CipConnConfig {
    uint8_t priority_tick, timeout_ticks;
    uint32_t ot_id, to_id;
    uint16_t serial, vendor;
    uint32_t originator_serial;
    uint8_t multiplier;
    uint32_t ot_rpi;
    uint16_t ot_params;
    uint32_t to_rpi;
    uint16_t to_params;
    uint8_t transport;
    uint8_t path_words;
    uint8_t path[2 * CIP_CONN_PATH_WORDS];
    uint8_t result;
    uint16_t ext_status;
    uint8_t flags;  // bits 0-2 and 3-5 the manager instance, bit 6 closed by time-out
    uint8_t in_use;
    uint32_t peer;  // the originator's address (host order)
};
constexpr uint8_t CIP_CLOSED_BY_TIMEOUT = 0x40;

struct CipConnection {
    uint8_t state, type, transport;
    uint16_t produced_cid16, consumed_cid16;
    uint8_t initial_comm;
    uint16_t produced_size, consumed_size, expected_rate;
    uint32_t produced_cid, consumed_cid;
    uint8_t watchdog;
    uint16_t produced_path_len;
    uint8_t produced_path[CIP_PATH_MAX];
    uint16_t consumed_path_len;
    uint8_t consumed_path[CIP_PATH_MAX];
    uint16_t inhibit;
    uint16_t seq_count;  // explicit: the count expected next; I/O: the count produced next
    uint8_t seq_started;  // explicit: a first message has set the expected count
    uint16_t instance;
    uint8_t ready, in_use;
};

// A bounded writer over a reply buffer: what does not fit marks the whole reply as not sent.
struct CipWriter {
    std::span<uint8_t> buf;
    size_t n = 0;
    bool ok = true;

    void Bytes(const void* p, size_t len);
    void U8(uint8_t v) { Bytes(&v, 1); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void Be16(uint16_t v);
    void Be32(uint32_t v);
    uint32_t Length() const { return ok ? static_cast<uint32_t>(n) : 0; }
};

struct EipPathEntry {
    uint16_t cls, instance, point, attribute;
    uint8_t has_instance, has_point, has_attribute;
};

struct EipPathInfo {
    uint8_t port_present, extended_link;
    uint16_t port;
    uint8_t link_size;
    EipPathEntry entry[3];
    uint16_t entries;
};

struct CipRequest {
    uint8_t service;
    uint16_t cls, instance, attribute;
    std::span<const uint8_t> data;
};

extern CipIdentity CipIdentities[CIP_POOL];
extern CipRouter CipRouters[CIP_POOL];
extern CipAssembly CipAssemblies[CIP_POOL];
extern CipManager CipManagers[CIP_POOL];
extern CipTcpIp CipTcpIps[CIP_POOL];
extern CipLink CipLinks[CIP_POOL];
extern CipConnConfig CipConnConfigs[CIP_CONNECTIONS];
extern CipConnection CipConnections[CIP_CONNECTIONS];
extern const uint8_t Eip_Production_Path[6];
extern const uint8_t Eip_Consumption_Path[6];
// The product's identity (build settings).
extern const uint16_t EipVendorId;
extern const uint16_t EipProductCode;

// Returns 0, or 1 for a path that does not parse.
int Epath_Parse(std::span<const uint8_t> path, EipPathInfo& result);
// The unconnected message handler: the reply's length in `reply`.
uint32_t Ucmm_Msg(int i, std::span<const uint8_t> request, std::span<uint8_t> reply);
uint32_t Message_Router_Service(int i, const CipRequest& request, std::span<uint8_t> reply);
// A message on explicit connection instance `conn`; the reply's length (0: no response).
uint32_t Conn_Put_Data(int i, int conn, std::span<const uint8_t> request, std::span<uint8_t> reply);
// Sets up the CIP instances of interface i (0 or 1).
void CipInit(int i);
// Gives back a connection configuration record and everything opened for it.
void CipCloseConfig(int i, int config);

// ---- the adapter ---------------------------------------------------------------------------

struct EipTcp {
    NX_TCP_SOCKET sock;
    uint32_t activity;  // _tx_time_get of the last whole message, the accept, or its scanner's I/O
    uint32_t session;   // the handle RegisterSession gave this connection; 0 none
    // TCP keeps no message boundaries: the bytes of a message not yet whole, and the bytes
    // still to come of one longer than the buffer, which are skipped.
    uint8_t rx[EIP_BUFFER];
    uint32_t rx_len;
    uint32_t rx_skip;
};

struct EipSlot {
    int8_t config;      // connection configuration record, -1: the slot is free
    int8_t conn;        // connection instance
    uint32_t seq;       // produced: next to send; consumed: next expected (0 before the first)
    uint32_t dest;      // produced: destination address
    uint16_t port;
    uint32_t timeout_ms;
    uint32_t interval_ms;
    uint32_t last;      // _tx_time_get of the last production or reception
    uint8_t seq_seen;   // consumed: a first datagram has set the expected number
    NX_UDP_SOCKET udp;
};

// The interface's CIP instances: entries of the pools, -1 none.
struct EipInstances {
    int8_t identity = -1, router = -1, manager = -1, input = -1, output = -1, tcpip = -1, link = -1;
};

struct EipInterface {
    NX_IP* ip;
    uint8_t reply_flag;
    uint8_t listened;
    uint8_t class3;
    uint8_t class1;
    uint32_t peer;
    uint16_t status_word;
    EipTcp tcp[EIP_TCP_SOCKETS];
    EipSlot slot[EIP_SLOTS];
    NX_UDP_SOCKET identity_udp;  // List Identity and List Services on UDP 44818
    EipInstances inst;
};

extern EipInterface EipConnEth[NX_IP_COUNT];
extern uint8_t EipTxData[EIP_DATA_BYTES];
extern uint8_t EipRxData[EIP_DATA_BYTES];

unsigned Eip_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Eip_Scan(int index);
unsigned Eip_Conn_Cnt(int index);
void Eip_DeInit(NX_IP* ip);
void EipConnect(NX_TCP_SOCKET* socket, unsigned port);
void EipDisconnect(NX_TCP_SOCKET* socket);

// Produced and consumed bytes of interface i's configuration, at most EIP_DATA_BYTES.
uint32_t EipProducedBytes(int i);
uint32_t EipConsumedBytes(int i);
// The connection manager's open and close callbacks: general status (0 success) and, on
// failure, the extended status.
uint8_t EipOpen(int i, int config, uint16_t& ext_status);
void EipClose(int i, int config);

// One encapsulation message received on TCP socket k of interface i (k -1: a datagram on UDP
// 44818); the reply's length in `reply`, flags EIP_REPLY and EIP_CLOSE in `flags`.
uint32_t EipMessage(int i, int k, std::span<const uint8_t> msg, std::span<uint8_t> reply, uint8_t& flags);
// Bytes received on TCP socket k of interface i: each whole message among them and the bytes
// kept from before is handled and answered in turn; a message longer than the buffer is handled
// as far as the buffer holds it (a message cut short) and its rest skipped. Only a message handled
// counts as the socket's activity.
void EipSegment(int i, int k, std::span<const uint8_t> bytes);
// A class 1 datagram received from `source` on interface i's consumer: true when taken.
bool EipConsume(int i, std::span<const uint8_t> datagram, uint32_t source);
