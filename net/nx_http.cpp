/*
 * Serves files from drive A over HTTP/1.0 on one listening TCP socket per server, and
 * _nx_http_server_thread_entry moves it forward one step per call: accept a connection, gather the
 * request head into a single packet, then dispatch the request. GET, HEAD and POST become file
 * reads; PUT becomes an upload written under a temporary name and renamed once whole; DELETE
 * removes a file. After the reply the socket is given back to listen. The server struct's
 * file_open, put_remaining, closing and connection_pending fields are the state that decides what
 * each pass does, and NxHttpFileRemaining holds the bytes of a file reply still to send. An
 * optional callback picks Basic or Digest authentication, checked against a per-server nonce
 * table, and a second callback may answer or abort a request first. _nxe_http_server_create must
 * succeed before start records the server in g_listening, through which the listen callback finds
 * a server from its socket.
 */
#include "net/nx_http.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "board/board_net.h"
#include "core/keyfile.h"
#include "core/timer.h"

// Bytes of the current file reply still to send, indexed by IfaceOf. ProcessGet sets an entry,
// SendFilePortion lowers it, and CloseFile and NxHttp_PowerUp zero it. A HEAD reply starts at
// zero, so only the head goes out.
uint32_t NxHttpFileRemaining[NX_IP_COUNT];

namespace {

// Passed to _nx_tcp_socket_create as the socket's receive window.
constexpr uint32_t kWindow = 2048;
// Passed to _nx_tcp_socket_create as the time to live of the socket's packets.
constexpr uint32_t kTtl = 128;
// A peer that neither sends the rest of a body nor takes more of a reply for this long is gone.
constexpr uint32_t kStallTimeoutMs = 10000;
// A Basic token is read up to this many characters and decoded into a buffer of the same size. A
// longer token is cut, decodes to other credentials and fails the comparison.
constexpr size_t kCredentials = 101;  // Basic credentials taken at most
// Size of each Digest field buffer; a field value of this many characters or more makes
// NxHttpDigestField fail, and with it the whole check.
constexpr size_t kDigestValue = 256;
// Length given to a Content-Length that is all digits but too big for NxHttpContentLength, so
// FitsTheCard refuses it with 507 instead of a 411 for a missing length.
constexpr long kTooLarge = 0x7FFFFFFF;

using Text = std::span<const char>;

// Readable bytes of a packet as a view; a null packet gives an empty view, so parsers can run when
// no request has arrived.
Text TextOf(NX_PACKET* p)
{
    return p ? Text(reinterpret_cast<const char*>(NxPacketRead(p)), p->nx_packet_length) : Text();
}

// Compares exactly n characters, ignoring case, and never looks for a terminator. Callers must
// know both sides hold n readable characters, as ContentType checks before comparing three.
bool IEquals(const char* a, const char* b, size_t n)
{
    for (size_t k = 0; k < n; ++k)
        if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k])))
            return false;
    return true;
}

// Equal texts, in a time that does not depend on where they differ.
bool SameSecret(const char* a, size_t na, const char* b, size_t nb)
{
    // A length mismatch sets diff before the loop, yet the loop still runs over all of a,
    // comparing bytes past the end of b with zero. "ab" against "abc" therefore fails on length
    // while taking as long as a match of "ab".
    unsigned diff = na != nb;
    for (size_t k = 0; k < na; ++k)
        diff |= static_cast<unsigned>(a[k] ^ (k < nb ? b[k] : 0));
    return diff == 0;
}

// Index of the first CR or LF at or after from, or the text's size when there is none; a start at
// or past the end comes back unchanged.
size_t LineEnd(Text r, size_t from)
{
    while (from < r.size() && r[from] != '\r' && r[from] != '\n')
        ++from;
    return from;
}

// out must hold 2n+1 characters; the byte 0x3a becomes "3a", high nibble first.
void Hex(const uint8_t* d, size_t n, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t k = 0; k < n; ++k) {
        out[2 * k] = digits[d[k] >> 4];
        out[2 * k + 1] = digits[d[k] & 15];
    }
    out[2 * n] = '\0';
}

// MD5 of the parts joined by ":" as 32 lower-case hexadecimal characters.
void Md5Hex(NX_MD5& md5, std::initializer_list<const char*> parts, char out[33])
{
    // The caller's context is reset on every call, so one context serves the chained hashes in
    // DigestOk, where the first result feeds the third. Parts {"a","b"} hash the text "a:b".
    _nx_md5_initialize(&md5);
    bool first = true;
    for (const char* p : parts) {
        if (!first)
            _nx_md5_update(&md5, reinterpret_cast<const uint8_t*>(":"), 1);
        _nx_md5_update(&md5, reinterpret_cast<const uint8_t*>(p), std::strlen(p));
        first = false;
    }
    uint8_t digest[16];
    _nx_md5_digest_calculate(&md5, digest);
    Hex(digest, 16, out);
}

// A created socket has a name, so a null name marks a server whose socket was never created.
bool Created(const NX_TCP_SOCKET& s) { return s.nx_tcp_socket_name != nullptr; }

// Index of the server's IP interface, or 0 when there is no IP or the index is out of range, so
// NxHttpFileRemaining is never indexed outside its bounds.
int IfaceOf(const NX_HTTP_SERVER* s)
{
    const NX_IP* ip = s->nx_http_server_ip_ptr;
    return ip && ip->nx_ip_index < NX_IP_COUNT ? static_cast<int>(ip->nx_ip_index) : 0;
}

// Servers whose socket listens: filled by start, cleared by delete and NxHttp_PowerUp.
// ConnectionPresent only receives the socket and uses this table to get back to its server.
NX_HTTP_SERVER* g_listening[NX_IP_COUNT * 2];

// Linear search by the socket's address; null when no recorded server owns the socket.
NX_HTTP_SERVER* OwnerOf(const NX_TCP_SOCKET* sock)
{
    for (NX_HTTP_SERVER* s : g_listening)
        if (s && &s->nx_http_server_socket == sock)
            return s;
    return nullptr;
}

// Listen callback. connection_pending is 0 when idle, 1 for a connection to accept, and 2 or more
// once accepted, counting passes spent waiting for the head. Only 0 is raised to 1, so a
// connection already being read keeps its count. The server thread is resumed in either case.
void ConnectionPresent(NX_TCP_SOCKET* sock, unsigned)
{
    if (NX_HTTP_SERVER* s = OwnerOf(sock)) {
        if (s->nx_http_server_connection_pending == 0)
            s->nx_http_server_connection_pending = 1;
        _txe_thread_resume(&s->nx_http_server_thread);
    }
}

// Leaves the pointer null, so a second call finds nothing to release.
void DropRequest(NX_HTTP_SERVER* s)
{
    if (s->nx_http_server_request)
        _nx_packet_release(s->nx_http_server_request);
    s->nx_http_server_request = nullptr;
}

// An upload is written to the target path plus NX_HTTP_PUT_SUFFIX and only reaches the target name
// in CommitPut.
std::string PutTemporary(const NX_HTTP_SERVER* s) { return std::string(s->nx_http_server_put_path) + NX_HTTP_PUT_SUFFIX; }

// Closes the file being sent or stored. An upload not yet whole is thrown away: the file it was
// to replace stays as it was.
void CloseFile(NX_HTTP_SERVER* s)
{
    // file_open guards the close, so calling this with nothing open only resets the remaining
    // count and the upload path.
    if (s->nx_http_server_file_open)
        DriveA_Close(s->nx_http_server_file);
    s->nx_http_server_file_open = 0;
    NxHttpFileRemaining[IfaceOf(s)] = 0;
    // A set put_path means an upload is in progress or just committed; the temporary name is
    // deleted and the path cleared so the next request starts clean.
    if (s->nx_http_server_put_path[0]) {
        DriveA_Delete(PutTemporary(s).c_str());
        s->nx_http_server_put_path[0] = '\0';
    }
}

