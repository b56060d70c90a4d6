/*
 * Runs the EGD exchanges of each IP interface from the configuration area. Egd_Init opens a send
 * socket and a receive socket on the EGD port, then calls Egd_Config, which rebuilds multicast
 * membership and status numbering through Reconfigure once the link is up. Egd_Scan is called each
 * pass. It reconfigures when run mode returns or a group register changes. For every exchange it
 * checks the register-supplied id and group, produces a datagram or records a time-out when the
 * period or time-out has passed, and takes one waiting datagram. EgdConsume matches that datagram
 * to a consumed exchange by id and producer and writes its entries into registers. The EgdSlot
 * array of each EGDConnEth record holds the timers, status words and status numbers that all these
 * steps share.
 */
#include "net/egd.h"

#include <algorithm>
#include <cstring>

#include "core/rtc.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "net/dpr.h"

// One record per interface, indexed by the IP instance's nx_ip_index; Iface treats a record whose
// ip is null as absent.
EgdInterface EGDConnEth[NX_IP_COUNT];
// Every interface allocates produced datagrams from this pool; each Egd_Init overwrites it, so the
// interface initialised last decides it.
NX_PACKET_POOL* EgdPacketPoolPtr;

namespace {

constexpr uint32_t kTtl = 128;
constexpr uint32_t kSendQueue = 5, kReceiveQueue = 128;
constexpr int kDrainMax = 64;
constexpr uint32_t kMaxGroup = 32;
// Largest exchange id a register may supply; Evaluate rejects 0 and anything above this.
constexpr uint32_t kMaxId = 16383;
// Datagram fields.
constexpr uint32_t kRequestId = 2, kProducer = 4, kExchangeId = 8, kSeconds = 12, kNanoseconds = 16, kStatus = 20;
// Bit of the datagram's status word, at offset kStatus, that EgdConsume reports as
// EGD_ST_PRODUCER_FLAG.
constexpr uint16_t kProducerStatusFlag = 0x0002;

// Null for an index outside the table or for an interface Egd_Init has not set up.
EgdInterface* Iface(int i) { return i >= 0 && i < NX_IP_COUNT && EGDConnEth[i].ip ? &EGDConnEth[i] : nullptr; }
// A socket descriptor of -1, set by Egd_Init, marks a socket that has not been created.
bool Open(const NX_UDP_SOCKET& s) { return s.nx_udp_socket_name && s.nx_udp_socket_fd != -1; }
bool LinkUp(const EgdInterface& e) { return e.ip->nx_ip_link_up != 0; }
bool Enabled(int i) { return (Dpr_Configuration[i].options & DPR_EGD) != 0; }
DprEgdExchange* Exchanges(int i) { return Dpr_Configuration[i].egd; }

uint16_t Kind(const DprEgdEntry& e) { return static_cast<uint16_t>(e.kind_len) & EGD_KIND_MASK; }
// The kind is the top three bits and the length the low eleven, so one entry covers at most 2047
// bytes.
uint32_t Length(const DprEgdEntry& e) { return e.kind_len & EGD_LENGTH_MASK; }
bool IsStatusEntry(const DprEgdEntry& e) { return Kind(e) == EGD_KIND_STATUS; }

// The exchanges of an interface up to the first empty record.
int Count(int i)
{
    const DprEgdExchange* x = Exchanges(i);
    int n = 0;
    // Bounded by EGD_EXCHANGES even when every record is filled, so the result lies between 0 and
    // 128.
    while (n < EGD_EXCHANGES && x[n].flags != 0)
        ++n;
    return n;
}

// Entries up to the first with reference 0.
int Entries(const DprEgdExchange& x)
{
    int n = 0;
    while (n < EGD_ENTRIES && x.data[n].ref != 0)
        ++n;
    return n;
}

// A register area is used only when its reference is nonzero and EtnValidateReq accepts the block
// of `bits` bits that starts there; the entry block copies and word writes below are guarded this
// way.
bool Usable(uint32_t ref, uint32_t bits)
{
    const DprRegBlock b {ref, bits};
    return ref != 0 && EtnValidateReq(&b) == 0;
}

// Discards at most kDrainMax datagrams per call, so one call takes bounded time; the rest wait for
// the next pass.
void Drain(NX_UDP_SOCKET& s)
{
    NX_PACKET* p = nullptr;
    for (int n = 0; Open(s) && n < kDrainMax && _nx_udp_socket_receive(&s, &p, 0) == NX_SUCCESS; ++n)
        _nx_packet_release(p);
}

// A status slot of -1 means the exchange has no status entry, and nothing is written.
void WriteStatus(const EgdSlot& s)
{
    if (s.status_slot >= 0)
        Dpr_Set_Egd_Status(s.status, static_cast<uint32_t>(s.status_slot));
}

// Each exchange's status word goes to the mailbox entry of its own status data entry: the
// entries are registered in parse order, interface after interface.
void NumberStatusSlots(int i, EgdInterface& e)
{
    // Numbering continues after the status entries of all earlier interfaces. Example: interface 0
    // counts 3, so the first status entry here gets 3; an exchange with two status entries records
    // 3 and uses up 3 and 4, and the next exchange starts at 5.
    uint32_t next = 0;
    for (int j = 0; j < i; ++j)
        next += Dpr_Configuration[j].egd_status_count;
    const DprEgdExchange* x = Exchanges(i);
    const int n = Count(i);
    for (int k = 0; k < EGD_EXCHANGES; ++k) {
        // Every slot is reset first, so exchanges past the end of the list keep -1.
        e.slot[k].status_slot = -1;
        if (k >= n)
            continue;
        for (int d = 0, m = Entries(x[k]); d < m; ++d)
            if (IsStatusEntry(x[k].data[d])) {
                if (e.slot[k].status_slot < 0)
                    e.slot[k].status_slot = static_cast<int16_t>(next);
                ++next;
            }
    }
}

// Reuses a receive socket that is already open; otherwise creates one and binds it to the EGD
// port, deleting it again when the bind fails.
bool OpenReceive(EgdInterface& e)
{
    if (Open(e.receive))
        return true;
    if (_nx_udp_socket_create(e.ip, &e.receive, "EGD Receive Socket", 0, 0, kTtl, kReceiveQueue) != NX_SUCCESS)
        return false;
    if (_nx_udp_socket_bind(&e.receive, EGD_PORT, 0) != NX_SUCCESS) {
        _nx_udp_socket_delete(&e.receive);
        return false;
    }
    return true;
}

// Group n becomes 224.0.7.n; for example, 5 gives 0xE0000705.
uint32_t GroupAddress(uint32_t n) { return EGD_GROUP_BASE + n; }

void Reconfigure(int i, EgdInterface& e)
{
    NX_IP* ip = e.ip;
    // Leaves every group the IP instance has joined, newest first, with the count clamped to the
    // table size before indexing. The receive socket is then deleted, so membership starts empty.
    const uint32_t groups = std::min<uint32_t>(ip->nx_ip_multicast_count, NX_MULTICAST_MAX);
    if (Open(e.receive))
        for (uint32_t g = groups; g-- > 0;)
            _nx_igmp_multicast_leave(ip, ip->nx_ip_multicast_groups[g], &e.receive);
    if (groups)
        _nx_udp_socket_delete(&e.receive);
    ip->nx_ip_multicast_count = 0;
    DprEgdExchange* x = Exchanges(i);
    for (int k = 0, n = Count(i); k < n; ++k) {
        if (!(x[k].flags & EGD_ACTIVE))
            continue;
        if (x[k].flags & EGD_PRODUCED) {
            // A fixed group number from 0 to 32 is turned into its address in place. Once
            // converted, the address exceeds 32, so a later reconfiguration leaves it alone.
            if (!(x[k].flags & EGD_GROUP_FROM_REG) && x[k].address <= kMaxGroup)
                x[k].address = GroupAddress(x[k].address);
            continue;
        }
        // For a consumed exchange the period field holds the fixed group number, or the register
        // reference when the group comes from a register. The value read is kept in the slot for
        // GroupChanged.
        uint32_t group = x[k].period;
        if (x[k].flags & EGD_GROUP_FROM_REG)
            group = e.slot[k].group = Dpr_Get_W_Data(x[k].period);
        // The socket deleted above is reopened by the first consumed exchange that gets here; if
        // that fails, the exchange joins no group.
        if (!OpenReceive(e))
            continue;
        // A consumer of a unicast producer names no group.
        if (group >= 1 && group <= kMaxGroup)
            _nx_igmp_multicast_join(ip, GroupAddress(group), &e.receive);
    }
    // Renumbered on every reconfiguration, after the loop, whether or not any exchange joined a
    // group.
    NumberStatusSlots(i, e);
}

// The destination (produced) or producer (consumed) of an exchange as this pass sees it.
uint32_t AddressOf(const DprEgdExchange& x)
{
    if (x.flags & EGD_ADDR_FROM_REG)
        return Dpr_Get_Dw_Data(x.address);
    // A produced exchange with a group register keeps the register reference in its address field,
    // so a register value of 3 gives 224.0.7.3. Otherwise the configured address is returned,
    // already converted by Reconfigure when it was a small group number.
    if ((x.flags & EGD_PRODUCED) && (x.flags & EGD_GROUP_FROM_REG))
        return GroupAddress(Dpr_Get_W_Data(x.address));
    return x.address;
}

uint32_t IdOf(const DprEgdExchange& x) { return x.flags & EGD_ID_FROM_REG ? Dpr_Get_W_Data(x.id) : x.id; }

// Calendar from 1970 with every fourth year a leap year (the time stamp reaches 2106).
void DateOf(uint32_t seconds, uint32_t nanoseconds, uint16_t out[7])
{
    static constexpr uint8_t kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint32_t days = seconds / 86400;
    const uint32_t rest = seconds % 86400;
    uint32_t year = 1970;
    // The first year is always 365 days long; each later length is chosen from the year just
    // reached. Example: seconds = 31536000 + 31*86400 + 3661 gives 396 days and rest 3661. The
    // year loop leaves 31 days in 1971, and the month loop leaves 0 days in February.
    for (uint32_t len = 365; days >= len; len = year % 4 == 0 ? 366 : 365) {
        days -= len;
        ++year;
    }
    uint32_t month = 0;
    for (; month < 11; ++month) {
        const uint32_t len = kMonth[month] + (month == 1 && year % 4 == 0 ? 1 : 0);
        if (days < len)
            break;
        days -= len;
    }
    // Written in this order: seconds, minutes, hours, day of month from 1, month from 1, year,
    // milliseconds. The example above gives 1, 1, 1, 1, 2, 1971.
    const uint32_t v[7] = {rest % 60, rest % 3600 / 60, rest / 3600, days + 1, month + 1, year, nanoseconds / 1000000};
    for (int k = 0; k < 7; ++k)
        out[k] = static_cast<uint16_t>(v[k]);
}

// Packs the words little-endian and writes them as one block of 16 bits per word. n must be at
// most 8 to fit the buffer; the callers pass 1, 4 and 7.
void WriteWords(uint32_t ref, const uint16_t* words, uint32_t n)
{
    uint8_t b[16];
    for (uint32_t k = 0; k < n; ++k)
        PutLe16(b + 2 * k, words[k]);
    if (Usable(ref, 16 * n))
        Dpr_Data_Block(ref, 16 * n, b, 1, 1);
}

// Data entries of a produced exchange into `out` from byte 32; the datagram's length.
uint32_t FillProduced(const DprEgdExchange& x, const EgdSlot& s, uint8_t* out)
{
    // Data begins after the header, whose fields Produce fills in; status entries add no bytes but
    // store the slot's status word in their own register.
    uint32_t pos = EGD_HEADER;
    for (int d = 0, m = Entries(x); d < m; ++d) {
        const DprEgdEntry& e = x.data[d];
        const uint32_t len = Length(e);
        if (Kind(e) == EGD_KIND_STATUS) {
            if (Usable(e.ref, 16))
                Dpr_Set_W_Data(e.ref, s.status);
            continue;
        }
        if (Kind(e) != EGD_KIND_DATA)
            continue;
        // Entries beyond one frame are not produced: the datagram ends before them.
        if (len > EGD_MAX_DATAGRAM - pos)
            break;
        // Example: with entries of 1000 and 500 bytes, the first ends at 1032; the second needs
        // 500 but only 440 remain, so the length returned is 1032. The area is zeroed so that a
        // register area failing validation goes out as zeros.
        std::memset(out + pos, 0, len);
        if (Usable(e.ref, 8 * len))
            Dpr_Data_Block(e.ref, 8 * len, out + pos, 0, 1);
        pos += len;
    }
    return pos;
}

// Walks the entries in the layout FillProduced uses. Data and gap entries advance the read
// position; date, raw time and status entries take no datagram bytes and write from the header or
// the slot instead. EgdConsume guarantees at least EGD_HEADER bytes, so the header fields read
// here exist.
void ApplyConsumed(const DprEgdExchange& x, const EgdSlot& s, std::span<const uint8_t> d)
{
    uint32_t pos = EGD_HEADER;
    for (int k = 0, m = Entries(x); k < m; ++k) {
        const DprEgdEntry& e = x.data[k];
        const uint32_t len = Length(e);
        switch (Kind(e)) {
        case EGD_KIND_DATA:
            // Only bytes the datagram holds, and only into the entry's own register area.
            if (len <= d.size() - pos && Usable(e.ref, 8 * len))
                Dpr_Data_Block(e.ref, 8 * len, const_cast<uint8_t*>(d.data() + pos), 1, 1);
            // Clamped to the datagram size so that the subtraction above cannot wrap. Example: in
            // a 40-byte datagram an entry of 16 bytes finds only 8, so nothing is copied, pos
            // becomes 40, and every later data entry is skipped.
            pos = std::min<uint32_t>(pos + len, static_cast<uint32_t>(d.size()));
            break;
        case EGD_KIND_GAP:
            pos = std::min<uint32_t>(pos + len, static_cast<uint32_t>(d.size()));
            break;
        case EGD_KIND_DATE: {
            uint16_t words[7];
            DateOf(GetLe32(&d[kSeconds]), GetLe32(&d[kNanoseconds]), words);
            WriteWords(e.ref, words, 7);
            break;
        }
        case EGD_KIND_RAW_TIME: {
            // Seconds and nanoseconds go out as two words each, low word first, as the datagram
            // holds them little-endian.
            const uint16_t words[4] = {GetLe16(&d[kSeconds]), GetLe16(&d[kSeconds + 2]), GetLe16(&d[kNanoseconds]),
                                       GetLe16(&d[kNanoseconds + 2])};
            WriteWords(e.ref, words, 4);
            break;
        }
        case EGD_KIND_STATUS:
            WriteWords(e.ref, &s.status, 1);
            break;
        default:
            break;
        }
    }
}

// If allocation fails, this period is skipped; Egd_Scan has already restarted the slot's timer, so
// the next attempt waits a full period.
void Produce(EgdInterface& e, const DprEgdExchange& x, EgdSlot& s, uint32_t address)
{
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(EgdPacketPoolPtr, &p, 0, 0) != NX_SUCCESS)
        return;
    // Set before FillProduced, so the status entries of this datagram carry OK.
    s.status = EGD_ST_OK;
    uint8_t d[EGD_MAX_DATAGRAM] {};
    d[0] = EGD_PDU_TYPE;
    d[1] = EGD_PDU_VERSION;
    PutLe16(d + kRequestId, s.request_id++);
    // The producer id is the interface's IPv4 address, written in network byte order.
    PutBe16(d + kProducer, static_cast<uint16_t>(e.ip->nx_ip_address >> 16));
    PutBe16(d + kProducer + 2, static_cast<uint16_t>(e.ip->nx_ip_address));
    PutLe32(d + kExchangeId, IdOf(x));
    uint32_t t[2] {};
    // Only the seconds are stamped; the nanosecond field stays zero from the initialiser.
    UtcGet(Dpr_Map_Ptr->raw + dpr::CLOCK, t);
    PutLe32(d + kSeconds, t[0]);
    const uint32_t n = FillProduced(x, s, d);
    if (_nx_packet_data_append(p, d, n, EgdPacketPoolPtr, 0) != NX_SUCCESS) {
        _nx_packet_release(p);
        return;
    }
    _nx_udp_socket_send(&e.send, p, address, EGD_PORT);
}

