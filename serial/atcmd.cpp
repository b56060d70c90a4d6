/*
 * Drives a modem through AT command scripts on one virtual serial port, with all progress held in
 * at_status. A caller first gives AtStart a response buffer and then calls AT_Cmd_Handler again
 * and again with a command's base step. The engine moves from send to wait to parse to done.
 * SendSteps writes the command's steps, and Wait collects the answer through AT_Cmd_ReadResponse,
 * which spots result codes as each byte arrives. Parse runs the parse steps that follow the
 * command, and Complete counts failures and returns the offset of the next command step. Config
 * strings and argument slots (at_stack_data) carry values between steps and between commands.
 */
#include "serial/atcmd.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/cfmgr.h"
#include "core/rtc.h"
#include "core/timer.h"
#include "drivers/sci.h"

AtEngineStatus at_status;
AtConfigString ConfigDataInStr[AT_CFG_COUNT] = {{}, {}, {}, {}, {}, {7, "0.0.0.0"}, {}, {}};
// Argument slots, numbered 1..AT_SLOTS in scripts and stored at index slot - 1. NetworkSearch
// fills slot 1, and AT_F_SLOT6_TEXT steps send the text of slot 6.
AtArgRecord* at_stack_data[AT_SLOTS];
uint8_t TelitPowerON = 0;
// CheckSigSt reports this value instead of at_status.signal when the port is not 2 and the value
// is nonzero. ModemReset and AtEngine_PowerUp clear it.
uint8_t ExtModemSignal = 0;

namespace {

// Log channel passed to DBG_WriteLog for every line logged here.
constexpr uint16_t kModemLog = 0x0004;
// Once at_status.critical reaches this count, Complete logs the time and calls ModemReset, which
// sets the counter back to zero.
constexpr int kCriticalLimit = 10;
// A parse walk never goes further than a script is long.
constexpr int kWalkLimit = 256;
// Characters of an overlong answer watched for its result code.
constexpr uint16_t kTailWindow = 16;

// Field extraction of a '#' step without a slot copies into this record.
char g_scratch_text[AT_RSP_BUFFER];
// Fields are size, capacity, text and ptr. AtEngine_PowerUp rebuilds this record the same way.
AtArgRecord g_scratch {0, sizeof g_scratch_text, g_scratch_text, nullptr};

void Log(const char* text) { DBG_WriteLog(kModemLog, text); }

template <typename... A>
void LogF(const char* format, A... args)
{
    // snprintf truncates any formatted line to 95 characters.
    char line[96];
    std::snprintf(line, sizeof line, format, args...);
    Log(line);
}

// All port access goes through Port(), so a bad port number or a driver without CheckRx turns
// every read and write here into a no-op.
bool PortValid(int port)
{
    return port >= 0 && port < static_cast<int>(std::size(Vcomm_Drv)) && Vcomm_Drv[port].CheckRx;
}

const VcommDriver* Port()
{
    return PortValid(at_status.port) ? &Vcomm_Drv[at_status.port] : nullptr;
}

// Sends in pieces of at most 255 bytes, then calls RtuTx once. For example, 600 bytes go out as
// 255, 255 and 90.
void Write(const uint8_t* data, size_t length)
{
    const VcommDriver* d = Port();
    if (!d)
        return;
    while (length) {
        const uint16_t piece = static_cast<uint16_t>(std::min<size_t>(length, 255));
        d->PutnTx(at_status.port, data, piece);
        data += piece;
        length -= piece;
    }
    d->RtuTx(at_status.port);
}

// The values of these configs never reach the log. SendSteps logs the step's own command text in
// their place and sets at_status.secret, which keeps the echoed answer out of the log too.
bool SecretConfig(uint16_t cfg)
{
    return cfg == AT_CFG_PIN || cfg == AT_CFG_PUK || cfg == AT_CFG_USER || cfg == AT_CFG_PASSWORD;
}

// Where needle occurs in the first `length` bytes of text, or null.
const uint8_t* Find(const uint8_t* text, size_t length, const char* needle, size_t needle_length)
{
    // An empty needle matches at the very start, so a '=' parse step with no rsp always succeeds.
    if (needle_length == 0)
        return text;
    if (needle_length > length)
        return nullptr;
    const uint8_t* end = text + length;
    const uint8_t* at = std::search(text, end, needle, needle + needle_length);
    return at == end ? nullptr : at;
}

// Matches only when the whole tail lies at or after `from`. For "OK" with count 10, bytes 8..9 are
// compared, and 8 must be >= from. Text before scan_from (skipped data or a dropped beginning) is
// never matched.
bool EndsWith(const uint8_t* buffer, uint16_t count, uint16_t from, const char* tail)
{
    const size_t n = std::strlen(tail);
    return count >= n && count - n >= from && std::memcmp(buffer + count - n, tail, n) == 0;
}

bool LineStart(const uint8_t* buffer, uint16_t at) { return at == 0 || buffer[at - 1] == '\n'; }

// A "#SRECV: id,count" line just ended at buffer[count - 1]: the next `count` bytes are the
// connection's data and must not be read as result codes.
uint16_t ReceiveHeader(const uint8_t* buffer, uint16_t count, uint16_t from)
{
    // Backs up to the start of the current line, never past `from`. Here buffer[count - 1] is the
    // '\r', because the caller drops the '\n'.
    uint16_t start = count - 1;
    while (start > from && buffer[start - 1] != '\n')
        --start;
    static constexpr char kTag[] = "#SRECV:";
    const uint8_t* p = buffer + start;
    const uint8_t* end = buffer + count;
    // The line must begin with the 7-byte tag. The digits before the comma (the connection id) are
    // skipped unchecked.
    if (end - p < 7 || std::memcmp(p, kTag, 7) != 0)
        return 0;
    p += 7;
    while (p < end && *p == ' ')
        ++p;
    while (p < end && std::isdigit(*p))
        ++p;
    if (p == end || *p++ != ',')
        return 0;
    uint32_t n = 0;
    const uint8_t* digits = p;
    while (p < end && std::isdigit(*p) && n < 100000)
        n = n * 10 + static_cast<uint32_t>(*p++ - '0');
    // Needs at least one count digit with '\r' right after it. The digit loop stops once n reaches
    // 100000, so a longer count leaves a digit where the '\r' should be and gives 0. Example:
    // "#SRECV: 1,12\r" gives 12.
    if (p == digits || p == end || *p != '\r')
        return 0;
    return static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF));
}

