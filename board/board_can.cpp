#include "board/board_can.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "board/board.h"

static_assert(sizeof(can_frame) == sizeof(BoardCanFrame));
static_assert(CAN_EFF_FLAG == BOARD_CAN_EFF && CAN_RTR_FLAG == BOARD_CAN_RTR && CAN_ERR_FLAG == BOARD_CAN_ERR);

namespace {

// ---- the simulated bus ------------------------------------------------------------------------

// Frames a busy peer has not taken yet; past this the oldest are dropped, as a receiver that
// never reads would lose them to its own overflow.
constexpr size_t kBacklogMax = 4096;
constexpr uint64_t kPeerRescanNs = 20'000'000;

struct Peer {
    std::string name;
    std::deque<BoardCanFrame> backlog;
    bool gone = false;
};

struct Station {
    int fd = -1;
    int dir = -1;  // the bus directory
    std::string name;
    uint32_t error_mask = 0;
    std::vector<Peer> peers;
    uint64_t scanned_ns = 0;
    timespec dir_mtime {};
    std::deque<BoardCanFrame> own;  // error frames this station's controller reports to itself
    std::deque<BoardCanFrame> rx;   // frames taken from the socket in one call, not handed over yet
    bool drained = false;           // the last call took fewer than it could: the socket was empty
    uint64_t bus_off_until_ns = 0;
    uint64_t bus_free_ns = 0;       // when the bus has carried this station's frames so far
};

std::vector<Station> g_stations;
unsigned g_station_count = 0;
// The bit rate last written to the controller's "bitrate" attribute: the bus runs at it.
uint32_t g_bit_rate = 125000;
// A station may run this far ahead of the bus before its writes wait, so that one pass can
// hand over a few frames.
constexpr uint64_t kBurstNs = 2'000'000;
// Frames taken from the socket in one system call.
constexpr unsigned kReadBatch = 32;

Station* Find(int fd)
{
    for (Station& s : g_stations)
        if (s.fd == fd)
            return &s;
    return nullptr;
}

// A socket of the bus directory, named short through the directory's descriptor: the board root
// may lie deeper than a socket address can name.
bool Address(const Station& s, const std::string& name, sockaddr_un& a, socklen_t& len)
{
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    int n = std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", s.dir, name.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof a.sun_path)
        return false;
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
    return true;
}

void Rescan(Station& s)
{
    s.scanned_ns = Board_MonotonicNs();
    struct stat st {};
    if (fstat(s.dir, &st) != 0)
        return;
    if (st.st_mtim.tv_sec == s.dir_mtime.tv_sec && st.st_mtim.tv_nsec == s.dir_mtime.tv_nsec &&
        std::none_of(s.peers.begin(), s.peers.end(), [](const Peer& p) { return p.gone; }))
        return;
    s.dir_mtime = st.st_mtim;
    int dup_fd = dup(s.dir);
    if (dup_fd < 0)
        return;
    DIR* d = fdopendir(dup_fd);
    if (!d) {
        close(dup_fd);
        return;
    }
    rewinddir(d);
    std::vector<Peer> found;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || s.name == e->d_name)
            continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat es {};
            if (fstatat(s.dir, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(es.st_mode))
                type = DT_SOCK;
        }
        if (type != DT_SOCK)
            continue;
        Peer p;
        p.name = e->d_name;
        for (Peer& old : s.peers)
            if (old.name == p.name && !old.gone)
                p.backlog.swap(old.backlog);
        found.push_back(std::move(p));
    }
    closedir(d);
    s.peers.swap(found);
}

// 0 handed over, EAGAIN the peer is busy, another errno when the peer is gone.
int SendTo(Station& s, Peer& p, const BoardCanFrame& f)
{
    sockaddr_un a;
    socklen_t len;
    if (!Address(s, p.name, a, len))
        return ENAMETOOLONG;
    if (sendto(s.fd, &f, sizeof f, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), len) == sizeof f)
        return 0;
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS)
        return EAGAIN;
    // A socket file nobody reads from any more is a station that left without tidying up.
    if (e == ECONNREFUSED)
        unlinkat(s.dir, p.name.c_str(), 0);
    return e;
}

