/*
 * Carries a CAN-based global-data exchange and a byte command channel between stations, with frame
 * ids of node * 8 + type. Each node has a 4-word digital and a 32-word analog image in Net_Data.
 * Net_Init configures the channel and registers Net_RxHandler, which decodes incoming data frames
 * into the images and queues command bytes in host_rx_que for Net_GetRx. For nodes this station
 * owns, the valid masks mark words waiting to go out: Net_QueQG/Net_QueAQG set them,
 * Net_SendPackets walks them round-robin, and SendSeries clears them as frames are queued. A
 * duplicate id blocks every send, and the duplicate-id test lets through only its own probes.
 */
#include "drivers/network.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/command.h"
#include "core/system.h"
#include "core/timer.h"
#include "core/util.h"

// Per-node images and stamps. For other nodes a set valid bit means that word was received. For
// owned nodes it means the word is waiting to be sent, and a remote request for an owned node sets
// every bit so that the whole image is resent.
NetNodeData Net_Data[NET_NODES];
NetParams NetInit;
uint8_t NetStatus = 0;
uint32_t NetBadFrames = 0;
// Senders whose requests arrived while the command channel was connected to another station, kept
// as a stack of up to eight. Further senders are dropped, and Net_PutTx pops one for each CMD_BUSY
// byte.
uint8_t NetBusy[8];
uint8_t NetBusyCount = 0;

// Low n bits set; 32 is handled apart because shifting a 32-bit 1 by 32 is undefined in C++.
constexpr uint32_t MakeWordCountMask(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u; }
const uint32_t Net_WordCountMask[33] = {
    MakeWordCountMask(0),  MakeWordCountMask(1),  MakeWordCountMask(2),  MakeWordCountMask(3),
    MakeWordCountMask(4),  MakeWordCountMask(5),  MakeWordCountMask(6),  MakeWordCountMask(7),
    MakeWordCountMask(8),  MakeWordCountMask(9),  MakeWordCountMask(10), MakeWordCountMask(11),
    MakeWordCountMask(12), MakeWordCountMask(13), MakeWordCountMask(14), MakeWordCountMask(15),
    MakeWordCountMask(16), MakeWordCountMask(17), MakeWordCountMask(18), MakeWordCountMask(19),
    MakeWordCountMask(20), MakeWordCountMask(21), MakeWordCountMask(22), MakeWordCountMask(23),
    MakeWordCountMask(24), MakeWordCountMask(25), MakeWordCountMask(26), MakeWordCountMask(27),
    MakeWordCountMask(28), MakeWordCountMask(29), MakeWordCountMask(30), MakeWordCountMask(31),
    MakeWordCountMask(32)};

namespace {

// Image widths in 16-bit words; the valid masks hold one bit per word.
constexpr int kDigitalWords = 4, kAnalogWords = 32;

// The command channel's receive queue: one place stays free.
struct {
    uint8_t data[256];
    // in is where the next byte goes and out is the next byte read; in == out means empty, so at
    // most 255 bytes are held.
    uint16_t in, out;
} host_rx_que;

struct NetFilterPair {
    uint32_t mask, value;
};
// Only frame types 0-3 reach the receive handler, from every node.
constexpr NetFilterPair CanFilter[] = {{7, 0}, {7, 3}, {7, 1}, {7, 2}};
constexpr int CanFilterMax = 4;

// Which words one scheduled packet carries: {first word, words}.
struct NetPacket {
    uint8_t first, count;
};
// Legacy split of the 32 analog words, 4 + nine times 3 + 1 in 11 packets. It matches the frames
// ChooseCode builds without compact mode: an 8-byte frame at offset 0, then 7-byte frames with an
// offset byte, and a 3-byte frame for word 31.
constexpr NetPacket NetLegacyPacketSetMask[] = {{0, 4},  {4, 3},  {7, 3},  {10, 3}, {13, 3}, {16, 3},
                                                {19, 3}, {22, 3}, {25, 3}, {28, 3}, {31, 1}};
// Compact split into eight packets of four words, sent with length codes 8 to 15 that carry the
// offset; e.g. words 12-15 go with code 11.
constexpr NetPacket NetOptimizedPacketSetMask[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4},
                                                   {16, 4}, {20, 4}, {24, 4}, {28, 4}};
constexpr NetPacket kDigitalPacket = {0, 4};

// The last transmit slots are the command channel's: a whole command packet (257 bytes, 37
// frames). A program that publishes at every scan on a bus that carries less (a trigger bit left
// on) keeps the ring full of its data, and a routed request or its reply would otherwise find no
// slot and be lost, or cut short; data that finds the ring at its reserve is refused as by a
// full ring (what the scheduler holds stays pending and goes out as the bus takes it).
constexpr int kCommandReserve = 40;

