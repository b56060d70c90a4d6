// CSV data logger: groups of registers sampled in the scan into a raw ring per group, and a
// writer that turns one buffered row at a time into a CSV line appended to the group's daily or
// hourly file on the card through the data-logger channel of the request mailbox. Nothing here
// waits for the medium.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cfmgr.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"

// Samples groups of registers into fixed-size rows kept in a ring per group, and turns each row
// into one CSV line in the group's daily or hourly file. LOG_Start parses the stored table into
// table, groups and LogRun and splits LogRawBuf between the groups by row size. LOG_Update samples
// due or triggered groups, runs the writer and publishes the status words. The writer works
// through LogFileWriteState for one group at a time, copying the oldest row into LogRowBuf and
// releasing it only after its line is written and the file closed. A step that must wait for a
// CFDL_* answer ends the pass.
LogRunRecord LogRun[LOG_GROUPS_MAX];
uint8_t LogRawBuf[LOG_RAW_SIZE];
uint8_t LogRowBuf[LOG_ROW_MAX];
char LogFileWriteBuf[LOG_LINE_MAX];
FX_FILE LogFile;
uint16_t LogStatus[2];
uint8_t LogEnable = 0;
uint8_t LogEnablePrev = 0;
uint8_t LogForce = 0;
uint8_t LogRtc[14];
uint8_t LogFileWriteState = 16;
uint8_t LogFileWriteGroup = 0;

