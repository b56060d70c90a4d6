/*
 * Gives FX_-status file, directory and media calls on top of Linux files on three drives: 0 the SD
 * card (A:), 1 the USB disk (B:) and 2 the configuration volume (Z:). Each call resolves its name
 * through Resolve and CfDriveChk, which mount or recheck the drive through MountDrive, join the
 * media's current directory and keep any ".." inside the drive. The call then maps the board path
 * to a host path, makes the system call and turns errno into an FX_ status. Each FX_MEDIA holds a
 * current directory and at most one open listing, while MntDrive holds the drives. BackTsk writes
 * the removable drives' free space to a file every second for _fxe_media_space_available, and
 * FileMutex makes each of them skip or fail while it is held.
 */
#include "core/fx_api.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/threads.h"
#include "core/rtc.h"
#include "core/util.h"

// Indexed by drive number 0 to 2. MountDrive sets mounted, which is cleared again when a removable
// medium is found gone or is formatted.
MntDriveEntry MntDrive[3];
MntDriveEntry* MntDrivePtr1 = nullptr;
MntDriveEntry* MntDrivePtr2 = nullptr;
FX_MEDIA Cf_Media;
FX_MEDIA Cf_Media2;
FX_MEDIA Cf_Media3;
// Raised around a statvfs of a mounted drive and around the free-space query. While it is set, the
// background round skips, the space query fails and MountDrive does not recheck the medium.
uint8_t FileMutex = 0;

namespace {

// Three little-endian u32 per drive (free blocks, total blocks, block size): drive 0 at offset 0
// and drive 1 at offset 12. The .new file is written first and then renamed over it.
constexpr char kReadDat[] = "/dev/shm/read.dat";
constexpr char kReadDatNew[] = "/dev/shm/read.dat.new";
// Indexed by drive number.
constexpr const char* kMountPoint[3] = {"/mnt/USB0", "/mnt/USB1", "/mnt/cfg"};

// out must hold FX_NAME_MAX + 1 bytes; the copy is always terminated, and a null out is ignored.
void CopyOut(char* out, const char* text)
{
    if (out) {
        std::strncpy(out, text, FX_NAME_MAX);
        out[FX_NAME_MAX] = 0;
    }
}

// Keeps at most 15 characters and zero-fills the rest, so the field is always terminated.
void SetField(char (&field)[16], const std::string& text)
{
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// The mount utility's two passes of the SD card and the USB disk: files on the card become
// group-writable for the FTP service's group.
void ShellMount(int drive, const char* device, const char* mount_point)
{
    Enable_Interrupt(0);
    std::string cmd = drive == 0 ? "mount -o umask=002,gid=$(id -g ftp| awk '{print $1}') " : "mount ";
    Board_Shell((cmd + device + " " + mount_point).c_str());
    Board_Shell((std::string("mount -o remount,rw ") + device + " " + mount_point).c_str());
}

// The part of a resolved path after its mount point, rebuilt without "." and ".."; false when a
// ".." would climb above the drive's root.
bool Confine(std::string& rest)
{
    // An empty rest or a trailing slash marks a directory, and the rebuilt path then keeps its
    // trailing slash.
    const bool dir = rest.empty() || rest.back() == '/';
    std::string out;
    // For each kept part, the length of out before it was added, so a ".." can cut back to it.
    std::vector<size_t> marks;
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos)
            j = rest.size();
        const std::string part = rest.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." with no kept part before it would leave the drive.
            if (marks.empty())
                return false;
            out.resize(marks.back());
            marks.pop_back();
            continue;
        }
        marks.push_back(out.size());
        out += "/" + part;
    }
    // For example, "/a/./b/../c/" keeps a (mark 0, "/a") and b (mark 2, "/a/b"), cuts back to "/a"
    // at "..", adds c and keeps the slash: "/a/c/". "/../x" fails.
    if (out.empty() || dir)
        out += "/";
    rest = out;
    return true;
}

// A name resolved to a board path: FX_SUCCESS, FX_MEDIA_NOT_OPEN or FX_INVALID_NAME.
struct Resolved {
    // FX_SUCCESS, FX_MEDIA_NOT_OPEN or FX_INVALID_NAME.
    uint32_t status;
    // -1 for an unknown drive letter; used only by the write-protect check.
    int drive;
    char path[FX_NAME_MAX + 1];
};

int DriveOfText(const char* text)
{
    // A letter and colon picks the drive, and any other letter gives -1. A name without a prefix
    // goes to drive 0.
    if (std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') {
        switch (std::toupper(static_cast<unsigned char>(text[0]))) {
        case 'A': return 0;
        case 'B': return 1;
        case 'Z': return 2;
        default: return -1;
        }
    }
    return 0;
}