// Data sends get a transmit slot only while fewer than CAN_RING - kCommandReserve frames are
// queued. Net_PutTx and Net_PutnTx call _Can_NextTx directly and so may use the reserve.
CanFrame* DataSlot() { return _Can_CountTx(0) < CAN_RING - kCommandReserve ? _Can_NextTx(0) : nullptr; }

bool g_initialised = false;
// Chosen by Net_Init from NetInit.compact. g_analog_packets must stay the length of the set in
// use, because the scheduler and Net_SendAQG index the set below that count.
const NetPacket* g_analog_set = NetLegacyPacketSetMask;
int g_analog_packets = 11;
constexpr int kDigitalPackets = 1;

// Scheduler position, kept between calls.
struct {
    int node = -1;
    int digital = 0;
    int analog = 0;
} g_sched;

bool ValidNode(int node) { return node >= 0 && node < NET_NODES; }

bool OwnNode(int node)
{
    // Owned ids run from first_id to first_id + id_count - 1; e.g. first_id 5 and id_count 2 own
    // nodes 5 and 6.
    return node >= NetInit.first_id && node < static_cast<int>(NetInit.first_id) + NetInit.id_count;
}

bool Duplicate() { return NetStatus & NET_ST_DUPLICATE; }
bool Testing() { return NetStatus & NET_ST_TESTING; }

uint32_t Now() { return FPGA_GetFrt(); }
// A stamp of 0 means never, so a timer reading of 0 is stored as 0xFFFFFFFF to keep a real stamp
// nonzero.
uint32_t Stamp()
{
    uint32_t now = Now();
    return now ? now : 0xFFFFFFFFu;
}

// Converts milliseconds to timer ticks of tick_us microseconds, using 100 when that field is
// unset; e.g. 20 ms at 100 µs is 200 ticks.
uint32_t Ticks(uint32_t ms)
{
    uint32_t tick = NetInit.tick_us ? NetInit.tick_us : 100;
    return ms * 1000u / tick;
}

// True while fewer than ticks have passed since a nonzero stamp. The unsigned difference stays
// right across a timer wrap; e.g. stamp 1000, now 1150 and ticks 200 give 150 < 200, so true. A
// span of 0 ticks is never within.
bool Within(uint32_t stamp, uint32_t ticks)
{
    uint32_t now = Now();
    if (now == 0)
        now = 0xFFFFFFFFu;
    return stamp != 0 && ticks > now - stamp;
}

// Bits offset to offset + count - 1, with bits pushed past bit 31 dropped; e.g. offset 4 and count
// 3 give 0x70. Out-of-range arguments give an empty mask.
uint32_t WordMask(uint32_t offset, uint32_t count)
{
    if (offset >= 32 || count > 32)
        return 0;
    return Net_WordCountMask[count] << offset;
}

uint16_t Le(const uint8_t* data, uint32_t word) { return GetLe16(data + 2 * word); }

// Length code and word count of the next frame of a series: b the word offset, d the words left.
void ChooseCode(uint32_t b, uint32_t d, bool compact, bool outputs, uint8_t& dlc, uint32_t& words)
{
    // Output frames always use 8 + b/4 as length code and take up to four words.
    if (outputs) {
        dlc = static_cast<uint8_t>(8 + b / 4);
        words = std::min<uint32_t>(d, 4);
    } else if (compact && b % 4 == 0 && d % 4 == 0) {
        // In compact mode a 4-aligned run of whole 4-word groups uses the offset-bearing codes;
        // e.g. b = 4 gives code 9.
        dlc = static_cast<uint8_t>(8 + b / 4);
        words = 4;
    } else if (b == 0) {
        // At offset 0 the even length 2 * words needs no offset byte; e.g. d = 2 gives code 4.
        words = std::min<uint32_t>(d, 4);
        dlc = static_cast<uint8_t>(d >= 4 ? 8 : 2 * d);
    } else {
        // Anywhere else the last data byte carries the offset, which leaves room for three words.
        // E.g. b = 7 and d = 2 give code 5, with the words in bytes 0-3 and 7 in byte 4.
        words = std::min<uint32_t>(d, 3);
        dlc = static_cast<uint8_t>(d >= 3 ? 7 : 2 * d + 1);
    }
}