// The whole body is stored: it goes to the card and takes the old file's place in one step.
bool CommitPut(NX_HTTP_SERVER* s)
{
    // The file is synced before it is closed, and the rename runs only when the sync succeeded, so
    // a failed write never replaces the old file.
    const bool stored = DriveA_Sync(s->nx_http_server_file) == DRIVEA_SUCCESS;
    DriveA_Close(s->nx_http_server_file);
    s->nx_http_server_file_open = 0;
    const bool ok = stored && DriveA_Rename(PutTemporary(s).c_str(), s->nx_http_server_put_path) == DRIVEA_SUCCESS;
    // Clears put_path and removes the temporary name, which after a failed rename still holds the
    // incomplete copy.
    CloseFile(s);
    return ok;
}

// The connection is given back and the socket listens again.
void GiveBack(NX_HTTP_SERVER* s)
{
    // Every per-connection field is reset here, so the next pass of the thread entry sees an idle
    // server that either suspends or accepts.
    NX_TCP_SOCKET& sock = s->nx_http_server_socket;
    CloseFile(s);
    DropRequest(s);
    s->nx_http_server_put_remaining = 0;
    s->nx_http_server_closing = 0;
    s->nx_http_server_connection_pending = 0;
    // When unaccept fails or leaves the socket in some state other than listening, it is put back
    // to listening on the HTTP port directly.
    if (_nx_tcp_server_socket_unaccept(&sock) != NX_SUCCESS || sock.nx_tcp_socket_state != NX_TCP_LISTEN_STATE)
        _nx_tcp_server_socket_relisten(s->nx_http_server_ip_ptr, NX_HTTP_SERVER_PORT, &sock);
}

// Gives the connection back once everything sent has left the socket.
void Finish(NX_HTTP_SERVER* s)
{
    // With closing set, later passes of the thread entry wait until the unsent data has drained,
    // the peer has gone, or it has stalled.
    s->nx_http_server_closing = 1;
    if (!s->nx_http_server_socket.nx_tcp_socket_unsent)
        GiveBack(s);
}

// Sends one buffer as one packet with no wait. Every send records the time and the queued count
// that Taking uses to detect a stalled peer.
unsigned SendBytes(NX_HTTP_SERVER* s, const void* data, uint32_t length)
{
    NX_PACKET* p = nullptr;
    // A failed allocation is counted and reported as NX_HTTP_ERROR; nothing is queued for that
    // buffer.
    if (_nx_packet_allocate(s->nx_http_server_packet_pool_ptr, &p, 0, 0) != NX_SUCCESS) {
        ++s->nx_http_server_allocation_errors;
        return NX_HTTP_ERROR;
    }
    if (_nx_packet_data_append(p, data, length, s->nx_http_server_packet_pool_ptr, 0) != NX_SUCCESS) {
        _nx_packet_release(p);
        return NX_HTTP_ERROR;
    }
    // The poll marks a connection writable; the first bytes of an accepted one may go at once.
    NX_TCP_SOCKET& sock = s->nx_http_server_socket;
    if (!sock.nx_tcp_socket_unsent)
        sock.nx_tcp_socket_tx_ready = 1;
    const unsigned r = _nx_tcp_socket_send(&sock, p, 0);
    // Statistics and the stall clock move only for data the stack took.
    if (r == NX_SUCCESS) {
        s->nx_http_server_total_bytes_sent += length;
        s->nx_http_server_sent_ms = _tx_time_get();
        s->nx_http_server_queued = NxTcpSocketQueued(&sock);
    }
    return r;
}

void SendText(NX_HTTP_SERVER* s, const char* status, const char* message)
{
    // Every fixed reply goes through the public send path, so it is cut to segment size like any
    // callback's data.
    _nx_http_server_callback_response_send(s, status, message);
}

void NotFound(NX_HTTP_SERVER* s)
{
    // The 404 body names the resource that was asked for.
    std::string m = "NetX HTTP Server unable to find file: ";
    m += s->nx_http_server_request_resource;
    SendText(s, "HTTP/1.0 404 ", m.c_str());
}

// Chooses by the text after the last dot and its first three characters, ignoring case: "a.HTML"
// and "a.htm" give text/html, while "a.js", with only two characters, gives text/plain.
const char* ContentType(const char* resource)
{
    const char* dot = std::strrchr(resource, '.');
    if (!dot || std::strlen(dot + 1) < 3)
        return "text/plain";
    if (IEquals(dot + 1, "htm", 3))
        return "text/html";
    if (IEquals(dot + 1, "gif", 3))
        return "image/gif";
    if (IEquals(dot + 1, "xbm", 3))
        return "image/x-xbitmap";
    return "text/plain";
}

// Every time-out here takes differences of this value with unsigned subtraction, so they stay
// correct when the counter wraps.
uint32_t NowMs() { return _tx_time_get(); }

// ---- authentication --------------------------------------------------------------------------

void NewNonce(NX_HTTP_SERVER* s, NxHttpNonce& n)
{
    // NX_HTTP_NONCE_CHARS/2 random bytes give a hex nonce of NX_HTTP_NONCE_CHARS characters.
    uint8_t random[NX_HTTP_NONCE_CHARS / 2];
    if (!Board_Random(random, sizeof random)) {
        // Without the kernel's pool the nonce is still unique to this server and moment.
        const uint32_t salt[4] = {NowMs(), FPGA_GetFrt(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&n)),
                                  s->nx_http_server_connection_successes};
        std::memcpy(random, salt, sizeof random);
    }
    // n.nonce must have room for the hex characters plus the terminator that Hex writes.
    Hex(random, sizeof random, n.nonce);
    n.issued_ms = NowMs();
    // A fresh nonce has no counter yet, which NonceSlot reads as unanswered, and is bound to no
    // user until a first correct answer.
    n.last_nc = 0;
    n.user[0] = '\0';
    n.used = 1;
}

NxHttpNonce* FindNonce(NX_HTTP_SERVER* s, const char* nonce)
{
    for (NxHttpNonce& n : s->nx_http_server_nonces)
        if (n.used && std::strcmp(n.nonce, nonce) == 0) {
            // An expired match frees its slot and counts as unknown, so a client answering with it
            // gets a new challenge.
            if (NowMs() - n.issued_ms > NX_HTTP_NONCE_LIFE_MS) {
                n.used = 0;
                return nullptr;
            }
            return &n;
        }
    return nullptr;
}

// A slot for a new challenge: a free or expired one, else the oldest challenge nobody has
// answered yet, and only when every nonce is in use by an authenticated client the oldest of
// those. Challenges cost nothing to ask for: a run of them must not log a client out.
NxHttpNonce& NonceSlot(NX_HTTP_SERVER* s)
{
    // For example, with every slot live and two of them still at counter 0, the older of those two
    // is reused, and nonces already answered are left alone.
    NxHttpNonce* unanswered = nullptr;
    NxHttpNonce* oldest = &s->nx_http_server_nonces[0];
    const uint32_t now = NowMs();
    // The first free or expired slot is taken at once; otherwise the loop tracks the oldest
    // unanswered nonce and the oldest nonce overall.
    for (NxHttpNonce& n : s->nx_http_server_nonces) {
        if (!n.used || now - n.issued_ms > NX_HTTP_NONCE_LIFE_MS)
            return n;
        if (n.last_nc == 0 && (!unanswered || now - n.issued_ms > now - unanswered->issued_ms))
            unanswered = &n;
        if (now - n.issued_ms > now - oldest->issued_ms)
            oldest = &n;
    }
    return unanswered ? *unanswered : *oldest;
}

