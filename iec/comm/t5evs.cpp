/*
 * Runs an event server in one caller-supplied memory block: a server header, then T5EVS_PLACES
 * client records, each followed by its four queue buffers. Posted events are called back to
 * registered callbacks and copied, by kind, into the queue of every connected client that
 * subscribed to them. T5Evs_Activate accepts connections and steps each client through a state
 * machine: 0 new, 1 building a frame, 2 sending it, 3 waiting for the acknowledgement. Queued
 * events leave a queue only once the frame that carried them is acknowledged (or sent, under
 * T5EVSM_NOACK); otherwise they go again. T5Evs_Open must run first, since it sets the place size
 * that T5Evs_Place uses.
 */
#include "iec/comm/t5evs.h"

#include <cstring>

#include "core/util.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vmdb.h"

namespace {

// A client in state 1 that has had no frame for this long gets an idle frame.
constexpr uint32_t IDLE_MS = 2000;
// Measured from the start of a frame: sending it and receiving its acknowledgement must both end
// within this time, or the place is closed.
constexpr uint32_t ACK_MS = 3000;
// A client that takes none of its frame's bytes for as long as it has to acknowledge a whole
// frame holds its place for nothing (it acknowledges, perhaps, but never reads).
constexpr uint32_t STALL_MS = ACK_MS;
// "T5", a 16-bit length of the bytes after the first four, the code byte and an event count.
constexpr uint32_t FRAME_HEAD = 6;
constexpr uint32_t ACK_MIN = 10;       // "T5", length, code, mask, tag
// Caps the bytes one DropIncoming call discards.
constexpr uint32_t DROP_MAX = 1024;
// A client's frame limit never drops below what one event without data needs: a limit that no
// event fits would block its queues for good.
constexpr uint32_t LIMIT_MIN = FRAME_HEAD + T5EVS_EVENT_HEAD + 1;

// Rounds up to a multiple of 8, e.g. 13 gives 20 & ~7 = 16, so each queue buffer starts 8-aligned
// relative to the block.
uint32_t Round8(uint32_t n) { return (n + 7) & ~7u; }

T5EvsServer* Head(void* block) { return static_cast<T5EvsServer*>(block); }
uint8_t* Bytes(void* block) { return static_cast<uint8_t*>(block); }

// A queue's buffer is kept as a byte offset from the block's start.
uint8_t* Buffer(void* block, const T5EvsQueue& q) { return Bytes(block) + q.buffer; }

// Queue of an event kind (0-3), -1 for a kind the server refuses.
int QueueOf(uint8_t kind)
{
    switch (kind) {
    case T5EVS_SYSTEM: return 0;
    case T5EVS_KIND2: return 1;
    // Long string events share the change queue, so their order against change events is kept.
    case T5EVS_CHANGE: case T5EVS_LONGSTRING: return 2;
    case T5EVS_TEXT: return 3;
    default: return -1;
    }
}

// Mask bit that subscribes a kind.
uint16_t MaskOf(uint8_t kind)
{
    switch (kind) {
    case T5EVS_LONGSTRING: return T5EVSM_CHANGE;
    // Every other kind value doubles as its own mask bit.
    default: return kind;
    }
}

bool Connected(const T5EvsClient& c) { return c.socket != -1; }

void Stamp(uint32_t* date, uint32_t* time)
{
    *date = T5RtClk_GetCurDateStamp();
    *time = T5RtClk_GetCurTimeStamp();
}

void QueueInit(T5EvsQueue& q, uint32_t capacity, uint32_t tag, uint32_t buffer)
{
    // Zeroes the fill, read pointer and loss counters.
    q = {};
    q.capacity = capacity;
    q.tag = tag;
    q.buffer = buffer;
    q.empty = 1;
}

// Called once a frame is acknowledged: the bytes it carried (up to q.read) are removed by moving
// the rest to the buffer's start. Losses that frame reported are subtracted, so losses counted
// since stay, e.g. lost 5 with 3 reported leaves 2.
void FlushReadData(void* block, T5EvsQueue& q)
{
    if (q.read) {
        uint8_t* b = Buffer(block, q);
        std::memmove(b, b + q.read, q.used - q.read);
        q.used -= q.read;
    }
    q.empty = q.used == 0;
    q.lost = static_cast<uint16_t>(q.lost > q.reported ? q.lost - q.reported : 0);
    q.reported = 0;
    q.read = 0;
}

// Rewinds so events already put into an unacknowledged frame go out again, and their losses are
// reported again.
void FlushReadPointer(T5EvsQueue& q)
{
    q.read = 0;
    q.reported = 0;
}

void FlushSentEvents(void* block, T5EvsClient& c)
{
    for (T5EvsQueue& q : c.queue)
        FlushReadData(block, q);
}

void FlushReadPointers(T5EvsClient& c)
{
    for (T5EvsQueue& q : c.queue)
        FlushReadPointer(q);
}

// Queued events stay in the queues; only read pointers are rewound. The cleared mask stops the
// place queueing new events.
void ClosePlace(T5EvsClient& c)
{
    T5Socket_CloseSocket(c.socket);
    c.socket = -1;
    FlushReadPointers(c);
    c.mask = 0;
    c.state = 0;
    c.progress = c.length = 0;
}

// --- frames ---

void PutHeader(T5EvsClient& c)
{
    c.frame[0] = 'T';
    c.frame[1] = '5';
    // The length field starts at 2, the bytes after the first four of a bare head.
    PutBe16(c.frame + 2, static_cast<uint16_t>(FRAME_HEAD - 4));
    c.frame[4] = T5EVS_CODE;
    c.frame[5] = 0;
    c.length = FRAME_HEAD;
    c.progress = 0;
}

uint32_t Limit(const T5EvsClient& c)
{
    // 0 or anything above the buffer size means the whole buffer.
    if (c.maxFrame == 0 || c.maxFrame > T5EVS_FRAME)
        return T5EVS_FRAME;
    return c.maxFrame < LIMIT_MIN ? LIMIT_MIN : c.maxFrame;
}

// Adds one event (head in host order) to the frame; false when it does not fit.
bool PutEvent(T5EvsClient& c, uint8_t kind, uint8_t id, uint8_t length, uint8_t number, uint32_t date, uint32_t time,
              const uint8_t* data)
{
    // The count byte stops at 255 events; with >=, a frame always stays shorter than the limit.
    if (c.frame[5] == 255 || c.length + T5EVS_EVENT_HEAD + length >= Limit(c))
        return false;
    uint8_t* e = c.frame + c.length;
    e[0] = kind;
    e[1] = id;
    e[2] = length;
    e[3] = number;
    // Queues hold date and time in host order; frames carry them big-endian.
    PutBe32(e + 4, date);
    PutBe32(e + 8, time);
    if (length)
        std::memcpy(e + T5EVS_EVENT_HEAD, data, length);
    c.length = static_cast<uint16_t>(c.length + T5EVS_EVENT_HEAD + length);
    // The length field is kept right after every event, so the frame is always complete.
    PutBe16(c.frame + 2, static_cast<uint16_t>(c.length - 4));
    ++c.frame[5];
    return true;
}

// Copies events from q.read on into the frame and advances q.read, leaving the bytes in the queue
// until FlushReadData; true when any was added.
bool PutQueueEvents(void* block, T5EvsClient& c, T5EvsQueue& q)
{
    bool added = false;
    uint8_t* b = Buffer(block, q);
    // Only an event whose whole head is present is taken.
    while (q.read + T5EVS_EVENT_HEAD <= q.used) {
        uint8_t* e = b + q.read;
        const uint32_t size = T5EVS_EVENT_HEAD + e[2];
        if (FRAME_HEAD + size >= Limit(c)) {
            // No frame this client takes could ever carry it: it is lost, not left to block
            // the events behind it.
            std::memmove(e, e + size, q.used - q.read - size);
            q.used -= size;
            q.empty = q.used == 0;
            if (q.lost < 0xFFFF)
                ++q.lost;
            continue;
        }
        // The frame is full: the rest waits for the next frame.
        if (!PutEvent(c, e[0], e[1], e[2], e[3], T5_Rd32(e + 4), T5_Rd32(e + 8), e + T5EVS_EVENT_HEAD))
            break;
        q.read += size;
        added = true;
    }
    return added;
}

// Starts a new frame and fills it from the subscribed queues, loss reports first; false when no
// event went in.
bool PutEventList(void* block, T5EvsClient& c)
{
    PutHeader(c);
    bool added = false;
    if (c.mask & T5EVSM_SYSTEM) {
        uint32_t date, time;
        Stamp(&date, &time);
        for (unsigned k = 0; k < T5EVS_QUEUES; ++k) {
            T5EvsQueue& q = c.queue[k];
            // Each queue with losses gets a system event with id queue+1 and no data, once per
            // frame; reported remembers how many it covered.
            if (q.lost && PutEvent(c, T5EVS_SYSTEM, static_cast<uint8_t>(k + 1), 0, static_cast<uint8_t>(c.number), date,
                                   time, nullptr)) {
                q.reported = q.lost;
                added = true;
            }
        }
        // The system queue is only read under the system bit.
        added |= PutQueueEvents(block, c, c.queue[0]);
    }
    // Mask bits of queues 1 to 3, in order.
    static constexpr uint16_t bits[] = {T5EVSM_KIND2, T5EVSM_CHANGE, T5EVSM_TEXT};
    for (unsigned k = 1; k < T5EVS_QUEUES; ++k)
        if ((c.mask & bits[k - 1]) && !c.queue[k].empty)
            added |= PutQueueEvents(block, c, c.queue[k]);
    return added;
}

// A frame of a single text event with id 0 and fixed data, sent when there is nothing else.
void PutIdle(T5EvsClient& c)
{
    PutHeader(c);
    static constexpr uint8_t idle[] = {9, 1, 1};
    uint32_t date, time;
    Stamp(&date, &time);
    uint8_t* e = c.frame + c.length;
    e[0] = T5EVS_TEXT;
    e[1] = 0;
    e[2] = sizeof idle;
    e[3] = static_cast<uint8_t>(c.number);
    PutBe32(e + 4, date);
    PutBe32(e + 8, time);
    std::memcpy(e + T5EVS_EVENT_HEAD, idle, sizeof idle);
    c.length = static_cast<uint16_t>(c.length + T5EVS_EVENT_HEAD + sizeof idle);
    PutBe16(c.frame + 2, static_cast<uint16_t>(c.length - 4));
    c.frame[5] = 1;
}

// The acknowledgement in the frame buffer (`n` bytes): 1 valid, 0 not.
int GetAck(T5EvsClient& c, uint32_t n)
{
    if (n < ACK_MIN || c.frame[0] != 'T' || c.frame[1] != '5' || c.frame[4] != T5EVS_CODE)
        return 0;
    const uint16_t mask = c.frame[5];
    const uint32_t tag = GetBe32(c.frame + 6);
    // The tag names the queue it matches: matching queue k clears the mask bits below queue k's,
    // e.g. queue 2 clears 0x01 and 0x02.
    static constexpr uint16_t cleared[] = {0, 0x01, 0x03, 0x07};
    // A tag matching no queue leaves the client subscribed to nothing.
    c.mask = 0;
    for (unsigned k = 0; k < T5EVS_QUEUES; ++k) {
        if (c.queue[k].tag == tag) {
            c.mask = static_cast<uint16_t>(mask & ~cleared[k]);
            break;
        }
    }
    // The frame limit is taken only when the length field and the received bytes both cover it;
    // otherwise 0 gives the full buffer.
    c.maxFrame = GetBe16(c.frame + 2) < ACK_MIN || n < 14 ? 0 : GetBe32(c.frame + 10);
    return 1;
}

// Reads and drops what the client sent, one byte at a time; false on a receive failure.
bool DropIncoming(T5EvsClient& c)
{
    // Stops at the first receive returning no byte or at DROP_MAX bytes.
    int fail = 0;
    uint8_t b;
    for (uint32_t k = 0; k < DROP_MAX; ++k) {
        if (T5Socket_Receive(c.socket, 1, &b, &fail) == 0 || fail)
            break;
    }
    return !fail;
}

void Send(void* block, T5EvsClient& c, uint32_t now)
{
    // Bytes the client sends while a frame goes out are discarded.
    if (!DropIncoming(c)) {
        ClosePlace(c);
        return;
    }
    int fail = 0;
    // Sends what remains; a partial send resumes from c.progress at the next step.
    const uint32_t n = T5Socket_Send(c.socket, c.length - c.progress, c.frame + c.progress, &fail);
    if (fail) {
        ClosePlace(c);
        return;
    }
    c.progress = static_cast<uint16_t>(c.progress + n);
    // Only bytes that move count against STALL_MS.
    if (n)
        c.moved = now;
    if (c.progress < c.length)
        return;
    c.progress = c.length = 0;
    // Without acknowledgements the sent events are removed at once; otherwise the client waits in
    // state 3.
    if (c.mask & T5EVSM_NOACK) {
        FlushSentEvents(block, c);
        c.state = 1;
    } else {
        c.state = 3;
    }
}

void StartIdle(void* block, T5EvsClient& c, uint32_t now)
{
    c.lastFrame = c.moved = now;
    c.state = 2;
    PutIdle(c);
    // Read pointers are rewound so events of an unacknowledged frame are sent again later.
    FlushReadPointers(c);
    Send(block, c, now);
}

void Building(void* block, T5EvsClient& c, uint32_t now)
{
    if (PutEventList(block, c)) {
        c.state = 2;
        c.lastFrame = c.moved = now;
        Send(block, c, now);
    } else if (T5_Elapsed(now, c.lastFrame) > IDLE_MS) {
        StartIdle(block, c, now);
    }
}

void WaitAck(void* block, T5EvsClient& c, uint32_t now)
{
    if (T5_Elapsed(now, c.lastFrame) > ACK_MS) {
        ClosePlace(c);
        return;
    }
    int fail = 0;
    // The first four bytes give the magic and the length.
    if (c.progress < 4) {
        c.progress = static_cast<uint16_t>(c.progress + T5Socket_Receive(c.socket, 4u - c.progress, c.frame + c.progress, &fail));
        if (fail) {
            ClosePlace(c);
            return;
        }
        if (c.progress < 4)
            return;
        // Not an acknowledgement: the rest is discarded, the frame's events are rewound for
        // resending and a new frame is built at once.
        if (c.frame[0] != 'T' || c.frame[1] != '5') {
            if (!DropIncoming(c)) {
                ClosePlace(c);
                return;
            }
            c.progress = 0;
            FlushReadPointers(c);
            c.state = 1;
            Building(block, c, now);
            return;
        }
        // The length field counts the bytes after the first four.
        c.length = static_cast<uint16_t>(GetBe16(c.frame + 2) + 4u);
        // The buffer holds 1024 bytes: a longer acknowledgement is no acknowledgement of ours.
        if (GetBe16(c.frame + 2) + 4u > T5EVS_FRAME) {
            ClosePlace(c);
            return;
        }
    }
    if (c.progress < c.length) {
        c.progress = static_cast<uint16_t>(
            c.progress + T5Socket_Receive(c.socket, c.length - c.progress, c.frame + c.progress, &fail));
        if (fail) {
            ClosePlace(c);
            return;
        }
        if (c.progress < c.length)
            return;
    }
    // The whole acknowledgement is in the frame buffer; a valid one removes the frame's events,
    // any other rewinds them, and the next frame is built in the same step.
    const uint32_t n = c.length;
    c.progress = c.length = 0;
    c.state = 1;
    if (GetAck(c, n))
        FlushSentEvents(block, c);
    else
        FlushReadPointers(c);
    Building(block, c, now);
}

void Step(void* block, T5EvsClient& c, uint32_t now)
{
    switch (c.state) {
    // A new connection first gets an idle frame.
    case 0:
        if (Connected(c))
            StartIdle(block, c, now);
        break;
    case 1: Building(block, c, now); break;
    case 2:
        // A frame that moves no byte for STALL_MS closes the place.
        if (T5_Elapsed(now, c.moved) > STALL_MS)
            ClosePlace(c);
        else
            Send(block, c, now);
        break;
    default: WaitAck(block, c, now); break;
    }
}

int CallAll(const T5EvsCallback* slots, void* block, uint16_t place, uint8_t kind, uint8_t id, uint8_t length,
            const uint8_t* data)
{
    // Slots are kept packed, so the first empty slot ends the list.
    for (unsigned k = 0; k < 8 && slots[k]; ++k)
        slots[k](block, place, kind, id, length, data);
    return 0;
}

int AddCallback(T5EvsCallback* slots, T5EvsCallback cb)
{
    // Fails on a null callback or when all 8 slots are taken; the same callback may take several
    // slots.
    if (!cb)
        return 1;
    for (unsigned k = 0; k < 8; ++k) {
        if (!slots[k]) {
            slots[k] = cb;
            return 0;
        }
    }
    return 1;
}

int DropCallback(T5EvsCallback* slots, T5EvsCallback cb)
{
    for (unsigned k = 0; k < 8; ++k) {
        // Removes the first match and shifts the later slots down, keeping the list packed for
        // CallAll.
        if (slots[k] == cb && cb) {
            for (; k + 1 < 8; ++k)
                slots[k] = slots[k + 1];
            slots[7] = nullptr;
            return 0;
        }
    }
    return 1;
}

// Null gives 0; a text is cut at 255 bytes to fit the length byte.
uint32_t TextLength(const char* text) { return text ? static_cast<uint32_t>(strnlen(text, 255)) : 0; }

}  // namespace

