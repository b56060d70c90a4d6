/*
 * Answers the web HMI's JSON requests: server info, sessions, login, reads, writes, history,
 * subscriptions, filters, process images and alarm acknowledgement. Each handler gets the
 * connection, the parsed request form, the session and the HTTP authentication result, and leaves
 * its answer in reply. Data handlers check for a user and a host slot, open a {"result":[ list,
 * pass the addresses to the host's callback slots in batches of 32, and then close the list.
 * Subscription handlers act on the session's subscription frames and answer with one error code
 * per address. A query-filter request, and any request passed to the deferred-request function, is
 * copied into one of three queues under the deferred lock, and a worker thread later sends its
 * answer by connection id.
 */
#include "web/tarvi_engine_handlers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_callbacks.h"
#include "web/tarvi_engine_publish.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_json.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"
#include <new>

namespace {

// Gives the connection's keep-alive flag in the form the response builders take; 0 when there is
// no connection.
int KeepAlive(const TarviConnection* c) { return c ? static_cast<int>(c->keep_alive) : 0; }

// True for basic or digest HTTP authentication. Login and logout then answer success without
// touching the session.
int HttpAuth()
{
    const int m = tarvi_global_options.auth_method;
    return m == TARVI_AUTH_BASIC || m == TARVI_AUTH_DIGEST;
}

// Gives the server kind as its info text: 0 to 3 map to basic, advanced, scada and multipoint, and
// any other value, negative ones included, maps to "unknown".
const char* KindName(int kind)
{
    static constexpr const char* kNames[] = {"basic", "advanced", "scada", "multipoint"};
    return kind >= 0 && kind < 4 ? kNames[kind] : "unknown";
}

}  // namespace

// Returns the value of the first entry whose name begins with name. This is a prefix match, so a
// longer name that starts the same way also matches. The entries are walked by index until the
// dictionary reports no more; null when nothing matches.
const char* tarvi_engine_form_value(const TarviBuffer* request, const char* name)
{
    const char *n, *v;
    uint32_t length;
    const size_t nl = std::strlen(name);
    for (uint32_t i = 0; tarvi_buffer_get_dict_entry(request, i, &n, &v, &length) == 0; ++i)
        if (std::strncmp(n, name, nl) == 0)
            return v;
    return nullptr;
}

// Builds the server-info object by running one composer twice. The first run measures and the
// second writes into a buffer of the measured size plus one byte.
int tarvi_engine_handle_info_request(TarviConnection* c, TarviBuffer*, TarviSession*, const TarviAuthResult*,
                                     TarviBuffer** reply)
{
    const tarvi_options& o = tarvi_global_options;
    // With out null, at() gives no area and left() gives 0 room, so each put only adds its length
    // to n. With an area, the same calls write the text. Both runs must make the same calls, or
    // the text would not fit the measured size.
    auto compose = [&](char* out, size_t room) {
        size_t n = 0;
        auto at = [&] { return out ? out + n : nullptr; };
        auto left = [&] { return out ? room - n : 0; };
        auto key = [&](const char* k, bool first = false) {
            if (!first)
                n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_COMMA);
            n += tarvi_json_put_string(at(), left(), k, -1);
            n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_COLON);
        };
        const int m = o.auth_method;
        // A basic server, or auth_method 0, 3 or 4, gives "none"; method 5 gives "form"; any other
        // method gives "http".
        const char* login = o.server_kind == TARVI_KIND_BASIC || m == 0 || m == 3 || m == 4 ? "none"
                            : m == 5                                                    ? "form"
                                                                                        : "http";
        n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_OBJ_OPEN);
        key("loginmethod", true);
        n += tarvi_json_put_string(at(), left(), login, -1);
        // The modulus and exponent are sent as hex only when both pointers and both lengths are
        // set. Otherwise both keys carry empty strings.
        const bool keyed = o.public_modulus && o.public_modulus_length && o.public_exponent && o.public_exponent_length;
        key("encryptionmodulus");
        n += keyed ? tarvi_json_put_hex_data(at(), left(), o.public_modulus, o.public_modulus_length, 0)
                   : tarvi_json_put_string(at(), left(), "", 0);
        key("encryptionexponent");
        n += keyed ? tarvi_json_put_hex_data(at(), left(), o.public_exponent, o.public_exponent_length, 0)
                   : tarvi_json_put_string(at(), left(), "", 0);
        key("certificationlevel");
        n += tarvi_json_put_string(at(), left(), KindName(o.server_kind), -1);
        key("features");
        n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_ARR_OPEN);
        bool first = true;
        auto feature = [&](const char* f) {
            if (!first)
                n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_COMMA);
            first = false;
            n += tarvi_json_put_string(at(), left(), f, -1);
        };
        const TarviCallbackTable& t = tarvi_callbacks();
        if (o.server_kind == TARVI_KIND_MULTIPOINT)
            feature("multipoint");
        // A kind at or above TARVI_KIND_SCADA adds the filter, alarm-accept and history features,
        // each only when the host set its slot.
        if (o.server_kind >= TARVI_KIND_SCADA) {
            if (t.query_filter)
                feature("queryfilter");
            if (t.subscribe_filter)
                feature("subscribefilter");
            if (t.acknowledge_alarm)
                feature("acceptalarm");
            if (t.read_history)
                feature("readhistory");
        }
        // A kind at or above TARVI_KIND_ADVANCED always lists "session". It adds the subscription,
        // login and password features only for the slots the host set.
        if (o.server_kind >= TARVI_KIND_ADVANCED) {
            feature("session");
            if (t.subscribe_alarm)
                feature("subscribealarm");
            if (t.subscribe_data)
                feature("subscribedata");
            if (t.password_digest)
                feature("login");
            if (t.change_password)
                feature("changepassword");
        }
        // "read" and "write" are listed on every server, whether or not the host set their slots.
        feature("read");
        feature("write");
        if (t.list_process_image)
            feature("processimage");
        n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_ARR_CLOSE);
        key("longpollsupport");
        n += tarvi_json_put_boolean(at(), left(), o.longpoll_support != 0);
        key("securitysupport");
        n += tarvi_json_put_boolean(at(), left(), 1);
        key("maxtimeout");
        n += tarvi_json_put_integer(at(), left(), static_cast<int32_t>(o.max_timeout), 1);
        key("vendorinfo");
        n += tarvi_json_put_string(at(), left(), o.vendor_text ? o.vendor_text : "", -1);
        key("servername");
        n += tarvi_json_put_string(at(), left(), o.server_name ? o.server_name : "", -1);
        n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_OBJ_CLOSE);
        return n;
    };
    // This is the measuring run. One byte more than measured is asked for and then given to the
    // writing run as room. A failed allocation or grow answers error 900.
    const size_t n = compose(nullptr, 0);
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, static_cast<uint32_t>(n) + 1, o.max_answer_size, 0);
    if (!content || tarvi_buffer_grow(content, static_cast<uint32_t>(n) + 1) != 0) {
        tarvi_buffer_return(content);
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 900);
    }
    content->length = static_cast<uint32_t>(compose(reinterpret_cast<char*>(content->data), n + 1));
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

