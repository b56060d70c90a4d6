#include "net/dhcp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "board/board.h"
#include "board/board_net.h"
#include "core/system.h"
#include "core/timer.h"
#include "core/util.h"

DhcpProcCtrl dhcpProcCtrl[4] = {{0, 0, 0, DHCP_REQUESTING, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0},
                                {0, 0, 0, DHCP_REQUESTING, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0},
                                {0, 0, 0, DHCP_REQUESTING, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0},
                                {0, 0, 0, DHCP_REQUESTING, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0}};
DhcpOffered dhcpOffered[4];

namespace {

constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr size_t kIpHeader = 20, kUdpHeader = 8;
constexpr size_t kFixed = 236;            // op .. file, before the cookie
constexpr size_t kOptionsMax = 312;       // options area of a 576-byte frame
// A busy link must not hold one pass: at most this many frames are read per step.
constexpr int kFramesPerStep = 16;
// Retries of a renewal or rebinding that got no answer: half the time left, within these bounds.
constexpr uint32_t kRetryMinSec = 5, kRetryMaxSec = 60;

// Message offsets.
constexpr size_t M_XID = 4, M_SECS = 8, M_FLAGS = 10, M_CIADDR = 12, M_YIADDR = 16, M_CHADDR = 28;

uint8_t g_rx[DHCP_FRAME_BYTES];

bool Iface(int i) { return i >= 0 && i <= 1; }

const uint8_t* Mac(int iface) { return tinyImage + 8 + 6 * iface; }

uint32_t NowSec() { return static_cast<uint32_t>(Board_MonotonicNs() / 1000000000ull); }

// A fresh identifier per exchange, so that no other host can guess which replies are taken.
uint32_t NewXid()
{
    uint32_t x = 0;
    if (!Board_Random(&x, sizeof x) || x == 0)
        x ^= static_cast<uint32_t>(Board_MonotonicNs()) * 2654435761u | 1;
    return x;
}

uint32_t Sum(std::span<const uint8_t> d, uint32_t sum)
{
    size_t k = 0;
    for (; k + 1 < d.size(); k += 2)
        sum += static_cast<uint32_t>(d[k] << 8 | d[k + 1]);
    if (k < d.size())
        sum += static_cast<uint32_t>(d[k] << 8);  // an odd byte is the high byte of a last word
    return sum;
}

uint16_t Fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Pseudo-header, header and data of a UDP datagram inside an IPv4 frame.
uint16_t UdpSum(std::span<const uint8_t> frame, size_t udp_len)
{
    uint32_t sum = Sum(frame.subspan(12, 8), 0);  // source and destination
    sum += 17 + static_cast<uint32_t>(udp_len);
    return Fold(Sum(frame.subspan(kIpHeader, udp_len), sum));
}

struct Options {
    uint8_t* p;
    size_t n = 0;
    void Put(uint8_t code, std::initializer_list<uint8_t> v)
    {
        p[n++] = code;
        p[n++] = static_cast<uint8_t>(v.size());
        for (uint8_t b : v)
            p[n++] = b;
    }
    void PutAddr(uint8_t code, uint32_t a)
    {
        Put(code, {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                   static_cast<uint8_t>(a)});
    }
};

void ClosePacketSocket(DhcpProcCtrl& c)
{
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
}

// The lease ends; with `expired` the interface keeps its fallback address while the client
// looks for a server again.
void DropLease(DhcpProcCtrl& c, uint8_t expired, uint8_t status, uint8_t state)
{
    c.lease_valid = 0;
    c.expired = expired;
    c.renew_running = 0;
    c.status = status;
    c.state = state;
}

// The lease's next renewal or rebinding is due this many seconds after the ACK.
void ScheduleRetry(DhcpProcCtrl& c, const DhcpOffered& o, uint32_t now)
{
    const uint32_t elapsed = now - c.bound_at;
    const uint32_t t2 = o.t2;
    const uint32_t goal = elapsed < t2 ? t2 : o.lease;
    const uint32_t left = goal > elapsed ? goal - elapsed : 0;
    c.next_try = elapsed + std::clamp(left / 2, kRetryMinSec, kRetryMaxSec);
    if (elapsed < t2 && c.next_try > t2)
        c.next_try = t2;
}

// Values of an ACK; the renewal times the server left out follow the usual rule.
void TakeLease(int i, const DhcpReply& r)
{
    DhcpProcCtrl& c = dhcpProcCtrl[i];
    DhcpOffered& o = dhcpOffered[i];
    o.address = r.yiaddr;
    if (r.present & DHCP_HAS_SERVER)
        o.server = r.values.server;
    if (r.present & DHCP_HAS_MASK)
        o.netmask = r.values.netmask;
    if (r.present & DHCP_HAS_ROUTER)
        o.router = r.values.router;
    if (r.present & DHCP_HAS_DNS) {
        o.dns[0] = r.values.dns[0];
        o.dns[1] = r.values.dns[1];
    }
    o.lease = r.present & DHCP_HAS_LEASE && r.values.lease ? r.values.lease : DHCP_INFINITE;
    o.t1 = r.present & DHCP_HAS_T1 ? r.values.t1 : DHCP_DEFAULT_T1;
    if (o.lease != DHCP_INFINITE && !(r.present & DHCP_HAS_T1))
        o.t1 = std::min(o.t1, o.lease / 2);
    o.t2 = r.present & DHCP_HAS_T2 ? r.values.t2
           : o.lease != DHCP_INFINITE ? static_cast<uint32_t>(static_cast<uint64_t>(o.lease) * 7 / 8)
                                     : static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(o.t1) * 7 / 4,
                                                                                DHCP_INFINITE - 1));
    o.t2 = std::max(o.t2, o.t1);
    c.requested = r.yiaddr;
    c.addr_known = 1;
    c.server = o.server;
    c.lease_valid = 1;
    c.expired = 0;
    c.status = DHCP_BOUND;
    c.bound_at = NowSec();
    c.next_try = o.t1;
    c.renew_running = 1;
}