// Sends count words (the image's byte layout) from word offset on as frames of one type; the
// sent words' bits are cleared in *mask when one is given. false when the ring ran out of slots.
bool SendSeries(int node, uint32_t type, uint32_t offset, uint32_t count, const uint8_t* data, bool outputs,
                uint32_t* mask)
{
    // b is the wire offset of the next frame, at the word index into data, and d the words still
    // to send.
    uint32_t b = offset, d = count, at = 0;
    while (d) {
        CanFrame* f = DataSlot();
        if (!f)
            return false;
        uint8_t dlc;
        uint32_t words;
        ChooseCode(b, d, NetInit.compact == 1, outputs, dlc, words);
        std::memset(f, 0, sizeof *f);
        f->len = dlc;
        f->id = static_cast<uint32_t>(node) * 8 + type;
        for (uint32_t i = 0; i < words; ++i)
            PutLe16(f->data + 2 * i, Le(data, at + i));
        // Odd codes below 8 carry the word offset in their last byte, as Net_Decode reads it.
        if (dlc % 2 == 1 && dlc < 8)
            f->data[dlc - 1] = static_cast<uint8_t>(b);
        // A failed put leaves the mask bits of this and later words set, so the scheduler tries
        // them again; frames already queued stay sent.
        if (!_Can_PutTx(0, f))
            return false;
        if (mask)
            *mask &= ~WordMask(b, words);
        b += words;
        at += words;
        d -= words;
    }
    return true;
}

// An empty frame to node's id. A remote frame asks that node's station for its data, while a data
// frame of length 0 serves as a heartbeat that Net_Decode reads as zero words.
bool SendEmpty(int node, uint32_t type, bool remote)
{
    CanFrame* f = DataSlot();
    if (!f)
        return false;
    std::memset(f, 0, sizeof *f);
    f->id = static_cast<uint32_t>(node) * 8 + type;
    f->remote = remote ? 1 : 0;
    return _Can_PutTx(0, f) != 0;
}

void ToBytes(const uint16_t* values, uint32_t count, uint8_t* out)
{
    for (uint32_t i = 0; i < count; ++i)
        PutLe16(out + 2 * i, values[i]);
}

// Range of a count argument: the flags it carries and the plain count.
struct Count {
    bool check;
    bool offset_codes;
    uint32_t n;
};
// The low 15 bits are the count, and NET_CHECK_ONLY asks for the checks alone. Where offset codes
// are allowed, their flag is also taken out of the count.
Count SplitCount(int raw, bool with_offset_codes)
{
    uint32_t v = static_cast<uint16_t>(raw);
    Count c {(v & NET_CHECK_ONLY) != 0, with_offset_codes && (v & NET_OFFSET_CODES), v & 0x7FFF};
    if (with_offset_codes)
        c.n &= ~static_cast<uint32_t>(NET_OFFSET_CODES);
    return c;
}

// Written as count <= words - index so that a large count cannot overflow; e.g. with 4 digital
// words, index 2 admits counts 0 to 2.
bool InRange(int index, uint32_t count, uint32_t words)
{
    return index >= 0 && static_cast<uint32_t>(index) <= words && count <= words - static_cast<uint32_t>(index);
}

// Stores words into an owned node's image for the scheduler and marks them pending. It is allowed
// during the duplicate-id test because nothing is sent here.
int Queue(int node, int index, const uint8_t* data, int raw, bool analog)
{
    Count c = SplitCount(raw, false);
    uint32_t words = analog ? kAnalogWords : kDigitalWords;
    if (!ValidNode(node) || Duplicate() || !OwnNode(node) || !InRange(index, c.n, words) || (c.n && !data))
        return 0;
    // Check-only calls return 1 once every check has passed, with nothing changed.
    if (c.check)
        return 1;
    NetNodeData& e = Net_Data[node];
    uint16_t* dst = analog ? e.ana : e.dig;
    for (uint32_t i = 0; i < c.n; ++i)
        dst[index + i] = Le(data, i);
    (analog ? e.ana_valid : e.dig_valid) |= WordMask(static_cast<uint32_t>(index), c.n);
    return 1;
}

// Copies words out of a node's image only when every requested word is valid; a count of 0 needs
// no bits and succeeds.
int Get(int node, int index, uint8_t* data, int raw, bool analog)
{
    Count c = SplitCount(raw, false);
    uint32_t words = analog ? kAnalogWords : kDigitalWords;
    if (!ValidNode(node) || !InRange(index, c.n, words) || (c.n && !data))
        return 0;
    const NetNodeData& e = Net_Data[node];
    uint32_t need = WordMask(static_cast<uint32_t>(index), c.n);
    if (((analog ? e.ana_valid : e.dig_valid) & need) != need)
        return 0;
    if (c.check)
        return 1;
    const uint16_t* src = analog ? e.ana : e.dig;
    for (uint32_t i = 0; i < c.n; ++i)
        PutLe16(data + 2 * i, src[index + i]);
    return 1;
}