void Flush(Station& s)
{
    for (Peer& p : s.peers)
        while (!p.backlog.empty() && !p.gone) {
            int r = SendTo(s, p, p.backlog.front());
            if (r == EAGAIN)
                break;
            if (r != 0)
                p.gone = true;
            else
                p.backlog.pop_front();
        }
}

void ReportToSelf(Station& s, uint32_t error_class, uint8_t controller)
{
    BoardCanFrame e {};
    e.can_id = BOARD_CAN_ERR | error_class;
    e.len = 8;
    e.data[1] = controller;
    if (s.own.size() < kBacklogMax)
        s.own.push_back(e);
}

// Bits of a frame on the wire, interframe space included, without stuff bits.
uint32_t FrameBits(const BoardCanFrame& f)
{
    uint32_t data = (f.can_id & BOARD_CAN_RTR) ? 0 : 8u * std::min<uint32_t>(f.len, 8);
    return ((f.can_id & BOARD_CAN_EFF) ? 67u : 47u) + data;
}

long SimWrite(Station& s, const BoardCanFrame& f)
{
    Flush(s);
    uint64_t now = Board_MonotonicNs();
    if (now < s.bus_off_until_ns) {
        errno = ENETDOWN;
        return -1;
    }
    // The bus carries no more than its bit rate: a controller whose frames are not out yet keeps
    // the next one in its buffer.
    if (s.bus_free_ns > now + kBurstNs) {
        errno = ENOBUFS;
        return -1;
    }
    s.bus_free_ns = std::max(s.bus_free_ns, now) + FrameBits(f) * 1'000'000'000ull / g_bit_rate;
    if (now - s.scanned_ns >= kPeerRescanNs || s.peers.empty())
        Rescan(s);
    bool heard = false;
    for (Peer& p : s.peers) {
        if (p.gone)
            continue;
        if (!p.backlog.empty()) {
            if (p.backlog.size() >= kBacklogMax)
                p.backlog.pop_front();
            p.backlog.push_back(f);
            heard = true;
            continue;
        }
        int r = SendTo(s, p, f);
        if (r == EAGAIN)
            p.backlog.push_back(f);
        else if (r != 0)
            p.gone = true;
        heard |= !p.gone;
    }
    if (!heard)
        ReportToSelf(s, BOARD_CAN_ERR_CRTL, BOARD_CAN_CRTL_TX_PASSIVE);
    return sizeof f;
}

bool Wanted(const Station& s, const BoardCanFrame& f)
{
    if (!(f.can_id & BOARD_CAN_ERR))
        return true;
    return (f.can_id & CAN_ERR_MASK & s.error_mask) != 0;
}

