/*
 * Forwards web HMI requests to named remote servers and keeps the remote sessions opened through
 * them. A request is rewritten into a new buffer (HTTP/1.0 request line, some headers dropped, an
 * X-TarVI digest header added, form fields re-encoded), and a TarviRemoteConnection ties it to the
 * client and to an outgoing connection from tarvi_comm_connect. The answer comes back through
 * tarvi_comm_remote_server_handle_response. That function learns server info, records or removes
 * remote sessions and retries once with digest authentication on a 401. Otherwise it copies the
 * answer to the client or sends a JSON error. All calls share g_remote, and
 * tarvi_comm_remote_server_tick re-resolves hosts and expires idle remote sessions.
 */
#include "web/tarvi_comm_remote.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netdb.h>
#include <string>
#include <string_view>
#include <strings.h>

#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

namespace {

// Bytes of each server's scratch area, which receives the RSA-encrypted session key of a
// createsession request; it is zeroed before it is freed.
constexpr size_t kWorkArea = 4096;
// A host whose lookup failed is looked up again once this many half seconds (15 s) have passed
// since the last try.
constexpr uint64_t kResolveRetry = 30;  // half seconds

// The defined servers, filled from index 0 in order of definition; that index is a server's number
// everywhere else. max_timeout is the largest maxtimeout any server's info reported, never lowered
// until the table is freed; last_tick limits the tick to one pass per half second.
struct RemoteTable {
    TarviRemoteServer* servers[TARVI_REMOTE_SERVERS];
    int count;
    uint32_t max_timeout;
    uint64_t last_tick;
};
RemoteTable g_remote;

// What a forwarded request was, chosen from its request line; it decides how a 2xx answer is read.
// Info requests count as kOther.
enum Kind { kCreate = 1, kDelete = 2, kLogin = 3, kOther = 4 };

// Hex MD5 over the parts taken in order as one text: 16 digest bytes give 32 hex digits, so out
// must hold 33 with the terminating zero.
void Md5Hex(std::initializer_list<std::string_view> parts, char out[33])
{
    uint8_t d[16];
    tarvi_md5_parts(parts, d);
    tarvi_util_hex_encode(d, 16, out);
    out[32] = 0;
}

// Frees a server and what it owns: each forwarded request (freeing one drops its outgoing
// connection) and each remote session on its server list. The work area and own key are zeroed
// first, as they have held the session key. Null does nothing.
void FreeServer(TarviRemoteServer* s)
{
    if (!s)
        return;
    while (s->connections) {
        TarviRemoteConnection* rc = s->connections;
        tarvi_comm_remote_connection_unlink(s, rc);
        tarvi_comm_remote_connection_free(rc);
    }
    while (s->sessions) {
        TarviRemoteSession* rs = s->sessions;
        s->sessions = rs->server_next;
        tarvi_engine_remote_session_free(rs);
    }
    std::free(s->name);
    std::free(s->host);
    tarvi_rsa_free(s->rsa_key);
    if (s->work_area)
        explicit_bzero(s->work_area, kWorkArea);
    std::free(s->work_area);
    explicit_bzero(s->own_key, sizeof s->own_key);
    std::free(s);
}

// The answer to a client as a JSON error object of the code.
void AnswerError(TarviConnection* client, int code)
{
    // Nothing is sent when there is no client or the reply cannot be built.
    if (!client)
        return;
    TarviBuffer* reply = nullptr;
    if (tarvi_engine_construct_json_error_response(&reply, 0, code) == 0 && reply)
        tarvi_comm_send(client, reply);
}

// A forwarded request matches whether c is its connection to the remote server or the client's;
// the first match wins, and a null server finds nothing.
TarviRemoteConnection* FindConnection(TarviRemoteServer* s, TarviConnection* c)
{
    for (TarviRemoteConnection* rc = s ? s->connections : nullptr; rc; rc = rc->next)
        if (rc->outgoing == c || rc->client == c)
            return rc;
    return nullptr;
}

// The value after "name": in a JSON text, as a string (true) or a number.
bool JsonString(const char* text, const char* name, char* out, size_t room)
{
    // The key is found as "name": anywhere in the text, with spaces skipped only after the colon;
    // a value that is not a string gives false. True also needs the decoder to succeed with a
    // decoded length below room.
    const std::string key = std::string("\"") + name + "\":";
    const char* at = std::strstr(text, key.c_str());
    if (!at)
        return false;
    at += key.size();
    while (*at == ' ')
        ++at;
    if (*at != '"')
        return false;
    size_t n = 0;
    return tarvi_util_json_decode_string(at + 1, out, room, &n) >= 0 && n < room;
}

// Same key search, but no spaces are skipped before the number; true needs the decoder to report a
// number read (a positive result).
bool JsonNumber(const char* text, const char* name, long* out)
{
    const std::string key = std::string("\"") + name + "\":";
    const char* at = std::strstr(text, key.c_str());
    if (!at)
        return false;
    double real = 0;
    int is_real = 0;
    return tarvi_util_json_decode_number(at + key.size(), out, &real, &is_real) > 0;
}

// Only the exact text "name":true counts; a space after the colon, a missing key or any other
// value gives false.
bool JsonTrue(const char* text, const char* name)
{
    const std::string key = std::string("\"") + name + "\":true";
    return std::strstr(text, key.c_str()) != nullptr;
}

}  // namespace