namespace {

// Value required at offset 4 of the table, along with a stored length of at least kTableMin at
// offset 0.
constexpr uint32_t kTag = 0x444C4F47;
constexpr uint32_t kTableMin = 84;
constexpr uint32_t kGroupFixed = 44, kItemSize = 16;
// Seconds in a week, 7 × 86400, the range of Sample's week clock.
constexpr uint32_t kWeek = 604800;
// Raw bytes each item type takes in a row; none is 0, so every item adds at least one byte.
constexpr uint8_t kRawCount[12] = {1, 2, 2, 4, 2, 4, 2, 16, 4, 4, 6, 6};  // LogTypeRawCount
constexpr const char* kMonths[13] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// What the started table says, every offset and length checked against the stored block once.
struct LogItem {
    uint32_t ref;
    uint32_t type;
    const char* name;
    uint32_t name_len;
};
struct LogGroup {
    uint32_t trigger_ref;
    uint32_t status_ref;
    // Sample period, in minutes when minutes is set and otherwise in seconds; 0 turns periodic
    // sampling off.
    uint32_t period;
    // Also picks the file name: minute groups write one file per day, second groups one per hour.
    bool minutes;
    uint8_t date_format;
    uint8_t time_format;
    uint32_t items;
    LogItem item[(LOG_ROW_MAX - 12)];  // at least one raw byte each
};
struct LogTable {
    bool valid;
    uint32_t enable_ref;
    uint32_t status_ref;
    uint32_t groups;
};
LogTable table {};
LogGroup groups[LOG_GROUPS_MAX];
bool started = false;        // a table was looked at since power-up
uint8_t format_item = 0;     // next item of the row being formatted (states 10/11)
uint32_t line_length = 0;
uint32_t written = 0;
uint32_t advanced = 0;  // groups the writer moved on by in this pass

uint32_t H(const void* p, uint32_t size) { return CF_Area(p, size); }

bool RefBit(uint32_t ref)
{
    uint8_t v = 0;
    return ref != 0 && PlcReg_Get(&v, ref, 1) && (v & 1);
}

void PutStatus(uint32_t ref, uint16_t status, uint16_t second)
{
    if (ref == 0)
        return;
    uint8_t v[4];
    PutLe16(v, status);
    PutLe16(v + 2, second);
    PlcReg_Set(ref, v, 32);
}

// The table read into `table` and `groups`: false for anything that does not lie inside it.
bool ParseTable(const uint8_t* t, uint32_t size)
{
    // Layout: stored length at 0, tag at 4, enable and status references at 12 and 16, group count
    // at 22 and group records from 24, then the strings, whose offsets count from the end of the
    // last group. size is cut to the stored length.
    table = {};
    if (size < kTableMin || GetLe32(t) < kTableMin || GetLe32(t + 4) != kTag)
        return false;
    size = std::min(size, GetLe32(t));
    const uint32_t n = GetLe16(t + 22);
    if (n > LOG_GROUPS_MAX)
        return false;
    uint32_t at = 24;
    // The first pass only checks that each group and its items fit, to find where the strings
    // begin.
    for (uint32_t g = 0; g < n; ++g) {
        if (at + kGroupFixed > size)
            return false;
        const uint32_t items = GetLe32(t + at + 40);
        // Checked by division, so a huge item count cannot wrap at + items * kItemSize.
        if (items > (size - at - kGroupFixed) / kItemSize)
            return false;
        at += kGroupFixed + items * kItemSize;
    }
    const uint32_t strings = at;
    auto text = [&](uint32_t offset, uint32_t len, const char*& p) {
        // Summed in 64 bits so that offset + len cannot wrap below size.
        if (uint64_t {strings} + offset + len > size)
            return false;
        p = reinterpret_cast<const char*>(t + strings + offset);
        return true;
    };
    at = 24;
    for (uint32_t g = 0; g < n; ++g) {
        const uint8_t* r = t + at;
        LogGroup& G = groups[g];
        LogRunRecord& run = LogRun[g];
        // Group record: folder offset and length at 0 and 4, trigger 8, status 12, period 16,
        // minutes flag 20, path offset and length at 24 and 28, date and time formats at 32 and
        // 36, item count at 40.
        G.trigger_ref = GetLe32(r + 8);
        G.status_ref = GetLe32(r + 12);
        G.period = GetLe32(r + 16);
        G.minutes = GetLe32(r + 20) != 0;
        G.date_format = r[32];
        G.time_format = r[36];
        G.items = GetLe32(r + 40);
        // A row is the 12-byte stamp followed by each item's raw bytes: one type 2 item and one
        // type 0 item give 12 + 2 + 1 = 15.
        uint32_t row = 12;
        for (uint32_t i = 0; i < G.items; ++i) {
            const uint8_t* e = r + kGroupFixed + i * kItemSize;
            // With at least one byte per item, an item at index std::size(item) already pushes row
            // past LOG_ROW_MAX, so a clamped write is always followed by a failed parse.
            LogItem& it = G.item[std::min<uint32_t>(i, std::size(G.item) - 1)];
            it.ref = GetLe32(e);
            it.type = GetLe32(e + 4);
            it.name_len = GetLe32(e + 12);
            // Types above 9, which ItemText has no form for, and names outside the table fail the
            // parse.
            if (it.type > 9 || !text(GetLe32(e + 8), it.name_len, it.name))
                return false;
            row += kRawCount[it.type];
            if (row > LOG_ROW_MAX)
                return false;
        }
        run.row_size = static_cast<uint16_t>(row);
        // The file path: the group's path with a "\" at its end, the folder, "\", the file name.
        const char *folder, *path;
        const uint32_t folder_len = GetLe32(r + 4) & 0xFFFF, path_len = GetLe16(r + 28);
        if (!text(GetLe16(r), folder_len, folder) || !text(GetLe16(r + 24), path_len, path))
            return false;
        std::string p(path, strnlen(path, path_len));
        if (p.empty() || p.back() != '\\')
            p += '\\';
        p.append(folder, strnlen(folder, folder_len));
        p += '\\';
        // 13 bytes must remain for a file name of up to 12 characters and its NUL; the names made
        // later take 10.
        if (p.size() + 13 > sizeof run.path)
            return false;
        std::memcpy(run.path, p.c_str(), p.size() + 1);
        // The file name starts here: LogFileFormatFilename writes at this index, and state 2 cuts
        // the path one byte before it.
        run.name_pos = static_cast<uint16_t>(p.size());
        at += kGroupFixed + G.items * kItemSize;
    }
    table.valid = true;
    table.enable_ref = GetLe32(t + 12);
    table.status_ref = GetLe32(t + 16);
    table.groups = n;
    return true;
}

// ---- sampling -----------------------------------------------------------------------------------

void RingPut(LogRunRecord& r, const void* src, uint32_t n)
{
    // Writes into the group's slice of LogRawBuf from ring_start, wrapping at ring_size. It does
    // not look at unread data, so LogBufWriteRow checks capacity before any byte goes in.
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < n; ++i) {
        LogRawBuf[r.ring_start + r.write] = s[i];
        r.write = static_cast<uint16_t>((r.write + 1) % r.ring_size);
    }
}

}  // namespace