// Creates a session from the form's timeout and cipher. Realm, user and ha1 are passed only when
// the HTTP authentication succeeded; otherwise empty texts and no ha1 are passed. Without a
// session the answer carries the creator's error, or 500 when it set none.
int tarvi_engine_handle_create_session_request(TarviConnection* c, TarviBuffer* request, TarviSession*,
                                               const TarviAuthResult* auth, TarviBuffer** reply)
{
    TarviSession* s = nullptr;
    int error = 0;
    const bool user = auth && auth->authenticated;
    tarvi_engine_session_create(tarvi_sys_get_current_monotonous_time(), tarvi_engine_form_value(request, "timeout"),
                                tarvi_engine_form_value(request, "cipher"), 1, user ? auth->realm : "",
                                user ? auth->user : "", user ? auth->ha1 : nullptr, user, &s, &error);
    if (!s)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), error ? error : 500);
    // Answers {"sessionid":"..."}. If the answer buffer cannot be had or written, -1 is returned
    // and no reply is built.
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 64, tarvi_global_options.max_answer_size, 0);
    if (!content || tarvi_buffer_printf(content, "{\"sessionid\":\"%s\"}", s->id) != 0) {
        tarvi_buffer_return(content);
        return -1;
    }
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

// Answers 451 unless two things hold: the session's id looks up to this very session, and deleting
// it at the index found succeeds. Then the answer is 0.
int tarvi_engine_handle_delete_session_request(TarviConnection* c, TarviBuffer*, TarviSession* session,
                                               const TarviAuthResult*, TarviBuffer** reply)
{
    int code = 451;
    TarviSession* s = nullptr;
    uint32_t index = 0;
    int error = 0;
    if (session && tarvi_engine_session_get_id(session->id, &s, &index, &error) == 0 && s == session &&
        tarvi_engine_session_delete_idx(index) == 0)
        code = 0;
    return tarvi_engine_construct_json_on_error_response(reply, KeepAlive(c), code);
}

// With HTTP authentication, or without a session, the answer is success and nothing is done.
// Otherwise the session's auth record, found or newly inserted under its key, takes the login. The
// answer is 407 when no record can be had, else the login's error.
int tarvi_engine_handle_login_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                      const TarviAuthResult*, TarviBuffer** reply)
{
    if (HttpAuth() || !session)
        return tarvi_engine_construct_json_on_error_response(reply, KeepAlive(c), 0);
    TarviAuthRecord* record = tarvi_auth_find_auth_data(session->key);
    if (!record)
        record = tarvi_auth_insert_auth_data(session->key, nullptr, nullptr);
    if (!record)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 407);
    int error = 0;
    tarvi_engine_session_login(session, tarvi_engine_form_value(request, "username"),
                               tarvi_engine_form_value(request, "passwordcipher"),
                               tarvi_engine_form_value(request, "passworddigest"), record, &error);
    return tarvi_engine_construct_json_on_error_response(reply, KeepAlive(c), error);
}

// The answer is always success; the logout's own error is not passed on.
int tarvi_engine_handle_logout_request(TarviConnection* c, TarviBuffer*, TarviSession* session, const TarviAuthResult*,
                                       TarviBuffer** reply)
{
    int error = 0;
    if (!HttpAuth() && session)
        tarvi_engine_session_logout(session, &error);
    return tarvi_engine_construct_json_on_error_response(reply, KeepAlive(c), 0);
}

// ---- data methods ----

