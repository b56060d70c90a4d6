// TCP and UDP standard functions: every socket an application opens is one of its resources, and
// a handle is used only while a socket record of the application holds it, so a program can
// never reach a descriptor of the runtime's own servers. Nothing waits: the platform layer's
// sockets are all non-blocking, and a peer that does not read only makes sends short.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "iec/blocks/t5stfarg.h"
#include "iec/blocks/t5stfslots.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/comm/t5socket.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vm.h"

using namespace t5stf;

namespace {

// Gives IEC programs TCP and UDP sockets, each kept in one of the application's resource items.
// Every call that creates a socket (listen, connect, accept, UDP create) first takes a free item
// and stores the new handle in it through Record. Every later call finds that item again through
// Recorded before it uses a handle. When Send, Receive or the pending-connect check reports a
// failed connection, Drop closes the socket and clears its item, so the program's handle is no
// longer found. Every function returns 1; the UDP ones write nothing at all while their result is
// locked.
int32_t Dint(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D32, int32_t>(db, args, k); }
void OutDint(T5VmDb* db, const uint8_t* args, int64_t v) { Out<D32>(db, args, static_cast<int32_t>(v)); }
void OutBool(T5VmDb* db, const uint8_t* args, bool v) { Out<D8>(db, args, static_cast<uint8_t>(v ? 1 : 0)); }
bool DintLocked(T5VmDb* db, const uint8_t* args) { return Locked(db, Arg(args, 0), T5LOCK_DATA32); }
bool BoolLocked(T5VmDb* db, const uint8_t* args) { return Locked(db, Arg(args, 0), T5LOCK_DATA8); }
// The DINT is cut to its low 16 bits, so a port of 70000 becomes 4464.
uint16_t Port(T5VmDb* db, const uint8_t* args, unsigned k) { return static_cast<uint16_t>(Dint(db, args, k)); }

// A count from the program as a size no larger than `limit`: negative counts are 0.
uint32_t Clip(int32_t n, uint32_t limit) { return n <= 0 ? 0 : std::min(static_cast<uint32_t>(n), limit); }

// Copies exactly the length the runtime reports, so the text does not need to end with a zero.
std::string Text(T5VmDb* db, uint32_t s) { return std::string(T5VMStr_GetText(db, s), T5VMStr_GetLength(db, s)); }

// The record of a socket the application opened, or null.
T5ResourceItem* Recorded(T5VmDb* db, int32_t sock) { return sock == -1 ? nullptr : T5VMRsc_FindSocket(db, sock); }

// Records a new socket in a free item; -1 (and the socket closed) when none is free.
int32_t Record(T5ResourceItem* item, T5SocketHandle s)
{
    // A failed create or accept passes a negative handle, and the item is then left as it was.
    if (s < 0)
        return -1;
    // The handle is kept in the 32-bit data field, and every function here casts it back from
    // there.
    item->data = static_cast<uint32_t>(s);
    item->mark = 1;
    item->kind = T5RSC_SOCKET;
    return s;
}

void Drop(T5ResourceItem* item)
{
    // A data value of -1 means the handle is already gone; any other value is closed first, and
    // then the whole item is reset to its default value.
    if (static_cast<int32_t>(item->data) != -1)
        T5Socket_CloseSocket(static_cast<T5SocketHandle>(item->data));
    *item = T5ResourceItem{};
}

// A USINT array argument (index at k, count at k + 1) and its usable element count.
uint8_t* Bytes(T5VmDb* db, const uint8_t* args, unsigned k, uint32_t* count)
{
    *count = Arg(args, k + 1);
    // If no span comes back, the count drops to 0, so callers that clip against it send or receive
    // nothing.
    auto* p = static_cast<uint8_t*>(T5Tools_GetArraySpan(db, T5C_USINT, Arg(args, k), *count));
    if (!p)
        *count = 0;
    return p;
}

// The 16 bytes of a socket address in a USINT array (any alignment: copied, never cast), or
// null with the trace line.
uint8_t* AddressArg(T5VmDb* db, const uint8_t* args, unsigned k)
{
    uint32_t count;
    uint8_t* p = Bytes(db, args, k, &count);
    // An array shorter than an address is refused rather than read past its end: a USINT[8] gives
    // null and the trace line.
    if (!p || count < sizeof(T5SocketAddress)) {
        T5EVSTRACE("UDP address must be USINT[%u]", static_cast<unsigned>(sizeof(T5SocketAddress)));
        return nullptr;
    }
    return p;
}

T5SocketAddress AddressFrom(const uint8_t* p)
{
    T5SocketAddress a;
    std::memcpy(&a, p, sizeof a);
    return a;
}

// Sends n bytes; a failed connection is closed and counts 0.
int64_t Send(T5ResourceItem* item, const void* data, uint32_t n)
{
    int fail = 0;
    // On a non-blocking socket the platform may take fewer than n bytes, and that count is
    // returned unchanged to the program.
    const uint32_t sent = T5Socket_Send(static_cast<T5SocketHandle>(item->data), n, data, &fail);
    if (fail) {
        // After Drop the program's handle no longer names an item, so later calls with it do
        // nothing.
        Drop(item);
        return 0;
    }
    return sent;
}

// Receives at most n bytes into `buffer`; -1 when the connection failed (and is closed).
int64_t Receive(T5ResourceItem* item, void* buffer, uint32_t n)
{
    int fail = 0;
    const uint32_t got = T5Socket_Receive(static_cast<T5SocketHandle>(item->data), n, buffer, &fail);
    if (fail) {
        Drop(item);
        // Returning -1 tells a failure apart from a read of 0 bytes; the callers turn it into 0
        // before the program sees it.
        return -1;
    }
    return got;
}

}  // namespace

