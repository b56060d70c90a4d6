// The simulated kernel's RTU end-of-frame detection on the pseudo-terminals that stand for the
// serial ports. The board kernel's driver times the line itself: once a gap was set, a frame in
// progress is held back from the reader until the line has been quiet for the gap, then its bytes
// are handed over and the frame's end is reported once. Here the silence is measured from the
// moments a frame-ready question sees the input queue grow, so a frame never ends early; it ends
// late by no more than the time between two questions, which the main loop asks every pass.
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/ioctl.h>

#include "board/board.h"
#include "board/board_sim.h"

namespace {

struct GapWatch {
    int fd = -1;
    uint64_t gap_ns = 0;      // 0: detection off, the entry free
    int seen = 0;             // bytes queued at the last question
    bool frame = false;       // bytes came since the last reported end (or the arming)
    uint64_t last_byte = 0;   // when the queue was last seen to grow
    uint64_t asked = 0;       // the last question, to reuse the longest idle entry
};

// A few ports with RTU framing at a time; an entry stays until its descriptor is given a gap again.
std::array<GapWatch, 8> g_watch;

uint64_t NowNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

GapWatch* Find(int fd)
{
    for (GapWatch& w : g_watch)
        if (w.gap_ns && w.fd == fd)
            return &w;
    return nullptr;
}

GapWatch& Take(int fd)
{
    if (GapWatch* w = Find(fd))
        return *w;
    GapWatch* pick = &g_watch[0];
    for (GapWatch& w : g_watch) {
        if (!w.gap_ns)
            return w;
        if (w.asked < pick->asked)
            pick = &w;
    }
    return *pick;
}

int Queued(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? n : 0;
}

void Arm(GapWatch& w)
{
    w.seen = 0;  // what waits already is a frame in progress
    w.frame = false;
}

int FrameReady(GapWatch& w)
{
    const uint64_t now = NowNs();
    w.asked = now;
    const int n = Queued(w.fd);
    if (n > w.seen) {
        w.frame = true;
        w.last_byte = now;
    }
    w.seen = n;
    // A quiet line is answered as held too: the pseudo-terminal hands over at once a byte that
    // comes after this question, which the board kernel would hold back as a new frame's.
    if (!w.frame || now - w.last_byte < w.gap_ns) {
        errno = EAGAIN;  // held back until the line is quiet
        return -1;
    }
    if (n > 0)
        return 0;  // the frame's bytes first, read one by one
    w.frame = false;
    return 1;
}

}  // namespace

int SimSerialGapRequest(int fd, unsigned request, unsigned long arg)
{
    if (request == BOARD_SERIAL_RTU_GAP) {
        GapWatch& w = Take(fd);
        w = {};
        if (arg) {
            w.fd = fd;
            w.gap_ns = static_cast<uint64_t>(arg) * 1000u;
            w.asked = NowNs();
        }
        return 0;
    }
    GapWatch* w = Find(fd);
    if (request == BOARD_SERIAL_GAP_ARM) {
        if (w)
            Arm(*w);
        return 0;
    }
    if (request == BOARD_SERIAL_FRAME_READY)
        return w ? FrameReady(*w) : 0;
    errno = ENOTTY;
    return -1;
}
