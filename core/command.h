// Programming command protocol: packets, host arbitration, the command set, download and upload,
// and datagrams.
#pragma once

#include <cstdint>

// Channel shared by the programming hosts.
constexpr int32_t HOST_SERIAL = 0, HOST_ETHERNET = 1, HOST_NETWORK = 2, HOST_USB = 3;
constexpr int32_t VMODE_LOCAL = 0, VMODE_FORWARD = 1, VMODE_SERVE = 2;

// Single-byte replies.
constexpr uint8_t CMD_ACK = 0xA0, CMD_REFUSED = 0x09, CMD_BAD_SUM = 0x0F, CMD_BUSY = 0x60;
constexpr uint8_t CMD_DATA = 0xFF;
constexpr int CMD_COUNT = 39;
constexpr uint32_t CMD_BUF_DATA = 1024;

struct CmdBuffer {
    uint8_t command;
    uint16_t length;
    uint8_t data[CMD_BUF_DATA];  // bytes of a longer packet are summed but not stored
    uint8_t sum;
    uint16_t count;
    uint32_t state;              // 0 command, 1 length, 2 data, 3 checksum
    uint8_t reply_only;          // a forwarded read waits: one byte is a whole reply
    uint8_t timer;
    uint16_t timeout;            // ms
};
extern CmdBuffer CmdBuf;

extern uint32_t Vcomm_Lock;      // bit 0 packet exchange, bit 1 comm lock
extern uint16_t Vcomm_Idle;
extern int32_t Vcomm_Host;
extern int32_t Vcomm_Mode;
extern uint8_t Vcomm_ConnectId;
extern uint32_t ProgrammingPort;

extern uint8_t CmdRun;           // code of the running command, 255 idle
extern uint8_t CmdMode;
extern int32_t CmdHost;
extern int32_t ChkHost;
extern uint8_t CmdHostToPlc;
extern uint8_t CmdGlobal;
extern uint16_t CmdDataMax;
extern uint8_t NegotiationFlag;
extern uint8_t CmdBaudTimer;
extern uint8_t Cmd_Downloading;  // a download is marked and not yet saved
extern uint8_t Cmd_Override;     // the programming port is lent to a user-port function
extern uint8_t CmdGrfxType;
extern uint8_t is_t5protocol;    // the programming ports belong to the IEC tool server
extern uint8_t crc_header[4];    // byte 3: the OEM code from "/mnt/cfg/oeminfo"
extern uint8_t CmdNetIoConfigUpdated;  // a configuration download waits to be applied

struct CmdInfoEntry {
    void (*handler)();
    uint16_t forward;  // 0 write, 1 read, 2 download, 3 upload
    uint8_t local;     // always served here; data[0] is an argument
    uint8_t broadcast; // node id 255 runs it here and on every node
};
extern const CmdInfoEntry CmdInfo[CMD_COUNT];

// The network side of the channel as one replaceable table: the network layer's functions by
// default; a test puts in a node that answers.
struct CmdNetServices {
    int (*check_rx)();
    int (*get_rx)();
    void (*flush_rx)();
    int (*put_tx)(int byte);
    void (*putn_tx)(const uint8_t* data, uint32_t length);
    int (*chk_busy)();
    int (*test)(int code);
};
extern CmdNetServices cmd_net;

void Dpram_Init();
void Dpram_Service();
void Vcomm_Init();
void Vcomm_LockSet(int op);
void Vcomm_ModeSet(int force, int32_t host, int32_t mode, uint8_t connect_id);
void* Vcomm_GetEvtPtr(void* p);
void Cmd_Init();
void Cmd_Check();
int Cmd_Request(uint8_t id);
void Cmd_PortInit(uint8_t protocol);
int get_packet();
void put_packet(uint8_t command, uint16_t length, const uint8_t* data);
int CmdPanel(int n);
void NetIoConfig();
void FxpMain(int arg);
void Fxp_Initialise();

// Datagrams: register word lists the tool reads or writes in one command.
struct DatagramDef {
    uint8_t used;
    uint8_t life;   // ageing steps of about 100 ms, 0 never expires
    uint8_t age;
    uint8_t count;
    uint16_t key;
    uint16_t pad;
    uint32_t words[30];
};
static_assert(sizeof(DatagramDef) == 128);
extern DatagramDef DgDefTable[64];

uint8_t Datagram_Create(uint8_t life, uint16_t key, const uint8_t* words, uint32_t count);
uint8_t Datagram_Delete(uint8_t index, uint16_t key);
uint8_t Datagram_Read(uint8_t index, uint16_t key, uint8_t* buffer);
uint8_t Datagram_Write(uint8_t index, uint16_t key, const uint8_t* values, uint32_t count);
void Datagram_Check();
