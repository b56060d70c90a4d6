// Debug log: diagnostic lines buffered in RAM and appended to a daily file on drive A: through
// the data-logger channel of the request mailbox, never waiting for the medium.
#include <cstdio>
#include <cstring>

#include "core/cfmgr.h"
#include "core/plc_regs.h"
#include "core/util.h"

// Collects diagnostic text lines in DbgLogBuf and moves them, one step per DLOG_Update call, into
// a daily file under \DEBUG through the CFDL_* requests. DBG_WriteLog only appends. Step walks
// DLogFileWriteState through the status check, the directory, an open, one write of the buffered
// bytes and a close; only a finished write or a zero control word removes bytes from the buffer.
// DLogStatus carries the medium status, or -1 once the card shows any usage, to the register at
// control_ref + 16. DLOG_PowerUp clears the buffer, the state and the file block.
DbgLogConfig DbgLog;
uint8_t DbgLogBuf[DBGLOG_BUF_SIZE];
uint32_t Dbglog_len = 0;
int16_t DLogStatus = 0;
uint8_t DLogFileWriteState = 0;
char Dfilename[32];

namespace {

// Clock block copied when a file is opened; its words at offsets 10, 8 and 6 give the three number
// pairs of the file name.
uint8_t Drtc[14];
FX_FILE dlog_file;
// Filled in by the write request through its handle; only the count it reports leaves the buffer.
uint32_t dlog_written = 0;
uint32_t dlog_posted = 0;
char dlog_dir[] = "\\DEBUG";

uint32_t H(const void* p, uint32_t size) { return CF_Area(p, size); }

// Returns 0 when no control reference is set or the read fails. A control word of 0 stops logging
// in DLOG_Update, and DBG_WriteLog needs a bit in common with its mask.
uint16_t Control()
{
    uint8_t v[2] = {};
    if (DbgLog.control_ref == 0 || !PlcReg_Get(v, DbgLog.control_ref, 16))
        return 0;
    return GetLe16(v);
}

// A result other than "wait" that the state did not expect: a medium status goes to the status
// (and 1-5 back to the medium check), anything else to the retry.
void Unexpected(int r)
{
    if (r >= 1 && r <= 7) {
        DLogStatus = static_cast<int16_t>(r);
        // Statuses 6 and 7 keep the state, so the same step runs again in the next pass.
        if (r <= 5)
            DLogFileWriteState = 0;
        return;
    }
    // 16 has no case of its own in Step: the default sends the following pass to the status check
    // in state 1.
    DLogFileWriteState = 16;
}

// A posted request: on to next, or a busy channel retried later.
void Posted(int r, uint8_t next)
{
    if (r == CF_PENDING)
        DLogFileWriteState = next;
    else
        Unexpected(r);
}

// The answer of the request in the channel: false while it is pending.
bool Answered(int& r)
{
    r = CFDL_Result();
    return r != CF_PENDING;
}

void OpenPost(uint32_t flags, uint8_t next)
{
    // Each clock word is reduced mod 100 and printed in two digits. The words at 10, 8 and 6 are
    // year, month and day in the clock layout the data logger also reads, so each day gets its own
    // file.
    std::snprintf(Dfilename, sizeof Dfilename, "\\DEBUG\\dlog_%02d%02d%02d.log", GetLe16(Drtc + 10) % 100,
                  GetLe16(Drtc + 8) % 100, GetLe16(Drtc + 6) % 100);
    Posted(CFDL_Open(H(&dlog_file, sizeof dlog_file), H(Dfilename, sizeof Dfilename), flags), next);
}

void Step()
{
    int r;
    switch (DLogFileWriteState) {
    // State 0 is the medium wait: a status of 1 to 7 keeps it here, while 0 or anything above 7
    // passes through 16 to the status check.
    case 0:
        r = CFDL_GetStatus();
        DLogStatus = static_cast<int16_t>(r);
        if (r == 0)
            DLogFileWriteState = 16;
        else if (r > 7)
            DLogFileWriteState = 16;
        return;
    case 1:
        r = CFDL_GetStatus();
        if (r != 0) {
            Unexpected(r);
            return;
        }
        DLogStatus = 0;
        if (Dbglog_len == 0) {
            DLogFileWriteState = 16;
            return;
        }
        DLogFileWriteState = 2;
        [[fallthrough]];
    case 2:
        Posted(CFDL_MakeDir(0, H(dlog_dir, sizeof dlog_dir)), 3);
        return;
    case 3:
        if (!Answered(r))
            return;
        if (r == 0 || r == CF_EXISTS)
            DLogFileWriteState = 4;
        else
            Unexpected(r);
        return;
    case 4:
        std::memcpy(Drtc, plc_reg + 2 * SR_Word(44), sizeof Drtc);
        OpenPost(0x01, 5);
        return;
    case 5:
        if (!Answered(r))
            return;
        // The first open uses flag 0x01. Only a not-found answer leads to the second open with
        // 0x08 in state 6, whose success also goes to the write.
        if (r == 0)
            DLogFileWriteState = 12;
        else if (r == CF_NOT_FOUND)
            DLogFileWriteState = 6;
        else
            Unexpected(r);
        return;
    case 6:
        OpenPost(0x08, 7);
        return;
    case 7:
    case 15:
        if (!Answered(r))
            return;
        if (r == 0)
            DLogFileWriteState = DLogFileWriteState == 7 ? 12 : 1;
        else
            Unexpected(r);
        return;
    case 12:
        // The write reads straight from DbgLogBuf for dlog_posted bytes, so nothing below that
        // length may move until state 13 has the answer; DBG_WriteLog only adds past it.
        dlog_posted = Dbglog_len;
        dlog_written = 0;
        Posted(CFDL_Write(H(&dlog_file, sizeof dlog_file), H(DbgLogBuf, sizeof DbgLogBuf), dlog_posted,
                          H(&dlog_written, sizeof dlog_written)),
               13);
        return;
    case 13:
        if (!Answered(r))
            return;
        if (r == 0) {
            // Lines stored while the write was under way stay for the next batch.
            const uint32_t done = std::min(dlog_written, Dbglog_len);
            std::memmove(DbgLogBuf, DbgLogBuf + done, Dbglog_len - done);
            Dbglog_len -= done;
            DLogFileWriteState = 14;
        } else {
            Unexpected(r);
        }
        return;
    case 14:
        Posted(CFDL_Close(H(&dlog_file, sizeof dlog_file)), 15);
        return;
    default:
        DLogFileWriteState = 1;
        return;
    }
}

void StatusUpdate()
{
    uint32_t total = 0, free = 0;
    CFDL_GetFreeSpace(0, &total, &free);
    // per_cent is one per cent of total, rounded: total 1000 and free 250 give per_cent 10 and
    // usage 75. A total below 50 gives usage 0.
    const uint32_t per_cent = (total + 50) / 100;
    const uint32_t usage = total == 0 || per_cent == 0 ? 0 : (total - std::min(free, total)) / per_cent;
    if (usage != 0)
        DLogStatus = -1;
    if (DbgLog.control_ref) {
        uint8_t v[2];
        PutLe16(v, static_cast<uint16_t>(DLogStatus));
        PlcReg_Set(DbgLog.control_ref + 16, v, 16);
    }
}

}  // namespace