// Each place takes its client record plus every queue rounded up, e.g. queues 100, 0, 50 and 200
// take 104 + 0 + 56 + 200 bytes beyond the record; 0 without settings.
uint32_t T5Evs_GetMemorySize(const T5EvsSettings* settings)
{
    if (!settings)
        return 0;
    uint32_t area = sizeof(T5EvsClient);
    for (uint32_t q : settings->queue)
        area += Round8(q);
    return sizeof(T5EvsServer) + T5EVS_PLACES * area;
}

T5EvsClient* T5Evs_Place(void* block, uint16_t place)
{
    if (!block || place >= T5EVS_PLACES)
        return nullptr;
    // Null for a null block or a place out of range.
    return reinterpret_cast<T5EvsClient*>(Bytes(block) + sizeof(T5EvsServer) + place * Head(block)->clientSize);
}

int T5Evs_Open(void* block, const T5EvsSettings* settings)
{
    if (!block || !settings)
        return 1;
    T5EvsServer* s = Head(block);
    *s = {};
    s->listenSocket = -1;
    // The size of one place, equal to the per-place area of T5Evs_GetMemorySize.
    s->clientSize = T5Evs_GetMemorySize(settings) - sizeof(T5EvsServer);
    s->clientSize /= T5EVS_PLACES;
    s->port = settings->port;
    s->flags = T5EVSF_BROADCAST;
    // On failure the places stay uninitialised.
    if (T5Socket_CreateListeningSocket(settings->port, 8, &s->listenSocket, 0)) {
        s->listenSocket = -1;
        return 1;
    }
    for (uint16_t p = 0; p < T5EVS_PLACES; ++p) {
        T5EvsClient* c = T5Evs_Place(block, p);
        std::memset(static_cast<void*>(c), 0, sizeof *c);
        c->listenSocket = c->socket = -1;
        c->number = static_cast<uint16_t>(p + 1);
        // Queue buffers follow each client record, as offsets from the block's start.
        uint32_t at = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(c) - Bytes(block)) + sizeof(T5EvsClient);
        for (unsigned k = 0; k < T5EVS_QUEUES; ++k) {
            QueueInit(c->queue[k], settings->queue[k], settings->tag[k], at);
            at += Round8(settings->queue[k]);
        }
    }
    return 0;
}

