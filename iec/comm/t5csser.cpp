// The tool server's serial link in place 1: tool frames closed by a CRC-16 (high byte first) and
// Modbus RTU frames recognised by their function code, over the programming port the runtime
// borrows from the controller's serial driver.
#include <cstring>

#include "core/util.h"
#include "iec/comm/t5cs.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vm.h"

namespace {

constexpr uint32_t HEAD = 4;
constexpr uint32_t CRC = 2;
// Bytes of one question that arrive more than this many milliseconds apart, judged by the server
// stamp, start the question over.
constexpr uint32_t GAP_MS = 500;
// NewFrame keeps these flags, so restarting a question never drops an answer that is still being
// sent.
constexpr uint16_t ANSWER_FLAGS = T5CSF_PENDING | T5CSF_CRC | T5CSF_PARTSENT;
// Bytes discarded by one flush: a port that never falls silent cannot hold the main loop.
constexpr uint32_t FLUSH_MAX = 4096;

bool Tool(const uint8_t* q) { return q[0] == 'T' && q[1] == '5'; }

// Modbus RTU order: the CRC-16 over n bytes must equal the two bytes after them, read low byte
// first.
bool CrcLow(const uint8_t* q, uint32_t n) { return T5Tools_Crc16(q, n) == GetLe16(q + n); }

void NewFrame(T5CommSlot& s)
{
    s.received = s.expected = 0;
    s.flags = static_cast<uint16_t>((s.flags & ANSWER_FLAGS) | T5CSF_USED | T5CSF_SERIAL);
}

void Flush(T5CommSlot& s)
{
    NewFrame(s);
    uint8_t b;
    for (uint32_t k = 0; k < FLUSH_MAX && T5Serial_Receive(&s.serial, 1, &b); ++k) {
    }
}

void Complete(T5CommSlot& s) { s.flags = static_cast<uint16_t>((s.flags & ~T5CSF_RECEIVING) | T5CSF_COMPLETE); }

void Expect(T5CommSlot& s, uint32_t n)
{
    s.expected = static_cast<uint16_t>(n);
    s.flags |= T5CSF_RECEIVING;
}

// 4 head bytes are in: the frame's length.
void Head(T5CommSlot& s)
{
    const uint8_t* q = s.question;
    if (Tool(q)) {
        const uint16_t len = GetBe16(q + 2);
        // A tool length from 1 to 1024 counts that many bytes plus the 4-byte head and the 2-byte
        // CRC, so length 10 expects 16 bytes.
        if (len >= 1 && len <= T5CS_FRAME_MAX) {
            Expect(s, len + HEAD + CRC);
        } else {
            T5EVSTRACE("Invalid frame size - endianness maybe incorrect");
            Flush(s);
        }
        return;
    }
    // Otherwise q[1] is a Modbus function code, and this length is only a first guess that Whole
    // may lengthen.
    switch (q[1]) {
    case 1: case 2: case 3: case 4: Expect(s, 6); break;
    case 5: case 6: case 8: case 15: case 16: Expect(s, 8); break;
    case 43: Expect(s, 7); break;
    default: Flush(s); break;
    }
}

void Whole(T5CommSlot& s)
{
    const uint8_t* q = s.question;
    const uint32_t n = s.expected;
    const uint8_t fn = q[1];
    const bool read = fn >= 1 && fn <= 4;
    if (Tool(q)) {
        if (T5Tools_Crc16(q, n - CRC) == GetBe16(q + n - CRC))
            Complete(s);
        else
            Flush(s);
    } else if (read && n == 6) {
        // Reads are tried at 6, then 7, then 8 bytes, and the frame grows only when the CRC fails
        // at the shorter length.
        CrcLow(q, 4) ? Complete(s) : Expect(s, 7);
    } else if (read && n == 7) {
        CrcLow(q, 5) ? Complete(s) : Expect(s, 8);
    } else if ((fn == 15 || fn == 16) && n == 8) {
        // Multi-value writes take their length from the byte count at q[6], so q[6]=4 expects 13
        // bytes.
        CrcLow(q, 6) ? Complete(s) : Expect(s, q[6] + 9u);
    } else if (read && n == 8) {
        // With no match at 8 bytes, q[2] is taken as a byte count, so q[2]=20 expects 25; a count
        // giving 8 or fewer could never match, so the frame is flushed.
        if (CrcLow(q, 6))
            Complete(s);
        else if (q[2] + 5u <= 8)
            Flush(s);
        else
            Expect(s, q[2] + 5u);
    } else {
        CrcLow(q, n - CRC) ? Complete(s) : Flush(s);
    }
}

void SendAnswer(T5CommSlot& s)
{
    if (!(s.flags & (T5CSF_PENDING | T5CSF_PARTSENT)))
        return;
    // The CRC is appended once, before the first byte goes out and only if it fits: big-endian
    // after a tool answer, little-endian after a Modbus one.
    if (s.toSend == s.answerLength && !(s.flags & T5CSF_CRC) && s.answerLength + CRC <= T5CS_BUFFER) {
        const uint16_t crc = T5Tools_Crc16(s.answer, s.answerLength);
        if (Tool(s.answer))
            PutBe16(s.answer + s.answerLength, crc);
        else
            PutLe16(s.answer + s.answerLength, crc);
        s.answerLength = static_cast<uint16_t>(s.answerLength + CRC);
        s.toSend = static_cast<uint16_t>(s.toSend + CRC);
        s.flags |= T5CSF_CRC;
    }
    // Sending resumes where the last send stopped: with answerLength 12 and toSend 7, it starts at
    // offset 5.
    const uint32_t n = T5Serial_Send(&s.serial, s.toSend, s.answer + (s.answerLength - s.toSend));
    s.toSend = static_cast<uint16_t>(s.toSend - (n < s.toSend ? n : s.toSend));
    if (s.toSend) {
        s.flags |= T5CSF_PARTSENT;
    } else {
        s.answerLength = 0;
        s.flags &= ~ANSWER_FLAGS;
    }
}

}  // namespace

