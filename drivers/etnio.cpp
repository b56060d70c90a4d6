/*
 * Serves a list of remote I/O nodes for each IP interface. EtnIoLoad turns a downloaded
 * configuration record into nodes, groups and PLC register references. EtnIo_Scan is called again
 * and again per interface: it reloads that list when the run flag rises and the record has
 * changed, then steps each node's state machine once. NodeStep moves a node through connect, a
 * function-16 configuration write, then function-15 output writes and function-2 input reads,
 * which EtnIoModTcpTxPacket builds and EtnIoModTcpRxPacket parses. st.trans numbers the requests
 * and st.stamp times each node's last send or state change; EtnIo_Init must create the interface's
 * sockets before any scan.
 */
#include "drivers/etnio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "drivers/bootp.h"
#include "drivers/scanner.h"
#include "core/iec_access.h"
#include "core/dpr_map.h"

// Indexed by nx_ip_index. EtnIo_Init fills in ip, pool and the sockets, and EtnIoLoad fills in the
// nodes.
EtnIoInterfaceState EtnIOConnState[NX_IP_COUNT];

namespace {

// Type of the configuration record that FindRecord picks for an interface.
constexpr uint16_t kRecordType = 0xCF01;
// EtnIoLoad requires this as the record's first little-endian word.
constexpr uint16_t kMagic = 0xAA55;
// The record is a 16-byte head followed by one 192-byte entry per node; node 2's entry starts at
// 16 + 2 × 192 = 400.
constexpr uint32_t kHead = 16, kNodeSize = 192;
// Unit identifier written at byte 6 of every request.
constexpr uint8_t kUnit = 0xFF;
// Compared with differences of Now(): how long a connect may stay open, how long a reply may take
// after the last send, and the quiet time after which an unchanged node without inputs gets a
// write anyway.
constexpr uint32_t kConnectMs = 1000, kReplyMs = 2000, kKeepAliveMs = 3000;

// Bits of EtnIoConnEntry::flags; EtnIo_Conn_Cnt counts only F_CONNECTED.
constexpr uint8_t F_CONFIGURED = 0x01, F_CONNECTING = 0x02, F_CONNECTED = 0x04, F_FAILED = 0x08;

// The first four index the refs array of EtnIoLoad, whose order is DI, DO, AI, AO. NONE only goes
// with zero bytes and is never used as an index.
enum Area { DI, DO, AI, AO, NONE };
// In and out byte counts of one group kind, and the register area each side lives in.
struct GroupKind {
    uint8_t in_bytes;
    Area in_area;
    uint8_t out_bytes;
    Area out_area;
};
// Kinds 1-16; a group's area reference advances 16 for 1 or 2 bytes, 32 for 4 and 64 for 8.
constexpr GroupKind kKinds[17] = {
    {0, NONE, 0, NONE}, {1, DI, 0, NONE}, {2, DI, 0, NONE}, {4, DI, 0, NONE}, {0, NONE, 4, DO}, {0, NONE, 1, DO},
    {0, NONE, 2, DO},   {0, NONE, 4, DO}, {0, NONE, 1, DO}, {0, NONE, 2, DO}, {1, DI, 1, DO},  {8, AI, 0, NONE},
    {8, AI, 0, NONE},   {8, AI, 0, NONE}, {4, AI, 4, AO},   {0, NONE, 8, AO}, {0, NONE, 8, AO},
};

uint32_t Advance(uint32_t bytes) { return bytes <= 2 ? 16 : bytes <= 4 ? 32 : 64; }

// One 32-character name for each node socket of each interface; EtnIo_Init writes it and passes it
// to the socket create call.
char g_names[NX_IP_COUNT][ETNIO_NODES][32];

// Null for an interface outside the table, which makes the public entry points return early.
EtnIoInterfaceState* State(int iface) { return iface >= 0 && iface < NX_IP_COUNT ? &EtnIOConnState[iface] : nullptr; }

// Tick count; Since subtracts unsigned values, so the elapsed time stays right when the counter
// wraps.
uint32_t Now() { return _tx_time_get(); }

void Status(const EtnIoNode& n, int16_t code)
{
    uint32_t ref = n.status_ref;
    // Outside IEC mode, a reference outside the ordinary-to-ESR range is not written, so a node
    // without a valid status reference gets no status.
    if (!RioIecMode() && (ref < REF_ORDINARY_FIRST || ref > REF_ESR_LAST))
        return;
    uint8_t w[2];
    PutLe16(w, static_cast<uint16_t>(code));
    PlcReg_Set(ref, w, 16);
}

// The 16-bit unit of a group's area at byte index i.
uint16_t GetUnit(uint32_t ref, uint32_t i)
{
    uint8_t w[16] = {};
    // In IEC mode, a reference whose bits 26-28 are zero is a bool area with one byte per bit. 128
    // bits (16 bytes) are read and packed into the unit's 16 bits.
    if (RioIecMode() && ((ref >> 26) & 7) == 0) {
        uint8_t bits[2];
        PlcReg_Get(w, ref + 8 * i, 128);
        Valtrix_Byte_To_Bit(w, bits, 16);
        return GetLe16(bits);
    }
    // Otherwise the unit lies at ref + i / 2 in IEC mode and at ref + 8 × i when not, so byte
    // index 2 is read at ref + 1 or at ref + 16.
    PlcReg_Get(w, RioIecMode() ? ref + i / 2 : ref + 8 * i, 16);
    return GetLe16(w);
}

void SetUnit(uint32_t ref, uint32_t i, uint16_t value)
{
    uint8_t w[2];
    PutLe16(w, value);
    // Mirror of GetUnit: for an IEC bool area the 16 bits are spread out to 16 bool bytes.
    if (RioIecMode() && ((ref >> 26) & 7) == 0) {
        uint8_t bools[16];
        Valtrix_Bit_To_Byte(w, bools, 16);
        PlcReg_Set(ref + 8 * i, bools, 128);
        return;
    }
    PlcReg_Set(RioIecMode() ? ref + i / 2 : ref + 8 * i, w, 16);
}

// The node's output bytes, group after group; the count written.
uint32_t OutputBytes(const EtnIoNode& n, uint8_t* out)
{
    uint32_t at = 0;
    for (uint32_t g = 0; g < n.groups; ++g) {
        const EtnIoGroup& gr = n.group[g];
        // Units are taken two bytes at a time, and a one-byte group stores only the low byte. A
        // 4-byte kind gives two units. The largest node, 8 groups of 8 bytes, fills 64 bytes,
        // which is the size callers provide.
        for (uint32_t i = 0; i < gr.out_bytes; i += 2) {
            uint16_t v = GetUnit(gr.out_ref, i);
            out[at++] = static_cast<uint8_t>(v);
            if (gr.out_bytes > 1)
                out[at++] = static_cast<uint8_t>(v >> 8);
        }
    }
    return at;
}

bool Established(const EtnIoConnEntry& c) { return c.sock.nx_tcp_socket_state == NX_TCP_ESTABLISHED; }

// The record of the interface's node list; false when it has none.
bool FindRecord(int iface, IoRecordView& found)
{
    // When the second DPR configuration entry holds 0x4C, interface 0 has no node list and any
    // other interface takes the first 0xCF01 record.
    bool shifted = Dpr_Configuration[1].ip == 0x4C;
    int seen = 0;
    IoRecordView r {};
    // At most 38 records are looked at, stopping early when IoConfigRecordAt reports none.
    for (int n = 0; n < 38 && IoConfigRecordAt(io_config_bl.data, n, r); ++n) {
        if (r.type != kRecordType)
            continue;
        ++seen;
        if (shifted) {
            if (iface == 0)
                return false;
            found = r;
            return true;
        }
        // Otherwise the first matching record belongs to interface 0 and the second to interface
        // 1. A third ends the search, so higher interfaces get none.
        if (seen > 2)
            return false;
        if (seen - 1 == iface) {
            found = r;
            return true;
        }
    }
    return false;
}

// Clears connected and connecting whatever the disconnect call returns.
void Disconnect(EtnIoConnEntry& c)
{
    _nx_tcp_socket_disconnect(&c.sock, 0);
    c.flags &= static_cast<uint8_t>(~(F_CONNECTED | F_CONNECTING));
}

// Runs one scan step for one node. The references bind to the node's slots in the interface state,
// so a state set here is what the next scan sees. States: 0 idle, 1 connecting, 2 sending
// configuration, 3 awaiting its reply, 4 choosing the next request, 5 and 6 sending a write or a
// read, 7 awaiting the reply, 8 closing, 9 awaiting the close.
class NodeStep {
public:
    NodeStep(EtnIoInterfaceState& st, int i) : st_(st), i_(i), n_(st.node[i]), c_(st.conn[i]), state_(st.state[i]) {}

