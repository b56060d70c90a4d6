/*
 * Runs the medium manager in two roles joined by two queues. On the client side, request blocks in
 * tCFCB are filled by CFM_LoadReq and sent one at a time over qcb_cfi by ClientScan, whose answers
 * come back over qcb_cfo and are collected with CFM_PollReq. On the server side, CFM_TheLoop
 * drains qcb_cfi, Serve dispatches each opcode to the CF_ file calls, and Answer replies. Request
 * arguments are area handles, which the server turns back into pointers only after a bounds check.
 * CFM_Update runs the removal handshake and then a stepwise refresh that publishes status, free
 * and total space in SR175-SR179. It needs the register links that CFM_Open sets up.
 */
#include "core/cfmgr.h"
#include "core/cfmgr_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/main.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/system.h"
#include "core/timer.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "core/web_state.h"

// Request blocks: CFCB_MEDIA, CFCB_DIR and CFCB_FIRMWARE are fixed slots, each holding at most one
// request.
CFCB tCFCB[CFCB_COUNT];
CFCB* pDirCFCB = nullptr;
CfmRecord cfm;
// 2 while a sent block is waiting for its answer, otherwise 0; only one request is outstanding at
// any time.
uint8_t client_state = 0;
// The block that was sent, and the point where the round-robin search for the next queued block
// begins.
uint8_t client_offset = 0;
uint8_t updt_state = 0;
uint8_t remove_state = 0;
uint16_t removeSafe = 0;
uint32_t lastDTic = 0;
CfListEntry entry[CF_LIST_MAX];
// Each pointer refers to a fixed slot of entry, so after the slots are sorted in place the
// pointers read in sorted order.
CfListEntry* pEntryTbl[CF_LIST_MAX];
uint32_t nElements = 0;
// Folder part of the last listing pattern; DeleteListed builds full names from it.
char basepath[512];
uint8_t Clon_LoadClone = 0;
// Counts answers up to 6; later answers may switch on automatic loading.
uint8_t Sys_CFinitTime = 0;

namespace {

// Length of the pause opcode's delay, in sysTic ticks.
constexpr uint16_t kPauseTicks = 400;
constexpr uint32_t kRefreshTicks = 99;  // 10-ms ticks between two refreshes of the medium state

RegControlBlock* rcb_remove = nullptr;  // SR174
RegControlBlock* rcb_status = nullptr;  // SR175
RegControlBlock* rcb_free = nullptr;    // SR176-SR177
RegControlBlock* rcb_total = nullptr;   // SR178-SR179
RegControlBlock* rcb_node = nullptr;    // SR29
uint8_t dmem_corrupt = 0;
char load_select[FX_NAME_MAX + 1];

bool pause_pending = false;  // an answer of opcode 24 is due once the tick passes pause_until
uint16_t pause_until = 0;

// Opcode 27's parameter record: the firmware folder pattern and its flag.
char fw_pattern[] = "UPDATE\\*.*";
// Filled by FirmwareFromCard: a handle to fw_pattern, then the flag value 1.
uint32_t fw_parm[2];

}  // namespace

// Returns every piece of state to zero, including the register links; they stay null until
// CFM_Open links them again.
void CFM_PowerUp()
{
    std::memset(tCFCB, 0, sizeof tCFCB);
    pDirCFCB = nullptr;
    cfm = {};
    client_state = client_offset = 0;
    updt_state = remove_state = 0;
    removeSafe = 0;
    lastDTic = 0;
    std::memset(entry, 0, sizeof entry);
    std::memset(pEntryTbl, 0, sizeof pEntryTbl);
    nElements = 0;
    std::memset(basepath, 0, sizeof basepath);
    Clon_LoadClone = 0;
    Sys_CFinitTime = 0;
    rcb_remove = rcb_status = rcb_free = rcb_total = rcb_node = nullptr;
    dmem_corrupt = 0;
    std::memset(load_select, 0, sizeof load_select);
    pause_pending = false;
    pause_until = 0;
    std::memset(fw_parm, 0, sizeof fw_parm);
    Backup_PowerUp();
}