int LogBufWriteItem(int group, uint32_t item)
{
    const LogItem& it = groups[group].item[item];
    LogRunRecord& r = LogRun[group];
    uint8_t raw[16] = {};
    // Bit items read one bit. Other types copy kRawCount bytes from the register pointer, and an
    // unreadable reference leaves zeros so the row keeps its size.
    if (it.type == 0) {
        raw[0] = RefBit(it.ref) ? 1 : 0;
    } else if (const uint8_t* p = PlcReg_Ptr(it.ref, 8 * kRawCount[it.type])) {
        std::memcpy(raw, p, kRawCount[it.type]);
    }
    RingPut(r, raw, kRawCount[it.type]);
    return 1;
}

int LogBufWriteRow(int group)
{
    LogRunRecord& r = LogRun[group];
    // A full ring, or a group that got no whole row of space, drops this sample; buffered rows
    // stay.
    if (r.capacity == 0 || r.rows >= r.capacity)
        return 0;
    // Date (day, month, year) and time (second, minute, hour) from this scan's clock words.
    const uint8_t stamp[12] = {LogRtc[6], LogRtc[7], LogRtc[8], LogRtc[9], LogRtc[10], LogRtc[11],
                               LogRtc[0], LogRtc[1], LogRtc[2], LogRtc[3], LogRtc[4], LogRtc[5]};
    RingPut(r, stamp, sizeof stamp);
    for (uint32_t i = 0; i < groups[group].items; ++i)
        LogBufWriteItem(group, i);
    ++r.rows;
    r.bytes = static_cast<uint16_t>(r.bytes + r.row_size);
    return 1;
}

namespace {

void Sample()
{
    if (table.enable_ref)
        LogEnable = RefBit(table.enable_ref) ? 1 : 0;
    if (!LogEnable) {
        LogEnablePrev = 0;
        return;
    }
    // A rising enable forces a sample of each periodic group in this scan.
    if (!LogEnablePrev)
        LogForce = 1;
    LogEnablePrev = 1;
    std::memcpy(LogRtc, plc_reg + 2 * SR_Word(44), sizeof LogRtc);
    const uint32_t weekday = GetLe16(LogRtc + 12);
    // Seconds since the week began, with weekday 1 as day 0 and weekday 0 taken as 1: weekday 2 at
    // 01:00:30 gives 86400 + 3600 + 30 = 90030.
    const uint32_t now = (weekday ? weekday - 1 : 0) * 86400 + GetLe16(LogRtc + 4) * 3600u + GetLe16(LogRtc + 2) * 60u +
                         GetLe16(LogRtc);
    for (uint32_t g = 0; g < table.groups; ++g) {
        const LogGroup& G = groups[g];
        LogRunRecord& r = LogRun[g];
        bool due = false;
        if (G.period) {
            // Seconds since the last sample across the week's end. (Taking a week off the stored
            // time instead would take it off again in every later pass until the next sample,
            // and log in every scan after Saturday's midnight.)
            const uint32_t elapsed = now >= r.last ? now - r.last : now + kWeek - r.last;
            // Wrap example: last 604700 and now 40 give 40 + 604800 - 604700 = 140 seconds. A
            // minute period is widened to 64 bits before it is multiplied.
            const uint64_t period = G.minutes ? uint64_t {G.period} * 60 : G.period;
            due = period <= elapsed || LogForce;
            if (due)
                r.last = now;
        }
        bool triggered = false;
        if (G.trigger_ref) {
            const uint8_t bit = RefBit(G.trigger_ref) ? 1 : 0;
            // Only a rising edge of the trigger samples; with no trigger reference, prev_trigger
            // is held at 0.
            triggered = bit && !r.prev_trigger;
            r.prev_trigger = bit;
        } else {
            r.prev_trigger = 0;
        }
        if (due || triggered)
            LogBufWriteRow(static_cast<int>(g));
    }
    LogForce = 0;
}

// ---- writing ------------------------------------------------------------------------------------

}  // namespace