// Starts from an empty table by freeing whatever was defined.
int tarvi_comm_remote_server_initialize()
{
    tarvi_comm_remote_server_free();
    return 0;
}

// Drops every forwarded request in flight, with its outgoing connection, but keeps the servers and
// their remote sessions.
void tarvi_comm_remote_server_clear()
{
    for (int i = 0; i < g_remote.count; ++i) {
        TarviRemoteServer* s = g_remote.servers[i];
        while (s->connections) {
            TarviRemoteConnection* rc = s->connections;
            tarvi_comm_remote_connection_unlink(s, rc);
            tarvi_comm_remote_connection_free(rc);
        }
    }
}

// Frees every server and zeroes the whole table, so max_timeout and last_tick start again from
// zero.
void tarvi_comm_remote_server_free()
{
    for (int i = 0; i < g_remote.count; ++i)
        FreeServer(g_remote.servers[i]);
    g_remote = {};
}

uint32_t tarvi_comm_remote_server_max_timeout() { return g_remote.max_timeout; }

// Returns the new server's index, or -1 with nothing added when name or host is null, the table is
// full, memory runs out or no random bytes can be had. The server starts disabled (calloc) and
// assumed to support security, with an own key of 8 random bytes written as 16 hex digits. Its
// host is looked up at once; a failed lookup is left to the tick to retry.
int tarvi_comm_remote_server_define(const char* name, const char* host, int port, int tls)
{
    if (!name || !host || g_remote.count >= TARVI_REMOTE_SERVERS)
        return -1;
    auto* s = static_cast<TarviRemoteServer*>(std::calloc(1, sizeof(TarviRemoteServer)));
    if (!s)
        return -1;
    s->name = tarvi_strdup(name);
    s->host = tarvi_strdup(host);
    s->work_area = static_cast<char*>(std::calloc(1, kWorkArea));
    uint8_t r[8];
    if (!s->name || !s->host || !s->work_area || tarvi_sys_get_random_data(r, sizeof r, 0, 0) != 0) {
        FreeServer(s);
        return -1;
    }
    tarvi_util_hex_encode(r, sizeof r, s->own_key);
    s->own_key[16] = 0;
    s->port = static_cast<uint16_t>(port);
    s->tls = tls;
    s->security_support = 1;
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(s->port);
    g_remote.servers[g_remote.count] = s;
    tarvi_comm_remote_server_resolve(s, tarvi_sys_get_current_monotonous_time());
    return g_remote.count++;
}

int tarvi_comm_remote_server_enable(const char* name, int flag)
{
    // An unknown name gives index -1, which tarvi_comm_remote_server_get turns into null, so -1 is
    // returned.
    TarviRemoteServer* s = tarvi_comm_remote_server_get(tarvi_comm_remote_server_find(name));
    if (!s)
        return -1;
    s->enabled = flag;
    return 0;
}

// Exact, case-sensitive match; a null or unknown name gives -1.
int tarvi_comm_remote_server_find(const char* name)
{
    for (int i = 0; name && i < g_remote.count; ++i)
        if (std::strcmp(g_remote.servers[i]->name, name) == 0)
            return i;
    return -1;
}

TarviRemoteServer* tarvi_comm_remote_server_get(int index)
{
    return index >= 0 && index < g_remote.count ? g_remote.servers[index] : nullptr;
}

// Takes the first IPv4 address found. resolve_state becomes 1 on failure and 2 on success;
// resolve_time is set either way and times the retry in the tick.
int tarvi_comm_remote_server_resolve(TarviRemoteServer* s, uint64_t now)
{
    s->resolve_time = now;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(s->host, nullptr, &hints, &found) != 0 || !found) {
        s->resolve_state = 1;
        return -1;
    }
    s->address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    s->resolve_state = 2;
    return 0;
}

