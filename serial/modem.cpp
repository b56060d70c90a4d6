#include "serial/modem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/ioapi.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "serial/cellular.h"
#include "serial/gsm.h"
#include "serial/modbus.h"

// ---- the dial-up dialogue ----

ModemPortRecord modem[2];
uint8_t GsmModem = 0;

namespace {

// States of a kind: 0 idle, 1 hanging up, 2 waiting before the escape, 3 escape sent, 4 set-up
// sent, 5 command due, 6 command sent, 7 failed, 8 up.
constexpr uint8_t kIdle = 0, kHangingUp = 1, kStarted = 2, kEscaped = 3, kSetUp = 4, kCommandDue = 5,
                  kCommandSent = 6, kFailed = 7, kUp = 8;

// Timer durations in 100-us ticks.
constexpr uint32_t kStartDelay = 11000, kEscapeGuard = 15000, kSetUpWait = 100000, kCommandWait = 1200000,
                   kRingWait = 300000, kLostWait = 100000, kHangUp = 2500;
constexpr const char* kSetUpCommand = "ATE0S0=0Q0V0X0&C1&D2";
constexpr uint16_t kRegisterText = 1024;  // a length from here on names the register holding the text
constexpr size_t kDialDigits = 36, kGsmDialDigits = 22;
constexpr uint16_t kListenPort = 1001;

uint32_t g_gprs_idle_start = 0, g_gprs_idle_duration = 0;

uint16_t Status(const ModemRequest& r) { return r.status ? GetLe16(r.status) : MODEM_ST_STOPPED; }
void SetStatus(const ModemRequest& r, uint16_t v)
{
    if (r.status)
        PutLe16(r.status, v);
}

bool InternalModule() { return CellularOptionFitted(); }

// The user ports' drivers have no carrier line (their GetDCD always reads 0): a connection is kept
// until the user hangs up, since nothing there can tell that the carrier went.
constexpr bool kUserPortsHaveCarrier = false;
bool CarrierLost(int port) { return kUserPortsHaveCarrier && Vcomm_Drv[port].GetDCD(port) == 0; }

void Send(int port, const char* text)
{
    const VcommDriver& d = Vcomm_Drv[port];
    for (const char* c = text; *c; ++c)
        d.PutTx(port, static_cast<uint8_t>(*c));
    d.RtuTx(port);
}

void SendCommand(int port, ModemPortRecord& m)
{
    Send(port, m.command);
    Send(port, "\r");
    m.line_index = 0;
}

uint16_t Le(const uint8_t* data, int at) { return GetLe16(data + at); }

// The text of a request's data: inline after its length word, or (ladder dial requests) in the
// register named by a length of 1024 or more, cut at a NUL, '.' or space (only at a NUL when
// whole: a cellular modem's dial text holds addresses).
size_t DialText(const ModemPortRecord& m, int kind, bool ladder, char* out, size_t max, bool whole = false)
{
    const uint8_t* data = m.data[kind];
    const int at = kind == MODEM_KIND_DIAL ? 2 : 0;
    const uint16_t length = Le(data, at);
    const uint8_t* text = data + at + 2;
    size_t n = 0;
    if (ladder && kind == MODEM_KIND_DIAL && length >= kRegisterText) {
        const uint8_t* p = PlcReg_Ptr(length, 8);
        const size_t room = p ? static_cast<size_t>(plc_reg + PLC_REG_SIZE - p) : 0;
        while (n < room && n < max && p[n] && (whole || (p[n] != '.' && p[n] != ' '))) {
            out[n] = static_cast<char>(p[n]);
            ++n;
        }
        return n;
    }
    n = std::min<size_t>({length, max, MODEM_DATA_MAX - at - 2u});
    // A block's length of exactly 10 is a text that ends at its NUL.
    if (!ladder && length == 10)
        n = strnlen(reinterpret_cast<const char*>(text), n);
    std::memcpy(out, text, n);
    return n;
}

void BuildCommand(int port, ModemPortRecord& m, int kind, bool ladder)
{
    char* c = m.command;
    const size_t room = sizeof m.command - 1;
    size_t n = 0;
    switch (kind) {
    case MODEM_KIND_INIT:
        n = static_cast<size_t>(std::snprintf(c, room, "AT"));
        n += DialText(m, kind, ladder, c + n, room - n);
        break;
    case MODEM_KIND_DIAL: {
        const bool pulse = Le(m.data[kind], 0) & 1;
        n = static_cast<size_t>(std::snprintf(c, room, "ATD%c", pulse ? 'P' : 'T'));
        const size_t max = GsmModemConfigured(port) ? kGsmDialDigits : kDialDigits;
        n += DialText(m, kind, ladder, c + n, std::min(room - n, max));
        break;
    }
    default:
        n = static_cast<size_t>(std::snprintf(c, room, "ATS0=%s", BinToDec(m.data[kind][0])));
        break;
    }
    c[std::min(n, room)] = 0;
}

uint16_t ResultToBin(const ModemPortRecord& m)
{
    const char* line = m.line;
    if (GsmModem) {
        static constexpr struct {
            const char* text;
            uint16_t code;
        } kVerbal[] = {{"OK", 0}, {"ERROR", 4}, {"CONNECT", 1}, {"NO CARRIER", 3}, {"RING", 2}, {"LISTEN", 6}, {"AT-Command", 4}};
        for (const auto& v : kVerbal)
            if (std::strstr(line, v.text))
                return v.code;
        return MODEM_ST_IN_PROGRESS;
    }
    if (std::strcmp(line, m.command) == 0)
        return MODEM_ST_IN_PROGRESS;  // the echo of what was sent
    if (std::strcmp(line, "OK") == 0)
        return MODEM_RC_OK;
    char* end = nullptr;
    const unsigned long v = std::strtoul(line, &end, 10);
    if (end == line || *end || line[0] == '-' || line[0] == '+')
        return MODEM_RC_ERROR;
    return v > 4 ? MODEM_RC_CONNECT : static_cast<uint16_t>(v);
}

// The failed state: an outcome other than no carrier or a time-out reads as an error.
int Failed(const ModemRequest& rq)
{
    const uint16_t s = Status(rq);
    if (s != MODEM_RC_NO_CARRIER && s != MODEM_ST_TIMEOUT)
        SetStatus(rq, MODEM_RC_ERROR);
    return 0;
}

void CommandAnswer(int port, ModemPortRecord& m, int kind, ModemRequest& rq)
{
    const uint16_t r = GetResult(port);
    if (r == MODEM_ST_IN_PROGRESS)
        return;
    SetStatus(rq, r);
    if (r == MODEM_ST_TIMEOUT) {
        m.states[kind] = kFailed;
        return;
    }
    switch (kind) {
    case MODEM_KIND_INIT:
        m.states[kind] = r == MODEM_RC_OK ? kUp : kFailed;
        break;
    case MODEM_KIND_DIAL:
        if (r == MODEM_RC_CONNECT) {
            m.connected = 1;
            m.states[kind] = kUp;
        } else {
            m.states[kind] = kFailed;
        }
        break;
    default:
        if (r == MODEM_RC_OK) {
            m.timer_duration = 0;
            m.states[kind] = kUp;
        } else {
            m.states[kind] = kFailed;
        }
        break;
    }
}

int Up(int port, ModemPortRecord& m, int kind, ModemRequest& rq)
{
    const VcommDriver& d = Vcomm_Drv[port];
    switch (kind) {
    case MODEM_KIND_INIT:
        return 1;
    case MODEM_KIND_DIAL:
        if (!m.connected) {
            d.FlushRx(port);
            m.states[kind] = kFailed;
            return 0;
        }
        if (CarrierLost(port)) {
            d.Enable(port, 0);
            m.connected = 0;
            ModemTimer(&m, kLostWait);
            return 0;
        }
        return 1;
    default:
        if (!m.connected) {
            const uint16_t r = GetResult(port);
            if (r == MODEM_RC_RING) {
                SetStatus(rq, MODEM_RC_RING);
                ModemTimer(&m, kRingWait);
            } else if (r == MODEM_RC_CONNECT) {
                SetStatus(rq, MODEM_RC_CONNECT);
                m.connected = 1;
            } else if (r != MODEM_ST_IN_PROGRESS) {
                SetStatus(rq, MODEM_RC_NO_CARRIER);
                m.timer_duration = 0;
                d.FlushRx(port);
            }
            d.Enable(port, 1);
            return m.connected;
        }
        if (CarrierLost(port)) {
            d.Enable(port, 0);
            m.connected = 0;
            SetStatus(rq, MODEM_RC_NO_CARRIER);
            ModemTimer(&m, kLostWait);
            return 0;
        }
        return 1;
    }
}

// Kinds 1 and 2 on an internal cellular module: a connection of modem socket 0 instead of a call.
int SocketStep(int port, ModemPortRecord& m, int kind, ModemRequest& rq, bool ladder)
{
    if (m.states[kind] == kStarted) {
        char text[MODEM_TEXT_MAX];
        const size_t n = DialText(m, kind, ladder, text, sizeof text);
        ModemParseConnRequest(text, static_cast<uint16_t>(n), kind == MODEM_KIND_DIAL ? Le(m.data[kind], 0) : 0, &m.conn);
        ModemSocketUser(m.conn.index, port);
        MOD_TCPInit(1, port);
        m.states[kind] = kUp;
    }
    if (ModemDataConnRequest(&m.conn) == 0) {
        SetStatus(rq, MODEM_RC_CONNECT);
        m.connected = 1;
        return 1;
    }
    SetStatus(rq, Globalsocket_st[0].state == MODEM_SOCK_LISTENING ? MODEM_RC_LISTEN : MODEM_ST_IN_PROGRESS);
    return 0;
}

// ---- an external cellular modem, arbitrated by the GSM manager ----

// A connection without received data for this long is ended (100-us ticks: 15 min).
constexpr uint32_t kGprsIdle = 9000000;

bool Cellular(int port) { return !InternalModule() && GsmModemConfigured(port); }

// The modem claimed for the user program (user 1 of the GSM manager); false ends this pass: the
// modem is another user's, or the owner's poll had news for the status word.
bool GsmClaim(int port, ModemRequest& rq)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    if (!GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 0)) {
        GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 2);
        const int owner = GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 1);
        SetStatus(rq, owner == GSM_USER_LINK ? MODEM_ST_IN_PROGRESS : static_cast<uint16_t>(owner));
        return false;
    }
    g.flags_c |= GSM_C_CLAIM;
    switch (GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 3)) {
    case 1:
        // The manager hangs up on this port when it takes the modem back.
        g.port = static_cast<uint8_t>((g.port & 0xF0) | (port & 0x0F));
        g.flags_c |= GSM_C_FIRST_ACQUIRE;
        if ((g.flags_a & GSM_A_ONLINE) && !(g.flags_b & GSM_B_DIAL_OUT)) {
            SetStatus(rq, g.status);
        } else {
            // A new dialogue: the outcome of an earlier one is not this request's.
            g.flags_a &= ~GSM_A_FAILED;
            g.status = GSM_ST_BUSY;
            GsmDialogueRestart();
        }
        return true;
    case 2:
        if (Status(rq) != MODEM_ST_IN_PROGRESS)
            g.flags_c &= ~GSM_C_FIRST_ACQUIRE;
        if (GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 4)) {
            SetStatus(rq, g.status);
            return false;
        }
        return true;
    default:
        return false;
    }
}

