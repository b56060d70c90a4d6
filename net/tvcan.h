// Programming link over TCP: connections on port 18501 of each interface, the challenge, and the
// mailbox FIFO through which the programming command protocol reads and writes.
#pragma once

#include <cstdint>

#include "net/dpr.h"
#include "board/rtos/nx_api.h"

constexpr unsigned TVCAN_PORT = 18501;
constexpr int TVCAN_CONNECTIONS = 8;
constexpr uint8_t TVCAN_NONE = 0xFF;       // no owner channel
constexpr uint8_t TVCAN_AUTHORISED = 'N';

// The link header in front of every message, both directions (little-endian fields).
namespace tvcan {
constexpr uint32_t KEY = 0, VERSION = 4, ECHO1 = 6, ECHO2 = 8, KIND = 10, CLOCK = 12, ZERO = 24, LENGTH = 26,
                   DATA = 28;
constexpr uint32_t HEADER = 28;
constexpr uint32_t REQUEST_MAX = 96;  // a data request is cut to this
constexpr uint32_t DATA_MAX = 67;     // one programming packet: 64 data bytes and 3 framing bytes
constexpr uint32_t PIECE = 64;        // data bytes of one piece of a large request
constexpr uint16_t VERSION_MAX = 2;

// Request kinds; any other value is data.
constexpr uint16_t KIND_CHALLENGE = 0x20, KIND_ANSWER = 0x40, KIND_END = 0x80;
// Reply status; a challenge reply keeps 0x20.
constexpr uint16_t ST_OK = 0, ST_REFUSED = 1, ST_VERSION = 2, ST_BUSY = 8;

// The FIFO in the mailbox. Each flag is a byte pair that differs while something waits.
constexpr uint32_t RX = dpr::FIFO_RX_AT;           // pair, u16 length, 67 data bytes
constexpr uint32_t TX = dpr::FIFO_TX_AT;           // pair, u16 length, 68 data bytes
constexpr uint32_t RX_CHAR = dpr::FIFO_CHAR_AT;    // pair, the byte
constexpr uint32_t TX_CHAR = RX_CHAR + 3;          // pair, the byte
constexpr uint32_t RELEASE = RX_CHAR + 6;          // pair
constexpr uint32_t ACCESS_KEYS = RX_CHAR + 8;      // four u32 access keys
constexpr uint32_t ACCESS_FLAGS = ACCESS_KEYS + 16; // four flag bytes
constexpr uint32_t RX_DATA_MAX = 67, TX_DATA_MAX = 68;
constexpr uint8_t ACCESS_VALID = 0x10;             // entry valid; in the first flag byte also: check on
static_assert(RX + 4 + RX_DATA_MAX <= TX && TX + 4 + TX_DATA_MAX == RX_CHAR && ACCESS_KEYS == 65136);
}  // namespace tvcan

// One connection record. The socket comes first: the socket layer's callbacks hand it back.
struct TvcanConn {
    NX_TCP_SOCKET sock;  // "Tvcan Socket"
    uint32_t key;        // key word, version and echo fields of the last accepted data request
    uint16_t version;
    uint16_t echo1;
    uint16_t echo2;
    uint32_t activity;   // 100-microsecond counter of the last activity
    // 100-microsecond counter of the accept or of the last data that passed the access check:
    // only such data hold the channel against another connection, or the record against one
    // that waits for a place. Challenges, answers and refused data say nothing of a client.
    uint32_t checked;
    // Authorisation belongs to the connection that answered the challenge, not to the interface.
    uint8_t auth;        // 0 or TVCAN_AUTHORISED
    uint8_t challenged;  // a challenge awaits its one answer
    uint32_t expected;   // the answer to that challenge
    uint32_t auth_time;
};

// The link on one interface.
struct TvcanLink {
    NX_IP* ip;
    TvcanConn conn[TVCAN_CONNECTIONS];
    uint8_t listened;       // the first listen (with the callback) was made
    uint8_t xfer_mode;      // 0 plain, 1 gathering, 2 gathering starts, 3 gathered reply ended, 4 piece unacknowledged
    uint8_t rx_state;       // 0 normal, 1 large request, 2 piece handed over, 3 acknowledge for the tool
    uint8_t xfer_channel = TVCAN_NONE;  // the channel the receive state and transfer mode belong to
    uint8_t req[tvcan::REQUEST_MAX];
    NX_PACKET* split;       // the large request being cut into pieces
    uint32_t split_pos;
    uint32_t split_left;
    NX_PACKET* gather;      // the reply being gathered
    uint16_t gather_len;
    uint8_t gather_sum;
    uint8_t owner = TVCAN_NONE;
    uint8_t last_owner = TVCAN_NONE;
};