long SimRead(Station& s, BoardCanFrame* f)
{
    Flush(s);
    while (!s.own.empty()) {
        BoardCanFrame e = s.own.front();
        s.own.pop_front();
        if (Wanted(s, e)) {
            *f = e;
            return sizeof *f;
        }
    }
    for (;;) {
        if (s.rx.empty()) {
            // A reader goes on until a read finds nothing: after a call that emptied the socket
            // that read is answered without another system call, and the next one asks again.
            if (s.drained) {
                s.drained = false;
                errno = EAGAIN;
                return -1;
            }
            BoardCanFrame frames[kReadBatch];
            iovec io[kReadBatch];
            mmsghdr m[kReadBatch] {};
            for (unsigned k = 0; k < kReadBatch; ++k) {
                io[k] = {&frames[k], sizeof frames[k]};
                m[k].msg_hdr.msg_iov = &io[k];
                m[k].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(s.fd, m, kReadBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                return -1;
            for (int k = 0; k < n; ++k)
                if (m[k].msg_len == sizeof frames[k])
                    s.rx.push_back(frames[k]);
            s.drained = n < static_cast<int>(kReadBatch);
            continue;
        }
        *f = s.rx.front();
        s.rx.pop_front();
        if ((f->can_id & BOARD_CAN_ERR) && (f->can_id & BOARD_CAN_ERR_BUSOFF))
            s.bus_off_until_ns = Board_MonotonicNs() + BOARD_CAN_RESTART_MS * 1'000'000ull;
        if (Wanted(s, *f))
            return sizeof *f;
    }
}

std::string BusDirectory(const char* interface_name)
{
    const char* bus = std::getenv("PLC_CAN_BUS");
    if (bus && *bus)
        return bus;
    return Board_Path(std::string("/sim/") + interface_name);
}

int SimBind(Station& s, const char* interface_name)
{
    std::string dir = BusDirectory(interface_name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    s.dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.dir < 0)
        return -1;
    s.name = "plc-" + std::to_string(getpid()) + "-" + std::to_string(++g_station_count);
    unlinkat(s.dir, s.name.c_str(), 0);
    sockaddr_un a;
    socklen_t len;
    if (!Address(s, s.name, a, len)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (bind(s.fd, reinterpret_cast<const sockaddr*>(&a), len) != 0)
        return -1;
    // Room for a burst of every frame of a transmit ring from each of a few peers.
    int bytes = 1 << 20;
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    Board_Record("device: CAN station %s on bus %s", s.name.c_str(), dir.c_str());
    Rescan(s);
    return 0;
}

}  // namespace

int Board_CanSocket()
{
    if (!Board_IsSimulated())
        return socket(PF_CAN, SOCK_RAW, CAN_RAW);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    Station s;
    s.fd = fd;
    g_stations.push_back(std::move(s));
    return fd;
}

int Board_CanNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int Board_CanErrorFilter(int fd, uint32_t mask)
{
    if (Station* s = Find(fd)) {
        s->error_mask = mask;
        return 0;
    }
    can_err_mask_t m = mask;
    return setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &m, sizeof m);
}

int Board_CanBind(int fd, const char* interface_name)
{
    if (Station* s = Find(fd))
        return SimBind(*s, interface_name);
    ifreq req {};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", interface_name);
    if (ioctl(fd, SIOCGIFINDEX, &req) != 0)
        return -1;
    sockaddr_can a {};
    a.can_family = AF_CAN;
    a.can_ifindex = req.ifr_ifindex;
    return bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

int Board_CanSendBuffer(int fd, int bytes)
{
    if (Find(fd))
        return 0;  // the simulated bus keeps what a busy peer has not taken
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

long Board_CanRead(int fd, BoardCanFrame* frame)
{
    if (Station* s = Find(fd))
        return s->name.empty() ? (errno = ENOTCONN, -1) : SimRead(*s, frame);
    return read(fd, frame, sizeof *frame);
}

bool Board_CanHeld(int fd)
{
    const Station* s = Find(fd);
    return s && (!s->own.empty() || !s->rx.empty() ||
                 std::any_of(s->peers.begin(), s->peers.end(),
                             [](const Peer& p) { return !p.gone && !p.backlog.empty(); }));
}

long Board_CanWrite(int fd, const BoardCanFrame* frame)
{
    if (Station* s = Find(fd))
        return s->name.empty() ? (errno = ENOTCONN, -1) : SimWrite(*s, *frame);
    return write(fd, frame, sizeof *frame);
}

void Board_CanClose(int fd)
{
    for (auto it = g_stations.begin(); it != g_stations.end(); ++it)
        if (it->fd == fd) {
            if (it->dir >= 0) {
                if (!it->name.empty())
                    unlinkat(it->dir, it->name.c_str(), 0);
                close(it->dir);
            }
            g_stations.erase(it);
            break;
        }
    close(fd);
}

int Board_AttrWrite(const char* board_path, const char* text)
{
    std::string path = Board_Path(board_path);
    FILE* f;
    if (Board_IsSimulated()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        Board_Record("device: write %s %s", board_path, text);
        std::string_view p(board_path);
        if (p.size() > 8 && p.substr(p.size() - 8) == "/bitrate") {
            unsigned long rate = std::strtoul(text, nullptr, 10);
            if (rate >= 10000 && rate <= 1000000)
                g_bit_rate = static_cast<uint32_t>(rate);
        }
        f = std::fopen(path.c_str(), "w");
    } else {
        f = std::fopen(path.c_str(), "r+");
    }
    if (!f) {
        std::perror("fopen");
        return -1;
    }
    int r = 0;
    if (std::fputs(text, f) < 0) {
        std::perror("fputs");
        r = -1;
    }
    if (std::fclose(f) != 0) {
        std::perror("fclose");
        r = -1;
    }
    return r;
}