// Steps 1-3 of an exchange: false when its id or group register is out of range or it has no
// address, which leaves it out of this pass.
bool Evaluate(const DprEgdExchange& x, EgdSlot& s, uint32_t& address)
{
    if (x.flags & EGD_ID_FROM_REG) {
        const uint32_t id = Dpr_Get_W_Data(x.id);
        if (id < 1 || id > kMaxId) {
            s.status |= EGD_ST_BAD_ID;
            WriteStatus(s);
            return false;
        }
        // A good value clears only its own bit, so the other error bit and the low status code
        // stay.
        s.status &= static_cast<uint16_t>(~EGD_ST_BAD_ID);
    }
    if (x.flags & EGD_GROUP_FROM_REG) {
        // A produced exchange keeps its group register in the address field and a consumed one in
        // the period field, as AddressOf and Reconfigure read them.
        const uint32_t g = Dpr_Get_W_Data(x.flags & EGD_PRODUCED ? x.address : x.period);
        if (g < 1 || g > kMaxGroup) {
            s.status |= EGD_ST_BAD_GROUP;
            WriteStatus(s);
            return false;
        }
        s.status &= static_cast<uint16_t>(~EGD_ST_BAD_GROUP);
    }
    address = AddressOf(x);
    // An address of 0 leaves the exchange out of this pass without changing its status.
    return address != 0;
}