// Watches the character just appended for a result code; returns the result so far.
int Recognise(const uint8_t* buffer, uint16_t count, int result)
{
    AtEngineStatus& a = at_status;
    const uint16_t from = a.scan_from;
    // "OK" is taken anywhere, even mid-line. ok_at keeps the index of the 'K' so
    // AT_Cmd_ReadResponse can cut the result code off.
    if (EndsWith(buffer, count, from, "OK")) {
        a.ok_at = count - 1;
        return AT_RES_OK;
    }
    // "ERROR" counts only at a line start or right after "+CME " or "+CMS ", so the word inside
    // other text is ignored.
    if (EndsWith(buffer, count, from, "ERROR")) {
        const uint16_t at = count - 5;
        if (LineStart(buffer, at) || EndsWith(buffer, at, from, "+CME ") || EndsWith(buffer, at, from, "+CMS "))
            return AT_RES_ERROR;
    }
    // An unsolicited "SRING" line does not change the result. It only sets AT_REQ_POLL in
    // at_status.request.
    if (EndsWith(buffer, count, from, "SRING") && LineStart(buffer, count - 5))
        a.request |= AT_REQ_POLL;
    if (buffer[count - 1] == '\n' && count >= 2 && buffer[count - 2] == '\r') {
        if (const uint16_t n = ReceiveHeader(buffer, count - 1, from))
            a.raw_left = n;
    }
    // With no new match the earlier result is carried on, so a later ERROR can override an earlier
    // OK within the same read.
    return result;
}

// Sets the engine to done and the position to the base step's successor. Parse steps found there
// are later skipped by Complete without running.
void Finish(const AtScriptStep* base, int result)
{
    at_status.result = result;
    at_status.engine = AT_ENG_DONE;
    at_status.position = base + base->next;
}