// A Digest challenge claims a slot and a new nonce each time; either kind is a 401 head with no
// body, sent as a single packet.
void Challenge(NX_HTTP_SERVER* s, bool digest, const char* realm)
{
    std::string m = "HTTP/1.0 401 Unauthorized\r\n";
    if (digest) {
        NxHttpNonce& n = NonceSlot(s);
        NewNonce(s, n);
        m += "WWW-Authenticate: Digest realm=\"";
        m += realm;
        m += "\", algorithm=\"md5\", nonce=\"";
        m += n.nonce;
        m += "\", qop=\"auth\"\r\n\r\n";
    } else {
        m += "WWW-Authenticate: Basic realm=\"";
        m += realm;
        m += "\"\r\n\r\n";
    }
    SendBytes(s, m.data(), static_cast<uint32_t>(m.size()));
}

// Reads "Authorization: Basic <token>", decodes the token and compares it with "name:password" in
// constant time. A missing header, another scheme or a token that is not Base64 all give false.
bool BasicOk(Text r, const char* name, const char* password)
{
    char value[kCredentials + 16];
    if (!NxHttpHeader(r, "Authorization", value, sizeof value) || !IEquals(value, "Basic ", 6))
        return false;
    const char* cred = value + 6;
    size_t n = 0;
    while (n < kCredentials && cred[n] && cred[n] != ' ')
        ++n;
    uint8_t decoded[kCredentials];
    const long got = NxHttpBase64Decode(cred, n, decoded, sizeof decoded);
    if (got < 0)
        return false;
    std::string want = std::string(name) + ":" + password;
    const bool ok = SameSecret(reinterpret_cast<const char*>(decoded), static_cast<size_t>(got), want.data(), want.size());
    // The plain credentials are wiped from both buffers before returning, whatever the result.
    std::fill(want.begin(), want.end(), '\0');
    std::fill(std::begin(decoded), std::end(decoded), 0);
    return ok;
}

bool DigestOk(NX_HTTP_SERVER* s, Text r, const char* name, const char* password, const char* realm)
{
    char value[1024];
    // A header longer than the buffer is cut by NxHttpHeader, and the cut value then fails on some
    // field or on the response.
    if (!NxHttpHeader(r, "Authorization", value, sizeof value) || !IEquals(value, "Digest ", 7))
        return false;
    char user[kDigestValue], nonce[kDigestValue], uri[kDigestValue], nc[kDigestValue], cnonce[kDigestValue],
        response[kDigestValue], qop[kDigestValue], their_realm[kDigestValue];
    // username, nonce, uri, nc, cnonce and response are all required. qop and realm may be absent,
    // but if given they must be "auth" and this realm.
    if (!NxHttpDigestField(value, "username", user, sizeof user) ||
        !NxHttpDigestField(value, "nonce", nonce, sizeof nonce) || !NxHttpDigestField(value, "uri", uri, sizeof uri) ||
        !NxHttpDigestField(value, "nc", nc, sizeof nc) || !NxHttpDigestField(value, "cnonce", cnonce, sizeof cnonce) ||
        !NxHttpDigestField(value, "response", response, sizeof response))
        return false;
    if (NxHttpDigestField(value, "qop", qop, sizeof qop) && std::strcmp(qop, "auth") != 0)
        return false;
    if (NxHttpDigestField(value, "realm", their_realm, sizeof their_realm) && std::strcmp(their_realm, realm) != 0)
        return false;
    if (std::strcmp(user, name) != 0)
        return false;
    // The answer must be for this request's own target.
    const size_t sp = std::find(r.begin(), r.end(), ' ') - r.begin();
    const size_t target_end = std::find(r.begin() + static_cast<long>(std::min(sp + 1, r.size())), r.end(), ' ') - r.begin();
    if (sp >= r.size() || target_end - sp - 1 != std::strlen(uri) || std::memcmp(&r[sp + 1], uri, target_end - sp - 1) != 0)
        return false;
    char* end = nullptr;
    // nc must be exactly eight hex digits and nothing else; "00000002" gives a count of 2.
    const unsigned long count = std::strtoul(nc, &end, 16);
    if (std::strlen(nc) != 8 || *end != '\0')
        return false;
    NxHttpNonce* n = FindNonce(s, nonce);
    // The nonce must be live, its count must exceed the last one accepted so that a replayed
    // answer fails, and once bound it accepts only its first user.
    if (!n || count <= n->last_nc || (n->user[0] && std::strcmp(n->user, user) != 0))
        return false;
    // The whole method: "DELETE" is six characters.
    char method[8] = {};
    // Up to seven characters from the start of the request; for "DELETE /x" this copies "DELETE".
    std::memcpy(method, r.data(), std::min(sp, sizeof method - 1));
    char ha1[33], ha2[33], expected[33];
    // HA1 = MD5(name:realm:password), HA2 = MD5(method:uri), expected =
    // MD5(HA1:nonce:nc:cnonce:auth:HA2). "auth" is always hashed, even when the client left qop
    // out.
    Md5Hex(s->nx_http_server_md5data, {name, realm, password}, ha1);
    Md5Hex(s->nx_http_server_md5data, {method, uri}, ha2);
    Md5Hex(s->nx_http_server_md5data, {ha1, nonce, nc, cnonce, "auth", ha2}, expected);
    const bool ok = SameSecret(response, std::strlen(response), expected, 32);
    explicit_bzero(ha1, sizeof ha1);
    // A correct answer advances the counter and binds the nonce to the user, cut to 40 characters.
    if (ok) {
        n->last_nc = static_cast<uint32_t>(count);
        std::snprintf(n->user, sizeof n->user, "%.40s", user);
    }
    return ok;
}

// 0 go on; non-zero: the request ends here (refused, or answered with the challenge).
unsigned Authenticate(NX_HTTP_SERVER* s, unsigned type)
{
    // With no callback, every request goes on unchecked.
    if (!s->nx_http_server_authentication_check)
        return 0;
    // The callback fills name, password and realm; anything it leaves alone stays the empty
    // string.
    const char* name = "";
    const char* password = "";
    const char* realm = "";
    const unsigned how = s->nx_http_server_authentication_check(s, type, s->nx_http_server_request_resource, &name,
                                                                  &password, &realm);
    const Text r = TextOf(s->nx_http_server_request);
    if (how == NX_HTTP_DONT_AUTHENTICATE)
        return 0;
    if (how == NX_HTTP_BASIC_AUTHENTICATE) {
        if (BasicOk(r, name, password))
            return 0;
        Challenge(s, false, realm);
        return how;
    }
    if (how == NX_HTTP_DIGEST_AUTHENTICATE) {
        if (DigestOk(s, r, name, password, realm))
            return 0;
        Challenge(s, true, realm);
        return how;
    }
    // Any other non-zero answer ends the request as refused; no reply is sent from here, and the
    // thread entry then closes the connection. Zero, when it is not the no-check value, becomes
    // NX_HTTP_ERROR so it is not read as "go on".
    return how ? how : NX_HTTP_ERROR;
}

// 0 go on, otherwise answered.
unsigned Notify(NX_HTTP_SERVER* s, unsigned type, bool answer_done)
{
    // The callback may answer a request itself. NX_HTTP_CALLBACK_COMPLETED ends it; PUT and DELETE
    // pass answer_done and get a bare 200 added, while for GET, HEAD and POST the callback's own
    // reply stands. Any other non-zero value is answered with 500.
    if (!s->nx_http_server_request_notify)
        return 0;
    const unsigned r = s->nx_http_server_request_notify(s, type, s->nx_http_server_request_resource,
                                                       s->nx_http_server_request);
    if (r == 0)
        return 0;
    if (r == NX_HTTP_CALLBACK_COMPLETED) {
        if (answer_done)
            SendText(s, "HTTP/1.0 200 ", nullptr);
    } else {
        SendText(s, "HTTP/1.0 500 ", "NetX HTTP Request Aborted");
    }
    return r;
}

