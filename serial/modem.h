// Modems on the user ports: the dial-up modem dialogue of the user-port modem instructions (send
// an initialisation string, dial, auto-answer) as timed AT-command exchanges with numeric result
// codes, and the entry points of the cellular modem that the dialogue, the programming protocol
// and serial Modbus reach (its sockets, its manager).
#pragma once

#include <cstdint>

// ---- cellular modem: entry points ----

void ModemCycle();

// Modem sockets: 0 when socket s on port is connected (the caller must use the socket).
int IsModemSocketActive(int port, int socket);
// The user port whose modem instruction opened socket s: its serial Modbus and user-port
// functions use the socket too (the option's own port 2 carries no user function).
void ModemSocketUser(int socket, int port);
int ModemCheckRecv(int socket);
int ModemDataRecv(int socket);
int ModemDataSend(int socket, const uint8_t* data, uint32_t length, int flag);

// A request to open a modem socket.
struct ModemConnRequest {
    uint32_t address;  // remote IPv4 address, host order
    uint16_t port;
    uint8_t index;     // socket 0-5
    uint8_t flags;     // bit 0 UDP, bit 1 connect as client (else listen)
    char host[64];     // remote host as text, empty for none
};
constexpr uint8_t MODEM_SOCK_UDP = 0x01, MODEM_SOCK_CLIENT = 0x02;

// 0 once the socket is connected, 1 while it is not.
int ModemDataConnRequest(const ModemConnRequest* request);
// 1 while socket n is in use, 0 when it is free.
int ModemDataDisConnRequest(int n);

// Socket states as the modem dialogue reads them.
struct GlobalSocketState {
    uint8_t flags;
    uint8_t state;  // 4: listening
    uint8_t reserved[2];
    uint32_t sent;
    uint32_t received;
};
extern GlobalSocketState Globalsocket_st[6];
constexpr uint8_t MODEM_SOCK_LISTENING = 4;

// 1 while the cellular modem's configuration makes a user port a GSM modem, whose dialogue its
// manager arbitrates; the dial-up dialogue runs otherwise.
int GsmModemConfigured(int port);

// ---- the dial-up dialogue ----

constexpr uint16_t MODEM_ST_IN_PROGRESS = 0xFFFE, MODEM_ST_STOPPED = 0xFFFF, MODEM_ST_TIMEOUT = 0xFFFD;
constexpr uint16_t MODEM_RC_OK = 0, MODEM_RC_CONNECT = 1, MODEM_RC_RING = 2, MODEM_RC_NO_CARRIER = 3,
                   MODEM_RC_ERROR = 4, MODEM_RC_LISTEN = 6;
constexpr uint16_t MODEM_KIND_INIT = 0, MODEM_KIND_DIAL = 1, MODEM_KIND_ANSWER = 2;
constexpr uint16_t MODEM_TEXT_MAX = 80;
constexpr uint16_t MODEM_DATA_MAX = 4 + MODEM_TEXT_MAX;

// A request of one kind: its status word and its data (kind 0: u16 length and the text; kind 1:
// u16 options, u16 length and the text; kind 2: the ring count in the first byte), which
// ModemStart copies, as far as data_bytes and the request's own lengths reach.
struct ModemRequest {
    uint16_t unused;
    uint16_t kind;
    uint8_t* status;
    const uint8_t* data;
    uint16_t data_bytes;
};

struct ModemPortRecord {
    ModemRequest requests[3];
    uint32_t timer_start;     // 100-us counter
    uint32_t timer_duration;  // ticks; below 1 never expires
    uint8_t busy;
    uint8_t states[3];
    char command[MODEM_TEXT_MAX];
    char line[256];
    uint8_t line_index;
    uint8_t connected;
    // The copies of the requests' data, and the socket request of an internal cellular module.
    uint8_t data[3][MODEM_DATA_MAX];
    ModemConnRequest conn;
};

extern ModemPortRecord modem[2];
extern uint8_t GsmModem;

// Power-up state: both ports' dialogues idle, no request, no call.
void Modem_PowerUp();
void ModemInit(int port);
int ModemStart(int port, const ModemRequest* request);
int ModemStop(int port, int kind);
int ModemExecute(int port, int kind);
int T5ModemExecute(int port, int kind);
uint16_t GetResult(int port);
int ModemTimer(ModemPortRecord* record, uint32_t ticks);
int GPRSIdleTimer(uint32_t ticks);
const char* BinToDec(uint8_t n);
// The socket request of an internal cellular module from a request's text.
void ModemParseConnRequest(const char* text, uint16_t length, uint16_t options, ModemConnRequest* out);