// The result is -1 unless a free item exists and the listening socket is created; argument 2 is
// passed to the platform as a 16-bit value after the port.
int _STFS_TCPLISTEN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    int32_t h = -1;
    if (T5ResourceItem* item = T5VMRsc_GetFreeItem(db)) {
        T5SocketHandle s = -1;
        if (T5Socket_CreateListeningSocket(Port(db, args, 1), static_cast<uint16_t>(Dint(db, args, 2)), &s, 0) == 0)
            h = Record(item, s);
    }
    OutDint(db, args, h);
    return 1;
}

int _STFS_TCPACCEPT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    int32_t h = -1;
    // A free item is taken only when the listening handle belongs to this application, so an
    // unknown handle uses up nothing.
    T5ResourceItem* listening = Recorded(db, Dint(db, args, 1));
    if (T5ResourceItem* item = listening ? T5VMRsc_GetFreeItem(db) : nullptr)
        h = Record(item, T5Socket_Accept(static_cast<T5SocketHandle>(listening->data), 0));
    OutDint(db, args, h);
    return 1;
}

int _STFS_TCPCONNECT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    int32_t h = -1;
    if (T5ResourceItem* item = T5VMRsc_GetFreeItem(db)) {
        T5SocketHandle s = -1;
        int pending = 0;
        // Copied into a std::string so that the platform call gets a zero-terminated address.
        const std::string address = Text(db, Arg(args, 1));
        // A connect that is still in progress counts as success here, because pending is never
        // read; TCPISCONNECTED is how the program learns when the connection is complete.
        if (T5Socket_CreateConnectedSocket(address.c_str(), Port(db, args, 2), &s, &pending) == 0)
            h = Record(item, s);
    }
    OutDint(db, args, h);
    return 1;
}

int _STFS_TCPISCONNECTED(T5VmDb* db, const uint8_t* args, uint32_t)
{
    bool connected = false;
    if (T5ResourceItem* item = Recorded(db, Dint(db, args, 1))) {
        int fail = 0;
        // The socket counts as connected only when the check returns 0; a nonzero return without a
        // failure keeps the socket, so it can be checked again on a later cycle.
        connected = T5Socket_CheckPendingConnect(static_cast<T5SocketHandle>(item->data), &fail) == 0;
        if (fail)
            Drop(item);
    }
    OutBool(db, args, connected);
    return 1;
}