// The call the request asks the dialogue for. A dial text is an address: a '.' makes it a call
// out (a server waiting for its peer), a '/' with a port a call out to that peer; a number
// alone leaves the modem answering. Pulse dialling (options bit 0) dials the modem's own
// assigned address instead.
void GsmSetUp(const ModemPortRecord& m, int kind, bool ladder)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    g.flags_c |= GSM_C_PROGRAM_SET_UP | GSM_C_PROGRAM_REQUEST;
    GSMGPRSParmInit();
    auto answer_mode = [&] {
        g.flags_a &= ~GSM_A_SERVER;
        g.flags_b = static_cast<uint8_t>((g.flags_b & ~GSM_B_DIAL_OUT) | GSM_B_ANSWER);
    };
    if (kind == MODEM_KIND_ANSWER) {
        answer_mode();
        return;
    }
    if (kind != MODEM_KIND_DIAL)
        return;
    char text[MODEM_TEXT_MAX];
    const size_t n = DialText(m, kind, ladder, text, kGsmDialDigits, true);
    answer_mode();
    size_t d = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || c == '.' || c == '/' || c == '+'))
            break;
        g.dial[d++] = c;
        if (c == '.') {
            g.flags_a |= GSM_A_SERVER;
            g.flags_b = static_cast<uint8_t>((g.flags_b | GSM_B_DIAL_OUT) & ~GSM_B_ANSWER);
        } else if (c == '/') {
            g.flags_a &= ~GSM_A_SERVER;
        }
    }
    g.dial[d] = 0;
    if (Le(m.data[kind], 0) & 1)
        g.flags_a &= ~GSM_A_DIAL;
    else
        g.flags_a |= GSM_A_DIAL;
}