namespace {

uint16_t ReadReg16(const RegControlBlock* rcb)
{
    uint8_t v[2] = {};
    SYS_ReadReg(v, rcb, 2);
    return GetLe16(v);
}

void WriteReg16(const RegControlBlock* rcb, uint16_t value)
{
    uint8_t v[2];
    PutLe16(v, value);
    SYS_WriteReg(rcb, v, 2);
}

void WriteReg32(const RegControlBlock* rcb, uint32_t value)
{
    uint8_t v[4];
    PutLe32(v, value);
    SYS_WriteReg(rcb, v, 4);
}

// Converts a local object into the handle form that request records carry, so the server can
// bound-check it.
uint32_t Handle(const void* p, uint32_t size) { return CF_Area(p, size); }

// ---- client -----------------------------------------------------------------------------------

void ClientScan()
{
    // First half: collect the answer for the block in flight. A cancelled block just becomes free
    // again. A block whose state changed any other way is marked failed. Only a completed answer
    // moves the offset on.
    if (client_state == 2) {
        CfiResponseMsg msg {};
        const unsigned rc = _txe_queue_receive(&qcb_cfo, &msg, 0);
        if (rc == TX_QUEUE_EMPTY)
            return;
        if (rc != TX_SUCCESS) {
            char text[64];
            std::snprintf(text, sizeof text, "CompactFlash CFO msg err = %d", static_cast<int>(rc));
            DebugMsg(text);
            return;
        }
        client_state = 0;
        CFCB& b = tCFCB[client_offset];
        if (b.state == CFCB_CANCELLED) {
            b.state = CFCB_IDLE;
            return;
        }
        if (b.state != CFCB_SENT) {
            b.state = CFCB_FAILED;
            return;
        }
        b.result = msg.result;
        b.state = CFCB_DONE;
        client_offset = static_cast<uint8_t>((client_offset + 1) % CFCB_COUNT);
    }
    // The search starts at client_offset so blocks take turns; for example, with four blocks and
    // offset 3, the order is 3, 0, 1, 2.
    for (int i = 0; i < CFCB_COUNT; ++i) {
        const int k = (client_offset + i) % CFCB_COUNT;
        CFCB& b = tCFCB[k];
        if (b.state != CFCB_QUEUED)
            continue;
        client_offset = static_cast<uint8_t>(k);
        b.state = CFCB_SENT;
        client_state = 2;
        const CfiRequestMsg msg {static_cast<uint32_t>(b.drive), static_cast<uint32_t>(b.opcode), b.arg1, b.arg2};
        const unsigned rc = _txe_queue_send(&qcb_cfi, &msg, 0);
        if (rc != TX_SUCCESS) {
            char text[64];
            std::snprintf(text, sizeof text, "CompactFlash CFI msg err = %d", static_cast<int>(rc));
            DebugMsg(text);
        }
        return;
    }
}

// ---- server -----------------------------------------------------------------------------------

// A record of u32 words at a handle; null unless all of them lie inside its area.
const uint8_t* Record(uint32_t handle, uint32_t words) { return CF_AreaPtr(handle, 4 * words); }

FX_FILE* FileAt(uint32_t handle)
{
    return reinterpret_cast<FX_FILE*>(CF_AreaPtr(handle, sizeof(FX_FILE)));
}

void PutU32(uint32_t handle, uint32_t value)
{
    if (uint8_t* p = CF_AreaPtr(handle, 4))
        PutLe32(p, value);
}

int32_t ServeOpen(uint32_t arg)
{
    // The record is three words: file handle, name handle and open mode.
    const uint8_t* r = Record(arg, 3);
    FX_FILE* f = r ? FileAt(GetLe32(r)) : nullptr;
    const char* name = r ? CF_AreaStr(GetLe32(r + 4)) : nullptr;
    return f && name ? CF_Open(f, name, GetLe32(r + 8)) : CF_BAD_NAME;
}

// Read or write: record {file, buffer, size, count out}.
int32_t ServeTransfer(uint32_t arg, bool write)
{
    const uint8_t* r = Record(arg, 4);
    FX_FILE* f = r ? FileAt(GetLe32(r)) : nullptr;
    const uint32_t size = r ? GetLe32(r + 8) : 0;
    // The buffer has to span the whole requested size inside the area, otherwise nothing is
    // transferred.
    uint8_t* buffer = r ? CF_AreaPtr(GetLe32(r + 4), size) : nullptr;
    if (!f || !buffer)
        return CF_BAD_NAME;
    uint32_t n = 0;
    const int16_t s = write ? CF_Write(f, buffer, size, &n) : CF_Read(f, buffer, size, &n);
    // The byte count goes to the fourth word's handle; a bad handle there is skipped, but the
    // status is still returned.
    PutU32(GetLe32(r + 12), n);
    return s;
}

int32_t ServeClose(uint32_t arg)
{
    const uint8_t* r = Record(arg, 1);
    FX_FILE* f = r ? FileAt(GetLe32(r)) : nullptr;
    return f ? CF_Close(f) : CF_BAD_NAME;
}

// A record of one or two name handles.
bool Names(uint32_t arg, int n, const char** a, const char** b)
{
    // For n of 1, only the first name is read and b is never touched.
    const uint8_t* r = Record(arg, static_cast<uint32_t>(n));
    if (!r)
        return false;
    *a = CF_AreaStr(GetLe32(r));
    if (n > 1)
        *b = CF_AreaStr(GetLe32(r + 4));
    return *a && (n == 1 || *b);
}

// Free space of a drive into the two outputs; drive 0 also measures B:, whose media record the
// data logger's status consults.
int32_t ServeFreeSpace(int drive, uint32_t total_h, uint32_t free_h)
{
    uint32_t total = 0, free = 0;
    // On any failure, both outputs are written as 0, so the caller never sees stale sizes.
    auto out = [&](int32_t status) {
        if (status != CF_OK)
            total = free = 0;
        PutU32(total_h, total);
        PutU32(free_h, free);
        return status;
    };
    if (drive == 0) {
        // The B: figures are thrown away; only the calls themselves matter for the B: media
        // record.
        uint32_t bt = 0, bf = 0;
        if (CF_GetStatus(1) == CF_OK)
            CF_GetFreeSpace(1, &bt, &bf);
    }
    const int16_t s = CF_GetStatus(drive);
    if (s != CF_OK)
        return out(s);
    return out(CF_GetFreeSpace(drive, &total, &free));
}

bool ListBefore(const CfListEntry& a, const CfListEntry& b)
{
    // Directories come before files, then entries sort by the 8-character base name, then by the
    // 3-character extension; stable_sort keeps entries that tie in the order they were read.
    const bool da = a.attributes & FX_DIRECTORY, db = b.attributes & FX_DIRECTORY;
    if (da != db)
        return da;
    const int c = std::strncmp(a.base, b.base, 8);  // strncmp compares as unsigned char
    if (c != 0)
        return c < 0;
    return std::strncmp(a.ext, b.ext, 3) < 0;
}

}  // namespace