// Sends words at once to any node id, not only owned ones, under DataSlot's reserve rule. The sent
// words' valid bits are cleared, which for an owned node drops them from the scheduler's pending
// set.
int Put(int node, int index, const uint16_t* values, int raw, bool analog)
{
    Count c = SplitCount(raw, false);
    uint32_t words = analog ? kAnalogWords : kDigitalWords;
    if (!ValidNode(node) || Duplicate() || Testing() || !InRange(index, c.n, words) || (c.n && !values))
        return 0;
    if (c.check)
        return 1;
    // 64 bytes hold the largest count InRange admits, 32 analog words.
    uint8_t bytes[2 * kAnalogWords];
    ToBytes(values, c.n, bytes);
    NetNodeData& e = Net_Data[node];
    return SendSeries(node, analog ? NET_ANALOG : NET_DIGITAL, static_cast<uint32_t>(index), c.n, bytes, false,
                      analog ? &e.ana_valid : &e.dig_valid)
               ? 1
               : 0;
}

// Sends raw bytes as frames of the output types. The index is bounded by the analog width for both
// types, and NET_OFFSET_CODES selects ChooseCode's output length codes.
int PutOutputs(int node, int index, const uint8_t* data, int raw, uint32_t type)
{
    Count c = SplitCount(raw, true);
    if (!ValidNode(node) || Duplicate() || Testing() || !InRange(index, c.n, kAnalogWords) || (c.n && !data))
        return 0;
    if (c.check)
        return 1;
    return SendSeries(node, type, static_cast<uint32_t>(index), c.n, data, c.offset_codes, nullptr) ? 1 : 0;
}

// A full queue drops the byte.
void QueueByte(uint8_t b)
{
    uint16_t next = static_cast<uint16_t>((host_rx_que.in + 1) % sizeof host_rx_que.data);
    if (next == host_rx_que.out)
        return;
    host_rx_que.data[host_rx_que.in] = b;
    host_rx_que.in = next;
}

// Byte 0 of a command frame is the destination id. Remote frames are ignored, and a length outside
// 1-8 counts as a bad frame.
void CommandFrame(const CanFrame& f, uint32_t type, uint8_t sender)
{
    if (f.remote)
        return;
    if (f.len < 1 || f.len > 8) {
        ++NetBadFrames;
        return;
    }
    uint8_t to = f.data[0];
    // Requests are taken when addressed to this station's first id or to 255. Once Vcomm_ModeSet
    // has been asked to serve the sender, a connection still held by another station puts the
    // sender in NetBusy and drops the frame.
    if (type == NET_REQUEST) {
        if (to != NetInit.first_id && to != 255)
            return;
        Vcomm_ModeSet(0, HOST_NETWORK, VMODE_SERVE, sender);
        if (Vcomm_ConnectId != sender) {
            if (NetBusyCount < sizeof NetBusy)
                NetBusy[NetBusyCount++] = sender;
            return;
        }
    } else if (sender != Vcomm_ConnectId || to != NetInit.first_id) {
        return;
    }
    // Byte 0 was the destination, so only bytes 1 to len-1 enter the queue.
    for (uint32_t i = 1; i < f.len; ++i)
        QueueByte(f.data[i]);
}

// The sender is below NET_NODES, which Net_RxHandler checks.
void GlobalData(const CanFrame& f, uint32_t type, uint8_t sender)
{
    NetNodeData& e = Net_Data[sender];
    bool analog = type == NET_ANALOG;
    // A remote frame asks for an owned node's image, so all four digital or all 32 analog words
    // are marked pending.
    if (f.remote) {
        if (OwnNode(sender))
            (analog ? e.ana_valid : e.dig_valid) = analog ? 0xFFFFFFFFu : 0xFu;
        return;
    }
    // The stamp is taken before decoding, so an empty heartbeat frame refreshes it too.
    e.gd_time = Stamp();
    NetPayload p = Net_Decode(f);
    uint32_t words = analog ? kAnalogWords : kDigitalWords;
    // Frames without words or with an offset past the image are dropped, and a run reaching past
    // the end is cut; e.g. a digital frame of code 7 with offset 2 carries 3 words but keeps 2.
    if (p.count == 0 || p.offset >= words)
        return;
    uint32_t n = std::min(p.count, words - p.offset);
    uint16_t* dst = analog ? e.ana : e.dig;
    for (uint32_t i = 0; i < n; ++i)
        dst[p.offset + i] = GetLe16(f.data + 2 * i);
    (analog ? e.ana_valid : e.dig_valid) |= WordMask(p.offset, n);
}

bool NetIdFilter(uint32_t id)
{
    for (int i = 0; i < CanFilterMax; ++i)
        if ((id & CanFilter[i].mask) == CanFilter[i].value)
            return true;
    return false;
}

int CanChkFilter(uint32_t id) { return NetIdFilter(id) ? 1 : 0; }

void NetIdFilterInit() { _Can_SetSWFilter(0, CanChkFilter); }

// True when any word of the packet is marked pending in the node's valid mask.
bool PacketPending(int node, bool analog, int packet)
{
    const NetPacket& p = analog ? g_analog_set[packet] : kDigitalPacket;
    const NetNodeData& e = Net_Data[node];
    return ((analog ? e.ana_valid : e.dig_valid) & WordMask(p.first, p.count)) != 0;
}

