// HTTP/1.0 server core, one per interface: files of drive A: on TCP port 80, an application's
// request callback first, Basic and Digest (MD5, qop "auth") authentication. A state machine
// stepped once per main-loop pass; its thread record is only a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "board/rtos/tx_api.h"
#include "net/drive_a.h"
#include "board/rtos/nx_api.h"
#include "net/nx_md5.h"

// Status values.
constexpr unsigned NX_HTTP_ERROR = 224, NX_HTTP_TIMEOUT = 225, NX_HTTP_FAILED = 226, NX_HTTP_DONT_AUTHENTICATE = 227,
                   NX_HTTP_BASIC_AUTHENTICATE = 228, NX_HTTP_DIGEST_AUTHENTICATE = 229, NX_HTTP_NOT_FOUND = 230,
                   NX_HTTP_DATA_END = 231, NX_HTTP_CALLBACK_COMPLETED = 232, NX_HTTP_POOL_ERROR = 233;
constexpr unsigned NX_PTR_ERROR = 7;
// Request types handed to the callbacks.
constexpr unsigned NX_HTTP_SERVER_GET_REQUEST = 1, NX_HTTP_SERVER_POST_REQUEST = 2, NX_HTTP_SERVER_HEAD_REQUEST = 3,
                   NX_HTTP_SERVER_PUT_REQUEST = 4, NX_HTTP_SERVER_DELETE_REQUEST = 5;

constexpr uint32_t NX_HTTP_ID = 0x48545450;
constexpr unsigned NX_HTTP_SERVER_PORT = 80;
constexpr uint32_t NX_HTTP_SERVER_MIN_PACKET = 604;
constexpr size_t NX_HTTP_MAX_RESOURCE = 40;   // 39 characters and a NUL
constexpr uint32_t NX_HTTP_HEAD_PASSES = 1000;
// A pass can be a few microseconds: the passes alone would drop a client whose head is a few
// milliseconds behind its connection. The wait lasts at least this long as well.
constexpr uint32_t NX_HTTP_HEAD_MIN_MS = 3000;
// A connection that has brought no whole request this long after its accept makes room for one
// that waits: a client sends its request with the handshake's last step, so only a peer that
// holds the server without a request (silent, or trickling bytes) loses its place.
constexpr uint32_t NX_HTTP_IDLE_GRACE_MS = 150;
// Free space of the card an upload leaves for the controller's own files.
constexpr uint64_t NX_HTTP_PUT_RESERVE = 1024 * 1024;
// A PUT's body is stored beside the file it replaces under the file's name and this, and takes
// the file's place only once it is whole and on the card.
constexpr char NX_HTTP_PUT_SUFFIX[] = ".put~";
constexpr int NX_HTTP_NONCES = 8;
constexpr size_t NX_HTTP_NONCE_CHARS = 32;
constexpr uint32_t NX_HTTP_NONCE_LIFE_MS = 300000;

struct NX_HTTP_SERVER;
using NxHttpAuthCallback = unsigned (*)(NX_HTTP_SERVER* server, unsigned request_type, const char* resource,
                                        const char** name, const char** password, const char** realm);
using NxHttpRequestCallback = unsigned (*)(NX_HTTP_SERVER* server, unsigned request_type, const char* resource,
                                           NX_PACKET* request);

// A Digest challenge handed out: the nonce, when, the user it was first answered for, and the
// highest request count seen with it (a lower or equal one is a replay).
struct NxHttpNonce {
    char nonce[NX_HTTP_NONCE_CHARS + 1];
    uint32_t issued_ms;
    uint32_t last_nc;
    char user[41];
    uint8_t used;
};