// One step of the manager's dialogue for the request. The dialogue itself answers or dials, so
// the request follows its outcome: in progress until it is online, then its status (0 waiting
// for a call, 6 listening, 1 connected, 3 carrier lost); a failure or time-out fails the request.
int GsmStep(int port, ModemPortRecord& m, int kind, ModemRequest& rq)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    const VcommDriver& d = Vcomm_Drv[port];
    GSMModemInit(port);
    const uint16_t s = g.status;
    if (s == GSM_ST_FAILED || s == GSM_ST_TIMEOUT) {
        SetStatus(rq, s);
        m.connected = 0;
        m.states[kind] = kFailed;
        return 0;
    }
    if (!(g.flags_a & GSM_A_ONLINE)) {
        SetStatus(rq, MODEM_ST_IN_PROGRESS);
        m.connected = 0;
        return 0;
    }
    SetStatus(rq, s);
    const bool server_dial_out = (g.flags_a & GSM_A_SERVER) && (g.flags_b & GSM_B_DIAL_OUT);
    if (m.states[kind] != kUp) {
        m.states[kind] = kUp;
        if (server_dial_out)
            MOD_TCPInit(1, port);
    }
    if (s != GSM_ST_CONNECTED) {
        m.connected = 0;
        return 0;
    }
    if (!m.connected) {
        m.connected = 1;
        GPRSIdleTimer(kGprsIdle);
    }
    if (d.CheckRx(port) == 1)
        GPRSIdleTimer(kGprsIdle);
    else if (GPRSIdleTimer(0)) {
        m.connected = 0;
        m.states[kind] = kFailed;
        return 0;
    }
    return 1;
}