// Reads frames until one answers the exchange under way; true with it in r.
bool ReadReply(int i, DhcpReply& r)
{
    DhcpProcCtrl& c = dhcpProcCtrl[i];
    if (c.fd < 0)
        return false;
    for (int n = 0; n < kFramesPerStep; ++n) {
        bool sum_unset = false;
        const long got = Board_NetPacketReceive(c.fd, g_rx, sizeof g_rx, &sum_unset);
        if (got <= 0)
            return false;
        std::span<const uint8_t> message;
        if (!DhcpCheckFrame({g_rx, static_cast<size_t>(got)}, &message, !sum_unset) ||
            !DhcpParseMessage(message, r))
            continue;
        // Replies of other exchanges and for other hosts are someone else's: the wait goes on.
        if (r.op != 2 || r.xid != c.xid || std::memcmp(r.chaddr, Mac(i), 6) != 0)
            continue;
        return true;
    }
    return false;
}

// The server a reply must come from: the one chosen from the offers, or the lease's.
bool FromOurServer(const DhcpProcCtrl& c, const DhcpReply& r)
{
    if (c.message == DHCP_REBIND)
        return true;
    return (r.present & DHCP_HAS_SERVER) && r.values.server == c.server;
}

void Wait(int i)
{
    DhcpProcCtrl& c = dhcpProcCtrl[i];
    DhcpReply r {};
    if (ReadReply(i, r)) {
        if (c.message == DHCP_RELEASE || c.message == DHCP_INFORM) {
            c.state = DHCP_ST_IDLE;
            return;
        }
        if (r.type == DHCP_TYPE_OFFER && c.message == DHCP_DISCOVER) {
            // An offer without a server identifier cannot be requested.
            if (!(r.present & DHCP_HAS_SERVER) || r.yiaddr == 0)
                return;
            DhcpOffered& o = dhcpOffered[i];
            o = r.values;
            o.address = r.yiaddr;
            c.requested = r.yiaddr;
            c.addr_known = 1;
            c.server = r.values.server;
            c.message = DHCP_REQUEST;
            c.state = DHCP_ST_SEND;
            return;
        }
        const bool asked = c.message == DHCP_REQUEST || c.message == DHCP_RENEW || c.message == DHCP_REBIND;
        if (asked && r.type == DHCP_TYPE_ACK && FromOurServer(c, r) && r.yiaddr != 0) {
            TakeLease(i, r);
            c.message = DHCP_INFORM;
            c.state = DHCP_ST_SEND;
            return;
        }
        if (asked && r.type == DHCP_TYPE_NAK && FromOurServer(c, r)) {
            // The address is no longer ours: discovery starts again at once.
            c.addr_known = 0;
            DropLease(c, 0, DHCP_REQUESTING, DHCP_ST_IDLE);
            return;
        }
        if (r.type != DHCP_TYPE_OFFER && r.type != DHCP_TYPE_ACK)
            c.state = DHCP_ST_IDLE;
        return;
    }
    if (dhcpTimer(&c.reply_stamp, DHCP_REPLY_TICKS)) {
        if ((c.message == DHCP_RENEW || c.message == DHCP_REBIND) && c.lease_valid)
            ScheduleRetry(c, dhcpOffered[i], NowSec());
        c.state = DHCP_ST_IDLE;
    }
}

