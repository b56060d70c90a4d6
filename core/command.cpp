/*
 * Runs the PLC's host command protocol. Each Cmd_Check pass picks a host with waiting bytes
 * (Ethernet, USB, or the programming serial port, possibly through a modem), assembles a
 * checksummed packet in CmdBuf with get_packet, and runs the handler CmdInfo gives for its command
 * code. Commands that take several passes (download, upload, verify, baud change, reset, FXP
 * parsing) keep their step in CmdMode and their progress in g_xfer, and stay running while CmdRun
 * is not 255. Vcomm_Lock, Vcomm_Host and Vcomm_Mode bind the channel to one host and decide
 * whether a command is handled here, forwarded to another network node by ForwardStep, or read
 * from the network while serving it. A packet timer frees the channel when the host falls silent,
 * and a table of datagrams (register word lists named by index and key) is read and written by
 * commands and aged by Datagram_Check.
 */
#include "core/command.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/cfmgr.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/candrv.h"
#include "drivers/ioapi.h"
#include "drivers/network.h"
#include "drivers/sci.h"
#include "iec/vm/t5vm.h"
#include "ladder/logic.h"
#include "net/enet.h"
#include "serial/modem.h"
#include "serial/talk.h"

// Receive buffer and parser state of get_packet, shared with every handler, which reads the
// command's bytes from its data array.
CmdBuffer CmdBuf;
// Bit 0 is set from the first byte of a packet until the command ends; bit 1 is the host's own
// lock from the comm-lock command. Any set bit keeps Vcomm_ModeSet from giving the channel to
// another host unless forced, and bit 1 blocks even a forced change.
uint32_t Vcomm_Lock = 0;
// Counts releases of the lock (nonzero to zero); Cmd_Check compares it with CmdOldIdle to notice a
// release.
uint16_t Vcomm_Idle = 0;
// Host, route and node id the channel is bound to; Routed compares against the first two to learn
// whether a Vcomm_ModeSet call took effect.
int32_t Vcomm_Host = HOST_SERIAL;
int32_t Vcomm_Mode = VMODE_LOCAL;
uint8_t Vcomm_ConnectId = 0;
// Index into Vcomm_Drv of the serial port used as the serial host.
uint32_t ProgrammingPort = 0;

// Code of the command in progress; 255 means none, and Cmd_Check then reads a new packet instead
// of calling Dispatch.
uint8_t CmdRun = 255;
// Step within a multi-pass command; 0 on its first pass, set by NewCommand.
uint8_t CmdMode = 0;
// CmdHost is the host whose bytes the current command reads and answers; ChkHost is the host
// PollHosts found last.
int32_t CmdHost = HOST_SERIAL;
int32_t ChkHost = HOST_SERIAL;
// Direction while forwarding: 1 sends outgoing bytes to the network and reads the host, 0 reads
// the network and sends to the host (see FromNetwork and ToNetwork).
uint8_t CmdHostToPlc = 1;
// Set for a broadcast (node 255); Refuse and AckUnlessBroadcast then send nothing.
uint8_t CmdGlobal = 0;
// Largest data packet an upload sends; 64 until cmd_negotiation raises it, up to 1024, for the
// serial host.
uint16_t CmdDataMax = 64;
// While set, put_packet writes the long form with a 0xFF marker and a two-byte length; an empty
// packet in either direction clears it.
uint8_t NegotiationFlag = 0;
// Timer handle of the baud change, allocated in Cmd_Init; when it expires and SR 34 is 1,
// Cmd_Check reopens the port with tvcan_mode.
uint8_t CmdBaudTimer = 255;
// Set by CmdPanel(0) at the start of a marked download; CmdPanel(1) clears it and saves the
// program, and an expired packet timer during it also reinitialises NV memory.
uint8_t Cmd_Downloading = 0;
// While set, SerialIsOurs is false, so the serial host is neither read nor written.
uint8_t Cmd_Override = 0;
// Nonzero when the download type was 7 to 11; passed to nvram_init when a download times out.
uint8_t CmdGrfxType = 0;
// Once the debug switch hands the link to the IEC runtime, the USB host is no longer polled or
// read by this protocol.
uint8_t is_t5protocol = 0;
// Only byte 3 is used here: its low seven bits seed every packet checksum (OemSeed).
uint8_t crc_header[4] = {};
uint8_t CmdNetIoConfigUpdated = 0;
// Datagram definitions; a definition's handle is its index, 0 to 63.
DatagramDef DgDefTable[64];
// Network byte services; the aggregate's order must follow the member order of CmdNetServices
// (check_rx, get_rx, flush_rx, put_tx, putn_tx, chk_busy, test as used below).
CmdNetServices cmd_net = {Net_CheckRx, Net_GetRx, Net_FlushRx, Net_PutTx, Net_PutnTx, Net_ChkBusy, Net_Test};

namespace {

// Last Vcomm_Idle seen by Cmd_Check.
uint16_t CmdOldIdle = 0;
// Length-field state of get_packet: 0 expects a length or the 0xFF long-form marker, 1 the low
// byte, 2 the high byte.
uint8_t count_flag = 0;

}  // namespace

// Returns every shared variable of the protocol, the datagram table included, to its start value;
// timer handles go back to 255 until Cmd_Init allocates them again.
void Cmd_PowerUp()
{
    Vcomm_Lock = 0;
    Vcomm_Idle = 0;
    Vcomm_Host = HOST_SERIAL;
    Vcomm_Mode = VMODE_LOCAL;
    Vcomm_ConnectId = 0;
    CmdRun = 255;
    CmdMode = 0;
    CmdHost = ChkHost = HOST_SERIAL;
    CmdHostToPlc = 1;
    CmdGlobal = 0;
    CmdDataMax = 64;
    NegotiationFlag = 0;
    CmdBaudTimer = 255;
    Cmd_Downloading = 0;
    Cmd_Override = 0;
    CmdGrfxType = 0;
    CmdNetIoConfigUpdated = 0;
    std::fill(std::begin(crc_header), std::end(crc_header), 0);  // the OEM code is read at start-up
    for (DatagramDef& d : DgDefTable)
        d = {};
    CmdOldIdle = 0;
    count_flag = 0;
}