namespace {

// The most addresses given to a host slot at once. The lists hold one more entry, left null to end
// them.
constexpr uint32_t kBatch = 32;
// The most requests waiting in each deferred queue. Enqueue applies it to all three queues, not
// only the query-filter one.
constexpr uint32_t kQueryFilterQueue = 4;
// Closes a list and marks that the host has more to give, which it signals by setting error 304.
constexpr const char* kMoreFooter = "],\"more\":\"true\"}";

uint32_t MaxAnswer() { return tarvi_global_options.max_answer_size; }

// Every value of the entries whose names begin with name, in request order, with its length.
struct Entry {
    const char* value;
    uint32_t length;
};
// Uses the same prefix match as tarvi_engine_form_value, so "address[]" collects every address
// entry. The pointers point into request and are valid only as long as it is.
std::vector<Entry> Values(const TarviBuffer* request, const char* name)
{
    std::vector<Entry> out;
    const char *n, *v;
    uint32_t length;
    const size_t nl = std::strlen(name);
    for (uint32_t i = 0; tarvi_buffer_get_dict_entry(request, i, &n, &v, &length) == 0; ++i)
        if (std::strncmp(n, name, nl) == 0)
            out.push_back({v, length});
    return out;
}

// A result list of one error object per code; an object that would leave no room for the
// closing "]}" ends the list.
int ErrorList(TarviConnection* c, const std::vector<int>& codes, TarviBuffer** reply)
{
    // Thousands of addresses share a few codes: each code's object is written once and copied.
    // Equal codes mostly come in runs, so the last one's object is at hand without a lookup.
    std::unordered_map<int, std::string> objects;
    int last_code = 0;
    const std::string* last = nullptr;
    // On a code's first use this makes its object: a measuring call sizes the string and a second
    // call writes into it. last points into the map, whose elements stay in place as it grows, so
    // the pointer stays valid.
    const auto lookup = [&](int code) -> const std::string& {
        auto [it, fresh] = objects.try_emplace(code);
        if (fresh) {
            it->second.resize(tarvi_json_put_error_object(nullptr, 0, code));
            tarvi_json_put_error_object(it->second.data(), it->second.size(), code);
        }
        last_code = code;
        last = &it->second;
        return *last;
    };
    // 13 is 11 characters for {"result":[ plus 2 for ]}, and each object after the first adds 1
    // for its comma. Example: three codes with 20-character objects measure 13 + 20 + 21 + 21 =
    // 75.
    uint64_t measured = 13;  // {"result":[ and ]}
    for (size_t i = 0; i < codes.size(); ++i)
        measured += (last && codes[i] == last_code ? *last : lookup(codes[i])).size() + (i ? 1 : 0);
    // The size is capped at max_answer_size. The buffer is asked for one byte more than it is
    // grown to.
    const uint32_t size = static_cast<uint32_t>(measured < MaxAnswer() ? measured : MaxAnswer());
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, size + 1, MaxAnswer(), 0);
    if (!content || tarvi_buffer_grow(content, size) != 0) {
        tarvi_buffer_return(content);
        // Without a buffer, 0 is returned and no reply is built.
        return 0;
    }
    tarvi_buffer_put_text(content, "{\"result\":[");
    for (size_t i = 0; i < codes.size(); ++i) {
        const std::string& text = last && codes[i] == last_code ? *last : lookup(codes[i]);
        const size_t n = text.size() + (i ? 1 : 0);
        // Keeps 2 bytes for the closing ]} within the maximum. The first object that would cross
        // it, and every object after it, is left out, so the list ends early and stays
        // well-formed.
        if (content->length + n + 2 > content->maximum)
            break;
        // The measure above sized the buffer: a grow is asked only past it.
        if (content->length + n > content->capacity &&
            tarvi_buffer_grow(content, content->length + static_cast<uint32_t>(n)) != 0)
            break;
        char* at = reinterpret_cast<char*>(content->data + content->length);
        if (i)
            *at++ = ',';
        std::memcpy(at, text.data(), text.size());
        content->length += static_cast<uint32_t>(n);
    }
    tarvi_buffer_put_text(content, "]}");
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

// The user of a request where the handler itself asks for a session: none on a "basic" server.
bool SessionUser(TarviSession* session, const TarviAuthRecord** user)
{
    *user = nullptr;
    if (tarvi_global_options.server_kind == TARVI_KIND_BASIC)
        return true;
    // Any other kind needs a session; false makes the callers answer 454.
    if (!session)
        return false;
    *user = tarvi_engine_session_get_user_data(session);
    return true;
}

// Returns an answer buffer that already holds the list's opening {"result":[. It starts at 512
// bytes and may reach max_answer_size; null when the buffer cannot be had or written.
TarviBuffer* ListAnswer()
{
    TarviBuffer* b = tarvi_buffer_get(TARVI_BUF_DATA, 512, MaxAnswer(), 0);
    if (b && tarvi_buffer_put_text(b, "{\"result\":[") != 0) {
        tarvi_buffer_return(b);
        return nullptr;
    }
    return b;
}

// Ends the list with ]}, or with ],"more":"true"} when more is set.
void CloseList(TarviBuffer* b, bool more)
{
    tarvi_buffer_put_text(b, more ? kMoreFooter : "]}");
}

// Hands the addresses to the host in batches of at most 32.
template <typename Call>
void InBatches(size_t count, Call call)
{
    // Example: 70 addresses give the calls (0, 32), (32, 32) and (64, 6); no addresses give no
    // call.
    for (size_t from = 0; from < count; from += kBatch) {
        const size_t n = count - from < kBatch ? count - from : kBatch;
        call(from, n);
    }
}

// Filter conditions: every entry but the named ones, its value split at the first ':'. The
// texts live in storage; false with 467 for a value without ':'.
bool Conditions(const TarviBuffer* request, std::vector<std::string>& storage,
                std::vector<TarviFilterCondition>& out, int* error)
{
    const char *n, *v;
    uint32_t length;
    for (uint32_t i = 0; tarvi_buffer_get_dict_entry(request, i, &n, &v, &length) == 0; ++i) {
        // These are prefix matches, so names that begin with these words are skipped as well.
        if (std::strncmp(n, "subscriptionid", 14) == 0 || std::strncmp(n, "aggregation", 11) == 0 ||
            std::strncmp(n, "interval", 8) == 0)
            continue;
        const char* colon = static_cast<const char*>(std::memchr(v, ':', length));
        if (!colon) {
            *error = 467;
            return false;
        }
        // Stores three strings per entry: the name, the text before the first ':' and the text
        // after it. Example: the value "x:y:z" gives "x" and "y:z".
        storage.emplace_back(n);
        storage.emplace_back(v, static_cast<size_t>(colon - v));
        storage.emplace_back(colon + 1, static_cast<size_t>(v + length - colon - 1));
    }
    // Pointers are taken only after storage has stopped growing. A reallocation during the pushes
    // would move the strings and leave earlier c_str() pointers dangling.
    for (size_t i = 0; i + 2 < storage.size(); i += 3)
        out.push_back({storage[i].c_str(), storage[i + 1].c_str(), storage[i + 2].c_str()});
    // An all-null entry ends the list for the host.
    out.push_back({nullptr, nullptr, nullptr});
    return true;
}

}  // namespace

