/*
 * Turns received bytes into HTTP requests and their replies. tarvi_engine_handle_data cuts
 * complete requests out of the received and partial buffers, tarvi_engine_handle_request reads the
 * request line, GET and HEAD are served from files beneath the web root, and POST runs a JSON
 * method looked up in the sorted table after the access check, form decoding and the session
 * header. The reply builders make pooled header buffers with chained content that the connection
 * sends. A request buffer is returned by tarvi_engine_handle_request whatever happens, and each
 * connection gets one reply per call.
 */
#include "web/tarvi_engine_request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "core/fd.h"
#include "core/keyfile.h"
#include "core/plc_regs.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_comm_remote.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_handlers.h"
#include "web/tarvi_engine_publish.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_json.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_user_rights.h"
#include "web/tarvi_util.h"

// tarvi_engine_find_method searches this table by halving, so entries must stay in strcmp order of
// their names.
const TarviMethod tarvi_methods[22] = {
    {"acceptalarm", 1, 1, tarvi_engine_handle_accept_alarm_request},
    {"changepassword", 1, 1, tarvi_engine_handle_change_password_request},
    {"createsession", 1, 0, tarvi_engine_handle_create_session_request},
    {"createsubscription", 1, 1, tarvi_engine_handle_create_subscription_request},
    {"deletesession", 1, 1, tarvi_engine_handle_delete_session_request},
    {"deletesubscription", 1, 1, tarvi_engine_handle_remove_subscription_request},
    {"info", 0, 0, tarvi_engine_handle_info_request},
    {"listprocessimage", 0, 1, tarvi_engine_handle_listprocessimage_request},
    {"login", 1, 1, tarvi_engine_handle_login_request},
    {"logout", 1, 1, tarvi_engine_handle_logout_request},
    {"publish", 1, 1, tarvi_engine_handle_publish_request},
    {"queryfilter", 2, 1, tarvi_engine_handle_query_filter_request},
    {"read", 0, 1, tarvi_engine_handle_read_request},
    {"readhistory", 2, 1, tarvi_engine_handle_read_history_request},
    {"readprocessimage", 0, 1, tarvi_engine_handle_readprocessimage_request},
    {"subscribealarm", 1, 1, tarvi_engine_handle_subscribe_alarm_request},
    {"subscribedata", 1, 1, tarvi_engine_handle_subscribe_data_request},
    {"subscribefilter", 2, 1, tarvi_engine_handle_subscribe_filter_request},
    {"unsubscribealarm", 1, 1, tarvi_engine_handle_unsubscribe_alarm_request},
    {"unsubscribedata", 1, 1, tarvi_engine_handle_unsubscribe_data_request},
    {"unsubscribefilter", 2, 1, tarvi_engine_handle_unsubscribe_filter_request},
    {"write", 0, 1, tarvi_engine_handle_write_request},
};