namespace {

// A frame is good when the seed plus all its bytes, checksum included, is 0 mod 256. Example: seed
// 5, command 3, length 1, data 0x10 gives 0x19, so the checksum byte is 0xE7 and the receiver's
// total 0x100 wraps to 0.
uint8_t OemSeed() { return crc_header[3] & 0x7F; }

// Inter-byte timeout from SR 137, never below 500; SR 137 of 200 gives 500.
uint16_t PacketTimeout() { return std::max<uint16_t>(SR(137), 500); }
// Both read SR 136, with floors of 5000 and 9000; SR 136 of 6000 gives 6000 for the hold and 9000
// for the long timeout.
uint16_t HoldTimeout() { return std::max<uint16_t>(SR(136), 5000); }
uint16_t LongTimeout() { return std::max<uint16_t>(SR(136), 9000); }

// Restarts the packet timer with CmdBuf.timeout; Cmd_Check treats its expiry as a silent host and
// drops the command and the lock.
void StartPacketTimer() { Timer_Start(CmdBuf.timer, CmdBuf.timeout); }

// Back to the short packet form and a 64-byte upload packet.
void EndNegotiation()
{
    NegotiationFlag = 0;
    CmdDataMax = 64;
}

// ---- the programming serial port (host 0) --------------------------------------------------

VcommDriver& ProgPort() { return Vcomm_Drv[ProgrammingPort]; }

// When the modem socket on the port is active, the serial host's bytes go through modem channel 1
// instead of the port driver.
bool ModemOnPort() { return IsModemSocketActive(static_cast<int>(ProgrammingPort), 1) == 0; }

// The serial port carries this protocol only while nobody borrowed it and its protocol is ours.
bool SerialIsOurs()
{
    const VcommDriver& d = ProgPort();
    return !Cmd_Override && d.OpenMode && d.OpenMode->proto() == SCI_PROTO_PROGRAM;
}

// Set while Cmd_Check runs, after its poll of the hosts found the serial port silent: the packet
// read that follows at once need not ask the device again (a tty's queue count is a system call,
// the dearest part of an idle pass). Used once, then the device is asked again.
bool g_serial_silent = false;

// Consumes the silence found by HostWaiting in the same pass, so the port is asked once per pass
// at most.
bool SerialHostReady()
{
    if (g_serial_silent) {
        g_serial_silent = false;
        return false;
    }
    return SerialIsOurs() && ProgPort().CheckRx(static_cast<int>(ProgrammingPort)) == 1;
}

// ---- byte operations on the host side --------------------------------------------------------

int chkchar()
{
    // Nonzero when the current host has a byte waiting; USB never counts once is_t5protocol is
    // set.
    switch (CmdHost) {
    case HOST_ETHERNET: return Etn_CheckRx();
    case HOST_USB: return is_t5protocol ? 0 : SCI4_CheckRx(3) == 1;
    case HOST_SERIAL:
        if (ModemOnPort())
            return ModemCheckRecv(1);
        return SerialHostReady();
    default: return 0;
    }
}

int getchar_host()
{
    // Reads one byte from the current host; an unknown host gives 0.
    switch (CmdHost) {
    case HOST_ETHERNET: return Etn_GetRx();
    case HOST_USB: return SCI4_GetRx(3);
    case HOST_SERIAL:
        if (ModemOnPort())
            return ModemDataRecv(1);
        return ProgPort().GetRx(static_cast<int>(ProgrammingPort));
    default: return 0;
    }
}

// Returns the driver's result; the modem path returns the byte itself, and a serial port that is
// not ours drops the byte and returns 0.
int putchar_host(uint8_t b)
{
    switch (CmdHost) {
    case HOST_ETHERNET: return Etn_PutTx(b);
    case HOST_USB: return SCI4_PutTx(3, b);
    case HOST_SERIAL:
        if (ModemOnPort()) {
            ModemDataSend(1, &b, 1, 1);
            return b;
        }
        if (SerialIsOurs())
            return ProgPort().PutTx(static_cast<int>(ProgrammingPort), b);
        return 0;
    default: return 0;
    }
}

// The modem has no flush here, so its input is drained by reading until it is empty.
void flushchar()
{
    switch (CmdHost) {
    case HOST_ETHERNET: Etn_FlushRx(); break;
    case HOST_USB: SCI4_FlushRx(3); break;
    case HOST_SERIAL:
        if (ModemOnPort()) {
            while (ModemCheckRecv(1))
                ModemDataRecv(1);
        } else if (SerialIsOurs()) {
            ProgPort().FlushRx(static_cast<int>(ProgrammingPort));
        }
        break;
    default: break;
    }
}

// A whole frame to the host in one write.
void putframe_host(const uint8_t* frame, uint32_t size)
{
    // Sizes are narrowed to 16 bits for the USB and serial drivers.
    switch (CmdHost) {
    case HOST_ETHERNET: Etn_PutnTx(frame, size); break;
    case HOST_USB: SCI4_PutnTx(3, frame, static_cast<uint16_t>(size)); break;
    case HOST_SERIAL:
        if (ModemOnPort())
            ModemDataSend(1, frame, size, 1);
        else if (SerialIsOurs())
            ProgPort().PutnTx(static_cast<int>(ProgrammingPort), frame, static_cast<uint16_t>(size));
        break;
    default: break;
    }
}

// ---- routed byte operations: the network side while forwarding or serving it -------------

bool FromNetwork() { return Vcomm_Mode == VMODE_SERVE || (Vcomm_Mode == VMODE_FORWARD && CmdHostToPlc == 0); }
// While serving, both directions use the network; while forwarding, CmdHostToPlc picks which side
// is the network; in local mode both stay on the host.
bool ToNetwork() { return Vcomm_Mode == VMODE_SERVE || (Vcomm_Mode == VMODE_FORWARD && CmdHostToPlc == 1); }

// The byte operations the handlers use, routed by FromNetwork and ToNetwork so the same handler
// code answers a host or the network.
int chkbyte() { return FromNetwork() ? cmd_net.check_rx() : chkchar(); }
int getbyte() { return FromNetwork() ? cmd_net.get_rx() : getchar_host(); }
void flushbyte() { FromNetwork() ? cmd_net.flush_rx() : flushchar(); }
int putbyte(uint8_t b) { return ToNetwork() ? cmd_net.put_tx(b) : putchar_host(b); }

// Ends the running command; Dispatch then clears lock bit 0 and starts the hold timeout.
void Done() { CmdRun = 255; }

void Reply(uint8_t b) { putbyte(b); }

// A one-byte answer that ends the command.
void Finish(uint8_t reply)
{
    Reply(reply);
    Done();
}

// A reply of one data byte ends the command.
void FinishData(uint8_t value)
{
    // Sent as a data packet of length 1, in whichever form NegotiationFlag selects.
    put_packet(CMD_DATA, 1, &value);
    Done();
}

// A refusal; a broadcast is never answered.
void Refuse()
{
    // Ends the command whether or not anything was sent.
    if (!CmdGlobal)
        Reply(CMD_REFUSED);
    Done();
}

void AckUnlessBroadcast()
{
    if (!CmdGlobal)
        Reply(CMD_ACK);
}

// get_packet counts every data byte but stores only the first CMD_BUF_DATA, so handlers index the
// data by this clamped length.
uint32_t DataLen() { return std::min<uint32_t>(CmdBuf.length, CMD_BUF_DATA); }

}  // namespace

// ---- packets -------------------------------------------------------------------------------

int get_packet()
{
    // Byte-driven state machine: state 0 takes the command, 1 the length (short or long form), 2
    // the data, and anything else the checksum. It returns 1 for a good packet and keeps reading
    // after a bad one. With reply_only set it returns 1 at once for any single byte other than
    // 0xFF, which is then the whole answer. Every byte restarts the packet timer.
    CmdBuffer& b = CmdBuf;
    while (chkbyte()) {
        uint8_t c = static_cast<uint8_t>(getbyte());
        StartPacketTimer();
        switch (b.state) {
        case 0:
            // The running sum starts from the seed plus the command byte, so the checksum covers
            // the seed.
            b.sum = static_cast<uint8_t>(c + OemSeed());
            b.command = c;
            // A one-byte answer from a node (ack, refusal, busy) is complete as it stands;
            // stopping the timer and ending negotiation match what a complete packet does.
            if (b.reply_only && c != 0xFF) {
                Timer_Stop(b.timer);
                EndNegotiation();
                return 1;
            }
            b.state = 1;
            count_flag = 0;
            // Marks the channel busy from the first byte, so another host cannot take it in the
            // middle of a packet.
            Vcomm_LockSet(1);
            break;
        case 1:
            b.sum = static_cast<uint8_t>(b.sum + c);
            // 0xFF as the first length byte marks the long form; a short length of 255 cannot be
            // sent, which is why put_packet caps at 254. Example: 0xFF, 0x00, 0x02 gives length
            // 512.
            if (count_flag == 0 && c == 0xFF) {
                count_flag = 1;
                break;
            }
            if (count_flag == 1) {
                b.length = c;
                count_flag = 2;
                break;
            }
            // In the long form this adds the high byte to the low byte kept before it; otherwise c
            // is the whole length.
            b.length = count_flag == 2 ? static_cast<uint16_t>(b.length + c * 256) : c;
            count_flag = 0;
            b.count = 0;
            // An empty packet goes straight to its checksum and also returns the link to the short
            // form.
            if (b.length == 0) {
                EndNegotiation();
                b.state = 3;
            } else {
                b.state = 2;
            }
            break;
        case 2:
            b.sum = static_cast<uint8_t>(b.sum + c);
            // Bytes beyond the buffer are counted and summed but not stored.
            if (b.count < CMD_BUF_DATA)
                b.data[b.count] = c;
            ++b.count;
            if (b.count == b.length)
                b.state = 3;
            break;
        default:
            b.sum = static_cast<uint8_t>(b.sum + c);
            b.state = 0;
            // A bad sum is answered at once and the parser starts over at state 0 with the next
            // byte.
            if (b.sum != 0) {
                putbyte(CMD_BAD_SUM);
                break;
            }
            if (Vcomm_Mode != VMODE_SERVE && Timer_Status(CmdBaudTimer) == 3)
                Timer_Start(CmdBaudTimer, 0);
            Timer_Stop(b.timer);
            return 1;
        }
    }
    return 0;
}

