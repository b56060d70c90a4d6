/*
 * Implements a layered serial protocol, with a slave side and a master side at each layer. Frames
 * ('SP5', an 8-byte head, data, CRC16, ']') are built and parsed by non-blocking pollers. The data
 * link adds sequence numbers, refusals for bad CRCs, repeats of the last answer and master retries
 * on timeout. The transport splits long messages into numbered fragments and rebuilds them,
 * fetching answer pieces with NEXT requests. File transfer runs 'F5' messages over the transport,
 * using working copies on the slave and resuming from a prefix whose CRC matches. After Open and a
 * Send, each layer is driven by repeated Listen or GetAnswer calls on the layer below.
 */
#include "iec/comm/t5sp5.h"

#include <cstring>
#include <string>

#include "core/crc16.h"
#include "core/util.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vmdb.h"

namespace {

// High bit of the fragment byte marks the final piece. The low bits hold the fragment number,
// which counts from 1, and 0 means a whole message in one frame.
constexpr uint8_t LAST = 0x80;
// The password therefore sits at bytes 3 to 10. For named commands the name-length byte is at 11
// and the name follows it.
constexpr uint32_t FT_HEAD = 11;  // "F5", command, password
// Slave working copies, mapped into the runtime directory. Downloads are served from a snapshot in
// READ_COPY, and uploads build up in WRITE_COPY until command 4 installs them.
constexpr const char* READ_COPY = "sp5ftr.tmp";
constexpr const char* WRITE_COPY = "sp5ftw.tmp";

// Big-endian 8-byte head: address in bytes 0-1, then kind, seq, msg and frag, then the data length
// in bytes 6-7. GetHead reads the same layout back.
void PutHead(uint8_t* p, const T5SP5Head& h)
{
    PutBe16(p, h.address);
    p[2] = h.kind;
    p[3] = h.seq;
    p[4] = h.msg;
    p[5] = h.frag;
    PutBe16(p + 6, h.length);
}

T5SP5Head GetHead(const uint8_t* p)
{
    return {GetBe16(p), p[2], p[3], p[4], p[5], GetBe16(p + 6)};
}

uint32_t NowMs() { return T5RtClk_GetCurTimeStamp(); }

}  // namespace

// --- frame layer ---

uint16_t T5SP5_Crc(const T5SP5Head* head, const uint8_t* data)
{
    // The CRC covers the head as serialised bytes rather than the struct, seeded 0xFFFF and
    // continued over the data only when length is nonzero. So data may be null for an empty frame.
    uint8_t h[8];
    PutHead(h, *head);
    const uint16_t crc = crc16_next(h, sizeof h, 0xFFFF);
    return head->length ? crc16_next(data, head->length, crc) : crc;
}

int T5SP5Frm_Open(T5SP5Frm* link, const char* settings)
{
    // Zeroed state means the first Receive starts out hunting for the start mark.
    std::memset(static_cast<void*>(link), 0, sizeof *link);
    T5Serial_Initialize(&link->port);
    return T5Serial_Open(&link->port, settings);
}

void T5SP5Frm_Close(T5SP5Frm* link) { T5Serial_Close(&link->port); }

int T5SP5Frm_Send(T5SP5Frm* link, const T5SP5Head* head, const uint8_t* data, int restart)
{
    // Restart builds a new frame in tx of 14 + n bytes: 'SP5', head, data, CRC, ']'. The CRC is
    // computed with the cut length, so a frame over T5SP5_DATA stays self-consistent. E.g. a
    // 5-byte payload gives 19 bytes, with the CRC at 16-17 and ']' at 18.
    if (restart) {
        const uint32_t n = head->length > T5SP5_DATA ? T5SP5_DATA : head->length;
        T5SP5Head h = *head;
        h.length = static_cast<uint16_t>(n);
        uint8_t* t = link->tx;
        t[0] = 'S', t[1] = 'P', t[2] = '5';
        PutHead(t + 3, h);
        if (n)
            std::memcpy(t + 11, data, n);
        PutBe16(t + 11 + n, T5SP5_Crc(&h, t + 11));
        t[13 + n] = ']';
        link->txLength = static_cast<uint16_t>(14 + n);
        link->txSent = 0;
    }
    // The port may accept fewer bytes than offered. txSent advances by what it took, and callers
    // poll with restart 0 until this returns 1.
    if (link->txSent < link->txLength)
        link->txSent = static_cast<uint16_t>(link->txSent + T5Serial_Send(&link->port, link->txLength - link->txSent, link->tx + link->txSent));
    return link->txSent >= link->txLength;
}

namespace {

// A complete frame that ends the data read so far (a frame start was lost and the bytes taken
// as data hold the next frame): its head, its data moved to the front; false when none.
bool Resync(T5SP5Frm* l)
{
    // A frame needs at least 14 bytes and ends in ']', so shorter data or any other last byte
    // cannot hold one.
    const uint32_t n = l->rxCount;
    if (n < 14 || l->rxData[n - 1] != ']')
        return false;
    for (uint32_t p = 0; p + 14 <= n; ++p) {
        const uint8_t* f = l->rxData + p;
        if (f[0] != 'S' || f[1] != 'P' || f[2] != '5')
            continue;
        const T5SP5Head h = GetHead(f + 3);
        // Only a frame ending exactly at the last byte read counts: at offset p with length L it
        // needs n == p + 14 + L. The 14ull keeps the sum from wrapping.
        if (p + 14ull + h.length != n)
            continue;
        if (T5SP5_Crc(&h, f + 11) != GetBe16(f + 11 + h.length))
            continue;
        // The inner frame replaces the outer one, so Deliver and T5SP5Frm_CheckCRC see its head
        // and CRC.
        std::memcpy(l->rxHead, f + 3, 8);
        std::memcpy(l->rxCrc, f + 11 + h.length, 2);
        std::memmove(l->rxData, f + 11, h.length);
        l->rxCount = h.length;
        return true;
    }
    return false;
}

// Hands the stored frame to the caller and sends the receiver back to hunting; data may be null to
// drop the payload. The CRC is not checked here; callers use T5SP5Frm_CheckCRC.
int Deliver(T5SP5Frm* l, T5SP5Head* head, uint8_t* data)
{
    *head = GetHead(l->rxHead);
    if (head->length && data)
        std::memcpy(data, l->rxData, head->length);
    l->rxState = 0;
    l->match = 0;
    return 1;
}

}  // namespace