void tarvi_comm_remote_server_tick(uint64_t now)
{
    // Runs at most once for each new value of now; a call with the same or an earlier time does
    // nothing.
    if (now <= g_remote.last_tick)
        return;
    g_remote.last_tick = now;
    for (int i = 0; i < g_remote.count; ++i) {
        TarviRemoteServer* s = g_remote.servers[i];
        // Only enabled servers are looked up again: one never looked up, or one whose failed
        // lookup is older than kResolveRetry.
        if (s->enabled && (s->resolve_state == 0 || (s->resolve_state == 1 && now > s->resolve_time + kResolveRetry)))
            tarvi_comm_remote_server_resolve(s, now);
        for (TarviRemoteSession *rs = s->sessions, *next; rs; rs = next) {
            next = rs->server_next;
            // A remote session is kept while idle no longer than twice the server's max_timeout in
            // half seconds. Example: max_timeout 60 and last_use 1000 keep it through now 1120 and
            // expire it at 1121; with no maxtimeout reported (0) it expires on the first tick
            // after its last use.
            if (now <= rs->last_use + 2ull * s->max_timeout)
                continue;
            tarvi_log("Expiring remote session %s on master session %s due to inactivity", rs->remote_id, rs->local_id);
            TarviSession* local = nullptr;
            uint32_t index = 0;
            int error = 0;
            // When no local session is found, local can stay null, and the unlink then only takes
            // the remote session off the server's list.
            tarvi_engine_session_get_id(rs->local_id, &local, &index, &error);
            tarvi_engine_remote_session_unlink(local, s, rs);
            tarvi_engine_remote_session_free(rs);
        }
    }
}

// ---- lists ----

void tarvi_comm_remote_connection_link(TarviRemoteServer* s, TarviRemoteConnection* rc)
{
    // New forwarded requests go to the front of the server's list.
    rc->next = s->connections;
    s->connections = rc;
}

void tarvi_comm_remote_connection_unlink(TarviRemoteServer* s, TarviRemoteConnection* rc)
{
    // Removes the first entry equal to rc; if rc is not in the list nothing changes.
    for (TarviRemoteConnection** p = &s->connections; *p; p = &(*p)->next)
        if (*p == rc) {
            *p = rc->next;
            rc->next = nullptr;
            return;
        }
}

void tarvi_comm_remote_connection_reset(TarviRemoteConnection* rc)
{
    // A request buffer still queued for sending is left to the send queue; any other is returned.
    // The whole record is then zeroed.
    if (rc->request && !rc->request->queued)
        tarvi_buffer_return(rc->request);
    *rc = {};
}

void tarvi_comm_remote_connection_free(TarviRemoteConnection* rc)
{
    if (!rc)
        return;
    // The outgoing connection loses its server index before it is dropped, so anything later
    // arriving for it no longer resolves to a server through that index.
    if (rc->outgoing) {
        rc->outgoing->forwarding_index = -1;
        tarvi_comm_drop_connection(rc->outgoing);
    }
    tarvi_comm_remote_connection_reset(rc);
    std::free(rc);
}

void tarvi_engine_remote_session_link(TarviSession* local, TarviRemoteServer* s, TarviRemoteSession* rs)
{
    // Pushes onto the server's list and, when a local session is given, onto its list too; the two
    // lists use separate next pointers.
    rs->server_next = s->sessions;
    s->sessions = rs;
    if (local) {
        rs->session_next = local->remote_sessions;
        local->remote_sessions = rs;
    }
}

void tarvi_engine_remote_session_unlink(TarviSession* local, TarviRemoteServer* s, TarviRemoteSession* rs)
{
    // Each list is searched only when its owner is given and loses at most one entry; both next
    // pointers are cleared whether or not rs was found.
    for (TarviRemoteSession** p = s ? &s->sessions : nullptr; p && *p; p = &(*p)->server_next)
        if (*p == rs) {
            *p = rs->server_next;
            break;
        }
    for (TarviRemoteSession** p = local ? &local->remote_sessions : nullptr; p && *p; p = &(*p)->session_next)
        if (*p == rs) {
            *p = rs->session_next;
            break;
        }
    rs->server_next = rs->session_next = nullptr;
}

TarviRemoteSession* tarvi_engine_find_remote_session(TarviSession* local, int server, const char* remote_id)
{
    // Ids compare over 9 bytes: 8 characters and their terminating zero, since createsession
    // accepts only 8-character ids.
    for (TarviRemoteSession* rs = local ? local->remote_sessions : nullptr; rs; rs = rs->session_next)
        if (rs->server == server && std::strncmp(rs->remote_id, remote_id, 9) == 0)
            return rs;
    return nullptr;
}

