// Programming command protocol: packets, host arbitration, the command set, download and upload,
// and datagrams.
#pragma once

#include <cstdint>

#include "core/pgm_port.h"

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

// FXP file protocol: a command text handed over by command 28, data stored by command 29 and
// fetched by command 30, worked off by FxpMain once per main-loop pass.
constexpr uint8_t FXP_NONE = 0, FXP_READING = 1, FXP_READ_DONE = 2, FXP_STORING = 3, FXP_STORED = 4,
                  FXP_LISTING = 5, FXP_LIST_DONE = 6;
constexpr uint32_t FXP_TEXT_MAX = 511;
struct FxpInterfaceState {
    int16_t reply;      // code of the last command
    int32_t value;      // with code 619: size in bytes of the file or of the listing text
    uint16_t wr;        // ring write index
    uint16_t rd;        // ring read index
    int16_t count;      // bytes in the ring
    uint8_t pending;
    uint8_t done;
    uint8_t end;        // the file was read, the listing is complete, or the tool sent its last data
    uint8_t state;      // FXP_NONE ... FXP_LIST_DONE
    char text[FXP_TEXT_MAX + 1];
    uint8_t ring[2048];
};
extern FxpInterfaceState FxpInterface;
struct FX_MEDIA;
extern FX_MEDIA* Cf_Media_ptr;     // the FXP current drive
extern char FxpFileName[512];
extern uint8_t FxpFlushF;
extern uint8_t FileWriteCompleteF; // the last stored file is closed and its medium flushed
extern uint8_t FxpCommandPrvF;

void FxpMain(int arg);
void Fxp_Initialise();
// With a text: hands the command over (-1), or 612 when the previous result was not collected.
// Without: the reply code once the command is done (value_out for 619), -1 while it runs, 615
// when nothing is pending.
int Fxp_DoParseCommand(const char* text, int32_t* value_out);
// 651 taken, 611 refused (a write error, or nothing being stored), -1 wait.
int Fxp_DoWriteData(const uint8_t* data, uint32_t length);
// 651 with count bytes in buffer (count 0: the end), 611 after a read error, 653 nothing being
// read, -1 wait. The count travels apart from the code, so a packet of 611 bytes is no error.
int Fxp_DoReadData(uint8_t* buffer, uint32_t limit, uint32_t* count);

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
// The protocol's state as at power-up: no host, no negotiation, no datagram defined.
void Cmd_PowerUp();

uint8_t Datagram_Create(uint8_t life, uint16_t key, const uint8_t* words, uint32_t count);
uint8_t Datagram_Delete(uint8_t index, uint16_t key);
uint8_t Datagram_Read(uint8_t index, uint16_t key, uint8_t* buffer);
uint8_t Datagram_Write(uint8_t index, uint16_t key, const uint8_t* values, uint32_t count);
void Datagram_Check();