// A failed request on a cellular modem counts against the modem once (repeated failures have
// the manager reset it) and drops what the modem said.
void GsmFailed(int port)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    if (!(g.flags_c & GSM_C_PROGRAM_REQUEST))
        return;
    g.flags_c &= ~GSM_C_PROGRAM_REQUEST;
    if (g.results < 255)
        ++g.results;
    Vcomm_Drv[port].FlushRx(port);
}

// Ending a request on a cellular modem: the manager hangs up for its owner; false while that
// is under way or another user holds the modem.
bool GsmStop(int port, ModemRequest& rq)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    if (!GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 0)) {
        GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 2);
        return false;
    }
    GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 3);
    if (!GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 6)) {
        SetStatus(rq, g.status);
        return false;
    }
    g.flags_c &= static_cast<uint8_t>(~(GSM_C_PROGRAM_SET_UP | GSM_C_FIRST_ACQUIRE | GSM_C_CLAIM | GSM_C_PROGRAM_REQUEST));
    if (g.requester == GSM_USER_PROGRAM)
        g.requester = 0;
    MOD_TCPInit(0, port);
    return true;
}

int Execute(int port, int kind, bool ladder)
{
    if (port < 0 || port > 1 || kind < 0 || kind > 2)
        return 0;
    ModemPortRecord& m = modem[port];
    ModemRequest& rq = m.requests[kind];
    if (Status(rq) == MODEM_ST_STOPPED)
        return 0;
    if (kind != MODEM_KIND_INIT && InternalModule() && m.states[kind] >= kStarted && m.states[kind] != kFailed)
        return SocketStep(port, m, kind, rq, ladder);
    const bool cellular = Cellular(port);
    GsmModem = 0;
    if (cellular && m.states[kind] != kFailed) {
        if (!GsmClaim(port, rq))
            return 0;
        const GSMGPRSInfo_St& g = GSMGPRSInfo;
        GsmModem = (g.flags_b & (GSM_B_ANSWER | GSM_B_DIAL_OUT)) ? 1 : 0;
        if (GsmModem && !(g.flags_a & GSM_A_FAILED) && kind != MODEM_KIND_INIT) {
            if (!(g.flags_c & GSM_C_PROGRAM_SET_UP))
                GsmSetUp(m, kind, ladder);
            return GsmStep(port, m, kind, rq);
        }
    }
    const VcommDriver& d = Vcomm_Drv[port];
    switch (m.states[kind]) {
    case kStarted:
        if (ModemTimer(&m, 0)) {
            d.Enable(port, 1);
            Send(port, "+++");
            ModemTimer(&m, kEscapeGuard);
            m.states[kind] = kEscaped;
        }
        return 0;
    case kEscaped:
        if (ModemTimer(&m, 0)) {
            d.FlushRx(port);
            // The cellular modem keeps the verbal result codes its dialogue set: no set-up that
            // would make them numeric.
            if (GsmModem) {
                m.states[kind] = kCommandDue;
                return 0;
            }
            std::snprintf(m.command, sizeof m.command, "%s", kSetUpCommand);
            SendCommand(port, m);
            ModemTimer(&m, kSetUpWait);
            m.states[kind] = kSetUp;
        }
        return 0;
    case kSetUp: {
        const uint16_t r = GetResult(port);
        if (r == MODEM_ST_IN_PROGRESS)
            return 0;
        if (r == MODEM_RC_OK) {
            m.states[kind] = kCommandDue;
        } else {
            SetStatus(rq, r);
            m.states[kind] = kFailed;
        }
        return 0;
    }
    case kCommandDue:
        BuildCommand(port, m, kind, ladder);
        SendCommand(port, m);
        ModemTimer(&m, kCommandWait);
        m.states[kind] = kCommandSent;
        return 0;
    case kCommandSent:
        CommandAnswer(port, m, kind, rq);
        return 0;
    case kFailed:
        if (cellular)
            GsmFailed(port);
        return Failed(rq);
    case kUp:
        return Up(port, m, kind, rq);
    default:
        return 0;
    }
}

}  // namespace

