// The tool server's TCP places: accepting clients, cutting their byte streams into questions
// ("T5" frames or Modbus/TCP frames) and sending the answers back, never waiting.
#include <cstring>

#include "core/modbus_mbap.h"
#include "core/util.h"
#include "iec/comm/t5cs.h"
#include "iec/vm/t5vm.h"

namespace {

constexpr uint32_t HEAD = 4;
uint32_t Entry(const T5CommServer* server, const T5CommSlot& s) { return static_cast<uint32_t>(&s - server->place); }

void Free(T5CommServer* server, T5CommSlot& s)
{
    T5CSFT_Drop(s);
    T5CS_Unpoll(server, Entry(server, s));
    T5Socket_CloseSocket(s.socket);
    std::memset(&s, 0, sizeof s);
    s.socket = -1;
    T5Serial_Initialize(&s.serial);
}

// A tool frame's head: 'T','5' and a length other than 0 (a head whose length is 0 is Modbus's,
// its protocol id 0).
bool ToolHead(const T5CommServer* server, const T5CommSlot& s)
{
    const uint8_t* q = s.question;
    return !(server->options & T5CS_OPT_MODBUS) && s.received >= HEAD && q[0] == 'T' && q[1] == '5' &&
           GetBe16(q + 2) != 0;
}

void Complete(T5CommSlot& s) { s.flags = static_cast<uint16_t>((s.flags & ~T5CSF_RECEIVING) | T5CSF_COMPLETE); }

// A tool frame's bytes are in as far as they are.
void ToolFrame(T5CommSlot& s)
{
    if (s.expected) {
        if (s.received == s.expected)
            Complete(s);
        return;
    }
    const uint16_t len = GetBe16(s.question + 2);
    if (len <= T5CS_FRAME_MAX) {
        s.expected = static_cast<uint16_t>(len + HEAD);
        s.flags |= T5CSF_RECEIVING;
        if (s.received == s.expected)
            Complete(s);
    } else {
        T5EVSTRACE("Invalid frame size - endianness maybe incorrect");
        s.received = 0;
    }
}

// A Modbus/TCP frame's bytes, as the shared framing cuts them: a frame it refuses is skipped to
// its announced end, and nothing inside it is ever a question.
void ModbusFrame(const T5CommServer* server, T5CommSlot& s)
{
    const mb::Framing& rule =
        (server->options & T5CS_OPT_MODBUS) ? mb::SERVER_BLOCK_FRAMING : mb::TOOL_SERVER_FRAMING;
    static_assert(mb::MBAP_HEAD + mb::TOOL_SERVER_FRAMING.max_length <= T5CS_BUFFER);
    static_assert(mb::MBAP_HEAD + mb::SERVER_BLOCK_FRAMING.max_length <= T5CS_BUFFER);
    const mb::Cut cut = mb::MbapCut(rule, s.skip, {s.question, s.received});
    if (cut.drop) {
        s.received = static_cast<uint16_t>(s.received - cut.drop);
        std::memmove(s.question, s.question + cut.drop, s.received);
    }
    if (cut.frame) {
        s.expected = static_cast<uint16_t>(cut.frame);
        Complete(s);
    } else if (s.received) {
        s.expected = static_cast<uint16_t>(s.received + cut.want);
        s.flags |= T5CSF_RECEIVING;
    } else {
        s.expected = 0;
        s.flags &= ~T5CSF_RECEIVING;
    }
}

// The bytes of the question so far: a tool frame or a Modbus/TCP frame, once 4 bytes tell which.
// Bytes being skipped are no head of either.
void Frame(const T5CommServer* server, T5CommSlot& s)
{
    if (s.skip)
        ModbusFrame(server, s);
    else if (ToolHead(server, s))
        ToolFrame(s);
    else if (s.received >= HEAD)
        ModbusFrame(server, s);
}

// What the next read of a place may take: the rest of a head or of a question, or the bytes of a
// refused frame still to skip, as many as the question holds.
uint32_t Want(const T5CommServer* server, const T5CommSlot& s)
{
    if (s.skip)
        return s.skip < T5CS_BUFFER ? s.skip : T5CS_BUFFER;
    if (s.expected)
        return s.expected - s.received;
    // A server of Modbus/TCP alone knows its questions' heads are 6 bytes: one read takes them.
    return ((server->options & T5CS_OPT_MODBUS) ? mb::MBAP_HEAD : HEAD) - s.received;
}

// false when the place was freed.
bool Send(T5CommServer* server, T5CommSlot& s)
{
    if (!(s.flags & (T5CSF_PENDING | T5CSF_PARTSENT)))
        return true;
    int fail = 0;
    const uint32_t n = T5Socket_SendAccepted(s.socket, s.toSend, s.answer + (s.answerLength - s.toSend), &fail);
    if (fail) {
        Free(server, s);
        return false;
    }
    if (n) {
        s.activity = 0;
        s.toSend = static_cast<uint16_t>(s.toSend - (n < s.toSend ? n : s.toSend));
    }
    if (s.toSend) {
        s.flags |= T5CSF_PARTSENT;
    } else {
        s.answerLength = 0;
        s.flags &= ~(T5CSF_PENDING | T5CSF_PARTSENT);
    }
    return true;
}

// One read into the question, only from a place the readiness call announced; the place stays
// announced while its reads fill what they ask for (more may be waiting). True when the read
// filled it and the question may go on.
bool ReceiveChunk(T5CommServer* server, T5CommSlot& s)
{
    const uint32_t bit = 1u << Entry(server, s);
    if ((s.flags & T5CSF_COMPLETE) || !(server->ready & bit))
        return false;
    const bool skipping = s.skip != 0;
    const uint32_t want = Want(server, s);
    int fail = 0;
    const uint32_t before = s.received;
    const uint32_t n = T5Socket_ReceiveReady(s.socket, want, s.question + s.received, &fail);
    if (fail) {
        Free(server, s);
        return false;
    }
    if (n < want)
        server->ready &= ~bit;
    if (!n)
        return false;
    s.received = static_cast<uint16_t>(s.received + n);
    // The hand-back frame concerns the programming link only: data of other servers (a Modbus
    // server block's clients) that begin with the same two bytes are questions like any other.
    if (server == &csData && !skipping && before < 2 && s.received >= 2 &&
        T5Socket_HandBackCheck(s.question, s.received)) {
        s.received = 0;
        s.activity = 0;
        return false;
    }
    Frame(server, s);
    // Nothing more is read from a place until its question is released, and a client waits for
    // its answer before it asks again: its next question is the next readiness call's to announce.
    // Only a whole question restarts the place's silence: bytes that make none keep no place.
    if (s.flags & T5CSF_COMPLETE) {
        server->ready &= ~bit;
        s.activity = 0;
    }
    return n == want;
}

// A question that is all there is read in one step: its head, the rest of a Modbus/TCP head,
// its body.
constexpr int CHUNKS = 3;

void Receive(T5CommServer* server, T5CommSlot& s)
{
    for (int k = 0; k < CHUNKS && ReceiveChunk(server, s); ++k) {
    }
}

}  // namespace