// '#': "#n" with an optional kind letter and slot digit.
int FieldStep(const AtScriptStep& s)
{
    AtEngineStatus& a = at_status;
    const char* m = s.cmd;
    // The digit after '#' picks the field, 1 when absent. Then S, C or P picks the kind, and a
    // digit 1..AT_SLOTS picks the slot. Example: "#2C3" copies field 2 into slot 3.
    const int n = std::isdigit(static_cast<unsigned char>(m[1])) ? m[1] - '0' : 1;
    char kind = 0;
    int slot = 0;
    if (m[1] && (m[2] == 'S' || m[2] == 'C' || m[2] == 'P')) {
        kind = m[2];
        if (m[3] >= '1' && m[3] <= '0' + AT_SLOTS)
            slot = m[3] - '0';
    }
    const uint8_t* text = a.text;
    const uint8_t* end = a.text + a.text_length;
    const uint8_t* field = text;
    // Steps over n - 1 separators. Without a separator the first field is always used.
    for (int i = 1; i < n && field; ++i) {
        if (!s.separator)
            break;
        const uint8_t* sep = std::find(field, end, static_cast<uint8_t>(s.separator));
        field = sep == end ? nullptr : sep + 1;
    }
    if (!field)
        return AT_RES_ERROR;
    AtArgRecord* rec = slot ? at_stack_data[slot - 1] : nullptr;
    auto field_end = [&](const uint8_t* p) {
        return p >= end || *p == 0 || (s.separator && *p == s.separator);
    };
    // P stores a pointer to the rest of the text, not a copy, so the slot is only valid while the
    // response buffer holds it.
    if (kind == 'P') {
        if (!rec || field >= end)
            return AT_RES_ERROR;
        rec->ptr = field;
        rec->length = static_cast<uint16_t>(end - field);
        return AT_RES_OK;
    }
    if (kind == 'C') {
        if (!rec || !rec->text || rec->capacity == 0)
            return AT_RES_ERROR;
        // For C the step's terminator field serves as the maximum copy length, also bounded by the
        // slot's capacity less one for the NUL.
        const size_t limit = std::min<size_t>(s.terminator, rec->capacity - 1u);
        const uint8_t* p = field;
        // Skips leading characters outside '!'..'z', such as spaces, then copies the following run
        // of such characters.
        while (!field_end(p) && !(*p >= '!' && *p <= 'z'))
            ++p;
        size_t k = 0;
        while (!field_end(p) && *p >= '!' && *p <= 'z' && k < limit)
            rec->text[k++] = static_cast<char>(*p++);
        rec->text[k] = 0;
        rec->length = static_cast<uint16_t>(k);
        // Slot 3 also takes the number after the next comma into at_status.technology. Digits stop
        // once the value reaches 1000 or more.
        if (slot == 3) {
            const uint8_t* comma = std::find(p, end, static_cast<uint8_t>(','));
            if (comma != end) {
                int v = 0;
                for (const uint8_t* q = comma + 1; q < end && std::isdigit(*q) && v < 1000; ++q)
                    v = v * 10 + (*q - '0');
                a.technology = static_cast<uint8_t>(v);
            }
        }
        return k ? AT_RES_OK : AT_RES_ERROR;
    }
    // S without a slot fails. With no kind and no slot, the copy goes into the scratch record.
    if (kind == 'S' && !rec)
        return AT_RES_ERROR;
    if (!rec)
        rec = &g_scratch;
    if (!rec->text || rec->capacity == 0)
        return AT_RES_ERROR;
    size_t k = 0;
    for (const uint8_t* p = field; !field_end(p) && k + 1 < rec->capacity; ++p)
        rec->text[k++] = static_cast<char>(*p);
    rec->text[k] = 0;
    rec->length = static_cast<uint16_t>(k);
    // The copied field becomes the text of the following parse steps, so '#' steps can narrow the
    // answer one field at a time.
    a.text = reinterpret_cast<const uint8_t*>(rec->text);
    a.text_length = rec->length;
    return k ? AT_RES_OK : AT_RES_ERROR;
}

// Points the parse text at a one-character string, which must outlive the steps that read it.
void SetText(const char* one)
{
    at_status.text = reinterpret_cast<const uint8_t*>(one);
    at_status.text_length = 1;
}