// False once the peer has taken nothing of what was sent for the stall time-out.
bool Taking(NX_HTTP_SERVER* s)
{
    // A smaller queued count than last time, or an empty queue, counts as progress and restarts
    // the stall clock. For example, 3000 then 2000 queued resets it, while 3000 then 3000 lets it
    // run toward kStallTimeoutMs.
    const uint32_t queued = NxTcpSocketQueued(&s->nx_http_server_socket);
    if (queued < s->nx_http_server_queued || queued == 0)
        s->nx_http_server_sent_ms = NowMs();
    s->nx_http_server_queued = queued;
    return NowMs() - s->nx_http_server_sent_ms <= kStallTimeoutMs;
}

// ---- processing ------------------------------------------------------------------------------

// Sends one packet of file data, up to the connection's segment size; false when the transfer
// ended (all sent, or a failure).
bool SendFilePortion(NX_HTTP_SERVER* s, std::string head = {})
{
    // The head, when given, and the file data share one packet of at most the connection's segment
    // size. Clamping to NX_RECEIVE_MAX keeps the packet inside buffer.
    const int i = IfaceOf(s);
    NX_TCP_SOCKET& sock = s->nx_http_server_socket;
    const uint32_t mss = std::clamp<uint32_t>(sock.nx_tcp_socket_connect_mss, 536, NX_RECEIVE_MAX);
    uint8_t buffer[NX_RECEIVE_MAX];
    // With a segment size of 1460 and an 80-byte head, 1380 file bytes fit; later calls have no
    // head and use the whole segment.
    const uint32_t room = mss > head.size() ? mss - static_cast<uint32_t>(head.size()) : 0;
    std::memcpy(buffer, head.data(), head.size());
    uint32_t got = 0;
    const uint32_t want = std::min(room, NxHttpFileRemaining[i]);
    // A HEAD reply asks for nothing, so only the head goes out; a read failure ends the transfer,
    // and the thread entry then finishes the connection.
    if (want && DriveA_Read(s->nx_http_server_file, buffer + head.size(), want, &got) != DRIVEA_SUCCESS) {
        CloseFile(s);
        return false;
    }
    if (SendBytes(s, buffer, static_cast<uint32_t>(head.size()) + got) != NX_SUCCESS) {
        CloseFile(s);
        return false;
    }
    // got never exceeds want, which is at most what remains, so the entry cannot wrap below zero.
    NxHttpFileRemaining[i] -= std::min(got, NxHttpFileRemaining[i]);
    if (NxHttpFileRemaining[i] == 0) {
        CloseFile(s);
        return false;
    }
    return true;
}

// Serves GET, HEAD and POST. Each is counted by type and its resource parsed; a POST must also
// carry a Content-Length and a complete head. After authentication and the request callback, the
// file is opened and its first portion goes out with the head. The thread entry streams the rest,
// since file_open stays set.
void ProcessGet(NX_HTTP_SERVER* s, unsigned type)
{
    const Text r = TextOf(s->nx_http_server_request);
    if (type == NX_HTTP_SERVER_GET_REQUEST)
        ++s->nx_http_server_get_requests;
    else if (type == NX_HTTP_SERVER_HEAD_REQUEST)
        ++s->nx_http_server_head_requests;
    else
        ++s->nx_http_server_post_requests;
    if (!NxHttpResource(r, s->nx_http_server_request_resource)) {
        SendText(s, "HTTP/1.0 400 ", "NetX HTTP URL Bad");
        return;
    }
    if (type == NX_HTTP_SERVER_POST_REQUEST) {
        if (NxHttpContentLength(r) < 0) {
            SendText(s, "HTTP/1.0 411 ", "NetX HTTP No Content Length");
            return;
        }
        if (NxHttpHeadLength(r) == 0) {
            SendText(s, "HTTP/1.0 411 ", "NetX HTTP Invalid Content Offset");
            return;
        }
    }
    if (Authenticate(s, type))
        return;
    // Sets the socket's transmit time-out and retry settings for the reply, after authentication
    // has passed.
    _nx_tcp_socket_transmit_configure(&s->nx_http_server_socket, 40, 1000, 7, 0);
    // Called with answer_done false, so a callback that completes a GET, HEAD or POST must send
    // its own reply.
    if (Notify(s, type, false))
        return;
    char path[DRIVEA_PATH_MAX];
    if (!DriveA_Resolve("/", s->nx_http_server_request_resource, path, sizeof path) ||
        DriveA_Open(path, s->nx_http_server_file) != DRIVEA_SUCCESS) {
        NotFound(s);
        return;
    }
    // A private key never leaves the card; the reply does not even say that it is there.
    if (FileWithheld(s->nx_http_server_file.fd)) {
        DriveA_Close(s->nx_http_server_file);
        NotFound(s);
        return;
    }
    // Set only after the withheld check, so a refused file is never streamed and the request
    // finishes with its 404.
    s->nx_http_server_file_open = 1;
    const uint32_t size = s->nx_http_server_file.size;
    char head[160];
    std::snprintf(head, sizeof head, "HTTP/1.0 200 \r\nContent-Length: %u\r\nContent-Type: %s\r\n\r\n", size,
                  ContentType(s->nx_http_server_request_resource));
    // Content-Length always gives the file's size, even for HEAD, where no body bytes follow.
    NxHttpFileRemaining[IfaceOf(s)] = type == NX_HTTP_SERVER_HEAD_REQUEST ? 0 : size;
    SendFilePortion(s, head);
}

// Stores body bytes of a PUT; true once all are stored or the request failed (answered).
bool PutBody(NX_HTTP_SERVER* s, const uint8_t* data, uint32_t length)
{
    // Bytes past the announced length are not stored: with 100 bytes to go and a 300-byte packet,
    // 100 are written and the upload is committed.
    const uint32_t take = std::min(length, s->nx_http_server_put_remaining);
    if (take && DriveA_Write(s->nx_http_server_file, data, take) != DRIVEA_SUCCESS) {
        // A failed write throws away the temporary file, ends the body and answers 500; the old
        // file stays as it was.
        CloseFile(s);
        s->nx_http_server_put_remaining = 0;
        SendText(s, "HTTP/1.0 500 ", "NetX HTTP File Write Failed");
        return true;
    }
    s->nx_http_server_put_remaining -= take;
    // Each stored piece restarts the stall clock that ContinuePut checks.
    s->nx_http_server_put_stamp = NowMs();
    if (s->nx_http_server_put_remaining == 0) {
        if (CommitPut(s))
            SendText(s, "HTTP/1.0 200 ", nullptr);
        else
            SendText(s, "HTTP/1.0 500 ", "NetX HTTP File Write Failed");
        return true;
    }
    return false;
}

// An upload must leave the card room for the controller's own files (saves, logs), so it is
// refused before a byte is stored when the announced body would not fit with this to spare.
// The file it replaces stays until the new one is whole, so its space does not count.
bool FitsTheCard(const char* resource, uint64_t length)
{
    char path[DRIVEA_PATH_MAX];
    uint64_t room = 0;
    // A length at or above kTooLarge, a name that does not resolve, or an unknown amount of free
    // space all refuse the upload.
    if (length >= static_cast<uint64_t>(kTooLarge) || !DriveA_Resolve("/", resource, path, sizeof path) ||
        !DriveA_FreeBytes(&room))
        return false;
    // Space below the reserve refuses even an empty body, and room - NX_HTTP_PUT_RESERVE is only
    // computed after that comparison, so it cannot wrap.
    return room >= NX_HTTP_PUT_RESERVE && length <= room - NX_HTTP_PUT_RESERVE;
}