int tarvi_engine_contains_deferred_addresses(const TarviBuffer* request, const char* name)
{
    // Without the host's deferred_address slot no request counts as deferred. With it, the result
    // is 1 as soon as the slot accepts any entry under name.
    if (!tarvi_callbacks().deferred_address)
        return 0;
    for (const Entry& e : Values(request, name))
        if (tarvi_callbacks().deferred_address(e.value))
            return 1;
    return 0;
}

// Expects answer to be opened already with {"result":[. The host's slots append the items through
// ctx, and this function closes the list. read_multi is used over read_simple when both are set.
void tarvi_engine_process_read_request(TarviBuffer* answer, const TarviBuffer* request, const TarviAuthRecord* user)
{
    const TarviCallbackTable& t = tarvi_callbacks();
    TarviRequestContext ctx {};
    ctx.kind = TARVI_CTX_READ;
    ctx.answer = answer;
    const std::vector<Entry> addresses = Values(request, "address[]");
    InBatches(addresses.size(), [&](size_t from, size_t n) {
        if (t.read_multi) {
            // Zeroed, so the entry after the n-th address is null and ends the list for the slot.
            const char* list[kBatch + 1] = {};
            for (size_t i = 0; i < n; ++i)
                list[i] = addresses[from + i].value;
            t.read_multi(&ctx, user, list);
        } else if (t.read_simple) {
            for (size_t i = 0; i < n; ++i)
                t.read_simple(&ctx, user, addresses[from + i].value);
        } else {
            // With neither slot, one log line is written per batch and the list closes empty.
            tarvi_log("No read data callback is defined!");
        }
    });
    CloseList(answer, false);
}

void tarvi_engine_process_write_request(TarviBuffer* answer, const TarviBuffer* request, const TarviAuthRecord* user)
{
    const TarviCallbackTable& t = tarvi_callbacks();
    TarviRequestContext ctx {};
    ctx.kind = TARVI_CTX_WRITE;
    ctx.answer = answer;
    // The n-th value belongs to the n-th address; what one list has beyond the other is ignored.
    const std::vector<Entry> addresses = Values(request, "address[]");
    const std::vector<Entry> values = Values(request, "value[]");
    // Example: 5 addresses and 3 values give 3 writes, each value paired with the address at the
    // same position.
    const size_t pairs = addresses.size() < values.size() ? addresses.size() : values.size();
    InBatches(pairs, [&](size_t from, size_t n) {
        if (t.write_multi) {
            const char* list[kBatch + 1] = {};
            const char* texts[kBatch + 1] = {};
            // Each value goes with its length from the form, so the slot does not have to rely on
            // a terminator.
            uint32_t lengths[kBatch + 1] = {};
            for (size_t i = 0; i < n; ++i) {
                list[i] = addresses[from + i].value;
                texts[i] = values[from + i].value;
                lengths[i] = values[from + i].length;
            }
            t.write_multi(&ctx, user, list, texts, lengths);
        } else if (t.write_simple) {
            for (size_t i = 0; i < n; ++i)
                t.write_simple(&ctx, user, addresses[from + i].value, values[from + i].value, values[from + i].length);
        } else {
            tarvi_log("No write callback is defined!");
        }
    });
    CloseList(answer, false);
}

// Calls the read_history slot without checking it. The handler checks it first (510), and so does
// AnswerData in the worker.
void tarvi_engine_process_read_history_request(TarviBuffer* answer, const TarviBuffer* request,
                                               const TarviAuthRecord* user)
{
    TarviRequestContext ctx {};
    ctx.kind = TARVI_CTX_READ_HISTORY;
    ctx.answer = answer;
    // An absent start or end time stays a zero timestamp. s and ns are shared by both parses.
    uint64_t s = 0, ns = 0;
    TarviTimestamp start {}, end {};
    if (const char* v = tarvi_engine_form_value(request, "starttime")) {
        tarvi_util_split_jstime_to_seconds_nanoseconds(v, &s, &ns);
        start = {static_cast<uint32_t>(s), static_cast<uint32_t>(ns)};
    }
    if (const char* v = tarvi_engine_form_value(request, "endtime")) {
        tarvi_util_split_jstime_to_seconds_nanoseconds(v, &s, &ns);
        end = {static_cast<uint32_t>(s), static_cast<uint32_t>(ns)};
    }
    const char* bounds = tarvi_engine_form_value(request, "returnbounds");
    // Only the exact text "true" turns return bounds on.
    const int return_bounds = bounds && std::strcmp(bounds, "true") == 0;
    const char* aggregation = tarvi_engine_form_value(request, "aggregation");
    const char* interval = tarvi_engine_form_value(request, "interval");
    // No interval gives 0.0, and so does a text that strtod cannot read as a number.
    const double every = interval ? std::strtod(interval, nullptr) : 0.0;
    const std::vector<Entry> addresses = Values(request, "address[]");
    bool more = false;
    InBatches(addresses.size(), [&](size_t from, size_t n) {
        const char* list[kBatch + 1] = {};
        for (size_t i = 0; i < n; ++i)
            list[i] = addresses[from + i].value;
        tarvi_callbacks().read_history(&ctx, user, list, &start, &end, return_bounds, aggregation, every);
        // ctx is shared by all batches. Once any batch leaves error 304, the list ends with
        // "more":"true".
        more = more || ctx.error == 304;
    });
    CloseList(answer, more);
}