void T5Evs_Close(void* block)
{
    if (!block)
        return;
    for (uint16_t p = 0; p < T5EVS_PLACES; ++p) {
        T5EvsClient* c = T5Evs_Place(block, p);
        T5Socket_CloseSocket(c->listenSocket);
        T5Socket_CloseSocket(c->socket);
        c->listenSocket = c->socket = -1;
    }
    T5Socket_CloseSocket(Head(block)->listenSocket);
    Head(block)->listenSocket = -1;
    Head(block)->flags = 0;
}

void T5Evs_Activate(void* block, uint32_t tick)
{
    if (!block || Head(block)->listenSocket == -1)
        return;
    T5EvsServer* s = Head(block);
    // At most one pending connection is held at a time; it goes to the first free place, and only
    // then is the next one accepted.
    T5SocketHandle pending = T5Socket_Accept(s->listenSocket, 0);
    for (uint16_t p = 0; p < T5EVS_PLACES; ++p) {
        T5EvsClient& c = *T5Evs_Place(block, p);
        if (Connected(c)) {
            const uint16_t before = c.mask;
            Step(block, c, tick);
            // Set when an acknowledgement subscribes a new bit or the mask drops to nothing, as on
            // a close.
            if ((c.mask & ~before) || (before && !c.mask))
                s->flags |= T5EVSF_NEWCNX;
        } else if (pending != -1) {
            c.socket = pending;
            c.number = static_cast<uint16_t>(p + 1);
            c.state = 0;
            c.mask = 0;
            c.maxFrame = 0;
            // The new place is stepped at once, sending its idle frame.
            Step(block, c, tick);
            pending = T5Socket_Accept(s->listenSocket, 0);
        }
    }
    // No place was free for it.
    if (pending != -1)
        T5Socket_CloseSocket(pending);
}