// Frames and sends a packet. The long form goes byte by byte to the host; the short form is built
// in one buffer with its length capped at 254 and sent with one call to the network or the host by
// ToNetwork. Both end with the two's complement of the sum, so the receiver's total is 0.
void put_packet(uint8_t command, uint16_t length, const uint8_t* data)
{
    uint8_t sum = static_cast<uint8_t>(command + OemSeed());
    if (NegotiationFlag) {
        // Long-form header: command, marker, length low, length high; the command is already in
        // the seeded sum.
        uint8_t head[4] = {command, 0xFF, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
        for (int i = 1; i < 4; ++i)
            sum = static_cast<uint8_t>(sum + head[i]);
        for (uint16_t i = 0; i < length; ++i)
            sum = static_cast<uint8_t>(sum + data[i]);
        for (uint8_t h : head)
            putchar_host(h);
        for (uint16_t i = 0; i < length; ++i)
            putchar_host(data[i]);
        putchar_host(static_cast<uint8_t>(-sum));
        // An empty long packet, the end of an upload, returns to the short form.
        if (length == 0)
            EndNegotiation();
        return;
    }
    // Static so a whole frame is written with one call without using the stack.
    static uint8_t frame[CMD_BUF_DATA + 5];
    length = std::min<uint16_t>(length, 254);
    frame[0] = command;
    frame[1] = static_cast<uint8_t>(length);
    sum = static_cast<uint8_t>(sum + length);
    for (uint16_t i = 0; i < length; ++i) {
        frame[2 + i] = data[i];
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    frame[2 + length] = static_cast<uint8_t>(-sum);
    if (ToNetwork())
        cmd_net.putn_tx(frame, length + 3u);
    else
        putframe_host(frame, length + 3u);
}

// ---- channel ---------------------------------------------------------------------------------

void Vcomm_Init() {}
// Returns its argument unchanged.
void* Vcomm_GetEvtPtr(void* p) { return p; }

// Ops: 0 clears the lock, 1 and 2 set and clear bit 0 (packet in progress), 3 and 4 set and clear
// bit 1 (host lock). A release counts in Vcomm_Idle. Example: lock 3, op 2 gives 2 and no count;
// then op 4 gives 0 and Vcomm_Idle rises by one.
void Vcomm_LockSet(int op)
{
    uint32_t before = Vcomm_Lock;
    switch (op) {
    case 0: Vcomm_Lock = 0; break;
    case 1: Vcomm_Lock |= 1; break;
    case 2: Vcomm_Lock &= ~1u; break;
    case 3: Vcomm_Lock |= 2; break;
    case 4: Vcomm_Lock &= ~2u; break;
    default: break;
    }
    if (before != 0 && Vcomm_Lock == 0)
        ++Vcomm_Idle;
}

void Vcomm_ModeSet(int force, int32_t host, int32_t mode, uint8_t connect_id)
{
    // The channel is taken when it is free, or when forced and only bit 0 is held; taking it sets
    // the lock to 1. Callers check Routed afterwards, because a refused request changes nothing.
    if (Vcomm_Lock == 0 || (force && (Vcomm_Lock & ~1u) == 0)) {
        Vcomm_Host = host;
        Vcomm_Mode = mode;
        Vcomm_ConnectId = connect_id;
        Vcomm_Lock = 1;
    }
}

// Claims the free channel for the serial host: local when id is this node's own (SR 29), otherwise
// forwarded to node id. Returns 0 when the channel is locked.
int Cmd_Request(uint8_t id)
{
    if (Vcomm_Lock != 0)
        return 0;
    Vcomm_ModeSet(0, HOST_SERIAL, id == SR(29) ? VMODE_LOCAL : VMODE_FORWARD, id);
    CmdRun = 255;
    CmdHost = HOST_SERIAL;
    CmdBuf.state = 0;
    return 1;
}

// Zeroes the mailbox's header, its port request and each channel's request, ack and result, so no
// request is pending.
void Dpram_Init()
{
    std::memset(dpram.header, 0, sizeof dpram.header);
    dpram.header[0] ^= 1;  // the mailbox's own toggle: requesters see a fresh mailbox
    dpram.port_request = dpram.port_ack = dpram.port_node = dpram.port_result = 0;
    for (DpramChannel* c : {&dpram.logger, &dpram.email, &dpram.dbglog}) {
        c->request = c->ack = 0;
        c->result = 0;
    }
    std::memset(&dpram.file, 0, sizeof dpram.file);
}

// A request is pending while its counter differs from the ack. The service releases a talk
// override on the programming port, reports 0 only when the port was overridden and TalkOpened
// then returns 0 (2 otherwise), and copies the request into the ack so it runs once.
void Dpram_Service()
{
    if (dpram.port_request == dpram.port_ack)
        return;
    int port = static_cast<int>(ProgrammingPort);
    bool taken = Talk_Override(port) != 0;
    if (taken)
        Talk_Release(port);
    dpram.port_result = taken && TalkOpened(port) == 0 ? 0 : 2;
    dpram.port_ack = dpram.port_request;
}

// 0 restarts the board, 1 reopens the programming port with tvcan_mode; any other value does
// nothing.
void Cmd_PortInit(uint8_t protocol)
{
    if (protocol == 0)
        SYS_WarmReset();
    if (protocol == 1)
        ProgPort().Open(static_cast<int>(ProgrammingPort), tvcan_mode);
}

// 0 marks a download as started; 1 ends a started one, clears SR 2 and SR 3 and, unless the PLC is
// in run mode, returns SaveProgram's result. Any other call returns 0.
int CmdPanel(int n)
{
    if (n == 0) {
        Cmd_Downloading = 1;
        return 0;
    }
    if (n != 1 || !Cmd_Downloading)
        return 0;
    Cmd_Downloading = 0;
    SR_Put(2, 0);
    SR_Put(3, 0);
    return SR(5) != MODE_RUN ? SaveProgram() : 0;
}

// Applies a downloaded network or I/O configuration once, then clears the mark so a second call
// does nothing.
void NetIoConfig()
{
    if (!CmdNetIoConfigUpdated)
        return;
    NetConfig();
    IoConfig(0);
    CmdNetIoConfigUpdated = 0;
}

// ---- memory types of download, upload and verify -------------------------------------------

namespace {

// A 32-bit word of a block header, kept natively in the stored blocks and little-endian in the
// identity image.
struct WordRef {
    // The native pointer wins over the little-endian one; with both null, Get returns 0 and Set
    // does nothing.
    uint32_t* native = nullptr;
    uint8_t* le = nullptr;
    uint32_t Get() const { return native ? *native : le ? GetLe32(le) : 0; }
    void Set(uint32_t v) const
    {
        if (native)
            *native = v;
        else if (le)
            PutLe32(le, v);
    }
};

// Where a memory type lives and where its CRC and size are kept: in a block header (check, size),
// in registers (crc_sr, size_sr), or both. capacity bounds every write and read, and erase asks
// for the block to be erased before a download.
struct MemoryTypeInfo {
    uint8_t* data;
    uint32_t capacity;
    WordRef check, size;   // block header, or none when the CRC and size live in registers
    uint16_t crc_sr;       // CRC mirror (or the CRC itself for register-held types), 0 none
    uint16_t size_sr;      // size mirror, first of two registers, 0 none
    bool erase;
};

// CRC of Cmd_SS_Info, worked out each time a header upload of type 17 is asked for; the size is
// its fixed length.
uint16_t g_ss_check = 0;
uint32_t g_ss_size = sizeof Cmd_SS_Info;

// Row of a stored block: its data, capacity and header words, plus the register numbers given.
template <uint32_t C>
MemoryTypeInfo Block(NvBlock<C>& b, uint16_t crc_sr, uint16_t size_sr, bool erase)
{
    return {b.data, NvBlock<C>::capacity, {&b.check, nullptr}, {&b.size, nullptr}, crc_sr, size_sr, erase};
}

// The row of a memory type; data null when the type does not exist.
MemoryTypeInfo FileInfo(uint32_t type)
{
    // Types 2 and 4 keep their CRC and size in registers only; type 17 has no CRC source of its
    // own; type 19's header is the first 8 bytes of tinyImage, with the data following. Unlisted
    // types give data null.
    switch (type) {
    case 0: return Block(ladder_bl, 23, 11, true);
    case 2: return {Region_Bytes(REG_F), 256, {}, {}, 25, 15, false};
    case 4: return {plc_reg + PLC_SECURITY_OFFSET, 80, {}, {}, 28, 21, false};
    case 5: return Block(io_config_bl, 26, 17, true);
    case 6: return Block(net_config_bl, 27, 19, false);
    case 17: return {Cmd_SS_Info, sizeof Cmd_SS_Info, {}, {&g_ss_size, nullptr}, 0, 0, false};
    case 19: return {tinyImage + 8, 116, {nullptr, tinyImage}, {nullptr, tinyImage + 4}, 0, 0, false};
    case 20: return Block(promgr_table_bl, 130, 123, true);
    case 21: return Block(sms_table_bl, 147, 143, true);
    case 22: return Block(datalog_table, 0, 0, false);
    case 26: return Block(ladder_olp, 0, 0, true);
    case 33: return Block(mqtt_tbl, 0, 0, true);
    default: return {};
    }
}

// Also used by verify: types 3 and 17 and types without a row are refused.
bool RefusedForDownload(uint32_t type) { return type == 3 || type == 17 || type > 33 || !FileInfo(type).data; }

// An erased header reads 0xFFFFFFFF, which the capacity clamp turns into the whole block.
uint32_t StoredSize(const MemoryTypeInfo& m)
{
    uint32_t size = m.size.native || m.size.le ? m.size.Get() : SR_Dword(m.size_sr);
    return std::min(size, m.capacity);
}

// Progress of the one running transfer; download, verify, upload, reset_plc (its time base) and
// ForwardStep (bytes of the last packet) share it because only one command runs at a time.
struct Transfer {
    uint32_t type = 0;
    uint32_t position = 0;
    uint32_t count = 0;
    uint32_t last_sent = 0;    // bytes in the last packet sent (upload)
    uint16_t ack_time = 0;     // time base of the acknowledgement (upload)
    const uint8_t* source = nullptr;
    uint32_t source_size = 0;
} g_xfer;

// Holds the 8-byte header answer: CRC then size, each little-endian.
uint8_t g_upload_buf[128];

// Sends from the current position and records the size without advancing, so a bad-sum answer
// resends the same bytes. Example: 150 bytes with CmdDataMax 64 send 64, 64, 22 and then an empty
// packet that ends the upload.
void SendUploadPacket()
{
    uint32_t n = std::min<uint32_t>(CmdDataMax, g_xfer.source_size - g_xfer.position);
    g_xfer.last_sent = n;
    put_packet(CMD_DATA, static_cast<uint16_t>(n), g_xfer.source + g_xfer.position);
    CmdBuf.timeout = PacketTimeout();
    StartPacketTimer();
}

// The upload steps shared by memory upload and global-data reads: a pause after the first
// acknowledgement, then packets each answered by the host, ending with an empty packet.
void UploadStep()
{
    // Step 1 waits 2500 counter ticks after the acknowledgement; the 16-bit subtraction survives a
    // counter wrap, so ack_time 65000 and now 1964 give exactly 2500.
    if (CmdMode == 1) {
        if (static_cast<uint16_t>(static_cast<uint16_t>(FPGA_GetFrt()) - g_xfer.ack_time) < 2500)
            return;
        SendUploadPacket();
        CmdMode = 2;
        return;
    }
    if (!chkbyte())
        return;
    uint8_t b = static_cast<uint8_t>(getbyte());
    // Bad sum resends, ack advances or ends after the empty packet, refusal ends, and any other
    // byte flushes the input and ends.
    if (b == CMD_BAD_SUM) {
        SendUploadPacket();
    } else if (b == CMD_ACK) {
        if (Vcomm_Mode != VMODE_SERVE && Timer_Status(CmdBaudTimer) == 3)
            Timer_Start(CmdBaudTimer, 0);
        if (g_xfer.last_sent == 0) {
            Done();
            return;
        }
        g_xfer.position += g_xfer.last_sent;
        SendUploadPacket();
    } else if (b == CMD_REFUSED) {
        Done();
    } else {
        flushbyte();
        Done();
    }
}

// Acknowledges the request first, then records the time of that acknowledgement for UploadStep's
// pause.
void StartUpload(const uint8_t* source, uint32_t size)
{
    g_xfer.source = source;
    g_xfer.source_size = size;
    g_xfer.position = 0;
    Reply(CMD_ACK);
    FPGA_GetFrt();
    g_xfer.ack_time = static_cast<uint16_t>(fpga_port);
    CmdMode = 1;
}

// Closes a download: CRC16 over the received bytes goes into the low half of the header check word
// (the high half kept) and into the CRC register, and the count into the size. Each type then gets
// its follow-up. The download is ended with CmdPanel(1) only while the host holds no comm lock;
// otherwise set_comm_lock ends it at the unlock.
void EndOfBlock()
{
    MemoryTypeInfo m = FileInfo(g_xfer.type);
    uint16_t crc = crc16(m.data, g_xfer.count);
    if (m.check.native || m.check.le) {
        m.check.Set((m.check.Get() & 0xFFFF0000u) | crc);
        m.size.Set(g_xfer.count);
    }
    if (m.crc_sr)
        SR_Put(m.crc_sr, crc);
    if (m.size_sr)
        SR_PutDword(m.size_sr, g_xfer.count);
    switch (g_xfer.type) {
    case 0:
        SR_Put(4, SR(4) & ~(SR4_STORED_INVALID | SR4_PROGRAM_FAULT));
        nv_get_features();
        break;
    case 2:
        // Copies the forced-I/O image, never more than io_force holds.
        std::memcpy(io_force, Region_Bytes(REG_F), std::min<uint32_t>(g_xfer.count, sizeof io_force));
        break;
    case 4:
        Etn_UpdateSecurity();
        break;
    case 5:
        CmdNetIoConfigUpdated = 1;
        // A new I/O configuration clears the network configuration's CRC and size registers and
        // its block header.
        SR_Put(27, 0);
        SR_PutDword(19, 0);
        net_config_bl.check = 0;
        net_config_bl.size = 0;
        break;
    case 6:
        CmdNetIoConfigUpdated = 1;
        NetIoConfig();
        break;
    case 19:
        SaveAndSetMACID();
        break;
    default:
        break;
    }
    if (!(Vcomm_Lock & 2))
        CmdPanel(1);
    Finish(CMD_ACK);
}

// ---- command handlers --------------------------------------------------------------------------

void do_default() { Refuse(); }

// Refuses even a broadcast, unlike Refuse.
void dummy_cmd()
{
    Finish(CMD_REFUSED);
}

// Reports 3 while online programming is active, the PLC mode from SR 5 otherwise.
void get_mode()
{
    FinishData(OLPMode ? 3 : static_cast<uint8_t>(SR(5)));
}

// data[0] is the node and data[1] the mode. Switching to run while a download is open saves the
// program first; run-with-change enters online programming instead of changing the PLC mode.
void set_mode()
{
    if (DataLen() < 2) {
        Refuse();
        return;
    }
    uint8_t mode = CmdBuf.data[1];
    if (Cmd_Downloading && mode == MODE_RUN)
        SaveProgram();
    OLPMode = 0;
    if (mode == MODE_RUN_CHANGE) {
        SR_Put(193, 0);
        OLPMode = 1;
    } else {
        SetPlcMode(mode);
    }
    AckUnlessBroadcast();
    Done();
}

// The first pass validates the type, erases the block and acknowledges; each later pass takes one
// data packet, stores it at the position and acknowledges, and an empty packet closes the block.
// Type 0 while online programming loads the online program (type 26).
void download_memory()
{
    if (CmdMode == 0) {
        uint32_t type = DataLen() < 2 ? 0 : CmdBuf.data[1];
        CmdGrfxType = type >= 7 && type <= 11;
        if (type == 0 && OLPMode)
            type = 26;
        if (RefusedForDownload(type)) {
            Refuse();
            return;
        }
        // Forced I/O, online programming and some IEC runtime cases are not marked as a download,
        // so neither a timeout nor an unlock saves the program for them.
        bool unmarked = type == 2 || OLPMode ||
                        (ValtrixRuntime && (!valtrix_variables_enumerateded || type == 26));
        if (!unmarked)
            CmdPanel(0);
        g_xfer = {};
        g_xfer.type = type;
        MemoryTypeInfo m = FileInfo(type);
        if (m.erase) {
            // The header reads all ones until EndOfBlock writes it, so an interrupted download
            // does not look valid.
            m.check.Set(0xFFFFFFFF);
            m.size.Set(0xFFFFFFFF);
            SYS_BlockErase(m.data, 1016);
        }
        if (m.data == ladder_bl.data)
            Logic_ProgramChanged();
        Reply(CMD_ACK);
        StartPacketTimer();
        CmdMode = 1;
        return;
    }
    if (!get_packet() || CmdBuf.command != CMD_DATA)
        return;
    uint32_t n = CmdBuf.length;
    if (n == 0) {
        EndOfBlock();
        return;
    }
    // A packet that would pass the block's capacity, or that is longer than the receive buffer
    // kept, is refused: nothing is written outside the block.
    MemoryTypeInfo m = FileInfo(g_xfer.type);
    if (n > CMD_BUF_DATA || g_xfer.position + n > m.capacity) {
        Finish(CMD_REFUSED);
        return;
    }
    std::memcpy(m.data + g_xfer.position, CmdBuf.data, n);
    if (m.data == ladder_bl.data)
        Logic_ProgramChanged();
    // After an odd-length packet the next byte is set to 0xFF; the next packet overwrites it.
    // Example: 5 bytes at position 0 set byte 5.
    if ((n & 1) && g_xfer.position + n < m.capacity)
        m.data[g_xfer.position + n] = 0xFF;
    g_xfer.position += n;
    g_xfer.count += n;
    Reply(CMD_ACK);
    StartPacketTimer();
}

// data[1] is the type and a nonzero data[2] asks for the 8-byte header (CRC, size) instead of the
// data; later passes run UploadStep.
void upload_memory()
{
    if (CmdMode != 0) {
        UploadStep();
        return;
    }
    uint32_t type = DataLen() < 2 ? 0 : CmdBuf.data[1];
    bool header = DataLen() >= 3 && CmdBuf.data[2];
    MemoryTypeInfo m = FileInfo(type);
    if (type > 33 || !m.data) {
        Refuse();
        return;
    }
    if (type == 17)
        g_ss_check = crc16(Cmd_SS_Info, sizeof Cmd_SS_Info);
    if (header) {
        // The CRC comes from the block header, else from g_ss_check for type 17, else from the CRC
        // register.
        uint32_t check = m.check.native || m.check.le ? m.check.Get() : type == 17 ? g_ss_check : SR(m.crc_sr);
        uint32_t size = m.size.native || m.size.le ? m.size.Get() : SR_Dword(m.size_sr);
        PutLe32(g_upload_buf, check);
        PutLe32(g_upload_buf + 4, size);
        StartUpload(g_upload_buf, 8);
    } else {
        StartUpload(m.data, StoredSize(m));
    }
}

// Like a download without writing: each packet is compared with the stored bytes at the position.
// A difference or an overrun refuses and ends; an empty packet acknowledges and ends. CmdPanel(1)
// first closes any open download.
void verify_memory()
{
    if (CmdMode == 0) {
        uint32_t type = DataLen() < 2 ? 0 : CmdBuf.data[1];
        if (RefusedForDownload(type)) {
            Refuse();
            return;
        }
        CmdPanel(1);
        g_xfer = {};
        g_xfer.type = type;
        Reply(CMD_ACK);
        StartPacketTimer();
        CmdMode = 2;
        return;
    }
    if (!get_packet() || CmdBuf.command != CMD_DATA)
        return;
    uint32_t n = CmdBuf.length;
    if (n == 0) {
        Finish(CMD_ACK);
        return;
    }
    MemoryTypeInfo m = FileInfo(g_xfer.type);
    bool same = n <= CMD_BUF_DATA && g_xfer.position + n <= m.capacity &&
                std::memcmp(m.data + g_xfer.position, CmdBuf.data, n) == 0;
    if (!same) {
        Finish(CMD_REFUSED);
        return;
    }
    g_xfer.position += n;
    Reply(CMD_ACK);
    StartPacketTimer();
}

// Products below 255 get three bytes: product, version / 100, version % 100. Otherwise the first
// byte is 255 and the product follows as two little-endian bytes. Example: version 312 gives 3 and
// 12.
void get_version()
{
    uint16_t product = SR(37), version = SR(38);
    uint8_t v[5] = {static_cast<uint8_t>(product), static_cast<uint8_t>(version / 100),
                    static_cast<uint8_t>(version % 100), static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8)};
    if (product < 255) {
        put_packet(CMD_DATA, 3, v);
    } else {
        v[0] = 255;
        put_packet(CMD_DATA, 5, v);
    }
    Done();
}

void get_local_id()
{
    FinishData(static_cast<uint8_t>(SR(29)));
}

// Only ids 1 to 253 that differ from the current one are stored; any other id is still
// acknowledged. A local channel takes the new id at once.
void set_local_id()
{
    uint8_t id = DataLen() ? CmdBuf.data[0] : 0;
    if (id >= 1 && id <= 253 && id != SR(29)) {
        if (Vcomm_Mode == VMODE_LOCAL)
            Vcomm_ModeSet(1, Vcomm_Host, VMODE_LOCAL, id);
        uint8_t v[2] = {id, 0};
        PlcReg_Set(SR_Ref(29), v, 16);
    }
    Finish(CMD_ACK);
}

// Room for 32 words, the larger node entry.
uint8_t g_global_buf[64];

// data[1] must be 1; kind 0 reads the 4 digital words, kind 1 the 32 analog ones. count and index
// default to 1 and 0. Example: kind 1, index 30, count 3 reaches word 33 and is refused.
void get_global_data()
{
    if (CmdMode != 0) {
        UploadStep();
        return;
    }
    uint32_t len = DataLen();
    if (len < 2 || CmdBuf.data[1] != 1) {
        Refuse();
        return;
    }
    uint32_t node = CmdBuf.data[0];
    uint32_t kind = len < 3 ? 0 : CmdBuf.data[2];
    uint32_t count = len <= 3 ? 1 : CmdBuf.data[3];
    uint32_t index = len <= 4 ? 0 : CmdBuf.data[4];
    uint32_t words = kind == 0 ? 4 : 32;
    // Only words inside the node's entry can be read.
    if (node >= NET_NODES || kind > 1 || index + count > words) {
        Refuse();
        return;
    }
    const uint16_t* src = kind == 0 ? Net_Data[node].dig : Net_Data[node].ana;
    for (uint32_t i = 0; i < count; ++i)
        PutLe16(g_global_buf + 2 * i, src[index + i]);
    StartUpload(g_global_buf, 2 * count);
}

// data[0] node, data[1..2] the value, data[3] analog, data[4] index; the value is stored here and,
// when S 2 is set, also put on the network.
void set_global_data()
{
    uint32_t len = DataLen();
    if (len < 3) {
        Refuse();
        return;
    }
    uint32_t node = CmdBuf.data[0];
    uint16_t value = GetLe16(CmdBuf.data + 1);
    bool analog = len >= 4 && CmdBuf.data[3] != 0;
    uint32_t index = len >= 5 ? CmdBuf.data[4] : 0;
    if (node >= NET_NODES || index >= (analog ? 32u : 4u)) {
        Refuse();
        return;
    }
    (analog ? Net_Data[node].ana : Net_Data[node].dig)[index] = value;
    if (S_Get(2)) {
        if (analog)
            Net_PutAQG(static_cast<int>(node), static_cast<int>(index), &value, 1);
        else
            Net_PutQG(static_cast<int>(node), static_cast<int>(index), &value, 1);
    }
    Finish(CMD_ACK);
}

// Only acknowledges; a broadcast gets no answer.
void protect_nvram()
{
    AckUnlessBroadcast();
    Done();
}

// The first pass acknowledges and records the time; later passes restart the board 1000 counter
// ticks after it.
void reset_plc()
{
    if (CmdMode == 0) {
        Reply(CMD_ACK);
        g_xfer.ack_time = static_cast<uint16_t>(FPGA_GetFrt());
        CmdMode = 1;
        return;
    }
    // The acknowledgement leaves the port before the board goes down.
    if (static_cast<uint16_t>(static_cast<uint16_t>(FPGA_GetFrt()) - g_xfer.ack_time) >= 1000)
        SYS_WarmReset();
}

// Register reference of commands 22 and 24 and where the value after it starts; false when the
// packet is too short to hold them.
bool DecodeReference(uint32_t& ref, uint32_t& value_at)
{
    uint32_t len = DataLen();
    if (len < 4)
        return false;
    uint16_t r = GetLe16(CmdBuf.data + 2);
    if (r == 1776 || r == 1777) {
        if (len < 6)
            return false;
        ref = GetLe16(CmdBuf.data + 4) + (r == 1776 ? 0x10000u : 0x20000u);
        value_at = 6;
    } else if (r == 0) {
        if (len < 8)
            return false;
        ref = GetLe32(CmdBuf.data + 4);
        value_at = 8;
    } else {
        ref = r;
        value_at = 4;
    }
    return true;
}

// The reference 0xC0000000 asks for the IEC retained variables, and only while the runtime's
// variables are enumerated.
bool IecRetainRequest(uint32_t ref)
{
    return ValtrixRuntime && valtrix_variables_enumerateded && ref == 0xC0000000u;
}

// The reference of commands 22 and 24; false when the command was answered here: a packet too
// short for it, or the request to store or load the IEC retained variables (`iec`).
bool TakeReference(uint32_t& ref, uint32_t& at, void (*iec)())
{
    if (!DecodeReference(ref, at)) {
        Finish(CMD_BAD_SUM);
        return false;
    }
    if (IecRetainRequest(ref)) {
        Reply(CMD_ACK);
        iec();
        Done();
        return false;
    }
    return true;
}

// data[1] is the width in bits: 1 reads a single bit through PlcReg_Get, others copy width / 8
// bytes from the register, so 16 gives 2 bytes. An unknown reference answers CMD_BAD_SUM. SR 5
// reads 3 during online programming, as get_mode does.
void get_plc_reg()
{
    uint32_t ref = 0, at = 0;
    uint32_t width = DataLen() >= 2 ? CmdBuf.data[1] : 0;
    if (!TakeReference(ref, at, t5_reg_store_backup))
        return;
    uint8_t value[32] = {};
    uint8_t* p = PlcReg_Ptr(ref, width);
    if (!p) {
        Finish(CMD_BAD_SUM);
        return;
    }
    uint32_t n = width == 1 ? 1 : width / 8;
    if (width == 1)
        PlcReg_Get(value, ref, 1);
    else
        std::memcpy(value, p, n);
    if (ref == SR_Ref(5) && OLPMode) {
        value[0] = 3;
        if (n > 1)
            value[1] = 0;
    }
    put_packet(CMD_DATA, static_cast<uint16_t>(n), value);
    Done();
}

// buffer[0] holds a length and the bytes after it the packet data; the reply is whatever length
// and bytes the buffer holds after IoCal. An out-of-range request (data[1] above 2 or no data[1])
// answers the single byte 0x40.
void cal_module()
{
    static uint8_t buffer[CMD_BUF_DATA + 1];
    uint32_t len = DataLen();
    buffer[0] = static_cast<uint8_t>(std::min<uint32_t>(len, 255));
    std::memcpy(buffer + 1, CmdBuf.data, buffer[0]);
    if (len < 2 || CmdBuf.data[1] > 2) {
        buffer[0] = 1;
        buffer[1] = 0x40;
    } else {
        IoCal(buffer);
    }
    put_packet(CMD_DATA, buffer[0], buffer + 1);
    Done();
}

// Width 0 clears the registers whatever the reference. A value shorter than the width answers
// CMD_BAD_SUM. Otherwise the answer gives PlcReg_Set's result, except for SR 34 and SR 30, which
// are acknowledged before the write.
void set_plc_reg()
{
    uint32_t ref = 0, at = 0;
    uint32_t width = DataLen() >= 2 ? CmdBuf.data[1] : 0;
    if (!TakeReference(ref, at, t5_reg_load_backup))
        return;
    // The write may reopen the programming port or restart the network: acknowledge first.
    bool early = ref == SR_Ref(34) || ref == SR_Ref(30);
    if (width == 0) {
        PlcRegClear();
        Finish(CMD_ACK);
        return;
    }
    uint32_t n = width == 1 ? 1 : width / 8;
    if (at + n > DataLen()) {
        Finish(CMD_BAD_SUM);
        return;
    }
    if (early)
        Reply(CMD_ACK);
    int ok = PlcReg_Set(ref, CmdBuf.data + at, width);
    if (!early)
        Reply(ok ? CMD_ACK : CMD_BAD_SUM);
    Done();
}

// data[1] 1 sets and 0 clears the host's lock bit; other values leave it. Values of 500 and above
// set SR 136 from data[2..3] (and SR 137 too when the packet has exactly 4 bytes) and SR 137 from
// data[4..5] in a 6-byte packet. Example: 6000 and 800 in a 6-byte packet give SR 136 = 6000 and
// SR 137 = 800.
void do_comm_lock()
{
    uint32_t len = DataLen();
    uint8_t lock = len >= 2 ? CmdBuf.data[1] : 2;
    if (lock == 1)
        Vcomm_LockSet(3);
    else if (lock == 0)
        Vcomm_LockSet(4);
    if (len >= 4 && GetLe16(CmdBuf.data + 2) >= 500) {
        SR_Put(136, GetLe16(CmdBuf.data + 2));
        if (len == 4)
            SR_Put(137, GetLe16(CmdBuf.data + 2));
    }
    if (Vcomm_Mode != VMODE_SERVE && Timer_Status(CmdBaudTimer) == 3)
        Timer_Start(CmdBaudTimer, LongTimeout());
    if (len == 6 && GetLe16(CmdBuf.data + 4) >= 500)
        SR_Put(137, GetLe16(CmdBuf.data + 4));
}

// An unlock applies any pending configuration before the acknowledgement and closes an open
// download after it.
void set_comm_lock()
{
    bool unlock = DataLen() >= 2 && CmdBuf.data[1] == 0;
    if (unlock)
        NetIoConfig();
    do_comm_lock();
    Reply(CMD_ACK);
    if (unlock)
        CmdPanel(1);
    Done();
}

// Reports the open mode's rate byte, or tvcan_mode's when the port is not open.
void get_baud_rate()
{
    const SerialPortMode* mode = ProgPort().OpenMode;
    FinishData(mode ? mode->baud : tvcan_mode[0]);
}

// Two phases: the first pass acknowledges at the old rate; later passes wait until the transmitter
// is empty, so the acknowledgement is not cut off, then reopen the port with data[1] as the rate
// byte. The baud timer is stopped when the rate equals tvcan_mode's or byte 5's low nibble differs
// from it, and started with the long timeout otherwise.
void set_baud_rate()
{
    if (DataLen() < 2) {
        Refuse();
        return;
    }
    if (CmdMode == 0) {
        Reply(CMD_ACK);  // at the old rate
        CmdMode = 1;
        if (CmdHost == HOST_USB) {
            Done();
            return;
        }
    }
    int port = static_cast<int>(ProgrammingPort);
    VcommDriver& d = ProgPort();
    if (!d.EmptyTx(port))
        return;
    uint8_t mode[6];
    std::memcpy(mode, d.OpenMode ? d.OpenMode->bytes() : tvcan_mode, 6);
    mode[0] = CmdBuf.data[1];
    d.Open(port, mode);
    if ((mode[5] & 0x0F) != (tvcan_mode[5] & 0x0F) || mode[0] == tvcan_mode[0])
        Timer_Stop(CmdBaudTimer);
    else
        Timer_Start(CmdBaudTimer, LongTimeout());
    Done();
}

// data[1..2] is the packet size. Only the serial host may ask, for 64 to 1024. The acknowledgement
// goes out before the flag is set, and 64 keeps the short form.
void cmd_negotiation()
{
    uint16_t size = DataLen() >= 3 ? GetLe16(CmdBuf.data + 1) : 0;
    if (CmdHost == HOST_SERIAL && size >= 64 && size <= 1024) {
        CmdDataMax = size;
        Reply(CMD_ACK);  // still in the short form
        NegotiationFlag = size != 64;
    } else {
        Reply(CMD_REFUSED);
    }
    Done();
}

// Hands a serial, USB or Ethernet host over to the IEC runtime. On serial the port's protocol
// nibble becomes 6, and USB is no longer polled here.
void t5_debug_switch()
{
    const bool serial = CmdHost == HOST_SERIAL || CmdHost == HOST_USB;
    // The runtime's serial link needs the place a TCP tool client may hold: busy until it leaves.
    if (serial && !T5_CanConnectSerial()) {
        Reply(CMD_BUSY);
        Done();
        return;
    }
    Reply(CMD_ACK);
    if (serial) {
        Timer_Stop(CmdBaudTimer);
        SerialPortMode* mode = ProgPort().OpenMode;
        if (CmdHost == HOST_SERIAL && mode)
            mode->protocol = static_cast<uint8_t>((mode->protocol & 0xF0) | 6);
        is_t5protocol = 1;
        T5_Connect_Serial();
    } else if (CmdHost == HOST_ETHERNET) {
        T5_Connect_Ethernet();
    }
    Done();
}

// The first pass NUL-terminates the text after the node byte in place, so the packet must be
// shorter than the buffer, and starts parsing; a result other than -1 refuses. Later passes poll
// until the result is not -1, then reply with the code, plus the 32-bit value for code 619.
void parse_fxp_cmd()
{
    if (CmdMode == 0) {
        // The text must fit the receive buffer with its end mark, and the command's own buffer.
        const uint32_t len = DataLen();
        if (len < 1 || CmdBuf.length >= CMD_BUF_DATA || len - 1 > FXP_TEXT_MAX) {
            Refuse();
            return;
        }
        CmdBuf.data[len] = 0;
        if (Fxp_DoParseCommand(reinterpret_cast<const char*>(CmdBuf.data + 1), nullptr) != -1) {
            Refuse();
            return;
        }
        CmdMode = 1;
        return;
    }
    int32_t value = 0;
    const int code = Fxp_DoParseCommand(nullptr, &value);
    if (code == -1)
        return;
    uint8_t reply[6];
    PutLe16(reply, static_cast<uint16_t>(code));
    PutLe32(reply + 2, static_cast<uint32_t>(value));
    put_packet(CMD_DATA, code == 619 ? 6 : 2, reply);
    Done();
}

// The data after the node byte goes to the FXP writer; -1 keeps the command running and it is
// retried next pass; 651 acknowledges, any other result refuses.
void write_fxp_data()
{
    const uint32_t len = DataLen();
    if (CmdBuf.length > CMD_BUF_DATA) {
        Refuse();
        return;
    }
    const int r = Fxp_DoWriteData(CmdBuf.data + 1, len ? len - 1 : 0);
    if (r == -1)
        return;
    Reply(r == 651 ? CMD_ACK : CMD_REFUSED);
    Done();
}

// Reads up to CmdDataMax bytes, never more than the buffer; -1 retries next pass and any result
// but 651 refuses.
void read_fxp_data()
{
    static uint8_t buffer[CMD_BUF_DATA];
    uint32_t count = 0;
    const int r = Fxp_DoReadData(buffer, std::min<uint32_t>(CmdDataMax, sizeof buffer), &count);
    if (r == -1)
        return;
    if (r != 651) {
        Refuse();
        return;
    }
    put_packet(CMD_DATA, static_cast<uint16_t>(count), buffer);
    Done();
}

// data[1] index, data[2..3] key; a short packet or an unknown entry is refused.
void cmd_datagram_delete()
{
    uint32_t len = DataLen();
    uint8_t r = len >= 4 ? Datagram_Delete(CmdBuf.data[1], GetLe16(CmdBuf.data + 2)) : 255;
    Reply(r == 255 ? CMD_REFUSED : CMD_ACK);
    Done();
}

// data[1] is the life and the words from data[4] on are the addresses; the reply is the new index
// or 255.
void cmd_datagram_create()
{
    uint32_t len = DataLen();
    uint8_t r = len >= 4 ? Datagram_Create(CmdBuf.data[1], GetLe16(CmdBuf.data + 2), CmdBuf.data + 4, (len - 4) / 2)
                         : 255;
    FinishData(r);
}

void cmd_datagram_write()
{
    uint32_t len = DataLen();
    uint8_t r = len >= 4 ? Datagram_Write(CmdBuf.data[1], GetLe16(CmdBuf.data + 2), CmdBuf.data + 4, (len - 4) / 2)
                         : 255;
    Reply(r == 255 ? CMD_REFUSED : CMD_ACK);
    Done();
}

// 60 bytes hold the 30 words a datagram can have; the reply carries two bytes per word.
void cmd_datagram_read()
{
    uint8_t buf[60];
    uint32_t len = DataLen();
    uint8_t r = len >= 4 ? Datagram_Read(CmdBuf.data[1], GetLe16(CmdBuf.data + 2), buf) : 255;
    if (r == 255)
        Reply(CMD_REFUSED);
    else
        put_packet(CMD_DATA, static_cast<uint16_t>(2 * r), buf);
    Done();
}

}  // namespace

// Row n handles command code n; NewCommand maps codes above 38 to row 0, which refuses. The second
// column is the forwarding kind ForwardStep switches on: 0 write, 1 read, 2 download (also
// verify), 3 upload (also global-data reads).
const CmdInfoEntry CmdInfo[CMD_COUNT] = {
    {do_default, 0, 0, 0},       {get_mode, 1, 0, 0},         {set_mode, 0, 0, 1},
    {verify_memory, 2, 0, 0},    {download_memory, 2, 0, 0},  {upload_memory, 3, 0, 0},
    {do_default, 1, 0, 0},       {do_default, 1, 0, 0},       {get_version, 1, 0, 0},
    {get_local_id, 1, 1, 0},     {set_local_id, 0, 1, 0},     {get_global_data, 3, 1, 0},
    {set_global_data, 0, 1, 0},  {do_default, 1, 0, 0},       {do_default, 0, 0, 0},
    {do_default, 1, 0, 0},       {do_default, 1, 0, 0},       {do_default, 1, 0, 0},
    {do_default, 1, 0, 0},       {protect_nvram, 0, 0, 1},    {reset_plc, 0, 0, 0},
    {do_default, 0, 0, 0},       {get_plc_reg, 1, 0, 0},      {cal_module, 1, 0, 0},
    {set_plc_reg, 0, 0, 1},      {set_comm_lock, 0, 0, 0},    {get_baud_rate, 1, 0, 0},
    {set_baud_rate, 0, 0, 0},    {parse_fxp_cmd, 1, 0, 0},    {write_fxp_data, 0, 0, 0},
    {read_fxp_data, 1, 0, 0},    {cmd_datagram_delete, 0, 0, 0}, {cmd_datagram_create, 1, 0, 0},
    {cmd_datagram_write, 0, 0, 0}, {cmd_datagram_read, 1, 0, 0}, {cmd_negotiation, 0, 0, 0},
    {dummy_cmd, 0, 0, 0},        {dummy_cmd, 0, 0, 0},        {t5_debug_switch, 0, 0, 0},
};

// ---- forwarding to another node --------------------------------------------------------------

namespace {

// put_packet sends it to the network because the direction is set first.
void SendToNode()
{
    CmdHostToPlc = 1;
    put_packet(CmdBuf.command, std::min<uint16_t>(CmdBuf.length, CMD_BUF_DATA), CmdBuf.data);
}

// A byte from the node, passed on to the host; -1 when none is waiting.
int NodeByteToHost()
{
    CmdHostToPlc = 0;
    if (!chkbyte())
        return -1;
    uint8_t b = static_cast<uint8_t>(getbyte());
    putchar_host(b);
    return b;
}

void Restart(uint16_t timeout)
{
    CmdBuf.timeout = timeout;
    StartPacketTimer();
}

// One pass of relaying a command to another node, by the row's forwarding kind. A write sends the
// packet and relays the one-byte answer (a broadcast does not wait for it). A read relays the
// node's packet or byte to the host. A download relays host packets to the node and its answers
// back. An upload relays node packets to the host and the host's answers back. Each step restarts
// the packet timer, so a silent side ends the command through Cmd_Check.
void ForwardStep()
{
    const uint16_t type = CmdInfo[CmdRun].forward;
    const bool download = CmdRun == 4;
    switch (type) {
    case 0:  // write
        if (CmdMode == 0) {
            cmd_net.flush_rx();
            SendToNode();
            if (CmdGlobal) {
                Done();
                return;
            }
            Restart(PacketTimeout());
            CmdMode = 1;
        } else {
            int b = NodeByteToHost();
            if (b < 0)
                return;
            // A comm lock acknowledged by the node is applied here as well.
            if (b == CMD_ACK && CmdRun == 25)
                do_comm_lock();
            Timer_Stop(CmdBuf.timer);
            Done();
        }
        return;
    case 1:  // read
        if (CmdMode == 0) {
            cmd_net.flush_rx();
            SendToNode();
            CmdHostToPlc = 0;
            CmdBuf.reply_only = 1;
            Restart(PacketTimeout());
            CmdMode = 1;
        } else {
            CmdHostToPlc = 0;
            if (!get_packet())
                return;
            // While the reply-only flag is set only 0xFF starts a packet, so the command byte
            // tells a whole data packet from a one-byte answer. CmdHostToPlc stays 0: the reply
            // goes to the host, not back to the network.
            if (CmdBuf.command == CMD_DATA)
                put_packet(CMD_DATA, std::min<uint16_t>(CmdBuf.length, CMD_BUF_DATA), CmdBuf.data);
            else
                putchar_host(CmdBuf.command);
            CmdBuf.reply_only = 0;
            Done();
        }
        return;
    case 2:  // download
        switch (CmdMode) {
        case 0:
            cmd_net.flush_rx();
            SendToNode();
            Restart(download ? LongTimeout() : PacketTimeout());
            CmdMode = 1;
            return;
        case 1:
        case 3: {
            int b = NodeByteToHost();
            if (b < 0)
                return;
            CmdBuf.timeout = PacketTimeout();
            // Mode 3 means the last host packet was passed on; an answer to an empty one ends the
            // download.
            bool empty_passed = CmdMode == 3 && g_xfer.last_sent == 0;
            if (b == CMD_BUSY || b == CMD_REFUSED || empty_passed) {
                Timer_Stop(CmdBuf.timer);
                Done();
                return;
            }
            StartPacketTimer();
            CmdMode = 2;
            return;
        }
        default:
            CmdHostToPlc = 1;
            // get_packet reads the host here: the routed side is the host while sending to the node.
            {
                int32_t mode = Vcomm_Mode;
                Vcomm_Mode = VMODE_LOCAL;
                int got = get_packet();
                Vcomm_Mode = mode;
                if (!got || CmdBuf.command != CMD_DATA)
                    return;
            }
            g_xfer.last_sent = CmdBuf.length;
            SendToNode();
            // The node's answer to the empty packet that ends a download is waited for with the
            // long timeout.
            Restart(download && CmdBuf.length == 0 ? LongTimeout() : CmdBuf.timeout);
            CmdMode = 3;
            return;
        }
    default:  // upload
        switch (CmdMode) {
        case 0:
            cmd_net.flush_rx();
            SendToNode();
            Restart(PacketTimeout());
            CmdMode = 1;
            return;
        case 1: {
            int b = NodeByteToHost();
            if (b < 0)
                return;
            CmdHostToPlc = 0;
            CmdMode = 2;
            if (b == CMD_BUSY || b == CMD_REFUSED) {
                Timer_Stop(CmdBuf.timer);
                Done();
                return;
            }
            StartPacketTimer();
            return;
        }
        case 2:
            CmdHostToPlc = 0;
            if (!get_packet())
                return;
            g_xfer.last_sent = CmdBuf.length;
            {
                int32_t mode = Vcomm_Mode;
                Vcomm_Mode = VMODE_LOCAL;
                // Local mode for this call makes put_packet write to the host.
                put_packet(CMD_DATA, std::min<uint16_t>(CmdBuf.length, CMD_BUF_DATA), CmdBuf.data);
                Vcomm_Mode = mode;
            }
            StartPacketTimer();
            CmdMode = 3;
            return;
        default: {
            // Host answers are read directly, whatever the routing says.
            if (!chkchar())
                return;
            uint8_t b = static_cast<uint8_t>(getchar_host());
            cmd_net.put_tx(b);
            CmdMode = 2;
            if (b == CMD_REFUSED || g_xfer.last_sent == 0) {
                Timer_Stop(CmdBuf.timer);
                Done();
                return;
            }
            StartPacketTimer();
            return;
        }
        }
    }
}

// A broadcast runs here first even while forwarding, then is rearmed so the same command also goes
// to the network. Forwarding waits while SR 4 reports a duplicate id. When the command has ended,
// lock bit 0 is cleared and the hold timeout starts.
void Dispatch()
{
    bool forwarding = Vcomm_Mode == VMODE_FORWARD;
    if (CmdGlobal || !forwarding) {
        uint8_t code = CmdRun;
        CmdInfo[code].handler();
        if (forwarding && CmdGlobal) {
            CmdRun = code;
            CmdMode = 0;
        }
    }
    if (forwarding && CmdRun != 255) {
        // Forwarding waits while this node's id is found twice on the network.
        if (!(SR(4) & SR4_DUP_ID))
            ForwardStep();
    }
    if (CmdRun == 255) {
        Vcomm_LockSet(2);
        CmdBuf.timeout = HoldTimeout();
        StartPacketTimer();
    }
}

bool Routed(int32_t host, int32_t mode) { return Vcomm_Host == host && Vcomm_Mode == mode; }

// Codes above 38 become 0. The target node is data[0], or this node when the packet is empty.
// Local rows bind here; otherwise a packet naming this node runs locally and any other is
// forwarded, unless network test bit 0x04 is set. Failing to bind drops the command. Node 255 is a
// broadcast except for command 9 and is dropped for rows that do not allow it.
void NewCommand()
{
    uint8_t code = CmdBuf.command <= 38 ? CmdBuf.command : 0;
    if (CmdBuf.command > 38)
        CmdBuf.command = 0;
    CmdRun = code;
    CmdMode = 0;
    const CmdInfoEntry& info = CmdInfo[code];
    uint8_t node = CmdBuf.length ? CmdBuf.data[0] : static_cast<uint8_t>(SR(29));
    if (info.local) {
        Vcomm_ModeSet(1, CmdHost, VMODE_LOCAL, static_cast<uint8_t>(SR(29)));
        if (!Routed(CmdHost, VMODE_LOCAL))
            CmdRun = 255;
        return;
    }
    if (Vcomm_Mode != VMODE_SERVE) {
        if (node == SR(29)) {
            Vcomm_ModeSet(1, CmdHost, VMODE_LOCAL, node);
            if (!Routed(CmdHost, VMODE_LOCAL)) {
                CmdRun = 255;
                return;
            }
        } else {
            if (!(cmd_net.test(2) & 0x04))
                Vcomm_ModeSet(1, CmdHost, VMODE_FORWARD, node);
            if ((cmd_net.test(2) & 0x04) || !Routed(CmdHost, VMODE_FORWARD)) {
                CmdRun = 255;
                return;
            }
        }
    }
    if (node == 255 && code != 9) {
        if (!info.broadcast)
            CmdRun = 255;
        else
            CmdGlobal = 1;
    }
}

// A serial port found silent is remembered for this pass, so get_packet does not ask it again.
bool HostWaiting(int32_t host)
{
    switch (host) {
    case HOST_ETHERNET: return Etn_CheckRx();
    case HOST_USB: return !is_t5protocol && SCI4_CheckRx(3) == 1;
    default:
        if (ModemOnPort())
            return ModemCheckRecv(1);
        if (SerialHostReady())
            return true;
        g_serial_silent = true;
        return false;
    }
}

// Host with data waiting, -1 when none. The hosts are asked in turn from the one after the host
// found last: one that always has data (a client flooding the TCP link) cannot keep the others
// from being heard, each is found at least every third pass in which it has data.
int32_t PollHosts()
{
    // Example: with first = 0 and Ethernet waiting, Ethernet is returned and first becomes 1, so
    // the next pass asks USB, then serial, then Ethernet.
    static constexpr int32_t kHosts[] = {HOST_ETHERNET, HOST_USB, HOST_SERIAL};
    static int first = 0;
    for (int n = 0; n < 3; ++n) {
        const int j = (first + n) % 3;
        if (HostWaiting(kHosts[j])) {
            first = (j + 1) % 3;
            return kHosts[j];
        }
    }
    return -1;
}

}  // namespace

// Timers are allocated before the first timeout is set; taking the idle count now keeps Cmd_Check
// from reporting a release at start.
void Cmd_Init()
{
    CmdBaudTimer = Timer_Allocate(1);
    CmdBuf.timer = Timer_Allocate(1);
    CmdBuf.timeout = PacketTimeout();
    CmdRun = 255;
    CmdBuf.state = 0;
    CmdOldIdle = Vcomm_Idle;
    ChkHost = CmdHost = HOST_SERIAL;
    Cmd_PortInit(1);
    Fxp_Initialise();
}

// One pass of the protocol: note a release, reopen the port after an expired baud timer, answer a
// busy network, poll the hosts, drop the channel on a CAN status bit or a silent host, then either
// continue the running command or read and start a new one.
void Cmd_Check()
{
    // A pass nested in a command's wait polls afresh.
    g_serial_silent = false;
    // Clears the flag on every return, so a later pass never trusts an old answer.
    struct Forget {
        ~Forget() { g_serial_silent = false; }
    } forget;
    if (Vcomm_Idle != CmdOldIdle) {
        CmdOldIdle = Vcomm_Idle;
        // A 0x70 byte goes out on Ethernet once per release of the lock.
        Etn_PutTx(0x70);
    }
    if (Timer_Status(CmdBaudTimer) == 4 && SR(34) == 1)
        ProgPort().Open(static_cast<int>(ProgrammingPort), tvcan_mode);
    if (cmd_net.chk_busy())
        cmd_net.put_tx(CMD_BUSY);

    int32_t host = PollHosts();
    if (host >= 0) {
        ChkHost = host;
        // A host other than the bound one (or any host while serving) takes the free channel and
        // restarts the parser. If the channel is locked, that host's input is flushed and it is
        // answered busy; the owner stays CmdHost.
        if (!(host == Vcomm_Host && Vcomm_Mode != VMODE_SERVE)) {
            Vcomm_ModeSet(0, host, VMODE_LOCAL, static_cast<uint8_t>(SR(29)));
            if (Routed(host, VMODE_LOCAL)) {
                CmdHost = host;
                CmdBuf.state = 0;
                CmdRun = 255;
                // Only the serial host can negotiate the long form; one it left open would
                // send another host's replies in a form that host never asked for.
                if (host != HOST_SERIAL)
                    EndNegotiation();
            } else {
                int32_t owner = CmdHost;
                CmdHost = host;
                flushchar();
                putchar_host(CMD_BUSY);
                CmdHost = owner;
            }
        }
    }

    // CAN status bit 0x80 drops a forwarded or served channel.
    if ((_Can_Status(0) & 0x80) && Vcomm_Mode != VMODE_LOCAL) {
        Vcomm_LockSet(0);
        CmdBuf.state = 0;
        CmdRun = 255;
    }

    switch (Timer_Status(CmdBuf.timer)) {
    case 2:  // stopped
        // A stopped timer while the channel is held and idle is restarted, so the lock is still
        // freed by expiry.
        if (Vcomm_Lock != 0 && CmdRun == 255) {
            StartPacketTimer();
            return;
        }
        break;
    case 4:  // expired: the host went silent
        // Not while its next bytes wait to be read: the host has spoken, and a pass that came
        // late (a loaded machine) must not drop what it said.
        if (chkbyte()) {
            StartPacketTimer();
            break;
        }
        // A download cut off by silence stops I/O, reinitialises NV memory for the graphics type
        // and closes the download.
        if (Cmd_Downloading) {
            IoStop();
            nvram_init(CmdGrfxType, 0, 0);
            CmdPanel(1);
        }
        Vcomm_LockSet(0);
        CmdBuf.state = 0;
        CmdRun = 255;
        break;
    default:
        break;
    }

    if (CmdRun != 255) {
        Dispatch();
        return;
    }
    // Per-packet state is reset before a new packet is read.
    CmdBuf.timeout = PacketTimeout();
    CmdHostToPlc = 1;
    CmdBuf.reply_only = 0;
    CmdGlobal = 0;
    if (!get_packet())
        return;
    NewCommand();
    if (CmdRun != 255)
        Dispatch();
}

// ---- datagrams --------------------------------------------------------------------------------

namespace {
// Aging state: whether the time base has been set, and the counter value of the last aging.
bool g_dg_started = false;
uint16_t g_dg_time = 0;
// The register reference is the word address times 16 in 32 bits: a larger word address would
// wrap onto an ordinary register.
constexpr uint32_t kMaxDatagramWord = UINT32_MAX / 16;

// Null for an index beyond the table, a free entry or a wrong key.
DatagramDef* Entry(uint8_t index, uint16_t key)
{
    if (index > 63 || !DgDefTable[index].used || DgDefTable[index].key != key)
        return nullptr;
    return &DgDefTable[index];
}
}  // namespace

// Words are 16-bit little-endian addresses; the first zero word is an escape, and the word after
// it becomes the upper 16 bits of every following address. Example: 5, 0, 2, 7 gives 5 and
// 0x20007. More than 30 addresses or a full table gives 255; otherwise the first free index.
uint8_t Datagram_Create(uint8_t life, uint16_t key, const uint8_t* words, uint32_t count)
{
    uint32_t upper = 0;
    uint32_t addresses[32];
    uint32_t n = 0;
    bool escaped = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t w = GetLe16(words + 2 * i);
        if (w == 0 && !escaped) {
            escaped = true;
            if (++i < count)
                upper = GetLe16(words + 2 * i);
            continue;
        }
        if (n == 31)
            return 255;
        addresses[n++] = upper << 16 | w;
    }
    if (n > 30)
        return 255;
    for (uint8_t i = 0; i < 64; ++i) {
        DatagramDef& d = DgDefTable[i];
        if (d.used)
            continue;
        d = {};
        d.used = 1;
        d.life = life;
        d.count = static_cast<uint8_t>(n);
        d.key = key;
        std::copy(addresses, addresses + n, d.words);
        return i;
    }
    return 255;
}

