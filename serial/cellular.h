// The cellular modem cycle and its six sockets, run over the AT-command engine: registration,
// identity, the packet-data context and the modem's socket commands, for the programming link,
// serial Modbus and user ports, and e-mail.
#pragma once

#include <cstdint>

#include "serial/atcmd.h"

constexpr int MODEM_SOCKETS = 6;
constexpr uint16_t MODEM_SOCK_AREA = 1600, MODEM_SOCK_TX = 1500, MODEM_SOCK_TX_MAX = 1499;

// Socket flags and states.
constexpr uint8_t MSF_UDP = 0x01, MSF_CLIENT = 0x02, MSF_OPEN = 0x04, MSF_LISTEN_FAIL = 0x08, MSF_CONN_FAIL = 0x10,
                  MSF_SEND_FAIL = 0x20, MSF_RECV_FAIL = 0x40, MSF_SEND_REFUSED = 0x80;
constexpr uint8_t MSS_FREE = 0, MSS_REQUESTED = 1, MSS_ISSUED = 2, MSS_DONE = 3, MSS_LISTENING = 4, MSS_INCOMING = 5,
                  MSS_ACTIVE = 6, MSS_IDLE = 7, MSS_DATA = 8;

struct ModemSocketInfo {
    uint8_t id;
    uint8_t flags;
    uint8_t state;
    uint32_t sent_total, received_total;
    uint16_t read_index, sent_index;
    uint16_t remote_port;
    uint32_t remote_address;  // first octet most significant
    uint16_t host_length;     // client by name: the host text; accepted: the remote address text
    char host[40];
    char remote_port_text[6];
    // The arguments of the socket's commands.
    char arg_id[2], arg_type[2], arg_port[6], arg_local[6];
    char arg_host[48];
    AtArgRecord args[5];
    // Answers, received data among them, land in the answer area; bytes to send wait in the
    // transmit buffer, so an answer never overwrites data not yet sent.
    uint8_t area[MODEM_SOCK_AREA];
    uint8_t tx[MODEM_SOCK_TX];
    uint16_t pending, recv_count;
    const uint8_t* tx_data;
};
extern ModemSocketInfo socket_info_st[MODEM_SOCKETS];

// The GSM configuration's marker once the manager found a valid record, and the remote address
// the configuration names (0 none), to which the module's firewall is opened alone.
constexpr uint32_t GSM_CONFIG_MARKER = 0x47534D45;
extern uint32_t GsmConfigMarker;
extern uint32_t GsmRemoteAddress;

// Module ids of the cellular option in slot 1, and its serial port.
bool CellularOptionFitted();
constexpr int CELLULAR_PORT = 2;

// The modem the cycle drives now: none, the cellular option on port 2, or the messaging table's
// external modem on its user port (no option, a valid table whose GSM configuration names an
// external modem, and no download under way).
constexpr int MODEM_NONE = 0, MODEM_OPTION = 1, MODEM_EXTERNAL = 2;
// No socket, script or programming link of the cellular option, as at power-up.
void Cellular_PowerUp();
int ModemChoice();
// The external modem is on the programming port, which the programming protocol then leaves alone.
bool ExternalModemOnProgrammingPort();

void DataConnectionLoop(int n);
int SendSMSTelit(const AtArgRecord* number, const AtArgRecord* text);
int ReceiveSMS(uint8_t* buffer, uint16_t capacity, uint16_t* offset);
// True while a message list runs: a list that ends without entries (the modem's plain "OK")
// returns 1 like one still running, and ends this.
bool ModemListingSms();
// The last message list was longer than its buffer: only its beginning was kept.
bool ModemSmsListFull();
int DeleteSMS(const AtArgRecord* index);

// The mapping of the cell monitor's signal power (dBm) to a signal quality.
uint8_t SignalFromPower(int dbm);
// Applies one "AT#SS" answer (from after its first tag) to the sockets.
void ParseSocketStatus(const char* text, uint16_t length);