int T5Evs1_EventDT(void* block, T5EvsClient* c, uint8_t kind, uint8_t id, uint8_t length, const void* data,
                   uint32_t date, uint32_t time)
{
    // Callbacks see every event, whether queued or not.
    CallAll(c->callback, block, static_cast<uint16_t>(c->number - 1), kind, id, length,
            static_cast<const uint8_t*>(data));
    // Unsubscribed kinds are skipped with success; id 255 is a broadcast, skipped for a client
    // that set T5EVSM_NOBROADCAST.
    if (!(MaskOf(kind) & c->mask) || (id == 255 && (c->mask & T5EVSM_NOBROADCAST)))
        return 0;
    if (!data)
        length = 0;
    const int k = QueueOf(kind);
    // A subscribed kind with no queue fails.
    if (k < 0)
        return 1;
    T5EvsQueue& q = c->queue[k];
    // A full queue drops the event and counts the loss, up to 0xFFFF, for a later system report.
    if (q.used + T5EVS_EVENT_HEAD + length > q.capacity) {
        if (q.lost < 0xFFFF)
            ++q.lost;
        return 1;
    }
    uint8_t* e = Buffer(block, q) + q.used;
    e[0] = kind;
    e[1] = id;
    e[2] = length;
    // The place number, from 1.
    e[3] = static_cast<uint8_t>(c->number);
    T5_Wr32(e + 4, date);
    T5_Wr32(e + 8, time);
    if (length)
        std::memcpy(e + T5EVS_EVENT_HEAD, data, length);
    q.used += T5EVS_EVENT_HEAD + length;
    q.empty = 0;
    return 0;
}