// Each call makes at most one read and returns 1 only once a whole frame with its closing ']' is
// in, else 0. States are 0 hunt 'SP5', 1 head, 2 data, 3 CRC and 4 end mark. Restart drops any
// partial frame.
int T5SP5Frm_Receive(T5SP5Frm* l, T5SP5Head* head, uint8_t* data, int restart)
{
    if (restart) {
        l->rxState = 0;
        l->match = 0;
        l->rxCount = 0;
    }
    switch (l->rxState) {
    case 0: {
        uint8_t c;
        if (T5Serial_Receive(&l->port, 1, &c) != 1)
            return 0;
        static constexpr char START[] = "SP5";
        if (c == START[l->match]) {
            if (++l->match == 3) {
                l->rxState = 1;
                l->rxCount = 0;
            }
        } else {
            // On a mismatch an 'S' can begin a new mark, so "SSP5" still syncs: the second 'S'
            // leaves match at 1.
            l->match = c == 'S' ? 1 : 0;
        }
        return 0;
    }
    case 1:
        l->rxCount = static_cast<uint16_t>(l->rxCount + T5Serial_Receive(&l->port, 8u - l->rxCount, l->rxHead + l->rxCount));
        if (l->rxCount == 8) {
            const uint16_t n = GetBe16(l->rxHead + 6);
            l->rxCount = 0;
            l->match = 0;
            // A length over T5SP5_DATA cannot be a frame and would overrun rxData, so the receiver
            // resumes hunting. An empty frame goes straight to the CRC.
            l->rxState = n > T5SP5_DATA ? 0 : (n ? 2 : 3);
        }
        return 0;
    case 2: {
        const uint16_t n = GetBe16(l->rxHead + 6);
        l->rxCount = static_cast<uint16_t>(l->rxCount + T5Serial_Receive(&l->port, n - l->rxCount, l->rxData + l->rxCount));
        // Checked after every chunk. If the bytes taken as data already end in a complete valid
        // frame, it is delivered at once instead of waiting for the length of a false start.
        if (Resync(l))
            return Deliver(l, head, data);
        if (l->rxCount == n) {
            l->rxCount = 0;
            l->rxState = 3;
        }
        return 0;
    }
    case 3:
        l->rxCount = static_cast<uint16_t>(l->rxCount + T5Serial_Receive(&l->port, 2u - l->rxCount, l->rxCrc + l->rxCount));
        if (l->rxCount == 2) {
            l->rxCount = 0;
            l->rxState = 4;
        }
        return 0;
    default: {
        uint8_t c;
        if (T5Serial_Receive(&l->port, 1, &c) != 1)
            return 0;
        if (c == ']')
            return Deliver(l, head, data);
        // Anything but ']' drops the frame, and an 'S' here counts as the first byte of the next
        // start mark.
        l->rxState = 0;
        l->match = c == 'S' ? 1 : 0;
        return 0;
    }
    }
}

// Compares against the CRC bytes kept from the last frame. Call it after a Receive that returned
// 1, with that frame's head and data.
int T5SP5Frm_CheckCRC(T5SP5Frm* link, const T5SP5Head* head, const uint8_t* data)
{
    return T5SP5_Crc(head, data) == GetBe16(link->rxCrc);
}

// --- data link, slave ---

int T5SP5Dls_Open(T5SP5Dls* l, uint16_t options, uint16_t address, const char* settings, uint8_t* answer,
                  uint8_t* data)
{
    // The data buffer takes request payloads and the answer buffer keeps the last answer for
    // repeats; both need T5SP5_DATA bytes. lastSeq 0 means no request seen yet.
    const int rc = T5SP5Frm_Open(&l->frm, settings);
    l->options = options;
    l->address = address;
    l->state = 0;
    l->lastSeq = 0;
    l->answerData = answer;
    l->data = data;
    l->answer = {};
    return rc;
}

void T5SP5Dls_Close(T5SP5Dls* l) { T5SP5Frm_Close(&l->frm); }

// In state 0 it waits for a request; in state 1 a request has been handed up and awaits
// T5SP5Dls_Send or DontSend. States 2 and 3 push out an answer or refusal. It returns 1 only for a
// new request that passed the address, kind, CRC and repeat checks.
int T5SP5Dls_Listen(T5SP5Dls* l, T5SP5Head* head)
{
    switch (l->state) {
    case 0: {
        T5SP5Head h;
        if (!T5SP5Frm_Receive(&l->frm, &h, l->data, 0))
            return 0;
        const auto signedAddress = static_cast<int16_t>(h.address);
        // With T5SP5O_ANYADDRESS, address 0 and every address with the top bit set also reach this
        // slave. E.g. 0xFFFF reads as -1 and is taken.
        const bool mine = h.address == l->address || ((l->options & T5SP5O_ANYADDRESS) && signedAddress <= 0);
        if (!mine || (h.kind != T5SP5_REQ_S && h.kind != T5SP5_REQ_Q && h.kind != T5SP5_NEXT))
            return 0;
        // A bad CRC gets a data-less BADCRC frame that echoes the request's address and seq, which
        // lets the master match it and resend.
        if (!T5SP5Frm_CheckCRC(&l->frm, &h, l->data)) {
            l->refusal = h;
            l->refusal.kind = T5SP5_BADCRC;
            l->refusal.length = 0;
            T5SP5Frm_Send(&l->frm, &l->refusal, nullptr, 1);
            l->state = 3;
            return 0;
        }
        // The master's seq runs 1..255 and is never 0, so lastSeq 0 keeps this check off until the
        // first request.
        if (l->lastSeq && h.seq == l->lastSeq) {
            // The master missed the answer: the same one again.
            T5SP5Frm_Send(&l->frm, &l->answer, l->answerData, 1);
            l->state = 3;
            return 0;
        }
        l->lastSeq = h.seq;
        l->request = h;
        *head = h;
        l->state = 1;
        return 1;
    }
    // No frames are read while the application owes an answer.
    case 1:
        return 0;
    default:
        // A nonzero return means the whole frame has left, so listening resumes.
        if (T5SP5Frm_Send(&l->frm, nullptr, nullptr, 0))
            l->state = 0;
        return 0;
    }
}