void tarvi_engine_remote_session_reset(TarviRemoteSession* rs)
{
    // The key is wiped before it is freed; zeroing the record afterwards also clears its list
    // pointers.
    if (rs->remote_key) {
        explicit_bzero(rs->remote_key, std::strlen(rs->remote_key));
        std::free(rs->remote_key);
    }
    *rs = {};
}

void tarvi_engine_remote_session_free(TarviRemoteSession* rs)
{
    if (!rs)
        return;
    tarvi_engine_remote_session_reset(rs);
    std::free(rs);
}

// Searches the server's list, across all local sessions; an unknown server index finds nothing.
TarviRemoteSession* tarvi_comm_remote_server_find_session(int server, const char* remote_id)
{
    TarviRemoteServer* s = tarvi_comm_remote_server_get(server);
    for (TarviRemoteSession* rs = s ? s->sessions : nullptr; rs; rs = rs->server_next)
        if (std::strncmp(rs->remote_id, remote_id, 9) == 0)
            return rs;
    return nullptr;
}

// Each pass takes the head of the local session's list off both lists and frees it, so the loop
// ends when the list is empty. Null does nothing.
void tarvi_comm_remote_server_delete_session(TarviSession* local)
{
    while (local && local->remote_sessions) {
        TarviRemoteSession* rs = local->remote_sessions;
        tarvi_engine_remote_session_unlink(local, tarvi_comm_remote_server_get(rs->server), rs);
        tarvi_engine_remote_session_free(rs);
    }
}

int tarvi_comm_remote_server_create_tarvi_hdr(TarviRemoteSession* rs, char* out, size_t room)
{
    // The counter rises before use, so a session's first header carries cnonce 1 and each later
    // header a new value.
    ++rs->cnonce;
    char cnonce[16];
    std::snprintf(cnonce, sizeof cnonce, "%u", rs->cnonce);
    char digest[33];
    // digest = hex MD5 of "sessionid:key:cnonce"; a session without a key hashes an empty key.
    Md5Hex({rs->remote_id, ":", rs->remote_key ? rs->remote_key : "", ":", cnonce}, digest);
    const int n = std::snprintf(out, room, "X-TarVI: sessionid=\"%s\", cnonce=\"%s\", digest=\"%s\"\r\n", rs->remote_id,
                                cnonce, digest);
    // The header's length, or -1 when it did not fit in room or snprintf failed, so a cut header
    // is never added.
    return n < 0 || static_cast<size_t>(n) >= room ? -1 : n;
}

// ---- forwarding ----

int tarvi_comm_remote_server_send(TarviRemoteServer* s, TarviRemoteConnection* rc)
{
    char address[INET_ADDRSTRLEN];
    // Only a resolved host can be reached; an unresolved host, a failed connect or a failed send
    // all give 607. The address is passed to tarvi_comm_connect as dotted text.
    if (s->resolve_state != 2 || !inet_ntop(AF_INET, &s->address.sin_addr, address, sizeof address))
        return 607;
    TarviConnection* out = nullptr;
    if (tarvi_comm_connect(address, s->port, s->tls, &out) != 0 || !out)
        return 607;
    // The outgoing connection carries the server's index, by which the response and drop handlers
    // find this server again.
    out->forwarding_index = tarvi_comm_remote_server_find(s->name);
    rc->outgoing = out;
    // Marked retained before it is sent: rc keeps the buffer, and a 401 answer rebuilds and sends
    // this same buffer again.
    rc->request->retained = 1;
    if (tarvi_comm_send(out, rc->request) != 0) {
        tarvi_comm_drop_connection(out);
        rc->outgoing = nullptr;
        return 607;
    }
    return 0;
}

int tarvi_comm_remote_server_resend(TarviRemoteServer* s, TarviRemoteConnection* rc)
{
    // Any earlier outgoing connection is dropped first, its index cleared; a failed send is
    // reported here as 303, not 607.
    if (rc->outgoing) {
        rc->outgoing->forwarding_index = -1;
        tarvi_comm_drop_connection(rc->outgoing);
        rc->outgoing = nullptr;
    }
    return tarvi_comm_remote_server_send(s, rc) == 0 ? 0 : 303;
}