void Send(int i)
{
    DhcpProcCtrl& c = dhcpProcCtrl[i];
    switch (c.message) {
    case DHCP_DISCOVER:
        dhcpOffered[i] = {};
        c.xid = NewXid();
        // After a lease ran out the interface keeps its fallback address while the client asks.
        if (!c.expired)
            c.status = DHCP_REQUESTING;
        break;
    case DHCP_REQUEST:
        if (!c.expired)
            c.status = DHCP_REQUESTING;
        break;  // same exchange as its DISCOVER
    default:
        c.xid = NewXid();
        break;
    }
    uint8_t frame[DHCP_FRAME_BYTES];
    DhcpBuildFrame(i, c.message, frame);
    if (c.fd >= 0)
        Board_NetPacketBroadcast(c.fd, c.ifindex, frame, sizeof frame);
    dhcpTimer(&c.reply_stamp, 0);
    c.state = DHCP_ST_WAIT;
}

void Idle(int i, uint8_t enable)
{
    DhcpProcCtrl& c = dhcpProcCtrl[i];
    const DhcpOffered& o = dhcpOffered[i];
    if (enable && c.lease_valid) {
        const uint32_t elapsed = NowSec() - c.bound_at;
        if (o.lease != DHCP_INFINITE && elapsed >= o.lease) {
            // Nobody renewed the lease: its address is given up for the fallback.
            DropLease(c, 1, DHCP_RELEASED, DHCP_ST_START);
            return;
        }
        if (!c.renew_running) {
            c.next_try = o.t1;
            c.renew_running = 1;
        }
        if (elapsed >= c.next_try) {
            c.message = elapsed >= o.t2 ? DHCP_REBIND : DHCP_RENEW;
            c.state = DHCP_ST_SEND;
        }
    } else if (enable) {
        c.state = DHCP_ST_START;
    } else if (c.lease_valid) {
        c.state = DHCP_ST_RELEASE;
    } else {
        c.expired = 0;
    }
}

}  // namespace

int dhcpTimer(uint32_t* stamp, uint32_t ticks)
{
    const uint32_t now = FPGA_GetFrt();
    if (ticks == 0) {
        *stamp = now;
        return 0;
    }
    return now - *stamp >= ticks ? 1 : 0;
}

uint16_t DhcpChecksum(std::span<const uint8_t> data, uint32_t sum) { return Fold(Sum(data, sum)); }