// True when the request is done; false while a PUT body is still coming.
bool ProcessPut(NX_HTTP_SERVER* s)
{
    // Checks run in order: resource, Content-Length, complete head, authentication and callback,
    // free space, then a target that is not a directory. Only then is the temporary file created
    // and the first body bytes stored from the request packet.
    ++s->nx_http_server_put_requests;
    const Text r = TextOf(s->nx_http_server_request);
    if (!NxHttpResource(r, s->nx_http_server_request_resource)) {
        SendText(s, "HTTP/1.0 400 ", "NetX HTTP URL Bad");
        return true;
    }
    long length = NxHttpContentLength(r);
    char announced[24];
    // A Content-Length of all digits that NxHttpContentLength refused is too large for it.
    // "99999999999" becomes kTooLarge, so FitsTheCard answers 507 rather than 411.
    if (length < 0 && NxHttpHeader(r, "Content-Length", announced, sizeof announced) && announced[0] >= '0' &&
        announced[0] <= '9' && std::strspn(announced, "0123456789") == std::strlen(announced))
        length = kTooLarge;  // a number, larger than any file the card can hold
    if (length < 0) {
        SendText(s, "HTTP/1.0 411 ", "NetX HTTP No Content Length");
        return true;
    }
    const size_t head = NxHttpHeadLength(r);
    if (head == 0) {
        SendText(s, "HTTP/1.0 411 ", "NetX HTTP Invalid Content Offset");
        return true;
    }
    if (Authenticate(s, NX_HTTP_SERVER_PUT_REQUEST) || Notify(s, NX_HTTP_SERVER_PUT_REQUEST, true))
        return true;
    char path[DRIVEA_PATH_MAX];
    if (!FitsTheCard(s->nx_http_server_request_resource, static_cast<uint64_t>(length))) {
        SendText(s, "HTTP/1.0 507 ", "Insufficient Storage");
        return true;
    }
    DriveAEntry old {};
    if (!DriveA_Resolve("/", s->nx_http_server_request_resource, path, sizeof path) ||
        (DriveA_Info(path, old) == DRIVEA_SUCCESS && (old.attributes & DRIVEA_DIRECTORY))) {
        SendText(s, "HTTP/1.0 500 ", "NetX HTTP File Create/Open Failed");
        return true;
    }
    std::snprintf(s->nx_http_server_put_path, sizeof s->nx_http_server_put_path, "%s", path);
    if (DriveA_Create(PutTemporary(s).c_str(), s->nx_http_server_file) != DRIVEA_SUCCESS) {
        s->nx_http_server_put_path[0] = '\0';
        SendText(s, "HTTP/1.0 500 ", "NetX HTTP File Create/Open Failed");
        return true;
    }
    s->nx_http_server_file_open = 1;
    // FitsTheCard already refused kTooLarge and above, so the remaining count fits 32 bits
    // unchanged.
    s->nx_http_server_put_remaining = static_cast<uint32_t>(std::min<long>(length, 0x7FFFFFFF));
    // Body bytes that came in the request packet after the head are stored first. A Content-Length
    // of 0 commits an empty file here, and the request is then done.
    return PutBody(s, reinterpret_cast<const uint8_t*>(r.data()) + head, static_cast<uint32_t>(r.size() - head));
}

// Deletes the named file after authentication and the request callback. A name that does not
// resolve or a failed delete both answer 500.
void ProcessDelete(NX_HTTP_SERVER* s)
{
    ++s->nx_http_server_delete_requests;
    const Text r = TextOf(s->nx_http_server_request);
    if (!NxHttpResource(r, s->nx_http_server_request_resource)) {
        SendText(s, "HTTP/1.0 400 ", "NetX HTTP URL Bad");
        return;
    }
    if (Authenticate(s, NX_HTTP_SERVER_DELETE_REQUEST) || Notify(s, NX_HTTP_SERVER_DELETE_REQUEST, true))
        return;
    char path[DRIVEA_PATH_MAX];
    if (!DriveA_Resolve("/", s->nx_http_server_request_resource, path, sizeof path) ||
        DriveA_Delete(path) != DRIVEA_SUCCESS) {
        SendText(s, "HTTP/1.0 500 ", "NetX HTTP File Delete Failed");
        return;
    }
    SendText(s, "HTTP/1.0 200 ", nullptr);
}

// More of a PUT body, over as many passes as it takes.
void ContinuePut(NX_HTTP_SERVER* s)
{
    NX_PACKET* p = nullptr;
    // Drains every packet available now without waiting, stopping as soon as PutBody reports the
    // body stored or failed.
    while (_nx_tcp_socket_receive(&s->nx_http_server_socket, &p, 0) == NX_SUCCESS) {
        s->nx_http_server_total_bytes_received += p->nx_packet_length;
        const bool done = PutBody(s, NxPacketRead(p), p->nx_packet_length);
        _nx_packet_release(p);
        if (done) {
            Finish(s);
            return;
        }
    }
    // Checked only after the queue is empty. A peer that left, or sent nothing for kStallTimeoutMs
    // since the last stored piece, loses its upload and gets a 500 before the connection is
    // finished.
    if (s->nx_http_server_socket.nx_tcp_socket_state != NX_TCP_ESTABLISHED ||
        NowMs() - s->nx_http_server_put_stamp > kStallTimeoutMs) {
        CloseFile(s);
        s->nx_http_server_put_remaining = 0;
        SendText(s, "HTTP/1.0 500 ", "NetX HTTP Receive Timeout");
        Finish(s);
    }
}

// Everything of the request the server waits for: the head, and a POST's body as far as one
// packet holds it.
bool Complete(Text r)
{
    // A POST is waited on only while its announced body is still arriving and the packet has room.
    // A missing length makes it complete at once, so ProcessGet can answer 411.
    const size_t head = NxHttpHeadLength(r);
    if (head == 0)
        return false;
    if (NxHttpMethod(r) != NX_HTTP_SERVER_POST_REQUEST)
        return true;
    const long length = NxHttpContentLength(r);
    return length < 0 || r.size() - head >= static_cast<size_t>(length) || r.size() >= ENET_PACKET_PAYLOAD;
}

// Receives what has come; true when the request is complete.
bool ReadRequest(NX_HTTP_SERVER* s)
{
    // Loops while the request is incomplete and data is waiting; a complete request stops it, so
    // PUT body bytes stay queued for ContinuePut.
    NX_PACKET* p = nullptr;
    // Once the request is whole, what follows (a PUT's body) stays queued for the body's own
    // reading: appended here it would be cut to the packet's room.
    while (!(s->nx_http_server_request && Complete(TextOf(s->nx_http_server_request))) &&
           _nx_tcp_socket_receive(&s->nx_http_server_socket, &p, 0) == NX_SUCCESS) {
        s->nx_http_server_total_bytes_received += p->nx_packet_length;
        NX_PACKET*& req = s->nx_http_server_request;
        if (!req) {
            // Empty lines ahead of the request line are skipped, as clients may send one after
            // a body (RFC 9112 2.2).
            while (p->nx_packet_length && (*NxPacketRead(p) == '\r' || *NxPacketRead(p) == '\n')) {
                // Advancing the prepend offset drops the byte from the front of the packet in
                // place.
                ++p->nx_packet_prepend_offset;
                --p->nx_packet_length;
            }
            if (!p->nx_packet_length) {
                _nx_packet_release(p);
                continue;
            }
            // A request starts with its method's name; any method not served gets its 501 reply.
            if (!std::isalpha(*NxPacketRead(p))) {
                ++s->nx_http_server_invalid_http_headers;
                _nx_packet_release(p);
                continue;
            }
            req = p;
            continue;
        }
        // A head that does not fit one packet is kept as far as it fits.
        const uint32_t room = req->nx_packet_data_end_offset - req->nx_packet_append_offset;
        _nx_packet_data_append(req, NxPacketRead(p), std::min(room, p->nx_packet_length),
                               s->nx_http_server_packet_pool_ptr, 0);
        _nx_packet_release(p);
    }
    const Text r = TextOf(s->nx_http_server_request);
    // A full packet is handed on even without a blank line ending the head, so a head too long for
    // one packet is answered rather than waited on without end.
    return s->nx_http_server_request && (Complete(r) || r.size() >= ENET_PACKET_PAYLOAD);
}

}  // namespace