int T5Evs_Event(void* block, uint8_t kind, uint8_t id, uint8_t length, const void* data)
{
    if (!block)
        return 1;
    // Server-level callbacks get place 0xFFFF; one stamp serves every client.
    CallAll(Head(block)->callback, block, 0xFFFF, kind, id, length, static_cast<const uint8_t*>(data));
    uint32_t date, time;
    Stamp(&date, &time);
    int rc = 0;
    for (uint16_t p = 0; p < T5EVS_PLACES; ++p) {
        T5EvsClient* c = T5Evs_Place(block, p);
        if (!Connected(*c))
            continue;
        const int r = T5Evs1_EventDT(block, c, kind, id, length, data, date, time);
        // Keeps the first failure while still offering the event to every client.
        if (r && !rc)
            rc = r;
    }
    return rc;
}

int T5Evs_TextEvent(void* block, uint8_t kind, uint8_t id, const char* text)
{
    return T5Evs_Event(block, kind, id, static_cast<uint8_t>(TextLength(text)), text);
}

int T5Evs_EventTo(void* block, uint8_t kind, uint8_t id, uint8_t length, const void* data, uint16_t place,
                  int* notConnected, uint32_t date, uint32_t time)
{
    // A null block or place out of range counts as not connected.
    T5EvsClient* c = T5Evs_Place(block, place);
    *notConnected = !c || !Connected(*c);
    if (*notConnected)
        return 1;
    return T5Evs1_EventDT(block, c, kind, id, length, data, date, time);
}