// Valid after Listen returned 1. The answer takes the request's seq and this slave's own address,
// whatever head holds. It is kept in answer and answerData so a repeated request gets the same
// bytes.
void T5SP5Dls_Send(T5SP5Dls* l, const T5SP5Head* head, const uint8_t* data)
{
    l->answer = *head;
    l->answer.seq = l->request.seq;
    l->answer.address = l->address;
    if (l->answer.length > T5SP5_DATA)
        l->answer.length = T5SP5_DATA;
    // The copy is skipped when the caller built the answer directly in answerData.
    if (l->answer.length && data != l->answerData)
        std::memcpy(l->answerData, data, l->answer.length);
    T5SP5Frm_Send(&l->frm, &l->answer, l->answerData, 1);
    l->state = 2;
}

// Returns to listening without sending any answer.
void T5SP5Dls_DontSend(T5SP5Dls* l) { l->state = 0; }

// --- data link, master ---

int T5SP5Dlm_Open(T5SP5Dlm* l, uint16_t options, const char* settings, uint32_t timeout, uint16_t retries,
                  uint8_t* sendBuffer, uint8_t* receiveBuffer)
{
    // sendBuffer keeps the request for resends and receiveBuffer takes answer payloads; both need
    // T5SP5_DATA bytes. retries counts resends after the first try.
    const int rc = T5SP5Frm_Open(&l->frm, settings);
    l->options = options;
    l->timeout = timeout;
    l->retries = retries;
    l->seq = 0;
    l->state = 0;
    l->sendBuffer = sendBuffer;
    l->receiveBuffer = receiveBuffer;
    return rc;
}

void T5SP5Dlm_Close(T5SP5Dlm* l) { T5SP5Frm_Close(&l->frm); }

void T5SP5Dlm_Send(T5SP5Dlm* l, const T5SP5Head* head, const uint8_t* data)
{
    // seq skips 0, so 255 is followed by 1, because 0 stands for no request on the slave side.
    l->seq = static_cast<uint8_t>(l->seq == 255 ? 1 : l->seq + 1);
    l->request = *head;
    l->request.seq = l->seq;
    if (l->request.length > T5SP5_DATA)
        l->request.length = T5SP5_DATA;
    if (l->request.length && data != l->sendBuffer)
        std::memcpy(l->sendBuffer, data, l->request.length);
    l->tries = 0;
    T5SP5Frm_Send(&l->frm, &l->request, l->sendBuffer, 1);
    // Resetting the receiver drops any partial frame left from earlier exchanges.
    T5SP5Frm_Receive(&l->frm, nullptr, nullptr, 1);
    l->state = 1;
}

void T5SP5Dlm_AbortRequest(T5SP5Dlm* l) { l->state = 0; }

// Returns 0 while sending or waiting. It returns 1 with the head in *head and the payload in
// receiveBuffer, or -1 once retries run out or no request is pending. States are 1 sending, 2
// waiting and 0 idle.
int T5SP5Dlm_GetAnswer(T5SP5Dlm* l, T5SP5Head* head)
{
    // Each BADCRC, CRC mismatch or timeout costs a try. With retries 2 the request goes out three
    // times before -1.
    auto again = [l]() {
        if (++l->tries > l->retries) {
            l->state = 0;
            return -1;
        }
        T5SP5Frm_Send(&l->frm, &l->request, l->sendBuffer, 1);
        T5SP5Frm_Receive(&l->frm, nullptr, nullptr, 1);
        l->state = 1;
        return 0;
    };
    if (l->state == 1) {
        if (T5SP5Frm_Send(&l->frm, nullptr, nullptr, 0)) {
            l->state = 2;
            // The timeout counts from when the last byte left, not from the Send call.
            l->since = NowMs();
        }
        return 0;
    }
    if (l->state != 2)
        return -1;
    T5SP5Head h;
    if (T5SP5Frm_Receive(&l->frm, &h, l->receiveBuffer, 0)) {
        // Frames for another address or seq are dropped without costing a try, and the timer keeps
        // running.
        if (h.address != l->request.address || h.seq != l->request.seq)
            return 0;
        if (h.kind == T5SP5_BADCRC || !T5SP5Frm_CheckCRC(&l->frm, &h, l->receiveBuffer))
            return again();
        *head = h;
        l->state = 0;
        return 1;
    }
    if (T5_Elapsed(NowMs(), l->since) > l->timeout)
        return again();
    return 0;
}

// --- transport, slave ---

int T5SP5Tls_Open(T5SP5Tls* t, uint16_t options, uint16_t address, const char* settings)
{
    // Request fragments are numbered from 1, and frag 0 is a whole message in one frame.
    t->received = 0;
    t->nextFragment = 1;
    t->answerLength = t->answerSent = 0;
    return T5SP5Dls_Open(&t->dl, options, address, settings, t->answerData, t->frameData);
}

void T5SP5Tls_Close(T5SP5Tls* t) { T5SP5Dls_Close(&t->dl); }

namespace {

// Address and seq stay 0 because T5SP5Dls_Send fills in this slave's address and the request's
// seq. msg ties the reply to the current message.
void Reply(T5SP5Tls* t, uint8_t kind, uint8_t frag, uint16_t length, const uint8_t* data)
{
    T5SP5Head h{0, kind, 0, t->msg, frag, length};
    T5SP5Dls_Send(&t->dl, &h, data);
}

// Sends the next slice of message. E.g. with a fragment size of 100, a 250-byte answer goes as
// 100, 100 and 50 bytes with frag 1, 2 and 3|LAST.
void NextAnswerFragment(T5SP5Tls* t)
{
    const uint32_t left = t->answerLength - t->answerSent;
    const uint32_t n = left > T5SP5_FRAGMENT ? T5SP5_FRAGMENT : left;
    ++t->answerFragment;
    const uint8_t frag = static_cast<uint8_t>(t->answerFragment | (t->answerSent + n >= t->answerLength ? LAST : 0));
    Reply(t, T5SP5_ANSWER, frag, static_cast<uint16_t>(n), t->message + t->answerSent);
    t->answerSent = static_cast<uint16_t>(t->answerSent + n);
}

}  // namespace