// '$N': the configured operator's numeric code from the operator list.
int NetworkSearch(const AtScriptStep& s)
{
    AtEngineStatus& a = at_status;
    // Slot 1 always points to the operator-code record after this step, holding "0" until digits
    // are found.
    a.opcode.text = a.opcode_text;
    a.opcode.capacity = sizeof a.opcode_text;
    a.opcode.ptr = nullptr;
    at_stack_data[0] = &a.opcode;
    auto code = [&](const char* text) {
        std::snprintf(a.opcode_text, sizeof a.opcode_text, "%s", text);
        a.opcode.length = static_cast<uint16_t>(std::strlen(a.opcode_text));
    };
    code("0");
    uint8_t* answer = a.response;
    const uint16_t length = std::min<uint16_t>(a.count, a.capacity);
    // The answer is upper-cased in place, and the configured name is then matched byte for byte
    // against it.
    for (uint16_t i = 0; i < length; ++i)
        answer[i] = static_cast<uint8_t>(std::toupper(answer[i]));
    const AtConfigString* table = a.config ? a.config : ConfigDataInStr;
    if (s.cfg < 1 || s.cfg > AT_CFG_COUNT)
        return AT_RES_ERROR;
    const AtConfigString& name = table[s.cfg - 1];
    const uint16_t name_length = std::min<uint16_t>(name.length, AT_CFG_TEXT);
    if (name_length == 0)
        return AT_RES_ERROR;
    const uint8_t* at = Find(answer, length, name.text, name_length);
    if (!at)
        return AT_RES_ERROR;
    char digits[AT_OPCODE_MAX + 1];
    size_t k = 0;
    // A letter or other character drops the digits gathered so far. A quote right after a digit
    // ends the code, as do ')', NUL and line ends. Example: from `"ALPHA","ALP","23415",7)` the
    // code is "23415".
    for (const uint8_t* p = at; p < answer + length; ++p) {
        const uint8_t c = *p;
        if (c == 0 || c == ')' || c == '\n' || c == '\r')
            break;
        if (std::isdigit(c)) {
            if (k < AT_OPCODE_MAX)
                digits[k++] = static_cast<char>(c);
        } else if (c == '"') {
            if (k && p > at && std::isdigit(p[-1]))
                break;
        } else {
            k = 0;
        }
    }
    digits[k] = 0;
    // A name that is found but has no code still gives AT_RES_OK, with "0" in slot 1.
    code(k ? digits : "0");
    return AT_RES_OK;
}

void Parse()
{
    AtEngineStatus& a = at_status;
    const AtScriptStep* s = a.position;
    // Parse steps are those with cmd_length 0. The walk ends at the first step that sends, or
    // after kWalkLimit steps.
    for (int guard = 0; s->cmd_length == 0 && guard < kWalkLimit; ++guard) {
        const char* m = s->cmd;
        int r = AT_RES_ERROR;
        if (m[0] == '=' || m[0] == '!') {
            const bool has = Find(a.text, a.text_length, s->rsp, s->rsp_length) != nullptr;
            // '=' passes when rsp occurs in the current text, and '!' passes when it does not.
            r = (has == (m[0] == '=')) ? AT_RES_OK : AT_RES_ERROR;
        } else if (m[0] == '#') {
            r = FieldStep(*s);
        } else if (m[0] == '%' && m[1] == 'F') {
            const AtConfigString* table = a.config ? a.config : ConfigDataInStr;
            const bool set = s->cfg >= 1 && s->cfg <= AT_CFG_COUNT && table[s->cfg - 1].length;
            SetText(set ? "1" : "0");
            r = set ? AT_RES_OK : AT_RES_ERROR;
        } else if (m[0] == '$' && m[1] == 'N') {
            r = NetworkSearch(*s);
        }
        // The last parse step's outcome becomes the command's result. An unknown step counts as an
        // error.
        a.result = r;
        // A passing step jumps by its own next offset, and a failing one falls through to the
        // following step.
        s += r == AT_RES_OK ? s->next : 1;
    }
    a.position = s;
    a.engine = AT_ENG_DONE;
}

void StartParse(const AtScriptStep* base, const uint8_t* text, uint16_t length)
{
    at_status.text = text;
    at_status.text_length = length;
    // Parse starts at the base step's successor, over the given window of the response.
    at_status.position = base + base->next;
    at_status.engine = AT_ENG_PARSE;
}