// Refuses null pointers, a server struct that already holds the created id, and a pool whose
// payload is too small for a whole request. The struct is zeroed before use. fd -1 marks no file
// as open.
unsigned _nxe_http_server_create(NX_HTTP_SERVER* s, const char* name, NX_IP* ip, uint32_t media, void* stack,
                                 uint32_t stack_size, NX_PACKET_POOL* pool, NxHttpAuthCallback auth,
                                 NxHttpRequestCallback request)
{
    if (!s || !ip || !stack || !pool || s->nx_http_server_id == NX_HTTP_ID)
        return NX_PTR_ERROR;
    if (pool->nx_packet_pool_payload_size < NX_HTTP_SERVER_MIN_PACKET)
        return NX_HTTP_POOL_ERROR;
    *s = NX_HTTP_SERVER {};
    s->nx_http_server_name = name;
    s->nx_http_server_ip_ptr = ip;
    s->nx_http_server_media = media;
    s->nx_http_server_packet_pool_ptr = pool;
    s->nx_http_server_authentication_check = auth;
    s->nx_http_server_request_notify = request;
    s->nx_http_server_file.fd = -1;
    // The thread created here has an entry that returns at once; the request work is done by
    // _nx_http_server_thread_entry, and the thread is suspended and resumed as a marker of pending
    // work.
    if (_nx_tcp_socket_create(ip, &s->nx_http_server_socket, "NetX HTTP Server Socket", 0, 0x4000, kTtl, kWindow,
                              nullptr, nullptr) != NX_SUCCESS ||
        _txe_thread_create(&s->nx_http_server_thread, "HTTP Server Thread",
                           reinterpret_cast<TxThreadEntry>(+[](uint32_t) {}), 0, stack, stack_size, 30, 30, 2,
                           0) != 0)
        return NX_HTTP_ERROR;
    // Set only when the socket and the thread were both created, so start, stop and the thread
    // entry refuse a server whose creation failed.
    s->nx_http_server_id = NX_HTTP_ID;
    return NX_SUCCESS;
}

unsigned _nxe_http_server_start(NX_HTTP_SERVER* s)
{
    if (!s || s->nx_http_server_id != NX_HTTP_ID)
        return NX_PTR_ERROR;
    // Listens on NX_HTTP_SERVER_PORT with a backlog of 5, with ConnectionPresent called for each
    // new connection.
    if (_nx_tcp_server_socket_listen(s->nx_http_server_ip_ptr, NX_HTTP_SERVER_PORT, &s->nx_http_server_socket, 5,
                                     ConnectionPresent) != NX_SUCCESS)
        return NX_HTTP_ERROR;
    // The first empty slot, or the server's own, is taken, so starting twice uses one slot. When
    // every slot holds another server it is not recorded, and ConnectionPresent cannot find it.
    for (NX_HTTP_SERVER*& slot : g_listening)
        if (!slot || slot == s) {
            slot = s;
            break;
        }
    _txe_thread_resume(&s->nx_http_server_thread);
    return NX_SUCCESS;
}

unsigned _nxe_http_server_stop(NX_HTTP_SERVER* s)
{
    if (!s || s->nx_http_server_id != NX_HTTP_ID)
        return NX_PTR_ERROR;
    // Ends any file transfer and discards the request, then disconnects with a 5000 wait and stops
    // listening on the port.
    CloseFile(s);
    DropRequest(s);
    _nx_tcp_socket_disconnect(&s->nx_http_server_socket, 5000);
    _nx_tcp_server_socket_unlisten(s->nx_http_server_ip_ptr, NX_HTTP_SERVER_PORT);
    _txe_thread_suspend(&s->nx_http_server_thread);
    return NX_SUCCESS;
}

unsigned _nxe_http_server_delete(NX_HTTP_SERVER* s)
{
    if (!s || s->nx_http_server_id != NX_HTTP_ID)
        return NX_PTR_ERROR;
    // Cleared first, so the thread entry and the other calls refuse this server from now on.
    s->nx_http_server_id = 0;
    CloseFile(s);
    DropRequest(s);
    _nx_tcp_socket_disconnect(&s->nx_http_server_socket, 5000);
    _nx_tcp_socket_delete(&s->nx_http_server_socket);
    _nx_tcp_server_socket_unlisten(s->nx_http_server_ip_ptr, NX_HTTP_SERVER_PORT);
    _txe_thread_suspend(&s->nx_http_server_thread);
    _txe_thread_terminate(&s->nx_http_server_thread);
    _txe_thread_delete(&s->nx_http_server_thread);
    // Every slot holding this server is cleared, so the listen callback can no longer reach it.
    for (NX_HTTP_SERVER*& slot : g_listening)
        if (slot == s)
            slot = nullptr;
    return NX_SUCCESS;
}

// One step of the server. Checks run in order: a reply being finished, a file being streamed, a
// PUT body being received, then idle, accept and reading the head. The first state that applies
// handles the whole pass.
void _nx_http_server_thread_entry(NX_HTTP_SERVER* s)
{
    if (!s || s->nx_http_server_id != NX_HTTP_ID || !Created(s->nx_http_server_socket))
        return;
    NX_TCP_SOCKET& sock = s->nx_http_server_socket;
    // A reply goes on whenever the peer has taken some of it, however slowly it reads; only a
    // peer that takes nothing at all is let go.
    const bool stalled =
        (s->nx_http_server_closing || (s->nx_http_server_file_open && !s->nx_http_server_put_remaining)) && !Taking(s);
    if (s->nx_http_server_closing) {
        // A closing connection is given back once its data has left, the peer has gone, or it has
        // taken nothing for kStallTimeoutMs.
        if (!sock.nx_tcp_socket_unsent || sock.nx_tcp_socket_state != NX_TCP_ESTABLISHED || stalled)
            GiveBack(s);
        return;
    }
    if (s->nx_http_server_file_open && !s->nx_http_server_put_remaining) {
        if (sock.nx_tcp_socket_state != NX_TCP_ESTABLISHED || stalled) {
            GiveBack(s);
            return;
        }
        // Another portion goes out only once the socket is writable and the last one has left, so
        // one portion is in flight at a time.
        if (sock.nx_tcp_socket_tx_ready && !sock.nx_tcp_socket_unsent)
            SendFilePortion(s);
        // SendFilePortion closes the file once it is all sent or on failure, and the reply then
        // finishes like any other.
        if (!s->nx_http_server_file_open)
            Finish(s);
        return;
    }
    if (s->nx_http_server_put_remaining) {
        ContinuePut(s);
        return;
    }
    // No connection is waiting, so the thread suspends until ConnectionPresent resumes it.
    if (s->nx_http_server_connection_pending == 0) {
        _txe_thread_suspend(&s->nx_http_server_thread);
        return;
    }
    if (s->nx_http_server_connection_pending == 1) {
        // Accepts without waiting. NX_IN_PROGRESS counts as success, and the head-waiting checks
        // below give the connection back if it never becomes established.
        const unsigned r = _nx_tcp_server_socket_accept(&sock, 0);
        if (r != NX_SUCCESS && r != NX_IN_PROGRESS) {
            ++s->nx_http_server_connection_failures;
            GiveBack(s);
            return;
        }
        ++s->nx_http_server_connection_successes;
        s->nx_http_server_connection_pending = 2;
        s->nx_http_server_accepted_ms = NowMs();
    }
    const bool complete = ReadRequest(s);
    if (!complete) {
        // The peer went without a whole request, or took too long to send one. Bytes that make
        // none yet do not hold the server for a connection that waits.
        uint32_t& waited = s->nx_http_server_connection_pending;
        // Counts passes without a whole request, capped at NX_HTTP_HEAD_PASSES, so the count
        // cannot grow without bound.
        if (waited < NX_HTTP_HEAD_PASSES)
            ++waited;
        const uint32_t accepted = s->nx_http_server_accepted_ms;
        // Gives the connection back when it is no longer established, after enough passes and
        // NX_HTTP_HEAD_MIN_MS, or once past NX_HTTP_IDLE_GRACE_MS while NxTcpConnectionWaiting
        // holds for the socket.
        if (sock.nx_tcp_socket_state != NX_TCP_ESTABLISHED ||
            (waited >= NX_HTTP_HEAD_PASSES && NowMs() - accepted >= NX_HTTP_HEAD_MIN_MS) ||
            (NxIdleFor(NowMs(), accepted, NX_HTTP_IDLE_GRACE_MS) && NxTcpConnectionWaiting(&sock)))
            GiveBack(s);
        return;
    }
    // Resets to idle, so once the reply is done the connection is not taken for one still waiting
    // for its head.
    s->nx_http_server_connection_pending = 0;
    const Text r = TextOf(s->nx_http_server_request);
    switch (NxHttpMethod(r)) {
    case NX_HTTP_SERVER_GET_REQUEST:
    case NX_HTTP_SERVER_HEAD_REQUEST:
    // All three share ProcessGet, which tells them apart by type when counting and when deciding
    // whether to send the file's bytes.
    case NX_HTTP_SERVER_POST_REQUEST: ProcessGet(s, NxHttpMethod(r)); break;
    case NX_HTTP_SERVER_PUT_REQUEST:
        // While body bytes remain, put_remaining sends later passes to ContinuePut, which finishes
        // the connection itself.
        if (!ProcessPut(s))
            return;  // the body goes on in later passes
        break;
    case NX_HTTP_SERVER_DELETE_REQUEST: ProcessDelete(s); break;
    // Also reached by a request that begins with a letter but no known method, or with a method in
    // lower case.
    default:
        ++s->nx_http_server_unknown_requests;
        SendText(s, "HTTP/1.0 501 ", "NetX HTTP Request Not Implemented");
        break;
    }
    // A reply streaming a file is finished by the file branch once the last portion is sent; any
    // other reply is complete here.
    if (!s->nx_http_server_file_open)
        Finish(s);
}

