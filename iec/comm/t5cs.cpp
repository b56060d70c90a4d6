/*
 * Runs the controller's communication server: a fixed array of places, each holding one question
 * buffer and one answer buffer, fed by TCP sockets, a serial or SP5 link on place 1, and a UDP
 * discovery socket. T5CS_Open and T5CS_Close set up and tear down every channel. Each activation
 * pass refreshes a readiness set, with one entry per place plus the listening and discovery
 * sockets, then lets the channel layers fill questions and send queued answers. T5CS_GetQuestion
 * hands out one complete question at a time. The caller reads it through the getters, queues an
 * answer, which sets PENDING, and calls T5CS_ReleaseQuestion so the place can receive again.
 */
#include "iec/comm/t5cs.h"

#include <cstdio>
#include <cstring>

#include "core/util.h"
#include "iec/comm/t5evs.h"
#include "iec/vm/t5vmdb.h"

uint8_t IsCommMode_Tvcan = 1;
uint8_t t5_rcv = 0;

namespace {

// Frame head: 'T', '5' and a big-endian 16-bit length that counts the code byte at offset 4 plus
// the data after it.
constexpr uint32_t HEAD = 4;
// Head, code byte and a 16-bit return code; the length field is 3.
constexpr uint32_t RC_ANSWER = 7;

// Places are numbered from 1, so place p is place[p - 1]; 0, numbers beyond T5CS_PLACES and a null
// server give null.
T5CommSlot* Place(T5CommServer* server, uint16_t place)
{
    if (!server || place < 1 || place > T5CS_PLACES)
        return nullptr;
    return &server->place[place - 1];
}

T5CommSlot* Complete(T5CommServer* server, uint16_t place)
{
    T5CommSlot* s = Place(server, place);
    return s && (s->flags & T5CSF_USED) && (s->flags & T5CSF_COMPLETE) ? s : nullptr;
}

// A "T5" frame: bytes 2-3 (the length after the head) are not both 0.
bool IsFrame(const T5CommSlot& s)
{
    // At least the head and the code byte must have arrived.
    return s.received >= HEAD + 1 && s.question[0] == 'T' && s.question[1] == '5' && GetBe16(s.question + 2) != 0;
}

// Bytes of the question's data (after the code byte) that the frame holds.
uint32_t DataLength(const T5CommSlot& s)
{
    // The declared length is capped by what arrived, and the code byte is taken off. Declared 10
    // with 12 bytes received: got 8, body 8, result 7.
    const uint32_t declared = GetBe16(s.question + 2);
    const uint32_t got = s.received > HEAD ? s.received - HEAD : 0;
    const uint32_t body = declared < got ? declared : got;
    return body ? body - 1 : 0;
}

// A NUL-terminated text at data byte k that ends inside the frame, null otherwise.
const char* TextAt(const T5CommSlot& s, uint32_t k, uint32_t max)
{
    // The NUL must lie within both the frame's data and max + 1 bytes, so the text holds at most
    // max characters. With n = 20 and k = 5 only 15 bytes are searched.
    const uint32_t n = DataLength(s);
    if (k >= n)
        return nullptr;
    const auto* text = reinterpret_cast<const char*>(s.question + HEAD + 1 + k);
    const uint32_t room = n - k < max + 1 ? n - k : max + 1;
    return std::memchr(text, 0, room) ? text : nullptr;
}

// A place still sending part of an answer cannot take a new one, or it would overwrite bytes not
// yet sent.
bool CanAnswer(const T5CommSlot* s) { return s && (s->flags & T5CSF_USED) && !(s->flags & T5CSF_PARTSENT); }

void Queue(T5CommSlot* s, uint16_t n)
{
    // PENDING keeps T5CS_GetQuestion and the answer-buffer getters away from the place until the
    // answer is sent.
    s->answerLength = s->toSend = n;
    s->flags |= T5CSF_PENDING;
}

uint16_t Code(const T5CommSlot& s) { return s.question[4]; }

// After zeroing, descriptors are set to -1 because 0 is a valid descriptor and -1 means closed
// throughout.
void Clear(T5CommServer* server)
{
    std::memset(server, 0, sizeof *server);
    for (T5CommSlot& s : server->place) {
        s.socket = -1;
        T5Serial_Initialize(&s.serial);
    }
    server->listenSocket = -1;
    server->discoverySocket = -1;
    server->callback = T5CS_DefaultCallback;
    server->poller = -1;
    for (int& fd : server->polled)
        fd = -1;
}

// The socket an entry of the readiness set stands for now, -1 none.
int Watched(const T5CommServer& server, uint32_t entry)
{
    if (entry == T5CS_POLL_LISTEN)
        return server.listenSocket;
    if (entry == T5CS_POLL_DISCOVERY)
        return server.discoverySocket;
    const T5CommSlot& s = server.place[entry];
    return (s.flags & T5CSF_TCP) ? s.socket : -1;
}

constexpr uint32_t DISCOVERY_MAX = 256;

// An empty read clears the discovery ready bit, so the next pass waits for the poller. Only an
// exact 4-byte "disc" gets a reply to its sender, giving the TCP port, the event port and M5 or
// T5.
void Discovery(T5CommServer* server)
{
    uint8_t in[DISCOVERY_MAX];
    T5SocketAddress from;
    const uint32_t n = T5Socket_UdpRecvFrom(server->discoverySocket, in, sizeof in, &from);
    if (n == 0)
        server->ready &= ~(1u << T5CS_POLL_DISCOVERY);
    if (n != 4 || std::memcmp(in, "disc", 4) != 0)
        return;
    char out[64];
    const int k = std::snprintf(out, sizeof out, "disc:%ld,%ld,%s", static_cast<long>(server->tcpPort),
                                static_cast<long>(T5EVS_PORT), (server->options & T5CS_OPT_M5) ? "M5" : "T5");
    T5Socket_UdpSendTo(server->discoverySocket, &from, out, static_cast<uint32_t>(k));
}

}  // namespace

