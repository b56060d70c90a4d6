// The GSM/GPRS manager: the modem configuration carried by the messaging table, the configured
// strings it fills, and the arbitration of one modem among the user program's modem instructions
// (1), the programming link (2), the SMS engine (3) and the e-mail client (4).
#pragma once

#include <cstdint>

#include "serial/modem.h"

constexpr int GSM_USER_PROGRAM = 1, GSM_USER_LINK = 2, GSM_USER_SMS = 3, GSM_USER_EMAIL = 4;

// Flags A.
constexpr uint8_t GSM_A_CONFIGURED = 0x01, GSM_A_DIAL = 0x02, GSM_A_SERVER = 0x04, GSM_A_REGISTERED = 0x08,
                  GSM_A_FAILED = 0x10, GSM_A_ONLINE = 0x20, GSM_A_DIAL_MODE = 0x40, GSM_A_ANSWER_MODE = 0x80;
// Flags B.
constexpr uint8_t GSM_B_ANSWER = 0x01, GSM_B_DIAL_OUT = 0x02, GSM_B_EXTERNAL = 0x04, GSM_B_STAY = 0x08,
                  GSM_B_FIRST_RESET = 0x10, GSM_B_REG_RETRIED = 0x20, GSM_B_OP_SEARCH = 0x40, GSM_B_OPERATOR = 0x80;
// Flags C.
constexpr uint8_t GSM_C_ESCAPED = 0x01, GSM_C_IDLE_HANGUP = 0x10, GSM_C_RESET = 0x20, GSM_C_ENABLER = 0x40;
// Flags C kept by the user program's modem instructions: its port and call set up, its first
// acquire, a claim made, a request under way that a failure counts against.
constexpr uint8_t GSM_C_PROGRAM_SET_UP = 0x02, GSM_C_FIRST_ACQUIRE = 0x04, GSM_C_CLAIM = 0x08,
                  GSM_C_PROGRAM_REQUEST = 0x80;
// Flags D.
constexpr uint8_t GSM_D_EMAIL = 0x01;
// Status codes.
constexpr uint16_t GSM_ST_BUSY = 0xFFFE, GSM_ST_TIMEOUT = 0xFFFD, GSM_ST_OK = 0, GSM_ST_CONNECTED = 1,
                   GSM_ST_CARRIER_LOST = 3, GSM_ST_FAILED = 4, GSM_ST_LISTENING = 6;

constexpr uint16_t GSM_TEXT_MAX = 22, GSM_APN_MAX = 100;
// Result codes of GSMGetResult besides the status codes above.
constexpr uint16_t GSM_RC_RING = 2;
// Dialogue states that wait for a call or carry one.
constexpr uint8_t GSM_DLG_WAIT = 25, GSM_DLG_CALL = 31, GSM_DLG_ONLINE = 32, GSM_DLG_HANGUP = 33,
                  GSM_DLG_HANGUP_WAIT = 34;

struct GSMGPRSInfo_St {
    uint8_t flags_a;
    uint8_t flags_b;
    uint8_t idle_timeout;  // seconds
    uint8_t state;         // dialogue state
    uint8_t port;          // low nibble
    uint8_t flags_c;
    uint16_t status;
    uint8_t owner, requester;
    uint8_t results, flags_d;
    uint32_t idle_start;  // 100-us ticks, 0 not running
    char address[24];
    char dial[24];
    uint32_t operator_name;  // offset of the operator name in the messaging block, 0 none
    char operator_code[20];
    uint32_t stay_ref, linger_ref;
    uint32_t marker;
};
extern GSMGPRSInfo_St GSMGPRSInfo;
// The user port of an external modem and its serial settings (an open mode of 6 bytes), as the
// messaging table gives them; ATPort is 0xFF while the table names no such port.
constexpr uint8_t GSM_NO_PORT = 0xFF;
extern uint8_t ATPort;
extern uint8_t ComportCfg[6];
extern ModemConnRequest tolvex_sock_conn_info;

// The configuration record found in the messaging block (data, size bytes of the SMS section's
// table): its offset, or -1 when there is none. The string area ends right before it.
int32_t GsmFindRecord(const uint8_t* data, uint32_t size);

int GSMGPRSParmInit();
int GSMGPRSRsrcMngr(int user, int op);
void GSMGPRSParm(char* text, uint8_t* flag, int kind);
int GSMSMSDisconnect(int port, int hangup);
int GSMGPRSOprtor();
void string_init();
int GSMPlcReg_Get(void* dst, uint32_t ref, uint32_t bits);
int GSMPlcReg_Set(uint32_t ref, const void* src, uint32_t bits);
int SMSPlcReg_Get(void* dst, uint32_t ref, uint32_t bits);
int SMSPlcReg_Set(uint32_t ref, const void* src, uint32_t bits);
int GSMTimer(int32_t ticks);
// The "AT$" modem's dialogue on a user port, one step per call; the caller reads the status code
// and the online flag.
void GSMModemInit(int port);
uint16_t GSMGetResult(int port);
// Restarts the dialogue at its first state, as at power-up.
void GsmDialogueReset();
// Power-up state: no configuration loaded, no modem port, the dialogue at its first state.
void Gsm_PowerUp();
// Starts the dialogue over at its first state, keeping what it learnt (the shorter later pause).
void GsmDialogueRestart();
// Forgets the last loaded configuration, so the next GSMGPRSParmInit loads the block again.
void GsmConfigForget();
// The operator name of the last GSMGPRSOprtor, a numeric code closed by a double quote.
const char* GsmOperatorName();