// Status "HTTP/1.0 404 " with message "x" gives "HTTP/1.0 404 \r\nContent-Length: 1\r\n\r\nx"; a
// null message gives the status followed by an empty line.
unsigned _nx_http_server_callback_response_send(NX_HTTP_SERVER* s, const char* status, const char* message)
{
    std::string m = status;
    m += "\r\n";
    if (message) {
        m += "Content-Length: " + std::to_string(std::strlen(message)) + "\r\n\r\n";
        m += message;
    } else {
        // The head ends, so that a client knows there is nothing more to it.
        m += "\r\n";
    }
    return _nx_http_server_callback_data_send(s, m.data(), static_cast<uint32_t>(m.size()));
}

// Splits the data into pieces of the clamped segment size, one packet each. It returns the first
// failure; pieces before it are already queued and cannot be taken back.
unsigned _nx_http_server_callback_data_send(NX_HTTP_SERVER* s, const void* data, uint32_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    const uint32_t mss =
        std::clamp<uint32_t>(s->nx_http_server_socket.nx_tcp_socket_connect_mss, 536, NX_RECEIVE_MAX);
    while (length > 0) {
        const uint32_t n = std::min(length, mss);
        const unsigned r = SendBytes(s, p, n);
        if (r != NX_SUCCESS)
            return r;
        p += n;
        length -= n;
    }
    return NX_SUCCESS;
}

unsigned _nxe_http_server_param_get(NX_PACKET* request, unsigned index, char* buffer, unsigned size)
{
    // Rejects a null request or buffer and a zero size before NxHttpParamGet writes into the
    // buffer.
    if (!request || !buffer || size == 0)
        return NX_PTR_ERROR;
    return NxHttpParamGet(TextOf(request), index, buffer, size);
}

// Returns the index-th query entry as "name=value", counting from 0, taken between the first '?'
// and the space that ends the target. For "GET /a?x=1&y=2 HTTP/1.0", index 1 gives "y=2". With no
// '?' the result is NX_HTTP_NOT_FOUND.
unsigned _nxe_http_server_query_get(NX_PACKET* request, unsigned index, char* buffer, unsigned size)
{
    if (!request || !buffer || size == 0)
        return NX_PTR_ERROR;
    const Text r = TextOf(request);
    const size_t line = LineEnd(r, 0);
    size_t k = std::find(r.begin(), r.begin() + static_cast<long>(line), '?') - r.begin();
    for (unsigned n = 0; k < line; ++n) {
        size_t end = k + 1;
        while (end < line && r[end] != '&' && r[end] != ' ')
            ++end;
        if (n == index) {
            const size_t len = end - k - 1;
            // The entry and its terminator must fit, so an entry of size characters or more gives
            // NX_HTTP_FAILED.
            if (len >= size)
                return NX_HTTP_FAILED;
            std::memcpy(buffer, &r[k + 1], len);
            buffer[len] = '\0';
            return NX_SUCCESS;
        }
        if (end >= line || r[end] != '&')
            break;
        k = end;
    }
    return NX_HTTP_NOT_FOUND;
}

// Copies body bytes from offset into buffer. The body and its length must both be known. An offset
// past the announced body gives NX_HTTP_DATA_END, and one past what the request packet holds gives
// NX_HTTP_TIMEOUT.
unsigned _nxe_http_server_content_get(NX_HTTP_SERVER* s, NX_PACKET* request, uint32_t offset, char* buffer,
                                      uint32_t size, uint32_t* length)
{
    if (!s || !request || !buffer || !length)
        return NX_PTR_ERROR;
    *length = 0;
    const Text r = TextOf(request);
    const size_t head = NxHttpHeadLength(r);
    const long total = NxHttpContentLength(r);
    if (head == 0 || total < 0)
        return NX_HTTP_FAILED;
    if (offset >= static_cast<uint32_t>(total))
        return NX_HTTP_DATA_END;
    const size_t have = r.size() - head;
    if (offset >= have)
        return NX_HTTP_TIMEOUT;  // the request waited for its body as far as a packet holds it
    // With Content-Length 3000, 1000 body bytes in the packet and a 600-byte buffer, offset 700
    // copies 300 and offset 1200 gives NX_HTTP_TIMEOUT.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>({size, have - offset, static_cast<size_t>(total) - offset}));
    std::memcpy(buffer, &r[head + offset], n);
    *length = n;
    return NX_SUCCESS;
}

unsigned _nx_http_server_content_length_get(NX_PACKET* request)
{
    // A missing or invalid length reads as 0, the same as a real empty body.
    const long n = NxHttpContentLength(TextOf(request));
    return n < 0 ? 0 : static_cast<unsigned>(n);
}

// Returns the offset just past the first CR LF CR LF, which is where the body starts, or 0 when
// there is none. "GET / HTTP/1.0\r\n\r\n" gives 18; a head ending in bare LFs is never found.
size_t NxHttpHeadLength(Text r)
{
    for (size_t k = 0; k + 3 < r.size(); ++k)
        if (r[k] == '\r' && r[k + 1] == '\n' && r[k + 2] == '\r' && r[k + 3] == '\n')
            return k + 4;
    return 0;
}

// Matched by prefix, including the space and case-sensitively; "get /" and "OPTIONS /" both give 0
// and are answered with 501.
unsigned NxHttpMethod(Text r)
{
    static const struct {
        const char* name;
        unsigned type;
    } kMethods[] = {{"GET ", NX_HTTP_SERVER_GET_REQUEST},   {"HEAD ", NX_HTTP_SERVER_HEAD_REQUEST},
                    {"POST ", NX_HTTP_SERVER_POST_REQUEST}, {"PUT ", NX_HTTP_SERVER_PUT_REQUEST},
                    {"DELETE ", NX_HTTP_SERVER_DELETE_REQUEST}};
    for (const auto& m : kMethods) {
        const size_t n = std::strlen(m.name);
        if (r.size() >= n && std::memcmp(r.data(), m.name, n) == 0)
            return m.type;
    }
    return 0;
}