int32_t CFM_ListDirectory(int drive, const char* pattern, bool dotdot)
{
    // Reset first, so every error return leaves an empty listing.
    nElements = 0;
    int16_t s = CF_GetStatus(drive);
    if (s != CF_OK)
        return s;
    static CfDirEntry e;
    s = CF_GetFirst(drive, &e, pattern);
    // CF_EXISTS on the first lookup means nothing matched the pattern.
    if (s == CF_EXISTS)
        return CFM_NO_MATCH;
    if (s != CF_OK)
        return s;
    // Takes the pattern up to its first '*' with a leading backslash and strips trailing
    // separators; for example, "LOGS\*.CSV" gives "\LOGS", and "*.*" gives "\".
    std::string base = std::string("\\") + std::string(pattern).substr(0, std::strcspn(pattern, "*"));
    // Keeps the path plus its terminator within the 512-byte basepath.
    if (base.size() > 510)
        base.resize(510);
    while (base.size() > 1 && (base.back() == '\\' || base.back() == '/'))
        base.pop_back();
    std::memcpy(basepath, base.c_str(), base.size() + 1);
    uint32_t n = 0;
    bool cut = false;
    for (; s == CF_OK; s = CF_GetNext(drive, &e)) {
        if (e.attributes & FX_VOLUME)
            continue;
        if (std::strcmp(e.name, ".") == 0 || (std::strcmp(e.name, "..") == 0 && !dotdot))
            continue;
        // A listing longer than CF_LIST_MAX stops here and keeps the first CF_LIST_MAX entries.
        if (n == CF_LIST_MAX) {
            cut = true;
            break;
        }
        CfListEntry& l = entry[n];
        l = {};
        std::memcpy(l.base, e.base, sizeof l.base);
        std::memcpy(l.ext, e.ext, sizeof l.ext);
        l.attributes = e.attributes;
        l.one = 1;
        l.time = e.time;
        l.date = e.date;
        l.size_lo = static_cast<uint16_t>(e.size);
        l.size_hi = static_cast<uint16_t>(e.size >> 16);
        pEntryTbl[n] = &l;
        ++n;
    }
    // Closes the search on every path after it has started, including the early break.
    CF_GetDone(drive, &e);
    // CF_EXISTS from CF_GetNext marks the normal end of the listing; any other status is passed on
    // as an error.
    if (!cut && s != CF_EXISTS)
        return s;
    if (n == 0)
        return CFM_ALL_SKIPPED;
    uint32_t sorted = n;
    if (cut) {
        // The last kept entry gets bit 0x80 and is left out of the sort, so it stays in the final
        // slot.
        entry[n - 1].attributes |= 0x80;
        --sorted;
    }
    std::stable_sort(entry, entry + sorted, ListBefore);
    nElements = n;
    return CF_OK;
}