// Takes at most one datagram per call. Out of run mode the datagram is released without being
// applied, so nothing queued then reaches the registers later.
void ReceiveOne(int i, EgdInterface& e, bool run)
{
    NX_PACKET* p = nullptr;
    uint32_t source = 0;
    if (!Open(e.receive) || _nx_udp_socket_receive_port_detail(&e.receive, &p, &source, nullptr) != NX_SUCCESS)
        return;
    if (run)
        EgdConsume(i, {NxPacketRead(p), p->nx_packet_length}, source);
    _nx_packet_release(p);
}

// Compares each consumed exchange's group register with the value Reconfigure last read; any
// difference makes Egd_Scan reconfigure.
bool GroupChanged(int i, const EgdInterface& e)
{
    const DprEgdExchange* x = Exchanges(i);
    for (int k = 0, n = Count(i); k < n; ++k)
        if (!(x[k].flags & EGD_PRODUCED) && (x[k].flags & EGD_GROUP_FROM_REG) &&
            Dpr_Get_W_Data(x[k].period) != e.slot[k].group)
            return true;
    return false;
}

}  // namespace

bool EgdConsume(int index, std::span<const uint8_t> d, uint32_t source)
{
    EgdInterface* e = Iface(index);
    if (!e || d.size() < EGD_HEADER)
        return false;
    // The producer id is read big-endian, as Produce writes it, and compared below with the source
    // address in the same host order.
    const uint32_t producer = GetBe16(&d[kProducer]) << 16 | GetBe16(&d[kProducer + 2]);
    const uint32_t id = GetLe32(&d[kExchangeId]);
    const DprEgdExchange* x = Exchanges(index);
    for (int k = 0, n = Count(index); k < n; ++k) {
        // Only a consumed exchange takes data, and only from its own producer: the producer id
        // the datagram claims and the address it came from must both be the configured one.
        if (x[k].flags & EGD_PRODUCED)
            continue;
        const uint32_t address = AddressOf(x[k]);
        if (IdOf(x[k]) != id || address != producer || address != source)
            continue;
        EgdSlot& s = e->slot[k];
        // Restarts the timer that Egd_Scan compares against the exchange's time-out.
        s.time = _tx_time_get();
        // Example: status 6 (timed out) becomes 7 (resumed). On the next datagram 7 is not a
        // time-out, so the status becomes 1, or 3 when the producer sets its flag. The assignment
        // also drops both error bits.
        const uint16_t old = s.status & 0x07;
        s.status = old == EGD_ST_TIMEOUT || old == EGD_ST_LINK_DOWN ? EGD_ST_RESUMED
                   : GetLe16(&d[kStatus]) & kProducerStatusFlag ? EGD_ST_PRODUCER_FLAG
                                                                : EGD_ST_OK;
        ApplyConsumed(x[k], s, d);
        // Only the first matching exchange takes the datagram.
        return true;
    }
    return false;
}

