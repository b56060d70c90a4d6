#include "web/tarvi_engine_handlers.h"

#include <cstring>

#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_json.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

namespace {

int KeepAlive(const TarviConnection* c) { return c ? static_cast<int>(c->keep_alive) : 0; }

int HttpAuth()
{
    const int m = tarvi_global_options.auth_method;
    return m == TARVI_AUTH_BASIC || m == TARVI_AUTH_DIGEST;
}

const char* KindName(int kind)
{
    static constexpr const char* kNames[] = {"basic", "advanced", "scada", "multipoint"};
    return kind >= 0 && kind < 4 ? kNames[kind] : "unknown";
}

}  // namespace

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

int tarvi_engine_handle_info_request(TarviConnection* c, TarviBuffer*, TarviSession*, const TarviAuthResult*,
                                     TarviBuffer** reply)
{
    const tarvi_options& o = tarvi_global_options;
    auto compose = [&o](char* out, size_t room) {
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
        const char* login = o.server_kind == TARVI_KIND_BASIC || m == 0 || m == 3 || m == 4 ? "none"
                            : m == 5                                                    ? "form"
                                                                                        : "http";
        n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_OBJ_OPEN);
        key("loginmethod", true);
        n += tarvi_json_put_string(at(), left(), login, -1);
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
        if (o.server_kind == TARVI_KIND_MULTIPOINT)
            feature("multipoint");
        if (o.server_kind >= TARVI_KIND_ADVANCED) {
            feature("session");
            if (tarvi_auth_callbacks.password_digest)
                feature("login");
            if (tarvi_auth_callbacks.change_password)
                feature("changepassword");
        }
        feature("read");
        feature("write");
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
    const size_t n = compose(nullptr, 0);
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, static_cast<uint32_t>(n) + 1, o.max_answer_size, 0);
    if (!content || tarvi_buffer_grow(content, static_cast<uint32_t>(n) + 1) != 0) {
        tarvi_buffer_return(content);
        return tarvi_engine_construct_json_error_response(reply, KeepAlive(c), 900);
    }
    content->length = static_cast<uint32_t>(compose(reinterpret_cast<char*>(content->data), n + 1));
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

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
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 64, tarvi_global_options.max_answer_size, 0);
    if (!content || tarvi_buffer_printf(content, "{\"sessionid\":\"%s\"}", s->id) != 0) {
        tarvi_buffer_return(content);
        return -1;
    }
    return tarvi_engine_construct_json_response(KeepAlive(c), reply, content);
}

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

int tarvi_engine_handle_logout_request(TarviConnection* c, TarviBuffer*, TarviSession* session, const TarviAuthResult*,
                                       TarviBuffer** reply)
{
    int error = 0;
    if (!HttpAuth() && session)
        tarvi_engine_session_logout(session, &error);
    return tarvi_engine_construct_json_on_error_response(reply, KeepAlive(c), 0);
}
