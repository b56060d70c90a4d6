// Layout of the 64 KB register-access mailbox of the Ethernet protocols, and the parsed Ethernet
// configuration of each IP interface: the records the I/O drivers, the user ports and the system
// services read. The configuration parser and the mailbox service (net/dpr.h) fill them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- the 64 KB mailbox ---------------------------------------------------------------------

// Byte offsets of the mailbox header; its u32 fields are not 4-aligned, so the header is kept as
// bytes and read through the little-endian helpers.
namespace dpr {
constexpr uint32_t SIGNATURE = 0, IDENT = 4, VERSION_LIMIT = 8, WR_TABLE1 = 10, RD_TABLE1 = 12, ACCESS_FLAG = 15,
                   LIMITS = 16, RUN_FLAG = 32, TOGGLE_A = 34, TOGGLE_B = 36, TOGGLE2 = 38, ENET_VERSION = 42,
                   CLOCK = 48, NET_ID = 60, WR_TABLE2 = 64, RD_TABLE2 = 66, FIXED_WR = 68, FIXED_RD = 70,
                   STATUS_TABLE = 76, EGD_STATUS_COUNT = 78, FIFO = 82, STATISTICS = 92, HEADER_END = 116;

constexpr uint32_t WR_TABLE1_AT = 49408, RD_TABLE1_AT = 52756, WR_TABLE2_AT = 55080, RD_TABLE2_AT = 58428,
                   FIXED_WR_AT = 60752, FIXED_RD_AT = 60820, STATUS_AT = 60888, FIFO_RX_AT = 64984,
                   FIFO_TX_AT = 65056, FIFO_CHAR_AT = 65128;
constexpr uint32_t WR_TABLE_BYTES = 3348, RD_TABLE_BYTES = 2324, FIXED_BYTES = 68, ENTRY_BYTES = 8;
constexpr uint32_t RD_TABLE1_ENTRIES = 289, WR_TABLE1_ENTRIES = 417;
constexpr uint32_t STATUS_ENTRIES = (FIFO_RX_AT - STATUS_AT) / ENTRY_BYTES;  // 512

static_assert(WR_TABLE1_AT + WR_TABLE_BYTES == RD_TABLE1_AT && RD_TABLE1_AT + RD_TABLE_BYTES == WR_TABLE2_AT &&
              WR_TABLE2_AT + WR_TABLE_BYTES == RD_TABLE2_AT && RD_TABLE2_AT + RD_TABLE_BYTES == FIXED_WR_AT &&
              FIXED_WR_AT + FIXED_BYTES == FIXED_RD_AT && FIXED_RD_AT + FIXED_BYTES == STATUS_AT);
static_assert(RD_TABLE1_ENTRIES * ENTRY_BYTES <= RD_TABLE_BYTES && WR_TABLE1_ENTRIES * ENTRY_BYTES <= WR_TABLE_BYTES);
}  // namespace dpr

struct DprMemMap {
    uint8_t raw[65536];
};
static_assert(sizeof(DprMemMap) == 65536);

// One status-write table entry as it lies in the mailbox.
struct DprStatusEntry {
    uint8_t changes;
    uint8_t pad;
    uint16_t bits;     // little-endian in the mailbox
    uint32_t ref;
};
static_assert(sizeof(DprStatusEntry) == dpr::ENTRY_BYTES);

extern DprMemMap DprMap;
extern DprMemMap* Dpr_Map_Ptr;

// ---- parsed configuration of one interface -------------------------------------------------

struct DprEgdEntry {
    uint32_t ref;
    uint32_t kind_len;  // top three bits: kind; 100 = a status entry
};
struct DprEgdExchange {
    uint32_t flags;  // 0 ends the list
    uint32_t id;
    uint32_t address;
    uint32_t period;
    uint32_t timeout;
    DprEgdEntry data[99];
};
static_assert(sizeof(DprEgdExchange) == 812);

struct DprRegBlock {
    uint32_t ref;
    uint32_t size;
};