Resolved ResolveText(const char* text)
{
    Resolved r {};
    r.drive = DriveOfText(text);
    // CfDriveChk answers 1 when resolved, 0 for a null argument, an unknown drive or a medium that
    // can't be mounted, and -1 for a ".." above the drive root.
    const int got = CfDriveChk(text, r.path, 255);
    r.status = got == 1 ? FX_SUCCESS : got == 0 ? FX_MEDIA_NOT_OPEN : FX_INVALID_NAME;
    return r;
}

// A name that holds a separator is taken whole, any other joins the current directory.
Resolved Resolve(const FX_MEDIA* media, const char* name)
{
    // A null name counts as empty and so resolves to the current directory itself.
    std::string text = name ? name : "";
    // A backslash counts as a separator too. With current "B:/logs/", "x.txt" becomes
    // "B:/logs/x.txt", while "A:/x.txt" is taken as it is; with an empty current directory, a bare
    // name falls to drive 0.
    if (text.find_first_of("/\\") == std::string::npos)
        text = std::string(media->current) + text;
    // Cut here to the name limit, and cut again by CfDriveChk after the mount point is added.
    if (text.size() > FX_NAME_MAX)
        text.resize(FX_NAME_MAX);
    return ResolveText(text.c_str());
}

// Both names of a rename: the first resolution that fails gives the status.
uint32_t ResolvePair(const FX_MEDIA* media, const char* a, const char* b, Resolved& ra, Resolved& rb)
{
    ra = Resolve(media, a);
    if (ra.status != FX_SUCCESS)
        return ra.status;
    // When the first name fails, the second is not resolved and rb is left as passed.
    rb = Resolve(media, b);
    return rb.status;
}

Resolved ResolveInCurrent(const FX_MEDIA* media, const char* name)
{
    // Unlike Resolve, the current directory is put in front even of a name that holds a separator.
    std::string text = std::string(media->current) + (name ? name : "");
    if (text.size() > FX_NAME_MAX)
        text.resize(FX_NAME_MAX);
    return ResolveText(text.c_str());
}

std::string Host(const Resolved& r) { return Board_MediumPath(r.path); }

// A change to a write-protected medium fails as the kernel fails it on the board.
bool WriteProtected(const Resolved& r)
{
    // Only the removable drives are checked; the configuration volume is never write-protected
    // here.
    if (r.drive < 0 || r.drive > 1 || !Board_MediumReadOnly(MntDrive[r.drive].mount_point))
        return false;
    // Callers read errno after a failure, so this makes, say, _fxe_directory_create answer
    // FX_WRITE_PROTECT and _fxe_file_create FX_ACCESS_ERROR.
    errno = EROFS;
    return true;
}

uint32_t Attributes(const struct stat& st)
{
    uint32_t a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FX_DIRECTORY;
    // Read-only means that the owner lacks write permission. System means that the group lacks
    // read permission, so a 0600 file on the configuration volume reads as system.
    if (!(st.st_mode & S_IWUSR))
        a |= FX_READ_ONLY;
    if (!(st.st_mode & S_IRGRP))
        a |= FX_SYSTEM;
    return a;
}