void Modem_PowerUp()
{
    for (ModemPortRecord& m : modem)
        m = {};
    GsmModem = 0;
    g_gprs_idle_start = g_gprs_idle_duration = 0;
}

void ModemInit(int port)
{
    if (port < 0 || port > 1)
        return;
    ModemPortRecord& m = modem[port];
    Vcomm_Drv[port].Enable(port, 0);
    m.busy = 0;
    m.states[0] = m.states[1] = m.states[2] = kIdle;
    m.connected = 0;
}

int ModemStart(int port, const ModemRequest* request)
{
    if (port < 0 || port > 1 || !request || request->kind > 2)
        return 0;
    ModemPortRecord& m = modem[port];
    if (m.busy)
        return 0;
    const int kind = request->kind;
    m.busy = 1;
    m.requests[kind] = *request;
    // The request's data is copied as far as it declares itself, so that later steps never read
    // where the instruction's operands or the block's record end.
    uint8_t* copy = m.data[kind];
    std::memset(copy, 0, MODEM_DATA_MAX);
    const uint8_t* src = request->data;
    const uint16_t have = src ? std::min<uint16_t>(request->data_bytes, MODEM_DATA_MAX) : 0;
    if (have)
        std::memcpy(copy, src, have);
    m.requests[kind].data = copy;
    SetStatus(m.requests[kind], MODEM_ST_IN_PROGRESS);
    ModemTimer(&m, kStartDelay);
    m.states[kind] = kStarted;
    return 1;
}

int ModemStop(int port, int kind)
{
    if (port < 0 || port > 1 || kind < 0 || kind > 2)
        return 0;
    ModemPortRecord& m = modem[port];
    const VcommDriver& d = Vcomm_Drv[port];
    if (Cellular(port)) {
        if (!GsmStop(port, m.requests[kind]))
            return 0;
        m.connected = 0;
    } else if (kind != MODEM_KIND_INIT && InternalModule()) {
        if (m.connected && ModemDataDisConnRequest(0) != 0)
            return 0;
        m.connected = 0;
        MOD_TCPInit(0, port);
    } else if (kind != MODEM_KIND_INIT) {
        if (m.states[kind] == kHangingUp) {
            if (!ModemTimer(&m, 0))
                return 0;
            d.Enable(port, 1);
            m.connected = 0;
            d.FlushRx(port);
        } else if (m.states[kind] != kIdle) {
            d.Enable(port, 0);
            m.states[kind] = kHangingUp;
            ModemTimer(&m, kHangUp);
            return 0;
        }
    }
    m.states[kind] = kIdle;
    m.busy = 0;
    SetStatus(m.requests[kind], MODEM_ST_STOPPED);
    return 1;
}