bool DhcpCheckFrame(std::span<const uint8_t> f, std::span<const uint8_t>* message, bool udp_sum_ready)
{
    if (f.size() <= kIpHeader + kUdpHeader - 1 || f[0] != 0x45 || f[9] != 17)
        return false;
    const size_t total = GetBe16(&f[2]);
    if (total > DHCP_FRAME_BYTES || total > f.size() || total < kIpHeader + kUdpHeader)
        return false;
    if (GetBe16(&f[kIpHeader + 2]) != DHCP_CLIENT_PORT || GetBe16(&f[kIpHeader + 4]) != total - kIpHeader)
        return false;
    if (DhcpChecksum(f.first(kIpHeader)) != 0xFFFF)
        return false;
    if (udp_sum_ready && GetBe16(&f[kIpHeader + 6]) != 0 && UdpSum(f, total - kIpHeader) != 0xFFFF)
        return false;
    *message = f.subspan(kIpHeader + kUdpHeader, total - kIpHeader - kUdpHeader);
    return true;
}

bool DhcpParseMessage(std::span<const uint8_t> m, DhcpReply& out)
{
    out = {};
    if (m.size() < DHCP_OPTIONS_AT || std::memcmp(&m[kFixed], kCookie, 4) != 0)
        return false;
    out.op = m[0];
    out.xid = GetBe32(&m[M_XID]);
    std::memcpy(out.chaddr, &m[M_CHADDR], 6);
    out.yiaddr = GetBe32(&m[M_YIADDR]);
    const size_t end = std::min(m.size(), DHCP_OPTIONS_AT + kOptionsMax);
    size_t k = DHCP_OPTIONS_AT;
    while (k < end) {
        const uint8_t code = m[k];
        if (code == 255)
            break;
        if (code == 0) {
            ++k;
            continue;
        }
        if (k + 2 > end || k + 2 + m[k + 1] > end)
            break;  // runs past the message: what was read so far stands
        const uint8_t len = m[k + 1];
        const uint8_t* v = &m[k + 2];
        auto word = [&](uint32_t& field, uint32_t bit) {
            if (len >= 4) {
                field = GetBe32(v);
                out.present |= bit;
            }
        };
        switch (code) {
        case 1: word(out.values.netmask, DHCP_HAS_MASK); break;
        case 3: word(out.values.router, DHCP_HAS_ROUTER); break;
        case 51: word(out.values.lease, DHCP_HAS_LEASE); break;
        case 54: word(out.values.server, DHCP_HAS_SERVER); break;
        case 58: word(out.values.t1, DHCP_HAS_T1); break;
        case 59: word(out.values.t2, DHCP_HAS_T2); break;
        case 6:
            word(out.values.dns[0], DHCP_HAS_DNS);
            if (len >= 8)
                out.values.dns[1] = GetBe32(v + 4);
            break;
        case 53:
            if (len >= 1)
                out.type = v[0];
            break;
        default: break;
        }
        k += 2 + len;
    }
    return true;
}