void T5CS_DefaultCallback(T5CommServer*, uint16_t) {}

// Always returns 0: a channel that fails to open is left at -1 and the others still open. A
// nonzero sp5 with a serial setting selects SP5 instead of plain serial. A Modbus-only server
// opens no discovery socket.
int T5CS_Open(T5CommServer* server, const T5CommSettings* settings, uint32_t)
{
    Clear(server);
    server->poller = T5Socket_PollCreate();
    const bool serial = settings && settings->serial && settings->sp5 == 0;
    if (serial)
        T5CSSer_Open(server, settings->serial);
    if (settings && settings->serial && settings->sp5 && !T5CSSP5_Open(server, settings->sp5, settings->serial))
        std::printf("T5CS: SP5 link to slave %u not opened\n", static_cast<unsigned>(settings->sp5));
    if (settings && settings->modbusOnly)
        server->options |= T5CS_OPT_MODBUS;
    if (settings && settings->tcpPort) {
        server->tcpPort = settings->tcpPort;
        // A nonzero return from the listening call means failure.
        if (T5Socket_CreateListeningSocket(settings->tcpPort, serial ? 7 : 8, &server->listenSocket, 0))
            server->listenSocket = -1;
    }
    if (server->options & T5CS_OPT_MODBUS)
        return 0;
    if (T5Socket_UdpCreate(T5CS_DISCOVERY_PORT, &server->discoverySocket)) {
        // Without it the tool never finds the controller: worth a line.
        std::printf("T5CS: discovery port %u not bound\n", static_cast<unsigned>(T5CS_DISCOVERY_PORT));
        server->discoverySocket = -1;
    } else {
        T5Socket_AcceptBroadcast(server->discoverySocket);
    }
    return 0;
}