int tarvi_comm_remote_server_handle_mangle_remote_request(TarviSession* local, int server, TarviRemoteSession* remote,
                                                          TarviConnection* client, TarviBuffer* request)
{
    // Every refusal is answered to the client as a JSON error and its code returned; 0 means the
    // rewritten request was sent and its answer will come through
    // tarvi_comm_remote_server_handle_response. A missing or disabled server gives 601.
    TarviRemoteServer* s = tarvi_comm_remote_server_get(server);
    if (!s || !s->enabled) {
        AnswerError(client, 601);
        return 601;
    }
    const char* text = reinterpret_cast<const char*>(request->data);
    // Only the head is searched; its first line is the request line, and a head without a line end
    // is refused with 605.
    const uint32_t head = request->header_length ? request->header_length : request->length;
    const char* eol = static_cast<const char*>(std::memchr(text, '\n', head));
    if (!eol) {
        AnswerError(client, 605);
        return 605;
    }
    const std::string line(text, static_cast<size_t>(eol - text + 1));
    int kind = kOther;
    // An info request also stores the path before its query as the server's prefix, from after the
    // first space to the slash before ?info: for "GET /a/?info HTTP/1.1", sp is 3 and q is 6, so
    // substr(4, 3) gives "/a/". A prefix too long for the field leaves the old one.
    if (line.find("/?info ") != std::string::npos) {
        const size_t sp = line.find(' ');
        const size_t q = line.find("/?info ");
        const std::string prefix = line.substr(sp + 1, q + 1 - sp - 1);
        if (prefix.size() < sizeof s->prefix)
            std::snprintf(s->prefix, sizeof s->prefix, "%s", prefix.c_str());
    } else if (line.find("/?createsession ") != std::string::npos) {
        kind = kCreate;
    } else if (line.find("/?deletesession ") != std::string::npos) {
        kind = kDelete;
    } else if (line.find("/?login ") != std::string::npos) {
        kind = kLogin;
    }
    // Once a prefix is known, each request line must contain it, the info request included; others
    // are refused with 605.
    if (s->prefix[0] && line.find(s->prefix) == std::string::npos) {
        AnswerError(client, 605);
        return 605;
    }
    int code = 0;
    // createsession waits for the server's info, and for its RSA key when the server supports
    // security, as the session key goes out encrypted with it; until then 606.
    if (kind == kCreate && (!s->info_known || (s->security_support && !s->rsa_key)))
        code = 606;
    // Logins are always refused: 611 without a local user record, 608 while info or key is
    // unknown, 610 otherwise.
    if (kind == kLogin) {
        TarviAuthRecord* own = tarvi_engine_session_get_user_data(local);
        // A login at the remote server would need the user's clear password, which this server
        // does not keep.
        code = !own ? 611 : (!s->info_known || !s->rsa_key) ? 608 : 610;
    }
    if (code) {
        AnswerError(client, code);
        return code;
    }
    // The rewritten request may exceed the largest allowed request by 8 KiB, room for the
    // rewritten head.
    TarviBuffer* out = tarvi_buffer_get(TARVI_BUF_REQUEST_CHAINED, 1024, tarvi_global_options.max_request_size + 8192, 0);
    if (!out) {
        AnswerError(client, 900);
        return 900;
    }
    // The request line is kept up to its last " HTTP/" and sent as HTTP/1.0.
    const size_t v = line.rfind(" HTTP/");
    tarvi_buffer_printf(out, "%s HTTP/1.0\r\n", line.substr(0, v).c_str());
    // Headers not copied: the body is rebuilt and chained with its own content type, the
    // connection line is set to close, and X-TarVI and Authorization are replaced by this server's
    // own ones for the remote server.
    static constexpr const char* kDropped[] = {"Content-Length: ", "Authorization: ", "Content-Type: ", "Host: ",
                                               "Connection: ", "X-TarVI: "};
    // Each header line is copied with its line end, its name compared case-insensitively; a line
    // of two bytes or less is the blank line or an empty one and is dropped as well.
    for (const char* p = eol + 1; p < text + head;) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(text + head - p)));
        const size_t n = e ? static_cast<size_t>(e - p + 1) : static_cast<size_t>(text + head - p);
        bool drop = n <= 2;  // the blank line
        for (const char* d : kDropped)
            drop = drop || strncasecmp(p, d, std::strlen(d)) == 0;
        if (!drop)
            tarvi_buffer_put_data(out, p, static_cast<uint32_t>(n));
        p += n;
    }
    // With a remote session the X-TarVI header is added and its last use refreshed, which keeps
    // the tick from expiring it.
    if (remote) {
        char hdr[160];
        const int n = tarvi_comm_remote_server_create_tarvi_hdr(remote, hdr, sizeof hdr);
        if (n > 0)
            tarvi_buffer_put_data(out, hdr, static_cast<uint32_t>(n));
        remote->last_use = tarvi_sys_get_current_monotonous_time();
    }
    tarvi_buffer_put_text(out, "Connection: close\r\n");
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 512, tarvi_global_options.max_request_size, 0);
    if (!content) {
        tarvi_buffer_return(out);
        AnswerError(client, 900);
        return 900;
    }
    // The form fields as they came, the session key replaced for createsession.
    const char *name, *value;
    uint32_t value_length;
    // The body is rebuilt from the request's parsed fields, in their order, as URL-encoded
    // name=value pairs joined by &.
    for (uint32_t i = 0; tarvi_buffer_get_dict_entry(request, i, &name, &value, &value_length) == 0; ++i) {
        uint8_t error = 0;
        if (content->length)
            tarvi_buffer_put_text(content, "&");
        tarvi_buffer_put_urlencoded(content, name, static_cast<uint32_t>(std::strlen(name)), 0, &error);
        tarvi_buffer_put_text(content, "=");
        // For createsession the cipher field carries this server's own key: RSA-encrypted into the
        // work area (n bytes) when the server has a key and encryption succeeds, else its 16 hex
        // digits as they are. That key later becomes the remote session's key.
        if (kind == kCreate && std::strcmp(name, "cipher") == 0) {
            const long n = s->rsa_key ? tarvi_auth_rsa_encrypt(s->own_key, s->rsa_key, s->work_area, kWorkArea) : -1;
            if (n >= 0)
                tarvi_buffer_put_urlencoded(content, s->work_area, static_cast<uint32_t>(n), 0, &error);
            else
                tarvi_buffer_put_urlencoded(content, s->own_key, 16, 0, &error);
        } else {
            tarvi_buffer_put_urlencoded(content, value, value_length, 0, &error);
        }
    }
    tarvi_engine_chain_content(out, content, "application/x-www-form-urlencoded");
    // If this allocation fails, out is returned with the body already chained to it.
    auto* rc = static_cast<TarviRemoteConnection*>(std::calloc(1, sizeof(TarviRemoteConnection)));
    if (!rc) {
        tarvi_buffer_return(out);
        AnswerError(client, 900);
        return 900;
    }
    rc->client = client;
    rc->request = out;
    rc->kind = kind;
    // The local and remote ids are copied by value, as the sessions may be gone when the answer
    // comes.
    if (local)
        std::memcpy(rc->local_session, local->id, sizeof rc->local_session);
    if (remote)
        std::memcpy(rc->remote_session, remote->remote_id, sizeof rc->remote_session);
    // rc is linked before sending; a failed send unlinks and frees it and answers the client with
    // 607.
    tarvi_comm_remote_connection_link(s, rc);
    if (tarvi_comm_remote_server_send(s, rc) != 0) {
        tarvi_comm_remote_connection_unlink(s, rc);
        tarvi_comm_remote_connection_free(rc);
        AnswerError(client, 607);
        return 607;
    }
    return 0;
}