namespace {

int32_t GetDirectory(int drive, uint32_t arg)
{
    // The record is 12 bytes: the count is written back at offset 0, the pattern handle is at 4,
    // and the dotdot flag byte is at 8.
    uint8_t* r = CF_AreaPtr(arg, 12);
    const char* pattern = r ? CF_AreaStr(GetLe32(r + 4)) : nullptr;
    if (!pattern)
        return CF_BAD_NAME;
    const int32_t s = CFM_ListDirectory(drive, pattern, r[8] != 0);
    // The count is written even when listing fails, and it is then 0.
    PutLe32(r, nElements);
    return s;
}

std::string TrimBlanks(const char* s)
{
    // Base names and extensions are padded with blanks, which must not reach the file name.
    std::string t = s;
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    return t;
}

// Deletes every entry of the last listing, building each name from basepath; for example, basepath
// "\LOGS" with base "A" and extension "TXT" gives "\LOGS\A.TXT". Individual failures are ignored
// and CF_OK is always returned.
int32_t DeleteListed(int drive)
{
    for (uint32_t i = 0; i < nElements && i < CF_LIST_MAX; ++i) {
        const CfListEntry& l = entry[i];
        std::string name = basepath;
        if (name.empty() || (name.back() != '\\' && name.back() != '/'))
            name += "\\";
        name += TrimBlanks(l.base);
        const std::string ext = TrimBlanks(l.ext);
        if (!ext.empty())
            name += "." + ext;
        if (name.size() > FX_NAME_MAX)
            name.resize(FX_NAME_MAX);
        if (l.attributes & FX_DIRECTORY) {
            // The ".." entry, present when the listing asked for it, is never removed.
            if (std::strcmp(l.base, "..") != 0)
                CF_RemoveDir(drive, name.c_str());
        } else if (!(l.attributes & FX_VOLUME)) {
            // Files are deleted without the leading backslash, while directories keep it.
            CF_DeleteFile(drive, name.c_str() + (name[0] == '\\' ? 1 : 0));
        }
    }
    return CF_OK;
}

int32_t Serve(const CfiRequestMsg& m)
{
    const int drive = static_cast<int>(m.drive);
    const char* a = nullptr;
    const char* b = nullptr;
    switch (static_cast<int32_t>(m.opcode)) {
    case CFM_OPEN: return ServeOpen(m.arg1);
    case CFM_READ: return ServeTransfer(m.arg1, false);
    case CFM_WRITE: return ServeTransfer(m.arg1, true);
    case CFM_CLOSE: return ServeClose(m.arg1);
    case CFM_RENAME: return Names(m.arg1, 2, &a, &b) ? CF_RenameFile(drive, a, b) : CF_BAD_NAME;
    case CFM_DELETE: return Names(m.arg1, 1, &a, &b) ? CF_DeleteFile(drive, a) : CF_BAD_NAME;
    case CFM_FORMAT: return CF_FormatCard(drive);
    case CFM_MKDIR: return (a = CF_AreaStr(m.arg1)) ? CF_MakeDir(drive, a) : CF_BAD_NAME;
    case CFM_RMDIR: return (a = CF_AreaStr(m.arg1)) ? CF_RemoveDir(drive, a) : CF_BAD_NAME;
    case CFM_CHDIR: return (a = CF_AreaStr(m.arg1)) ? CF_ChangeDir(drive, a) : CF_BAD_NAME;
    case CFM_LIST: return GetDirectory(drive, m.arg1);
    case CFM_DELETE_LISTED: return DeleteListed(drive);
    case CFM_STATUS:
        // A status request for drive 0 refreshes drive 1 first.
        if (drive == 0)
            CF_GetStatus(1);
        return CF_GetStatus(drive);
    case CFM_FREE_SPACE: return ServeFreeSpace(drive, m.arg1, m.arg2);
    case CFM_READ_FILE:
    case CFM_WRITE_FILE: {
        auto* r = reinterpret_cast<CfFileRequest*>(CF_AreaPtr(m.arg1, sizeof(CfFileRequest)));
        if (!r)
            return CF_BAD_NAME;
        return m.opcode == CFM_READ_FILE ? CF_ReadFile(drive, r) : CF_WriteFile(drive, r);
    }
    case CFM_PGM_INFO: {
        uint8_t* buffer = CF_AreaPtr(m.arg1, 80);
        return buffer ? CFM_ProgramInfo(buffer) : CF_BAD_NAME;
    }
    case CFM_PGM_VALIDATE: {
        uint8_t* buffer = CF_AreaPtr(m.arg2, 80);
        return (a = CF_AreaStr(m.arg1)) && buffer ? ValidatePgm(a, buffer) : CF_BAD_NAME;
    }
    case CFM_PGM_LOAD: return LoadPgm();
    case CFM_PGM_RELEASE: CFM_ReleaseProgramConnection(); return CF_OK;
    case CFM_PGM_SAVE: return (a = CF_AreaStr(m.arg1)) ? SavePgm(a) : CF_BAD_NAME;
    case CFM_COPY: return Names(m.arg1, 2, &a, &b) ? CF_CopyFile(drive, a, b) : CF_BAD_NAME;
    case CFM_FW_DIR: return GetFirmwareDir(drive, m.arg1);
    // These opcodes are acknowledged with CF_OK and do nothing.
    case 21:
    case 22:
    case 25:
    case 26: return CF_OK;
    // Unknown opcodes answer CF_BAD_NAME.
    default: return CF_BAD_NAME;
    }
}

void Answer(int32_t result)
{
    const CfiResponseMsg msg {0, result};
    _txe_queue_send(&qcb_cfo, &msg, 0);
    // The first six answers only count; after that, each answer turns on automatic loading if the
    // manual load key is set and automatic loading is still off.
    if (Sys_CFinitTime < 6)
        ++Sys_CFinitTime;
    else if (Sys_ManualLoadKey && !Sys_AutoLoad) {
        Sys_AutoLoad = 1;
        Sys_ALstmcInited = 0;
    }
}

// ---- medium supervision -----------------------------------------------------------------------

CFCB& Media() { return tCFCB[CFCB_MEDIA]; }

// Sets the given status and zeroes both sizes.
void Zero(uint32_t status)
{
    cfm.status = status;
    cfm.free_kb = cfm.total_kb = 0;
}

bool LoadFreeSpace()
{
    // Both sizes land straight in cfm through their handles; returns true only when the request
    // was queued.
    return CFM_LoadReq(&Media(), 0, CFM_FREE_SPACE, Handle(&cfm.total_kb, 4), Handle(&cfm.free_kb, 4)) == 1;
}

void RemovalHandshake()
{
    // States: 0 means no request, 1 means waiting for every block to halt, 2 means removal
    // granted. Bit 0 of SR174 asks for removal. Each status change sets updt_state to 2, so the
    // next refresh step publishes it.
    switch (remove_state) {
    case 0:
        if (!(removeSafe & 1))
            return;
        updt_state = 2;
        Zero(7);
        CFM_CancelReq(&Media());
        remove_state = 1;
        // Falls through so the halt check already runs in the same pass.
        [[fallthrough]];
    case 1:
        if (!(removeSafe & 1)) {
            remove_state = 0;
            Zero(0);
            updt_state = 2;
        } else if (CFM_IsAllHalted()) {
            Zero(6);
            WriteReg16(rcb_remove, 3);
            remove_state = 2;
            updt_state = 2;
        }
        return;
    case 2:
        if (!(removeSafe & 1)) {
            WriteReg16(rcb_remove, 0);
            remove_state = 0;
            CFM_CancelReq(&Media());
            // Restarts the refresh cycle from the beginning once the medium is back.
            updt_state = 0;
        } else if (!(removeSafe & 2)) {
            WriteReg16(rcb_remove, 3);
        }
        return;
    default:
        remove_state = 0;
        return;
    }
}

void FirmwareFromCard()
{
    // Bit 0x100 of SR154 loads the file directly: success sets 0x4000 and failure clears 0x100.
    // Otherwise, bit 0x200 queues a firmware folder listing on its own block.
    const uint16_t sr154 = SR(154);
    if (sr154 & 0x100) {
        if (SD_check_fw_file("\\mfw400")) {
            SR_Put(154, Load_fw_file_from_mSD("\\mfw400") >= 0 ? (SR(154) | 0x4000) : (SR(154) & ~0x100));
        }
    } else if (sr154 & 0x200) {
        fw_parm[0] = Handle(fw_pattern, sizeof fw_pattern);
        fw_parm[1] = 1;
        CFM_LoadReq(&tCFCB[CFCB_FIRMWARE], 0, CFM_FW_DIR, Handle(fw_parm, sizeof fw_parm), 0);
    }
}

// Takes one step per call. The normal sequence is 0, 11, 1, 2, 3, 4, 8, then back to 0 after more
// than kRefreshTicks; each register write gets its own pass. While removal is granted, steps 9 and
// 10 keep polling free space instead.
void RefreshCycle()
{
    switch (updt_state) {
    case 0:
        // A new round starts only when no removal bit is set, the media block is free and the
        // request is queued.
        if (removeSafe == 0 && CFM_IsBlkReady(&Media()) && LoadFreeSpace())
            updt_state = 11;
        return;
    case 11:
        FirmwareFromCard();
        updt_state = 1;
        return;
    case 1: {
        int32_t result = 0;
        if (CFM_PollReq(&Media(), &result) != 4)
            return;
        cfm.status = static_cast<uint32_t>(result);
        // A failed medium stops the server and zeroes the sizes; a good medium may request the
        // server to start.
        if (result != CF_OK) {
            TarviFtping = 0;
            cfm.free_kb = cfm.total_kb = 0;
            TarviServerState = TARVI_STOP_REQUESTED;
        } else if (TarviServerState < TARVI_START_REQUESTED && !TarviFtping && TarviHttp) {
            tarviFtpStates = 0;
            TarviServerState = TARVI_START_REQUESTED;
        }
        tarvi_error_page = (SR(4) & 0x100) ? 5 : SR(5) == 2 ? 0 : 4;
        updt_state = 2;
        return;
    }
    case 2:
        WriteReg16(rcb_status, static_cast<uint16_t>(cfm.status));
        updt_state = 3;
        return;
    case 3:
        WriteReg32(rcb_free, cfm.free_kb);
        updt_state = 4;
        return;
    case 4:
        WriteReg32(rcb_total, cfm.total_kb);
        lastDTic = sysDTic;
        updt_state = 8;
        return;
    case 8:
        if (remove_state == 2)
            updt_state = 9;
        else if (sysDTic - lastDTic > kRefreshTicks)
            updt_state = 0;
        return;
    case 9:
        if (LoadFreeSpace())
            updt_state = 10;
        return;
    case 10: {
        int32_t result = 0;
        if (CFM_PollReq(&Media(), &result) != 4)
            return;
        // A medium that is still readable while removal is granted reports status 6.
        cfm.status = static_cast<uint32_t>(result == CF_OK ? 6 : result);
        WriteReg16(rcb_status, static_cast<uint16_t>(cfm.status));
        updt_state = 9;
        return;
    }
    default:
        updt_state = 0;
        return;
    }
}

}  // namespace