    void Run()
    {
        switch (state_) {
        case 0: Idle(); break;
        case 1: Connect(); break;
        case 2: Configure(); break;
        case 3: Configured(); break;
        case 4: Decide(); break;
        // The send result is not checked. After a failed send the stamp is not renewed, so Reply
        // reports ETNIO_NO_REPLY once more than kReplyMs has passed since the last stamp. Phase 16
        // marks a write so that Reply can follow it with a read.
        case 5:
            EtnIoModTcpTxPacket(i_, 15, 0, st_);
            state_ = 7;
            n_.phase = 16;
            break;
        // Phase 64 marks a read.
        case 6:
            EtnIoModTcpTxPacket(i_, 2, 0, st_);
            state_ = 7;
            n_.phase = 64;
            break;
        case 7: Reply(); break;
        case 8: Close(); break;
        case 9: Closed(); break;
        // Any other state value falls back to idle.
        default: state_ = 0; break;
        }
    }

private:
    EtnIoInterfaceState& st_;
    int i_;
    EtnIoNode& n_;
    EtnIoConnEntry& c_;
    uint16_t& state_;

    // Set at the start of a connect, a successful send or a close; Since measures from it.
    void Stamp() { st_.stamp[i_] = Now(); }
    uint32_t Since() const { return Now() - st_.stamp[i_]; }