// Checks in this order: a user (454), a read slot (502), then no deferred address (302); after
// that the list is built here. Without an answer buffer, 0 is returned and no reply is made.
int tarvi_engine_handle_read_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                     const TarviAuthResult*, TarviBuffer** reply)
{
    const TarviAuthRecord* user = nullptr;
    if (!SessionUser(session, &user))
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 454);
    if (!tarvi_callbacks().read_simple && !tarvi_callbacks().read_multi)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 502);
    if (tarvi_engine_contains_deferred_addresses(request, "address[]"))
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 302);
    TarviBuffer* content = ListAnswer();
    if (!content)
        return 0;
    tarvi_engine_process_read_request(content, request, user);
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

// Same checks and order as the read handler, with 503 when the host set neither write slot.
int tarvi_engine_handle_write_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                      const TarviAuthResult*, TarviBuffer** reply)
{
    const TarviAuthRecord* user = nullptr;
    if (!SessionUser(session, &user))
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 454);
    if (!tarvi_callbacks().write_simple && !tarvi_callbacks().write_multi)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 503);
    if (tarvi_engine_contains_deferred_addresses(request, "address[]"))
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 302);
    TarviBuffer* content = ListAnswer();
    if (!content)
        return 0;
    tarvi_engine_process_write_request(content, request, user);
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

int tarvi_engine_handle_create_subscription_request(TarviConnection* c, TarviBuffer*, TarviSession* session,
                                                    const TarviAuthResult*, TarviBuffer** reply)
{
    if (!session)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 454);
    // 0 in max_frames_per_session means 16. Example: a session that already holds 16 frames is
    // answered 463.
    const uint32_t limit = tarvi_global_options.max_frames_per_session ? tarvi_global_options.max_frames_per_session : 16;
    if (session->subscription_count >= limit)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 463);
    TarviSubscriptionFrame* f = tarvi_engine_subscription_frame_alloc();
    // A subscription that could not be made is an error, not an empty success.
    if (!f)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 900);
    // Appends the frame at the tail of the session's doubly linked frame list. The old tail's
    // next, or the head when the list is empty, is set to it.
    f->session = session;
    f->previous = session->subscriptions_tail;
    (session->subscriptions_tail ? session->subscriptions_tail->next : session->subscriptions_head) = f;
    session->subscriptions_tail = f;
    ++session->subscription_count;
    // The frame stays linked and counted even if the answer cannot be built.
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 64, MaxAnswer(), 0);
    if (!content || tarvi_buffer_printf(content, "{\"subscriptionid\":\"%s\"}", f->id) != 0) {
        tarvi_buffer_return(content);
        return 0;
    }
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

int tarvi_engine_handle_remove_subscription_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                                    const TarviAuthResult*, TarviBuffer** reply)
{
    // Answers 459 when subscriptionid names no frame of this session. The frame is unlinked first,
    // then all its items are unsubscribed and it is freed. The answer carries the unsubscribe's
    // error.
    TarviSubscriptionFrame* f =
        tarvi_engine_session_find_subscription(session, tarvi_engine_form_value(request, "subscriptionid"));
    if (!f)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 459);
    tarvi_engine_session_unlink_subscription(session, f);
    int error = 0;
    tarvi_engine_subscription_frame_unsubscribe_all(f, &error);
    tarvi_engine_subscription_frame_free(f);
    return tarvi_engine_construct_json_on_error_response(reply, KeepAlive(c), error);
}

int tarvi_engine_handle_sub_unsubscribe_item_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                                     int subscribe, uint32_t kind, TarviBuffer** reply)
{
    TarviSubscriptionFrame* f =
        tarvi_engine_session_find_subscription(session, tarvi_engine_form_value(request, "subscriptionid"));
    if (!f)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 459);
    // One error code per address, in request order, filled in by the frame's subscribe or
    // unsubscribe. kind is used only when subscribing, and the codes become the answer's result
    // list.
    const std::vector<Entry> addresses = Values(request, "address[]");
    std::vector<const char*> list(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i)
        list[i] = addresses[i].value;
    std::vector<int> codes(addresses.size());
    const auto n = static_cast<uint32_t>(list.size());
    if (subscribe)
        tarvi_engine_subscription_frame_subscribe_items(f, kind, list.data(), n, codes.data());
    else
        tarvi_engine_subscription_frame_unsubscribe_items(f, list.data(), n, codes.data());
    return ErrorList(c, codes, reply);
}

// Defines a handler with the common signature that fixes whether to subscribe and which item kind
// to use. It is used for the four data and alarm handlers below.
#define TARVI_SUB_HANDLER(name, subscribe, kind)                                                                   \
    int name(TarviConnection* c, TarviBuffer* request, TarviSession* session, const TarviAuthResult*,             \
             TarviBuffer** reply)                                                                                  \
    {                                                                                                              \
        return tarvi_engine_handle_sub_unsubscribe_item_request(c, request, session, subscribe, kind, reply);      \
    }
TARVI_SUB_HANDLER(tarvi_engine_handle_subscribe_data_request, 1, TARVI_ITEM_DATA)
TARVI_SUB_HANDLER(tarvi_engine_handle_subscribe_alarm_request, 1, TARVI_ITEM_ALARM)
TARVI_SUB_HANDLER(tarvi_engine_handle_unsubscribe_data_request, 0, TARVI_ITEM_DATA)
TARVI_SUB_HANDLER(tarvi_engine_handle_unsubscribe_alarm_request, 0, TARVI_ITEM_ALARM)
#undef TARVI_SUB_HANDLER