int _STFS_TCPISVALID(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutBool(db, args, Recorded(db, Dint(db, args, 1)) != nullptr);
    return 1;
}

int _STFS_TCPCLOSE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5ResourceItem* item = Recorded(db, Dint(db, args, 1));
    if (item)
        Drop(item);
    // TRUE only when the handle was one of the application's and it has now been closed.
    OutBool(db, args, item != nullptr);
    return 1;
}

int _STFS_TCPSEND(T5VmDb* db, const uint8_t* args, uint32_t)
{
    int64_t sent = 0;
    const T5VMString* s = T5_String(db, Arg(args, 3));
    // The STRING is resolved first; a bad string index skips the socket lookup and sends nothing.
    if (T5ResourceItem* item = s ? Recorded(db, Dint(db, args, 1)) : nullptr) {
        // The size the call names, but nothing of the buffer past the text: zeros follow it.
        std::vector<uint8_t> out(Clip(Dint(db, args, 2), s->max), 0);
        std::memcpy(out.data(), s->text, std::min<size_t>(s->len, out.size()));
        // Example: size 10 with the text "ABC" in a STRING(20) sends 10 bytes, A, B, C and seven
        // zeros; a size of 30 is clipped to 20.
        sent = out.empty() ? 0 : Send(item, out.data(), static_cast<uint32_t>(out.size()));
    }
    OutDint(db, args, sent);
    return 1;
}

int _STFS_TCPRECEIVE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    int64_t got = 0;
    T5VMString* s = T5_String(db, Arg(args, 3));
    if (T5ResourceItem* item = s ? Recorded(db, Dint(db, args, 1)) : nullptr) {
        char buffer[256];
        got = Receive(item, buffer, Clip(Dint(db, args, 2), s->max));
        // After a failed connection the STRING keeps its old text; a locked STRING is not
        // overwritten, but the count of bytes read is still reported.
        if (got >= 0 && !Locked(db, Arg(args, 3), T5LOCK_STRING))
            T5VMStr_AscForce(s, buffer, static_cast<uint32_t>(got));
        // A failure reaches the program as 0, the same as an empty read; only TCPISVALID tells the
        // two apart.
        got = std::max<int64_t>(got, 0);
    }
    OutDint(db, args, got);
    return 1;
}

int _STFS_TCPSENDARRAY(T5VmDb* db, const uint8_t* args, uint32_t)
{
    int64_t sent = 0;
    uint32_t count;
    const uint8_t* buf = Bytes(db, args, 3, &count);
    // Example: size 100 against a USINT[32] sends at most 32 bytes; a size of 0 or less sends
    // nothing and leaves the socket untouched.
    const uint32_t n = Clip(Dint(db, args, 2), count);
    if (T5ResourceItem* item = buf ? Recorded(db, Dint(db, args, 1)) : nullptr)
        sent = n ? Send(item, buf, n) : 0;
    OutDint(db, args, sent);
    return 1;
}

int _STFS_TCPRCVARRAY(T5VmDb* db, const uint8_t* args, uint32_t)
{
    int64_t got = 0;
    uint32_t count;
    uint8_t* buf = Bytes(db, args, 3, &count);
    if (T5ResourceItem* item = buf ? Recorded(db, Dint(db, args, 1)) : nullptr)
        got = std::max<int64_t>(Receive(item, buf, Clip(Dint(db, args, 2), count)), 0);
    OutDint(db, args, got);
    return 1;
}

int _STFS_UDPCREATE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // A locked result skips the whole call, so no socket is created and no item is used.
    if (DintLocked(db, args))
        return 1;
    int32_t h = -1;
    if (T5ResourceItem* item = T5VMRsc_GetFreeItem(db)) {
        T5SocketHandle s = -1;
        if (T5Socket_UdpCreate(Port(db, args, 1), &s) == 0)
            h = Record(item, s);
    }
    OutDint(db, args, h);
    return 1;
}