// Returns 2 when the controller warned during the first heartbeat and 4 when another station
// answered for an owned id. It returns 0 when nothing was found, and the status as it stands when
// the testing state was cleared in the meantime.
int DuplicateTest()
{
    NetStatus = NET_ST_TESTING;
    Net_PutQHB(0, 0);
    Net_Wait(100);
    if (NetStatus & NET_ST_TX_PROBLEM) {
        NetStatus = NET_ST_TX_PROBLEM;
        return 2;
    }
    if (!Testing())
        return NetStatus;
    // Two passes ask for the digital image of each owned id. A station that holds one of these ids
    // answers with data frames from it, which Net_RxHandler flags as duplicate while testing.
    for (int pass = 0; pass < 2; ++pass) {
        for (int id = NetInit.first_id; id < NetInit.first_id + NetInit.id_count && id < NET_NODES; ++id) {
            Net_ReqQG(id);
            Net_Wait(20);
        }
        Net_Wait(500);
        if (Duplicate()) {
            NetStatus = NET_ST_DUPLICATE;
            return 4;
        }
    }
    if (Testing()) {
        NetStatus = 0;
        return 0;
    }
    return NetStatus;
}

}  // namespace

// Reads the length code. Code 0 gives no words, and even codes 2-8 give offset 0 with code/2
// words. Odd codes 1-7 give (code-1)/2 words with the offset in the last byte, and codes 9-15 give
// four words at (code - 8) * 4. E.g. code 7 with byte 6 = 10 gives words 10-12, and code 15 gives
// words 28-31.
NetPayload Net_Decode(const CanFrame& f)
{
    uint32_t dlc = f.len & 0x0F;
    if (dlc >= 9)
        return {(dlc - 8) * 4, 4};
    if (dlc == 0)
        return {0, 0};
    if (dlc % 2 == 0)
        return {0, dlc / 2};
    return {f.data[dlc - 1], (dlc - 1) / 2};
}

// Resets every table and the scheduler to the power-up state, with the legacy packet split.
void Net_PowerUp()
{
    std::memset(Net_Data, 0, sizeof Net_Data);
    NetInit = NetParams {};
    NetStatus = 0;
    NetBadFrames = 0;
    std::fill(std::begin(NetBusy), std::end(NetBusy), 0);
    NetBusyCount = 0;
    host_rx_que = {};
    g_initialised = false;
    g_analog_set = NetLegacyPacketSetMask;
    g_analog_packets = 11;
    g_sched = {};
}

// Applies new parameters and returns 0 only for null. The first call zeroes NetInit so that the
// comparison below always sees a change and the channel gets configured.
int Net_Init(const NetParams* params)
{
    if (!params)
        return 0;
    bool first = !g_initialised;
    if (first) {
        NetStatus = 0;
        std::memset(&NetInit, 0, sizeof NetInit);
    }
    // Only the leading CanChannelConfig part of NetParams is compared. The controller is
    // reinitialised only when that part differs, and the software filter is reinstalled when it or
    // the owned id range changes.
    if (std::memcmp(params, &NetInit, sizeof(CanChannelConfig)) != 0) {
        CanChannelConfig cfg;
        std::memcpy(&cfg, params, sizeof cfg);
        _Can_Init(0, &cfg);
        NetIdFilterInit();
    } else if (params->first_id != NetInit.first_id || params->id_count != NetInit.id_count) {
        NetIdFilterInit();
    }
    NetInit = *params;
    if (NetInit.compact == 1) {
        g_analog_set = NetOptimizedPacketSetMask;
        g_analog_packets = 8;
    } else {
        g_analog_set = NetLegacyPacketSetMask;
        g_analog_packets = 11;
    }
    // Handlers, the image reset and the command channel's local mode are set once, so later calls
    // keep received data.
    if (first) {
        g_initialised = true;
        std::memset(Net_Data, 0, sizeof Net_Data);
        _Can_SetEvent(0, 0, Net_RxHandler);
        _Can_SetEvent(0, 1, Net_TxHandler);
        _Can_SetEvent(0, 2, Net_ErrorHandler);
        NetBusyCount = 0;
        Net_FlushRx();
        Vcomm_ModeSet(0, HOST_SERIAL, VMODE_LOCAL, NetInit.first_id);
        Vcomm_LockSet(0);
    }
    return 1;
}

// Zeroing NetInit forces Net_Init to reconfigure the controller with the saved parameters. Because
// the driver is already initialised, handlers and images stay as they are.
void Net_Restart()
{
    NetParams saved = NetInit;
    NetStatus = 0;
    std::memset(&NetInit, 0, sizeof NetInit);
    Net_Init(&saved);
}