    void Idle()
    {
        // Phase 0 means nothing is pending. The status is ETNIO_IDLE_RUN while the interface runs
        // and 0 when it is stopped.
        if (n_.phase == 0) {
            Status(n_, st_.run ? ETNIO_IDLE_RUN : 0);
            return;
        }
        // With the link up, the failed mark is cleared and Connect runs in the same scan.
        if (st_.ip && st_.ip->nx_ip_link_up) {
            c_.flags &= static_cast<uint8_t>(~F_FAILED);
            state_ = 1;
            Connect();
        } else {
            Status(n_, ETNIO_LINK);
        }
    }

    void Connect()
    {
        // A connect is started only once. While F_CONNECTING stays set, later calls only poll the
        // socket state. The connect call does not wait, and a bind that reports already bound is
        // accepted.
        if (!(c_.flags & F_CONNECTING)) {
            unsigned r = _nx_tcp_client_socket_bind(&c_.sock, 0, 0);
            if (r != NX_SUCCESS && r != NX_ALREADY_BOUND) {
                Status(n_, ETNIO_LINK);
                state_ = 0;
                return;
            }
            c_.flags |= F_CONNECTING;
            _nx_tcp_client_socket_connect(&c_.sock, c_.address, c_.port, 0);
            Stamp();
        }
        // Phase 1 or 2 leads on to configuration (state 2); any other phase skips to state 4.
        // F_CONNECTING is left set on success.
        if (Established(c_)) {
            Stamp();
            c_.flags |= F_CONNECTED;
            Status(n_, 0);
            if (n_.phase == 1 || n_.phase == 2) {
                state_ = 2;
            } else {
                n_.phase = 4;
                state_ = 4;
            }
        } else if (Since() >= kConnectMs) {
            // A connect that never completed is given up, so the next try starts a new one.
            Disconnect(c_);
            c_.flags |= F_FAILED;
            Status(n_, ETNIO_NO_CONNECT);
            state_ = 0;
        }
    }

