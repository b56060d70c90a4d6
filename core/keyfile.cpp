#include "core/keyfile.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace {

// Every PEM private key ("PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE
// KEY", ...) has its BEGIN line end in this.
constexpr char kMarker[] = "PRIVATE KEY-----";
constexpr size_t kMarkerLength = sizeof kMarker - 1;
// Key files are a few kilobytes; a certificate chain ahead of the key stays well inside this.
constexpr off_t kScanBytes = 65536;

}  // namespace

bool FileHoldsPrivateKey(int fd)
{
    if (fd < 0)
        return false;
    char buffer[4096 + kMarkerLength];
    size_t kept = 0;  // the tail of the last chunk, so that a marker across two is found
    for (off_t at = 0; at < kScanBytes;) {
        const ssize_t n = pread(fd, buffer + kept, sizeof buffer - kept, at);
        if (n <= 0)
            return false;
        const size_t have = kept + static_cast<size_t>(n);
        if (memmem(buffer, have, kMarker, kMarkerLength))
            return true;
        at += n;
        kept = std::min(have, kMarkerLength - 1);
        std::memmove(buffer, buffer + have - kept, kept);
    }
    return false;
}