// Returns the length of a complete request copied to buffer, after which the caller must answer
// with T5SP5Tls_Send or DontSend. Non-last fragments, NEXT requests and refusals are answered here
// and return 0.
int T5SP5Tls_Listen(T5SP5Tls* t, uint32_t capacity, uint8_t* buffer, uint16_t* address)
{
    T5SP5Head h;
    if (!T5SP5Dls_Listen(&t->dl, &h))
        return 0;
    if (address)
        *address = h.address;
    if (h.kind == T5SP5_NEXT) {
        // The master asks for the next piece of a fragmented answer.
        if (h.msg != t->msg || t->answerSent >= t->answerLength || t->answerFragment == 0) {
            Reply(t, T5SP5_REFUSED, h.frag, 0, nullptr);
            return 0;
        }
        NextAnswerFragment(t);
        return 0;
    }
    // Clearing bit 7 leaves the fragment number, so 0x83 is the third and last fragment.
    const uint32_t frag = h.frag & ~LAST;
    // A whole message goes straight to buffer and drops any fragmented request in progress.
    if (frag == 0) {
        t->msg = h.msg;
        t->sMode = h.kind == T5SP5_REQ_S;
        t->received = 0;
        t->nextFragment = 1;
        if (h.length == 0 || h.length > capacity) {
            Reply(t, T5SP5_REFUSED, 0, 0, nullptr);
            return 0;
        }
        std::memcpy(buffer, t->dl.data, h.length);
        return h.length;
    }
    // Fragment 1 always opens a new message, so a master that starts over gets back in step.
    if (frag == 1) {
        t->msg = h.msg;
        t->sMode = h.kind == T5SP5_REQ_S;
        t->received = 0;
        t->nextFragment = 1;
    }
    // A fragment out of order, of another message, or one that would pass the buffer.
    if (frag != t->nextFragment || h.msg != t->msg || t->received + uint32_t{h.length} > T5SP5_DATA ||
        t->received + uint32_t{h.length} > capacity) {
        t->nextFragment = 1;
        t->received = 0;
        Reply(t, T5SP5_REFUSED, h.frag, 0, nullptr);
        return 0;
    }
    std::memcpy(t->message + t->received, t->dl.data, h.length);
    t->received = static_cast<uint16_t>(t->received + h.length);
    if (!(h.frag & LAST)) {
        ++t->nextFragment;
        // Each non-last fragment is acknowledged with an empty ANSWER that echoes its frag, which
        // lets the master send the next one.
        Reply(t, T5SP5_ANSWER, h.frag, 0, nullptr);
        return 0;
    }
    const uint16_t n = t->received;
    t->received = 0;
    t->nextFragment = 1;
    // A message whose fragments were all empty has nothing to hand up.
    if (n == 0) {
        Reply(t, T5SP5_REFUSED, h.frag, 0, nullptr);
        return 0;
    }
    std::memcpy(buffer, t->message, n);
    return n;
}

void T5SP5Tls_Send(T5SP5Tls* t, uint32_t length, const uint8_t* data)
{
    // An answer the message cannot hold is refused as a fragment past it would be: a cut one
    // would reach the master as a frame whose length names bytes that never come.
    if (length > T5SP5_DATA) {
        t->answerLength = t->answerSent = 0;
        t->answerFragment = 0;
        Reply(t, T5SP5_REFUSED, 0, 0, nullptr);
        return;
    }
    // Answers are split only when the request came as REQ_S. t->message is reused, since the
    // request has already been copied out; the first piece goes now and the rest on each NEXT.
    if (t->sMode && length >= T5SP5_FRAGMENT) {
        std::memcpy(t->message, data, length);
        t->answerLength = static_cast<uint16_t>(length);
        t->answerSent = 0;
        t->answerFragment = 0;
        NextAnswerFragment(t);
        return;
    }
    // A single frame with frag 0; clearing answerFragment makes later NEXTs get refused.
    t->answerLength = t->answerSent = 0;
    t->answerFragment = 0;
    Reply(t, T5SP5_ANSWER, 0, static_cast<uint16_t>(length), data);
}

void T5SP5Tls_DontSend(T5SP5Tls* t) { T5SP5Dls_DontSend(&t->dl); }

// --- transport, master ---

int T5SP5Tlm_Open(T5SP5Tlm* t, uint16_t options, const char* settings, uint32_t timeout, uint16_t retries)
{
    // msg 0 makes the first message 1.
    t->msg = 0;
    t->state = 0;
    return T5SP5Dlm_Open(&t->dl, options, settings, timeout, retries, t->sendData, t->receiveData);
}

void T5SP5Tlm_Close(T5SP5Tlm* t) { T5SP5Dlm_Close(&t->dl); }

namespace {

bool SMode(const T5SP5Tlm* t) { return t->dl.options & T5SP5O_SMODE; }

// Fragments count from 1 within a message, and each piece waits for the slave's empty ANSWER
// before the next.
void SendPiece(T5SP5Tlm* t)
{
    const uint32_t left = t->length - t->sent;
    const uint32_t n = left > T5SP5_FRAGMENT ? T5SP5_FRAGMENT : left;
    ++t->fragment;
    const uint8_t frag = static_cast<uint8_t>(t->fragment | (t->sent + n >= t->length ? LAST : 0));
    T5SP5Head h{t->address, T5SP5_REQ_S, 0, t->msg, frag, static_cast<uint16_t>(n)};
    T5SP5Dlm_Send(&t->dl, &h, t->message + t->sent);
    t->sent = static_cast<uint16_t>(t->sent + n);
}

}  // namespace