int tarvi_engine_handle_subscribe_filter_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                                 const TarviAuthResult*, TarviBuffer** reply)
{
    TarviSubscriptionFrame* f =
        tarvi_engine_session_find_subscription(session, tarvi_engine_form_value(request, "subscriptionid"));
    if (!f)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 459);
    // storage must outlive the subscribe call, because the conditions point into its strings. A
    // value without ':' answers 467.
    std::vector<std::string> storage;
    std::vector<TarviFilterCondition> conditions;
    int error = 0;
    if (!Conditions(request, storage, conditions, &error))
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), error);
    TarviSubscriptionItem* item = nullptr;
    tarvi_engine_subscription_frame_subscribe_item(f, TARVI_ITEM_FILTER, nullptr,
                                                   tarvi_engine_form_value(request, "aggregation"),
                                                   tarvi_engine_form_value(request, "interval"), conditions.data(),
                                                   &item, nullptr, 0, &error);
    // Any error from the subscribe answers that error, and no item without an error answers 464.
    // Otherwise the new item's address is returned as the serverhandle.
    if (!item || error)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), error ? error : 464);
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 64, MaxAnswer(), 0);
    if (!content || tarvi_buffer_printf(content, "{\"serverhandle\":\"%s\"}", item->address) != 0) {
        tarvi_buffer_return(content);
        return 0;
    }
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

int tarvi_engine_handle_unsubscribe_filter_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                                   const TarviAuthResult*, TarviBuffer** reply)
{
    TarviSubscriptionFrame* f =
        tarvi_engine_session_find_subscription(session, tarvi_engine_form_value(request, "subscriptionid"));
    if (!f)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 459);
    std::vector<int> codes;
    for (const Entry& h : Values(request, "serverhandle[]")) {
        uint32_t at = 0, hash = 0;
        size_t length = 0;
        // Each handle is looked up in the frame's item dictionary. Its code is 460 unless it names
        // an item of filter kind, and then it is the unsubscribe's error.
        TarviSubscriptionItem* item = tarvi_string_dictionary_find(f->items, f->item_count, h.value, &at, 0, &hash, &length);
        int error = 460;
        if (item && item->kind == TARVI_ITEM_FILTER)
            tarvi_engine_subscription_frame_unsubscribe_item(f, item, 0, &error);
        codes.push_back(error);
    }
    return ErrorList(c, codes, reply);
}

int tarvi_engine_handle_change_password_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                                const TarviAuthResult*, TarviBuffer** reply)
{
    // Answers 454 without a session. A failed change that set no error answers 500; otherwise the
    // answer carries the change's error, 0 on success.
    int error = 0;
    if (!session)
        error = 454;
    else if (tarvi_engine_session_change_password(session, tarvi_engine_form_value(request, "username"),
                                                  tarvi_engine_form_value(request, "oldpasswordcipher"),
                                                  tarvi_engine_form_value(request, "newpasswordcipher"),
                                                  tarvi_engine_form_value(request, "passworddigest"), &error) != 0 &&
             error == 0)
        error = 500;
    return tarvi_engine_construct_json_on_error_response(reply, KeepAlive(c), error);
}

namespace {

// kind selects list_process_image for the list kind and read_process_image for any other. Without
// that slot the answer is an empty list. Without an answer buffer, 0 is returned and no reply is
// made.
int ProcessImage(TarviConnection* c, TarviSession* session, uint32_t kind, TarviBuffer** reply)
{
    const TarviAuthRecord* user = nullptr;
    if (!SessionUser(session, &user))
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 454);
    TarviBuffer* content = ListAnswer();
    if (!content)
        return 0;
    auto* slot = kind == TARVI_CTX_LIST_PROCESS_IMAGE ? tarvi_callbacks().list_process_image
                                                      : tarvi_callbacks().read_process_image;
    if (slot) {
        TarviRequestContext ctx {};
        ctx.kind = kind;
        ctx.answer = content;
        slot(&ctx, user, 0);
    }
    CloseList(content, false);
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

}  // namespace

int tarvi_engine_handle_listprocessimage_request(TarviConnection* c, TarviBuffer*, TarviSession* session,
                                                 const TarviAuthResult*, TarviBuffer** reply)
{
    return ProcessImage(c, session, TARVI_CTX_LIST_PROCESS_IMAGE, reply);
}

int tarvi_engine_handle_readprocessimage_request(TarviConnection* c, TarviBuffer*, TarviSession* session,
                                                 const TarviAuthResult*, TarviBuffer** reply)
{
    return ProcessImage(c, session, TARVI_CTX_READ_PROCESS_IMAGE, reply);
}

int tarvi_engine_handle_read_history_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                             const TarviAuthResult*, TarviBuffer** reply)
{
    // Same checks and order as the read handler, with 510 when the host has no read_history slot.
    const TarviAuthRecord* user = nullptr;
    if (!SessionUser(session, &user))
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 454);
    if (!tarvi_callbacks().read_history)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 510);
    if (tarvi_engine_contains_deferred_addresses(request, "address[]"))
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 302);
    TarviBuffer* content = ListAnswer();
    if (!content)
        return 0;
    tarvi_engine_process_read_history_request(content, request, user);
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

int tarvi_engine_handle_accept_alarm_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                             const TarviAuthResult*, TarviBuffer** reply)
{
    // Without an acknowledge_alarm slot the answer is the empty list {"result":[]}. Otherwise each
    // address gets one code from the slot, in request order.
    std::vector<int> codes;
    if (tarvi_callbacks().acknowledge_alarm) {
        const TarviAuthRecord* user = tarvi_engine_session_get_user_data(session);
        for (const Entry& a : Values(request, "address[]")) {
            int error = 0;
            tarvi_callbacks().acknowledge_alarm(user, a.value, &error);
            codes.push_back(error);
        }
    }
    return ErrorList(c, codes, reply);
}

// ---- the deferred workers ----