// ---- client interface ---------------------------------------------------------------------------

int CFM_LoadReq(CFCB* block, int32_t drive, int32_t opcode, uint32_t arg1, uint32_t arg2)
{
    // A block still in use keeps its request: overwriting it would lose a request in flight and
    // hand its answer to the new one.
    if (block->state != CFCB_IDLE) {
        // Logs the low 32 bits of the block's address.
        char text[48];
        std::snprintf(text, sizeof text, "Bad State on %0x",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(block) & 0xFFFFFFFFu));
        DebugMsg(text);
        return 0;
    }
    block->drive = drive;
    block->opcode = opcode;
    block->arg1 = arg1;
    block->arg2 = arg2;
    block->result = 0;
    block->state = CFCB_QUEUED;
    // Sends the request at once if nothing else is in flight.
    ClientScan();
    return 1;
}

int CFM_PollReq(CFCB* block, int32_t* result)
{
    ClientScan();
    switch (block->state) {
    case CFCB_QUEUED:
    case CFCB_SENT:
        // 2 means still pending and 4 means finished; a finished block becomes free again once its
        // result has been read.
        return 2;
    case CFCB_DONE:
        *result = block->result;
        block->state = CFCB_IDLE;
        return 4;
    // An idle, cancelled or failed block reports CFM_LOST. A failed block is freed, while a
    // cancelled one stays cancelled until its answer arrives.
    default:
        *result = CFM_LOST;
        if (block->state == CFCB_FAILED)
            block->state = CFCB_IDLE;
        return 4;
    }
}

