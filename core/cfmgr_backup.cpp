// Register backup, restore, clone and automatic load: the requests and confirmations an operator
// gives through SR164, run one step per main-loop pass.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/cfmgr_internal.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "core/util.h"

// Codes of the pending action: 0 idle, 1 ask for restore confirmation, 2 restore, 3 store, 4
// erase, 5 drop the restore request, 6 make a clone, 7 ask for clone-load confirmation, 8
// automatic load, and any other value ends a clone load.
uint8_t Manual_test = 0;
uint8_t Mrstate_flag = 0;
uint8_t Clone_Sure_Flag = 0;
uint8_t MakeClone_Step = 0;
uint8_t AutoLoad_Step = 0;
CloneCardData thisData;
char filespec[FX_NAME_MAX + 1];
uint8_t SIFile[80];

namespace {

// StoreBBRAM writes this marker into trailer[0], and Idle reads it to report SR164_PRESENT.
constexpr uint8_t kBackupMarker = 0x5A;
// The clone file: the image and its CRC-16.
constexpr uint32_t kCloneFileSize = PLC_REG_SIZE + 2;

bool auto_load_pending = false;  // an automatic-load step's request is outstanding

uint16_t Sr164() { return SR(164); }
void Sr164Set(uint16_t mask) { SR_Put(164, static_cast<uint16_t>(SR(164) | mask)); }
void Sr164Clear(uint16_t mask) { SR_Put(164, static_cast<uint16_t>(SR(164) & ~mask)); }

// An erased store fails the size test because its size reads 0xFFFFFFFF. Only the low 16 bits of
// the check word hold the CRC.
bool BackupValid()
{
    return reg_backup.size == PLC_REG_SIZE && (reg_backup.check & 0xFFFF) == crc16(reg_backup.image, PLC_REG_SIZE);
}

// The first 1,024 bytes of the store: check word, size and the start of the copy.
void EraseStore()
{
    // Filling with 0xFF invalidates the size and check words, and EraseBackupData tests the size
    // for that value.
    std::memset(&reg_backup, 0xFF, 1024);
}

uint32_t Arg(const void* p, uint32_t size) { return CF_Area(p, size); }

// Returns true while either restore bit is set, so FailSafeFlagCheck takes no other request until
// the dialog ends. A new request asks for confirmation (1) only when a backup is present,
// otherwise it is dropped (5). While waiting, the operator confirms by clearing RESTORE_ASK and
// keeping RESTORE (2); any other combination drops the request (5).
bool DialogStep()
{
    const uint16_t sr = Sr164();
    if (!(sr & (SR164_RESTORE | SR164_RESTORE_ASK)))
        return false;
    if (Mrstate_flag == 0 && (sr & SR164_RESTORE)) {
        Manual_test = (sr & SR164_PRESENT) ? 1 : 5;
        Mrstate_flag = 99;
    } else if (Mrstate_flag == 1) {
        const bool asked = sr & SR164_RESTORE_ASK, wanted = sr & SR164_RESTORE;
        if (asked && wanted)
            return true;
        Mrstate_flag = 99;
        Manual_test = asked ? 5 : wanted ? 2 : 5;
    }
    return true;
}

void ReadCardParameters()
{
    CfmParm p {};
    p.drive = 0;
    CFM_GetParm(&p);
    // A failed status counts as no free space. For example, 5,000,000 KB becomes 5,120,000,000
    // bytes, which is clamped to 4,294,967,295.
    const uint64_t bytes = static_cast<uint64_t>(p.status == CF_OK ? p.free_kb : 0) * 1024;
    thisData.free_bytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

// Step 0 reads the card and names the program file. Step 1 posts the save once the block is idle.
// Later steps poll until the save is done, then write the register clone file.
void MakeClone()
{
    Mrstate_flag = 0;
    switch (MakeClone_Step) {
    case 0:
        ReadCardParameters();
        std::strcpy(filespec, "AUTOLOAD.PGM");
        MakeClone_Step = 1;
        return;
    case 1:
        if (CFM_IsBlkReady(pDirCFCB) &&
            CFM_LoadReq(pDirCFCB, 0, CFM_PGM_SAVE, Arg(filespec, sizeof filespec), 0) == 1)
            MakeClone_Step = 2;
        return;
    default:
        if (CFM_PollReq(pDirCFCB, &thisData.result) != 4)
            return;
        // The free space was read before the program was saved, so the program's own size is not
        // counted here.
        if (thisData.free_bytes < kCloneFileSize) {
            Sr164Set(SR164_CLONE_FAILED);  // bit 8 stays: tried again in a later pass
        } else {
            Sr164Clear(SR164_CLONE);
            // Registers without their program would be loaded with an older one.
            if (thisData.result != CF_OK || MakeDat(CLONE_FILE) != CF_OK)
                Sr164Set(SR164_CLONE_FAILED);
        }
        Manual_test = 0;
        MakeClone_Step = 0;
        return;
    }
}

// Step 0 picks the file. Steps 1 to 3 each post one request (information, validation, load) when
// the block is idle, then poll it until it is done. After the last step, Manual_test 9 clears the
// load bits through ManualRestoreExecute.
void AutoLoad()
{
    Mrstate_flag = 0;
    if (AutoLoad_Step == 0) {
        ReadCardParameters();
        std::strcpy(filespec, Sys_LoadPGM_Status ? "A:\\DEFAULT.PGM" : "A:\\AUTOLOAD.PGM");
        AutoLoad_Step = 1;
        auto_load_pending = false;
        return;
    }
    if (!auto_load_pending) {
        if (!CFM_IsBlkReady(pDirCFCB))
            return;
        int queued = 0;
        switch (AutoLoad_Step) {
        case 1: queued = CFM_LoadReq(pDirCFCB, 0, CFM_PGM_INFO, Arg(SIFile, sizeof SIFile), 0); break;
        case 2:
            queued = CFM_LoadReq(pDirCFCB, 0, CFM_PGM_VALIDATE, Arg(filespec, sizeof filespec),
                                 Arg(SIFile, sizeof SIFile));
            break;
        default: queued = CFM_LoadReq(pDirCFCB, 0, CFM_PGM_LOAD, 0, 0); break;
        }
        // A refused post (0) leaves the flag clear, so the same step is posted again in a later
        // pass.
        auto_load_pending = queued == 1;
        return;
    }
    if (CFM_PollReq(pDirCFCB, &thisData.result) != 4)
        return;
    auto_load_pending = false;
    // Only a clone load is aborted here. It then restarts from step 0, which ManualRestoreExecute
    // never reaches because Manual_test is now 9.
    if (CheckCloneError()) {
        AutoLoad_Step = 0;
        return;
    }
    if (AutoLoad_Step < 3) {
        ++AutoLoad_Step;
    } else {
        // A load that failed before the card's program reached the controller leaves the flag
        // set, and the scan would stay off for good: the load has ended either way.
        Sys_AutoLoad = 0;
        AutoLoad_Step = 0;
        Manual_test = 9;
    }
}

void Idle()
{
    if (Sys_ManualLoadKey && Sys_AutoLoad) {
        Manual_test = 8;
        Sys_ManualLoadKey = 0;
        Sys_AutoLoad = 0;
    } else if (Sys_AppLoad && Sys_AutoLoad) {
        // Waits until six served requests have been counted after start-up.
        if (Sys_CFinitTime > 5) {
            Manual_test = 8;
            Sys_AppLoad = 0;
        }
    } else if (reg_backup.trailer[0] == kBackupMarker) {
        Sr164Set(SR164_PRESENT);
        // RestoreBBRAM(1) writes 0 here, and StoreBBRAM leaves this byte as the erase set it.
        if (reg_backup.trailer[4] != 0xFF)
            Sr164Set(SR164_RESTORED);
        else
            Sr164Clear(SR164_RESTORED);
    } else {
        Sr164Clear(SR164_PRESENT | SR164_RESTORED);
    }
}

}  // namespace

void Backup_PowerUp()
{
    Manual_test = 0;
    Mrstate_flag = 0;
    Clone_Sure_Flag = 0;
    MakeClone_Step = 0;
    AutoLoad_Step = 0;
    thisData = {};
    std::memset(filespec, 0, sizeof filespec);
    std::memset(SIFile, 0, sizeof SIFile);
    auto_load_pending = false;
}

void FailSafeFlagCheck()
{
    // Only one action is taken per pass. The order of the tests below sets the priority.
    if (Manual_test != 0 || DialogStep())
        return;
    const uint16_t sr = Sr164();
    if (sr & SR164_STORE)
        Manual_test = 3;
    else if (sr & SR164_ERASE)
        Manual_test = 4;
    else if (sr & SR164_CLONE)
        Manual_test = 6;
    else if (sr & SR164_LOAD_CLONE) {
        // The first pass asks for confirmation. The operator confirms by clearing SR164_LOAD_ASK
        // while keeping SR164_LOAD_CLONE. Clearing SR164_LOAD_CLONE instead leads to 9, which
        // cancels.
        if (!Clone_Sure_Flag) {
            Manual_test = 7;
        } else if (!(sr & SR164_LOAD_ASK)) {
            Clon_LoadClone = 1;
            Manual_test = 8;
        }
    } else if (Clone_Sure_Flag) {
        Manual_test = 9;
    }
}

void ManualRestoreExecute()
{
    switch (Manual_test) {
    case 0: Idle(); return;
    case 1:
        Sr164Set(SR164_RESTORE_ASK);
        Mrstate_flag = 1;
        Manual_test = 0;
        return;
    case 2:
        RestoreBBRAM(0);
        Sr164Clear(SR164_RESTORE);
        // Cases that break are finished in one pass. Cases that return keep Manual_test because
        // they run over several passes or wait for the operator.
        break;
    case 3: StoreBBRAM(); break;
    case 4:
        EraseBackupData();
        Sr164Clear(SR164_ERASE);
        break;
    case 5: Sr164Clear(SR164_RESTORE | SR164_RESTORE_ASK); break;
    case 6: MakeClone(); return;
    case 7:
        Clone_Sure_Flag = 1;
        Sr164Set(SR164_LOAD_ASK);
        Mrstate_flag = 0;
        Manual_test = 0;
        return;
    case 8: AutoLoad(); return;
    default:
        Sr164Clear(SR164_LOAD_ASK | SR164_LOAD_CLONE);
        Manual_test = 0;
        Sys_LoadPGM_Status = 0;
        Clone_Sure_Flag = 0;
        return;
    }
    Manual_test = 0;
    Mrstate_flag = 0;
}

void StoreBBRAM()
{
    Sr164Clear(SR164_STORE);
    // The store reads as invalid until the new size is written below.
    EraseStore();
    TCH_BeepOvrd(0);
    std::memcpy(reg_backup.image, plc_reg, PLC_REG_SIZE);
    reg_backup.check = (reg_backup.check & 0xFFFF0000u) | crc16(reg_backup.image, PLC_REG_SIZE);
    reg_backup.size = PLC_REG_SIZE;
    Sr164Set(SR164_PRESENT);
    Sr164Clear(SR164_RESTORED);
    reg_backup.trailer[0] = kBackupMarker;
    reg_backup.trailer[1] = 0xFF;
    reg_backup.trailer[5] = 0xFF;
    if (ValtrixRuntime)
        t5_reg_store_backup();
    BkpRegisters();
}

void RestoreBBRAM(int restored)
{
    if (!BackupValid())
        return;
    TCH_BeepOvrd(0);
    // The copy overwrites SR164 and SR5, so the present bit and the mode are saved first and put
    // back afterwards.
    const bool present = Sr164() & SR164_PRESENT;
    const uint16_t mode = SR(5);
    std::memcpy(plc_reg, reg_backup.image, PLC_REG_SIZE);
    if (ValtrixRuntime)
        t5_reg_load_backup();
    SR_Put(5, static_cast<uint8_t>(mode));
    if (present)
        Sr164Set(SR164_PRESENT);
    if (restored) {
        Sr164Set(SR164_RESTORED);
        reg_backup.trailer[4] = 0;
        BkpRegisters();
    }
    AutoSaveRegisters();
    // The warm reset restarts the controller, which is why this function returns only when the
    // backup is invalid.
    SYS_WarmReset();
}

void EraseBackupData()
{
    // An erase is skipped when the store is already erased, but the register file is cleared in
    // either case.
    if (reg_backup.size != 0xFFFFFFFFu) {
        EraseStore();
        TCH_BeepOvrd(0);
        Sr164Clear(SR164_PRESENT | SR164_RESTORED);
    }
    ClrRegFile();
}

void CopyBkToBBRAM()
{
    if (BackupValid())
        std::memcpy(plc_reg, reg_backup.image, PLC_REG_SIZE);
}

int CheckCloneError()
{
    // Any nonzero result of a clone load counts as a failure. The return of 1 tells AutoLoad to
    // stop.
    if (!Clon_LoadClone || thisData.result == 0)
        return 0;
    Sr164Set(SR164_LOAD_FAILED);
    Sr164Clear(SR164_LOAD_CLONE);
    Manual_test = 9;
    Clon_LoadClone = 0;
    return 1;
}