    void Configure()
    {
        // With no groups the node stays in state 2 and reports ETNIO_NO_GROUP on each scan.
        if (n_.groups == 0) {
            Status(n_, ETNIO_NO_GROUP);
            return;
        }
        // A successful send polls for the reply at once; a failed send stays in state 2 and is
        // retried on the next scan.
        if (EtnIoModTcpTxPacket(i_, 16, 1, st_) == 1) {
            state_ = 3;
            Configured();
        } else {
            Status(n_, ETNIO_CONFIG);
        }
    }

    void Configured()
    {
        int r = EtnIoModTcpRxPacket(n_, i_, st_);
        // 0 means no reply yet and keeps state 3. A negative result, a timeout included, sends the
        // configuration again.
        if (r == 1) {
            Status(n_, 0);
            n_.phase = 4;
            state_ = 4;
        } else if (r < 0) {
            Status(n_, ETNIO_CONFIG);
            state_ = 2;
        }
    }

    // Sends a write when an output changed since the last copy. Otherwise it reads when the node
    // has inputs, or writes once more than kKeepAliveMs has passed since the last stamp. If none
    // applies, the node stays in state 4 and decides again next scan.
    void Decide()
    {
        if (n_.groups == 0) {
            Status(n_, ETNIO_NO_GROUP);
            return;
        }
        uint8_t out[64];
        uint32_t count = OutputBytes(n_, out);
        // Only the count bytes produced are compared and copied; a node of kinds 1 and 5 compares
        // one byte.
        bool changed = std::memcmp(out, n_.out_copy, count) != 0;
        std::memcpy(n_.out_copy, out, count);
        if (changed)
            state_ = 5;
        else if (n_.in_bytes)
            state_ = 6;
        else if (Since() > kKeepAliveMs)
            state_ = 5;
        n_.phase = 0;
    }

    void Reply()
    {
        int r = EtnIoModTcpRxPacket(n_, i_, st_);
        // 0 means nothing usable has arrived yet; the node waits in state 7 for a reply or for the
        // timeout.
        if (r == 0)
            return;
        if (r == 1) {
            // A successful write from a node with inputs is followed straight away by a read. A
            // read, or a write from a node without inputs, returns to state 4.
            if (n_.phase == 16 && n_.in_bytes) {
                n_.phase = 64;
                state_ = 6;
            } else {
                n_.phase = 4;
                state_ = 4;
            }
            Status(n_, 0);
            return;
        }
        // On any error the output copy is zeroed, so at the next Decide any non-zero output counts
        // as changed and is sent again. The negative code becomes the node's status.
        std::memset(n_.out_copy, 0, sizeof n_.out_copy);
        n_.phase = 4;
        state_ = 4;
        Status(n_, static_cast<int16_t>(r));
    }

    void Close()
    {
        Stamp();
        // F_CONNECTED is cleared only when the disconnect succeeds. F_CONNECTING is always
        // cleared, so a later Connect binds and connects anew.
        if (_nx_tcp_socket_disconnect(&c_.sock, 0) == NX_SUCCESS)
            c_.flags &= static_cast<uint8_t>(~F_CONNECTED);
        c_.flags &= static_cast<uint8_t>(~F_CONNECTING);
        state_ = 9;
        Closed();
    }

    void Closed()
    {
        if (Established(c_)) {
            // While the socket still reports established, Close is tried again once more than 999
            // has passed since its stamp.
            if (Since() > 999)
                state_ = 8;
            return;
        }
        _nx_tcp_client_socket_unbind(&c_.sock);
        state_ = 0;
        // Phase 0 keeps Idle quiet until EtnIo_Scan sets phase 1 again.
        n_.phase = 0;
    }
};

}  // namespace

