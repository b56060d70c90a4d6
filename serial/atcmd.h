// The cellular modem's AT-command engine: an interpreter of read-only step tables (the scripts)
// that sends one command built from consecutive steps, collects the answer over later main-loop
// passes and walks the parse steps after it, never waiting. The status record, the configured
// strings and the argument slots are shared with the modem cycle and the SMS functions.
#pragma once

#include <cstdint>

// One step of a script. Texts are read-only tables, so they are pointers here rather than the
// 1024-character arrays a stored table would carry.
struct AtScriptStep {
    uint8_t cmd_length;      // characters sent; 0 marker or data step; 255 sentinel, never sent
    const char* cmd;         // sent text, or the marker or name of a zero-length step
    uint8_t rsp_length;      // 0: no expected text
    const char* rsp;         // text the answer must contain, or the operand of '=' / '!'
    uint32_t timeout;        // 100-us ticks, started when the step is sent
    uint16_t flags;          // AT_F_*; bits 5-8 the failure category
    uint16_t separator;      // field separator of a '#' step
    uint16_t terminator;     // sent after the text; a '#'...'C' step's copy limit
    uint16_t cfg;            // 1-8: the data is configured string n
    int16_t next;            // relative offset taken by a match, a prompt or completion
    uint32_t delay;          // post-command pause of the initialisation scripts, 100-us ticks
};

constexpr uint16_t AT_F_DATA = 0x0001, AT_F_PROMPT = 0x0002, AT_F_LAST = 0x0010;
// The firewall entry opens the module to every address unless the data context's caller puts a
// narrower rule in slot 6: a command step with this flag sends that record instead of its text.
constexpr uint16_t AT_F_SLOT6_TEXT = 0x8000;
inline int AtCategory(const AtScriptStep& s) { return (s.flags >> 5) & 0x0F; }

constexpr int AT_CMD_STEPS = 119, AT_CMD_EXT_STEPS = 20;
extern const AtScriptStep at_cmd[AT_CMD_STEPS];
extern const AtScriptStep at_cmd_ext[AT_CMD_EXT_STEPS];

// An argument: a text of `length` characters in `text` (room `capacity`, NUL included), or for a
// pointer argument `length` bytes at `ptr`.
struct AtArgRecord {
    uint16_t length;
    uint16_t capacity;
    char* text;
    const uint8_t* ptr;
};

constexpr int AT_SLOTS = 6;
extern AtArgRecord* at_stack_data[AT_SLOTS];  // slots 1-6 of the marker texts

// Configured strings 1-8: SIM PIN, SIM PUK, SMS service centre, operator name, access-point
// name, PDP address, user name, password.
constexpr uint16_t AT_CFG_TEXT = 1024;
struct AtConfigString {
    uint16_t length;
    char text[AT_CFG_TEXT];
};
constexpr int AT_CFG_COUNT = 8;
constexpr int AT_CFG_PIN = 1, AT_CFG_PUK = 2, AT_CFG_SMSC = 3, AT_CFG_OPERATOR = 4, AT_CFG_APN = 5,
              AT_CFG_PDP = 6, AT_CFG_USER = 7, AT_CFG_PASSWORD = 8;
extern AtConfigString ConfigDataInStr[AT_CFG_COUNT];
// Sets configured string n from a register or table text. A text that would break out of the
// quoted command it is sent in ('"', CR, LF, Ctrl-Z, ESC or any other non-printable character)
// or does not fit is refused (0) and the string is left as it was; 1 when set.
int AtConfigSet(int n, const char* text, uint16_t length);

constexpr uint16_t AT_RSP_BUFFER = 1024;
constexpr int AT_OPCODE_MAX = 14;

// Engine states and results.
constexpr int AT_ENG_SEND = 0, AT_ENG_WAIT = 1, AT_ENG_PARSE = 2, AT_ENG_DONE = 3;
constexpr int AT_RES_NONE = 0, AT_RES_OK = 1, AT_RES_ERROR = 2, AT_RES_TIMEOUT = 5, AT_RES_PROMPT = 6,
              AT_RES_FOUND = 9;

struct AtEngineStatus {
    uint32_t state;            // the modem cycle's state letter
    int32_t engine;            // AT_ENG_*
    int32_t result;            // AT_RES_*
    uint16_t capacity, count;  // of the answer being collected
    uint8_t* response;         // where the answer is collected
    uint8_t buffer[AT_RSP_BUFFER];
    AtArgRecord opcode;  // operator code found by a network search
    char opcode_text[AT_OPCODE_MAX + 1];
    char ip[16];
    const AtConfigString* config;
    const AtScriptStep* position;  // the parse walk's step
    uint32_t timer_start, timeout, second_start;
    uint8_t flags_a;  // bit 0 prompt seen, bit 1 a send in progress
    uint8_t socket_id, critical, remaining, seconds, port;
    uint8_t request;  // bit 0 poll socket status, bit 1 cyclic status due
    uint8_t status;   // bit 0 initialised, bit 1 data context active
    uint8_t failure;  // bit 0 time-out, bit 1 PIN refused, bit 2 registration refused, bit 7 context refused
    uint8_t signal;   // 0-31, 99 none
    char imei[16], number[20], network[16], version[16];
    uint8_t technology, model;
    // The engine's own working state: the parse text, the collection's scan state and whether a
    // secret is on the line (its answer is not logged).
    const uint8_t* text;
    uint16_t text_length;
    uint16_t scan_from, raw_left, ok_at;
    int32_t last_result;
    uint8_t secret;
    // Set by the caller after AtStart: an answer longer than the capacity keeps its beginning and
    // is read to its end, and `truncated` tells it was cut.
    uint8_t keep_beginning, truncated;
};
extern AtEngineStatus at_status;
// The engine idle with no command, configuration string or script pending, as at power-up.
void AtEngine_PowerUp();

constexpr uint8_t AT_FA_PROMPT = 0x01, AT_FA_SENDING = 0x02;
constexpr uint8_t AT_REQ_POLL = 0x01, AT_REQ_CYCLIC = 0x02;
constexpr uint8_t AT_ST_READY = 0x01, AT_ST_CONTEXT = 0x02;
constexpr uint8_t AT_FAIL_TIMEOUT = 0x01, AT_FAIL_PIN = 0x02, AT_FAIL_REG = 0x04, AT_FAIL_CONTEXT = 0x80;
constexpr uint32_t AT_STATE_WATCH = 'T', AT_STATE_IDLE = 'z';

// What a zero-length send step resolves to.
struct AtDataRequest {
    uint16_t length;              // out
    uint16_t cfg;                 // in
    const char* text;             // in: the step's text
    const uint8_t* data;          // out, null: nothing to send
    const AtConfigString* table;  // in
};

int AT_Cmd_Handler(const AtScriptStep* step);
void AT_Cmd_GetData(AtDataRequest* request);
int AT_Cmd_ReadResponse(uint8_t* buffer, uint16_t capacity);
void Send_AT_Command(uint16_t length, const uint8_t* data);
int ModemTimer(uint32_t* start, uint32_t ticks);
int ModemReset();
int CheckInit();
int CheckSigSt();
int ModemGetGPSData();

// Starts a command at engine state 0: answer area and capacity, configured strings.
void AtStart(uint8_t* response, uint16_t capacity);

// Set by the cellular cycle; ModemReset clears it and the sockets.
extern uint8_t TelitPowerON;
extern uint8_t ExtModemSignal;
void ModemSocketsReset();  // cellular cycle: sockets cleared except their byte totals
void ModemSocketFailed(uint8_t socket_id, uint8_t flag);