// Reads from the copied row, not the ring, so formatting needs no wrap handling.
void LogBufReadItem(uint32_t offset, void* out, uint32_t n)
{
    std::memcpy(out, LogRowBuf + offset, n);
}

// Minute groups get year, month, day and second groups get month, day, hour, each mod 100 in two
// digits. A second group at day 7, month 3, hour 14 gets 030714.CSV after name_pos.
void LogFileFormatFilename(int group, const uint8_t* date, const uint8_t* time)
{
    LogRunRecord& r = LogRun[group];
    const uint16_t day = GetLe16(date), month = GetLe16(date + 2), year = GetLe16(date + 4), hour = GetLe16(time + 4);
    const uint16_t parts[3] = {groups[group].minutes ? static_cast<uint16_t>(year % 100) : month,
                               groups[group].minutes ? month : day, groups[group].minutes ? day : hour};
    char name[16];
    std::snprintf(name, sizeof name, "%02d%02d%02d.CSV", parts[0] % 100, parts[1] % 100, parts[2] % 100);
    char* current = r.path + r.name_pos;
    if (std::strcmp(current, name) == 0)
        return;
    // A file is made for its owner alone while the group writes to it; the group is done with it
    // once the rows go to the next day's (or hour's) file, and others may read it again.
    if (*current) {
        // r.path still ends in the previous name here, so the attribute change hits the file being
        // left.
        FX_MEDIA* media = CfDriveChk(r.path);
        uint32_t attributes = 0;
        if (_fxe_file_attributes_read(media, r.path, &attributes) == FX_SUCCESS && (attributes & FX_SYSTEM))
            _fxe_file_attributes_set(media, r.path, attributes & ~FX_SYSTEM);
    }
    std::memcpy(current, name, std::strlen(name) + 1);
}

// Codes 1 to 7 are medium statuses kept in LogStatus[0], and 1 to 5 also send the writer to the
// medium check. Any other code becomes the current group's status, discards every row the group
// has buffered and moves on through state 16.
void LogFileError(int code)
{
    if (code >= 1 && code <= 7) {
        LogStatus[0] = static_cast<uint16_t>(code);
        if (code <= 5)
            LogFileWriteState = 0;
        return;
    }
    LogRunRecord& r = LogRun[LogFileWriteGroup];
    r.status = static_cast<uint16_t>(code);
    r.read = r.write;
    r.rows = 0;
    r.bytes = 0;
    LogFileWriteState = 16;
}