// Engine state 1 at the command's base step; returns the prompt's offset, else 0.
int Wait(const AtScriptStep* base)
{
    AtEngineStatus& a = at_status;
    const int r = AT_Cmd_ReadResponse(a.response, a.capacity);
    if (r == AT_RES_NONE) {
        // A full buffer counts as an error unless keep_beginning is set, because
        // AT_Cmd_ReadResponse then stops reading.
        if (a.count + 1u >= a.capacity && !a.keep_beginning)
            Finish(base, AT_RES_ERROR);
        else if (FPGA_GetFrt() - a.timer_start >= a.timeout)
            Finish(base, AT_RES_TIMEOUT);
        return 0;
    }
    if (r == AT_RES_ERROR) {
        Finish(base, AT_RES_ERROR);
        return 0;
    }
    // Without an expected text the modem's own result ends the command. For AT_F_DATA the whole
    // answer is parsed.
    if (base->rsp_length == 0) {
        if (base->flags & AT_F_DATA) {
            a.result = r;
            StartParse(base, a.response, a.count);
        } else {
            Finish(base, r);
        }
        return 0;
    }
    const uint8_t* found = Find(a.response, a.count, base->rsp, base->rsp_length);
    // An answer that lacks the expected text fails, even after "OK".
    if (!found) {
        Finish(base, AT_RES_ERROR);
        return 0;
    }
    a.result = AT_RES_FOUND;
    if (base->flags & AT_F_DATA) {
        // Parsing starts just after the matched text and runs to the end of the answer.
        const uint8_t* text = found + base->rsp_length;
        StartParse(base, text, static_cast<uint16_t>(a.response + a.count - text));
    } else if (base->flags & AT_F_PROMPT) {
        // On a prompt step the engine goes back to sending, and the caller gets base->next as the
        // step to send.
        a.engine = AT_ENG_SEND;
        return static_cast<uint8_t>(base->next);
    } else {
        Finish(base, AT_RES_OK);
    }
    return 0;
}

struct CategoryRule {
    uint8_t failure;      // failure flag set
    uint8_t socket_flag;  // flag of the socket whose command failed
    const char* log;      // counted as critical when set
};
// Indexed by AtCategory of the failed command, where 0 and values of 14 or more do nothing. Rules
// with a format string count the failure as critical.
constexpr CategoryRule kCategories[14] = {
    {0, 0, nullptr},
    {0, 0, "Cirtc Er inc2 %d"},
    {AT_FAIL_PIN, 0, "Cirtc Er inc3 %d"},
    {AT_FAIL_REG, 0, "Cirtc Er inc4 %d"},
    {0, 0, "Cirtc Er inc5 %d"},
    {0, 0, "Cirtc Er inc8 %d"},
    {0, 0, nullptr},
    {0, 0, nullptr},
    {AT_FAIL_CONTEXT, 0, nullptr},
    {0, 0x08, "Cirtc Er inc6 %d"},
    {0, 0x10, "Cirtc Er inc7 %d"},
    {0, 0x10, "Cirtc Er inc7 %d"},
    {0, 0x20, nullptr},
    {0, 0x40, nullptr},
};