void DhcpBuildFrame(int i, uint8_t message, uint8_t* f)
{
    const DhcpProcCtrl& c = dhcpProcCtrl[i];
    std::memset(f, 0, DHCP_FRAME_BYTES);
    uint8_t* m = f + kIpHeader + kUdpHeader;
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    PutBe32(&m[M_XID], c.xid);
    PutBe16(&m[M_SECS], 0);
    PutBe16(&m[M_FLAGS], message == DHCP_DISCOVER ? 0x8000 : 0);
    const bool holds = message == DHCP_RELEASE || message == DHCP_INFORM || message == DHCP_RENEW ||
                       message == DHCP_REBIND;
    const uint32_t ciaddr = holds ? dhcpOffered[i].address : 0;
    PutBe32(&m[M_CIADDR], ciaddr);
    std::memcpy(&m[M_CHADDR], Mac(i), 6);
    std::memcpy(&m[kFixed], kCookie, 4);

    Options o {m + DHCP_OPTIONS_AT};
    const uint8_t type = message == DHCP_RENEW || message == DHCP_REBIND ? DHCP_REQUEST : message;
    o.Put(53, {type});
    const uint8_t* mac = Mac(i);
    o.Put(61, {1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]});
    // A renewing or rebinding client names its address in ciaddr alone.
    if (c.addr_known && (message == DHCP_DISCOVER || message == DHCP_REQUEST))
        o.PutAddr(50, c.requested);
    if (message == DHCP_REQUEST || message == DHCP_RELEASE)
        o.PutAddr(54, c.server);
    if (message != DHCP_RELEASE)
        o.Put(55, {1, 3, 6});
    m[DHCP_OPTIONS_AT + o.n] = 255;

    // Renewal and release go to the lease's server; every frame is a link-layer broadcast.
    const uint32_t dest = message == DHCP_RENEW || message == DHCP_RELEASE ? c.server : 0xFFFFFFFF;
    f[0] = 0x45;
    PutBe16(&f[2], DHCP_FRAME_BYTES);
    PutBe16(&f[6], 0x4000);
    f[8] = 64;
    f[9] = 17;
    // A host with an address sends from it: a unicast datagram from 0.0.0.0 is dropped as a
    // martian by the server's stack.
    PutBe32(&f[12], ciaddr);
    PutBe32(&f[16], dest);
    PutBe16(&f[10], static_cast<uint16_t>(~DhcpChecksum({f, kIpHeader})));
    uint8_t* u = f + kIpHeader;
    PutBe16(&u[0], DHCP_CLIENT_PORT);
    PutBe16(&u[2], DHCP_SERVER_PORT);
    PutBe16(&u[4], DHCP_FRAME_BYTES - kIpHeader);
    uint16_t sum = static_cast<uint16_t>(~UdpSum({f, DHCP_FRAME_BYTES}, DHCP_FRAME_BYTES - kIpHeader));
    PutBe16(&u[6], sum ? sum : 0xFFFF);
}

unsigned dhcpInit(NX_IP*, NX_PACKET_POOL*, uint8_t enable, int iface)
{
    if (!Iface(iface))
        return NX_NOT_SUCCESSFUL;
    DhcpProcCtrl& c = dhcpProcCtrl[iface];
    ClosePacketSocket(c);
    c.status = DHCP_REQUESTING;
    c.enable = enable;
    c.lease_valid = 0;
    c.expired = 0;
    c.state = DHCP_ST_IDLE;
    c.xid = NewXid();
    int index = 0;
    const int fd = Board_NetPacketOpen(iface == 0 ? "eth0" : "eth1", &index);
    if (fd < 0)
        return NX_NOT_SUCCESSFUL;
    c.fd = fd;
    c.ifindex = index;
    return NX_SUCCESS;
}

void dhcpScan(uint8_t enable, int iface)
{
    if (!Iface(iface))
        return;
    DhcpProcCtrl& c = dhcpProcCtrl[iface];
    c.enable = enable;
    switch (c.state) {
    case DHCP_ST_IDLE: Idle(iface, enable); break;
    case DHCP_ST_START:
        c.message = DHCP_DISCOVER;
        c.state = DHCP_ST_SEND;
        break;
    case DHCP_ST_SEND: Send(iface); break;
    case DHCP_ST_WAIT: Wait(iface); break;
    case DHCP_ST_RELEASE:
        c.status = DHCP_RELEASED;
        c.lease_valid = 0;
        c.renew_running = 0;
        c.message = DHCP_RELEASE;
        c.state = DHCP_ST_SEND;
        break;
    default: c.state = DHCP_ST_IDLE; break;
    }
}

int getFromDhcp(uint32_t* value, uint8_t* status, int item, int iface)
{
    if (iface < 0 || iface >= 4)
        return 0;
    const DhcpProcCtrl& c = dhcpProcCtrl[iface];
    const DhcpOffered& o = dhcpOffered[iface];
    if (status)
        *status = c.status;
    if (!value || item < 0 || item > 3)
        return 0;
    if (!c.lease_valid) {
        if (!c.expired || item != 0)
            return 0;
        *value = 0;  // the supervisor takes the fallback address for it
        return 1;
    }
    const uint32_t items[] = {o.address, o.netmask, o.router, o.dns[0]};
    *value = items[item];
    return 1;
}