namespace {

// A request taken over by a worker, with what the worker needs once the dispatcher has moved on:
// the connection's identity, its keep-alive flag, a copy of the form and of the user.
struct DeferredRequest {
    DeferredRequest* next;
    // The connection's id, not a pointer to it. The answer is sent by this id, and a connection
    // gone by then drops it.
    uint32_t connection;
    int keep_alive;
    uint32_t kind;         // TARVI_CTX_READ, _WRITE, _READ_HISTORY or _FILTER_QUERY
    TarviBuffer* request;  // a copy: the dispatcher takes the original back
    std::string realm;
    std::string user;
    // Tells "no user" apart from a user whose realm and name are empty.
    bool has_user;
};

// A first-in, first-out list linked through next. first and last are null and count is 0 when it
// is empty.
struct DeferredQueue {
    DeferredRequest* first = nullptr;
    DeferredRequest* last = nullptr;
    uint32_t count = 0;
};
// One queue per worker: the query filter, reads and writes, read history. All under the
// server's deferred-request lock.
DeferredQueue g_deferred, g_deferred_rdwr, g_deferred_rdhst;

void FreeDeferred(DeferredRequest* d)
{
    // A null request is ignored; otherwise its request copy and the record are freed.
    if (!d)
        return;
    tarvi_buffer_free(d->request);
    delete d;
}

// A copy of the request for a worker; null without memory.
DeferredRequest* NewDeferred(const TarviConnection* c, const TarviBuffer* request, TarviSession* session, uint32_t kind)
{
    // The copy gets room for the request's length plus one byte, and the same maximum. If the
    // record, the copy or the data put fails, whatever was made is freed and null is returned.
    auto* d = new (std::nothrow) DeferredRequest {};
    TarviBuffer* copy = d ? tarvi_buffer_get(TARVI_BUF_OWN, request->length + 1, request->maximum, 1) : nullptr;
    if (!d || !copy || tarvi_buffer_put_data(copy, request->data, request->length) != 0) {
        tarvi_buffer_free(copy);
        delete d;
        return nullptr;
    }
    // The header length and dictionary offset are carried over so that form lookups on the copy
    // find the same entries. The copy is then marked as a form.
    copy->header_length = request->header_length;
    copy->dictionary_offset = request->dictionary_offset;
    copy->kind = TARVI_BUF_FORM;
    d->request = copy;
    d->kind = kind;
    d->connection = c ? c->id : 0;
    d->keep_alive = KeepAlive(c);
    // The realm and user are copied into strings because the worker reads them after the handler
    // has returned. A null text becomes empty.
    if (const TarviAuthRecord* r = tarvi_engine_session_get_user_data(session)) {
        d->has_user = true;
        d->realm = r->realm ? r->realm : "";
        d->user = r->user ? r->user : "";
    }
    return d;
}

// False when the queue is full; the request is then still the caller's.
bool Enqueue(DeferredQueue& q, DeferredRequest* d)
{
    bool queued = false;
    tarvi_lock_mutex_lock(&tarvi_global_context.deferred_lock);
    // At most kQueryFilterQueue (4) requests wait in any one queue; the fifth is refused until a
    // worker takes one.
    if (q.count < kQueryFilterQueue) {
        (q.last ? q.last->next : q.first) = d;
        q.last = d;
        ++q.count;
        queued = true;
    }
    tarvi_lock_mutex_unlock(&tarvi_global_context.deferred_lock);
    return queued;
}

DeferredRequest* TakeFirst(DeferredQueue& q)
{
    tarvi_lock_mutex_lock(&tarvi_global_context.deferred_lock);
    // Takes the oldest request, or null. last is cleared when the queue empties, and the request's
    // next is cut so it no longer points into the queue.
    DeferredRequest* d = q.first;
    if (d) {
        q.first = d->next;
        if (!q.first)
            q.last = nullptr;
        --q.count;
        d->next = nullptr;
    }
    tarvi_lock_mutex_unlock(&tarvi_global_context.deferred_lock);
    return d;
}

// The user the request came with, as the slots take it (none without one).
struct DeferredUser {
    explicit DeferredUser(DeferredRequest* d)
    {
        // record points into d's strings, so it is valid only while d lives. user is null when the
        // request came without a user.
        record.realm = d->has_user ? d->realm.data() : nullptr;
        record.user = d->has_user ? d->user.data() : nullptr;
        user = d->has_user ? &record : nullptr;
    }
    TarviAuthRecord record {};
    const TarviAuthRecord* user;
};

void AnswerQueryFilter(DeferredRequest* d, TarviBuffer* content)
{
    // On a condition error, content becomes that error answer. Otherwise the list is opened,
    // filled by the query_filter slot if it is still set, and closed with "more" when the slot
    // left error 304.
    std::vector<std::string> storage;
    std::vector<TarviFilterCondition> conditions;
    int error = 0;
    if (!Conditions(d->request, storage, conditions, &error)) {
        tarvi_engine_construct_json_error_response_with_content(content, error);
        return;
    }
    tarvi_buffer_put_text(content, "{\"result\":[");
    TarviRequestContext ctx {};
    ctx.kind = TARVI_CTX_FILTER_QUERY;
    ctx.answer = content;
    const DeferredUser u(d);
    const char* interval = tarvi_engine_form_value(d->request, "interval");
    if (auto* slot = tarvi_callbacks().query_filter)
        slot(&ctx, u.user, tarvi_engine_form_value(d->request, "aggregation"),
             interval ? std::strtod(interval, nullptr) : 0.0, conditions.data());
    CloseList(content, ctx.error == 304);
}

// Reads, writes and read history as their handlers answer them, the host's slots looked up when
// the worker gets to the request.
void AnswerData(DeferredRequest* d, TarviBuffer* content)
{
    const TarviCallbackTable& t = tarvi_callbacks();
    // The slots are checked again when the worker reaches the request. A missing one gives the
    // same code as the handlers (502, 503 or 510) as an error answer in content.
    int missing = 0;
    if (d->kind == TARVI_CTX_READ && !t.read_simple && !t.read_multi)
        missing = 502;
    else if (d->kind == TARVI_CTX_WRITE && !t.write_simple && !t.write_multi)
        missing = 503;
    else if (d->kind == TARVI_CTX_READ_HISTORY && !t.read_history)
        missing = 510;
    if (missing) {
        tarvi_engine_construct_json_error_response_with_content(content, missing);
        return;
    }
    // The list is opened here; the process functions add the items and close it.
    tarvi_buffer_put_text(content, "{\"result\":[");
    const DeferredUser u(d);
    if (d->kind == TARVI_CTX_READ)
        tarvi_engine_process_read_request(content, d->request, u.user);
    else if (d->kind == TARVI_CTX_WRITE)
        tarvi_engine_process_write_request(content, d->request, u.user);
    else
        tarvi_engine_process_read_history_request(content, d->request, u.user);
}

// One answer, sent to the request's connection by its identity (gone by now: dropped there).
void Answer(DeferredRequest* d)
{
    // Both buffers come from the thread-safe builders. If either fails, both are freed and no
    // answer is sent for the request.
    TarviBuffer* head = tarvi_engine_initialize_response_mtsafe(200, "OK", d->keep_alive);
    TarviBuffer* content = tarvi_engine_get_content_buffer_mtsafe();
    if (!head || !content) {
        tarvi_buffer_free(head);
        tarvi_buffer_free(content);
        return;
    }
    if (d->kind == TARVI_CTX_FILTER_QUERY)
        AnswerQueryFilter(d, content);
    else
        AnswerData(d, content);
    // The content is chained under the head as JSON, and the whole is sent to the connection by
    // its id.
    tarvi_engine_chain_content(head, content, "application/json");
    tarvi_comm_send_id(d->connection, head);
}

// A worker: takes its queue's requests in order until told to stop, looking again every 20 ms
// while the queue is empty.
void Work(TarviThreadSlot* slot, DeferredQueue& q)
{
    while (!slot->stop_request) {
        DeferredRequest* d = TakeFirst(q);
        if (!d) {
            tarvi_sys_sleep(20);
            continue;
        }
        Answer(d);
        FreeDeferred(d);
    }
}

void ClearQueue(DeferredQueue& q)
{
    // Frees every waiting request and resets the queue to empty. The caller holds the deferred
    // lock.
    for (DeferredRequest *d = q.first, *next; d; d = next) {
        next = d->next;
        FreeDeferred(d);
    }
    q = DeferredQueue {};
}

}  // namespace