// States are 1 sending request fragments, 2 awaiting a single answer, 3 awaiting an answer
// fragment after a NEXT, and 0 idle. Data is copied into message, so the caller's buffer is free
// at once.
void T5SP5Tlm_Send(T5SP5Tlm* t, uint16_t address, uint32_t length, const uint8_t* data)
{
    if (length > T5SP5_DATA)
        length = T5SP5_DATA;
    t->msg = static_cast<uint8_t>(t->msg == 255 ? 1 : t->msg + 1);
    t->address = address;
    t->length = static_cast<uint16_t>(length);
    t->sent = 0;
    t->fragment = 0;
    t->answerLength = 0;
    std::memcpy(t->message, data, length);
    // Splitting needs T5SP5O_SMODE; without it every request goes as one REQ_Q frame.
    if (SMode(t) && length >= T5SP5_FRAGMENT) {
        SendPiece(t);
        t->state = 1;
        return;
    }
    T5SP5Head h{address, static_cast<uint8_t>(SMode(t) ? T5SP5_REQ_S : T5SP5_REQ_Q), 0, t->msg, 0,
                static_cast<uint16_t>(length)};
    T5SP5Dlm_Send(&t->dl, &h, t->message);
    t->state = 2;
}

// Returns 0 while pending and -1 when failed or idle. Otherwise it returns the answer length, with
// the answer in message over the request.
int T5SP5Tlm_GetAnswer(T5SP5Tlm* t)
{
    if (t->state == 0)
        return -1;
    T5SP5Head h;
    const int rc = T5SP5Dlm_GetAnswer(&t->dl, &h);
    if (rc <= 0) {
        if (rc < 0)
            t->state = 0;
        return rc;
    }
    // A REFUSED, or an answer to another msg, ends the exchange.
    if (h.kind != T5SP5_ANSWER || h.msg != t->msg) {
        t->state = 0;
        return -1;
    }
    // While request pieces remain, the ANSWER is only an acknowledgment and its data is not kept.
    if (t->state == 1 && t->sent < t->length) {
        // The slave took a request fragment; the next one.
        SendPiece(t);
        return 0;
    }
    const uint32_t frag = h.frag & ~LAST;
    if (t->answerLength + uint32_t{h.length} > T5SP5_DATA) {
        t->state = 0;
        return -1;
    }
    std::memcpy(t->message + t->answerLength, t->receiveData, h.length);
    t->answerLength = static_cast<uint16_t>(t->answerLength + h.length);
    // A whole answer has frag 0. A numbered piece without LAST asks for the next number: after
    // fragment 2, a NEXT with frag 3.
    if (frag != 0 && !(h.frag & LAST)) {
        T5SP5Head n{t->address, T5SP5_NEXT, 0, t->msg, static_cast<uint8_t>(frag + 1), 0};
        T5SP5Dlm_Send(&t->dl, &n, nullptr);
        t->state = 3;
        return 0;
    }
    t->state = 0;
    return t->answerLength;
}

void T5SP5Tlm_AbortRequest(T5SP5Tlm* t)
{
    T5SP5Dlm_AbortRequest(&t->dl);
    t->state = 0;
}

// --- file transfer, slave ---

uint32_t T5SP5Ftls_Crc(uint32_t crc, const uint8_t* data, uint32_t length) { return T5_Crc32(crc, data, length); }

// CRC32 of the first min(length, size) bytes, stopping early on a short read. *size is the whole
// file size, and a missing file gives size 0 and the initial CRC.
uint32_t T5SP5Ftls_FileCrcUpTo(const char* path, uint32_t length, uint32_t* size)
{
    uint32_t crc = T5CRC32_INIT;
    *size = 0;
    T5FileHandle f = T5File_Open(path, 0);
    if (!f)
        return crc;
    *size = T5File_GetSize(path);
    uint8_t buffer[512];
    uint32_t left = length < *size ? length : *size;
    while (left) {
        const uint32_t n = T5File_Fread(f, 1, left < sizeof buffer ? left : sizeof buffer, buffer);
        if (n == 0)
            break;
        crc = T5_Crc32(crc, buffer, n);
        left -= n;
    }
    T5File_Close(f);
    return crc;
}

// An offset equal to the size yields a handle at the end of the file, where reads return nothing.
// Past the size, or after a failed seek, it returns null.
std::FILE* T5SP5Ftls_SeekTo(const char* path, uint32_t offset)
{
    if (T5File_GetSize(path) < offset)
        return nullptr;
    T5FileHandle f = T5File_Open(path, 0);
    if (f && !T5File_Fseek(f, 0, static_cast<int32_t>(offset))) {
        T5File_Close(f);
        return nullptr;
    }
    return f;
}

// Only the first 8 characters count. Shorter passwords are zero-padded, matching the padded field
// the master sends.
void T5SP5Ftls_SetPassword(T5SP5FtState* s, const char* password)
{
    std::memset(s->password, 0, sizeof s->password);
    if (password)
        std::strncpy(s->password, password, 8);
}

int T5SP5Ftls_Open(T5SP5Tls* t, T5SP5FtState* s, const char* password, uint16_t options, uint16_t address,
                   const char* settings)
{
    T5SP5Ftls_SetPassword(s, password);
    return T5SP5Tls_Open(t, options, address, settings);
}

void T5SP5Ftls_Close(T5SP5Tls* t, T5SP5FtState*) { T5SP5Tls_Close(t); }
void T5SP5Ftls_Send(T5SP5Tls* t, uint32_t length, const uint8_t* data) { T5SP5Tls_Send(t, length, data); }
void T5SP5Ftls_DontSend(T5SP5Tls* t) { T5SP5Tls_DontSend(t); }