// Node entry layout read here: address at 0, status reference at 4, MAC at 8, a word at 14, area
// references AI 32, AO 36, DI 40, DO 44, group count at 52. From 64 on comes one 16-byte group
// entry per group, with the kind at its byte 4.
bool EtnIoLoad(EtnIoInterfaceState& st, int iface, const uint8_t* data, uint32_t length)
{
    // The list is emptied first, so any false return leaves the interface with no node.
    st.count = 0;
    std::memset(st.node, 0, sizeof st.node);
    if (!data || length < kHead || GetLe16(data) != kMagic)
        return false;
    // Node count at byte 4; 3 nodes need at least 16 + 3 × 192 = 592 bytes.
    uint16_t count = GetLe16(data + 4);
    // The list is used only as far as the record downloaded holds it.
    if (count > ETNIO_NODES || length < kHead + kNodeSize * count)
        return false;
    st.count = count;
    for (uint32_t n = 0; n < count; ++n) {
        const uint8_t* r = data + kHead + kNodeSize * n;
        EtnIoNode& node = st.node[n];
        node.address = GetLe32(r);
        node.status_ref = GetLe32(r + 4);
        std::memcpy(node.mac, r + 8, 6);
        node.word14 = GetLe16(r + 14);
        uint16_t groups = GetLe16(r + 52);
        // Loading stops at a bad node: it and the nodes after it are not served, the nodes
        // before keep their configuration.
        if (groups > ETNIO_GROUPS) {
            st.count = static_cast<uint16_t>(n);
            return true;
        }
        // Registers the node's MAC and address with BOOTP under node number n + 1.
        BootPConfig(node.mac, node.address, static_cast<int>(n + 1), iface);
        node.in_bytes = node.out_bytes = 0;
        uint32_t refs[4] = {GetLe32(r + 40), GetLe32(r + 44), GetLe32(r + 32), GetLe32(r + 36)};  // DI DO AI AO
        // Data starts at byte 9 of a function-2 reply and at byte 13 of a function-15 request,
        // after the header and the fields that come before the data.
        uint16_t in_offset = 9, out_offset = 13;
        for (uint32_t g = 0; g < groups; ++g) {
            // Each group takes the next byte offsets and the next reference of its area. For
            // example, kinds 1 then 3 with DI reference R: group 0 reads 1 byte at offset 9 into
            // R, group 1 reads 4 bytes at offset 10 into R + 16, and the node has 5 input bytes.
            uint16_t kind = GetLe16(r + 64 + 16 * g + 4);
            if (kind < 1 || kind > 16) {
                st.count = static_cast<uint16_t>(n);
                return true;
            }
            const GroupKind& k = kKinds[kind];
            EtnIoGroup& gr = node.group[g];
            gr.kind = kind;
            gr.in_bytes = k.in_bytes;
            gr.out_bytes = k.out_bytes;
            gr.in_offset = in_offset;
            gr.out_offset = out_offset;
            if (k.in_bytes) {
                gr.in_ref = refs[k.in_area];
                refs[k.in_area] += Advance(k.in_bytes);
            }
            if (k.out_bytes) {
                gr.out_ref = refs[k.out_area];
                refs[k.out_area] += Advance(k.out_bytes);
            }
            in_offset = static_cast<uint16_t>(in_offset + k.in_bytes);
            out_offset = static_cast<uint16_t>(out_offset + k.out_bytes);
            node.in_bytes = static_cast<uint16_t>(node.in_bytes + k.in_bytes);
            node.out_bytes = static_cast<uint16_t>(node.out_bytes + k.out_bytes);
            node.groups = static_cast<uint16_t>(g + 1);
        }
        node.groups = groups;
        // Only loaded nodes get their connection entry marked configured, with the node's address
        // and port 502.
        EtnIoConnEntry& c = st.conn[n];
        c.flags = F_CONFIGURED;
        c.port = ETNIO_PORT;
        c.address = node.address;
    }
    return true;
}