int _STFS_UDPADDRMAKE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (BoolLocked(db, args))
        return 1;
    uint8_t* a = AddressArg(db, args, 3);
    if (a) {
        // The struct starts zeroed, so any bytes the platform call leaves unset reach the array as
        // zeros.
        T5SocketAddress made{};
        T5Socket_UdpAddrMake(&made, Text(db, Arg(args, 1)).c_str(), Port(db, args, 2));
        std::memcpy(a, &made, sizeof made);
    }
    // TRUE only when the array can hold an address; whether the host text could be used does not
    // change the result.
    OutBool(db, args, a != nullptr);
    return 1;
}

// [result, sock, size, addr, addr count, data(, data count)]
int _STFS_UDPSENDTO(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (BoolLocked(db, args))
        return 1;
    const uint8_t* a = AddressArg(db, args, 3);
    const T5VMString* s = T5_String(db, Arg(args, 5));
    T5ResourceItem* item = a && s ? Recorded(db, Dint(db, args, 1)) : nullptr;
    // The address is always initialized, but the send happens only when an item was found.
    const T5SocketAddress to = a ? AddressFrom(a) : T5SocketAddress{};
    // Unlike TCPSEND, the size is clipped to the text's current length, not its capacity: size 10
    // with "ABC" sends 3 bytes.
    OutBool(db, args, item && T5Socket_UdpSendTo(static_cast<T5SocketHandle>(item->data), &to, s->text,
                                                 Clip(Dint(db, args, 2), s->len)) == 0);
    return 1;
}

int _STFS_UDPSENDTOARRAY(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (BoolLocked(db, args))
        return 1;
    const uint8_t* a = AddressArg(db, args, 3);
    uint32_t count;
    const uint8_t* data = Bytes(db, args, 5, &count);
    T5ResourceItem* item = a && data ? Recorded(db, Dint(db, args, 1)) : nullptr;
    const T5SocketAddress to = a ? AddressFrom(a) : T5SocketAddress{};
    // Here the size is clipped to the data array's element count.
    OutBool(db, args, item && T5Socket_UdpSendTo(static_cast<T5SocketHandle>(item->data), &to, data,
                                                 Clip(Dint(db, args, 2), count)) == 0);
    return 1;
}

int _STFS_UDPRCVFROM(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (DintLocked(db, args))
        return 1;
    uint8_t* a = AddressArg(db, args, 3);
    T5VMString* s = T5_String(db, Arg(args, 5));
    T5ResourceItem* item = a && s ? Recorded(db, Dint(db, args, 1)) : nullptr;
    uint32_t got = 0;
    if (item) {
        char buffer[256];
        T5SocketAddress from{};
        got = T5Socket_UdpRecvFrom(static_cast<T5SocketHandle>(item->data), buffer, Clip(Dint(db, args, 2), s->max),
                                   &from);
        // The sender's address is written back only when at least one byte arrived, so an empty
        // poll keeps the previous address in the array.
        if (got)
            std::memcpy(a, &from, sizeof from);
        // The STRING is rewritten with the received bytes even when there are none, and the result
        // is the length the STRING ends up with.
        T5VMStr_AscForce(s, buffer, got);
        got = s->len;
    }
    OutDint(db, args, got);
    return 1;
}

int _STFS_UDPRCVFROMARRAY(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (DintLocked(db, args))
        return 1;
    uint8_t* a = AddressArg(db, args, 3);
    uint32_t count;
    uint8_t* data = Bytes(db, args, 5, &count);
    T5ResourceItem* item = a && data ? Recorded(db, Dint(db, args, 1)) : nullptr;
    uint32_t got = 0;
    if (item) {
        T5SocketAddress from{};
        // The bytes land directly in the array, and the result is the platform's raw count.
        got = T5Socket_UdpRecvFrom(static_cast<T5SocketHandle>(item->data), data, Clip(Dint(db, args, 2), count),
                                   &from);
        if (got)
            std::memcpy(a, &from, sizeof from);
    }
    OutDint(db, args, got);
    return 1;
}