void T5Evs_OnAppStart(void* block, const char* name) { T5Evs_TextEvent(block, T5EVS_SYSTEM, 5, name); }
void T5Evs_OnAppStop(void* block, const char* name) { T5Evs_TextEvent(block, T5EVS_SYSTEM, 6, name); }
void T5Evs_OnAppChange(void* block, const char* name) { T5Evs_TextEvent(block, T5EVS_SYSTEM, 7, name); }
void T5Evs_Trace(void* block, const char* text) { T5Evs_TextEvent(block, T5EVS_TEXT, 1, text); }

int T5Evs_EAOpen(void* block)
{
    // A system event with id 8 and no data.
    return block ? T5Evs_Event(block, T5EVS_SYSTEM, 8, 0, nullptr) : 1;
}

void T5Evs_FlushEAEvents(void* block)
{
    // Empties the change queue of every place, connected or not; its loss counts stay.
    for (uint16_t p = 0; block && p < T5EVS_PLACES; ++p) {
        T5EvsQueue& q = T5Evs_Place(block, p)->queue[2];
        q.empty = 1;
        q.used = q.read = 0;
    }
}

uint16_t T5Evs_HasNewConections(void* block)
{
    if (!block)
        return 0;
    // Reading the flag clears it.
    const uint16_t f = Head(block)->flags & T5EVSF_NEWCNX;
    Head(block)->flags &= ~T5EVSF_NEWCNX;
    return f;
}

