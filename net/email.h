// E-mail client: the SMTP dialogue over Ethernet (STARTTLS and authentication through the TLS
// library loaded at run time) or the cellular modem, and the message it sends: headers, text
// with register values, attachments from the card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "board/rtos/nx_api.h"
#include "core/settings_files.h"

constexpr uint32_t EMAIL_MARKER = 0x454D414C;
constexpr uint32_t EMAIL_BUFFER = 1380;        // TCP window of the e-mail socket, every transmit piece
constexpr uint32_t EMAIL_TIMEOUT = 600000;     // 60 s of 100-microsecond ticks
constexpr uint32_t EMAIL_OUTBOX = 24 * 1024;   // one command or the headers and all ten text pieces
constexpr char EMAIL_BOUNDARY[] = "TqOLuVKO__DW_OKVuLOqT";
// Settings in EMAIL_SETTINGS: "ca FILE" (board path of the PEM bundle that verifies servers;
// without it the system's store), "clear_auth 1" (AUTH allowed on a connection without TLS).

// Status word bits; the step field (bits 12-19) holds the step that sent the last command minus
// 7, the code field (bits 20-31) a server's 4xx or 5xx reply code.
constexpr uint32_t EMS_NO_TABLE = 1u << 0, EMS_NO_SERVER = 1u << 1, EMS_SOCKET = 1u << 2, EMS_CONNECTION = 1u << 3,
                   EMS_CONNECT_TIMEOUT = 1u << 4, EMS_NO_PACKET = 1u << 5, EMS_SEND = 1u << 6,
                   EMS_DNS_SOCKET = 1u << 7, EMS_DNS_NO_ADDRESS = 1u << 8, EMS_DNS_TIMEOUT = 1u << 9,
                   EMS_REPLY_TIMEOUT = 1u << 10, EMS_REFUSED = 1u << 11;
constexpr uint32_t EMS_STEP_SHIFT = 12, EMS_CODE_SHIFT = 20;
constexpr uint32_t EMS_NO_RECIPIENT = 20;  // step field: no recipient address was sent

// Server record options (byte 46).
constexpr uint8_t EMO_MODEM = 0x01, EMO_HOST_NAME = 0x02, EMO_REGISTERS = 0x04, EMO_UNSERVED = 0x10;

// One value field of a text (12 bytes in the table).
struct EmailVariable {
    uint32_t ref;
    uint8_t width;  // bits read
    uint8_t type;   // 0 on/off ... 9 dotted address
    uint8_t field;  // W, characters
    uint8_t align;  // bit 0 left-aligned, bit 1 zero fill
    uint8_t point;  // p
};

// Formats a value read from the registers (raw: the bytes read, little-endian, at least 32) as
// its field of W characters (3 for type 0) into out (at least 33 bytes); false when it does not
// fit. Type 8's text is raw itself. Types above 9 give an empty field (true, length 0).
bool EtnEmailFormatValue(const EmailVariable& v, const uint8_t* raw, char* out, size_t* out_len);

// Applies the placeholder list (text of "position:index:" entries) to the piece [begin, end) of
// a message text copied into piece (piece[0] is text position begin). An entry whose field
// would reach past end moves end back to its position. vars/nvars: the variable table. Reads
// through EtnEmailPlcReg_Get.
void EtnEmailApplyPlaceholders(const char* list, size_t list_len, const EmailVariable* vars, size_t nvars,
                               char* piece, uint32_t begin, uint32_t* end);

// Standard Base64 of len bytes (at most EMAIL_BUFFER) into out, "=" filling the last group;
// with breaks "\r\n" after every 76 output characters. Returns the output length.
uint32_t EtnEmailBase64Encd(const uint8_t* in, uint8_t* out, uint32_t len, int breaks);

// An SMTP reply read from a stream: lines "ddd-text" continue it, "ddd text" or "ddd" ends it.
// The capabilities of an EHLO reply are noted on the way.
constexpr uint8_t SMTP_EXT_STARTTLS = 1, SMTP_EXT_AUTH_LOGIN = 2, SMTP_EXT_AUTH_PLAIN = 4;
struct SmtpReply {
    char line[516];
    uint16_t line_len;
    uint16_t code;      // 0 until the first line, then its code
    uint8_t done;       // the last line arrived
    uint8_t malformed;  // a line without a code, or with another code than the first
    uint8_t ext;        // SMTP_EXT_ bits
    uint8_t lines;
};
// Takes bytes up to the end of the reply; returns how many it took (the rest belongs to a later
// reply).
size_t SmtpReplyFeed(SmtpReply& r, const uint8_t* data, size_t len);