// Thread entry points: each worker drains only its own queue.
void tarvi_engine_handle_deferred_query_filter_request(TarviThreadSlot* slot) { Work(slot, g_deferred); }
void tarvi_engine_handle_deferred_read_write_request(TarviThreadSlot* slot) { Work(slot, g_deferred_rdwr); }
void tarvi_engine_handle_deferred_read_history_request(TarviThreadSlot* slot) { Work(slot, g_deferred_rdhst); }

int tarvi_engine_start_deferred_query_filter_threads()
{
    // Nothing is ever queued without the slot, so no worker waits for it.
    if (!tarvi_callbacks().query_filter)
        return 0;
    // Returns 0 when the worker thread started, and -1 when it could not be started.
    return tarvi_sys_thread_start(tarvi_engine_handle_deferred_query_filter_request, nullptr) ? 0 : -1;
}

// The controller defers no read, write or history request (it sets no deferred-address slot):
// their workers are not started.
int tarvi_engine_start_deferred_rdwr_threads() { return 0; }
int tarvi_engine_start_deferred_rdhst_threads() { return 0; }

int tarvi_engine_create_deferred_read_write_request(TarviConnection* c, const TarviBuffer* request,
                                                    TarviSession* session, uint32_t kind)
{
    // Returns -1 for no request, or for a kind other than read, write or read history. Returns 900
    // without memory, and 302 when the queue already holds 4. Returns 0 once the request is
    // queued, after which its worker answers it. Read history has its own queue, while reads and
    // writes share one.
    if (!request || (kind != TARVI_CTX_READ && kind != TARVI_CTX_WRITE && kind != TARVI_CTX_READ_HISTORY))
        return -1;
    DeferredRequest* d = NewDeferred(c, request, session, kind);
    if (!d)
        return 900;
    if (!Enqueue(kind == TARVI_CTX_READ_HISTORY ? g_deferred_rdhst : g_deferred_rdwr, d)) {
        FreeDeferred(d);
        return 302;
    }
    return 0;
}

void tarvi_engine_deferred_clear()
{
    // Frees the waiting requests of all three queues under one hold of the deferred lock.
    tarvi_lock_mutex_lock(&tarvi_global_context.deferred_lock);
    ClearQueue(g_deferred);
    ClearQueue(g_deferred_rdwr);
    ClearQueue(g_deferred_rdhst);
    tarvi_lock_mutex_unlock(&tarvi_global_context.deferred_lock);
}

int tarvi_engine_handle_query_filter_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                             const TarviAuthResult*, TarviBuffer** reply)
{
    // Answers 509 without a query_filter slot. Without memory for the copy, 0 is returned and no
    // reply is made, and a full queue answers 302. Once the request is queued, 0 is returned with
    // no reply, and the worker sends the answer later to the connection by id.
    if (!tarvi_callbacks().query_filter)
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 509);
    DeferredRequest* d = NewDeferred(c, request, session, TARVI_CTX_FILTER_QUERY);
    if (!d)
        return 0;
    if (!Enqueue(g_deferred, d)) {
        FreeDeferred(d);
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 302);
    }
    return 0;
}