namespace {

std::string DateText(uint8_t format, uint16_t day, uint16_t month, uint16_t year)
{
    char s[32] = "";
    const char* name = kMonths[month <= 12 ? month : 0];
    switch (format) {
    case 0: std::snprintf(s, sizeof s, "%02d/%02d", month, day); break;
    case 1: std::snprintf(s, sizeof s, "%02d/%02d/%02d", month, day, year % 100); break;
    case 2: std::snprintf(s, sizeof s, "%02d/%02d/%04d", month, day, year); break;
    case 3: std::snprintf(s, sizeof s, "%02d-%3s", day, name); break;
    case 4: std::snprintf(s, sizeof s, "%02d-%3s-%02d", day, name, year % 100); break;
    case 5: std::snprintf(s, sizeof s, "%02d-%3s-%04d", day, name, year); break;
    case 6: std::snprintf(s, sizeof s, "%02d-%02d", day, month); break;
    case 7: std::snprintf(s, sizeof s, "%02d-%02d-%02d", day, month, year % 100); break;
    case 8: std::snprintf(s, sizeof s, "%02d-%02d-%04d", day, month, year); break;
    case 9: std::snprintf(s, sizeof s, "%02d-%02d", month, day); break;
    case 10: std::snprintf(s, sizeof s, "%02d-%02d-%02d", year % 100, month, day); break;
    case 11: std::snprintf(s, sizeof s, "%04d-%02d-%02d", year, month, day); break;
    default: break;
    }
    return s;
}

std::string TimeText(uint8_t format, uint16_t hour, uint16_t minute, uint16_t second)
{
    char s[32] = "";
    // The 12-hour forms show hours 0 and 12 as 12, and hour 13 prints as 01 PM.
    const int h12 = hour % 12 == 0 ? 12 : hour % 12;
    const char* half = hour < 12 ? "AM" : "PM";
    switch (format) {
    case 0: std::snprintf(s, sizeof s, "%02d:%02d", hour, minute); break;
    case 1: std::snprintf(s, sizeof s, "%02d:%02d:%02d", hour, minute, second); break;
    case 2: std::snprintf(s, sizeof s, "%02d:%02d %s", h12, minute, half); break;
    case 3: std::snprintf(s, sizeof s, "%02d:%02d:%02d %s", h12, minute, second, half); break;
    default: break;
    }
    return s;
}

std::string ItemText(uint32_t type, const uint8_t* raw)
{
    char s[40] = "";
    switch (type) {
    case 0: std::snprintf(s, sizeof s, "%d", raw[0] & 1); break;
    case 1: {
        const uint16_t v = GetLe16(raw);
        for (int b = 0; b < 16; ++b)
            s[b] = (v >> (15 - b)) & 1 ? '1' : '0';
        s[16] = 'B';
        s[17] = 0;
        break;
    }
    case 2: std::snprintf(s, sizeof s, "%d", static_cast<int16_t>(GetLe16(raw))); break;
    case 3: std::snprintf(s, sizeof s, "%ld", static_cast<long>(static_cast<int32_t>(GetLe32(raw)))); break;
    case 4: std::snprintf(s, sizeof s, "%u", GetLe16(raw)); break;
    case 5: std::snprintf(s, sizeof s, "%lu", static_cast<unsigned long>(GetLe32(raw))); break;
    case 6: std::snprintf(s, sizeof s, "%04XH", GetLe16(raw)); break;
    case 7: std::snprintf(s, sizeof s, "%.16s", reinterpret_cast<const char*>(raw)); break;
    case 8: {
        float f;
        const uint32_t bits = GetLe32(raw);
        std::memcpy(&f, &bits, sizeof f);
        std::snprintf(s, sizeof s, "%g", static_cast<double>(f));
        break;
    }
    case 9: {
        const uint32_t v = GetLe32(raw);
        std::snprintf(s, sizeof s, "%d.%d.%d.%d", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
        break;
    }
    default: break;
    }
    return s;
}

void Append(const std::string& text)
{
    // Text past LOG_LINE_MAX - 1 bytes is dropped, and the buffer stays NUL-terminated.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(text.size()), LOG_LINE_MAX - 1 - line_length);
    std::memcpy(LogFileWriteBuf + line_length, text.data(), n);
    line_length += n;
    LogFileWriteBuf[line_length] = 0;
}

// States 10/11: the row's text, one real value per pass. True when the line is complete.
bool FormatRow(int g)
{
    const LogGroup& G = groups[g];
    if (LogFileWriteState == 10) {
        line_length = 0;
        format_item = 0;
        Append(DateText(G.date_format, GetLe16(LogRowBuf), GetLe16(LogRowBuf + 2), GetLe16(LogRowBuf + 4)));
        Append(",");
        Append(TimeText(G.time_format, GetLe16(LogRowBuf + 10), GetLe16(LogRowBuf + 8), GetLe16(LogRowBuf + 6)));
    }
    // In state 11, the byte offset of the next item is summed again over the items already done.
    uint32_t at = 12;
    for (uint32_t i = 0; i < format_item; ++i)
        at += kRawCount[G.item[i].type];
    while (format_item < G.items) {
        const LogItem& it = G.item[format_item];
        uint8_t raw[16];
        LogBufReadItem(at, raw, kRawCount[it.type]);
        Append(",");
        Append(ItemText(it.type, raw));
        at += kRawCount[it.type];
        ++format_item;
        if (it.type == 8 && format_item < G.items) {
            LogFileWriteState = 11;  // the rest in the next pass
            return false;
        }
    }
    Append("\r\n");
    return true;
}

void HeaderLine(int g)
{
    const LogGroup& G = groups[g];
    line_length = 0;
    Append("Date,Time");
    for (uint32_t i = 0; i < G.items; ++i) {
        Append(",");
        // Each name is cut at a NUL, at its name_len or at 16 bytes, whichever comes first.
        Append(std::string(G.item[i].name, strnlen(G.item[i].name, std::min<uint32_t>(G.item[i].name_len, 16))));
    }
    Append("\r\n");
}

void CopyOldestRow(LogRunRecord& r)
{
    // Copies byte by byte modulo ring_size, since ring_size need not be a multiple of row_size and
    // a row may wrap around the slice's end.
    for (uint32_t i = 0; i < r.row_size; ++i)
        LogRowBuf[i] = LogRawBuf[r.ring_start + (r.read + i) % r.ring_size];
}

void NextGroup()
{
    LogFileWriteGroup = static_cast<uint8_t>((LogFileWriteGroup + 1) % std::max<uint32_t>(table.groups, 1));
    ++advanced;
}

// Posted: on to next. A channel busy with the debug log's request is no fault of the group's
// rows: the step is posted again in a later pass and the rows stay in the ring.
void Posted(int r, uint8_t next)
{
    if (r == CF_PENDING)
        LogFileWriteState = next;
    else if (r != CF_BUSY)
        LogFileError(r);
}

// One step of the writer: true when it must wait for the mailbox (or stop for this pass).
bool Step()
{
    const int g = LogFileWriteGroup;
    LogRunRecord& r = LogRun[g];
    const uint32_t file = H(&LogFile, sizeof LogFile);
    const uint32_t path = H(r.path, sizeof r.path);
    int res;
    switch (LogFileWriteState) {
    // Medium wait: the pass stops while the status is nonzero, and the writer goes through 16 once
    // it reads 0.
    case 0:
        res = CFDL_GetStatus();
        LogStatus[0] = static_cast<uint16_t>(res);
        if (res != 0)
            return true;
        LogFileWriteState = 16;
        return false;
    case 16:
        LogFileWriteState = 1;
        NextGroup();
        return false;
    case 1:
        res = CFDL_GetStatus();
        if (res != 0) {
            LogFileError(res);
            return true;
        }
        if (r.rows == 0) {
            NextGroup();
            return false;
        }
        // The oldest row is copied out but stays in the ring until its close succeeds in state 15.
        CopyOldestRow(r);
        LogFileWriteState = 2;
        return true;
    case 2:
        // Cutting at name_pos - 1 makes the path name the folder for the mkdir; state 3 puts the
        // backslash back when the answer arrives.
        r.path[r.name_pos - 1] = 0;
        Posted(CFDL_MakeDir(0, path), 3);
        return true;
    case 3:
        res = CFDL_Result();
        if (res == CF_PENDING)
            return true;
        r.path[r.name_pos - 1] = '\\';
        // After a table change, the file is opened with 0x08 and gets a header line; otherwise the
        // open tries 0x01 first.
        if (res == 0 || res == CF_EXISTS)
            LogFileWriteState = r.new_table ? 6 : 4;
        else
            LogFileError(res);
        return false;
    case 4:
    case 6:
        LogFileFormatFilename(g, LogRowBuf, LogRowBuf + 6);
        Posted(CFDL_Open(file, path, LogFileWriteState == 4 ? 0x01 : 0x08), static_cast<uint8_t>(LogFileWriteState + 1));
        return true;
    case 5:
    case 7:
    case 9:
    case 13:
    case 15: {
        res = CFDL_Result();
        if (res == CF_PENDING)
            return true;
        const uint8_t state = LogFileWriteState;
        // A file not found by the first open is opened again with 0x08 and gets a header.
        if (state == 5 && res == CF_NOT_FOUND) {
            LogFileWriteState = 6;
            return false;
        }
        // Any other nonzero answer goes to LogFileError, which discards the group's rows unless it
        // is a medium status.
        if (res != 0) {
            LogFileError(res);
            return false;
        }
        // States 5 and 9 lead to the row's text, 7 to the header write and 13 to the close.
        if (state == 5 || state == 9) {
            LogFileWriteState = 10;
        } else if (state == 7) {
            LogFileWriteState = 8;
        } else if (state == 13) {
            r.status = 0;
            LogFileWriteState = 14;
        } else {
            // Only a successful close releases the row and clears new_table, so a medium status
            // met on the way leaves the row for another attempt.
            r.read = static_cast<uint16_t>((r.read + r.row_size) % r.ring_size);
            --r.rows;
            r.bytes = static_cast<uint16_t>(r.bytes - r.row_size);
            r.new_table = 0;
            LogFileWriteState = 1;
            NextGroup();
            return true;
        }
        return false;
    }
    case 8:
        HeaderLine(g);
        written = 0;
        Posted(CFDL_Write(file, H(LogFileWriteBuf, sizeof LogFileWriteBuf), line_length, H(&written, sizeof written)), 9);
        return true;
    case 10:
    case 11:
        if (!FormatRow(g))
            return true;
        LogFileWriteState = 12;
        return false;
    case 12:
        written = 0;
        Posted(CFDL_Write(file, H(LogFileWriteBuf, sizeof LogFileWriteBuf), line_length, H(&written, sizeof written)),
               13);
        return true;
    case 14:
        Posted(CFDL_Close(file), 15);
        return true;
    default:
        LogFileWriteState = 1;
        return false;
    }
}

void Write()
{
    // From group to group until a step waits or the walk is back where it started.
    advanced = 0;
    // At most 64 steps run per pass; the loop also ends once NextGroup has run as many times as
    // there are groups.
    for (int steps = 0; steps < 64 && advanced < table.groups; ++steps)
        if (Step())
            return;
}

void Outputs()
{
    uint32_t total = 0, free = 0;
    CFDL_GetFreeSpace(0, &total, &free);
    // per_cent is one per cent of total, rounded: total 149 gives 1, so usage is total minus free.
    // A total below 50 gives usage 0.
    const uint32_t per_cent = (total + 50) / 100;
    LogStatus[1] = static_cast<uint16_t>(total == 0 || per_cent == 0 ? 0 : (total - std::min(free, total)) / per_cent);
    PutStatus(table.status_ref, LogStatus[0], LogStatus[1]);
    for (uint32_t g = 0; g < table.groups; ++g) {
        LogRunRecord& r = LogRun[g];
        // Fill is the share of row capacity in use: 3 of 12 rows gives 25.
        r.fill = static_cast<uint16_t>(r.capacity ? r.rows * 100u / r.capacity : 0);
        PutStatus(groups[g].status_ref, r.status, r.fill);
    }
}

}  // namespace

void LOG_Start()
{
    const uint32_t size = datalog_table.size;
    const uint16_t crc = static_cast<uint16_t>(datalog_table.check);
    // Nothing restarts while the table's size and check match those saved in SR145 and SR148 by
    // the last start.
    if (started && SR_Dword(145) == size && SR(148) == crc)
        return;
    // changed is true for every start after the first, and it marks each group's next file for an
    // open with 0x08 and a header.
    const bool changed = started;
    started = true;
    SR_PutDword(145, size);
    SR_Put(148, crc);
    LogFileWriteState = 16;
    LogFileWriteGroup = 0;
    // A table that fails to parse still has its size and check saved, so later calls skip it until
    // it changes.
    if (!ParseTable(datalog_table.data, std::min<uint32_t>(size, datalog_table.capacity))) {
        table = {};
        return;
    }
    LogStatus[0] = 0;
    LogEnable = 0;
    LogEnablePrev = 0;
    LogForce = 1;
    uint32_t sum = 0;
    for (uint32_t g = 0; g < table.groups; ++g)
        sum += LogRun[g].row_size;
    uint32_t start = 0;
    for (uint32_t g = 0; g < table.groups; ++g) {
        LogRunRecord& r = LogRun[g];
        r.status = 0;
        r.fill = 0;
        r.last = 0;
        r.prev_trigger = 1;  // a trigger already on at the start does not fire
        r.write = r.read = r.bytes = r.rows = 0;
        r.new_table = changed ? 1 : 0;
        r.ring_start = static_cast<uint16_t>(start);
        // Each group's share of LogRawBuf follows its row size, so row sizes 20 and 30 get 2/5 and
        // 3/5. Each row size is at least 12, so sum is nonzero whenever a group exists; the
        // product is taken in 64 bits.
        r.ring_size = static_cast<uint16_t>(uint64_t {r.row_size} * LOG_RAW_SIZE / sum);
        r.capacity = static_cast<uint16_t>(r.ring_size / r.row_size);
        start += r.ring_size;
    }
}

void LOG_Stop() {}

void LOG_Update()
{
    if (!table.valid)
        return;
    Sample();
    if (table.groups)
        Write();
    Outputs();
}