void T5Evs_GetCnxVsiPrefs(void* block, uint8_t out[8])
{
    // out must hold an entry per place.
    for (uint16_t p = 0; p < T5EVS_PLACES; ++p) {
        const T5EvsClient* c = T5Evs_Place(block, p);
        out[p] = c && Connected(*c) && (c->mask & T5EVSM_VSI);
    }
}

uint16_t T5Evs_GetNbClient(void* block)
{
    uint16_t n = 0;
    for (uint16_t p = 0; block && p < T5EVS_PLACES; ++p)
        n += Connected(*T5Evs_Place(block, p));
    return n;
}

uint16_t T5Evs_GetCnxPrefs(void* block, uint16_t place)
{
    const T5EvsClient* c = T5Evs_Place(block, place);
    // 0 when not connected.
    return c && Connected(*c) ? c->mask : 0;
}

int T5Evs_SetCallback(void* block, T5EvsCallback cb) { return block ? AddCallback(Head(block)->callback, cb) : 1; }
int T5Evs_RemoveCallback(void* block, T5EvsCallback cb) { return block ? DropCallback(Head(block)->callback, cb) : 1; }
int T5Evs1_SetCallback(T5EvsClient* c, T5EvsCallback cb) { return c ? AddCallback(c->callback, cb) : 1; }
int T5Evs1_RemoveCallback(T5EvsClient* c, T5EvsCallback cb) { return c ? DropCallback(c->callback, cb) : 1; }

void T5Evs_SetBroadcast(void* block, int on)
{
    if (!block)
        return;
    if (on)
        Head(block)->flags |= T5EVSF_BROADCAST;
    else
        Head(block)->flags &= ~T5EVSF_BROADCAST;
}

namespace {

// Stamps the event now and queues it for one place; only that place's callbacks run, not the
// server's.
void PlaceText(void* block, T5EvsClient* c, uint8_t kind, uint8_t id, const char* text)
{
    if (!c || !Connected(*c))
        return;
    uint32_t date, time;
    Stamp(&date, &time);
    T5Evs1_EventDT(block, c, kind, id, static_cast<uint8_t>(TextLength(text)), text, date, time);
}

}  // namespace

void T5Evs1_OnAppStart(void* block, T5EvsClient* c, const char* name) { PlaceText(block, c, T5EVS_SYSTEM, 5, name); }
void T5Evs1_OnAppStop(void* block, T5EvsClient* c, const char* name) { PlaceText(block, c, T5EVS_SYSTEM, 6, name); }
void T5Evs1_OnAppChange(void* block, T5EvsClient* c, const char* name) { PlaceText(block, c, T5EVS_SYSTEM, 7, name); }
void T5Evs1_Trace(void* block, T5EvsClient* c, const char* text) { PlaceText(block, c, T5EVS_TEXT, 1, text); }
