// Wireless statistics of the Wi-Fi interfaces.
#include "board/board.h"
#include "board/board_net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

// The descriptor returned here is the fd that Board_NetWirelessStats passes to its ioctl; it is
// non-blocking and close-on-exec, and -1 on failure.
int Board_NetWirelessOpen() { return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

namespace {

// The device's line of the kernel's wireless table: "name: status quality. level. noise. ...".
int SimulatedStats(const char* name, uint8_t* quality, uint8_t* level)
{
    // A table that cannot be opened reads as no wireless support (EOPNOTSUPP), the same as a
    // device missing from it.
    FILE* f = std::fopen(Board_Path("/proc/net/wireless").c_str(), "re");
    if (!f) {
        errno = EOPNOTSUPP;
        return -1;
    }
    char line[256];
    int result = -1;
    const size_t n = std::strlen(name);
    while (std::fgets(line, sizeof line, f)) {
        const char* p = line;
        while (*p == ' ')
            ++p;
        // The name must be followed directly by a colon, so "wlan0" does not match a line for
        // "wlan01".
        if (std::strncmp(p, name, n) != 0 || p[n] != ':')
            continue;
        unsigned status = 0;
        int q = 0, l = 0;
        // The status is read as hex, then quality and level, each ending in a dot. For example, a
        // level of -60 is stored as 196.
        if (std::sscanf(p + n + 1, "%x %d. %d.", &status, &q, &l) == 3 && q >= 0 && q <= 255 && l >= -256 &&
            l <= 255) {
            *quality = static_cast<uint8_t>(q);
            // The table shows dBm; the driver's byte carries dBm + 256.
            *level = static_cast<uint8_t>(l < 0 ? l + 256 : l);
            result = 0;
        }
        // Only the first matching line is used; if it fails to parse, the call fails.
        break;
    }
    std::fclose(f);
    if (result != 0)
        errno = EOPNOTSUPP;
    return result;
}

}  // namespace

int Board_NetWirelessStats(int fd, const char* name, uint8_t* quality, uint8_t* level)
{
    if (!name || !quality || !level) {
        errno = EINVAL;
        return -1;
    }
    if (Board_IsSimulated())
        return SimulatedStats(name, quality, level);
    iw_statistics stats {};
    iwreq req {};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    req.u.data.pointer = &stats;
    req.u.data.length = sizeof stats;
    req.u.data.flags = 1;  // and clear the driver's counters
    // On failure, errno is the ioctl's own and the outputs are left unchanged.
    if (ioctl(fd, SIOCGIWSTATS, &req) != 0)
        return -1;
    *quality = stats.qual.qual;
    *level = stats.qual.level;
    return 0;
}