// Index 255 frees every entry and returns 0; otherwise the key must match and the index is
// returned.
uint8_t Datagram_Delete(uint8_t index, uint16_t key)
{
    if (index == 255) {
        for (DatagramDef& d : DgDefTable)
            d.used = 0;
        return 0;
    }
    if (index > 63 || DgDefTable[index].key != key)
        return 255;
    DgDefTable[index].used = 0;
    return index;
}

// Each address times 16 is a bit reference read as 16 bits into the buffer; success resets the
// entry's age and returns its word count.
uint8_t Datagram_Read(uint8_t index, uint16_t key, uint8_t* buffer)
{
    DatagramDef* d = Entry(index, key);
    if (!d)
        return 255;
    for (uint32_t i = 0; i < d->count; ++i)
        if (d->words[i] > kMaxDatagramWord || !PlcReg_Get(buffer + 2 * i, d->words[i] * 16, 16))
            return 255;
    d->age = 0;
    return d->count;
}

// The value count must equal the definition's count exactly; any failed write ends with 255, with
// earlier words already written.
uint8_t Datagram_Write(uint8_t index, uint16_t key, const uint8_t* values, uint32_t count)
{
    DatagramDef* d = Entry(index, key);
    if (!d || count != d->count)
        return 255;
    for (uint32_t i = 0; i < count; ++i)
        if (d->words[i] > kMaxDatagramWord || !PlcReg_Set(d->words[i] * 16, values + 2 * i, 16))
            return 255;
    d->age = 0;
    return index;
}

// The first call only sets the time base. After that, each interval of more than 1000 counter
// ticks ages every live entry, and an entry is freed when its age reaches its life; life 0 never
// expires, and a read or write resets the age. Example: life 3 is freed at the third aging without
// access.
void Datagram_Check()
{
    uint16_t now = static_cast<uint16_t>(FPGA_GetFrt());
    if (!g_dg_started) {
        g_dg_started = true;
        g_dg_time = now;
        return;
    }
    if (static_cast<uint16_t>(now - g_dg_time) <= 1000)
        return;
    for (DatagramDef& d : DgDefTable)
        if (d.used && d.life != 0 && ++d.age == d.life)
            d.used = 0;
    g_dg_time = now;
}