struct DprUser {
    char name[41];
    char password[41];
    char home[512];
    uint8_t access;
    uint8_t pad;
};
static_assert(sizeof(DprUser) == 596);

struct DprModbusIec {
    uint32_t write_inhibit;
    uint32_t present;
    uint16_t transport;
    uint16_t port;
    uint32_t map[8];
};
struct DprModbus {
    uint32_t write_inhibit;
    uint32_t present;
    uint16_t transport;
    uint16_t port;
};
struct DprAscii {
    uint32_t port_from_reg;
    uint32_t port;
    uint32_t tx_block;
    uint32_t tx_trigger;
    uint32_t rx_block;
    uint32_t status;
};
struct DprNtp {
    uint16_t word0;
    uint16_t word1;
    char servers[10][96];
};
static_assert(sizeof(DprNtp) == 964);

// Service options.
constexpr uint8_t DPR_SRTP = 0x01, DPR_MODBUS = 0x02, DPR_EGD = 0x04, DPR_PING = 0x08, DPR_EIP = 0x10,
                  DPR_FTP = 0x20, DPR_HTTP = 0x40, DPR_STATIC = 0x80;
// Addressing options.
constexpr uint8_t DPR_ASCII = 0x01, DPR_NETID_OCTET = 0x02, DPR_MASK_GW_REGS = 0x04, DPR_IP_FROM_REG = 0x08,
                  DPR_MASK_FROM_REG = 0x10, DPR_GW_FROM_REG = 0x20, DPR_NOT_CONFIGURED = 0x40,
                  DPR_MODBUS_PORT = 0x80;
// More options.
constexpr uint8_t DPR_NTP_CLOCK = 0x01, DPR_DNS_GIVEN = 0x02, DPR_DNS_FROM_REG = 0x04, DPR_DHCP = 0x08;

// Widths in bits at which the registers named by an interface's ping and options sections are
// used: 16 for the version and status words, 32 for the ping target and result and the address,
// mask, gateway and DNS registers.
constexpr uint32_t DPR_WORD_REG_BITS = 16, DPR_DWORD_REG_BITS = 32;

struct DprEnetConfig {
    uint32_t config_len;
    uint32_t ip;
    uint32_t mask;
    uint32_t gateway;
    uint32_t dns;
    uint32_t ping_period;
    uint32_t ping_target_reg;
    uint32_t ping_result_reg;
    uint32_t version_reg;
    uint32_t status_reg;
    uint32_t ip_reg;
    uint32_t mask_reg;
    uint32_t gateway_reg;
    uint32_t dns_reg;
    uint8_t dhcp;  // non-zero: the address comes from a DHCP server
    uint8_t options;
    uint8_t addr_options;
    uint8_t more_options;
    DprEgdExchange egd[128];
    DprRegBlock eip_produced;
    DprRegBlock eip_consumed;
    DprRegBlock eip_status;
    DprUser ftp_users[2];
    DprUser http_user;
    DprModbusIec modbus_iec;
    DprModbus modbus;
    DprAscii ascii;
    DprNtp ntp;
    uint32_t egd_status_count;
    uint32_t srtp[2];
};

extern DprEnetConfig Dpr_Configuration[4];

// ---- parse state ---------------------------------------------------------------------------

// Data of the Ethernet option's configuration record inside the stored I/O configuration, and
// the bytes that may be read from there (every read of a record is bounded by it).
extern const uint8_t* EtnConfp;
extern uint32_t EtnConfSize;

extern uint32_t Dpr_EgdStatusCount;  // over all interfaces
extern uint8_t NTP_Enabled;
extern uint8_t NTP_Reset;
extern uint32_t T_token;
extern uint32_t M_token;
// Why the last parse refused its record (empty when it did not); for logs and tools.
extern const char* Dpr_Refusal;

constexpr uint32_t ENET_BACKUP_MARKER = 0x12345678;
constexpr size_t ENET_KEY_LEN = 40;
constexpr uint32_t ENET_WIFI_RECORD = 0xEF01;
