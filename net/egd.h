// EGD producer and consumer of each IP interface (UDP 18246): produced exchanges sent at their
// period to a peer or a group 224.0.7.n, consumed exchanges copied into registers with a time-out
// and a status word each; data moves only in run mode.
#pragma once

#include <cstdint>
#include <span>

#include "board/rtos/nx_api.h"

constexpr unsigned EGD_PORT = 18246;
constexpr int EGD_EXCHANGES = 128;
constexpr int EGD_ENTRIES = 99;
constexpr uint32_t EGD_HEADER = 32;
constexpr uint8_t EGD_PDU_TYPE = 13, EGD_PDU_VERSION = 1;
// Largest datagram produced: what one Ethernet frame carries without fragments.
constexpr uint32_t EGD_MAX_DATAGRAM = 1472;
constexpr uint32_t EGD_GROUP_BASE = 0xE0000700;  // 224.0.7.0

// Exchange flags.
constexpr uint32_t EGD_ACTIVE = 0x01, EGD_PRODUCED = 0x02, EGD_ID_FROM_REG = 1u << 16, EGD_ADDR_FROM_REG = 1u << 17,
                   EGD_GROUP_FROM_REG = 1u << 18;
// Kinds of a data entry (top three bits of its kind and length word).
constexpr uint16_t EGD_KIND_DATA = 0x0000, EGD_KIND_DATE = 0x2000, EGD_KIND_RAW_TIME = 0x4000,
                   EGD_KIND_STATUS = 0x8000, EGD_KIND_GAP = 0xC000, EGD_KIND_MASK = 0xE000, EGD_LENGTH_MASK = 0x07FF;
// Exchange status values and error bits.
constexpr uint16_t EGD_ST_START = 0, EGD_ST_OK = 1, EGD_ST_LINK_DOWN = 2, EGD_ST_PRODUCER_FLAG = 3,
                   EGD_ST_TIMEOUT = 6, EGD_ST_RESUMED = 7, EGD_ST_BAD_ID = 0x08, EGD_ST_BAD_GROUP = 0x10;

struct EgdSlot {
    uint16_t request_id;  // sequence number of the next datagram produced
    uint32_t time;        // _tx_time_get of the last production, reception or time-out
    uint16_t status;
    uint32_t group;       // last read from the group register of a consumed exchange
    int16_t status_slot;  // the mailbox status entry of the exchange's status word; -1 none
};

struct EgdInterface {
    NX_IP* ip;
    NX_UDP_SOCKET send;
    NX_UDP_SOCKET receive;
    EgdSlot slot[EGD_EXCHANGES];
    uint16_t run_seen;  // the run flag of the previous pass
    uint8_t reconfig;   // re-configuration pending
};

extern EgdInterface EGDConnEth[NX_IP_COUNT];
extern NX_PACKET_POOL* EgdPacketPoolPtr;

unsigned Egd_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Egd_Config(int index);
void Egd_Scan(int index);
void Egd_DeInit(NX_IP* ip);
// EGD adds no connections to an interface's status word.
unsigned Egd_ConnCnt();

// Applies a received datagram from `source` (host order) to the first consumed exchange of
// interface `index` whose id and producer it names; true when one took it.
bool EgdConsume(int index, std::span<const uint8_t> datagram, uint32_t source);