// What the file system knows of a name: its resolution's status, or 13 when it is not there.
uint32_t StatName(const FX_MEDIA* media, const char* name, struct stat& st)
{
    Resolved r = Resolve(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    return stat(Host(r).c_str(), &st) == 0 ? FX_SUCCESS : FX_INVALID_PATH;
}

// An input/output error is the medium's to judge: a card pulled under an open file answers it,
// and the caller's decoding tells a pulled card from a failing one.
uint32_t ReadError(int e)
{
    return e == EBADF ? FX_NOT_OPEN : e == EISDIR ? FX_NOT_A_FILE : e == EIO ? FX_IO_ERROR : FX_ACCESS_ERROR;
}

// The controller's clock as a Linux time: today's local time with the clock's fields put in.
timespec ControllerTime()
{
    // SIGALRM is blocked on this thread while the clock record is read, so its handler can't run
    // in the middle of RtcGet.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    uint8_t w[RTC_RECORD_BYTES] = {};
    RtcGet(w);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    time_t now = time(nullptr);
    tm t {};
    localtime_r(&now, &t);
    // The record holds seconds, minutes, hours, day, month (1-12) and year as little-endian u16
    // from the start. A zero year leaves the Linux time unchanged.
    if (GetLe16(w + 10) != 0) {
        t.tm_sec = GetLe16(w);
        t.tm_min = GetLe16(w + 2);
        t.tm_hour = GetLe16(w + 4);
        t.tm_mday = GetLe16(w + 6);
        t.tm_mon = GetLe16(w + 8) - 1;
        t.tm_year = GetLe16(w + 10) - 1900;
        // mktime decides daylight saving and normalises the fields. A month field of 3 becomes
        // tm_mon 2.
        t.tm_isdst = -1;
        now = mktime(&t);
    }
    return {now, 0};
}

// Gives the file the controller's clock as both access and modification time; a failure is
// ignored.
void StampFile(int fd)
{
    const timespec t = ControllerTime();
    const timespec times[2] = {t, t};
    futimens(fd, times);
}

void StampPath(const std::string& host)
{
    const timespec t = ControllerTime();
    const timespec times[2] = {t, t};
    utimensat(AT_FDCWD, host.c_str(), times, 0);
}

// The caller's result slots; any of them may be null and is then skipped.
struct EntryOut {
    uint32_t *attributes, *size, *year, *month, *day, *hour, *minute, *second;
};

void FillEntry(const struct stat& st, const EntryOut& o)
{
    tm t {};
    const time_t mtime = st.st_mtime;
    // Shown in local time, the same zone that ControllerTime went through when the file was
    // stamped.
    localtime_r(&mtime, &t);
    auto put = [](uint32_t* p, uint32_t v) {
        if (p)
            *p = v;
    };
    put(o.attributes, Attributes(st));
    put(o.size, static_cast<uint32_t>(st.st_size));
    put(o.year, static_cast<uint32_t>(t.tm_year + 1900));
    put(o.month, static_cast<uint32_t>(t.tm_mon + 1));
    put(o.day, static_cast<uint32_t>(t.tm_mday));
    put(o.hour, static_cast<uint32_t>(t.tm_hour));
    put(o.minute, static_cast<uint32_t>(t.tm_min));
    put(o.second, static_cast<uint32_t>(t.tm_sec));
}

void CloseListing(FX_MEDIA* media)
{
    if (media->listing) {
        closedir(media->listing);
        media->listing = nullptr;
    }
}

uint32_t OpenListing(FX_MEDIA* media)
{
    // Any earlier listing is closed, so a first-entry search always starts over.
    CloseListing(media);
    // Lists the current directory, not a given name. listing_path keeps its resolved board path so
    // that NextEntry can stat each entry.
    Resolved r = ResolveText(media->current);
    if (r.status != FX_SUCCESS)
        return r.status;
    media->listing = opendir(Host(r).c_str());
    if (!media->listing)
        return errno == ENOENT ? FX_NOT_FOUND : errno == ENOTDIR ? FX_NOT_DIRECTORY : FX_ACCESS_ERROR;
    std::strncpy(media->listing_path, r.path, FX_NAME_MAX);
    media->listing_path[FX_NAME_MAX] = 0;
    return FX_SUCCESS;
}

uint32_t NextEntry(FX_MEDIA* media, char* name, const EntryOut& out)
{
    // With no listing open, a next-entry call starts over at the current directory; a failure
    // there reads as FX_NO_MORE_ENTRIES.
    if (!media->listing && OpenListing(media) != FX_SUCCESS)
        return FX_NO_MORE_ENTRIES;
    // Cleared so that a null readdir tells the end of the directory (errno still 0) from an error.
    errno = 0;
    dirent* e = readdir(media->listing);
    // The power-fail save's spares on the configuration drive are its own, not stored files.
    while (e && media->drive == 2 && IsSpareName(e->d_name)) {
        errno = 0;
        e = readdir(media->listing);
    }
    if (!e) {
        const bool bad = errno == EBADF;
        // Closed at the end, so the next call lists the directory again from its start.
        CloseListing(media);
        return bad ? FX_NOT_DIRECTORY : FX_NO_MORE_ENTRIES;
    }
    CopyOut(name, e->d_name);
    std::string path = media->listing_path;
    if (path.empty() || path.back() != '/')
        path += "/";
    path += e->d_name;
    // The name is already copied out. The listing stays open, so the next call goes on after this
    // entry.
    if (path.size() >= 512)
        return FX_INVALID_PATH;
    struct stat st {};
    if (stat(Board_MediumPath(path).c_str(), &st) != 0)
        return FX_SUCCESS;  // only the name is known
    FillEntry(st, out);
    return FX_SUCCESS;
}

uint32_t ChangeMode(const Resolved& r, uint32_t attributes)
{
    // Returns 0 or 1, and errno from the refusal or from the last chmod is left for the caller.
    if (WriteProtected(r))
        return 1;
    const std::string host = Host(r);
    int rc = chmod(host.c_str(), (attributes & FX_READ_ONLY) ? 0444 : 0774);
    // System overrides read-only: FX_READ_ONLY with FX_SYSTEM ends as 0700, which Attributes reads
    // back as system but not read-only.
    if (attributes & FX_SYSTEM)
        rc = chmod(host.c_str(), 0700);
    return rc == 0 ? 0 : 1;
}

}  // namespace

// ---- drives ---------------------------------------------------------------------------------