// Clears bit 0 and mirrors the controller's bus-off state; any nonzero status stops
// Net_SendPackets.
uint8_t Net_Status()
{
    NetStatus &= static_cast<uint8_t>(~0x01);
    if (_Can_Status(0) & CAN_BUS_OFF)
        NetStatus |= NET_ST_BUS_OFF;
    else
        NetStatus &= static_cast<uint8_t>(~NET_ST_BUS_OFF);
    return NetStatus;
}

// Codes 2 to 6 read or force the status, and every other code runs the duplicate-id test.
int Net_Test(int code)
{
    switch (code) {
    case 2: return NetStatus;
    case 3: NetStatus = NET_ST_TESTING; return NetStatus;
    case 4: NetStatus = NET_ST_DUPLICATE; return NetStatus;
    case 5: NetStatus = 0x01; return NetStatus;
    case 6: NetStatus = 0; return NetStatus;
    default: return DuplicateTest();
    }
}

// Busy-waits while feeding the watchdog and polling the controller. It runs the receive handler
// itself when _Can_GetEvent(0, 0) returns zero. The wait is counted in 16-bit ticks, so the
// subtraction stays right across a timer wrap.
void Net_Wait(uint32_t ms)
{
    uint16_t ticks = static_cast<uint16_t>(Ticks(ms));
    uint16_t start = static_cast<uint16_t>(Now());
    do {
        TickleWatchdogReal();
        Can_Isr(0);
        if (!_Can_GetEvent(0, 0))
            Net_RxHandler();
    } while (static_cast<uint16_t>(static_cast<uint16_t>(Now()) - start) < ticks);
}

// A transmit event clears status bits 0 and 1.
void Net_TxHandler() { NetStatus &= static_cast<uint8_t>(~0x03); }

// Controller warnings set NET_ST_TX_PROBLEM, which this handler never clears; bus-off is mirrored
// as in Net_Status.
void Net_ErrorHandler()
{
    uint8_t flags = _Can_Status(0);
    if (flags & (CAN_TX_WARNING | CAN_RX_WARNING))
        NetStatus |= NET_ST_TX_PROBLEM;
    NetStatus &= static_cast<uint8_t>(~0x01);
    if (flags & CAN_BUS_OFF)
        NetStatus |= NET_ST_BUS_OFF;
    else
        NetStatus &= static_cast<uint8_t>(~NET_ST_BUS_OFF);
}

// Drains the receive ring, copying each frame and releasing its slot before decoding it.
void Net_RxHandler()
{
    while (const CanFrame* f = _Can_GetRx(0)) {
        CanFrame c = *f;
        _Can_NextRx(0);
        NetStatus &= static_cast<uint8_t>(~0x03);
        uint32_t type = c.id & 7;
        uint32_t sender = c.id >> 3;
        if (sender >= NET_NODES) {
            ++NetBadFrames;
            continue;
        }
        // A data frame from an owned id was sent by another station using that id. It is skipped,
        // and flagged as duplicate while the test runs.
        if (!c.remote && type <= NET_ANALOG && OwnNode(static_cast<int>(sender))) {
            if (Testing())
                NetStatus |= NET_ST_DUPLICATE;
            continue;
        }
        // Once a duplicate is known the handler stops, leaving later frames in the ring.
        if (Duplicate())
            return;
        switch (type) {
        case NET_DIGITAL:
        case NET_ANALOG: GlobalData(c, type, static_cast<uint8_t>(sender)); break;
        case NET_REQUEST:
        case NET_RESPONSE: CommandFrame(c, type, static_cast<uint8_t>(sender)); break;
        default: break;
        }
    }
}

// The digital image is a single packet, so only packet 0 is valid.
int Net_SendQG(int node, int packet)
{
    if (!ValidNode(node) || packet < 0 || packet >= kDigitalPackets || Duplicate())
        return 0;
    return Net_PutQG(node, kDigitalPacket.first, Net_Data[node].dig + kDigitalPacket.first, kDigitalPacket.count);
}

int Net_SendAQG(int node, int packet)
{
    if (!ValidNode(node) || packet < 0 || packet >= g_analog_packets || Duplicate())
        return 0;
    const NetPacket& p = g_analog_set[packet];
    return Net_PutAQG(node, p.first, Net_Data[node].ana + p.first, p.count);
}