void T5CS_Close(T5CommServer* server)
{
    // Discovery leaves the poll set before its socket is closed, so the set never holds a closed
    // descriptor.
    T5CSSock_CloseAllSockets(server);
    T5CS_Unpoll(server, T5CS_POLL_DISCOVERY);
    T5Socket_CloseSocket(server->discoverySocket);
    // Place 1's flags record which serial link T5CS_Open or T5CS_TakePlaceOne set up.
    if (server->place[0].flags & T5CSF_SP5)
        T5CSSP5_Close(server);
    else if (server->place[0].flags & T5CSF_SERIAL)
        T5CSSer_Close(server);
    for (T5CommSlot& s : server->place)
        T5CSFT_Drop(s);
    T5Socket_PollClose(server->poller);
    // Clearing again leaves every descriptor at -1, so T5CS_Open can run once more.
    Clear(server);
}

void T5CS_Unpoll(T5CommServer* server, uint32_t entry)
{
    if (entry >= T5CS_POLLED)
        return;
    // The set is touched only when it was created; the ready bit is cleared either way.
    if (server->poller > 0)
        T5Socket_PollRemove(server->poller, server->polled[entry]);
    server->polled[entry] = -1;
    server->ready &= ~(1u << entry);
}

uint32_t T5CS_Poll(T5CommServer* server)
{
    // Without a set every socket is tried, as a set that announced them all would have them.
    if (server->poller <= 0) {
        server->ready = T5CS_POLL_ALL;
        return T5CS_POLL_ALL;
    }
    // Each entry's registered socket is compared with the one it should watch now, so a place that
    // reconnected on a new socket is removed and re-added.
    for (uint32_t e = 0; e < T5CS_POLLED; ++e) {
        const int want = Watched(*server, e);
        if (server->polled[e] == want)
            continue;
        T5CS_Unpoll(server, e);
        if (want == -1)
            continue;
        if (T5Socket_PollAdd(server->poller, want, e) == 0)
            server->polled[e] = want;
        else
            server->ready |= 1u << e;  // left out of the set: tried in every pass
    }
    // Only the newly announced bits are returned; server->ready keeps earlier bits until Unpoll or
    // a handler clears them.
    const uint32_t announced = T5Socket_PollReady(server->poller);
    server->ready |= announced;
    return announced;
}

void T5CS_Activate(T5CommServer* server)
{
    T5CS_Poll(server);
    T5CS_ActivateReady(server);
}

void T5CS_ActivateReady(T5CommServer* server)
{
    // Discovery runs only on its ready bit. Accepting and socket activation run every pass, and
    // the layers are trusted to test their own bits.
    if (server->discoverySocket != -1 && (server->ready & (1u << T5CS_POLL_DISCOVERY)))
        Discovery(server);
    T5CSSock_Accept(server);
    T5CSSock_ActivateAllSockets(server);
    if (server->place[0].flags & T5CSF_SP5)
        T5CSSP5_Activate(server);
    else if (server->place[0].flags & T5CSF_SERIAL)
        T5CSSer_Activate(server);
}

void T5CS_ActivateStamp(T5CommServer* server, uint32_t stamp)
{
    // The stamp is stored before the pass so the channel layers see it.
    server->stamp = stamp;
    T5CS_Activate(server);
}

uint16_t T5CS_GetQuestion(T5CommServer* server, uint16_t* place)
{
    // Places are scanned in order from 1 and the first deliverable question wins, so one pass
    // hands out at most one question.
    for (uint16_t p = 1; p <= T5CS_PLACES; ++p) {
        T5CommSlot* s = Complete(server, p);
        // A question waits until its place has sent the previous answer: the answer routines
        // refuse a place that is still sending, and the question would go unanswered.
        if (!s || (s->flags & (T5CSF_PENDING | T5CSF_PARTSENT)))
            continue;
        // In Modbus-only mode, or for anything not shaped as a T5 frame, the code returned tells
        // Modbus TCP from Modbus serial by the place's TCP flag.
        if ((server->options & T5CS_OPT_MODBUS) || !IsFrame(*s)) {
            *place = p;
            return (s->flags & T5CSF_TCP) ? T5CSRQ_MODBUSTCP : T5CSRQ_MODBUSSER;
        }
        const uint16_t code = Code(*s);
        if (code == T5CSRQ_CAPS) {
            const uint32_t n = DataLength(*s);
            // Capabilities are answered here: return code 0 when the first data word is 1, else 1.
            T5CS_SendRC(server, p, n >= 2 && GetBe16(s->question + HEAD + 1) == 1 ? 0 : 1);
            T5CS_ReleaseQuestion(server, p);
            continue;
        }
        if (code == T5CSRQ_FILE) {
            T5CSFT_Serve(server, p);
            continue;
        }
        // Load and change requests from a place that lacks the password are refused with return
        // code 1 and never reach the caller.
        if (code >= T5CSRQ_LOADSTART && code <= T5CSRQ_CHANGE && !T5CS_MayChange(server, p)) {
            T5CS_SendRC(server, p, 1);
            T5CS_ReleaseQuestion(server, p);
            continue;
        }
        *place = p;
        return code;
    }
    *place = 0;
    return 0;
}

