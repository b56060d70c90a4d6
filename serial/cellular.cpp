/*
 * Drives the cellular modem from the main loop, without waiting: ModemCycle picks the option's
 * module or an external modem, opens its port, then runs the initialisation script (state 0), the
 * identity script, or the running cycle. Each command is a script entry started by Begin, which
 * sets at_status.state to the entry number and the script position, and is advanced by one engine
 * call per pass through Step; new commands start only when the state is AT_STATE_IDLE, so one
 * command runs at a time. Sockets in socket_info_st are claimed by ModemDataConnRequest, driven by
 * DataConnectionLoop and updated from the modem's status list by ParseSocketStatus, while the byte
 * functions read and fill their areas. The SMS functions run their commands on the same engine and
 * state, and socket index 1 is held back by a challenge gate until its client is authorised.
 */
#include "serial/cellular.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/pgm_port.h"
#include "core/plc_state.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "net/tvcan.h"
#include "serial/gsm.h"
#include "serial/modem.h"
#include "serial/sms.h"

// Indexed 0 to MODEM_SOCKETS-1; a socket's id, as the modem and ById use it, is its index plus
// one.
ModemSocketInfo socket_info_st[MODEM_SOCKETS];
// Mirror of each socket's flags, state and byte totals, rewritten by Poll on every call and
// rebuilt by ModemSocketsReset.
GlobalSocketState Globalsocket_st[6];
// ModemChoice drives the fitted option only when this holds GSM_CONFIG_MARKER or the SMS table is
// valid.
uint32_t GsmConfigMarker = 0;
// Nonzero: StartActivation puts a firewall rule for this address, high byte first, in slot 6.
uint32_t GsmRemoteAddress = 0;