// Sends up to maximum pending packets, walking owned nodes round-robin: each node's digital
// packet, then its analog packets in the current set. The position is kept between calls, and the
// walk stops after one full cycle. A failed send breaks without advancing, so that packet is
// retried on the next call. E.g. maximum 2 with a node's digital packet and analog packet 3
// pending sends both and resumes at analog packet 4.
int Net_SendPackets(int maximum)
{
    if (Net_Status() != 0 || NetInit.id_count == 0)
        return 0;
    // A position outside the owned range, such as after new ids, restarts the walk at the first
    // owned node.
    if (!OwnNode(g_sched.node) || g_sched.node >= NET_NODES) {
        g_sched = {NetInit.first_id, 0, 0};
    }
    const int start_node = g_sched.node, start_d = g_sched.digital, start_a = g_sched.analog;
    int sent = 0;
    do {
        if (sent >= maximum)
            break;
        if (g_sched.digital < kDigitalPackets) {
            if (PacketPending(g_sched.node, false, g_sched.digital)) {
                if (!Net_SendQG(g_sched.node, g_sched.digital))
                    break;
                ++sent;
            }
            ++g_sched.digital;
        } else if (g_sched.analog < g_analog_packets) {
            if (PacketPending(g_sched.node, true, g_sched.analog)) {
                if (!Net_SendAQG(g_sched.node, g_sched.analog))
                    break;
                ++sent;
            }
            ++g_sched.analog;
        } else {
            // After the last owned id, or at NET_NODES, the walk wraps to first_id.
            int next = g_sched.node + 1;
            if (!OwnNode(next) || next >= NET_NODES)
                next = NetInit.first_id;
            g_sched = {next, 0, 0};
        }
    } while (g_sched.node != start_node || g_sched.digital != start_d || g_sched.analog != start_a);
    return sent;
}

// ---- command channel ------------------------------------------------------------------------

int Net_CheckRx() { return host_rx_que.in != host_rx_que.out ? 1 : 0; }

// A zero byte and an empty queue both return 0, and Net_CheckRx tells them apart.
int Net_GetRx()
{
    if (host_rx_que.in == host_rx_que.out)
        return 0;
    uint8_t b = host_rx_que.data[host_rx_que.out];
    host_rx_que.out = static_cast<uint16_t>((host_rx_que.out + 1) % sizeof host_rx_que.data);
    return b;
}

void Net_FlushRx() { host_rx_que.in = host_rx_que.out = 0; }

int Net_ChkBusy() { return NetBusyCount ? 1 : 0; }

// Sends one command byte in a two-byte frame and returns it, or returns 0 when refused. A CMD_BUSY
// byte goes as a response to the most recent waiting sender, or to 255 when none waits.
int Net_PutTx(int byte)
{
    if (Duplicate() || Testing())
        return 0;
    CanFrame* f = _Can_NextTx(0);
    if (!f)
        return 0;
    uint8_t b = static_cast<uint8_t>(byte);
    bool response = b == CMD_BUSY || Vcomm_Mode == VMODE_SERVE;
    uint8_t to = Vcomm_ConnectId;
    if (b == CMD_BUSY)
        to = NetBusyCount ? NetBusy[--NetBusyCount] : 255;
    std::memset(f, 0, sizeof *f);
    f->id = static_cast<uint32_t>(NetInit.first_id) * 8 + (response ? NET_RESPONSE : NET_REQUEST);
    f->len = 2;
    f->data[0] = to;
    f->data[1] = b;
    if (!_Can_PutTx(0, f))
        return 0;
    return b;
}

void Net_PutnTx(const uint8_t* data, uint32_t length)
{
    // Nothing goes out while the duplicate-id test runs or found this station's id twice.
    if (Duplicate() || Testing() || !data)
        return;
    uint32_t type = Vcomm_Mode == VMODE_SERVE ? NET_RESPONSE : NET_REQUEST;
    for (uint32_t at = 0; at < length;) {
        CanFrame* f = _Can_NextTx(0);
        if (!f)
            return;
        // Carries seven payload bytes per frame after the destination byte, so 257 bytes take 36
        // full frames and one of 5. A full ring or a failed put drops the rest.
        uint32_t n = std::min<uint32_t>(length - at, 7);
        std::memset(f, 0, sizeof *f);
        f->id = static_cast<uint32_t>(NetInit.first_id) * 8 + type;
        f->len = static_cast<uint8_t>(n + 1);
        f->data[0] = Vcomm_ConnectId;
        std::memcpy(f->data + 1, data + at, n);
        if (!_Can_PutTx(0, f))
            return;
        at += n;
    }
}

// ---- global data ----------------------------------------------------------------------------

int Net_PutQG(int node, int index, const uint16_t* values, int count) { return Put(node, index, values, count, false); }
int Net_PutAQG(int node, int index, const uint16_t* values, int count) { return Put(node, index, values, count, true); }
int Net_PutIG(int node, int index, const uint8_t* data, int count)
{
    return PutOutputs(node, index, data, count, NET_OUT_DIGITAL);
}
int Net_PutAIG(int node, int index, const uint8_t* data, int count)
{
    return PutOutputs(node, index, data, count, NET_OUT_ANALOG);
}
int Net_QueQG(int node, int index, const uint8_t* data, int count) { return Queue(node, index, data, count, false); }
int Net_QueAQG(int node, int index, const uint8_t* data, int count) { return Queue(node, index, data, count, true); }
int Net_GetQG(int node, int index, uint8_t* data, int count) { return Get(node, index, data, count, false); }
int Net_GetAQG(int node, int index, uint8_t* data, int count) { return Get(node, index, data, count, true); }