namespace {

// The method word and its space must lie within the first 16 characters of the request line.
constexpr uint32_t kMethodLimit = 16;
constexpr uint32_t kPathLimit = 65536;
// File paths are cut to 255 characters.
constexpr uint32_t kFilePath = 256;
// Room beyond the largest content for the request line and header lines.
constexpr uint32_t kHeaderRoom = kPathLimit + 4096;
constexpr uint32_t kPartialStart = 1024;

// Indexed by tarvi_error_page; indices without a page give no error reply.
constexpr const char* kStatusPages[6] = {
    nullptr, nullptr, nullptr,
    "<!DOCTYPE html><html><style>body {background-color:white}body {color:red}body {text-align:center}h2 {color:black}h2 {text-align:center}</style><body><h1>!!!Error!!!</h1><h2>No valid TARVI pages found on the device.</h2><h2>Please download valid TARVI pages on to the device.</h2></body></html>",
    "<!DOCTYPE html><html><style>body {background-color:white}body {color:red}body {text-align:center}h2 {color:black}h2 {text-align:center}</style><body><h1>!!!Error!!!</h1><h2>Device is not in RUN mode.</h2><h2>Please put the device in RUN mode to access the web pages.</h2></body></html>",
    "<!DOCTYPE html><html><style>body {background-color:white}body {color:red}body {text-align:center}h2 {color:black}h2 {text-align:center}</style><body><h1>!!!Error!!!</h1><h2>There is no valid program on the device.</h2><h2>Please download a valid program to device and put it in run mode to access the web pages.</h2></body></html>",
};

// The limit of a whole request: the content limit plus room for the request line and headers.
uint32_t MaxRequest() { return tarvi_global_options.max_request_size + kHeaderRoom; }
uint32_t MaxAnswer() { return tarvi_global_options.max_answer_size; }

const char* Text(const TarviBuffer* b) { return reinterpret_cast<const char*>(b->data); }

// Value of a header line named name (with its ": "), within [from, end); null when absent.
const char* HeaderValue(const char* from, const char* end, const char* name, size_t* length)
{
    const size_t n = std::strlen(name);
    for (const char* line = from; line < end;) {
        const long eol = tarvi_util_strnstr(line, static_cast<size_t>(end - line), "\r\n", 2);
        const char* stop = eol < 0 ? end : line + eol;
        // Lookup stops at the blank line ending the headers.
        if (stop == line)
            break;  // the blank line
        // The match is case-insensitive and the length leaves out the line end: "accept-encoding:
        // gzip\r\n" searched for "Accept-Encoding: " gives "gzip" with length 4.
        if (static_cast<size_t>(stop - line) >= n && strncasecmp(line, name, n) == 0) {
            *length = static_cast<size_t>(stop - line) - n;
            return line + n;
        }
        line = stop + 2;
    }
    return nullptr;
}

// Read from the file the reply already holds open: no second open of it.
bool HasGzipMagic(int fd)
{
    unsigned char m[3] = {};
    // pread at offset 0 leaves the file position where the reply will read from.
    return pread(fd, m, 3, 0) == 3 && m[0] == 0x1F && m[1] == 0x8B && m[2] == 0x08;
}

// Decodes the form body in place and writes its dictionary behind it.
bool DecodeForm(TarviBuffer* b)
{
    // Layout afterwards: the body decoded in place, a NUL, then one dictionary entry per pair
    // holding offsets into the buffer, ended by an all-zero entry. Offsets rather than pointers
    // keep the entries valid when the buffer moves.
    const uint32_t start = b->header_length;
    const uint32_t end = b->length;
    if (tarvi_buffer_put_data(b, "", 1) != 0)
        return false;
    b->dictionary_offset = b->length;
    char* text = reinterpret_cast<char*>(b->data);
    for (uint32_t at = start; at < end;) {
        char* eq = static_cast<char*>(std::memchr(text + at, '=', end - at));
        // Text after the last '=' that has none of its own is not a pair and ends decoding.
        if (!eq)
            break;
        const uint32_t name = at;
        const uint32_t value = static_cast<uint32_t>(eq - text) + 1;
        char* amp = static_cast<char*>(std::memchr(text + value, '&', end - value));
        const uint32_t value_end = amp ? static_cast<uint32_t>(amp - text) : end;
        // Names and values shrink when decoded; each is NUL-terminated in its own place. An
        // entry without '%' or '+' (most of a page's thousands) decodes to itself: it is only cut.
        size_t vl = value_end - value;
        // "a=1&b=2" has nothing to decode: '=' and '&' are overwritten by NULs, giving entries for
        // "a"/"1" and "b"/"2".
        if (tarvi_util_url_plain_length(text + name, value_end - name, 1) == value_end - name) {
            text[value - 1] = 0;
            text[value_end] = 0;
        } else {
            // The name is decoded into its own place; the value's length comes from its decode.
            tarvi_util_url_decode(text + name, value - 1 - name, text + name, value - name, 1, 1);
            vl = tarvi_util_url_decode(text + value, value_end - value, text + value, value_end - value + 1, 1, 1);
        }
        TarviDictEntry e {};
        tarvi_buffer_put_dict_entry(&e, name, value, static_cast<uint32_t>(vl));
        if (tarvi_buffer_put_data(b, &e, sizeof e) != 0)
            return false;
        text = reinterpret_cast<char*>(b->data);  // the buffer may have moved
        // Continues after the '&'; past the end the loop stops.
        at = value_end + 1;
    }
    TarviDictEntry zero {};
    if (tarvi_buffer_put_data(b, &zero, sizeof zero) != 0)
        return false;
    b->kind = TARVI_BUF_FORM;
    return true;
}

// The activity times the expiry reads: writing and subscribing count as the user's activity,
// reading and waiting for publications only as polls.
void RenewSession(const TarviMethod* method, TarviSession* s)
{
    const int64_t t = tarvi_engine_controller_time();
    // An invalid clock counts as time 0.
    const int32_t now = t < 0 ? 0 : static_cast<int32_t>(t);
    const auto h = method->handler;
    const int m = tarvi_global_options.auth_method;
    // Creating a subscription counts as activity only under basic or digest authentication.
    if (h == tarvi_engine_handle_subscribe_data_request || h == tarvi_engine_handle_write_request ||
        (h == tarvi_engine_handle_create_subscription_request && (m == TARVI_AUTH_BASIC || m == TARVI_AUTH_DIGEST)))
        s->last_user_activity = now;
    else if (h == tarvi_engine_handle_read_request || h == tarvi_engine_handle_publish_request)
        s->last_poll = now;
}

}  // namespace

// Returns the controller clock as seconds of UTC, or -1 when the clock words are not a valid date.
int64_t tarvi_engine_controller_time()
{
    // Clock words 171-177: second, minute, hour, day, month, year.
    const uint16_t words[6] = {Reg_Word(171), Reg_Word(172), Reg_Word(173),
                               Reg_Word(174), Reg_Word(175), Reg_Word(176)};
    // A request of thousands of addresses stamps each value while the clock shows one second:
    // the last conversion is kept with the words it was made from (per thread, as the server's
    // threads may ask at once), and a calendar conversion is made only when they differ.
    thread_local uint16_t last_words[6];
    thread_local int64_t last = -1;
    thread_local bool known = false;
    if (known && std::memcmp(words, last_words, sizeof words) == 0)
        return last;
    tm t {};
    t.tm_sec = words[0];
    t.tm_min = words[1];
    t.tm_hour = words[2];
    t.tm_mday = words[3];
    // A month word of 0 gives tm_mon -1 and makes the time invalid.
    t.tm_mon = words[4] - 1;
    t.tm_year = words[5] - 1900;
    const bool valid = !(t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_year < 70);
    std::memcpy(last_words, words, sizeof words);
    last = valid ? static_cast<int64_t>(timegm(&t)) : -1;
    known = true;
    return last;
}

