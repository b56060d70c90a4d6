// I/O module API: identification of the modules in the two local slots, the module table, and
// the message calls through which the controller core reaches the local I/O driver.
#pragma once

#include <cstdint>

// One slot's record of the I/O configuration (three: io_cfg, owned by the controller core).
struct IoSlotConfig {
    const uint8_t* config;  // the slot's configuration data, null when none
    uint32_t config_size;   // its length in bytes; no read of the data reaches past it
    uint8_t status;         // query status, then the display character
    char name[11];          // five fill characters, then the six-character module name
    uint16_t di, dq, ai, aq;
    uint8_t ok;             // configured flag: 1 when the query status was 0
};

constexpr uint16_t IO_EMPTY = 0xFF;
constexpr uint16_t IO_ETHERNET = 64000;  // the third entry: the Ethernet option
constexpr int IO_ROWS = 32;

// A row of the module table.
struct IoModuleEntry {
    uint16_t id;
    char name[16];
    uint16_t reserved;
    uint8_t di, dq, ai, aq;  // points offered to the register image
    uint8_t cls;             // 0xF0-0xF6 slot modules, 0 own boards; 255 in slotinfo: not listed
    uint8_t features;        // bit 1 base-board counters, bit 0 base-board pulse outputs
};
static_assert(sizeof(IoModuleEntry) == 26);

extern const IoModuleEntry io_ident[IO_ROWS];
extern const char io_alias[IO_ROWS][18];

// Driver statuses.
constexpr uint8_t IO_ST_DONE = 0x00;
constexpr uint8_t IO_ST_NOT_SERVED = 0x20;
constexpr uint8_t IO_ST_FAILED = 0x40;     // the module did not answer as it should
constexpr uint8_t IO_ST_NO_MODULE = 0x80;
constexpr uint8_t IO_ST_BAD_SLOT = 0xC0;

// Opcodes of io_driver.
enum IoOpcode : uint8_t {
    IO_NONE = 0, IO_INIT = 1, IO_QUERY = 2, IO_INIT2 = 3, IO_CONFIGURE = 4, IO_STATUS = 5, IO_SERVICE = 6,
    IO_RESERVED = 7, IO_CALIBRATE = 8, IO_GET_DI = 9, IO_PUT_DO = 10, IO_GET_AI = 11, IO_PUT_AO = 12,
    IO_STOP = 13, IO_START = 14,
};

// The request record of the local driver. The head is common; the other fields belong to the
// forms of the opcodes that use them.
struct IoMessage {
    uint8_t opcode = 0;
    uint8_t slot = 0;
    uint8_t status = 0;
    uint8_t aux = 0;  // set to 0 by a query; the length of a calibration request and its reply
    // Point form (9-12): first point (discrete: byte offset, analog: word index) and count
    // (bytes or words); the buffer, and how many bytes from it on the driver may touch.
    uint16_t first = 0;
    uint16_t count = 0;
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    // Configure form (4).
    const uint8_t* clock = nullptr;
    const uint8_t* config = nullptr;
    uint32_t config_size = 0;
    // Query form (2).
    const char* name = nullptr;
    uint16_t di = 0, dq = 0, ai = 0, aq = 0;
    // Init form (1, 3).
    uint16_t ids[2] = {};
    // Status form (5): twelve bytes of the cached configuration.
    uint16_t words[12] = {};
    // Calibration form (8): the 64-byte buffer holding the request, then the reply.
    uint8_t* cal = nullptr;
};

// The slot table filled by IoInit.
struct IoSlotInfo {
    const IoMessage* init;  // the init message, null for an unlisted module
    uint8_t cls;            // 255: unlisted or empty
    uint8_t spare;
    uint16_t id;
};
extern IoSlotInfo slotinfo[3];
extern uint8_t HsioModulePresent;
extern uint8_t IoTermValue;  // the bits last given to IoTermSet

// Identification devices of the slots (bus address bytes).
constexpr uint8_t IO_EXID[2] = {0x4C, 0x4E};
constexpr uint8_t IO_EXIDSUF[2] = {0x0E, 0x0F};
constexpr uint8_t IO_GENID[2] = {0x08, 0x0A};
constexpr uint8_t IO_IDPBS[2] = {0x1C, 0x1E};

int get_io_info(uint16_t* ids, int = 0, int = 1);
// No module identified, the driver's tables empty and its bus not yet initialised, as at power-up.
void Io_PowerUp();
int IoInit(const uint16_t* ids, int count);
int IoCfg(IoSlotConfig* slotcfg, int slot);
// The query half of IoCfg alone: the name, counts and status of the module found in the slot,
// without configuring it (for a module that does not match the configuration).
int IoQuery(IoSlotConfig* slotcfg, int slot);
void IoGetIs(uint8_t* buffer, int slot, int first_bit, int bit_count);
void IoPutQs(const uint8_t* buffer, int slot, int first_bit, int bit_count);
void IoGetAIs(uint8_t* buffer, int slot, int first_word, int word_count);
void IoPutAQs(const uint8_t* buffer, int slot, int first_word, int word_count);
void IoService(int slot);
int IoStop();
// request = {length, node id, slot, calibration data}; the reply replaces it as {length, reply
// bytes}. The buffer holds the request (its length + 1 bytes) and at least 65 for the reply.
int IoCal(uint8_t* request);
void IoTermSet(uint8_t bits);
// Module EEPROM access: type 3 addresses address | device << 16, the others address | device << 7.
int write_io_eeprom(uint8_t device, uint32_t address, uint32_t count, const uint8_t* data, uint32_t type);
int read_io_eeprom(uint8_t device, uint32_t address, uint32_t count, uint8_t* buffer, uint32_t type);
// Copies up to and with the NUL, or n characters and then a NUL; returns the position after
// the last character written.
char* strmcpy(char* dst, const char* src, int n);
int get_ident(uint16_t id);
void IoTick();
void api_tickle_watchdog();
void io_driver_init();
// True when the slot holds the fieldbus slave (its I/O is placed by its configuration),
// recognised by the first five characters of the module name in its record.
bool IoIsBusModule(const IoSlotConfig& slot);

// The local I/O driver: executes one message, status in the message.
void io_driver(IoMessage* msg);

// Control lines of a communication option in slot 1 (by its module id).
int IoCommPwr(int port, int on);
int IoCommReset(int port, int on);
int IoPutDTR(int port, int on);
int IoCommShdn(int port, int on);
int IoCommOnOf(int port, int on);
int IoGetDCD();
