// Firmware update from the SD card while the controller runs, requested through SR154: a
// firmware file in the card's root, or the newest version folder under "UPDATE" when it is newer
// than the running firmware. The new file replaces the old one only once it is whole.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/hdisk.h"
#include "core/hdisk_cf.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "core/util.h"

uint8_t controller_mode = 0;
uint8_t auto_loading_fw = 0;

namespace {

constexpr uint16_t SR154_ROOT_FILE = 0x0100;
constexpr uint16_t SR154_NEWEST = 0x0200;
constexpr uint16_t SR154_KEEP_NEWEST = 0x0400;
constexpr uint16_t SR154_EMPTY_START = 0x0800;
constexpr uint16_t SR154_FAILED = 0x4000;
constexpr uint16_t SR154_FOLDER_FOUND = 0x8000;

constexpr char kFirmwareName[] = "mfw400";
constexpr char kFirmwareDest[] = "/mnt/firm/firmware";
constexpr char kFirmwareNew[] = "/mnt/firm/firmware.new";
constexpr char kUpdateMount[] = "/mnt/USB";

void Sr154Clear(uint16_t bits) { SR_Put(154, SR(154) & ~bits); }
void Sr154Set(uint16_t bits) { SR_Put(154, SR(154) | bits); }

// Version and build of a folder name "Vvvvvbbb"; false for a name that does not begin with V.
bool FolderVersion(const char* name, long& version, long& build)
{
    if (name[0] != 'V' || std::strlen(name) < 8)
        return false;
    const std::string v(name + 1, 4), b(name + 5, 3);
    version = std::strtol(v.c_str(), nullptr, 10);
    build = std::strtol(b.c_str(), nullptr, 10);
    return true;
}

// The card's block device as the update mounts it: "/dev/" + the first "/sys/block" entry naming
// an SD card (partition 1) or a disk, or the whole device when the partition does not open.
std::string CardDevice()
{
    std::string name;
    const char* suffix = "p1";
    if (Board_FindBlockDevice("mmcblk", name) != 1) {
        if (Board_FindBlockDevice("sd", name) != 1)
            return "";
        suffix = "1";
    }
    const std::string part = "/dev/" + name + suffix;
    return Board_DeviceOpens(part.c_str()) ? part : "/dev/" + name;
}

// The file copied into place by the program itself: written beside the old firmware, synced and
// renamed over it, so that a failed copy leaves the old firmware as it was. Every other file of
// /mnt/firm goes once the new one is in place.
bool InstallFirmwareFile(const std::string& source_board_path)
{
    const std::string source = Board_MediumPath(source_board_path);
    const std::string fresh = Board_Path(kFirmwareNew), dest = Board_Path(kFirmwareDest);
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = out >= 0;
    static char buffer[8192];
    uint64_t total = 0;
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            ok = w > 0;
            done += ok ? w : 0;
        }
        total += ok ? static_cast<uint64_t>(n) : 0;
    }
    close(in);
    ok = ok && total > 0 && fsync(out) == 0;
    if (out >= 0 && close(out) != 0)
        ok = false;
    if (!ok || rename(fresh.c_str(), dest.c_str()) != 0) {
        unlink(fresh.c_str());
        return false;
    }
    if (DIR* d = opendir(Board_Path("/mnt/firm").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && std::strcmp(e->d_name, "firmware") != 0)
                unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    sync();
    return true;
}

}  // namespace

int32_t GetFirmwareDir(int drive, uint32_t listing)
{
    if (CF_GetStatus(drive) != CF_OK || auto_loading_fw) {
        Sr154Clear(SR154_FAILED | SR154_FOLDER_FOUND);
        return 1;
    }
    const uint8_t* r = CF_AreaPtr(listing, 8);
    const char* pattern = r ? CF_AreaStr(GetLe32(r)) : nullptr;
    if (!pattern)
        return CF_BAD_NAME;
    const int32_t s = CFM_ListDirectory(drive, pattern, r[4] != 0);
    if (s != CF_OK)
        return s;
    const CfListEntry* newest = nullptr;
    long best_version = -1, best_build = -1;
    for (uint32_t i = 0; i < nElements; ++i) {
        const CfListEntry* e = pEntryTbl[i];
        long version = 0, build = 0;
        if (!(e->attributes & FX_DIRECTORY) || !FolderVersion(e->base, version, build))
            continue;
        if (version > best_version || (version == best_version && build > best_build)) {
            newest = e;
            best_version = version;
            best_build = build;
        }
    }
    if (!newest)
        return CF_OK;
    const bool newer = best_version > SR(38) || (best_version == SR(38) && best_build > SR(59));
    const std::string path = "UPDATE/" + std::string(newest->base, strnlen(newest->base, 8)) + "/" + kFirmwareName;
    if (!newer || !SD_check_fw_file(path.c_str())) {
        Sr154Clear(SR154_FOLDER_FOUND);
        return CF_OK;
    }
    auto_loading_fw = 1;
    if (Load_fw_file_from_mSD(path.c_str()) < 0) {
        Sr154Set(SR154_FAILED);
        auto_loading_fw = 0;
    }
    return CF_OK;
}

int SD_check_fw_file(const char* path)
{
    controller_mode = static_cast<uint8_t>(SR(5));
    SR_Put(5, 0);
    std::string name = "A:\\";
    name += path;
    FX_FILE f {};
    uint32_t size = 0;
    const bool there = CF_Open(&f, name.c_str(), 0) == CF_OK && CF_Size(&f, &size) == CF_OK && size > 0;
    CF_Close(&f);
    if (there)
        return 1;
    SR_Put(5, controller_mode);
    return 0;
}

int Load_fw_file_from_mSD(const char* path)
{
    Sr154Clear(SR154_FAILED | SR154_FOLDER_FOUND);
    const std::string device = CardDevice();
    if (!device.empty() && Board_Mount(device.c_str(), kUpdateMount, "vfat", MS_MGC_VAL) != 0 && errno != EBUSY)
        std::perror("mount /mnt/USB");
    std::string rel = path;
    for (char& c : rel)
        if (c == '\\')
            c = '/';
    while (!rel.empty() && rel[0] == '/')
        rel.erase(0, 1);
    const bool copied = !device.empty() && InstallFirmwareFile(std::string(kUpdateMount) + "/" + rel);
    SR_Put(5, controller_mode);
    if (!copied) {
        Sr154Set(SR154_FAILED);
        return -1;
    }
    uint16_t sr154 = SR(154);
    if (!(sr154 & SR154_KEEP_NEWEST))
        sr154 &= ~SR154_NEWEST;
    SR_Put(154, sr154 & ~SR154_ROOT_FILE);
    StopWatchdog();
    if (SR(154) & SR154_EMPTY_START) {
        DeleteProgram();
        DelAutoRegFile();
        ClrRegFile();
    } else {
        SaveProgram();
        AutoSaveRegisters();
        CreateSavedFile();
    }
    if (GPIOPtr) {
        HwReg(RTC_PERSIST3) = PS_ORDERLY;
        usleep(50);
        HwReg(RTC_PERSIST4) = 0;
        Board_FlushRegs(GPIOPtr, BOARD_PINCTRL_SIZE);
    }
    sync();
    Board_Reboot();
}
