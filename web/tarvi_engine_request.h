// Web HMI server: the HTTP request engine. Assembles requests across receives within their
// limits, serves the pages under the web root (GET, HEAD), routes POST "/tarVI/?method" to the
// JSON methods, and builds every reply.
#pragma once

#include <cstdint>

#include "web/tarvi_buffer.h"

struct TarviConnection;
struct TarviAuthResult;
struct TarviSession;

// Index into a request buffer's parsing state.
enum TarviRequestField { TARVI_REQ_SIMPLE = 0, TARVI_REQ_FULL = 1, TARVI_REQ_TLS = 2, TARVI_REQ_STATUS = 3 };

struct TarviMethod {
    const char* name;
    int kind;               // lowest server kind that offers it
    int needs_session;
    // The handler; none until the JSON method handlers are built, which answers "unknown".
    int (*handler)(TarviConnection* c, TarviBuffer* request, TarviSession* session, const TarviAuthResult* auth,
                   TarviBuffer** reply);
};
extern const TarviMethod tarvi_methods[22];

int tarvi_engine_handle_data(TarviConnection* c, TarviBuffer** partial, TarviBuffer* received, TarviBuffer** reply);
TarviBuffer* tarvi_engine_handle_request(TarviConnection* c, TarviBuffer* request);
int tarvi_engine_handle_head_get_request(const char* path, uint32_t length, int head, const char* web_root,
                                         TarviConnection* c, TarviBuffer* request, TarviBuffer** reply);
int tarvi_engine_handle_post_request(const char* path, uint32_t length, TarviConnection* c, TarviBuffer* request,
                                     TarviBuffer** reply);
// Runs the access check: 0 to serve the request (the user it authenticated as in result), 1
// when a reply was placed or the request is refused without one (the connection then closes).
int tarvi_engine_handle_request_header(TarviConnection* c, const char* method, const char* path, int tls,
                                       const char* authorization, TarviAuthResult* result, TarviBuffer** reply);
const TarviMethod* tarvi_engine_find_method(const char* name);

int tarvi_engine_initialize_response_fields(TarviBuffer* b, int status, const char* reason, int keep_alive);
TarviBuffer* tarvi_engine_initialize_response(int status, const char* reason, int keep_alive);
TarviBuffer* tarvi_engine_initialize_response_mtsafe(int status, const char* reason, int keep_alive);
TarviBuffer* tarvi_engine_get_content_buffer_mtsafe();
TarviBuffer* tarvi_engine_not_available_err(const char* entity, int status, const char* reason, int keep_alive, int head);
int tarvi_engine_construct_json_response(int keep_alive, TarviBuffer** reply, TarviBuffer* content);
int tarvi_engine_construct_json_error_response(TarviBuffer** reply, int keep_alive, int code);
int tarvi_engine_construct_json_error_response_with_content(TarviBuffer* content, int code);
int tarvi_engine_construct_json_on_error_response(TarviBuffer** reply, int keep_alive, int code);
int tarvi_engine_chain_content(TarviBuffer* header, TarviBuffer* content, const char* type);
TarviBuffer* tarvi_engine_initialize_request(const char* path);
TarviBuffer* tarvi_auth_generate_401_response(int keep_alive, const char* extra);
TarviBuffer* tarvi_auth_generate_10001_response();

// Seconds since 1970 of the controller's clock registers.
int64_t tarvi_engine_controller_time();
