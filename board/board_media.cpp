// Removable media: block-device discovery, mounts and free space, on the board and simulated.
#include "board/board.h"
#include "board/board_sim.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// stat follows links, so a mount point that SimMount turned into a link counts as a directory when
// its target is one.
bool IsDirectory(const std::string& host_path)
{
    struct stat st {};
    return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The "/sys/block" entry a device node belongs to: the longest entry name that begins the node's
// own name (mmcblk0 for mmcblk0p1, sda for sda1).
std::string BlockEntryOf(const std::string& device)
{
    // For example, "/dev/mmcblk0p1" gives the node "mmcblk0p1". Of entries "mmcblk0" and "mmc",
    // the longer one is chosen. No match, or no readable "/sys/block", gives an empty string.
    const size_t slash = device.rfind('/');
    const std::string node = slash == std::string::npos ? device : device.substr(slash + 1);
    std::string best;
    DIR* d = opendir(Board_Path("/sys/block").c_str());
    if (!d)
        return best;
    while (dirent* e = readdir(d)) {
        const size_t n = std::strlen(e->d_name);
        if (e->d_name[0] != '.' && n > best.size() && node.compare(0, n, e->d_name) == 0)
            best = e->d_name;
    }
    closedir(d);
    return best;
}

// The write-protect switch of the simulated medium behind a device node.
bool SimWriteProtected(const std::string& device)
{
    const std::string entry = BlockEntryOf(device);
    char c = 0;
    // Only a first byte of '1' in the medium's "ro" file counts as protected. A missing entry or
    // an unreadable file counts as writable.
    return !entry.empty() && Board_ReadFile("/sys/block/" + entry + "/ro", &c, 1) == 1 && c == '1';
}

// The mount point's link to the device's directory is relative, so a board root can be moved.
std::string LinkTarget(const std::string& mount_point, const std::string& device)
{
    // Adds one "../" per slash after the first character. For example, "/mnt/USB0" and "/dev/sda1"
    // give "../dev/sda1", which resolves from "mnt" to the device's directory under the same root.
    std::string target;
    for (size_t i = 1; i < mount_point.size(); ++i)
        if (mount_point[i] == '/')
            target += "../";
    return target + device.substr(1);
}

int SimMount(const char* device, const char* mount_point, bool read_only)
{
    // Both paths must be absolute board paths. The action is recorded before the checks, so a
    // refused mount is logged too.
    if (!device || !mount_point || device[0] != '/' || mount_point[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    Board_Record("device: mount %s on %s", device, mount_point);
    if (!IsDirectory(Board_Path(device))) {
        errno = ENOENT;
        return -1;
    }
    // A read-only mount of a write-protected medium succeeds; a writable one is refused with
    // EROFS.
    if (!read_only && SimWriteProtected(device)) {
        errno = EROFS;
        return -1;
    }
    const std::string point = Board_Path(mount_point);
    struct stat st {};
    if (lstat(point.c_str(), &st) != 0)
        return -1;
    // A link at the mount point means something is already mounted there.
    if (S_ISLNK(st.st_mode)) {
        errno = EBUSY;
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    // rmdir succeeds only on an empty directory. A mount point with contents reports EBUSY,
    // whichever of ENOTEMPTY or EEXIST the system gives.
    if (rmdir(point.c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST)
            errno = EBUSY;
        return -1;
    }
    // If the link cannot be made, the empty directory is recreated so the mount point is as it
    // was, and the link's errno is kept.
    if (symlink(LinkTarget(mount_point, device).c_str(), point.c_str()) != 0) {
        const int e = errno;
        mkdir(point.c_str(), 0755);
        errno = e;
        return -1;
    }
    return 0;
}

int SimUnmount(const char* mount_point)
{
    Board_Record("device: unmount %s", mount_point);
    const std::string point = Board_Path(mount_point);
    struct stat st {};
    if (lstat(point.c_str(), &st) != 0)
        return -1;
    // Only a link counts as a mount. It is replaced by an empty directory, and the result is
    // mkdir's.
    if (!S_ISLNK(st.st_mode)) {
        errno = EINVAL;  // nothing is mounted there
        return -1;
    }
    if (unlink(point.c_str()) != 0)
        return -1;
    return mkdir(point.c_str(), 0755);
}

int RemoveEntry(const char* path, const struct stat*, int, FTW* ftw)
{
    // Level 0 is the medium's directory itself, which is kept so the device stays present.
    // Failures of remove are ignored and the walk goes on.
    if (ftw->level > 0)
        remove(path);
    return 0;
}

// A fresh file system: the medium's directory emptied.
void SimFormat(const char* device)
{
    if (!device || device[0] != '/')
        return;
    const std::string dir = Board_Path(device);
    if (IsDirectory(dir))
        nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The whitespace-separated words of a command line (no quoting: the commands are ours).
std::string Word(const char* command, int index_from_end)
{
    // Words are split only at spaces, and words after the 64th are dropped. For example, "mount -o
    // ro /dev/sda1 /mnt/USB0" gives word 0 as "/mnt/USB0" and word 1 as "/dev/sda1". An index past
    // the first word gives an empty string.
    std::string words[64];
    int n = 0;
    const char* p = command;
    while (*p && n < 64) {
        while (*p == ' ')
            ++p;
        const char* start = p;
        while (*p && *p != ' ')
            ++p;
        if (p > start)
            words[n++] = std::string(start, p);
    }
    return index_from_end < n ? words[n - 1 - index_from_end] : std::string();
}

// The entry of a directory whose name equals name but for case; empty when there is none.
std::string FoldedEntry(const std::string& dir, const std::string& name)
{
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcasecmp(e->d_name, name.c_str()) == 0) {
                found = e->d_name;
                break;
            }
        closedir(d);
    }
    return found;
}

}  // namespace

std::string Board_MediumPath(std::string_view board_path)
{
    if (!Board_IsSimulated())
        return std::string(board_path);
    // Under the three USB mount points, each component of the path that does not exist as written
    // is replaced by an entry that differs from it only in case. Once a component has no such
    // entry, the rest of the path is appended as written. For example, "/mnt/USB0/LOGS/a.txt" with
    // a host directory "logs" maps to ".../logs/a.txt".
    for (std::string_view point :
         {std::string_view("/mnt/USB0"), std::string_view("/mnt/USB1"), std::string_view("/mnt/USB")}) {
        // The prefix must end at a separator, so "/mnt/USB0x" does not match "/mnt/USB0".
        if (board_path.substr(0, point.size()) != point ||
            (board_path.size() > point.size() && board_path[point.size()] != '/'))
            continue;
        std::string host = Board_Path(point);
        size_t i = point.size();
        bool folding = true;
        while (i < board_path.size()) {
            size_t j = board_path.find('/', i + 1);
            if (j == std::string_view::npos)
                j = board_path.size();
            const std::string part(board_path.substr(i + 1, j - i - 1));
            i = j;
            // Empty parts, from doubled slashes, are skipped.
            if (part.empty())
                continue;
            std::string next = host + "/" + part;
            struct stat st {};
            if (folding && lstat(next.c_str(), &st) != 0) {
                const std::string other = FoldedEntry(host, part);
                if (other.empty())
                    folding = false;
                else
                    next = host + "/" + other;
            }
            host = next;
        }
        // A trailing slash on the board path is kept on the host path.
        if (board_path.back() == '/')
            host += "/";
        return host;
    }
    return Board_Path(board_path);
}

// Returns true when the command is handled here, even if its action failed, and false when the
// caller must run it.
bool SimMediaShell(const char* command)
{
    if (std::strncmp(command, "umount ", 7) == 0) {
        SimUnmount(Word(command, 0).c_str());
        return true;
    }
    if (std::strncmp(command, "mount ", 6) == 0) {
        // The mount utility falls back to a read-only mount of a write-protected medium, and a
        // remount changes nothing here.
        if (!std::strstr(command, "remount"))
            SimMount(Word(command, 1).c_str(), Word(command, 0).c_str(), true);
        return true;
    }
    if (std::strncmp(command, "mkfs.vfat ", 10) == 0) {
        // Formats every word that begins "/dev/" except "/dev/shm/a". The loop runs from the last
        // word back and stops at the first empty one.
        for (int i = 0; !Word(command, i).empty(); ++i)
            if (Word(command, i).compare(0, 5, "/dev/") == 0 && Word(command, i) != "/dev/shm/a")
                SimFormat(Word(command, i).c_str());
        return true;
    }
    return false;
}

// Takes the first entry in readdir order whose name contains part anywhere. Returns -1 when there
// is no "/sys/block", 0 when no entry matches (name is left untouched) and 1 when one does.
int Board_FindBlockDevice(const char* part, std::string& name)
{
    DIR* d = opendir(Board_Path("/sys/block").c_str());
    if (!d)
        return -1;
    int found = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.' && std::strstr(e->d_name, part)) {
            name = e->d_name;
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

bool Board_DeviceOpens(const char* device)
{
    // O_NONBLOCK keeps the open from waiting; the only question is whether the node opens.
    const int fd = open(Board_Path(device).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int Board_Mount(const char* device, const char* mount_point, const char* fstype, unsigned long flags)
{
    // The simulated mount uses only MS_RDONLY from flags, and ignores fstype.
    if (Board_IsSimulated())
        return SimMount(device, mount_point, flags & MS_RDONLY);
    return mount(device, mount_point, fstype, flags, nullptr);
}

int Board_Unmount(const char* mount_point)
{
    if (Board_IsSimulated())
        return SimUnmount(mount_point);
    return umount2(mount_point, MNT_FORCE);
}

int Board_StatVfs(const char* board_path, struct statvfs* st)
{
    return statvfs(Board_Path(board_path).c_str(), st);
}

bool Board_MediumReadOnly(const char* mount_point)
{
    // On the board this always returns false. The simulated link target, such as "../dev/sda1", is
    // enough for BlockEntryOf, which uses only the name after the last slash.
    if (!Board_IsSimulated())
        return false;
    char target[512];
    const ssize_t n = readlink(Board_Path(mount_point).c_str(), target, sizeof target - 1);
    // A failed or empty readlink, such as on a mount point with nothing mounted, counts as
    // writable.
    if (n <= 0)
        return false;
    target[n] = 0;
    return SimWriteProtected(target);
}