// Returns 1 when the IP is missing, its index is out of range, or any socket or the BOOTP setup
// fails; the remaining sockets are still created.
unsigned EtnIo_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    if (!ip || ip->nx_ip_index >= NX_IP_COUNT)
        return 1;
    const int iface = static_cast<int>(ip->nx_ip_index);
    EtnIoInterfaceState& st = EtnIOConnState[iface];
    st.next = 0;
    st.ip = ip;
    st.pool = pool;
    unsigned r = 0;
    for (int i = 0; i < ETNIO_NODES; ++i) {
        std::snprintf(g_names[iface][i], sizeof g_names[iface][i], "EtnIO Socket %ld-%d", static_cast<long>(iface),
                      i + 1);
        // Each socket gets the node's name and EtnIoDisconnect as its disconnect callback.
        if (_nx_tcp_socket_create(ip, &st.conn[i].sock, g_names[iface][i], 0, 0x4000, 128, 512, nullptr,
                                  EtnIoDisconnect) != NX_SUCCESS)
            r = 1;
    }
    unsigned b = BootPInit(ip, pool);
    if (b != NX_SUCCESS && b != NX_ALREADY_BOUND)
        r = 1;
    // There is no record yet, so the next scan with the run flag set loads one.
    st.record = nullptr;
    st.record_length = 0;
    // If register word 54541 holds 30000 or more, it sets the IP's I/O setting; a smaller value is
    // replaced by the setting the IP already has.
    constexpr uint32_t kSettingWord = 54541;
    if (Reg_Word(kSettingWord) >= 30000)
        ip->nx_ip_io_setting = Reg_Word(kSettingWord);
    else
        Reg_SetWord(kSettingWord, static_cast<uint16_t>(ip->nx_ip_io_setting));
    return r;
}

void EtnIo_DeInit(NX_IP* ip)
{
    // Interface 0 is left as it is; only sockets that were given a name are disconnected.
    if (!ip || ip->nx_ip_index == 0 || ip->nx_ip_index >= NX_IP_COUNT)
        return;
    EtnIoInterfaceState& st = EtnIOConnState[ip->nx_ip_index];
    for (EtnIoConnEntry& c : st.conn)
        if (c.sock.nx_tcp_socket_name)
            EtnIoDisconnect(&c.sock);
}

// Finds the entry that owns the socket in any interface and clears its connected and connecting
// flags. A socket not in the table is ignored.
void EtnIoDisconnect(NX_TCP_SOCKET* sock)
{
    for (EtnIoInterfaceState& st : EtnIOConnState)
        for (EtnIoConnEntry& c : st.conn)
            if (&c.sock == sock) {
                _nx_tcp_socket_disconnect(sock, 0);
                c.flags &= static_cast<uint8_t>(~(F_CONNECTED | F_CONNECTING));
                return;
            }
}

unsigned EtnIo_Conn_Cnt(int iface)
{
    const EtnIoInterfaceState* st = State(iface);
    if (!st)
        return 0;
    unsigned n = 0;
    // Counts across all 16 entries, not only the loaded nodes.
    for (const EtnIoConnEntry& c : st->conn)
        n += (c.flags & F_CONNECTED) ? 1 : 0;
    return n;
}

