// The SMS engine: messages sent when trigger bits rise, with register values in their texts, and
// command messages from known contacts whose values are written into registers, all described
// by the messaging table the programming tool downloads.
#pragma once

#include <cstdint>
#include <string>

void SMS_Start();
void SMS_Stop();
void SMS_Scanner();

constexpr uint32_t SMS_MAGIC_VALID = 0x534D5631, SMS_MAGIC_OFF = 0x4E4F534D;
constexpr uint32_t SMS_TABLE_MAX = 256;
constexpr uint32_t SMS_TEXT_MAX = 512, SMS_STORE_CHARS = 160, SMS_FIELDS_MAX = 21;
// A contact's allowed number matches a sender ending in its digits only when it has at least this
// many digits; a shorter one must equal the sender's digits.
constexpr size_t SMS_SUFFIX_MIN = 6;

// Value types of a variable.
enum SmsType : uint8_t { SMS_BIT, SMS_BINARY, SMS_HEX, SMS_INT, SMS_UINT, SMS_DINT, SMS_UDINT, SMS_REAL, SMS_TEXT,
                         SMS_DOTTED };

// The SMS section's tables, each bounded by the section.
struct SmsSetup {
    const uint8_t* sec = nullptr;
    uint32_t len = 0;
    uint32_t contacts = 0, received = 0, sent = 0, variables = 0;
    const uint8_t *contact_tbl = nullptr, *recv_tbl = nullptr, *sent_tbl = nullptr, *var_tbl = nullptr;
    const uint8_t *recv_fields = nullptr, *sent_fields = nullptr;
    const uint8_t* strings = nullptr;
    uint32_t strings_len = 0;
};
// Reads the SMS section (data, size bytes): false when it is missing, marked "no SMS" or its
// tables lie outside it.
bool SmsCfgSetUp(const uint8_t* data, uint32_t size, SmsSetup* s);
int SMSTableCheck(const SmsSetup& s);
// Configured string 1 from the SMS section's header: the SIM's PIN, empty when the table gives
// none. The modem asks for it whether SMS is on or not.
void SmsSimPin(const uint8_t* data, uint32_t size);

struct SmsVariable {
    uint32_t ref;
    uint8_t bits, type, width, flags, decimals;
};
SmsVariable SmsVariableAt(const SmsSetup& s, uint32_t index);

std::string GetDataFromReg(const SmsVariable& v);
// Puts the value text into the placeholder at position of text.
void DataFormat(uint32_t position, std::string& text, std::string value, const SmsVariable& v);
// The next "position:index" pair of a field list from cursor on; false when there is none.
bool FieldExtractor(const char* text, uint32_t* cursor, uint32_t end, uint32_t pair[2]);
// The text with the values of its field list (offset, length in the string area) filled in.
std::string SmsFillText(const SmsSetup& s, const std::string& text, const uint8_t* field_entry);
// Matches a message against a received-message entry; writes its values. With "RV" at the end,
// message becomes the template filled with the current values and *reply is set. 1 on success.
int ParseSMS(const SmsSetup& s, uint32_t entry, std::string& message, bool* reply);

// True when the sender's number is the contact's allowed number.
bool SmsSenderMatches(const std::string& contact, const std::string& sender);
// A number an AT command can carry: digits and a leading '+'; empty when it holds anything that
// could end the quoted number or the command line.
std::string SmsCleanNumber(const std::string& number);
// A text whose Ctrl-Z and ESC can neither end the message early nor cancel it.
std::string SmsCleanText(std::string text);

// One "+CMGL: " entry of a message list, parsed within [list, list + length).
struct SmsListEntry {
    std::string index, sender, text;
};
// Parses the entry that starts at list (after its "+CMGL: " tag); false when it lacks a field,
// with the index kept when that could be read (the entry can still be deleted).
bool SmsParseListEntry(const char* list, uint32_t length, SmsListEntry* e);

// The SMS transport of modems that answer "AT$" commands, on a serial port of their own (0 unless
// CommInit names another); nothing in the engine starts it. Each call does one step and never
// waits.
int CommInit(int port);
// Sends "AT" and the text with CR, and starts waiting for its answer.
void ATCommand(const char* text);
// One collection step of the answer: 0 still waiting, 1 the expected text (the prompt "> ", else
// an "OK" answer holding it; nullptr: any "OK"), 2 an error or an "OK" without it, 3 time-out.
int GetResponseX(const char* expected);
// "AT+CMGS=" with the quoted number; 0 for a number an AT command cannot carry.
int SendNO(const char* number);
// The text and its Ctrl-Z after the prompt.
void SendSMS(const char* text);
// One message: 0 in progress, 1 sent, 2 not sent after nine tries, 3 a number refused.
int TransmitSMS(const char* number, const char* text);
// The unread messages, then the read ones, one at a time: read, matched and applied as the
// cellular transport's, answered "ACK" when asked, deleted. 1 once both lists are empty (or
// SMS is off), 0 while it goes on.
int ReceiveSMSEnfora();

// The engine's state, for tests and the status register.
struct SmsEngineState {
    uint32_t magic;
    uint8_t status[12];
    uint8_t recv_state;
    bool receive, send;
    uint8_t init_mode;  // the table's modem start-up: 1 after a delay, 2 at once, 3 by script
    bool start_delay;   // the delay of start-up mode 1 runs
};
const SmsEngineState& SmsState();