// Peer addresses that gave wrong access keys or wrong answers to the challenge. After
// TVCAN_FREE_WRONG_KEYS of them, each further attempt from the address waits: a delay that
// starts at a second and doubles with every wrong key up to TVCAN_WRONG_KEY_DELAY_MAX, during
// which its keys are refused unread. A right access key forgets the address (a right answer to
// the challenge does not: any copy of the tool gives one); so does an hour without a wrong key.
// A search of the 2^32 keys from one address thus takes thousands of years. The last entry
// counts the wrong keys of every address that finds the others taken, so guesses spread over
// many addresses wait as those of one. Each address counted there leaves its mark in
// TvcanSharedMarks (one bit picked by a hash of the address), and only a marked address waits
// with the others: one that never sent a wrong key is not held up by their guessing, save for
// the rare one whose bit another address set.
constexpr int TVCAN_WRONG_KEY_ADDRESSES = 16;
constexpr uint32_t TVCAN_SHARED_MARKS = 4096;
constexpr uint32_t TVCAN_FREE_WRONG_KEYS = 3;
constexpr uint32_t TVCAN_WRONG_KEY_DELAY_MAX = 60 * 10000;  // 100-microsecond ticks
struct TvcanWrongKey {
    uint32_t address;  // host order; 0: the entry is free
    uint32_t count;    // wrong keys since the last right one
    uint32_t last;     // 100-microsecond counter of the last wrong key
    uint32_t delay;    // ticks after `last` during which the address waits (0: none)
};
extern TvcanWrongKey TvcanWrongKeys[TVCAN_WRONG_KEY_ADDRESSES];
extern uint8_t TvcanSharedMarks[TVCAN_SHARED_MARKS / 8];

extern TvcanLink TvcanConnState[NX_IP_COUNT];
extern uint8_t TvcanBusy;
extern uint32_t TvcanBusyTime;

// The challenge's constants, shared with the programming tool; read from
// "/opt/zelmar/tvcan.cfg" (two numbers: multiplier, mixing constant) at every Tvcan_Init.
constexpr uint32_t TVCAN_DEFAULT_MULTIPLIER = 0x9E3779B1;
constexpr uint32_t TVCAN_DEFAULT_MIXING = 0x5AC3E10F;
extern uint32_t TvcanMultiplier;
extern uint32_t TvcanMixing;
void TvcanLoadConstants();

// The challenge as every programming link puts it (the modem's socket too): the answer expected
// now, the challenge sent for it, and the clock words a reply carries for the client's answer.
uint32_t TvcanExpectedAnswer();
uint32_t TvcanChallengeOf(uint32_t answer);
void TvcanStampClock(uint8_t* msg);

unsigned Tvcan_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Tvcan_DeInit(NX_IP* ip);
void Tvcan_Scan(int i);
unsigned Tvcan_ConnCnt(int i);

unsigned TvcanRelisten(TvcanLink& state);
void TvcanConnect(NX_TCP_SOCKET* socket, unsigned port);
void TvcanDisconnect(NX_TCP_SOCKET* socket);
// Sends a message (header and data, length in the header) on a channel, or gathers it; 1 done.
int TvcanSend(uint8_t* msg, int channel, TvcanLink& state);
// A reply of the command protocol's bytes with the channel's saved header fields; its size.
uint32_t TvcanBuildPak(const uint8_t* data, uint32_t length, int channel, const TvcanLink& state,
                       uint8_t (&msg)[tvcan::HEADER + tvcan::DATA_MAX]);

// The command protocol's Ethernet host.
int Etn_CheckRx();
int Etn_GetRx();
void Etn_FlushRx();
int Etn_PutTx(int byte);
void Etn_PutnTx(const uint8_t* data, uint32_t length);
void Etn_UpdateSecurity();
void Etn_UpdateStatus();