int T5CSSer_CanOpen(const T5CommServer* server) { return !(server->place[0].flags & T5CSF_TCP); }

int T5CSSer_Open(T5CommServer* server, const char* settings)
{
    // A TCP client in place 1 keeps it: the serial link is busy until that client has gone.
    if (!settings || !T5CSSer_CanOpen(server))
        return 0;
    T5CommSlot& s = server->place[0];
    // A port that is already open is kept, and only the place is taken again.
    if (!T5Serial_IsValid(&s.serial))
        T5Serial_Open(&s.serial, settings);
    T5CS_TakePlaceOne(server, T5CSF_SERIAL);
    return 1;
}

void T5CSSer_Close(T5CommServer* server)
{
    T5CommSlot& s = server->place[0];
    if (!T5Serial_IsValid(&s.serial))
        return;
    T5Serial_Close(&s.serial);
    // The place keeps number 1 for the next link, and its VM access and any file being written go
    // with the closed link.
    s.number = 1;
    s.access = {};
    T5CSFT_Drop(s);
    s.flags &= ~T5CSF_USED;
}

void T5CSSer_Activate(T5CommServer* server)
{
    T5CommSlot& s = server->place[0];
    if (!(s.flags & T5CSF_SERIAL) || !T5Serial_IsValid(&s.serial))
        return;
    SendAnswer(s);
    // A partial question whose bytes stopped more than GAP_MS ago is restarted; with a zero stamp
    // this check never runs.
    if (server->stamp && s.activity && s.received && T5_Elapsed(server->stamp, s.activity) > GAP_MS)
        NewFrame(s);
    // A complete question waits for its release before anything more is read.
    if (s.flags & T5CSF_COMPLETE)
        return;
    uint32_t want;
    if (s.expected)
        want = s.expected - s.received;
    else if (s.received)
        want = HEAD - s.received;
    else {
        want = HEAD;
        new_serial_packet = 1;
    }
    const uint32_t before = s.received;
    const uint32_t n = T5Serial_Receive(&s.serial, want, s.question + s.received);
    if (!n)
        return;
    s.received = static_cast<uint16_t>(s.received + n);
    if (server->stamp)
        s.activity = server->stamp;
    // Only the host block checks for the hand-back, and only as the first two bytes arrive; a
    // hand-back frame is consumed and never becomes a question.
    if (server == &csData && before < 2 && s.received >= 2 && T5Serial_HandBackCheck(&s.serial, s.question, s.received)) {
        NewFrame(s);
        new_serial_packet = 0;
        return;
    }
    // Once the 4-byte head is in, Head sets the length; Whole may then set a longer one, and later
    // calls read the rest.
    if (s.received == HEAD && !s.expected)
        Head(s);
    if (s.expected && s.received == s.expected)
        Whole(s);
}