// The compare covers the longer of the two names, so only an exact name matches: "read" differs
// from "readhistory" at its fifth character. A method of a kind above the server's kind is
// reported as unknown.
const TarviMethod* tarvi_engine_find_method(const char* name)
{
    size_t lo = 0, hi = sizeof tarvi_methods / sizeof tarvi_methods[0];
    const size_t n = std::strlen(name);
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const size_t m = std::strlen(tarvi_methods[mid].name);
        const int c = std::strncmp(name, tarvi_methods[mid].name, n > m ? n : m);
        if (c == 0)
            return tarvi_methods[mid].kind <= tarvi_global_options.server_kind ? &tarvi_methods[mid] : nullptr;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// ---- reply builders ----

int tarvi_engine_initialize_response_fields(TarviBuffer* b, int status, const char* reason, int keep_alive)
{
    // Failures of the single writes are ORed into one nonzero result.
    int r = tarvi_buffer_printf(b, "HTTP/1.0 %d %s\r\n", status, reason);
    r |= tarvi_buffer_printf(b, "Server: %s\r\n", tarvi_global_options.server_header ? tarvi_global_options.server_header : "");
    char date[64];
    const int64_t now = tarvi_engine_controller_time();
    // The Date header is left out while the controller clock is invalid.
    if (now >= 0 && tarvi_util_output_http_time(now, date, sizeof date) > 0)
        r |= tarvi_buffer_printf(b, "Date: %s\r\n", date);
    if (keep_alive)
        r |= tarvi_buffer_put_text(b, "Connection: Keep-Alive\r\n");
    return r;
}

TarviBuffer* tarvi_engine_initialize_response(int status, const char* reason, int keep_alive)
{
    TarviBuffer* b = tarvi_buffer_get(TARVI_BUF_HEADER, 1024, MaxAnswer(), 0);
    if (b && tarvi_engine_initialize_response_fields(b, status, reason, keep_alive) != 0) {
        tarvi_buffer_return(b);
        return nullptr;
    }
    return b;
}

TarviBuffer* tarvi_engine_initialize_response_mtsafe(int status, const char* reason, int keep_alive)
{
    // An owned buffer rather than a pooled one, so a failure frees it with tarvi_buffer_free.
    TarviBuffer* b = tarvi_buffer_get(TARVI_BUF_OWN, 1024, MaxAnswer(), 1);
    if (b && tarvi_engine_initialize_response_fields(b, status, reason, keep_alive) != 0) {
        tarvi_buffer_free(b);
        return nullptr;
    }
    return b;
}

TarviBuffer* tarvi_engine_get_content_buffer_mtsafe() { return tarvi_buffer_get(TARVI_BUF_OWN, 512, MaxAnswer(), 1); }

// With head set only the status and common headers are returned, without a page or Content-Length.
// Otherwise the entity is HTML-escaped into a chained page.
TarviBuffer* tarvi_engine_not_available_err(const char* entity, int status, const char* reason, int keep_alive, int head)
{
    TarviBuffer* b = tarvi_engine_initialize_response(status, reason, keep_alive);
    if (!b || head)
        return b;
    TarviBuffer* page = tarvi_buffer_get(TARVI_BUF_DATA, 512, MaxAnswer(), 0);
    if (!page) {
        tarvi_buffer_return(b);
        return nullptr;
    }
    tarvi_buffer_printf(page, "<!DOCTYPE html><html><head><title>%d %s</title></head><body><h1>%s</h1><p>Requested Entity: ",
                        status, reason, reason);
    for (const char* p = entity ? entity : ""; *p; ++p) {
        switch (*p) {
        case '"': tarvi_buffer_put_text(page, "&quot;"); break;
        case '&': tarvi_buffer_put_text(page, "&amp;"); break;
        case '\'': tarvi_buffer_put_text(page, "&apos;"); break;
        case '<': tarvi_buffer_put_text(page, "&lt;"); break;
        case '>': tarvi_buffer_put_text(page, "&gt;"); break;
        default: tarvi_buffer_put_data(page, p, 1);
        }
    }
    tarvi_buffer_put_text(page, "</p></body></html>");
    tarvi_buffer_printf(b, "Content-Length: %d\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", static_cast<int>(page->length));
    b->kind = TARVI_BUF_HEADER_CHAINED;
    tarvi_buffer_put_chained_content(b, page);
    return b;
}

// Reuses a buffer already in *reply after clearing it. content is owned by the result: chained on
// success, returned on failure. A null content sends Content-Length 0.
int tarvi_engine_construct_json_response(int keep_alive, TarviBuffer** reply, TarviBuffer* content)
{
    TarviBuffer* b = *reply;
    if (b) {
        tarvi_buffer_reset_data(b);
        b->kind = TARVI_BUF_HEADER;
        if (tarvi_engine_initialize_response_fields(b, 200, "OK", keep_alive) != 0)
            b = nullptr;
    } else {
        b = tarvi_engine_initialize_response(200, "OK", keep_alive);
    }
    if (!b) {
        tarvi_buffer_return(content);
        return -1;
    }
    tarvi_buffer_printf(b, "Cache-Control: no-cache\r\nContent-Length: %d\r\nContent-Type: application/json\r\n\r\n",
                        static_cast<int>(content ? content->length : 0));
    b->kind = TARVI_BUF_HEADER_CHAINED;
    if (content)
        tarvi_buffer_put_chained_content(b, content);
    *reply = b;
    return 0;
}

// Measures the error object first: 304 when it would pass the buffer's maximum, 900 when the
// buffer cannot grow, 0 once appended.
int tarvi_engine_construct_json_error_response_with_content(TarviBuffer* content, int code)
{
    const size_t n = tarvi_json_put_error_object(nullptr, 0, code, true);
    if (tarvi_buffer_call_overflow_error(content, static_cast<uint32_t>(n)))
        return 304;
    if (tarvi_buffer_grow(content, content->length + static_cast<uint32_t>(n)) != 0)
        return 900;
    content->length += static_cast<uint32_t>(
        tarvi_json_put_error_object(reinterpret_cast<char*>(content->data + content->length), n, code, true));
    return 0;
}

int tarvi_engine_construct_json_error_response(TarviBuffer** reply, int keep_alive, int code)
{
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 512, MaxAnswer(), 0);
    if (!content || tarvi_engine_construct_json_error_response_with_content(content, code) != 0) {
        tarvi_buffer_return(content);
        return -1;
    }
    return tarvi_engine_construct_json_response(keep_alive, reply, content);
}