// Builds and sends one request for the node, returning 1 or a negative code. The third argument is
// not read.
int EtnIoModTcpTxPacket(int node, int function, int, EtnIoInterfaceState& st)
{
    if (function != 2 && function != 15 && function != 16)
        return ETNIO_FUNCTION;
    if (node < 0 || node >= ETNIO_NODES)
        return ETNIO_RECEIVE;
    EtnIoNode& n = st.node[node];
    // Header layout: transaction number big-endian at 0, protocol and high length byte left 0, low
    // length byte at 5, unit at 6, function at 7.
    uint8_t m[13 + 64] = {};
    uint32_t size;
    PutBe16(m, st.trans);
    m[6] = kUnit;
    m[7] = static_cast<uint8_t>(function);
    if (function == 16) {
        // Function 16 writes 2 registers per group, starting at register 0x0100. Each group
        // supplies 4 bytes, taken from the start of its entry in st.record, which must still hold
        // the loaded record. For 3 groups: quantity 6, byte count 12, length 19, and 25 bytes
        // sent.
        m[5] = static_cast<uint8_t>(7 + 4 * n.groups);
        PutBe16(m + 8, 0x0100);
        PutBe16(m + 10, static_cast<uint16_t>(2 * n.groups));
        m[12] = static_cast<uint8_t>(4 * n.groups);
        const uint8_t* rec = st.record + kHead + kNodeSize * static_cast<uint32_t>(node);
        for (uint32_t g = 0; g < n.groups; ++g)
            std::memcpy(m + 13 + 4 * g, rec + 64 + 16 * g, 4);
        size = 13 + 4u * n.groups;
        // Each function keeps the transaction number of its last request so that
        // EtnIoModTcpRxPacket can match replies.
        n.tid_config = st.trans;
    } else if (function == 2) {
        // Function 2 reads from address 0 a quantity of 8 inputs per input byte; 12 bytes are
        // sent.
        m[5] = 6;
        PutBe16(m + 10, static_cast<uint16_t>(std::min<uint32_t>(n.in_bytes, 8191) * 8));
        size = 12;
        n.tid_read = st.trans;
    } else {
        // Function 15 writes 8 coils per output byte, followed by the bytes OutputBytes gathers;
        // the length is 7 plus the output count.
        m[5] = static_cast<uint8_t>(7 + n.out_bytes);
        PutBe16(m + 10, static_cast<uint16_t>(std::min<uint32_t>(n.out_bytes, 8191) * 8));
        m[12] = static_cast<uint8_t>(n.out_bytes);
        size = 13 + OutputBytes(n, m + 13);
        n.tid_write = st.trans;
    }
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(st.pool, &p, 0, 0) != NX_SUCCESS || !p)
        return ETNIO_RECEIVE;
    if (_nx_packet_data_append(p, m, size, st.pool, 0) != NX_SUCCESS) {
        _nx_packet_release(p);
        return ETNIO_RECEIVE;
    }
    if (_nx_tcp_socket_send(&st.conn[node].sock, p, 0) != NX_SUCCESS)
        return ETNIO_RECEIVE;
    // The transaction number moves on, and the reply timer starts, only after a successful send.
    ++st.trans;
    st.stamp[node] = Now();
    return 1;
}

// Returns 1 for an accepted reply, 0 when nothing usable arrived, or a negative status code.
int EtnIoModTcpRxPacket(EtnIoNode& n, int node, EtnIoInterfaceState& st)
{
    if (node < 0 || node >= ETNIO_NODES)
        return ETNIO_RECEIVE;
    // The timeout is checked first, so a reply arriving more than kReplyMs after the last send is
    // reported as ETNIO_NO_REPLY.
    if (Now() - st.stamp[node] > kReplyMs)
        return ETNIO_NO_REPLY;
    NX_PACKET* p = nullptr;
    if (_nx_tcp_socket_receive(&st.conn[node].sock, &p, 0) != NX_SUCCESS || !p)
        return 0;
    const uint8_t* b = NxPacketRead(p);
    const uint32_t length = p->nx_packet_length;
    int r = 0;
    // Shorter than the header plus the function code; dropped.
    if (length < 8) {
        r = 0;  // not a reply
    } else if (b[7] & 0x80) {
        r = ETNIO_EXCEPTION;
    } else if (uint16_t tid = GetBe16(b); tid != n.tid_read && tid != n.tid_write && tid != n.tid_config) {
        r = 0;
    } else {
        switch (b[7]) {
        case 15:
        case 16: r = 1; break;
        case 2:
            r = 1;
            for (uint32_t g = 0; g < n.groups && r == 1; ++g) {
                const EtnIoGroup& gr = n.group[g];
                // A reply shorter than its inputs is a failed receive, never a read past it.
                if (gr.in_bytes && gr.in_offset + gr.in_bytes > length) {
                    r = ETNIO_RECEIVE;
                    break;
                }
                for (uint32_t i = 0; i < gr.in_bytes; i += 2) {
                    // Input bytes are stored two per unit, low byte first. For example, a 4-byte
                    // group at offset 10 stores bytes 10-11 at i = 0 and bytes 12-13 at i = 2.
                    uint16_t v = b[gr.in_offset + i];
                    if (gr.in_bytes > 1)
                        v = static_cast<uint16_t>(v | b[gr.in_offset + i + 1] << 8);
                    SetUnit(gr.in_ref, i, v);
                }
            }
            break;
        default: r = ETNIO_UNEXPECTED; break;
        }
    }
    _nx_packet_release(p);
    return r;
}