struct NX_HTTP_SERVER {
    uint32_t nx_http_server_id;
    const char* nx_http_server_name;
    NX_IP* nx_http_server_ip_ptr;
    char nx_http_server_request_resource[NX_HTTP_MAX_RESOURCE];
    // 0 nothing to do, 1 a connection waits to be accepted, 2-1000 passes spent waiting for a
    // complete request.
    uint32_t nx_http_server_connection_pending;
    uint32_t nx_http_server_accepted_ms;  // _tx_time_get when the waiting connection was accepted
    NX_PACKET_POOL* nx_http_server_packet_pool_ptr;
    uint32_t nx_http_server_media;  // drive of the files served: 0 A:
    DriveAFile nx_http_server_file;
    uint8_t nx_http_server_file_open;
    uint8_t nx_http_server_closing;  // the reply is out; the connection goes once it has left
    uint32_t nx_http_server_get_requests, nx_http_server_head_requests, nx_http_server_put_requests,
        nx_http_server_delete_requests, nx_http_server_post_requests, nx_http_server_unknown_requests,
        nx_http_server_allocation_errors, nx_http_server_connection_successes, nx_http_server_connection_failures,
        nx_http_server_invalid_http_headers, nx_http_server_total_bytes_sent, nx_http_server_total_bytes_received;
    NX_TCP_SOCKET nx_http_server_socket;
    TX_THREAD nx_http_server_thread;
    NX_MD5 nx_http_server_md5data;
    NxHttpAuthCallback nx_http_server_authentication_check;
    NxHttpRequestCallback nx_http_server_request_notify;
    NX_PACKET* nx_http_server_request;  // the request received so far
    uint32_t nx_http_server_put_remaining;  // body bytes of a PUT still to store
    // The file a PUT replaces; its body goes to this name and NX_HTTP_PUT_SUFFIX until whole.
    char nx_http_server_put_path[DRIVEA_PATH_MAX];
    uint32_t nx_http_server_put_stamp;      // _tx_time_get of the last body bytes
    uint32_t nx_http_server_sent_ms;        // _tx_time_get when the peer last took bytes
    uint32_t nx_http_server_queued;         // bytes sent and not yet taken, as last seen
    NxHttpNonce nx_http_server_nonces[NX_HTTP_NONCES];
};

// File bytes still to send, per interface.
extern uint32_t NxHttpFileRemaining[NX_IP_COUNT];

unsigned _nxe_http_server_create(NX_HTTP_SERVER* server, const char* name, NX_IP* ip, uint32_t media, void* stack,
                                 uint32_t stack_size, NX_PACKET_POOL* pool, NxHttpAuthCallback auth,
                                 NxHttpRequestCallback request);
unsigned _nxe_http_server_start(NX_HTTP_SERVER* server);
unsigned _nxe_http_server_stop(NX_HTTP_SERVER* server);
unsigned _nxe_http_server_delete(NX_HTTP_SERVER* server);
void _nx_http_server_thread_entry(NX_HTTP_SERVER* server);
unsigned _nxe_http_server_param_get(NX_PACKET* request, unsigned index, char* buffer, unsigned size);
unsigned _nxe_http_server_query_get(NX_PACKET* request, unsigned index, char* buffer, unsigned size);
unsigned _nxe_http_server_content_get(NX_HTTP_SERVER* server, NX_PACKET* request, uint32_t offset, char* buffer,
                                      uint32_t size, uint32_t* length);
unsigned _nx_http_server_content_length_get(NX_PACKET* request);
// Sends a reply of the status line and, when message is not null, its length and text.
unsigned _nx_http_server_callback_response_send(NX_HTTP_SERVER* server, const char* status, const char* message);
// Sends raw bytes on the connection, in packets of at most its segment size.
unsigned _nx_http_server_callback_data_send(NX_HTTP_SERVER* server, const void* data, uint32_t length);

// ---- request text, bounded by its length; shared with the tests and the fuzz target ----

// Offset after the blank line ending the head, 0 when it is not there yet.
size_t NxHttpHeadLength(std::span<const char> request);
// Request type of the request line's method, 0 when not implemented.
unsigned NxHttpMethod(std::span<const char> request);
// The resource of the request line into out (NX_HTTP_MAX_RESOURCE): false for a missing, empty,
// over-long or escaping one (a ".." segment, a "%" escape or a backslash).
bool NxHttpResource(std::span<const char> request, char* out);
// The value of header `name` (case-insensitive) within the head, up to the line end, at most
// size - 1 characters; false when absent.
bool NxHttpHeader(std::span<const char> request, const char* name, char* out, size_t size);
// Content-Length of the head, -1 when absent or not a number.
long NxHttpContentLength(std::span<const char> request);
// The index-th ";" parameter after the resource: 0, NX_HTTP_FAILED when longer than size - 1,
// NX_HTTP_NOT_FOUND when there is none.
unsigned NxHttpParamGet(std::span<const char> request, unsigned index, char* out, unsigned size);
// Value 0-63 of a character of the standard Base64 alphabet, -1 for any other.
int NxHttpBase64Value(char c);
// Standard Base64 decoding of text into out; the length, or -1 for bad text or no room.
long NxHttpBase64Decode(const char* text, size_t length, uint8_t* out, size_t size);
size_t NxHttpBase64Encode(const uint8_t* data, size_t length, char* out, size_t size);
// A field of a Digest header value ("name=value" or name="value"), at most size - 1 characters.
bool NxHttpDigestField(const char* header, const char* name, char* out, size_t size);