// Code 0 answers with an empty JSON object.
int tarvi_engine_construct_json_on_error_response(TarviBuffer** reply, int keep_alive, int code)
{
    if (code != 0)
        return tarvi_engine_construct_json_error_response(reply, keep_alive, code);
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 512, MaxAnswer(), 0);
    if (!content || tarvi_buffer_put_text(content, "{}") != 0) {
        tarvi_buffer_return(content);
        return -1;
    }
    return tarvi_engine_construct_json_response(keep_alive, reply, content);
}

int tarvi_engine_chain_content(TarviBuffer* header, TarviBuffer* content, const char* type)
{
    if (type)
        tarvi_buffer_printf(header, "Content-Type: %s\r\n", type);
    tarvi_buffer_printf(header, "Content-Length: %d\r\n\r\n", static_cast<int>(content ? content->length : 0));
    // Outgoing requests keep their request kind; everything else becomes a chained reply header.
    if (header->kind != TARVI_BUF_REQUEST_CHAINED)
        header->kind = TARVI_BUF_HEADER_CHAINED;
    return content ? tarvi_buffer_put_chained_content(header, content) : 0;
}

// The caller adds its header lines and then chains the body with tarvi_engine_chain_content.
TarviBuffer* tarvi_engine_initialize_request(const char* path)
{
    TarviBuffer* b = tarvi_buffer_get(TARVI_BUF_REQUEST_CHAINED, 1024, MaxRequest(), 0);
    if (b)
        tarvi_buffer_printf(b, "POST %s HTTP/1.0\r\n", path);
    return b;
}