// Asks for a node's digital image with a remote frame, and during the test only owned ids may be
// asked. For other nodes the old image is invalidated, so Net_GetQG fails until fresh data
// arrives.
int Net_ReqQG(int node)
{
    if (!ValidNode(node) || Duplicate() || (Testing() && !OwnNode(node)))
        return 0;
    if (!SendEmpty(node, NET_DIGITAL, true))
        return 0;
    if (!OwnNode(node))
        Net_Data[node].dig_valid = 0;
    return 1;
}

// Unlike Net_ReqQG, it is refused during the test and clears the valid mask of owned nodes too.
int Net_ReqAQG(int node)
{
    if (!ValidNode(node) || Duplicate() || Testing())
        return 0;
    if (!SendEmpty(node, NET_ANALOG, true))
        return 0;
    Net_Data[node].ana_valid = 0;
    return 1;
}

// Input-image reads and requests are not served and always return 0.
int Net_GetIG(int, int, uint8_t*, int) { return 0; }
int Net_GetAIG(int, int, uint8_t*, int) { return 0; }
int Net_ReqIG(int) { return 0; }
int Net_ReqAIG(int) { return 0; }

// Sends an empty digital frame as a heartbeat at most once per period. Within the period it sends
// nothing and returns 0, where Net_PutIHB returns 1. During the test only node 0 is allowed, and a
// period of 0 always sends.
int Net_PutQHB(int node, uint16_t period_ms)
{
    if (!ValidNode(node) || Duplicate() || (Testing() && node != 0))
        return 0;
    NetNodeData& e = Net_Data[node];
    if (Within(e.gd_time, Ticks(period_ms)))
        return 0;
    if (!SendEmpty(node, NET_DIGITAL, false))
        return 0;
    e.gd_time = Stamp();
    return 1;
}

int Net_PutIHB(int node, uint16_t period_ms)
{
    if (!ValidNode(node) || Duplicate() || Testing())
        return 0;
    NetNodeData& e = Net_Data[node];
    if (Within(e.hb_time, Ticks(period_ms)))
        return 1;
    if (!SendEmpty(node, NET_OUT_DIGITAL, false))
        return 0;
    e.hb_time = Stamp();
    return 1;
}

// Returns 1 while the node's last global data or heartbeat came within the timeout; e.g. 50 ms at
// 100 µs ticks allows 500 ticks.
int Net_GetQHB(int node, uint16_t timeout_ms)
{
    if (!ValidNode(node))
        return 0;
    NetNodeData& e = Net_Data[node];
    if (Within(e.gd_time, Ticks(timeout_ms)))
        return 1;
    // Clearing the stamp keeps the node reported as silent until a new frame stamps it.
    e.gd_time = 0;
    return 0;
}

// Checks the stamp that Net_PutIHB writes, with the same clearing rule.
int Net_GetIHB(int node, uint16_t timeout_ms)
{
    if (!ValidNode(node))
        return 0;
    NetNodeData& e = Net_Data[node];
    if (Within(e.hb_time, Ticks(timeout_ms)))
        return 1;
    e.hb_time = 0;
    return 0;
}

// The T5Net_ entries forward to the Net_ functions unchanged.
int T5Net_QueQG(int node, int index, const uint8_t* data, int count) { return Net_QueQG(node, index, data, count); }
int T5Net_QueAQG(int node, int index, const uint8_t* data, int count) { return Net_QueAQG(node, index, data, count); }
int T5Net_GetQG(int node, int index, uint8_t* data, int count) { return Net_GetQG(node, index, data, count); }
int T5Net_GetAQG(int node, int index, uint8_t* data, int count) { return Net_GetAQG(node, index, data, count); }
int T5Net_ReqQG(int node) { return Net_ReqQG(node); }
int T5Net_ReqAQG(int node) { return Net_ReqAQG(node); }
int T5Net_PutIG(int node, int index, const uint8_t* data, int count) { return Net_PutIG(node, index, data, count); }
int T5Net_PutAIG(int node, int index, const uint8_t* data, int count) { return Net_PutAIG(node, index, data, count); }
int T5Net_PutQHB(int node, uint16_t period_ms) { return Net_PutQHB(node, period_ms); }
int T5Net_PutIHB(int node, uint16_t period_ms) { return Net_PutIHB(node, period_ms); }
int T5Net_GetQHB(int node, uint16_t timeout_ms) { return Net_GetQHB(node, timeout_ms); }