int CfDriveChk(const char* name, char* path, int drive)
{
    // Returns 1 with path filled, 0 when the drive is unknown or can't be mounted, and -1 for a
    // ".." above the root. path must hold FX_NAME_MAX + 1 bytes.
    if (!name || !path)
        return 0;
    const char* rest = name;
    // 255 takes the drive from the name's letter prefix. Any other value is the drive as given,
    // and the whole name is the rest.
    if (drive == 255) {
        drive = DriveOfText(name);
        if (std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
            rest = name + 2;
        if (drive < 0)
            return 0;
    }
    char mount_point[512];
    if (!MountDrive(drive, mount_point))
        return 0;
    std::string tail = rest;
    // "B:logs\a.txt" becomes "/logs/a.txt" and then "/mnt/USB1/logs/a.txt".
    std::replace(tail.begin(), tail.end(), '\\', '/');
    if (tail.empty() || tail[0] != '/')
        tail.insert(tail.begin(), '/');
    std::string whole = mount_point + tail;
    if (whole.size() > FX_NAME_MAX)
        whole.resize(FX_NAME_MAX);
    // Linux must never see a ".." that climbs out of the drive.
    tail = whole.substr(std::strlen(mount_point));
    if (!Confine(tail))
        return -1;
    whole = mount_point + tail;
    // Confine may add a trailing slash, so the length is cut again.
    if (whole.size() > FX_NAME_MAX)
        whole.resize(FX_NAME_MAX);
    std::memcpy(path, whole.c_str(), whole.size() + 1);
    return 1;
}

void UnmountDrive(const char* mount_point)
{
    // A card found for the first time is unmounted first to be sure; nothing mounted there
    // (EINVAL) is the normal case then, not a fault to print.
    if (Board_Unmount(mount_point) != 0 && errno != EINVAL)
        std::perror("umount2");
}

int MountDrive(int drive, char* path_out)
{
    // Returns 1 and copies the mount point to path_out when the drive is usable, and 0 otherwise.
    if (drive < 0 || drive > 2)
        return 0;
    MntDriveEntry& e = MntDrive[drive];
    auto available = [&] {
        CopyOut(path_out, e.mount_point);
        return 1;
    };
    // The configuration volume is never mounted here: it counts as present only while its mount
    // point exists.
    if (drive == 2) {
        SetField(e.device, "/dev/ubi0_2");
        SetField(e.mount_point, kMountPoint[2]);
        struct stat st {};
        e.mounted = stat(Board_Path(kMountPoint[2]).c_str(), &st) == 0;
        if (!e.mounted)
            return 0;
        Cf_Media3.drive = 2;
        return available();
    }
    if (e.mounted) {
        // While FileMutex is held, a drive marked mounted is taken as present without the check.
        if (!FileMutex) {
            FileMutex = 1;
            struct statvfs st {};
            const int rc = Board_StatVfs(e.device, &st);
            FileMutex = 0;
            if (rc != 0) {  // the medium was pulled
                e.mounted = 0;
                UnmountDrive(e.mount_point);
                return 0;
            }
        }
        return available();
    }
    MntDrivePtr1 = &MntDrive[0];
    MntDrivePtr2 = &MntDrive[1];
    SetField(e.mount_point, kMountPoint[drive]);
    std::string block;
    // The SD card is found as an mmcblk device and the USB disk as an sd one. The first partition
    // is tried first, then the whole device.
    if (Board_FindBlockDevice(drive == 0 ? "mmcblk" : "sd", block) != 1)
        return 0;
    UnmountDrive(e.mount_point);
    std::string device = "/dev/" + block + (drive == 0 ? "p1" : "1");
    if (!Board_DeviceOpens(device.c_str())) {
        device = "/dev/" + block;
        if (!Board_DeviceOpens(device.c_str()))
            return 0;
    }
    // e.device holds 15 characters and a terminator, so a longer name refuses the drive rather
    // than being cut.
    if (device.size() >= sizeof e.device)
        return 0;
    SetField(e.device, device);
    // A direct vfat mount finishes the USB disk. For the SD card it is undone and the shell mount
    // done instead. The shell mount is also tried after EROFS or EBUSY; any other failure refuses
    // the drive.
    if (Board_Mount(e.device, e.mount_point, "vfat", MS_MGC_VAL) == 0) {
        if (drive == 1) {
            e.mounted = 1;
            return available();
        }
        Enable_Interrupt(0);
        Board_Shell("umount /mnt/USB0");
    } else if (errno != EROFS && errno != EBUSY) {
        return 0;
    }
    ShellMount(drive, e.device, e.mount_point);
    e.mounted = 1;
    return available();
}

void Fx_PowerUp()
{
    // Every drive is found and mounted afresh on its first use.
    for (MntDriveEntry& e : MntDrive)
        e = {};
    MntDrivePtr1 = MntDrivePtr2 = nullptr;
    FileMutex = 0;
    // No listing open and no current directory: a local path kept from before would point at a
    // record its owner no longer has.
    for (FX_MEDIA* media : {&Cf_Media, &Cf_Media2, &Cf_Media3}) {
        if (media->listing)
            closedir(media->listing);
        *media = {};
    }
}

int Cf_Check(int drive)
{
    char path[512];
    // 3 when the drive is usable, 0 otherwise.
    return MountDrive(drive, path) ? 3 : 0;
}

int Cf_Format(int, int drive)
{
    char path[512];
    // The configuration volume is never formatted from here.
    if (drive != 0 && drive != 1)
        return 2;
    if (!MountDrive(drive, path))
        return 0;
    MntDriveEntry& e = MntDrive[drive];
    // Marked unmounted and unmounted, so mkfs gets an unused device and the next MountDrive
    // searches for it again.
    e.mounted = 0;
    UnmountDrive(e.mount_point);
    sleep(2);
    Enable_Interrupt(0);
    if (Board_Shell((std::string("mkfs.vfat -I ") + e.device + " > /dev/shm/a").c_str()) == -1)
        return 2;
    return MountDrive(drive, path) ? 3 : 2;
}

int Cf_Init(int a, int) { return a; }

// Nothing is held back here: each write goes to the file when it is made, and fsync happens only
// in _fxe_file_sync.
uint32_t _fxe_media_flush() { return FX_SUCCESS; }

// ---- files ----------------------------------------------------------------------------------

uint32_t _fxe_file_open(FX_MEDIA* media, FX_FILE* file, const char* name, uint32_t mode)
{
    // A record still open is closed first, so reusing it does not keep its old descriptor.
    if (file->open) {
        close(file->fd);
        file->open = 0;
        file->fd = 0;
    }
    Resolved r = Resolve(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    int flags = O_NONBLOCK | O_CLOEXEC;
    // Mode 0 reads and 1 reads and writes from the start; 4 also empties the file, and any other
    // value appends. None of them creates a file, so a missing one gives FX_NOT_FOUND.
    switch (mode) {
    case 0: flags |= O_RDONLY; break;
    case 1: flags |= O_RDWR; break;
    case 4: flags |= O_RDWR | O_TRUNC; break;
    default: flags |= O_RDWR | O_APPEND; break;
    }
    // Only writing modes are checked for write protection, and that refusal comes back as
    // FX_ACCESS_ERROR.
    int fd = mode != 0 && WriteProtected(r) ? -1 : open(Host(r).c_str(), flags);
    if (fd < 0) {
        switch (errno) {
        case EFAULT: return FX_INVALID_PATH;
        case ENFILE: return FX_IO_ERROR;
        case ENOENT: return FX_NOT_FOUND;
        default: return FX_ACCESS_ERROR;
        }
    }
    if (fd == 0) {  // 0 marks a record that holds no file
        // Moved to the lowest free descriptor above 0.
        const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        if (dup < 0)
            return FX_ACCESS_ERROR;
        fd = dup;
    }
    struct stat st {};
    fstat(fd, &st);
    file->fd = fd;
    file->open = 1;
    // size follows the file through each write, and size_at_open keeps the length it had here.
    file->size = file->size_at_open = static_cast<uint32_t>(st.st_size);
    return FX_SUCCESS;
}

uint32_t _fxe_file_close(FX_FILE* file)
{
    if (!file->open)
        return FX_SUCCESS;
    // The descriptor is released whatever close answers: closing it again later could close
    // another file that took its number.
    const int rc = close(file->fd);
    const int e = errno;
    file->open = 0;
    file->fd = 0;
    // EIO gives FX_IO_ERROR, and any other failure FX_NOT_OPEN.
    return rc == 0 ? FX_SUCCESS : e == EIO ? FX_IO_ERROR : FX_NOT_OPEN;
}

uint32_t _fxe_file_read(FX_FILE* file, void* buffer, uint32_t size, uint32_t* count)
{
    // count is 0 on every failure.
    if (count)
        *count = 0;
    if (!file->open)
        return FX_NOT_OPEN;
    ssize_t n;
    do {
        n = read(file->fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return ReadError(errno);
    if (count)
        *count = static_cast<uint32_t>(n);
    // A short read succeeds with count below size. FX_END_OF_FILE comes only when nothing is left
    // and bytes were asked for, so a read of 0 bytes succeeds.
    return n == 0 && size != 0 ? FX_END_OF_FILE : FX_SUCCESS;
}

uint32_t _fxe_file_write(FX_FILE* file, const void* data, uint32_t length)
{
    if (!file->open)
        return FX_NOT_OPEN;
    // A write that takes fewer bytes than asked goes on with the rest; when the medium takes
    // nothing more, the write failed and its error is the result.
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = write(file->fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return ReadError(errno);
        }
        done += static_cast<uint32_t>(n);
    }
    struct stat st {};
    // A 10-byte append to a 100-byte file leaves size at 110.
    if (fstat(file->fd, &st) == 0)
        file->size = static_cast<uint32_t>(st.st_size);
    // Each successful write puts the controller's clock on the file in place of the kernel's time.
    StampFile(file->fd);
    return FX_SUCCESS;
}

uint32_t _fxe_file_seek(FX_FILE* file, uint32_t offset)
{
    if (!file->open)
        return FX_NOT_OPEN;
    return lseek(file->fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? ReadError(errno) : FX_SUCCESS;
}

uint32_t _fxe_file_relative_seek(FX_FILE* file, int32_t offset, uint32_t from)
{
    if (!file->open)
        return FX_NOT_OPEN;
    // from 0 counts from the start and 1 from the end, and any other value from the current
    // position. Offset -4 with from 1 lands 4 bytes before the end.
    const int whence = from == 0 ? SEEK_SET : from == 1 ? SEEK_END : SEEK_CUR;
    return lseek(file->fd, offset, whence) < 0 ? ReadError(errno) : FX_SUCCESS;
}

uint32_t _fxe_file_truncate(FX_FILE* file, uint32_t length)
{
    if (!file->open)
        return FX_NOT_OPEN;
    if (ftruncate(file->fd, static_cast<off_t>(length)) != 0)
        return errno == EBADF ? FX_NOT_OPEN : FX_ACCESS_ERROR;
    return FX_SUCCESS;
}

uint32_t _fxe_file_create(FX_MEDIA* media, const char* name)
{
    Resolved r = Resolve(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    // A FAT medium shows every file with its mount's permissions (group-readable), so a new file
    // there has no system attribute; the simulated media keep modes as given, so they are given
    // that. The configuration volume keeps real modes: owner only.
    const mode_t mode = r.drive == 2 ? 0600 : 0664;
    // O_TRUNC empties a file that exists instead of refusing it.
    const int fd = WriteProtected(r) ? -1 : open(Host(r).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return errno == ENOENT || errno == EFAULT ? FX_INVALID_PATH : errno == ENFILE ? FX_IO_ERROR : FX_ACCESS_ERROR;
    // Only created; the caller opens it afterwards.
    close(fd);
    return FX_SUCCESS;
}

uint32_t _fxe_file_delete(FX_MEDIA* media, const char* name)
{
    Resolved r = Resolve(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    if (WriteProtected(r) || unlink(Host(r).c_str()) != 0)
        return errno == EFAULT ? FX_INVALID_PATH : errno == ENOENT ? FX_NOT_FOUND : errno == EISDIR ? FX_NOT_A_FILE
                                                                                                   : FX_ACCESS_ERROR;
    return FX_SUCCESS;
}

uint32_t _fxe_file_rename(FX_MEDIA* media, const char* old_name, const char* new_name)
{
    Resolved from, to;
    if (const uint32_t status = ResolvePair(media, old_name, new_name, from, to))
        return status;
    const std::string old_host = Host(from), new_host = Host(to);
    // Existence is tested by opening. An old name that can't be opened gives FX_INVALID_PATH, and
    // a new name that can gives FX_ALREADY_CREATED before rename would replace it.
    int fd = open(old_host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return FX_INVALID_PATH;
    close(fd);
    fd = open(new_host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return FX_ALREADY_CREATED;
    }
    if (WriteProtected(to) || rename(old_host.c_str(), new_host.c_str()) != 0)
        return errno == EEXIST || errno == ENOTEMPTY ? FX_DIR_NOT_EMPTY : FX_ACCESS_ERROR;
    StampPath(new_host);
    return FX_SUCCESS;
}

uint32_t _fxe_file_sync(FX_FILE* file)
{
    if (!file->open)
        return FX_NOT_OPEN;
    return fsync(file->fd) == 0 ? FX_SUCCESS : ReadError(errno);
}

uint32_t _fxe_file_replace(FX_MEDIA* media, const char* old_name, const char* new_name)
{
    Resolved from, to;
    if (const uint32_t status = ResolvePair(media, old_name, new_name, from, to))
        return status;
    // Unlike _fxe_file_rename, a file under the new name is replaced, as rename(2) does, and the
    // file's time is not stamped.
    if (WriteProtected(to) || rename(Host(from).c_str(), Host(to).c_str()) != 0)
        return errno == ENOENT ? FX_NOT_FOUND : errno == EISDIR ? FX_NOT_A_FILE : FX_ACCESS_ERROR;
    return FX_SUCCESS;
}

uint32_t _fxe_file_attributes_read(FX_MEDIA* media, const char* name, uint32_t* attributes)
{
    struct stat st {};
    const uint32_t status = StatName(media, name, st);
    if (status != FX_SUCCESS)
        return status;
    if (S_ISDIR(st.st_mode)) {
        *attributes = FX_DIRECTORY;
        // A directory still reports FX_DIRECTORY through attributes.
        return FX_NOT_A_FILE;
    }
    *attributes = Attributes(st);
    return FX_SUCCESS;
}

uint32_t _fxe_file_attributes_set(FX_MEDIA* media, const char* name, uint32_t attributes)
{
    Resolved r = Resolve(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    // Any refusal, write protection included, gives FX_INVALID_ATTR.
    return ChangeMode(r, attributes) == 0 ? FX_SUCCESS : FX_INVALID_ATTR;
}

// ---- directories ----------------------------------------------------------------------------

uint32_t _fxe_directory_create(FX_MEDIA* media, const char* name)
{
    Resolved r = Resolve(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    if (WriteProtected(r) || mkdir(Host(r).c_str(), 0775) != 0) {
        switch (errno) {
        case EFAULT: return FX_INVALID_PATH;
        case EEXIST: return FX_ALREADY_CREATED;
        case EROFS: return FX_WRITE_PROTECT;
        default: return FX_ACCESS_ERROR;
        }
    }
    return FX_SUCCESS;
}

uint32_t _fxe_directory_delete(FX_MEDIA* media, const char* name)
{
    Resolved r = Resolve(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    if (WriteProtected(r) || rmdir(Host(r).c_str()) != 0) {
        switch (errno) {
        case EFAULT: return FX_INVALID_PATH;
        case EROFS: return FX_WRITE_PROTECT;
        case ENOTEMPTY: return FX_DIR_NOT_EMPTY;
        case ENOTDIR: return FX_NOT_DIRECTORY;
        default: return FX_ACCESS_ERROR;
        }
    }
    return FX_SUCCESS;
}

uint32_t _fxe_directory_rename(FX_MEDIA* media, const char* old_name, const char* new_name)
{
    Resolved from, to;
    if (const uint32_t status = ResolvePair(media, old_name, new_name, from, to))
        return status;
    // No existence check here, so rename(2) replaces an empty directory under the new name.
    if (WriteProtected(to) || rename(Host(from).c_str(), Host(to).c_str()) != 0)
        return errno == EEXIST || errno == ENOTEMPTY ? FX_DIR_NOT_EMPTY : FX_ACCESS_ERROR;
    return FX_SUCCESS;
}

uint32_t _fxe_directory_name_test(FX_MEDIA* media, const char* name)
{
    Resolved r = Resolve(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    // Succeeds only for a name that opens as a directory.
    DIR* d = opendir(Host(r).c_str());
    if (!d)
        return errno == ENOENT ? FX_NOT_FOUND : errno == ENOTDIR ? FX_NOT_DIRECTORY : FX_ACCESS_ERROR;
    closedir(d);
    return FX_SUCCESS;
}

uint32_t _fxe_directory_attributes_read(FX_MEDIA* media, const char* name, uint32_t* attributes)
{
    struct stat st {};
    const uint32_t status = StatName(media, name, st);
    if (status != FX_SUCCESS)
        return status;
    *attributes = Attributes(st);
    return FX_SUCCESS;
}

uint32_t _fxe_directory_attributes_set(FX_MEDIA* media, const char* name, uint32_t attributes)
{
    Resolved r = Resolve(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    if (ChangeMode(r, attributes) == 0)
        return FX_SUCCESS;
    // errno comes from the last chmod, or is EROFS when the drive is write-protected, and EROFS
    // gives FX_ACCESS_ERROR.
    switch (errno) {
    case EINVAL: return FX_INVALID_ATTR;
    case ENOENT: return FX_INVALID_PATH;
    case ENOTDIR: return FX_NOT_DIRECTORY;
    default: return FX_ACCESS_ERROR;
    }
}

uint32_t _fxe_directory_first_full_entry_find(FX_MEDIA* media, char* name, uint32_t* attributes, uint32_t* size,
                                              uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                                              uint32_t* minute, uint32_t* second)
{
    const uint32_t status = OpenListing(media);
    if (status != FX_SUCCESS)
        return status;
    // name receives the entry's name and must hold FX_NAME_MAX + 1 bytes.
    return NextEntry(media, name, {attributes, size, year, month, day, hour, minute, second});
}

uint32_t _fxe_directory_next_full_entry_find(FX_MEDIA* media, char* name, uint32_t* attributes, uint32_t* size,
                                             uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                                             uint32_t* minute, uint32_t* second)
{
    return NextEntry(media, name, {attributes, size, year, month, day, hour, minute, second});
}

uint32_t _fxe_directory_information_get(FX_MEDIA* media, const char* name, uint32_t* attributes, uint32_t* size,
                                        uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                                        uint32_t* minute, uint32_t* second)
{
    // The name is always joined to the current directory.
    Resolved r = ResolveInCurrent(media, name);
    if (r.status != FX_SUCCESS)
        return r.status;
    struct stat st {};
    if (stat(Host(r).c_str(), &st) != 0)
        return errno == ENOENT ? FX_NOT_FOUND : FX_ACCESS_ERROR;
    FillEntry(st, {attributes, size, year, month, day, hour, minute, second});
    return FX_SUCCESS;
}

uint32_t _fxe_directory_local_path_set(FX_MEDIA* media, FX_LOCAL_PATH* local_path, const char* name)
{
    std::string cur = media->current;
    const std::string n = name ? name : "";
    // A leading separator replaces the current directory, and a lone one clears it. Cleared, later
    // names resolve as written, bare ones on drive 0.
    if (!n.empty() && (n[0] == '/' || n[0] == '\\'))
        cur = n.size() == 1 ? "" : n;
    else if (n.size() > 1 && n[1] == ':')
        cur = n;
    else
        cur += n;
    // The trailing slash lets Resolve join a name directly. "B:/logs/" with "old" becomes
    // "B:/logs/old/", and with ".." it becomes "B:/logs/../", which CfDriveChk confines to the
    // drive root.
    if (!cur.empty() && cur.back() != '/')
        cur += "/";
    // media->current must hold FX_LOCAL_PATH_MAX + 1 bytes.
    if (cur.size() > FX_LOCAL_PATH_MAX)
        cur.resize(FX_LOCAL_PATH_MAX);
    std::memcpy(media->current, cur.c_str(), cur.size() + 1);
    if (local_path) {
        std::memcpy(local_path->path, cur.c_str(), cur.size() + 1);
        // The record stays the caller's; media only points at it.
        media->local_path = local_path;
    }
    return FX_SUCCESS;
}

uint32_t _fxe_directory_local_path_restore(FX_MEDIA* media, FX_LOCAL_PATH* local_path)
{
    media->local_path = local_path;
    if (local_path) {
        std::memmove(media->current, local_path->path, sizeof media->current);
        media->current[FX_LOCAL_PATH_MAX] = 0;
    } else {
        // An empty current directory makes later names resolve as written, bare ones on drive 0.
        media->current[0] = 0;
    }
    return FX_SUCCESS;
}

uint32_t _fxe_directory_local_path_get(FX_MEDIA* media, char** path)
{
    *path = media->current;
    return FX_SUCCESS;
}

// ---- free space -----------------------------------------------------------------------------

uint32_t _fxe_media_space_available(FX_MEDIA* media, uint32_t* free_kb)
{
    *free_kb = 0;
    char path[512];
    // An empty name under the media's own drive mounts the drive or rechecks it.
    if (CfDriveChk("", path, static_cast<int>(media->drive)) != 1)
        return FX_MEDIA_NOT_OPEN;
    if (FileMutex)
        return FX_ACCESS_ERROR;
    FileMutex = 1;
    uint8_t words[12];
    bool ok;
    if (media->drive == 2) {
        // The background process measures only the removable drives; the configuration volume
        // is always there to be measured directly.
        struct statvfs st {};
        ok = Board_StatVfs(kMountPoint[2], &st) == 0;
        PutLe32(words, static_cast<uint32_t>(st.f_bfree));
        PutLe32(words + 4, static_cast<uint32_t>(st.f_blocks));
        PutLe32(words + 8, static_cast<uint32_t>(st.f_bsize));
    } else {
        // The USB disk's record lies 12 bytes into the file.
        ok = Board_ReadFile(kReadDat, words, sizeof words, media->drive == 1 ? 12 : 0) == sizeof words;
    }
    FileMutex = 0;
    if (!ok)
        return FX_ACCESS_ERROR;
    // A block size of 4096 gives 4 KB per block, so 1000 free blocks read as 4000 KB. A block size
    // under 1024 gives 0.
    media->kb_per_block = GetLe32(words + 8) / 1024;
    media->total_blocks = GetLe32(words + 4);
    media->space_known = 1;
    *free_kb = GetLe32(words) * media->kb_per_block;
    // A record with zero total blocks fails, though the fields above are already set.
    return media->total_blocks != 0 ? FX_SUCCESS : FX_ACCESS_ERROR;
}

// ---- background process ---------------------------------------------------------------------

bool BackTskMeasure()
{
    struct statvfs st {};
    // With no SD card measured, nothing is written this round.
    if (Board_StatVfs(kMountPoint[0], &st) != 0)
        return false;
    uint8_t words[24];
    auto put = [&](int at) {
        PutLe32(words + at, static_cast<uint32_t>(st.f_bfree));
        PutLe32(words + at + 4, static_cast<uint32_t>(st.f_blocks));
        PutLe32(words + at + 8, static_cast<uint32_t>(st.f_bsize));
    };
    put(0);
    Board_StatVfs(kMountPoint[1], &st);
    put(12);
    // A new file renamed over the old one: a reader sees one whole measurement or the other.
    const std::string fresh = Board_Path(kReadDatNew);
    const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write(fd, words, sizeof words) == static_cast<ssize_t>(sizeof words);
    close(fd);
    // On any failure the new file is removed and the old measurement stays.
    if (!written || rename(fresh.c_str(), Board_Path(kReadDat).c_str()) != 0) {
        unlink(fresh.c_str());
        return false;
    }
    return true;
}

void BackTsk()
{
    // Never returns, so it runs on a thread of its own, and it skips a round while FileMutex is
    // held.
    for (;;) {
        if (!FileMutex)
            BackTskMeasure();
        sleep(1);
    }
}