TarviBuffer* tarvi_auth_generate_401_response(int keep_alive, const char* extra)
{
    const tarvi_options& o = tarvi_global_options;
    TarviBuffer* b = tarvi_engine_initialize_response(401, "Authorization Required", keep_alive);
    if (!b)
        return nullptr;
    const char* realm = o.realm ? o.realm : "";
    switch (o.auth_method) {
    case 1:
        tarvi_buffer_printf(b, "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm);
        break;
    case 2: {
        char nonce[33];
        tarvi_auth_new_nonce(nonce);
        tarvi_buffer_printf(b, "WWW-Authenticate: Digest realm=\"%s\", domain=\"/\", nonce=\"%s\", algorithm=MD5, qop=\"auth\"%s\r\n",
                            realm, nonce, extra ? extra : "");
        break;
    }
    case 3:
    case 4:
        tarvi_buffer_printf(b, "WWW-Authenticate: %s%s\r\n", o.auth_method == 3 ? "Negotiate" : "NTLM", extra ? extra : "");
        break;
    default:
        tarvi_buffer_return(b);
        return tarvi_engine_not_available_err("", 500, "Internal error - HTTP auth needed and not supported", keep_alive, 0);
    }
    // 126 is the length of the fixed page that follows; the two change together.
    tarvi_buffer_put_text(b, "Content-Length: 126\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                             "<!DOCTYPE html><html><head><title>401 Authorization Required</title></head><body>"
                             "<h1>Authorization required</h1></body></html>");
    return b;
}

TarviBuffer* tarvi_auth_generate_10001_response()
{
    const int page = tarvi_error_page;
    // Only error pages with a text give a reply; otherwise null.
    const char* text = page >= 0 && page < 6 ? kStatusPages[page] : nullptr;
    if (!text)
        return nullptr;
    TarviBuffer* b = tarvi_engine_initialize_response(402, "ERROR", 0);
    if (b)
        tarvi_buffer_printf(b, "Content-Length: %d\r\nCache-Control: no-cache\r\nContent-Type: text/html; charset=utf-8\r\n\r\n%s",
                            static_cast<int>(std::strlen(text)), text);
    return b;
}

// ---- requests ----

int tarvi_engine_handle_request_header(TarviConnection* c, const char* method, const char* path, int tls,
                                       const char* authorization, TarviAuthResult* result, TarviBuffer** reply)
{
    // Every request starts without keep-alive.
    if (c)
        c->keep_alive = 0;
    // Returns 0 when access is granted, 1 when refused, with any refusal reply left in *reply.
    if (tarvi_auth_verify_access(c, authorization, method, path, tls && c ? c->tls_handle : nullptr, result, reply))
        return 0;
    // Refused: a refusal without a reply (no memory for it) ends the connection unserved.
    if (!*reply && c)
        c->close_requested = 1;
    return 1;
}

int tarvi_engine_handle_head_get_request(const char* path, uint32_t length, int head, const char* web_root,
                                         TarviConnection* c, TarviBuffer* request, TarviBuffer** reply)
{
    const char* header_end = Text(request) + request->header_length;
    const char* line_end = static_cast<const char*>(std::memchr(Text(request), '\n', request->length));
    const char* headers = line_end ? line_end + 1 : header_end;
    size_t n = 0;
    int gzip = 0;
    // gzip counts as accepted when "gzip" appears anywhere in the header value.
    if (const char* v = HeaderValue(headers, header_end, "Accept-Encoding: ", &n))
        gzip = tarvi_util_strcasenstr(v, n, "gzip", 4) >= 0;

    // The web root and the decoded path ("+" kept), cut to the file path buffer.
    char decoded[kFilePath];
    tarvi_util_url_decode(path, length, decoded, sizeof decoded, 0, 1);
    char file[kFilePath];
    std::snprintf(file, sizeof file, "%s%s", web_root ? web_root : "", decoded);

    size_t auth_length = 0;
    const char* authorization = HeaderValue(headers, header_end, "Authorization: ", &auth_length);
    const std::string raw_path(path, length);
    TarviAuthResult auth;
    const int refused = tarvi_engine_handle_request_header(c, head ? "HEAD" : "GET", raw_path.c_str(),
                                                           request->request_fields[TARVI_REQ_TLS], authorization, &auth,
                                                           reply);
    // The HA1 value held in auth is wiped on every path once the check is over.
    explicit_bzero(auth.ha1, sizeof auth.ha1);
    if (refused)
        return 0;

    // Backslashes become slashes, and the path ends at the first '?' or '#'.
    for (char* p = file; *p; ++p) {
        if (*p == '\\')
            *p = '/';
        if (*p == '?' || *p == '#') {
            *p = 0;
            break;
        }
    }
    if (decoded[0] != '/') {
        *reply = tarvi_engine_not_available_err(decoded, 403, "Forbidden - is not an absolute path", 0, head);
        return 0;
    }
    const size_t fl = std::strlen(file);
    // Refuses "/../" in the decoded path or the file path, and a file path ending in "/..".
    if (std::strstr(decoded, "/../") || std::strstr(file, "/../") || (fl >= 3 && std::strcmp(file + fl - 3, "/..") == 0)) {
        *reply = tarvi_engine_not_available_err(decoded, 403, "Forbidden - no .. allowed", 0, head);
        return 0;
    }
    // Every name is resolved beneath the web root: no link leads out of it (Board_OpenBeneath).
    const size_t root_length = std::min(std::strlen(web_root ? web_root : ""), std::strlen(file));
    const Fd root(tarvi_sys_open_on_card(web_root ? web_root : "", O_PATH | O_DIRECTORY));
    const int root_fd = root.get();
    // A name is opened once and judged by the open file's own status: a regular file is served,
    // a folder leads to its index file, anything else is not found (and never read: the open
    // neither waits for a pipe's writer nor takes a terminal).
    Fd opened;
    struct stat st {};
    const auto open_kind = [&](const char* path) -> mode_t {
        opened = Fd(root_fd < 0 ? -1 : Board_OpenBeneath(root_fd, path + root_length, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        return opened.get() >= 0 && fstat(opened.get(), &st) == 0 ? st.st_mode & S_IFMT : 0;
    };
    const mode_t kind = open_kind(file);
    // A folder tries the semicolon-separated index files in order: "index.html;index.htm" tries
    // dir/index.html, then dir/index.htm, and serves the first regular file.
    if (kind != S_IFREG) {
        size_t l = std::strlen(file);
        if (l && file[l - 1] == '/')
            file[--l] = 0;
        bool found = false;
        if (kind == S_IFDIR) {
            const char* names = tarvi_global_options.index_files ? tarvi_global_options.index_files : "";
            for (const char* name = names; *name && !found;) {
                const char* semi = std::strchr(name, ';');
                const size_t nl = semi ? static_cast<size_t>(semi - name) : std::strlen(name);
                // With the terminating NUL the candidate needs at most 255 bytes of its 256.
                if (l + 1 + nl <= 254 && nl) {
                    // The directory, "/" and the name: at most 254 characters by the test above.
                    char candidate[kFilePath];
                    std::memcpy(candidate, file, l);
                    candidate[l] = '/';
                    std::memcpy(candidate + l + 1, name, nl);
                    candidate[l + 1 + nl] = 0;
                    if (open_kind(candidate) == S_IFREG) {
                        // The open_kind call has already left the index file in opened and st.
                        std::memcpy(file, candidate, sizeof file);
                        found = true;
                    }
                }
                name = semi ? semi + 1 : name + nl;
            }
        }
        if (!found) {
            *reply = tarvi_engine_not_available_err(decoded, 404, "Not Found", 0, head);
            return 0;
        }
    }
    TarviBuffer* b = tarvi_engine_initialize_response(200, "OK", 0);
    if (!b) {
        tarvi_log("Can't initialize response!");
        return 0;
    }
    b->kind = TARVI_BUF_FILE;
    // A private key never leaves the card; the reply does not even say that it is there.
    const int fd = opened.release();  // the buffer takes it over
    // The reply buffer owns the descriptor from here, so returning the buffer also closes it.
    if (tarvi_buffer_put_fd(b, fd, &st) != 0 || FileWithheld(fd, st)) {
        tarvi_buffer_return(b);
        *reply = tarvi_engine_not_available_err(decoded, 404, "Not Found", 0, head);
        return 0;
    }
    const char* type = tarvi_options_mimetype(file);
    // Only files of a known type are checked for gzip; a gzipped file goes out with
    // Content-Encoding when the client takes gzip and as 406 otherwise.
    const bool known = std::strcmp(type, "application/octet-stream") != 0;
    if (known && HasGzipMagic(fileno(b->file))) {
        if (!gzip) {
            tarvi_buffer_return(b);
            *reply = tarvi_engine_not_available_err(decoded, 406, "Not acceptable (gzip)", 0, head);
            return 0;
        }
        tarvi_buffer_printf(b, "Content-Length: %d\r\nContent-Type: %s\r\nContent-Encoding: gzip\r\n", b->file_size, type);
    } else {
        tarvi_buffer_printf(b, "Content-Length: %d\r\nContent-Type: %s\r\n", b->file_size, type);
    }
    tarvi_buffer_put_text(b, "\r\n");
    // HEAD keeps the headers with the file's length but sends no content.
    if (head)
        tarvi_buffer_discard_file_content(b);
    *reply = b;
    return 0;
}

// Order: access check, host hook, method path, form decoding, method lookup, session header, local
// handler or remote forward, then session bookkeeping. The path must be the method prefix, '?' and
// the method name.
int tarvi_engine_handle_post_request(const char* path, uint32_t length, TarviConnection* c, TarviBuffer* request,
                                     TarviBuffer** reply)
{
    const tarvi_options& o = tarvi_global_options;
    const char* header_end = Text(request) + request->header_length;
    const char* line_end = static_cast<const char*>(std::memchr(Text(request), '\n', request->length));
    const char* headers = line_end ? line_end + 1 : header_end;
    size_t auth_length = 0;
    const char* authorization = HeaderValue(headers, header_end, "Authorization: ", &auth_length);
    TarviAuthResult auth;
    if (tarvi_engine_handle_request_header(c, "POST", path, request->request_fields[TARVI_REQ_TLS], authorization, &auth,
                                           reply)) {
        explicit_bzero(auth.ha1, sizeof auth.ha1);
        return 0;
    }
    // The host's own endpoints come after the access check and before any session is asked for.
    if (auto* hook = tarvi_callbacks().request_hook) {
        int deferred = 0;
        // A hook that returns nonzero has handled the request, and nothing else runs.
        if (hook("POST", path, c, request, reply, &deferred, auth.authenticated ? auth.user : nullptr)) {
            explicit_bzero(auth.ha1, sizeof auth.ha1);
            return 0;
        }
    }
    const uint32_t pl = o.method_prefix_length;
    if (!o.method_prefix || length < pl + 1 || std::strncmp(path, o.method_prefix, pl) != 0 || path[pl] != '?') {
        *reply = tarvi_engine_not_available_err(path, 404, "Not found", 0, 0);
        return 0;
    }
    if (!DecodeForm(request)) {
        tarvi_engine_construct_json_error_response(reply, 0, 304);
        return 0;
    }
    char name[64];
    const uint32_t nl = length - pl - 1;
    // Names longer than 63 characters are cut, so they match no method.
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(nl < sizeof name ? nl : sizeof name - 1), path + pl + 1);
    const TarviMethod* method = tarvi_engine_find_method(name);
    // Looked up after the form was decoded: decoding may move the request's bytes.
    header_end = Text(request) + request->header_length;
    line_end = static_cast<const char*>(std::memchr(Text(request), '\n', request->header_length));
    headers = line_end ? line_end + 1 : header_end;
    size_t session_length = 0;
    const char* session_header = HeaderValue(headers, header_end, "X-TarVI: ", &session_length);
    TarviSession* session = nullptr;
    // A basic server looks at no session header.
    if (session_header && o.server_kind != TARVI_KIND_BASIC) {
        uint32_t index = 0;
        int server = -1;
        TarviRemoteSession* remote = nullptr;
        // The session header's line with its line end (always there in a request's head).
        const size_t n = session_length + 2;
        const int code = tarvi_engine_session_verify_header(session_header, n, &session, &index, &server, &remote);
        if (code != 0) {
            explicit_bzero(auth.ha1, sizeof auth.ha1);
            tarvi_engine_construct_json_error_response(reply, 0, code);
            return 0;
        }
        if (c)
            c->session = session;
        // A session of another server forwards the request there; no local reply is built.
        if (server >= 0) {
            explicit_bzero(auth.ha1, sizeof auth.ha1);
            tarvi_comm_remote_server_handle_mangle_remote_request(session, server, remote, c, request);
            return 0;
        }
    }
    // The id outlives a session that "deletesession" ends.
    char session_id[9] = {};
    if (session)
        std::memcpy(session_id, session->id, sizeof session_id - 1);
    int result = 0;
    // A method needing a session answers 454 without one; an unknown name answers 300.
    if (method && method->needs_session && !session)
        tarvi_engine_construct_json_error_response(reply, 0, 454);
    else if (method && method->handler)
        result = method->handler(c, request, session, &auth, reply);
    else
        tarvi_engine_construct_json_error_response(reply, 0, 300);
    const bool http_login = o.auth_method == TARVI_AUTH_BASIC || o.auth_method == TARVI_AUTH_DIGEST;
    // After "deletesession" the connection's session is reset whatever the handler returned.
    if (method && method->handler == tarvi_engine_handle_delete_session_request) {
        tarvi_connection_reset_session_from_conn(c);
        if (http_login && session)
            tarvi_delete_user_login_details(static_cast<uint32_t>(std::strtoul(session_id, nullptr, 16)));
    } else if (method && session && result == 0) {
        RenewSession(method, session);
        if (http_login && method->handler == tarvi_engine_handle_create_subscription_request) {
            const int64_t t = tarvi_engine_controller_time();
            tarvi_add_user_login_details(static_cast<uint32_t>(std::strtoul(session->id, nullptr, 16)),
                                         auth.authenticated ? auth.user : "", t < 0 ? 0 : static_cast<uint32_t>(t));
        }
    }
    explicit_bzero(auth.ha1, sizeof auth.ha1);
    return result;
}

// Takes over request and returns it on every path; the reply may be null.
TarviBuffer* tarvi_engine_handle_request(TarviConnection* c, TarviBuffer* request)
{
    TarviBuffer* reply = nullptr;
    const char* text = Text(request);
    const uint32_t total = request->length;
    const long eol = tarvi_util_strnstr(text, total, "\r\n", 2);
    if (eol < 0) {
        reply = tarvi_engine_not_available_err("", 400, "Bad Request", 0, 0);
        tarvi_buffer_return(request);
        return reply;
    }
    request->request_fields[TARVI_REQ_TLS] = c && c->tls;
    const long method_room = std::min(eol, static_cast<long>(kMethodLimit));
    const long sp = tarvi_util_strnstr(text, static_cast<size_t>(method_room), " ", 1);
    // A method word shorter than three characters, or no space within the limit, answers 500.
    if (sp < 3) {
        tarvi_buffer_return(request);
        return tarvi_engine_not_available_err("", 500, "No recognizable method found in request", 0, 0);
    }
    char method[kMethodLimit + 1];
    std::memcpy(method, text, static_cast<size_t>(sp));
    method[sp] = 0;
    const char* path = text + sp + 1;
    const size_t rest = static_cast<size_t>(eol - sp - 1);
    // The path ends at the next space. A simple request line has no version, so its whole rest is
    // the path.
    long path_length = tarvi_util_strnstr(path, rest < kPathLimit ? rest : kPathLimit, " ", 1);
    if (path_length < 0) {
        const bool simple = request->request_fields[TARVI_REQ_SIMPLE];
        if (!simple || rest > kPathLimit) {
            tarvi_buffer_return(request);
            return tarvi_engine_not_available_err(method, 414, "Request-URL Too Long", 0, 0);
        }
        path_length = static_cast<long>(rest);
    }
    const int head = std::strncmp(method, "HEAD", 4) == 0;
    if (std::strncmp(method, "GET", 3) == 0 || head) {
        tarvi_engine_handle_head_get_request(path, static_cast<uint32_t>(path_length), head, tarvi_global_options.web_root,
                                             c, request, &reply);
    } else if (std::strncmp(method, "POST", 4) == 0) {
        // A NUL-terminated copy of the path for the POST code; without memory the request gets no
        // reply.
        char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(path_length) + 1));
        if (copy) {
            std::memcpy(copy, path, static_cast<size_t>(path_length));
            copy[path_length] = 0;
            tarvi_engine_handle_post_request(copy, static_cast<uint32_t>(path_length), c, request, &reply);
            std::free(copy);
        }
    } else {
        reply = tarvi_engine_not_available_err(method, 500, "Invalid method", 0, 0);
    }
    // The response hook sees every reply before it is sent.
    if (auto* hook = tarvi_callbacks().response_hook; hook && reply)
        hook(method, std::string(path, static_cast<size_t>(path_length)).c_str(), c, reply);
    tarvi_buffer_return(request);
    return reply;
}