int Complete(const AtScriptStep* base)
{
    AtEngineStatus& a = at_status;
    a.secret = 0;
    // A timeout counts as critical in any state but AT_STATE_WATCH, while any other outcome clears
    // the timeout failure flag.
    if (a.result == AT_RES_TIMEOUT && a.state != AT_STATE_WATCH) {
        ++a.critical;
        a.failure |= AT_FAIL_TIMEOUT;
        LogF("Cirtc Er inc1 %d", a.critical);
    } else {
        a.failure &= static_cast<uint8_t>(~AT_FAIL_TIMEOUT);
    }
    if (a.result == AT_RES_ERROR) {
        const int category = AtCategory(*base);
        if (category > 0 && category < 14) {
            const CategoryRule& rule = kCategories[category];
            a.failure |= rule.failure;
            if (rule.socket_flag)
                ModemSocketFailed(a.socket_id, rule.socket_flag);
            // A command the modem accepted whose answer lacks the expected text (a message list
            // with no messages is a plain "OK") says nothing of the modem's health.
            if (rule.log && a.last_result != AT_RES_OK) {
                ++a.critical;
                LogF(rule.log, a.critical);
            }
        }
    }
    // Skips parse steps still ahead of the position, either left unrun by Finish or ending Parse's
    // walk, to reach the next command step.
    const AtScriptStep* p = a.position;
    for (int guard = 0; p->cmd_length == 0 && guard < kWalkLimit; ++guard)
        ++p;
    if (a.critical >= kCriticalLimit) {
        uint8_t clock[16] = {};
        RtcGet(clock);
        // Logs the first three 16-bit little-endian words of the RTC reading in reverse order.
        auto word = [&](int i) { return clock[2 * i] | clock[2 * i + 1] << 8; };
        LogF("Cirtc Err cnt %d %d:%d:%d", a.critical, word(2), word(1), word(0));
        a.critical = 0;
        ModemReset();
    }
    // The offset runs from the base step to the next command step, for the caller to advance the
    // script.
    return static_cast<uint8_t>(p - base);
}

// Engine state 0 from the base step: sends the steps of one command.
void SendSteps(const AtScriptStep* base)
{
    AtEngineStatus& a = at_status;
    const AtScriptStep* s = base;
    for (int guard = 0; guard < kWalkLimit; ++guard, ++s) {
        // A cmd_length of 255 marks the end of the script. The step becomes the position with an
        // error result.
        if (s->cmd_length == 255) {
            Finish(s, AT_RES_ERROR);
            a.position = s;
            return;
        }
        // What came before this step is stale. The flush goes before the step's bytes, not after
        // them: a step without a terminator (the socket data after the prompt) is answered as soon
        // as its last byte is in, and a flush after the write could throw that answer away.
        if (const VcommDriver* d = Port())
            d->FlushRx(a.port);
        a.count = 0;
        a.scan_from = 0;
        a.raw_left = 0;
        const uint8_t* data = reinterpret_cast<const uint8_t*>(s->cmd);
        uint16_t length = s->cmd_length;
        // The step's bytes come from one of three sources. Slot 6's text is used when flagged and
        // present. A cmd_length of 0 takes a config value or slot reference through
        // AT_Cmd_GetData. Otherwise the literal cmd is sent.
        if ((s->flags & AT_F_SLOT6_TEXT) && at_stack_data[5] && at_stack_data[5]->text) {
            data = reinterpret_cast<const uint8_t*>(at_stack_data[5]->text);
            length = at_stack_data[5]->length;
        } else if (length == 0) {
            AtDataRequest r {0, s->cfg, s->cmd, nullptr, a.config ? a.config : ConfigDataInStr};
            AT_Cmd_GetData(&r);
            data = r.data;
            length = data ? r.length : 0;
        }
        if (length)
            Write(data, length);
        char shown[32];
        if (s->cmd_length == 0 && SecretConfig(s->cfg)) {
            a.secret = 1;
            std::snprintf(shown, sizeof shown, "%s", s->cmd);
        } else {
            const size_t n = std::min<size_t>(length, sizeof shown - 1);
            if (n)
                std::memcpy(shown, data, n);
            shown[n] = 0;
        }
        Log(shown);
        if (s->terminator) {
            // A terminator above 0xFF goes out as two bytes, low byte first. A Ctrl-Z (0x1A)
            // terminator is written twice.
            const uint8_t t[2] = {static_cast<uint8_t>(s->terminator), static_cast<uint8_t>(s->terminator >> 8)};
            Write(t, s->terminator < 0x100 ? 1 : 2);
            if (s->terminator == 0x1A)
                Write(t, 1);
        }
        // A step with a timeout arms the wait, but the loop still continues until a step carries
        // AT_F_LAST, so the wait in force is that of the last step with a timeout.
        if (s->timeout) {
            ModemTimer(&a.timer_start, 0);
            a.timeout = s->timeout;
            a.engine = AT_ENG_WAIT;
        }
        if (s->flags & AT_F_LAST)
            break;
    }
    // A command without any timeout completes at once with AT_RES_OK.
    if (a.engine == AT_ENG_SEND)
        Finish(base, AT_RES_OK);
}

}  // namespace