unsigned Egd_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    // Rebuilds the record: open sockets are deleted before the record is cleared, because clearing
    // would lose their handles.
    if (!ip || ip->nx_ip_index >= NX_IP_COUNT)
        return NX_NOT_SUCCESSFUL;
    const int i = static_cast<int>(ip->nx_ip_index);
    EgdInterface& e = EGDConnEth[i];
    if (Open(e.send))
        _nx_udp_socket_delete(&e.send);
    if (Open(e.receive))
        _nx_udp_socket_delete(&e.receive);
    e = EgdInterface {};
    e.send.nx_udp_socket_fd = e.receive.nx_udp_socket_fd = -1;
    e.ip = ip;
    EgdPacketPoolPtr = pool ? pool : ip->nx_ip_default_packet_pool;
    // The send socket is bound to any free port; the receive socket takes the EGD port.
    unsigned r = _nx_udp_socket_create(ip, &e.send, "EGD Send Socket", 0, 0, kTtl, kSendQueue);
    if (r == NX_SUCCESS)
        r = _nx_udp_socket_bind(&e.send, 0, 0);
    if (r == NX_SUCCESS)
        r = _nx_udp_socket_create(ip, &e.receive, "EGD Receive Socket", 0, 0, kTtl, kReceiveQueue);
    if (r == NX_SUCCESS)
        r = _nx_udp_socket_bind(&e.receive, EGD_PORT, 0);
    // On failure the record keeps ip, so Iface still finds the interface.
    if (r != NX_SUCCESS)
        return r;
    for (EgdSlot& s : e.slot)
        s.status_slot = -1;
    // Reconfiguration is left pending; Egd_Config below performs it at once when EGD is enabled
    // and the link is up.
    e.reconfig = 1;
    e.run_seen = 0;
    Egd_Config(i);
    return NX_SUCCESS;
}