// Appends new bytes to a waiting partial request and cuts one complete request from the front: a
// simple "GET path" line ends at its line end, any other request after the blank line and
// Content-Length bytes. Returns -1 and asks for the connection to close when a buffer cannot hold
// the bytes or Content-Length is refused.
int tarvi_engine_handle_data(TarviConnection* c, TarviBuffer** partial, TarviBuffer* received, TarviBuffer** reply)
{
    const bool no_new = received->length == received->read_position;
    TarviBuffer* work = received;
    if (*partial) {
        if (!no_new) {
            if (tarvi_buffer_put_data(*partial, received->data + received->read_position,
                                      received->length - received->read_position) != 0) {
                if (c)
                    c->close_requested = 1;
                tarvi_buffer_reset_data(received);
                return -1;
            }
        }
        work = *partial;
    }
    while (!*reply && work->length > work->read_position) {
        const char* p = Text(work) + work->read_position;
        const uint32_t n = work->length - work->read_position;
        const long eol = tarvi_util_strnstr(p, n, "\r\n", 2);
        // Without a line end, or with an empty first line, the bytes wait for more.
        if (eol < 0 || eol + 2 < 3)
            break;
        uint32_t take;
        TarviBuffer* request = nullptr;
        if (std::strncmp(p, "GET ", 4) == 0 && !std::memchr(p + 4, ' ', static_cast<size_t>(eol - 4))) {
            take = static_cast<uint32_t>(eol) + 2;
            request = tarvi_buffer_get(TARVI_BUF_REQUEST, take + 1, MaxRequest(), 0);
            if (request)
                request->request_fields[TARVI_REQ_SIMPLE] = 1;
        } else {
            const long end = tarvi_util_strnstr(p, n, "\r\n\r\n", 4);
            if (end < 0)
                break;
            const uint32_t header_length = static_cast<uint32_t>(end) + 4;
            long content = 0;
            const long cl = tarvi_util_strcasenstr(p, header_length, "Content-Length:", 15);
            if (cl >= 0) {
                // Decimal, and refused beyond the request limit before any conversion can overflow.
                const char* v = p + cl + 15;
                while (*v == ' ' || *v == '\t')
                    ++v;
                const bool negative = *v == '-';
                if (negative || *v == '+')
                    ++v;
                long long value = 0;
                bool big = false;
                while (*v >= '0' && *v <= '9') {
                    value = value * 10 + (*v++ - '0');
                    if (value > static_cast<long long>(tarvi_global_options.max_request_size)) {
                        big = true;
                        break;
                    }
                }
                if (negative && value != 0)
                    big = true;
                if (big) {
                    tarvi_log("Content-Length negative or too large");
                    if (c)
                        c->close_requested = 1;
                    tarvi_buffer_reset_data(received);
                    return -1;
                }
                content = static_cast<long>(value);
            } else if (no_new) {
                content = n - header_length;
            }
            // The body is not all here yet: the bytes wait for more.
            if (n < header_length + static_cast<uint64_t>(content))
                break;
            take = header_length + static_cast<uint32_t>(content);
            request = tarvi_buffer_get(TARVI_BUF_REQUEST, take + 1, MaxRequest(), 0);
            if (request) {
                request->header_length = header_length;
                request->content_length = static_cast<uint32_t>(content);
                request->content_length_flag = cl >= 0;
                request->request_fields[TARVI_REQ_FULL] = 1;
            }
        }
        if (!request || tarvi_buffer_put_data(request, p, take) != 0) {
            tarvi_buffer_return(request);
            if (c)
                c->close_requested = 1;
            tarvi_buffer_reset_data(received);
            return -1;
        }
        // A simple request's header is its whole line.
        if (!request->header_length)
            request->header_length = take;
        work->read_position += take;
        if (c)
            c->request_taken = 1;
        *reply = tarvi_engine_handle_request(c, request);
    }
    // One reply per connection: what follows it is not read.
    const uint32_t left = work->length - work->read_position;
    // Unread bytes are kept: moved to the front of the partial buffer, or copied into a new one.
    if (!*reply && left) {
        if (work == *partial) {
            std::memmove(work->data, work->data + work->read_position, left);
            work->length = left;
            work->read_position = 0;
        } else {
            *partial = tarvi_buffer_get(TARVI_BUF_DATA, kPartialStart, MaxRequest(), 0);
            if (!*partial || tarvi_buffer_put_data(*partial, work->data + work->read_position, left) != 0) {
                tarvi_buffer_return(*partial);
                *partial = nullptr;
                if (c)
                    c->close_requested = 1;
                tarvi_buffer_reset_data(received);
                return -1;
            }
        }
    } else if (*partial) {
        tarvi_buffer_return(*partial);
        *partial = nullptr;
    }
    tarvi_buffer_reset_data(received);
    return 0;
}