void EtnIo_Scan(int iface)
{
    EtnIoInterfaceState* stp = State(iface);
    if (!stp)
        return;
    EtnIoInterfaceState& st = *stp;
    // The BOOTP server is driven on every scan.
    BootPScan(iface);
    // The run flag comes from the DPR map; without a map the interface counts as not running.
    const bool flag = Dpr_Map_Ptr && GetLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG) != 0;
    bool stop = false, reload = false;
    bool load_step = true;
    // A load is considered only when there is no record or the interface is not yet running, that
    // is, when the run flag rises. A running interface whose flag drops is stopped.
    if (!st.record) {
        st.run = 0;
    } else if (st.run) {
        load_step = false;
        if (!flag) {
            st.run = 0;
            stop = true;
        }
    }
    if (load_step && flag) {
        st.run = 1;
        IoRecordView r {};
        bool found = FindRecord(iface, r);
        // The checksum covers at most ETNIO_CHECKED bytes. An unchanged checksum with a record in
        // hand keeps the current nodes.
        uint16_t crc = found ? crc16(r.data, std::min<uint32_t>(r.length, ETNIO_CHECKED)) : 0;
        if (!st.record || crc != st.crc || !found) {
            st.record = found ? r.data : nullptr;
            st.record_length = found ? r.length : 0;
            // reload is set only when a found record loads, and it resets every node below. A
            // missing record leaves no node.
            if (found ? EtnIoLoad(st, iface, r.data, r.length) : (st.count = 0, false))
                reload = true;
            if (!found)
                st.record = nullptr;
        }
        st.crc = crc;
    }
    for (int i = 0; i < st.count; ++i) {
        EtnIoConnEntry& c = st.conn[i];
        // When stopped, connected nodes go to state 8 to close; on the scan that stops the
        // interface, every node does.
        if (!st.run) {
            if (stop || (c.flags & F_CONNECTED))
                st.state[i] = 8;
        } else if (((!(c.flags & F_CONNECTED)) && st.state[i] != 8) || reload) {
            // While running, a node without F_CONNECTED that is not closing restarts at state 0
            // with phase 1 on each scan. Idle passes it to Connect in the same pass, where a
            // pending connect keeps polling. A reload does the same to connected nodes, so they
            // are configured again. Zeroing out_copy makes the first Decide write any non-zero
            // output.
            st.state[i] = 0;
            st.node[i].phase = 1;
            std::memset(st.node[i].out_copy, 0, sizeof st.node[i].out_copy);
        }
    }
    if (st.count == 0)
        return;
    // Nodes are stepped round-robin, starting at st.next.
    if (st.next >= st.count)
        st.next = 0;
    for (int k = 0; k < st.count; ++k)
        NodeStep(st, (st.next + k) % st.count).Run();
}