// Copies the target path, stopping at a space, ';' or '?', and only when it starts with '/', is 1
// to NX_HTTP_MAX_RESOURCE-1 characters long and resolves under drive A. On failure out is left
// empty.
bool NxHttpResource(Text r, char* out)
{
    out[0] = '\0';
    const size_t line = LineEnd(r, 0);
    // The target follows the method and its blank, and names a path.
    const size_t start = std::find(r.begin(), r.begin() + static_cast<long>(line), ' ') - r.begin() + 1;
    // With no space in the request line, start lands one past its end and the target is refused.
    if (start >= line || r[start] != '/')
        return false;
    size_t end = start;
    while (end < line && r[end] != ' ' && r[end] != ';' && r[end] != '?')
        ++end;
    const size_t len = end - start;
    if (len == 0 || len >= NX_HTTP_MAX_RESOURCE)
        return false;
    std::memcpy(out, &r[start], len);
    out[len] = '\0';
    // No name may lead out of drive A:, plainly or encoded.
    char path[DRIVEA_PATH_MAX];
    if (!DriveA_Resolve("/", out, path, sizeof path)) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// Scans the header lines after the request line, up to the end of the head or the whole text when
// there is none. The first line whose name matches, ignoring case and followed directly by ':',
// gives its value with leading spaces skipped, cut to size-1 characters.
bool NxHttpHeader(Text r, const char* name, char* out, size_t size)
{
    if (size == 0)
        return false;
    out[0] = '\0';
    const size_t head = NxHttpHeadLength(r);
    const size_t limit = head ? head : r.size();
    const size_t n = std::strlen(name);
    size_t k = LineEnd(r, 0);
    while (k < limit) {
        while (k < limit && (r[k] == '\r' || r[k] == '\n'))
            ++k;
        const size_t end = LineEnd(r, k);
        if (end - k > n && r[k + n] == ':' && IEquals(&r[k], name, n)) {
            size_t v = k + n + 1;
            while (v < end && r[v] == ' ')
                ++v;
            const size_t len = std::min(end - v, size - 1);
            std::memcpy(out, &r[v], len);
            out[len] = '\0';
            return true;
        }
        k = end;
    }
    return false;
}

long NxHttpContentLength(Text r)
{
    char value[24];
    // The value must start with a digit, and a value longer than 23 characters is cut before
    // parsing.
    if (!NxHttpHeader(r, "Content-Length", value, sizeof value) || value[0] < '0' || value[0] > '9')
        return -1;
    char* end = nullptr;
    const unsigned long n = std::strtoul(value, &end, 10);
    // Only a trailing space may follow the digits, and values above 0x7FFFFFFF are refused:
    // "12abc" and "99999999999" both give -1.
    if ((*end != '\0' && *end != ' ') || n > 0x7FFFFFFF)
        return -1;
    return static_cast<long>(n);
}

// Returns the index-th ';' parameter after the path, counting from 0. Each parameter ends at ';',
// '?', '&' or a space, so "GET /cgi;a;b?x HTTP/1.0" gives "b" for index 1. An output of size
// characters or more gives NX_HTTP_FAILED.
unsigned NxHttpParamGet(Text r, unsigned index, char* out, unsigned size)
{
    out[0] = '\0';
    const size_t line = LineEnd(r, 0);
    const size_t start = std::find(r.begin(), r.begin() + static_cast<long>(line), '/') - r.begin();
    size_t k = start;
    while (k < line && r[k] != ' ' && r[k] != ';' && r[k] != '?')
        ++k;
    for (unsigned n = 0; k < line && r[k] == ';'; ++n) {
        size_t end = k + 1;
        while (end < line && r[end] != ';' && r[end] != '?' && r[end] != '&' && r[end] != ' ')
            ++end;
        if (n == index) {
            const size_t len = end - k - 1;
            if (len >= size)
                return NX_HTTP_FAILED;
            std::memcpy(out, &r[k + 1], len);
            out[len] = '\0';
            return NX_SUCCESS;
        }
        k = end;
    }
    return NX_HTTP_NOT_FOUND;
}

// The 6-bit value of a character of the standard Base64 alphabet, or -1 for any other character,
// '=' included.
int NxHttpBase64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Trailing '=' are dropped first, and any other character outside the alphabet fails. "TWE="
// decodes to the two bytes "Ma", with the last 2 leftover bits thrown away. More bytes than size
// also fails.
long NxHttpBase64Decode(const char* text, size_t length, uint8_t* out, size_t size)
{
    const auto value = NxHttpBase64Value;
    while (length > 0 && text[length - 1] == '=')
        --length;
    size_t n = 0;
    uint32_t bits = 0;
    int have = 0;
    for (size_t k = 0; k < length; ++k) {
        const int v = value(text[k]);
        if (v < 0)
            return -1;
        // Only the low bits are still in use; older bits shift out at the top of the 32-bit value,
        // which leaves the bits in use intact.
        bits = bits << 6 | static_cast<uint32_t>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            if (n >= size)
                return -1;
            out[n++] = static_cast<uint8_t>(bits >> have);
        }
    }
    return static_cast<long>(n);
}

size_t NxHttpBase64Encode(const uint8_t* data, size_t length, char* out, size_t size)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Four characters for every started group of three bytes, plus the terminator, must fit, or 0
    // is returned. An empty input also returns 0 after writing an empty string.
    const size_t need = (length + 2) / 3 * 4;
    if (size <= need)
        return 0;
    size_t n = 0;
    for (size_t k = 0; k < length; k += 3) {
        const uint32_t v = static_cast<uint32_t>(data[k]) << 16 | (k + 1 < length ? data[k + 1] << 8 : 0) |
                           (k + 2 < length ? data[k + 2] : 0);
        out[n++] = kAlphabet[v >> 18 & 63];
        out[n++] = kAlphabet[v >> 12 & 63];
        // A group missing its second or third byte is padded with '=': "Ma" encodes to "TWE=".
        out[n++] = k + 1 < length ? kAlphabet[v >> 6 & 63] : '=';
        out[n++] = k + 2 < length ? kAlphabet[v & 63] : '=';
    }
    out[n] = '\0';
    return n;
}

// Finds name=value where the name starts the header or follows a space or comma, so a search for
// "nonce" skips the one inside "cnonce". Quoted values end at the next quote, others at a comma or
// space. A value of size or more characters gives false.
bool NxHttpDigestField(const char* header, const char* name, char* out, size_t size)
{
    if (size == 0)
        return false;
    out[0] = '\0';
    const size_t n = std::strlen(name);
    const char* p = header;
    while ((p = std::strstr(p, name)) != nullptr) {
        const bool starts = p == header || p[-1] == ' ' || p[-1] == ',';
        if (starts && p[n] == '=') {
            const char* v = p + n + 1;
            const bool quoted = *v == '"';
            if (quoted)
                ++v;
            size_t len = 0;
            while (v[len] && (quoted ? v[len] != '"' : v[len] != ',' && v[len] != ' '))
                ++len;
            if (len >= size)
                return false;
            std::memcpy(out, v, len);
            out[len] = '\0';
            return true;
        }
        p += n;
    }
    return false;
}

// Zeroes the per-interface file counts and forgets every recorded server; the server structs
// themselves are left as they are.
void NxHttp_PowerUp()
{
    std::fill(std::begin(NxHttpFileRemaining), std::end(NxHttpFileRemaining), 0u);
    std::fill(std::begin(g_listening), std::end(g_listening), nullptr);
}