void DLOG_PowerUp()
{
    // A file left open by a batch is closed directly, not through the mailbox, before its block is
    // cleared.
    if (dlog_file.open)
        _fxe_file_close(&dlog_file);
    dlog_file = {};
    DbgLog = {};
    Dbglog_len = 0;
    DLogStatus = 0;
    DLogFileWriteState = 0;
    std::memset(Dfilename, 0, sizeof Dfilename);
    std::memset(Drtc, 0, sizeof Drtc);
    dlog_written = dlog_posted = 0;
}

int DBG_WriteLog(uint16_t mask, const char* text)
{
    // Results: 3 when logging is off or SR5 is not 2; 2 when the mask misses the control word; 1
    // for a null or empty text, or one that would not fit with its CR LF; 0 when stored.
    if (!DbgLog.enable || SR(5) != 2)
        return 3;
    if (!(mask & Control()))
        return 2;
    const uint32_t n = text ? static_cast<uint16_t>(strnlen(text, 0xFFFF)) : 0;
    // Example: 10 bytes held and a 5-byte text need 17 bytes of room. A line that does not fit is
    // refused whole, never cut.
    if (n == 0 || Dbglog_len + n + 2 > DBGLOG_BUF_SIZE)
        return 1;
    std::memcpy(DbgLogBuf + Dbglog_len, text, n);
    DbgLogBuf[Dbglog_len + n] = '\r';
    DbgLogBuf[Dbglog_len + n + 1] = '\n';
    Dbglog_len += n + 2;
    return 0;
}

void DLOG_Update()
{
    if (!DbgLog.enable)
        return;
    // A control word of 0 discards every buffered byte and points the writer at the close in state
    // 14, unless it rests in 16.
    if (Control() == 0) {
        Dbglog_len = 0;
        if (DLogFileWriteState != 16)
            DLogFileWriteState = 14;
        return;
    }
    if (Dbglog_len != 0)
        Step();
    StatusUpdate();
}