int CFM_IsBlkReady(CFCB* block)
{
    ClientScan();
    if (block->state == CFCB_SENT || block->state == CFCB_CANCELLED)
        return 0;
    // Any state other than sent or cancelled is forced to idle, including a queued request or an
    // unread result.
    block->state = CFCB_IDLE;
    return 1;
}

int CFM_IsAllHalted()
{
    ClientScan();
    for (const CFCB& b : tCFCB)
        if (b.state != CFCB_IDLE && b.state != CFCB_DONE && b.state != CFCB_FAILED)
            return 0;
    return 1;
}

void CFM_CancelReq(CFCB* block)
{
    // A request in flight becomes cancelled so ClientScan discards its answer; any other request
    // is dropped at once.
    block->state = block->state == CFCB_SENT || block->state == CFCB_CANCELLED ? CFCB_CANCELLED : CFCB_IDLE;
}

int CFM_GetParm(CfmParm* p)
{
    // Accepts drives 0 to 2 and queries them directly, bypassing the request queue.
    if (!p || p->drive > 2)
        return 0;
    p->status = CF_GetFreeSpace(static_cast<int>(p->drive), &p->total_kb, &p->free_kb);
    // The request count is reported only for drive 0.
    if (p->drive == 0)
        p->requests = cfm.requests;
    return 1;
}