namespace {

struct FtReply {
    uint8_t data[T5SP5_DATA];
    uint32_t length;
};

// Error replies are 4 bytes: 'F5', the command and the error code, where 0 at byte 3 means
// success.
void FtError(FtReply* r, uint8_t command, uint8_t error)
{
    r->data[0] = 'F', r->data[1] = '5', r->data[2] = command, r->data[3] = error;
    r->length = 4;
}

// Success replies of 12 bytes: a 0 status, then the size and CRC, each big-endian.
void FtSizeCrc(FtReply* r, uint8_t command, uint32_t size, uint32_t crc)
{
    r->data[0] = 'F', r->data[1] = '5', r->data[2] = command, r->data[3] = 0;
    PutBe32(r->data + 4, size);
    PutBe32(r->data + 8, crc);
    r->length = 12;
}

bool MapTemp(const char* name, char* path) { return T5FT_MapName(name, path, 256); }

// All 8 bytes are folded into diff before deciding, so the loop runs the same way whichever byte
// differs.
bool SamePassword(const T5SP5FtState* s, const uint8_t* given)
{
    uint8_t diff = 0;
    for (unsigned k = 0; k < 8; ++k)
        diff |= static_cast<uint8_t>(s->password[k] ^ given[k]);
    return diff == 0;
}

// One file-transfer message; the answer in r.
void Serve(const T5SP5FtState* s, const uint8_t* m, uint32_t n, FtReply* r)
{
    // T5SP5Ftls_Listen only calls this with n >= FT_HEAD, so the command and password bytes are
    // present.
    const uint8_t command = m[2];
    if (!SamePassword(s, m + 3)) {
        FtError(r, command, T5SP5E_PASSWORD);
        return;
    }
    uint32_t at = FT_HEAD;
    char path[256] = {};
    std::string name;
    // The length byte and every name byte must lie inside the message. E.g. n = 15 allows a name
    // of at most 3 bytes.
    if (command >= 1 && command <= 4) {
        if (at >= n || at + 1 + m[at] > n) {
            FtError(r, command, T5SP5E_RANGE);
            return;
        }
        name.assign(reinterpret_cast<const char*>(m + at + 1), m[at]);
        at += 1 + m[at];
        // Remote names go through the same mapping as the tool's file transfer: inside the
        // runtime's directory only.
        if (name.find('\0') != std::string::npos || !T5FT_MapName(name.c_str(), path, sizeof path)) {
            FtError(r, command, T5SP5E_FILE);
            return;
        }
    }
    char readCopy[256], writeCopy[256];
    // Both working paths are mapped for every command, so a failed mapping refuses even commands
    // that use neither.
    if (!MapTemp(READ_COPY, readCopy) || !MapTemp(WRITE_COPY, writeCopy)) {
        FtError(r, command, T5SP5E_FILE);
        return;
    }
    switch (command) {
    // The field holds the size of the master's local copy. The reply gives the snapshot's full
    // size and the CRC of its first min(that, size) bytes, so the master can keep a matching
    // prefix.
    case 1: {
        if (at + 4 > n) {
            FtError(r, command, T5SP5E_RANGE);
            return;
        }
        // Read as the tool's file transfer reads: resolved inside the directory, plain files
        // only, no key.
        if (!T5FT_CopyOut(name.c_str(), READ_COPY)) {
            FtError(r, command, T5SP5E_FILE);
            return;
        }
        uint32_t size;
        const uint32_t crc = T5SP5Ftls_FileCrcUpTo(readCopy, GetBe32(m + at), &size);
        FtSizeCrc(r, command, size, crc);
        return;
    }
    case 2: {
        uint32_t size;
        // Reports what the write copy already holds, so the master can resume; no copy gives size
        // 0.
        const uint32_t crc = T5SP5Ftls_FileCrcUpTo(writeCopy, 0xFFFFFFFFu, &size);
        FtSizeCrc(r, command, size, crc);
        return;
    }
    case 3:
        // Deleting the snapshot ends the download; later command 5s get T5SP5E_STATE.
        T5File_Delete(readCopy);
        FtSizeCrc(r, command, 0, 0);
        return;
    case 4: {
        // Installs only when the size and CRC sent by the master match the whole write copy.
        if (at + 8 > n) {
            FtError(r, command, T5SP5E_RANGE);
            return;
        }
        uint32_t size;
        const uint32_t crc = T5SP5Ftls_FileCrcUpTo(writeCopy, 0xFFFFFFFFu, &size);
        if (!T5File_Exist(writeCopy) || size != GetBe32(m + at) || crc != GetBe32(m + at + 4)) {
            FtError(r, command, T5SP5E_STATE);
            return;
        }
        // Never over what the controller runs or loads, nor through a link out of the directory.
        if (!T5FT_Install(WRITE_COPY, name.c_str())) {
            FtError(r, command, T5SP5E_FILE);
            return;
        }
        FtSizeCrc(r, command, size, crc);
        return;
    }
    case 5: {
        if (at + 6 > n) {
            FtError(r, command, T5SP5E_RANGE);
            return;
        }
        // The reply puts 'F5', 5, 0, the echoed offset and the count in 10 bytes before the data,
        // which sets the limit of sizeof data minus 10.
        const uint32_t offset = GetBe32(m + at);
        uint32_t length = GetBe16(m + at + 4);
        // Never more than the answer holds, whatever the master asks.
        if (length > sizeof r->data - 10)
            length = sizeof r->data - 10;
        if (!T5File_Exist(readCopy)) {
            FtError(r, command, T5SP5E_STATE);
            return;
        }
        std::FILE* f = T5SP5Ftls_SeekTo(readCopy, offset);
        if (!f) {
            FtError(r, command, T5SP5E_RANGE);
            return;
        }
        // A read near the end gets fewer bytes, so got goes in the reply, and it is 0 at end of
        // file.
        const uint32_t got = T5File_Fread(f, 1, length, r->data + 10);
        T5File_Close(f);
        r->data[0] = 'F', r->data[1] = '5', r->data[2] = 5, r->data[3] = 0;
        PutBe32(r->data + 4, offset);
        PutBe16(r->data + 8, static_cast<uint16_t>(got));
        r->length = 10 + got;
        return;
    }
    case 6: {
        // The declared block length must fit inside the message; 6ull keeps the sum from wrapping.
        if (at + 6 > n || at + 6ull + GetBe16(m + at + 4) > n) {
            FtError(r, command, T5SP5E_RANGE);
            return;
        }
        const uint32_t offset = GetBe32(m + at);
        const uint16_t length = GetBe16(m + at + 4);
        // Offset 0 starts the copy anew; any other must continue it where it ends.
        if (offset != 0 && (!T5File_Exist(writeCopy) || T5File_GetSize(writeCopy) != offset)) {
            FtError(r, command, T5SP5E_RANGE);
            return;
        }
        // A nonzero offset appends to the copy; offset 0 starts it anew.
        T5FileHandle f = T5FT_OpenOwn(WRITE_COPY, offset != 0);
        if (!f) {
            FtError(r, command, T5SP5E_FILE);
            return;
        }
        const bool ok = length == 0 || T5File_Fwrite(f, 1, length, m + at + 6) == length;
        T5File_Close(f);
        if (!ok) {
            FtError(r, command, T5SP5E_FILE);
            return;
        }
        r->data[0] = 'F', r->data[1] = '5', r->data[2] = 6, r->data[3] = 0;
        r->length = 4;
        return;
    }
    default:
        FtError(r, command, T5SP5E_STATE);
        return;
    }
}

}  // namespace