// Resets place 1 for a serial or SP5 link. Flags are replaced by USED plus `link`, and counters,
// access and any file transfer are dropped.
void T5CS_TakePlaceOne(T5CommServer* server, uint16_t link)
{
    T5CommSlot& s = server->place[0];
    s.number = 1;
    s.received = s.expected = s.toSend = s.answerLength = 0;
    s.access = {};
    T5CSFT_Drop(s);
    s.flags = static_cast<uint16_t>(T5CSF_USED | link);
}

bool T5CS_MayChange(const T5CommServer* server, uint16_t place)
{
    // A zero password means no protection.
    if (server->password == 0)
        return true;
    if (place < 1 || place > T5CS_PLACES)
        return false;
    const T5VMAccess& a = server->place[place - 1].access;
    return a.connected && a.password == server->password;
}

void T5CS_ReleaseQuestion(T5CommServer* server, uint16_t place)
{
    T5CommSlot* s = Place(server, place);
    if (!s || !(s->flags & T5CSF_USED))
        return;
    // Only the receive state is reset; a queued answer stays pending.
    s->received = s->expected = 0;
    s->flags &= ~T5CSF_COMPLETE;
}

int T5CS_SendRC(T5CommServer* server, uint16_t place, uint16_t rc)
{
    T5CommSlot* s = Place(server, place);
    if (!CanAnswer(s) || !IsFrame(*s))
        return 0;
    // The answer echoes the question's code. For rc 1 the bytes are 'T', '5', 0, 3, code, 0, 1.
    const uint8_t answer[RC_ANSWER] = {'T', '5', 0, 3, static_cast<uint8_t>(Code(*s)), static_cast<uint8_t>(rc >> 8),
                                       static_cast<uint8_t>(rc)};
    std::memcpy(s->answer, answer, sizeof answer);
    Queue(s, RC_ANSWER);
    return 1;
}

int T5CS_GetLoadInfo(T5CommServer* server, uint16_t place, T5CSLoadInfo* info)
{
    const T5CommSlot* s = Complete(server, place);
    if (!s || !IsFrame(*s) || Code(*s) < T5CSRQ_LOADSTART || Code(*s) > T5CSRQ_ENDLOAD)
        return 0;
    const uint32_t n = DataLength(*s);
    const char* name = TextAt(*s, 5, 255);
    if (n < 5 || !name)
        return 0;
    // Data layout: byte 0, a big-endian chunk length in bytes 1-4, a name from byte 5 ending in
    // NUL, then the chunk.
    const uint8_t* data = s->question + HEAD + 1;
    // For the name "a", chunkAt is 5 + 1 + 1 = 7, so n must be at least 7 + length.
    const uint32_t chunkAt = 5 + static_cast<uint32_t>(std::strlen(name)) + 1;
    const uint32_t length = static_cast<uint32_t>(data[1]) << 24 | static_cast<uint32_t>(data[2]) << 16 |
                            static_cast<uint32_t>(data[3]) << 8 | data[4];
    // A chunk never reaches past the question the frame carried.
    if (chunkAt > n || length > n - chunkAt)
        return 0;
    *info = {data[0], length, name, data + chunkAt};
    return 1;
}