void CFM_Open()
{
    lastDTic = sysDTic;
    updt_state = remove_state = 0;
    removeSafe = 0;
    client_state = client_offset = 0;
    for (CFCB& b : tCFCB)
        b = {};
    pDirCFCB = &tCFCB[CFCB_DIR];
    pause_pending = false;
    CF_Init();
    // The removal and status registers are linked as 16 bits, and free and total space as 32 bits
    // spanning two registers each.
    rcb_remove = SYS_LinkReg(SR_Ref(174), 16);
    rcb_status = SYS_LinkReg(SR_Ref(175), 16);
    rcb_free = SYS_LinkReg(SR_Ref(176), 32);
    rcb_total = SYS_LinkReg(SR_Ref(178), 32);
    rcb_node = SYS_LinkReg(SR_Ref(29), 16);
}

void CFM_TheLoop(int)
{
    if (pause_pending) {
        // The 16-bit difference copes with tick wrap; for example, pause_until 364 reached after
        // wrap and a tick of 65535 give -365, so the loop keeps waiting. It is correct only while
        // the gap stays under 32768 ticks.
        if (static_cast<int16_t>(sysTic - pause_until) < 0)
            return;
        pause_pending = false;
        Answer(CF_OK);
    }
    CfiRequestMsg m {};
    // While a pause is pending, later requests stay in the queue unserved.
    while (_txe_queue_receive(&qcb_cfi, &m, 0) == TX_SUCCESS) {
        if (static_cast<int32_t>(m.opcode) == CFM_PAUSE) {
            // The answer comes in a later pass: the tick only moves between main-loop steps.
            pause_pending = true;
            pause_until = static_cast<uint16_t>(sysTic + kPauseTicks);
            return;
        }
        Answer(Serve(m));
    }
}