// Messages starting 'F5' are answered here and return 0. Any other message is copied to buffer and
// its length returned, and the caller must answer it with T5SP5Ftls_Send or DontSend.
int T5SP5Ftls_Listen(T5SP5Tls* t, T5SP5FtState* s, uint32_t capacity, uint8_t* buffer, uint16_t* address)
{
    uint8_t message[T5SP5_DATA];
    const int n = T5SP5Tls_Listen(t, sizeof message, message, address);
    if (n <= 0)
        return 0;
    if (n >= 3 && message[0] == 'F' && message[1] == '5') {
        FtReply r;
        if (static_cast<uint32_t>(n) < FT_HEAD)
            FtError(&r, message[2], T5SP5E_RANGE);
        else
            Serve(s, message, static_cast<uint32_t>(n), &r);
        T5SP5Tls_Send(t, r.length, r.data);
        return 0;
    }
    // A message too big for the caller is dropped unanswered.
    if (static_cast<uint32_t>(n) > capacity) {
        T5SP5Tls_DontSend(t);
        return 0;
    }
    std::memcpy(buffer, message, static_cast<size_t>(n));
    return n;
}

// --- file transfer, master ---

namespace {

// Returns 0 for a missing or empty file, or when ftell fails.
uint32_t LocalSize(const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return 0;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fclose(f);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// Uses the same CRC32 and seed as the slave, so equal prefixes give equal values.
uint32_t LocalCrc(const char* path, uint32_t length)
{
    uint32_t crc = T5CRC32_INIT;
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return crc;
    uint8_t buffer[512];
    while (length) {
        const size_t n = std::fread(buffer, 1, length < sizeof buffer ? length : sizeof buffer, f);
        if (n == 0)
            break;
        crc = T5_Crc32(crc, buffer, static_cast<uint32_t>(n));
        length -= static_cast<uint32_t>(n);
    }
    std::fclose(f);
    return crc;
}

// "F5", the command, the password, then for named commands the name.
uint32_t FtRequest(const T5SP5Ftlm* t, uint8_t command, uint8_t* m)
{
    m[0] = 'F', m[1] = '5', m[2] = command;
    std::memset(m + 3, 0, 8);
    // The password is zero-padded to 8 bytes, matching T5SP5Ftls_SetPassword.
    std::memcpy(m + 3, t->password, std::strlen(t->password));
    uint32_t at = FT_HEAD;
    if (command >= 1 && command <= 4) {
        const size_t n = std::strlen(t->remote);
        // Start limits remote to 255 characters, so its length fits this byte.
        m[at] = static_cast<uint8_t>(n);
        std::memcpy(m + at + 1, t->remote, n);
        at += 1 + static_cast<uint32_t>(n);
    }
    return at;
}

// Built on the stack and copied by T5SP5Tlm_Send, so nothing here must outlive the call.
void Ask(T5SP5Ftlm* t, uint8_t command, const uint8_t* fields, uint32_t n)
{
    uint8_t m[T5SP5_DATA];
    uint32_t at = FtRequest(t, command, m);
    if (n)
        std::memcpy(m + at, fields, n);
    at += n;
    T5SP5Tlm_Send(&t->tl, t->address, at, m);
}

// Clearing command makes each later T5SP5Ftlm_GetAnswer return -1 until a new transfer starts.
// error holds the slave's code, a local one, or 0 for a malformed answer.
void Fail(T5SP5Ftlm* t, uint8_t error)
{
    t->result = -1;
    t->error = error;
    t->command = 0;
}

// When receiving, it asks for min(size - offset, T5SP5_BLOCK) bytes with command 5. When sending,
// it reads that block locally and sends it with command 6.
void AskBlock(T5SP5Ftlm* t)
{
    uint8_t f[6 + T5SP5_BLOCK];
    PutBe32(f, t->offset);
    if (t->command == 1) {
        const uint32_t left = t->size - t->offset;
        PutBe16(f + 4, static_cast<uint16_t>(left < T5SP5_BLOCK ? left : T5SP5_BLOCK));
        Ask(t, 5, f, 6);
        return;
    }
    std::FILE* file = std::fopen(t->local, "rb");
    size_t n = 0;
    if (file) {
        std::fseek(file, static_cast<long>(t->offset), SEEK_SET);
        n = std::fread(f + 6, 1, T5SP5_BLOCK, file);
        std::fclose(file);
    }
    PutBe16(f + 4, static_cast<uint16_t>(n));
    // block remembers the bytes sent, so the acknowledgment can advance offset. An unreadable file
    // sends an empty block, which the answer handler turns into T5SP5E_FILE while bytes remain.
    t->block = static_cast<uint32_t>(n);
    Ask(t, 6, f, 6 + static_cast<uint32_t>(n));
}

}  // namespace

int T5SP5Ftlm_Open(T5SP5Ftlm* t, const char* password, uint16_t options, const char* settings, uint32_t timeout,
                   uint16_t retries)
{
    std::memset(t->password, 0, sizeof t->password);
    if (password)
        std::strncpy(t->password, password, 8);
    t->command = 0;
    t->result = 0;
    return T5SP5Tlm_Open(&t->tl, options, settings, timeout, retries);
}

void T5SP5Ftlm_Close(T5SP5Ftlm* t) { T5SP5Tlm_Close(&t->tl); }

namespace {

// Resets progress. A remote name over 255 characters cannot fit the length byte, and a local path
// must fit t->local with its terminator.
bool Start(T5SP5Ftlm* t, uint16_t address, const char* local, const char* remote, uint8_t command)
{
    t->address = address;
    t->result = 0;
    t->error = 0;
    t->offset = t->size = 0;
    t->step = 0;
    if (std::strlen(remote) > 255 || std::strlen(local) >= sizeof t->local) {
        Fail(t, T5SP5E_RANGE);
        return false;
    }
    std::strcpy(t->remote, remote);
    std::strcpy(t->local, local);
    t->command = command;
    return true;
}

}  // namespace

// Sends the size already held locally, so the slave returns the CRC of the same-length prefix of
// its copy.
void T5SP5Ftlm_RcvFile(T5SP5Ftlm* t, uint16_t address, const char* remote, const char* local)
{
    if (!Start(t, address, local, remote, 1))
        return;
    uint8_t f[4];
    PutBe32(f, LocalSize(local));
    Ask(t, 1, f, 4);
}

// Fails with T5SP5E_FILE before sending anything when the local file cannot be opened.
void T5SP5Ftlm_SendFile(T5SP5Ftlm* t, uint16_t address, const char* local, const char* remote)
{
    if (!Start(t, address, local, remote, 2))
        return;
    std::FILE* f = std::fopen(local, "rb");
    if (!f) {
        Fail(t, T5SP5E_FILE);
        return;
    }
    std::fclose(f);
    t->size = LocalSize(local);
    Ask(t, 2, nullptr, 0);
}

void T5SP5Ftlm_Send(T5SP5Ftlm* t, uint16_t address, uint32_t length, const uint8_t* data)
{
    // With command cleared, T5SP5Ftlm_GetAnswer only returns the stored result and does not poll
    // the transport.
    t->command = 0;
    T5SP5Tlm_Send(&t->tl, address, length, data);
}

void T5SP5Ftlm_AbortRequest(T5SP5Ftlm* t)
{
    T5SP5Tlm_AbortRequest(&t->tl);
    t->command = 0;
}

// Drives a transfer one answer at a time. It returns 0 while it runs, 1 when finished, and -1 on
// failure with error set; with no transfer running it returns the last result.
int T5SP5Ftlm_GetAnswer(T5SP5Ftlm* t)
{
    if (t->command == 0)
        return t->result;
    const int n = T5SP5Tlm_GetAnswer(&t->tl);
    if (n == 0)
        return 0;
    if (n < 4 || t->tl.message[0] != 'F' || t->tl.message[1] != '5') {
        Fail(t, 0);
        return -1;
    }
    const uint8_t* a = t->tl.message;
    if (a[3] != 0) {
        Fail(t, a[3]);
        return -1;
    }
    const uint8_t asked = a[2];
    // Size-and-CRC answers need 12 bytes and block answers 10; write acknowledgments for command 6
    // have only 4.
    if ((asked <= 4 && n < 12) || (asked == 5 && n < 10)) {
        Fail(t, 0);
        return -1;
    }
    // Receiving runs command 1, then a command 5 per block until offset reaches size, then command
    // 3 to drop the slave's snapshot.
    if (t->command == 1) {
        switch (asked) {
        case 1: {
            t->size = GetBe32(a + 4);
            // E.g. remote size 1000 and a local file of 400 bytes whose CRC matches the slave's
            // for its first 400 gives offset 400, and blocks follow from there. Otherwise the
            // local file is emptied and offset is 0.
            const uint32_t have = LocalSize(t->local);
            // A local copy that matches the start of the remote file is kept; the rest follows.
            if (have <= t->size && LocalCrc(t->local, have) == GetBe32(a + 8)) {
                t->offset = have;
            } else {
                std::FILE* f = std::fopen(t->local, "wb");
                if (f)
                    std::fclose(f);
                t->offset = 0;
            }
            break;
        }
        case 5: {
            const uint32_t got = GetBe16(a + 8);
            // The block must be for the offset asked, fit inside the answer, and be non-empty
            // while bytes remain, so the loop cannot ask for the same offset forever.
            if (GetBe32(a + 4) != t->offset || 10u + got > static_cast<uint32_t>(n) || (got == 0 && t->offset < t->size)) {
                Fail(t, 0);
                return -1;
            }
            std::FILE* f = std::fopen(t->local, "ab");
            const bool ok = f && std::fwrite(a + 10, 1, got, f) == got;
            if (f)
                std::fclose(f);
            if (!ok) {
                Fail(t, T5SP5E_FILE);
                return -1;
            }
            t->offset += got;
            break;
        }
        case 3:
            t->command = 0;
            t->result = 1;
            return 1;
        default:
            Fail(t, 0);
            return -1;
        }
        // A file already whole locally goes straight to command 3.
        if (t->offset < t->size)
            AskBlock(t);
        else
            Ask(t, 3, nullptr, 0);
        return 0;
    }
    // Sending runs command 2, then a command 6 per block, then command 4 to commit.
    switch (asked) {
    case 2: {
        const uint32_t partial = GetBe32(a + 4);
        // Resumes only at a nonzero partial, no larger than the local size, whose prefix CRC
        // matches. Otherwise offset is 0, and the first block rewrites the slave's copy from the
        // start.
        t->offset = partial <= t->size && partial > 0 && LocalCrc(t->local, partial) == GetBe32(a + 8) ? partial : 0;
        // A write copy already equal to the whole file skips to the commit. Offset 0 always sends
        // a block: for an empty file an empty block at 0 creates an empty copy, and its
        // acknowledgment leads to the commit.
        if (t->offset == 0 || t->offset < t->size) {
            AskBlock(t);
            return 0;
        }
        break;
    }
    case 6: {
        t->offset += t->block;
        // An empty block before the end means the local file could not be read.
        if (t->block == 0 && t->offset < t->size) {
            Fail(t, T5SP5E_FILE);
            return -1;
        }
        if (t->offset < t->size) {
            AskBlock(t);
            return 0;
        }
        break;
    }
    case 4:
        t->command = 0;
        t->result = 1;
        return 1;
    default:
        Fail(t, 0);
        return -1;
    }
    // The commit carries the full size and the CRC of the whole local file; the slave installs
    // only if its copy matches both.
    uint8_t f[8];
    PutBe32(f, t->size);
    PutBe32(f + 4, LocalCrc(t->local, t->size));
    Ask(t, 4, f, 8);
    return 0;
}