namespace {

// Channel passed to DBG_WriteLog for every line logged here.
constexpr uint16_t kModemLog = 0x0004;
// ModemTimer counts 100-us ticks, so 10000 ticks are one second.
constexpr uint32_t kSecond = 10000;
// Values of io_init[1] that mean the cellular option is fitted.
constexpr uint16_t kCellularIds[] = {28175, 28431, 61199, 44559, 44815, 60943};
// Open mode of the option's port; only its first element is compared with the driver's current
// baud to decide on reopening.
constexpr uint8_t kCellularMode[6] = {9, 0, 3, 0, 0, 1};
// Step counts of the scripts, loaded into at_status.remaining when each starts.
constexpr int kInitSteps = 34, kIdentitySteps = 10, kContextSteps = 24, kExtInitSteps = 12;
// Entries of the external modem's script; its signal poll is a step of the option's script.
constexpr int kExtSmsSend = 12, kExtSmsList = 15, kEntrySignal = 104;
// Entry indices into at_cmd, which also serve as at_status.state while that command runs:
// kEntryWatch is 84, the same as AT_STATE_WATCH ('T'), and AT_STATE_IDLE ('z', 122) lies beyond
// every entry, so no command state can be mistaken for idle.
constexpr int kEntryInit = 0, kEntrySmsSend = 34, kEntrySmsList = 37, kEntrySmsDelete = 39, kEntryContext = 42,
              kEntryListen = 66, kEntryConnect = 74, kEntryWatch = 84, kEntryReceive = 88, kEntryAccept = 93,
              kEntryStatus = 96, kEntrySend = 98, kEntryClose = 102, kEntryMonitor = 106, kEntryIdentity = 108;

// Whether the cycle drives an external modem on a user port, and the script the running
// command is read from.
bool g_external = false;
// Step reads g_script[g_pos]; SMS and initialisation switch it to at_cmd_ext for an external
// modem.
const AtScriptStep* g_script = at_cmd;

// Where the running script is, the answer area of the commands that are no socket's, and the
// pauses between initialisation commands.
int g_pos = 0;
// Answer area for initialisation, identity, context and status commands, which are no socket's.
uint8_t g_answer[MODEM_SOCK_AREA];
// A nonzero g_delay makes Init wait that many ticks from g_delay_start before its next command.
uint32_t g_delay_start = 0, g_delay = 0;
// After the first connect, later connects start at least one second apart.
uint32_t g_connect_start = 0;
bool g_connect_paced = false;
// After the first SMS send, later sends start at least five seconds apart.
uint32_t g_sms_start = 0;
bool g_sms_paced = false;
// Copied from at_status.truncated when a list ends: the last list did not fit its buffer.
bool g_list_full = false;
// Start time of the running send, used only for the time logged when it ends.
uint32_t g_send_start = 0;
// One overflow log line per refusal streak; cleared when the socket next accepts data.
bool g_overflow_logged[MODEM_SOCKETS];

// Argument and answer records of the modem's own commands.
char g_status_text[AT_RSP_BUFFER];
// Slot 1 of the status command; its text goes to ParseSocketStatus.
AtArgRecord g_status {0, sizeof g_status_text, g_status_text, nullptr};
// Slot 1 of the context script; the address it receives is written into at_status.ip.
AtArgRecord g_ip {0, sizeof at_status.ip, at_status.ip, nullptr};
char g_rule_text[64];
// Slot 6 of the context script when a remote address is configured.
AtArgRecord g_rule {0, sizeof g_rule_text, g_rule_text, nullptr};
// Slots 1 to 5 of the identity script: the first four are texts in at_status, the fifth a pointer
// record that ModelIndex reads.
AtArgRecord g_identity[5];
// Pointer records: [0] is slot 1 of the signal poll and SMS list, [2] and [3] the count and data
// slots of a receive.
AtArgRecord g_pointer[4];
char g_field_text[2][64];
// Slots 1 and 2 of the watch command.
AtArgRecord g_fields[2]
    = {{0, sizeof g_field_text[0], g_field_text[0], nullptr}, {0, sizeof g_field_text[1], g_field_text[1], nullptr}};

void Log(const char* text) { DBG_WriteLog(kModemLog, text); }
template <typename... A>
void LogF(const char* format, A... args)
{
    // Longer lines are cut to 199 characters by snprintf.
    char line[200];
    std::snprintf(line, sizeof line, format, args...);
    Log(line);
}

// Shorthand for the engine's status record.
AtEngineStatus& A() { return at_status; }
// 1 to 98 only; 0 and 99 (no signal) both count as invalid.
bool SignalValid() { return at_status.signal >= 1 && at_status.signal <= 98; }
// Relies on the MSS_* order: every state from MSS_ACTIVE through MSS_DATA counts as connected.
bool Connected(const ModemSocketInfo& s) { return s.state >= MSS_ACTIVE && s.state <= MSS_DATA; }
// Before initialisation finished this is 0, so a command that ends then sends ModemCycle back to
// Init on its next pass.
uint32_t Idle() { return (at_status.status & AT_ST_READY) ? AT_STATE_IDLE : 0; }

// Starters clear all six slots before filling theirs, so no record of an earlier command is read
// by a marker the new script uses.
void ClearSlots() { std::fill(std::begin(at_stack_data), std::end(at_stack_data), nullptr); }

void SetText(AtArgRecord& r, char* buffer, uint16_t capacity, const char* text)
{
    // Keeps at most capacity-1 characters so the NUL fits: capacity 16 and a 20-character text
    // keep 15; capacity must be at least 1.
    const size_t n = std::min<size_t>(std::strlen(text), capacity - 1u);
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    // The length excludes the NUL; the record points into the caller's buffer.
    r = {static_cast<uint16_t>(n), capacity, buffer, nullptr};
}

// Starts a script at engine state 0 (or 1 for the watch, which sends nothing).
void Begin(uint32_t state, int pos, uint8_t* area, uint16_t capacity, const AtScriptStep* script = at_cmd)
{
    // Script, position and state are set before AtStart so the engine's first call reads the new
    // command.
    AtEngineStatus& a = A();
    a.state = state;
    g_script = script;
    g_pos = pos;
    AtStart(area, capacity);
}

// One engine call at the running script position; true when the command completed, with the
// offset to the next command in *offset.
bool Step(int* offset)
{
    AtEngineStatus& a = A();
    // When the engine is done the return is the offset to the next command; in the send state a
    // nonzero return is a prompt's continuation.
    const int r = AT_Cmd_Handler(&g_script[g_pos]);
    if (a.engine == AT_ENG_SEND && r) {  // a prompt: go on sending at the continuation
        g_pos += r;
        return false;
    }
    // Still waiting or parsing: nothing to report this pass.
    if (a.engine != AT_ENG_DONE)
        return false;
    *offset = r;
    return true;
}

// ---- initialisation and identity ----

void Init()
{
    AtEngineStatus& a = A();
    // Cleared by ModemReset; ModemCycle sets it again on its next pass, which restarts the script.
    if (!TelitPowerON)
        return;
    // The pause of the previous step runs first; the step after it is not sent until it ends.
    if (g_delay && !ModemTimer(&g_delay_start, g_delay))
        return;
    g_delay = 0;
    // Zero remaining means a fresh start: after power-up, a reset or a restart of an external
    // modem.
    if (a.remaining == 0) {
        ClearSlots();
        if (g_external) {
            Begin(0, kEntryInit, g_answer, sizeof g_answer, at_cmd_ext);
            a.remaining = kExtInitSteps;
        } else {
            // The operator name of a manual registration comes from the loaded configuration, as
            // it is now: its register may have changed since the last initialisation.
            if (GSMGPRSInfo.marker == GSM_CONFIG_MARKER)
                GSMGPRSOprtor();
            Begin(0, kEntryInit, g_answer, sizeof g_answer);
            a.remaining = kInitSteps;
        }
    }
    // The completed step's own delay is read below from this position.
    const int pos = g_pos;
    int offset = 0;
    if (!Step(&offset)) {
        if (a.state != 0 || !TelitPowerON)  // reset on the way
            a.remaining = 0;
        return;
    }
    LogF("Status:%d %d\n", a.result, offset);
    // The pause starts now, when the command completed, not when it was sent.
    if (g_script[pos].delay) {
        g_delay = g_script[pos].delay;
        ModemTimer(&g_delay_start, 0);
    }
    g_pos += offset;
    // Counts down by the offset, floored at zero: remaining 3 and offset 5 give 0, which ends the
    // script.
    a.remaining = static_cast<uint8_t>(a.remaining > offset ? a.remaining - offset : 0);
    // With no SMS centre configured, its command and the step after it are skipped: remaining 10
    // becomes 8.
    if (a.remaining && std::strncmp(g_script[g_pos].cmd, "AT+CSCA=", 8) == 0
        && ConfigDataInStr[AT_CFG_SMSC - 1].length == 0) {
        g_pos += 2;
        a.remaining = static_cast<uint8_t>(a.remaining > 2 ? a.remaining - 2 : 0);
    }
    // Each command collects a fresh answer in g_answer.
    AtStart(g_answer, sizeof g_answer);
    if (a.remaining)
        return;
    if (g_external) {
        // An external modem that did not answer is asked again from the start; nothing here can
        // reset it.
        if (a.failure & AT_FAIL_TIMEOUT) {
            a.state = 0;
            return;
        }
        a.status |= AT_ST_READY;
        a.critical = 0;
        a.state = AT_STATE_IDLE;
        ModemTimer(&a.second_start, 0);
        return;
    }
    // The context failure bit is not tested here; Activation resets on it.
    if (a.failure & (AT_FAIL_TIMEOUT | AT_FAIL_PIN | AT_FAIL_REG)) {
        ModemReset();
        return;
    }
    a.status |= AT_ST_READY;
    a.critical = 0;
    // Identity texts start empty so an unanswered step leaves no stale value.
    SetText(g_identity[0], a.imei, sizeof a.imei, "");
    SetText(g_identity[1], a.number, sizeof a.number, "");
    SetText(g_identity[2], a.network, sizeof a.network, "");
    SetText(g_identity[3], a.version, sizeof a.version, "");
    // The pointer record stays null until the script points it into the answer.
    g_identity[4] = {};
    ClearSlots();
    for (int i = 0; i < 5; ++i)
        at_stack_data[i] = &g_identity[i];
    // The state becomes kEntryIdentity, so ModemCycle routes the following passes to Identity.
    Begin(kEntryIdentity, kEntryIdentity, g_answer, sizeof g_answer);
    a.remaining = kIdentitySteps;
}

void ModelIndex()
{
    // The model is this list's position plus one; the first match in list order wins, so a text
    // holding "HE910-D" gives 3.
    static constexpr const char* kModels[] = {"GE910-QUAD", "GE910-GNSS", "HE910-D", "GE865", "LE910-D", "LE920-D"};
    const AtArgRecord& r = g_identity[4];
    at_status.model = 0;
    // No pointer from the script leaves the model at 0, unknown.
    if (!r.ptr)
        return;
    const uint8_t* end = r.ptr + r.length;
    for (size_t i = 0; i < std::size(kModels); ++i) {
        const size_t n = std::strlen(kModels[i]);
        if (std::search(r.ptr, end, kModels[i], kModels[i] + n) != end) {
            at_status.model = static_cast<uint8_t>(i + 1);
            return;
        }
    }
}

void Identity()
{
    AtEngineStatus& a = A();
    int offset = 0;
    if (!Step(&offset))
        return;
    LogF("Status:%d %d\n", a.result, offset);
    // At least one step forward, so a zero offset still moves the walk.
    g_pos += std::max(offset, 1);
    a.remaining = static_cast<uint8_t>(a.remaining > offset ? a.remaining - offset : 0);
    AtStart(g_answer, sizeof g_answer);
    // Ends when remaining reaches zero or the position passes 108+10=118, the end of the identity
    // steps.
    if (a.remaining && g_pos < kEntryIdentity + kIdentitySteps)
        return;
    ModelIndex();
    a.remaining = 0;
    // Second timer restarts, so Running's first second counts from now.
    a.state = Idle();
    ModemTimer(&a.second_start, 0);
}

// ---- status ----

void StartCyclic()
{
    ClearSlots();
    g_pointer[0] = {};
    at_stack_data[0] = &g_pointer[0];
    // The external modem's signal poll lives in the option's script at kEntrySignal; the option
    // uses its monitor entry.
    const int entry = g_external ? kEntrySignal : kEntryMonitor;
    Begin(static_cast<uint32_t>(entry), entry, at_status.buffer, sizeof at_status.buffer);
}

// The number after "+CSQ:" of an external modem's answer, 0 when there is none.
uint8_t SignalQuality(const AtArgRecord& r)
{
    // Leading spaces are skipped, digits stop at the first non-digit or once the value reaches
    // 1000, and the result is capped at 255: " 17,0" gives 17; a null pointer gives 0.
    uint32_t v = 0;
    const uint8_t* p = r.ptr;
    const uint8_t* end = p ? p + r.length : p;
    while (p < end && *p == ' ')
        ++p;
    for (; p < end && std::isdigit(*p) && v < 1000; ++p)
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    return static_cast<uint8_t>(std::min<uint32_t>(v, 255));
}

void Cyclic()
{
    AtEngineStatus& a = A();
    // From idle the command starts; in its own state it is continued.
    if (a.state == AT_STATE_IDLE)
        StartCyclic();
    int offset = 0;
    if (!Step(&offset))
        return;
    if (g_external) {
        // Only an OK answer updates the signal; otherwise the previous value stays.
        if (a.result == AT_RES_OK)
            ExtModemSignal = SignalQuality(g_pointer[0]);
        a.request &= static_cast<uint8_t>(~AT_REQ_CYCLIC);
        a.state = Idle();
        return;
    }
    static constexpr char kPower[] = "PWR";
    // The power figure is read from the fourth character after the start of "PWR": an optional
    // leading '-' then digits, at most seven characters. "PWR:-85" gives -85, and
    // SignalFromPower(-85) gives 14.
    const uint8_t* at = std::search(a.response, a.response + a.count, kPower, kPower + 3);
    // No tag, or no character at that position, means no signal (99).
    if (at == a.response + a.count || at + 4 >= a.response + a.count) {
        a.signal = 99;
    } else {
        char number[8] = {};
        const uint8_t* p = at + 4;
        for (size_t k = 0;
             k + 1 < sizeof number && p < a.response + a.count && (std::isdigit(*p) || (k == 0 && *p == '-')); ++p)
            number[k++] = static_cast<char>(*p);
        // No digits there also gives 99.
        a.signal = number[0] ? SignalFromPower(std::atoi(number)) : 99;
    }
    a.request &= static_cast<uint8_t>(~AT_REQ_CYCLIC);
    a.state = Idle();
}

// ---- sockets ----

ModemSocketInfo* ById(uint8_t id) { return id >= 1 && id <= MODEM_SOCKETS ? &socket_info_st[id - 1] : nullptr; }

void SocketArgs(ModemSocketInfo& s)
{
    // Slot 1 is the socket id as one character, '0' plus the id.
    SetText(s.args[0], s.arg_id, sizeof s.arg_id, "");
    s.arg_id[0] = static_cast<char>('0' + s.id);
    s.arg_id[1] = 0;
    s.args[0].length = 1;
    ClearSlots();
    at_stack_data[0] = &s.args[0];
}

void BeginSocket(ModemSocketInfo& s, uint32_t state, uint8_t* area, uint16_t capacity)
{
    // The entry number doubles as the state; socket_id marks the command as this socket's, so
    // DataConnectionLoop lets only that socket continue it.
    Begin(state, static_cast<int>(state), area, capacity);
    at_status.socket_id = s.id;
}

void StartListen(ModemSocketInfo& s)
{
    SocketArgs(s);
    // Slot 2 is "1" while the socket is open, "0" otherwise; slot 3 its port.
    SetText(s.args[1], s.arg_type, sizeof s.arg_type, (s.flags & MSF_OPEN) ? "1" : "0");
    char port[8];
    std::snprintf(port, sizeof port, "%u", s.remote_port);
    SetText(s.args[2], s.arg_port, sizeof s.arg_port, port);
    at_stack_data[1] = &s.args[1];
    at_stack_data[2] = &s.args[2];
    // A new listen starts with no unread data.
    s.read_index = s.recv_count = 0;
    BeginSocket(s, kEntryListen, s.area, sizeof s.area);
}

void StartConnect(ModemSocketInfo& s)
{
    // Paced: a connect started within the last second makes this return without starting, which
    // the caller detects by socket_id.
    if (g_connect_paced && !ModemTimer(&g_connect_start, kSecond))
        return;
    g_connect_paced = true;
    ModemTimer(&g_connect_start, 0);
    SocketArgs(s);
    SetText(s.args[1], s.arg_type, sizeof s.arg_type, (s.flags & MSF_UDP) ? "1" : "0");
    char text[48];
    std::snprintf(text, sizeof text, "%u", s.remote_port);
    SetText(s.args[2], s.arg_port, sizeof s.arg_port, text);
    if (s.host_length) {
        std::snprintf(
            text, sizeof text, "%.*s", static_cast<int>(std::min<size_t>(s.host_length, sizeof s.host)), s.host);
    } else {
        const uint32_t v = s.remote_address;
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    }
    SetText(s.args[3], s.arg_host, sizeof s.arg_host, text);
    // A UDP client's own port is left to the module.
    SetText(s.args[4], s.arg_local, sizeof s.arg_local, "0");
    for (int i = 1; i < 5; ++i)
        at_stack_data[i] = &s.args[i];
    s.read_index = s.recv_count = 0;
    BeginSocket(s, kEntryConnect, s.area, sizeof s.area);
}

void StartReceive(ModemSocketInfo& s)
{
    SocketArgs(s);
    SetText(s.args[1], s.arg_type, sizeof s.arg_type, "");
    static char count[] = "1500";
    // Slot 2 is replaced by the fixed request size "1500"; slots 3 and 4 receive the positions of
    // the count and the data in the answer.
    s.args[1] = {4, sizeof count, count, nullptr};
    g_pointer[2] = {};
    g_pointer[3] = {};
    at_stack_data[1] = &s.args[1];
    at_stack_data[2] = &g_pointer[2];
    at_stack_data[3] = &g_pointer[3];
    // Marked as receiving before the command runs; RunSocket moves it back to active when nothing
    // came.
    s.state = MSS_DATA;
    BeginSocket(s, kEntryReceive, s.area, sizeof s.area);
}

void StartAccept(ModemSocketInfo& s)
{
    SocketArgs(s);
    BeginSocket(s, kEntryAccept, at_status.buffer, sizeof at_status.buffer);
}

void StartSend(ModemSocketInfo& s)
{
    SocketArgs(s);
    char count[8];
    std::snprintf(count, sizeof count, "%u", s.pending);
    SetText(s.args[1], s.arg_port, sizeof s.arg_port, count);
    // Slot 3 is a pointer record of the pending bytes, sent from wherever tx_data points.
    s.args[2] = {s.pending, 0, nullptr, s.tx_data};
    at_stack_data[1] = &s.args[1];
    at_stack_data[2] = &s.args[2];
    at_status.flags_a |= AT_FA_SENDING;
    // Remembers how many bytes this command carries; the total is counted now and taken back by
    // Sent on failure.
    s.sent_index = s.pending;
    s.sent_total += s.pending;
    ModemTimer(&g_send_start, 0);
    BeginSocket(s, kEntrySend, at_status.buffer, sizeof at_status.buffer);
}

void StartClose(ModemSocketInfo& s)
{
    SocketArgs(s);
    BeginSocket(s, kEntryClose, at_status.buffer, sizeof at_status.buffer);
}

void Received(ModemSocketInfo& s)
{
    const AtArgRecord& count = g_pointer[2];
    const AtArgRecord& data = g_pointer[3];
    // Without an OK result or both positions, the receive leaves no data.
    if (at_status.result != AT_RES_OK || !count.ptr || !data.ptr)
        return;
    // The answer's data must lie inside the collected part of the socket's own area.
    const uint8_t* end = s.area + std::min<uint16_t>(at_status.count, sizeof s.area);
    if (data.ptr < s.area || data.ptr > end)
        return;
    uint32_t n = 0;
    for (const uint8_t* p = count.ptr; p < end && std::isdigit(*p) && n < 100000; ++p)
        n = n * 10 + static_cast<uint32_t>(*p - '0');
    // The count is read as decimal and capped at the bytes present: count 12 with 8 bytes after
    // the data position keeps 8.
    n = std::min<uint32_t>(n, static_cast<uint32_t>(end - data.ptr));
    s.recv_count = static_cast<uint16_t>(n);
    // The reader starts at the data's offset in the area.
    s.read_index = static_cast<uint16_t>(data.ptr - s.area);
    s.received_total += n;
    LogF("\nReceived Data:%d  total:%d  offset:%d \n", s.recv_count, s.received_total, s.read_index);
}

void Sent(ModemSocketInfo& s)
{
    at_status.flags_a &= static_cast<uint8_t>(~(AT_FA_PROMPT | AT_FA_SENDING));
    LogF("Data send time %d mS", (FPGA_GetFrt() - g_send_start) / 10);
    if (at_status.result != AT_RES_OK) {
        s.sent_total -= s.sent_index;  // goes out again with the next send
        s.sent_index = 0;
        return;
    }
    // Everything pending went: the buffer is empty again.
    if (s.sent_index >= s.pending) {
        s.pending = s.sent_index = 0;
        return;
    }
    // Bytes added while the command ran move to the front and wait for the next send.
    const uint16_t left = static_cast<uint16_t>(s.pending - s.sent_index);
    // Pending 30 with 20 sent moves the last 10 bytes to the start of tx.
    std::memmove(s.tx, s.tx + s.sent_index, left);
    s.pending = left;
    s.tx_data = s.tx;
    s.sent_index = 0;
}

// Continues the running command of socket s.
void RunSocket(ModemSocketInfo& s)
{
    AtEngineStatus& a = A();
    // The finished command's entry is kept before the state is reset to idle.
    const uint32_t state = a.state;
    int offset = 0;
    if (!Step(&offset))
        return;
    a.socket_id = 0;
    // The engine is idle before the switch, so the close case can start a new listen at once.
    a.state = Idle();
    switch (state) {
    case kEntryListen:
    case kEntryConnect:
        // MSS_DONE lets ParseSocketStatus take over this socket's state from the next status list.
        s.state = MSS_DONE;
        break;
    case kEntryReceive:
        Received(s);
        // A receive that yielded no bytes returns the socket to active.
        if (s.state == MSS_DATA && s.recv_count == 0)
            s.state = MSS_ACTIVE;
        break;
    case kEntrySend:
        Sent(s);
        break;
    case kEntryClose:
        // A closed client waits for the status list to free it; left in its connected state
        // it would be closed again on every pass until then.
        if (!(s.flags & MSF_CLIENT))
            StartListen(s);
        else
            s.state = MSS_DONE;
        break;
    default:
        break;
    }
}

void Activation()
{
    AtEngineStatus& a = A();
    // Without a valid signal the next command is held back; one already sent is followed to its
    // end.
    if (!SignalValid() && a.engine == AT_ENG_SEND)
        return;
    int offset = 0;
    if (!Step(&offset))
        return;
    LogF("Status:%d %d\n", a.result, offset);
    g_pos += offset;
    a.remaining = static_cast<uint8_t>(a.remaining > offset ? a.remaining - offset : 0);
    AtStart(g_answer, sizeof g_answer);
    // Continues while steps remain and the command gave a nonzero offset; a zero offset ends the
    // script early.
    if (a.remaining && offset)
        return;
    const int result = a.result;
    a.remaining = 0;
    a.state = Idle();
    if (a.failure & AT_FAIL_CONTEXT) {
        ModemReset();
        return;
    }
    if (result == AT_RES_OK) {
        // The address is parsed only to log it, as a number high byte first.
        unsigned o[4] = {};
        if (std::sscanf(a.ip, "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]) == 4) {
            const uint32_t v = (o[0] & 255) << 24 | (o[1] & 255) << 16 | (o[2] & 255) << 8 | (o[3] & 255);
            LogF("IP:%s %d\n", a.ip, static_cast<int>(v));
        }
    }
    // Any end without the context failure bit marks the context active.
    a.critical = 0;
    a.status |= AT_ST_CONTEXT;
}

void StartActivation()
{
    AtEngineStatus& a = A();
    ClearSlots();
    // The address text is cleared so an answer without one leaves it empty.
    std::memset(a.ip, 0, sizeof a.ip);
    g_ip = {0, sizeof a.ip, a.ip, nullptr};
    at_stack_data[0] = &g_ip;
    if (GsmRemoteAddress) {
        const uint32_t v = GsmRemoteAddress;
        char rule[64];
        // The mask of all ones limits the rule to exactly the configured address.
        std::snprintf(rule, sizeof rule, "AT#FRWL=1,\"%u.%u.%u.%u\",\"255.255.255.255\"", v >> 24, (v >> 16) & 255,
            (v >> 8) & 255, v & 255);
        SetText(g_rule, g_rule_text, sizeof g_rule_text, rule);
        at_stack_data[5] = &g_rule;
    }
    Begin(kEntryContext, kEntryContext, g_answer, sizeof g_answer);
    // The state becomes kEntryContext, so DataConnectionLoop routes the following passes to
    // Activation.
    a.remaining = kContextSteps;
}

void Poll()
{
    AtEngineStatus& a = A();
    // From idle the status command starts; in its own state it is continued below.
    if (a.state == AT_STATE_IDLE) {
        ClearSlots();
        g_status.length = 0;
        g_status_text[0] = 0;
        at_stack_data[0] = &g_status;
        Begin(kEntryStatus, kEntryStatus, g_answer, sizeof g_answer);
    }
    if (a.state == kEntryStatus) {
        int offset = 0;
        if (Step(&offset)) {
            a.state = Idle();
            a.request &= static_cast<uint8_t>(~AT_REQ_POLL);
            // Only an OK answer updates the sockets from the list.
            if (a.result == AT_RES_OK)
                ParseSocketStatus(g_status.text, g_status.length);
        }
    }
    // The mirror is rewritten on every call, whether or not the command ran.
    for (int i = 0; i < MODEM_SOCKETS; ++i) {
        const ModemSocketInfo& s = socket_info_st[i];
        Globalsocket_st[i] = {s.flags, s.state, {0, 0}, s.sent_total, s.received_total};
    }
}

void Watch()
{
    AtEngineStatus& a = A();
    if (a.state == AT_STATE_IDLE) {
        ClearSlots();
        at_stack_data[0] = &g_fields[0];
        at_stack_data[1] = &g_fields[1];
        Begin(kEntryWatch, kEntryWatch, a.buffer, sizeof a.buffer);
        // The watch sends nothing: the engine starts directly in the wait state with its timer
        // running from now.
        a.engine = AT_ENG_WAIT;
        a.timeout = 0;
        ModemTimer(&a.timer_start, 0);
    }
    int offset = 0;
    if (Step(&offset))
        a.state = Idle();
}

// ---- the programming link's socket ----

// Socket 1 carries the programming command protocol. The modem's listener is open to whoever
// reaches the module, so a client is taken only once it answered the challenge every
// programming link puts: link-header messages (kind 0x20 for the challenge, 0x40 with the
// answer in the key word) come first, plain command-protocol bytes after the acceptance.
constexpr int kProgSocket = 1;
// authorised lets received bytes through; challenged and expected hold the one open challenge;
// head collects a header of bytes, have counting them.
struct ProgrammingGate {
    bool authorised;
    bool challenged;
    uint32_t expected;
    uint8_t head[tvcan::HEADER];
    uint8_t have;
};
// Reset to all false and zero by Gate whenever socket 1 is not connected, and by Cellular_PowerUp.
ProgrammingGate g_gate;

void GateReply(const uint8_t* request, uint16_t status, uint32_t key)
{
    uint8_t msg[tvcan::HEADER] = {};
    // The reply carries the given key, the lower of the request's version and VERSION_MAX, the
    // request's four echo bytes and the status as its kind, then the clock stamp.
    PutLe32(msg + tvcan::KEY, key);
    PutLe16(msg + tvcan::VERSION, std::min<uint16_t>(GetLe16(request + tvcan::VERSION), tvcan::VERSION_MAX));
    std::memcpy(msg + tvcan::ECHO1, request + tvcan::ECHO1, 4);
    PutLe16(msg + tvcan::KIND, status);
    TvcanStampClock(msg);
    // Copied into the socket's own buffer, as the header is a local array.
    ModemDataSend(kProgSocket, msg, sizeof msg, 1);
}

void GateRequest(ProgrammingGate& g)
{
    const uint16_t kind = GetLe16(g.head + tvcan::KIND);
    const uint32_t key = GetLe32(g.head + tvcan::KEY);
    if (kind == tvcan::KIND_CHALLENGE) {
        // A new challenge replaces any open one and its expected answer.
        g.expected = TvcanExpectedAnswer();
        g.challenged = true;
        GateReply(g.head, tvcan::KIND_CHALLENGE, TvcanChallengeOf(g.expected));
        return;
    }
    // One answer per challenge, and none without one; anything else before it is refused.
    const bool right = kind == tvcan::KIND_ANSWER && g.challenged && key == g.expected;
    // Right or wrong, the challenge is spent: a further try needs a new one.
    g.challenged = false;
    g.expected = 0;
    g.authorised = right;
    GateReply(g.head, right ? tvcan::ST_OK : tvcan::ST_REFUSED, key);
    if (!right)
        Log("Programming link over the modem: challenge not answered\n");
}

// Takes the received bytes of socket 1 as the challenge's messages until the client is
// authorised; what follows the acceptance stays for the command protocol. A new connection
// starts unauthorised.
void Gate()
{
    ProgrammingGate& g = g_gate;
    ModemSocketInfo& s = socket_info_st[kProgSocket];
    // A dropped connection forgets the authorisation and any partial header.
    if (!Connected(s)) {
        g = ProgrammingGate {};
        return;
    }
    // Bytes are consumed from the socket's area as they are gathered; once authorised the loop
    // stops and the bytes after the acceptance stay unread for the command protocol.
    while (!g.authorised && s.recv_count && s.read_index < sizeof s.area) {
        g.head[g.have++] = s.area[s.read_index++];
        --s.recv_count;
        if (g.have == sizeof g.head) {
            g.have = 0;
            GateRequest(g);
        }
    }
}

void Running()
{
    AtEngineStatus& a = A();
    // Once a second the poll is asked for while the signal is valid, and every tenth second the
    // cyclic status.
    if (ModemTimer(&a.second_start, kSecond)) {
        ModemTimer(&a.second_start, 0);
        if (++a.seconds >= 10) {
            a.request |= AT_REQ_CYCLIC;
            a.seconds = 0;
        }
        if (SignalValid())
            a.request |= AT_REQ_POLL;
    }
    // An external modem's script has no socket commands: it keeps its signal only.
    if (g_external) {
        if ((a.request & AT_REQ_CYCLIC) && (a.state == AT_STATE_IDLE || a.state == kEntrySignal))
            Cyclic();
        return;
    }
    // The programming tool's socket, as the GSM configuration describes it: a listener on its
    // local port, or a client of the tool's address. Asked again whenever it is free.
    if (GSMGPRSInfo.marker == GSM_CONFIG_MARKER && tolvex_sock_conn_info.port)
        ModemDataConnRequest(&tolvex_sock_conn_info);
    Gate();
    bool used = false;
    // Every socket in use gets its turn; a socket starts a command only from idle, so the first to
    // do so holds the engine for the pass.
    for (int n = 0; n < MODEM_SOCKETS; ++n) {
        if (socket_info_st[n].state != MSS_FREE) {
            used = true;
            DataConnectionLoop(n);
        }
    }
    // A running monitor command finishes before anything else runs.
    if (a.state == kEntryMonitor) {
        Cyclic();
        return;
    }
    if (!used) {
        // With no socket in use there is nothing to poll.
        a.request &= static_cast<uint8_t>(~AT_REQ_POLL);
        if ((a.request & AT_REQ_CYCLIC) && a.state == AT_STATE_IDLE)
            Cyclic();
        return;
    }
    // Order of the rest: the status poll first, then the cyclic status, and the watch only when
    // neither is due.
    if ((a.request & AT_REQ_POLL) && (a.state == AT_STATE_IDLE || a.state == kEntryStatus)) {
        Poll();
        return;
    }
    if ((a.request & AT_REQ_CYCLIC) && a.state == AT_STATE_IDLE)
        Cyclic();
    else if (a.state == AT_STATE_IDLE || a.state == AT_STATE_WATCH)
        Watch();
}

void OpenPort()
{
    AtEngineStatus& a = A();
    a.port = CELLULAR_PORT;
    const VcommDriver& d = Vcomm_Drv[CELLULAR_PORT];
    // Reopened only when the driver's current baud differs from the wanted mode, flushing any
    // stale input; with no open mode the port is left alone.
    if (d.OpenMode && d.OpenMode->baud != kCellularMode[0]) {
        d.Open(CELLULAR_PORT, kCellularMode);
        d.FlushRx(CELLULAR_PORT);
    }
}

// The messaging table's external modem, on a user port that is there.
void OpenExternalPort()
{
    AtEngineStatus& a = A();
    a.port = ATPort;
    const VcommDriver& d = Vcomm_Drv[ATPort];
    // The same for the external modem's port, with the user port configuration.
    if (d.OpenMode && d.OpenMode->baud != ComportCfg[0]) {
        d.Open(ATPort, ComportCfg);
        d.FlushRx(ATPort);
    }
    // Asked every pass: leaving run gives the programming port back to its protocol.
    if (ExternalModemOnProgrammingPort())
        Cmd_Override = 1;
}

bool PortInstalled()
{
    // A driver with a receive check counts as installed.
    return CELLULAR_PORT < static_cast<int>(std::size(Vcomm_Drv)) && Vcomm_Drv[CELLULAR_PORT].CheckRx;
}

// The option's UART becomes port 2 once slot 1 reports the option, on a board that wires it;
// the port is never touched otherwise.
bool g_port_tried = false;
void InstallPort()
{
    // Tried once per power-up; Cellular_PowerUp clears g_port_tried.
    if (PortInstalled() || g_port_tried)
        return;
    g_port_tried = true;
    if (Board_CellularPort())
        SCI2_Init(CELLULAR_PORT);
}

}  // namespace

bool CellularOptionFitted()
{
    // The fitted option is known from slot 1's identifier alone.
    return std::find(std::begin(kCellularIds), std::end(kCellularIds), io_init[1]) != std::end(kCellularIds);
}

bool ExternalModemOnProgrammingPort() { return !CellularOptionFitted() && ATPort == ProgrammingPort; }

int ModemChoice()
{
    const bool sms = SmsState().magic == SMS_MAGIC_VALID;
    if (CellularOptionFitted())
        return GsmConfigMarker == GSM_CONFIG_MARKER || sms ? MODEM_OPTION : MODEM_NONE;
    // An external modem needs a valid SMS table, the external flag, no download in progress and an
    // installed driver on its port.
    if (!sms || !(GSMGPRSInfo.flags_b & GSM_B_EXTERNAL) || Cmd_Downloading)
        return MODEM_NONE;
    if (ATPort >= SCI_PORTS || !Vcomm_Drv[ATPort].CheckRx)
        return MODEM_NONE;
    return MODEM_EXTERNAL;
}

uint8_t SignalFromPower(int dbm)
{
    // Even offsets from -113 up to -51 dBm map exactly: -113 gives 0, -85 gives 14, -51 gives 31.
    // Other values fall into bands: below -113 gives 1, up to -95 gives 5 (-100 gives 5), up to
    // -75 gives 12, anything higher 25.
    if ((dbm + 113) % 2 == 0 && dbm >= -113 && dbm <= -113 + 2 * 31)
        return static_cast<uint8_t>((dbm + 113) / 2);
    if (dbm < -113)
        return 1;
    if (dbm <= -95)
        return 5;
    if (dbm <= -75)
        return 12;
    return 25;
}

void ModemSocketsReset()
{
    for (ModemSocketInfo& s : socket_info_st) {
        // Byte totals survive a reset; everything else goes back to its zero state.
        const uint32_t sent = s.sent_total, received = s.received_total;
        s = ModemSocketInfo {};
        s.sent_total = sent;
        s.received_total = received;
    }
    for (int i = 0; i < MODEM_SOCKETS; ++i)
        Globalsocket_st[i] = {0, 0, {0, 0}, socket_info_st[i].sent_total, socket_info_st[i].received_total};
}

void ModemSocketFailed(uint8_t socket_id, uint8_t flag)
{
    // An id outside 1 to MODEM_SOCKETS is ignored.
    if (ModemSocketInfo* s = ById(socket_id))
        s->flags |= flag;
}

void ParseSocketStatus(const char* text, uint16_t length)
{
    // Texts of 55 characters or fewer are ignored whole.
    if (length <= 55)
        return;
    const char* p = text;
    const char* end = text + length;
    // One line per entry and at most MODEM_SOCKETS lines, including lines that are skipped.
    for (int entry = 0; entry < MODEM_SOCKETS && p < end; ++entry) {
        const char* line_end = std::find(p, end, '\n');
        const char* q = p;
        p = line_end == end ? end : line_end + 1;
        static constexpr char kTag[] = "#SS:";
        while (q < line_end && (*q == ' ' || *q == '\r'))
            ++q;
        if (line_end - q >= 4 && std::memcmp(q, kTag, 4) == 0)
            q += 4;
        while (q < line_end && *q == ' ')
            ++q;
        // An entry must read "id,state" with a one-digit id from 1 to 9: "#SS: 2,1,..." makes
        // socket 2 active.
        if (line_end - q < 3 || q[0] < '1' || q[0] > '9' || q[1] != ','
            || !std::isdigit(static_cast<unsigned char>(q[2])))
            continue;
        ModemSocketInfo* s = ById(static_cast<uint8_t>(q[0] - '0'));
        if (!s)
            continue;
        // Sockets whose own open or listen command has not yet run keep their state.
        if (s->state < MSS_DONE)
            continue;
        switch (q[2]) {
        case '0':
            // A listener that had accepted a connection (it holds a host) is requested again, so
            // the cycle starts a new listen.
            s->state = MSS_FREE;
            if (!(s->flags & MSF_CLIENT) && (s->flags & MSF_OPEN) && s->host_length) {
                s->host_length = 0;
                s->host[0] = 0;
                s->state = MSS_REQUESTED;  // listens again from the cycle
            }
            break;
        case '1':
            s->state = MSS_ACTIVE;
            break;
        case '2':
            s->state = MSS_IDLE;
            break;
        case '4':
            // Listening again: the address of a connection it had belongs to no one now, and
            // must not keep the next incoming connection from being accepted.
            s->state = MSS_LISTENING;
            if (!(s->flags & MSF_CLIENT)) {
                s->host_length = 0;
                s->host[0] = 0;
            }
            break;
        case '3':
            // Data is waiting: it is received now only when nothing is unread and the engine is
            // idle; otherwise the list is asked for again.
            if (s->recv_count || at_status.state != AT_STATE_IDLE)
                at_status.request |= AT_REQ_POLL;
            else
                StartReceive(*s);
            break;
        case '5': {
            // A connection already being accepted keeps its address; one that follows a closed
            // connection between two polls replaces that connection's.
            const bool known = s->state == MSS_INCOMING && s->host_length;
            s->state = MSS_INCOMING;
            if (known)
                break;
            // Fields 5 and 6: the remote address and port.
            const char* f = q;
            for (int k = 1; k < 5 && f; ++k) {
                f = std::find(f, line_end, ',');
                f = f == line_end ? nullptr : f + 1;
            }
            if (!f)
                break;
            const char* comma = std::find(f, line_end, ',');
            // The host is cut to fit its array with its NUL.
            const size_t an = std::min<size_t>(static_cast<size_t>(comma - f), sizeof s->host - 1);
            std::memcpy(s->host, f, an);
            s->host[an] = 0;
            s->host_length = static_cast<uint16_t>(an);
            size_t pn = 0;
            // The port keeps digits only, up to the text's size less one.
            if (comma != line_end)
                for (const char* r = comma + 1; r < line_end && pn + 1 < sizeof s->remote_port_text
                     && std::isdigit(static_cast<unsigned char>(*r));
                     ++r)
                    s->remote_port_text[pn++] = *r;
            s->remote_port_text[pn] = 0;
            LogF("Socket Accept %d IP %s,Port %s\n", s->id, s->host, s->remote_port_text);
            // The accept command starts only from idle; otherwise the next poll retries it.
            if (at_status.state == AT_STATE_IDLE)
                StartAccept(*s);
            else
                at_status.request |= AT_REQ_POLL;
            break;
        }
        default:
            break;
        }
    }
}

void DataConnectionLoop(int n)
{
    AtEngineStatus& a = A();
    ModemSocketInfo& s = socket_info_st[n];
    // The data context is started the first time a socket finds the engine idle with a valid
    // signal.
    if (a.state == AT_STATE_IDLE && SignalValid() && !(a.status & AT_ST_CONTEXT))
        StartActivation();
    // While the context script runs, every socket's turn continues it and nothing else.
    if (a.state == kEntryContext) {
        Activation();
        return;
    }
    // A socket command in progress is continued only by its own socket.
    if (a.socket_id) {
        if (a.socket_id == s.id)
            RunSocket(s);
        return;
    }
    if (!SignalValid() || a.state != AT_STATE_IDLE || !(a.status & AT_ST_CONTEXT))
        return;
    if (s.state == MSS_REQUESTED) {
        if (s.flags & MSF_CLIENT) {
            StartConnect(s);
            // Marked issued only if pacing let the connect start; otherwise it stays requested and
            // is tried again.
            if (a.socket_id == s.id)
                s.state = MSS_ISSUED;
        } else {
            s.state = MSS_ISSUED;
            StartListen(s);
        }
    } else if (s.state > MSS_INCOMING && s.pending) {
        StartSend(s);
    } else if (!(s.flags & MSF_OPEN) && s.state >= MSS_LISTENING) {
        StartClose(s);
    }
}

bool ModemSmsListFull() { return g_list_full; }

// True while the list command runs, in either modem's script.
bool ModemListingSms() { return at_status.state == static_cast<uint32_t>(g_external ? kExtSmsList : kEntrySmsList); }

void ModemCycle()
{
    AtEngineStatus& a = A();
    const int choice = ModemChoice();
    if (choice == MODEM_NONE)
        return;
    if (choice == MODEM_EXTERNAL) {
        // The port is shared with the user program's modem instructions and the e-mail client
        // through the GSM manager: while one of them holds the modem, its dialogue or call owns
        // the line and no command of ours may cut into it.
        const uint8_t owner = GSMGPRSInfo.owner;
        // Owner 0 is no holder; only the SMS owner leaves the line to this cycle.
        if (owner != 0 && owner != GSM_USER_SMS)
            return;
        g_external = true;
        OpenExternalPort();
    } else {
        g_external = false;
        InstallPort();
        if (!PortInstalled())
            return;
        OpenPort();
    }
    // The option's module is powered with the controller, an external modem is there with its
    // table: after power-up, and again after every modem reset, its initialisation is due.
    TelitPowerON = 1;
    // State 0 is both power-up and the state a reset or an unready Idle() leaves.
    if (a.state == 0) {
        Init();
        return;
    }
    if (a.state == kEntryIdentity) {
        Identity();
        return;
    }
    Running();
}

int ModemDataConnRequest(const ModemConnRequest* request)
{
    // Returns 0 only for a connected socket; a bad request gives 1.
    if (!request || request->index >= MODEM_SOCKETS)
        return 1;
    ModemSocketInfo& s = socket_info_st[request->index];
    // Before initialisation nothing is claimed.
    if (!(at_status.status & AT_ST_READY))
        return Connected(s) ? 0 : 1;
    if (s.state == MSS_FREE) {
        s.id = static_cast<uint8_t>(request->index + 1);
        // Only the UDP and client flags are taken from the request; the socket starts open.
        s.flags = static_cast<uint8_t>((request->flags & (MSF_UDP | MSF_CLIENT)) | MSF_OPEN);
        s.remote_port = request->port;
        s.remote_address = request->address;
        s.host_length = 0;
        s.host[0] = 0;
        s.pending = s.recv_count = s.read_index = s.sent_index = 0;
        const size_t hn = strnlen(request->host, sizeof request->host);
        if ((s.flags & MSF_CLIENT) && hn) {
            const char* h = request->host;
            size_t len = hn;
            // One leading and one trailing quote are stripped: "\"example.org\"" keeps
            // example.org.
            if (*h == '"') {
                ++h;
                --len;
            }
            if (len && h[len - 1] == '"')
                --len;
            len = std::min(len, sizeof s.host - 1);
            std::memcpy(s.host, h, len);
            s.host[len] = 0;
            s.host_length = static_cast<uint16_t>(len);
        }
        s.state = MSS_REQUESTED;
    }
    // Without a context, activation starts now rather than on the next cycle.
    if (!(at_status.status & AT_ST_CONTEXT))
        DataConnectionLoop(request->index);
    return Connected(s) ? 0 : 1;
}

int ModemDataDisConnRequest(int n)
{
    if (n < 0 || n >= MODEM_SOCKETS)
        return 0;
    ModemSocketInfo& s = socket_info_st[n];
    // Clearing the open flag lets DataConnectionLoop close the socket; returns 1 while it is still
    // not free.
    if (s.state != MSS_FREE)
        s.flags &= static_cast<uint8_t>(~MSF_OPEN);
    return s.state != MSS_FREE;
}

int ModemCheckRecv(int n)
{
    if (n < 0 || n >= MODEM_SOCKETS)
        return 0;
    ModemSocketInfo& s = socket_info_st[n];
    if (s.recv_count)
        return 1;
    // Only socket index 0: once drained, a nonzero read position is reported as 255 and reset, so
    // this is seen once.
    if (n == 0 && s.read_index) {
        s.read_index = 0;
        return 255;
    }
    return 0;
}

int ModemDataRecv(int n)
{
    if (n < 0 || n >= MODEM_SOCKETS)
        return 0;
    ModemSocketInfo& s = socket_info_st[n];
    // Returns 0 both when nothing is unread and for a zero byte; ModemCheckRecv tells them apart.
    if (!s.recv_count || s.read_index >= sizeof s.area)
        return 0;
    --s.recv_count;
    return s.area[s.read_index++];
}

int ModemDataSend(int n, const uint8_t* data, uint32_t length, int copy)
{
    if (n < 0 || n >= MODEM_SOCKETS)
        return 1;
    ModemSocketInfo& s = socket_info_st[n];
    if (!Connected(s))
        return 1;
    // Appending is allowed only into the socket's own buffer, never behind caller memory being
    // sent.
    const bool own = s.pending == 0 || s.tx_data == s.tx;
    if (copy && own && s.pending + length <= MODEM_SOCK_TX_MAX) {
        std::memcpy(s.tx + s.pending, data, length);
        s.pending = static_cast<uint16_t>(s.pending + length);
        s.tx_data = s.tx;
        s.flags &= static_cast<uint8_t>(~MSF_SEND_REFUSED);
        g_overflow_logged[n] = false;
        return 0;
    }
    // With nothing pending the caller's bytes are sent in place, from the caller's memory, until
    // Sent clears them.
    if (s.pending == 0 && length <= 0xFFFF) {
        s.tx_data = data;
        s.pending = static_cast<uint16_t>(length);
        s.flags &= static_cast<uint8_t>(~MSF_SEND_REFUSED);
        g_overflow_logged[n] = false;
        return 0;
    }
    // Refused: the flag stays set and one log line is written until a later send is accepted.
    s.flags |= MSF_SEND_REFUSED;
    if (!g_overflow_logged[n]) {
        Log("Socket Send ERROR,buffer overflow condition\n");
        g_overflow_logged[n] = true;
    }
    return 1;
}

namespace {
// The user port allowed to use each socket, -1 for none.
int g_user_port[MODEM_SOCKETS] = {-1, -1, -1, -1, -1, -1};
}  // namespace

void ModemSocketUser(int n, int port)
{
    if (n >= 0 && n < MODEM_SOCKETS)
        g_user_port[n] = port;
}

int IsModemSocketActive(int port, int n)
{
    if (n < 0 || n >= MODEM_SOCKETS || !CellularOptionFitted() || !PortInstalled())
        return 1;
    // The option's modem is on port 2, which no programming protocol runs on: socket 1 belongs
    // to the programming port's protocol wherever that runs, once its client is authorised.
    if (n == kProgSocket) {
        // Socket index 1 serves the modem's port and the programming port, and only once the gate
        // authorised its client.
        if (port != at_status.port && port != static_cast<int>(ProgrammingPort))
            return 1;
        if (!g_gate.authorised)
            return 1;
    } else if (port != at_status.port && port != g_user_port[n]) {
        return 1;
    }
    // 0 means the port may use socket n and it is connected; 1 otherwise.
    return Connected(socket_info_st[n]) ? 0 : 1;
}

int SendSMSTelit(const AtArgRecord* number, const AtArgRecord* text)
{
    AtEngineStatus& a = A();
    const int entry = g_external ? kExtSmsSend : kEntrySmsSend;
    // The running send is continued; once done the result is mapped: 2 time-out, 3 error, 1 any
    // other result.
    if (a.state == static_cast<uint32_t>(entry)) {
        int offset = 0;
        if (!Step(&offset))
            return 0;
        LogF("SMS Status:%d,%d\n", a.result, a.engine);
        const int result = a.result;
        a.state = g_external ? AT_STATE_IDLE : Idle();
        a.request ^= AT_REQ_CYCLIC;
        a.flags_a &= static_cast<uint8_t>(~(AT_FA_PROMPT | AT_FA_SENDING));
        const uint8_t ctrl_z = 0x1A;
        // A Ctrl-Z byte goes out after every finished send, whatever its result.
        Send_AT_Command(1, &ctrl_z);
        return result == AT_RES_TIMEOUT ? 2 : result == AT_RES_ERROR ? 3 : 1;
    }
    // Returns 0 while paced, busy or refused: the caller asks again on a later pass.
    if (g_sms_paced && !ModemTimer(&g_sms_start, 5 * kSecond))
        return 0;
    // An external modem's own signal is not the option's: only the option asks for it here.
    if ((!g_external && (!CheckInit() || !SignalValid())) || a.state != AT_STATE_IDLE || !number || !text)
        return 0;
    g_sms_paced = true;
    ModemTimer(&g_sms_start, 0);
    ClearSlots();
    // The caller's records are read by the engine until the send ends, so they must stay valid
    // that long.
    at_stack_data[0] = const_cast<AtArgRecord*>(number);
    at_stack_data[1] = const_cast<AtArgRecord*>(text);
    a.flags_a |= AT_FA_SENDING;
    Begin(static_cast<uint32_t>(entry), entry, a.buffer, sizeof a.buffer, g_external ? at_cmd_ext : at_cmd);
    return 0;
}

int ReceiveSMS(uint8_t* buffer, uint16_t capacity, uint16_t* offset)
{
    AtEngineStatus& a = A();
    // The buffer needs room for the two count bytes and at least one answer byte.
    if (!buffer || capacity < 3)
        return 1;
    const int entry = g_external ? kExtSmsList : kEntrySmsList;
    if (a.state == static_cast<uint32_t>(entry)) {
        int step_offset = 0;
        if (!Step(&step_offset))
            return 1;
        a.state = Idle();
        g_list_full = a.truncated;
        // The first two bytes hold the answer's length, low byte first.
        buffer[0] = static_cast<uint8_t>(a.count);
        buffer[1] = static_cast<uint8_t>(a.count >> 8);
        const AtArgRecord& p = g_pointer[0];
        if (a.result != AT_RES_OK || !p.ptr)
            return 1;
        if (offset)
            *offset = static_cast<uint16_t>(p.ptr - (buffer + 2));
        return 0;
    }
    if ((!g_external && (!CheckInit() || !SignalValid())) || a.state != AT_STATE_IDLE)
        return 1;
    ClearSlots();
    g_pointer[0] = {};
    at_stack_data[0] = &g_pointer[0];
    Begin(static_cast<uint32_t>(entry), entry, buffer + 2,
        static_cast<uint16_t>(std::min<uint32_t>(capacity - 2u, 1024)), g_external ? at_cmd_ext : at_cmd);
    // A store whose list is longer than the buffer still gives its first messages, which once
    // deleted make room for the rest; cut off, the list would be refused for ever.
    a.keep_beginning = 1;
    // Returns 1 until the list is done; 0 only with an OK list and its pointer.
    return 1;
}

int DeleteSMS(const AtArgRecord* index)
{
    AtEngineStatus& a = A();
    if (a.state == kEntrySmsDelete) {
        int offset = 0;
        if (!Step(&offset))
            return 1;
        // The script expects a text the modem's "OK" does not hold: the command is done
        // whatever its result.
        a.state = Idle();
        return 0;
    }
    // Returns 1 while not started or running; the index record must stay valid until the delete
    // ends.
    if (!CheckInit() || a.state != AT_STATE_IDLE || !index)
        return 1;
    ClearSlots();
    at_stack_data[0] = const_cast<AtArgRecord*>(index);
    Begin(kEntrySmsDelete, kEntrySmsDelete, a.buffer, sizeof a.buffer);
    return 1;
}

void Cellular_PowerUp()
{
    // Sockets, the mirror and this file's state go back to power-up values; at_status itself is
    // not touched here.
    for (ModemSocketInfo& s : socket_info_st)
        s = {};
    for (GlobalSocketState& s : Globalsocket_st)
        s = {};
    GsmConfigMarker = GsmRemoteAddress = 0;
    g_external = false;
    g_script = at_cmd;
    g_pos = 0;
    std::memset(g_answer, 0, sizeof g_answer);
    g_delay_start = g_delay = g_connect_start = g_sms_start = g_send_start = 0;
    g_connect_paced = g_sms_paced = false;
    for (bool& b : g_overflow_logged)
        b = false;
    g_gate = {};
    g_port_tried = false;
    for (int& p : g_user_port)
        p = -1;
}