// Where composed text goes: the client appends it to its outbox; tests collect it.
struct EmailSink {
    void* ctx;
    bool (*put)(void* ctx, const uint8_t* data, uint32_t len);
};

// The e-mail section, its tables bounded by the section's length.
struct EmailTable {
    const uint8_t* sec;  // section start
    uint32_t len;        // bytes of the section
    uint32_t base;
    const uint8_t* server;  // 52-byte server record
    uint32_t recipients, emails, variables, groups;
    const uint8_t* recipient_tbl;
    const uint8_t* email_tbl;
    const uint8_t* variable_tbl;
    const uint8_t* placeholder_idx;  // 8 bytes per e-mail, or null when outside the section
    uint32_t strings;                // offset of the string area in the section
};
// Reads the e-mail section of a messaging table (data, size bytes); false when it is missing or
// invalid.
bool EtnEmailLoadTable(const uint8_t* data, uint32_t size, EmailTable* t);
// The bytes [offset, offset + len) of the string area; null when outside the section.
const char* EtnEmailString(const EmailTable& t, uint32_t offset, uint32_t len);

// Composition of the current e-mail, for SMTP steps 23 (headers and text) and 21 (addresses).
struct EmailCompose {
    const EmailTable* table;
    uint32_t email;  // index
    uint8_t tls;     // a TLS layer takes 50 more bytes of every piece
    const char* sender;
    uint32_t sender_len;
    uint16_t date[6];  // second, minute, hour, day, month, year (UTC)
};
// Writes the headers and the text (dot-stuffed) through sink; false when the sink refused.
bool EtnEmailPutMessage(const EmailCompose& c, int multipart, EmailSink sink);
// Appends recipient addresses of the e-mail's group from *next on to out (room: bytes left);
// with one, stops after the first; returns 1 when the table is exhausted.
int EtnEmailPutRecipients(const EmailTable& t, uint32_t email, int one, uint32_t* next, std::string& out,
                          uint32_t room);
// A register text: up to 257 characters, ending at a zero byte or at two blanks.
std::string EtnEmailGetRegStr(uint32_t ref);
// True when text holds nothing below a blank and no DEL: sender and host texts become command
// lines.
bool EtnEmailCleanText(const std::string& text);
// The server's host name as the modem's connect command takes it, in double quotes, into out
// (room bytes); false for a name that is no host name or longer than the modem keeps.
bool EtnEmailHostText(const std::string& name, char* out, size_t room);

// Power-up state: no connection, no table seen, nothing sent or failed.
void EtnEmail_PowerUp();
unsigned EtnEmailInit(NX_IP* ip, NX_PACKET_POOL* pool);
// One step; caller 1 is the Ethernet supervisor, 0 the controller scan.
int EtnEmailScan(int caller);
unsigned EtnEmailConnCnt();
// Drives the close to its end; 1 once it is done.
int EtnEmailDiscnt();
void EtnEmailDisconnect(NX_TCP_SOCKET* sock);
// A non-zero argument starts the time-out and returns 0; 0 returns 1 once it has expired.
int EtnEmailTimer(uint32_t ticks);
int EtnEmailPlcReg_Get(void* dest, uint32_t ref, uint32_t bits);
// Loads the TLS library: 0, or -1 when it or one of its functions is missing.
int email_openssl_initialize();
// The dialogue's hooks into the TLS connection `conn` once STARTTLS succeeded, neither waiting:
// TxSSL hands the connection up to len bytes of the caller's, RxSSL copies into the caller's
// buffer (room bytes) what the connection decrypted. Both return the bytes moved, 0 when the
// connection can take or give nothing yet, or -1 once it failed or the server closed it.
int EtnEmailTxSSL(void* conn, const uint8_t* data, uint32_t len);
int EtnEmailRxSSL(void* conn, uint8_t* buf, uint32_t room);

// The client's state, for tests.
struct EtnEmailConnState {
    uint8_t flags;        // bit 0 bound, 1 modem, 2 unserved, 4 run mode at the last call
    uint8_t supervision;  // 4 idle, 1 active, 3 closing
    uint8_t activity;     // 5 looking for a trigger, 6 sending
    uint8_t step, last_cmd, next_step;
    uint32_t status, last_status;
    uint32_t server, dns_server;
    uint16_t port;
    uint32_t email;
};
EtnEmailConnState EtnEmailState();