int AtConfigSet(int n, const char* text, uint16_t length)
{
    // The length must leave room for the NUL. Quotes, control characters and bytes outside
    // printable ASCII are refused with 0, and the old value is kept.
    if (n < 1 || n > AT_CFG_COUNT || length >= AT_CFG_TEXT)
        return 0;
    for (uint16_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c < 0x20 || c > 0x7E)
            return 0;
    }
    AtConfigString& s = ConfigDataInStr[n - 1];
    std::memcpy(s.text, text, length);
    s.text[length] = 0;
    s.length = length;
    return 1;
}

// Must come before AT_Cmd_Handler, which returns 0 while no buffer is set. It also points the
// engine at the shared config table.
void AtStart(uint8_t* response, uint16_t capacity)
{
    AtEngineStatus& a = at_status;
    a.response = response;
    a.capacity = capacity;
    a.config = ConfigDataInStr;
    a.engine = AT_ENG_SEND;
    a.result = AT_RES_NONE;
    a.count = 0;
    a.scan_from = 0;
    a.raw_left = 0;
    a.secret = 0;
    a.keep_beginning = a.truncated = 0;
    if (capacity)
        response[0] = 0;
}

// Returns 0 while the command is in progress, base->next on a prompt, and Complete's offset once
// done. Wait, Parse and Complete can all run in one call, but the first wait needs a later call.
int AT_Cmd_Handler(const AtScriptStep* step)
{
    AtEngineStatus& a = at_status;
    if (!a.response || a.capacity == 0)
        return 0;
    switch (a.engine) {
    case AT_ENG_SEND:
        SendSteps(step);
        break;
    case AT_ENG_WAIT:
        if (const int offset = Wait(step))
            return offset;
        break;
    default:
        break;
    }
    if (a.engine == AT_ENG_PARSE)
        Parse();
    if (a.engine == AT_ENG_DONE)
        return Complete(step);
    return 0;
}

void AT_Cmd_GetData(AtDataRequest* request)
{
    request->data = nullptr;
    request->length = 0;
    // A nonzero cfg selects a config value, with its length capped at AT_CFG_TEXT.
    if (request->cfg) {
        if (request->cfg > AT_CFG_COUNT || !request->table)
            return;
        const AtConfigString& s = request->table[request->cfg - 1];
        request->data = reinterpret_cast<const uint8_t*>(s.text);
        request->length = std::min<uint16_t>(s.length, AT_CFG_TEXT);
        return;
    }
    const char* t = request->text;
    // Otherwise the text must name a slot as "%n", or as "%nP" for the slot's stored pointer.
    // Example: "%2P" gives at_stack_data[1]->ptr.
    if (!t || t[0] != '%' || t[1] < '1' || t[1] > '0' + AT_SLOTS)
        return;
    const AtArgRecord* rec = at_stack_data[t[1] - '1'];
    if (!rec)
        return;
    if (t[2] == 'P') {
        request->data = rec->ptr;
    } else {
        request->data = reinterpret_cast<const uint8_t*>(rec->text);
    }
    request->length = request->data ? rec->length : 0;
}