void CFM_Update()
{
    // The removal register is read first, so both state machines act on the same value in this
    // pass.
    removeSafe = ReadReg16(rcb_remove);
    RemovalHandshake();
    // The refresh runs after the handshake so it sees any updt_state the handshake has just set.
    RefreshCycle();
}

// ---- file names with date codes ---------------------------------------------------------------

void ConvertMeta(char* name, size_t capacity)
{
    // Replaces tokens in place: $D, $M, $Y, $h, $m and $s with two digits each, $W with a week
    // number, and $Nu<d> with d zeros; for example, "LOG$Y$M$D" on 5 March 2024 becomes
    // "LOG240305". A '$' before anything else is kept as written.
    if (!name || capacity == 0 || !std::memchr(name, '$', strnlen(name, capacity)))
        return;
    static constexpr uint16_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const uint16_t second = SR(44), minute = SR(45), hour = SR(46), day = SR(47), month = SR(48), year = SR(49);
    std::string out;
    const size_t len = strnlen(name, capacity);
    auto two = [&out](unsigned v) {
        char b[8];
        std::snprintf(b, sizeof b, "%02u", v % 100);
        out += b;
    };
    for (size_t i = 0; i < len; ++i) {
        const char c = name[i];
        const char n = i + 1 < len ? name[i + 1] : 0;
        if (c != '$') {
            out += c;
            continue;
        }
        switch (n) {
        case 'D': two(day); ++i; continue;
        case 'M': two(month); ++i; continue;
        case 'Y': two(year % 100); ++i; continue;
        case 'h': two(hour); ++i; continue;
        case 'm': two(minute); ++i; continue;
        case 's': two(second); ++i; continue;
        case 'W': {
            const unsigned m = month >= 1 && month <= 12 ? month : 1;
            const unsigned leap = m > 2 && year % 4 == 0 ? 1 : 0;
            // The week is (day of year, plus the weekday of 1 January) / 7 + 1; a leap day is
            // added after February when year % 4 is 0, and an invalid month counts as January.
            two((day + kDaysBefore[m - 1] + leap + static_cast<unsigned>(DayOfWeek(year, 1, 1))) / 7 + 1);
            ++i;
            continue;
        }
        default: break;
        }
        // N must be 1 to 4 and d 1 to 8; for example, "$2u3" becomes "000".
        if (n >= '1' && n <= '4' && i + 3 < len && name[i + 2] == 'u' && name[i + 3] >= '1' && name[i + 3] <= '8') {
            out.append(static_cast<size_t>(name[i + 3] - '0'), '0');
            i += 3;
            continue;
        }
        out += c;
    }
    // The result is cut to FX_NAME_MAX characters and to the buffer, leaving room for the
    // terminator.
    const size_t keep = std::min({out.size(), FX_NAME_MAX, capacity - 1});
    std::memcpy(name, out.data(), keep);
    name[keep] = 0;
}

// Reads SR29 directly until CFM_Open has linked the register.
uint8_t CfmTargetNode() { return static_cast<uint8_t>(rcb_node ? ReadReg16(rcb_node) : SR(29)); }

// ---- flags without a caller ---------------------------------------------------------------------

int CFM_IsDmemCorrupt() { return dmem_corrupt; }
void CFM_SetDmemCorrupt(int value) { dmem_corrupt = static_cast<uint8_t>(value); }
int CFM_LoadPgmException(int value) { return value; }
int CFM_LoadDatException(int value) { return value; }

// Clears both the register and its cached copy, so the next update does not see the old request.
void CFM_ClearSafe()
{
    WriteReg16(rcb_remove, 0);
    removeSafe = 0;
}

void CFM_LoadSelect(const char* name)
{
    // A null name stores an empty selection; longer names are cut to FX_NAME_MAX characters.
    std::snprintf(load_select, sizeof load_select, "%s", name ? name : "");
}