int T5CS_GetStartInfo(T5CommServer* server, uint16_t place, T5CSStartInfo* info)
{
    const T5CommSlot* s = Complete(server, place);
    if (!s || !IsFrame(*s) || Code(*s) < T5CSRQ_STOP || Code(*s) > T5CSRQ_CHANGE)
        return 0;
    const uint32_t n = DataLength(*s);
    const uint8_t* data = s->question + HEAD + 1;
    static const char kNone[] = "";
    const char* name = TextAt(*s, 2, 255);
    *info = {static_cast<uint8_t>(n > 0 && data[0] != 0), static_cast<uint8_t>(n > 1 && data[1] != 0),
             name ? name : kNone};
    return 1;
}

const uint8_t* T5CS_GetVMRequest(T5CommServer* server, uint16_t place)
{
    const T5CommSlot* s = Complete(server, place);
    // Points past the code byte, at the VM request data.
    return s && IsFrame(*s) && Code(*s) == T5CSRQ_VMREQ ? s->question + HEAD + 1 : nullptr;
}

uint32_t T5CS_GetVMRequestSize(T5CommServer* server, uint16_t place)
{
    const T5CommSlot* s = Complete(server, place);
    // The size is the data length without the code byte, 0 when the question is not a VM request.
    return T5CS_GetVMRequest(server, place) ? DataLength(*s) : 0;
}

T5VMAccess* T5CS_GetVMAccess(T5CommServer* server, uint16_t place)
{
    // Any valid place number gives its access record, whether or not the place is in use.
    T5CommSlot* s = Place(server, place);
    return s ? &s->access : nullptr;
}

uint8_t* T5CS_GetVMAnswerBuffer(T5CommServer* server, uint16_t place)
{
    T5CommSlot* s = Place(server, place);
    // Points past the head and code byte, which T5CS_SendVMAnswer fills in; null while an answer
    // is pending or partly sent.
    return CanAnswer(s) && !(s->flags & T5CSF_PENDING) ? s->answer + HEAD + 1 : nullptr;
}

void T5CS_SendVMAnswer(T5CommServer* server, uint16_t place, uint16_t length)
{
    T5CommSlot* s = Place(server, place);
    // `length` counts the VM data only. For length 10 the length field is 11 and 15 bytes are
    // queued.
    if (!CanAnswer(s) || length > T5CS_BUFFER - HEAD - 1)
        return;
    s->answer[0] = 'T';
    s->answer[1] = '5';
    PutBe16(s->answer + 2, static_cast<uint16_t>(length + 1));
    s->answer[4] = T5CSRQ_VMREQ;
    Queue(s, static_cast<uint16_t>(length + HEAD + 1));
}

const uint8_t* T5CS_GetRequestFrame(T5CommServer* server, uint16_t place)
{
    const T5CommSlot* s = Complete(server, place);
    // The raw frame, head included; its size is every byte received.
    return s ? s->question : nullptr;
}

uint32_t T5CS_GetRequestFrameSize(T5CommServer* server, uint16_t place)
{
    const T5CommSlot* s = Complete(server, place);
    return s ? s->received : 0;
}

uint8_t* T5CS_GetAnswerFrameBuffer(T5CommServer* server, uint16_t place)
{
    T5CommSlot* s = Place(server, place);
    // The caller writes the whole frame, head included, into this buffer.
    return CanAnswer(s) && !(s->flags & T5CSF_PENDING) ? s->answer : nullptr;
}

void T5CS_SendAnswerFrame(T5CommServer* server, uint16_t place, uint16_t length)
{
    T5CommSlot* s = Place(server, place);
    // A zero length or one past the buffer is ignored, and nothing is queued.
    if (CanAnswer(s) && length && length <= T5CS_BUFFER)
        Queue(s, length);
}

uint16_t T5CS_GetNbHostTCP(T5CommServer* server)
{
    uint16_t n = 0;
    // Counts only TCP places whose socket is open.
    for (const T5CommSlot& s : server->place)
        n += (s.flags & T5CSF_TCP) && s.socket != -1;
    return n;
}

uint16_t T5CS_GetTaskNo() { return 1; }

void T5CS_CheckSilentSockets(T5CommServer* server, uint32_t now, uint32_t timeout)
{
    T5CSSock_CheckSilentSocketsEx(server, now, timeout);
}