int AT_Cmd_ReadResponse(uint8_t* buffer, uint16_t capacity)
{
    AtEngineStatus& a = at_status;
    const VcommDriver* d = Port();
    int result = AT_RES_NONE;
    char dbg[33];
    size_t dn = 0;
    auto flush_dbg = [&] {
        dbg[dn] = 0;
        if (dn && !a.secret)
            Log(dbg);
        dn = 0;
    };
    // One place stays for the NUL after the last character.
    while (d && capacity && d->CheckRx(a.port)) {
        if (a.count + 1u >= capacity) {
            if (!a.keep_beginning || capacity < kTailWindow + 2)
                break;
            // Past the capacity only the last few characters are kept, at the end of the buffer,
            // so the final result code is still seen.
            a.truncated = 1;
            // A window of the last kTailWindow characters slides along the buffer's end. Example:
            // with capacity 100 and count 99, bytes 84..98 move to 83..97, count becomes 98 and
            // scan_from becomes 83. The new byte then lands at 98.
            std::memmove(buffer + a.count - kTailWindow, buffer + a.count - kTailWindow + 1, kTailWindow - 1);
            --a.count;
            a.scan_from = static_cast<uint16_t>(a.count + 1 - kTailWindow);
        }
        const int b = d->GetRx(a.port);
        if (b < 0)
            break;
        buffer[a.count++] = static_cast<uint8_t>(b);
        dbg[dn++] = static_cast<char>(b);
        if (dn == 32)
            flush_dbg();
        // Socket data announced by #SRECV passes by uninspected. When it ends, scan_from moves
        // past it so no result code is matched inside it.
        if (a.raw_left) {
            if (--a.raw_left == 0)
                a.scan_from = a.count;
            continue;
        }
        result = Recognise(buffer, a.count, result);
        if (a.raw_left) {
            // The data count is clamped to the room left in the buffer.
            a.raw_left = std::min<uint16_t>(a.raw_left, static_cast<uint16_t>(capacity - 1 - a.count));
            if (a.raw_left == 0)
                a.scan_from = a.count;
        }
    }
    flush_dbg();
    if (result == AT_RES_OK)
        a.count = a.ok_at >= 3 ? static_cast<uint16_t>(a.ok_at - 3) : 0;
    if (capacity)
        buffer[std::min<uint16_t>(a.count, static_cast<uint16_t>(capacity - 1))] = 0;
    // A trailing "\r\n> " gives AT_RES_PROMPT only while sending is flagged and no prompt has been
    // seen yet, so each send yields it once.
    if (a.count >= 4 && std::memcmp(buffer + a.count - 4, "\r\n> ", 4) == 0 &&
        (a.flags_a & (AT_FA_PROMPT | AT_FA_SENDING)) == AT_FA_SENDING) {
        result = AT_RES_PROMPT;
        a.flags_a |= AT_FA_PROMPT;
    }
    if (result != a.last_result)
        LogF("RET %d", result);
    a.last_result = result;
    return result;
}

void Send_AT_Command(uint16_t length, const uint8_t* data) { Write(data, length); }

// A ticks value of 0 stamps the start and returns 1. Unsigned subtraction keeps the elapsed time
// right when the free-running counter wraps.
int ModemTimer(uint32_t* start, uint32_t ticks)
{
    const uint32_t now = FPGA_GetFrt();
    if (ticks == 0) {
        *start = now;
        return 1;
    }
    return now - *start >= ticks;
}

int ModemReset()
{
    AtEngineStatus& a = at_status;
    const uint8_t ctrl_z = 0x1A;
    // A Ctrl-Z byte goes out before the reset, the same byte that ends socket data in SendSteps.
    Write(&ctrl_z, 1);
    Log("Modem Reset\n");
    TelitPowerON = 0;
    ExtModemSignal = 0;
    ModemSocketsReset();
    a.socket_id = a.critical = a.remaining = a.seconds = 0;
    a.request = a.status = a.failure = a.signal = 0;
    std::memset(a.imei, 0, sizeof a.imei);
    std::memset(a.number, 0, sizeof a.number);
    std::memset(a.network, 0, sizeof a.network);
    std::memset(a.version, 0, sizeof a.version);
    a.technology = a.model = 0;
    a.flags_a &= static_cast<uint8_t>(~AT_FA_PROMPT);
    // The engine returns to sending at state 0, and the prompt flag is cleared so the next prompt
    // is recognised.
    a.engine = AT_ENG_SEND;
    a.state = 0;
    return 0;
}

int CheckInit() { return at_status.status & AT_ST_READY; }

int CheckSigSt() { return at_status.port != 2 && ExtModemSignal ? ExtModemSignal : at_status.signal; }

int ModemGetGPSData() { return 0; }

void AtEngine_PowerUp()
{
    at_status = {};
    for (AtConfigString& c : ConfigDataInStr)
        c = {};
    // Restores the same sixth-entry default as the static initialiser.
    ConfigDataInStr[5] = {7, "0.0.0.0"};
    for (AtArgRecord*& r : at_stack_data)
        r = nullptr;
    TelitPowerON = 0;
    ExtModemSignal = 0;
    std::memset(g_scratch_text, 0, sizeof g_scratch_text);
    g_scratch = {0, sizeof g_scratch_text, g_scratch_text, nullptr};
}