int tarvi_comm_remote_server_handle_response(TarviConnection* outgoing, TarviBuffer* answer)
{
    // The server comes from the outgoing connection's index and the request from that connection;
    // -1 with nothing sent means none matched.
    TarviRemoteServer* s = tarvi_comm_remote_server_get(outgoing ? outgoing->forwarding_index : -1);
    TarviRemoteConnection* rc = FindConnection(s, outgoing);
    if (!rc)
        return -1;
    const std::string text(reinterpret_cast<const char*>(answer->data), answer->length);
    int status = -1;
    // The status is the three digits after the first space of an HTTP/1 status line, else -1. A
    // status other than 2xx or 401, -1 included, passes the answer to the client unchanged.
    if (text.compare(0, 6, "HTTP/1") == 0) {
        const size_t sp = text.find(' ');
        if (sp != std::string::npos && text.size() >= sp + 4 && std::isdigit(static_cast<unsigned char>(text[sp + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[sp + 2])) && std::isdigit(static_cast<unsigned char>(text[sp + 3])))
            status = std::atoi(text.substr(sp + 1, 3).c_str());
    }
    int code = 0;
    if (status >= 200 && status < 300) {
        // The JSON body starts after the first blank line; with none it is empty.
        const size_t body = text.find("\r\n\r\n");
        const std::string json = body == std::string::npos ? "" : text.substr(body + 4);
        // An info answer (kOther with a loginmethod key) updates what is known of the server: http
        // gives login method 2, form 5, anything else 0. Long-poll and security support hold only
        // for a literal true, so a missing key turns them off.
        if (rc->kind == kOther && json.find("\"loginmethod\"") != std::string::npos) {
            char method[16] = {};
            long timeout = 0;
            JsonString(json.c_str(), "loginmethod", method, sizeof method);
            s->login_method = std::strcmp(method, "http") == 0 ? 2 : std::strcmp(method, "form") == 0 ? 5 : 0;
            s->longpoll_support = JsonTrue(json.c_str(), "longpollsupport");
            s->security_support = JsonTrue(json.c_str(), "securitysupport");
            // Only a positive maxtimeout counts, and the table's max_timeout is only ever raised.
            if (JsonNumber(json.c_str(), "maxtimeout", &timeout) && timeout > 0) {
                s->max_timeout = static_cast<uint32_t>(timeout);
                if (s->max_timeout > g_remote.max_timeout)
                    g_remote.max_timeout = s->max_timeout;
            }
            char level[16] = {};
            JsonString(json.c_str(), "certificationlevel", level, sizeof level);
            // advanced, scada and multipoint give 1, 2 and 3; any other level, or none, gives 0.
            s->kind = std::strcmp(level, "advanced") == 0 ? 1 : std::strcmp(level, "scada") == 0 ? 2
                      : std::strcmp(level, "multipoint") == 0 ? 3 : 0;
            // Modulus and exponent are hex strings decoded into at most 512 and 8 bytes. The new
            // key replaces the old only when both decode and load; otherwise the old stays.
            // info_known is set either way, so createsession may then go ahead on a server without
            // security support.
            std::string modulus(1024, '\0'), exponent(16, '\0');
            if (JsonString(json.c_str(), "encryptionmodulus", modulus.data(), modulus.size()) &&
                JsonString(json.c_str(), "encryptionexponent", exponent.data(), exponent.size()) && modulus[0]) {
                uint8_t mb[512], eb[8];
                size_t mn = 0, en = 0;
                TarviRsaKey* key = tarvi_rsa_alloc();
                if (key && tarvi_util_hex_decode(modulus.c_str(), -1, mb, sizeof mb, &mn) == 0 &&
                    tarvi_util_hex_decode(exponent.c_str(), -1, eb, sizeof eb, &en) == 0 &&
                    tarvi_rsa_bn_read(key->n, mb, mn) == 0 && tarvi_rsa_bn_read(key->e, eb, en) == 0) {
                    tarvi_rsa_free(s->rsa_key);
                    s->rsa_key = key;
                } else {
                    tarvi_rsa_free(key);
                }
            }
            s->info_known = 1;
        } else if (rc->kind == kCreate) {
            char id[16] = {};
            TarviSession* local = nullptr;
            uint32_t index = 0;
            int error = 0;
            // A createsession answer needs an 8-character session id, else 604. When the local
            // session is no longer found, nothing is recorded and the answer still passes through.
            if (!JsonString(json.c_str(), "sessionid", id, sizeof id) || std::strlen(id) != 8) {
                code = 604;
            } else if (tarvi_engine_session_get_id(rc->local_session, &local, &index, &error) == 0) {
                auto* rs = static_cast<TarviRemoteSession*>(std::calloc(1, sizeof(TarviRemoteSession)));
                // The remote session's key is a copy of the own key sent in the cipher field.
                if (!rs || !(rs->remote_key = tarvi_strdup(s->own_key))) {
                    std::free(rs);
                    code = 900;
                } else {
                    rs->server = tarvi_comm_remote_server_find(s->name);
                    // 9 bytes: the 8 characters and the zero that the zero-filled id buffer
                    // supplies.
                    std::memcpy(rs->remote_id, id, 9);
                    std::memcpy(rs->local_id, rc->local_session, 9);
                    rs->last_use = tarvi_sys_get_current_monotonous_time();
                    tarvi_engine_remote_session_link(local, s, rs);
                }
            }
        } else if (rc->kind == kDelete) {
            // A deletesession answer removes the matching remote session when the local session
            // and it are still found; the answer passes through either way.
            TarviSession* local = nullptr;
            uint32_t index = 0;
            int error = 0;
            tarvi_engine_session_get_id(rc->local_session, &local, &index, &error);
            const int server = tarvi_comm_remote_server_find(s->name);
            if (TarviRemoteSession* rs = tarvi_engine_find_remote_session(local, server, rc->remote_session)) {
                tarvi_engine_remote_session_unlink(local, s, rs);
                tarvi_engine_remote_session_free(rs);
            }
        }
    } else if (status == 401) {
        // The header name is matched case-sensitively; the scheme is the 7 bytes after it,
        // compared case-insensitively.
        const size_t at = text.find("WWW-Authenticate: ");
        const std::string scheme = at == std::string::npos ? "" : text.substr(at + 18, 7);
        const bool basic = strncasecmp(scheme.c_str(), "Basic ", 6) == 0;
        const bool digest = strncasecmp(scheme.c_str(), "Digest ", 7) == 0;
        TarviSession* local = nullptr;
        uint32_t index = 0;
        int error = 0;
        tarvi_engine_session_get_id(rc->local_session, &local, &index, &error);
        TarviAuthRecord* own = tarvi_engine_session_get_user_data(local);
        // Checks in this order decide the error: unknown scheme 612, no kept request 508, local
        // authentication off 617, no local user record 613, Basic 610, and 609 when the request
        // was already retried with an Authorization, so each forwarded request is retried at most
        // once.
        if (!basic && !digest)
            code = 612;
        else if (!rc->request)
            code = 508;
        else if (tarvi_global_options.auth_method == TARVI_AUTH_NONE)
            code = 617;
        else if (!own)
            code = 613;
        else if (basic)
            code = 610;  // Basic needs the clear password, which is not kept
        else if (rc->authorized)
            code = 609;
        else if (tarvi_auth_parse_digest_header(s->name, text.c_str() + at + 18, nullptr, &error) != 0)
            code = error;
        else {
            char value[512];
            const char* path = "/";
            // The uri for the digest is the second word of the kept head's request line; without a
            // second space it is "/".
            std::string line(reinterpret_cast<const char*>(rc->request->data),
                             rc->request->header_length ? rc->request->header_length : rc->request->length);
            const size_t sp = line.find(' '), sp2 = line.find(' ', sp + 1);
            const std::string uri = sp2 == std::string::npos ? path : line.substr(sp + 1, sp2 - sp - 1);
            if (tarvi_auth_generate_auth_header(s->name, 1, "POST", uri.c_str(), own, value, &error) != 0) {
                code = error;
            } else {
                // The header goes before the blank line: rebuilt from the kept head.
                TarviBuffer* content = nullptr;
                // The body is split off, the head cut just after the last header's line end, the
                // Authorization line appended and header_length set to the new head before the
                // body is chained back. A head without a blank line gives 508.
                tarvi_buffer_split_content(rc->request, &content);
                const std::string head(reinterpret_cast<const char*>(rc->request->data), rc->request->length);
                const size_t blank = head.rfind("\r\n\r\n");
                if (blank == std::string::npos) {
                    code = 508;
                    tarvi_buffer_return(content);
                } else {
                    tarvi_buffer_reset_data(rc->request);
                    rc->request->kind = TARVI_BUF_REQUEST_CHAINED;
                    tarvi_buffer_put_data(rc->request, head.data(), static_cast<uint32_t>(blank + 2));
                    tarvi_buffer_printf(rc->request, "Authorization: %s", value);
                    tarvi_buffer_put_text(rc->request, "\r\n");
                    rc->request->header_length = rc->request->length;
                    if (content)
                        tarvi_buffer_put_chained_content(rc->request, content);
                    rc->authorized = 1;
                    // On a successful resend rc stays linked and waits for the next answer; a
                    // failed one gives 303.
                    code = tarvi_comm_remote_server_resend(s, rc);
                    if (code == 0)
                        return 0;
                }
            }
        }
    }
    // Forwarding ends here: rc is unlinked and freed, dropping the outgoing connection, and the
    // client gets either the error code or the answer.
    TarviConnection* client = rc->client;
    tarvi_comm_remote_connection_unlink(s, rc);
    tarvi_comm_remote_connection_free(rc);
    if (code) {
        AnswerError(client, code);
        return code;
    }
    // The answer is copied into a new buffer sized for it; the copy is returned when it cannot be
    // filled or the client is gone.
    TarviBuffer* pass = tarvi_buffer_get(TARVI_BUF_DATA, answer->length + 1, answer->length + 1, 0);
    if (pass && tarvi_buffer_put_data(pass, answer->data, answer->length) == 0 && client)
        tarvi_comm_send(client, pass);
    else
        tarvi_buffer_return(pass);
    return 0;
}

void tarvi_comm_remote_server_dropped_connection(int server, TarviConnection* c)
{
    // A client's connection carries no server index: every server's requests are looked at.
    if (server < 0) {
        for (int i = 0; i < g_remote.count; ++i)
            tarvi_comm_remote_server_dropped_connection(i, c);
        return;
    }
    // Each call handles the first forwarded request of this server that c belongs to.
    TarviRemoteServer* s = tarvi_comm_remote_server_get(server);
    TarviRemoteConnection* rc = FindConnection(s, c);
    if (!rc)
        return;
    tarvi_comm_remote_connection_unlink(s, rc);
    if (rc->outgoing == c) {
        // The remote server went before it answered.
        rc->outgoing = nullptr;
        AnswerError(rc->client, 601);
    } else {
        // The client went: the forward is abandoned, and freeing rc drops its outgoing connection.
        rc->client = nullptr;
    }
    tarvi_comm_remote_connection_free(rc);
}