int GsmModemConfigured(int port)
{
    if (port < 0 || port > 1 || InternalModule())
        return 0;
    GSMGPRSParmInit();
    const GSMGPRSInfo_St& g = GSMGPRSInfo;
    return (g.flags_a & GSM_A_CONFIGURED) && (g.flags_b & GSM_B_EXTERNAL) &&
           (ATPort == GSM_NO_PORT || ATPort == port);
}

int ModemExecute(int port, int kind) { return Execute(port, kind, true); }
int T5ModemExecute(int port, int kind) { return Execute(port, kind, false); }

uint16_t GetResult(int port)
{
    if (port < 0 || port > 1)
        return MODEM_ST_TIMEOUT;
    ModemPortRecord& m = modem[port];
    const VcommDriver& d = Vcomm_Drv[port];
    while (d.CheckRx(port) == 1) {
        const int b = d.GetRx(port);
        if (b < 0)
            break;
        if (b == 0 && GsmModem)
            continue;
        if (b == '\n' || (b == '+' && !GsmModem)) {
            m.line_index = 0;
            continue;
        }
        if (b == '\r') {
            m.line[m.line_index] = 0;
            const uint16_t r = m.line_index ? ResultToBin(m) : MODEM_ST_IN_PROGRESS;
            m.line_index = 0;
            if (r == MODEM_ST_IN_PROGRESS)
                continue;
            if (GsmModem && r == MODEM_RC_CONNECT && !CarrierLost(port))
                d.FlushRx(port);
            return r;
        }
        if (m.line_index < sizeof m.line - 1)
            m.line[m.line_index++] = static_cast<char>(b);
    }
    return ModemTimer(&m, 0) ? MODEM_ST_TIMEOUT : MODEM_ST_IN_PROGRESS;
}

int ModemTimer(ModemPortRecord* record, uint32_t ticks)
{
    const uint32_t now = FPGA_GetFrt();
    if (ticks) {
        record->timer_start = now;
        record->timer_duration = ticks;
    }
    return record->timer_duration >= 1 && now - record->timer_start >= record->timer_duration;
}

int GPRSIdleTimer(uint32_t ticks)
{
    const uint32_t now = FPGA_GetFrt();
    if (ticks) {
        g_gprs_idle_start = now;
        g_gprs_idle_duration = ticks;
    }
    return g_gprs_idle_duration >= 1 && now - g_gprs_idle_start >= g_gprs_idle_duration;
}

const char* BinToDec(uint8_t n)
{
    static char text[4];
    std::snprintf(text, sizeof text, "%03u", n);
    return text;
}

void ModemParseConnRequest(const char* text, uint16_t length, uint16_t options, ModemConnRequest* out)
{
    *out = ModemConnRequest {};
    char dotted[32];
    const char first = length ? static_cast<char>(text[0] & ~0x20) : 0;
    if (length >= 5 && (first == 'I' || first == 'P' || first == 'B' || first == 'N')) {
        // The address as four bytes after the letter, the fourth first, then a u16 port.
        const auto* b = reinterpret_cast<const uint8_t*>(text + 1);
        int n = std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[3], b[2], b[1], b[0]);
        if (length >= 7) {
            const uint16_t p = GetLe16(b + 4);
            if (p)
                n += std::snprintf(dotted + n, sizeof dotted - static_cast<size_t>(n), "/%u", p);
        }
        text = dotted;
        length = static_cast<uint16_t>(n);
    }
    uint8_t bytes[4] = {};
    int at = 0;
    uint32_t port = 0;
    bool slash = false;
    for (uint16_t i = 0; i < length && text[i]; ++i) {
        const char c = text[i];
        if (c == '/') {
            slash = true;
        } else if (c == '.' && !slash) {
            at = std::min(at + 1, 3);
        } else if (c >= '0' && c <= '9') {
            if (slash)
                port = std::min<uint32_t>(port * 10 + static_cast<uint32_t>(c - '0'), 0xFFFF);
            else
                bytes[at] = static_cast<uint8_t>(bytes[at] * 10 + (c - '0'));
        }
    }
    out->address = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    out->index = 0;
    out->flags = options & 1 ? MODEM_SOCK_UDP : 0;
    if (slash && out->address != 0) {
        out->flags |= MODEM_SOCK_CLIENT;
        out->port = static_cast<uint16_t>(port);
    } else {
        out->port = kListenPort;
    }
}