void T5CSSock_Accept(T5CommServer* server)
{
    if (server->listenSocket == -1 || !(server->ready & (1u << T5CS_POLL_LISTEN)))
        return;
    const T5SocketHandle socket = T5Socket_Accept(server->listenSocket, 0);
    if (socket == -1) {
        server->ready &= ~(1u << T5CS_POLL_LISTEN);
        return;
    }
    for (uint16_t i = 0; i < T5CS_PLACES; ++i) {
        T5CommSlot& s = server->place[i];
        if (s.flags == 0) {
            s.activity = 0;
            s.number = static_cast<uint16_t>(i + 1);
            s.flags = T5CSF_USED | T5CSF_TCP;
            s.socket = socket;
            // A client may speak at once: its place is tried before the set knows it.
            server->ready |= 1u << i;
            return;
        }
    }
    T5Socket_CloseSocket(socket);
}

void T5CSSock_ActivateAllSockets(T5CommServer* server)
{
    for (T5CommSlot& s : server->place) {
        if (!(s.flags & T5CSF_TCP) || s.socket == -1)
            continue;
        if (Send(server, s))
            Receive(server, s);
    }
}

void T5CSSock_CloseAllSockets(T5CommServer* server)
{
    for (T5CommSlot& s : server->place)
        if ((s.flags & T5CSF_TCP) && s.socket != -1)
            Free(server, s);
    // A closed descriptor's number may soon name another file: it is never kept.
    T5CS_Unpoll(server, T5CS_POLL_LISTEN);
    if (server->listenSocket != -1)
        T5Socket_CloseSocket(server->listenSocket);
    server->listenSocket = -1;
}

void T5CSSock_CheckSilentSocketsEx(T5CommServer* server, uint32_t now, uint32_t timeout)
{
    for (T5CommSlot& s : server->place) {
        if (!(s.flags & T5CSF_TCP) || s.socket == -1)
            continue;
        if (s.activity == 0)
            s.activity = now;
        else if (T5_Elapsed(now, s.activity) > timeout)
            Free(server, s);
    }
}

void T5CSSock_CheckSilentSockets(T5CommServer* server, uint32_t now)
{
    T5CSSock_CheckSilentSocketsEx(server, now, T5CS_SILENT_MS);
}
