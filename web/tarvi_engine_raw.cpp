/*
 * Runs the request engine on bytes handed in by a caller rather than a socket. Initialisation
 * prepares the server parts in order; a connection record gets its own receive buffer; each call
 * appends bytes to it and runs tarvi_engine_handle_data, whose reply is split into header and
 * content. Incomplete requests wait in the record's partial buffer between calls.
 */
#include "web/tarvi_engine_raw.h"

#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

namespace {

// Starting size of the receive buffer, which may grow to the request limit plus this much.
constexpr uint32_t kReceiveSize = 4096;

}  // namespace

int tarvi_engine_raw_handler_init()
{
    // The server's context brings its options, connection lists and buffer pool with it.
    static constexpr struct {
        int (*init)();
        const char* error;
    } kParts[] = {
        {tarvi_server_initialize, "Error: Failed to initialize server context!"},
        {tarvi_auth_initialize, "Error: Failed to initialize authentication context!"},
        {tarvi_engine_session_initialize, "Error: Failed to initialize session context!"},
        {tarvi_engine_subscriptions_init, "Error: Failed to initialize subscription context!"},
    };
    // Parts start in order and the first failure stops the rest; parts already started are not
    // undone here.
    for (const auto& part : kParts) {
        if (part.init() != 0) {
            tarvi_log("%s", part.error);
            return 1;
        }
    }
    return 0;
}

TarviConnection* tarvi_engine_raw_handler_init_dispatcher()
{
    TarviConnection* c = tarvi_connection_info_get();
    if (!c)
        return nullptr;
    c->receive = tarvi_buffer_get(TARVI_BUF_DATA, kReceiveSize, tarvi_global_options.max_request_size + kReceiveSize, 0);
    if (!c->receive) {
        tarvi_connection_info_return(c);
        return nullptr;
    }
    return c;
}

int tarvi_engine_raw_handler_call_dispatcher(TarviConnection* c, const uint8_t* bytes, uint32_t length,
                                             TarviBuffer** header, TarviBuffer** content)
{
    *header = *content = nullptr;
    // A failed append resets the receive buffer so its bytes are not parsed again next call.
    if (!c || !c->receive || tarvi_buffer_put_data(c->receive, bytes, length) != 0) {
        if (c && c->receive)
            tarvi_buffer_reset_data(c->receive);
        return 4;
    }
    TarviBuffer* reply = nullptr;
    tarvi_engine_handle_data(c, &c->partial, c->receive, &reply);
    if (!reply)
        return c->partial ? 3 : 4;
    tarvi_buffer_split_content(reply, content);
    *header = reply;
    return 0;
}

void tarvi_engine_raw_handler_free_dispatcher(TarviConnection* c)
{
    if (c)
        tarvi_connection_info_return(c);
}

void tarvi_engine_raw_handler_shutdown()
{
    tarvi_server_clear();
    tarvi_server_free();
}