void Egd_Config(int index)
{
    EgdInterface* e = Iface(index);
    if (!e)
        return;
    // When disabled, the interface is only drained. When enabled with the link up, it is
    // configured now. When the link is down, configuration is left pending for Egd_Scan.
    if (!Enabled(index)) {
        Drain(e->receive);
    } else if (LinkUp(*e)) {
        e->reconfig = 0;
        Reconfigure(index, *e);
    } else {
        e->reconfig = 1;
    }
}

void Egd_Scan(int index)
{
    EgdInterface* e = Iface(index);
    if (!e)
        return;
    if (!Enabled(index)) {
        Drain(e->receive);
        return;
    }
    const bool run = Dpr_RunFlag();
    // A pending reconfiguration runs only in run mode with the link up.
    if (run && e->reconfig && LinkUp(*e)) {
        e->reconfig = 0;
        Reconfigure(index, *e);
    } else if (GroupChanged(index, *e)) {
        Reconfigure(index, *e);
    }
    if (e->reconfig) {
        // Datagrams of the time out of run mode would be applied stale once it returns.
        if (!run)
            Drain(e->receive);
        return;
    }
    // Leaving run mode or losing the link marks a reconfiguration for the next return to run.
    // run_seen 0 then makes that pass restart every exchange with EGD_ST_START, and this pass
    // still runs below.
    if (!run || !LinkUp(*e)) {
        e->reconfig = 1;
        e->run_seen = 0;
    }
    const DprEgdExchange* x = Exchanges(index);
    for (int k = 0, n = Count(index); k < n; ++k) {
        EgdSlot& s = e->slot[k];
        uint32_t address = 0;
        if (!Evaluate(x[k], s, address))
            continue;
        // Read for each exchange: a datagram taken while an earlier exchange of this pass was
        // served restarts this one's timer later than the pass began, and a time read before
        // that would make the time since it wrap to a time-out.
        const uint32_t now = _tx_time_get();
        if (run) {
            const bool produced = (x[k].flags & EGD_PRODUCED) != 0;
            // The first pass in run mode only arms the timers and reports start, so time spent
            // outside run mode never counts as a time-out.
            if (!e->run_seen) {
                s.time = now;
                s.status = EGD_ST_START;
                WriteStatus(s);
            } else if (now - s.time >= (produced ? x[k].period : x[k].timeout)) {
                s.time = now;
                if (!LinkUp(*e)) {
                    s.status = EGD_ST_LINK_DOWN;
                    WriteStatus(s);
                } else if (produced) {
                    Produce(*e, x[k], s, address);
                } else {
                    s.status = EGD_ST_TIMEOUT;
                    WriteStatus(s);
                }
            }
        }
        // One datagram per exchange per pass, so a pass over n exchanges takes up to n queued
        // datagrams.
        ReceiveOne(index, *e, run);
    }
    e->run_seen = run ? 1 : 0;
}

// Only deletes the sockets; interface index 0 is returned from without any change.
void Egd_DeInit(NX_IP* ip)
{
    if (!ip || ip->nx_ip_index == 0 || ip->nx_ip_index >= NX_IP_COUNT)
        return;
    EgdInterface& e = EGDConnEth[ip->nx_ip_index];
    if (Open(e.send))
        _nx_udp_socket_delete(&e.send);
    if (Open(e.receive))
        _nx_udp_socket_delete(&e.receive);
}

unsigned Egd_ConnCnt() { return 0; }
