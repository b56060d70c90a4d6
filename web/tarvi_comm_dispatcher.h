// Web HMI server: the connection dispatcher (one pass per turn of the web thread, never
// waiting), TLS through the OpenSSL library loaded at run time, the server's start and end; and
// the thread with its upload watch, as the main loop drives them.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "core/web_state.h"  // tarviFtpStates, tarvi_error_page
#include "web/tarvi_buffer.h"
#include "web/tarvi_callbacks.h"

struct TarviSession;

// Lists a connection can be in; a connection is in each at most once.
enum TarviConnList { TARVI_LIST_ACTIVE = 0, TARVI_LIST_READ = 1, TARVI_LIST_WRITE = 2, TARVI_LIST_EXCEPTION = 3,
                     TARVI_LISTS = 4 };
constexpr int TARVI_SELECT_READ = 1, TARVI_SELECT_WRITE = 2, TARVI_SELECT_EXCEPTION = 4;

struct TarviConnection {
    uint32_t id;
    int socket;
    uint32_t outgoing;
    uint32_t no_close_callback;
    uint32_t keep_alive;
    int forwarding_index;
    uint32_t longpoll_parked;
    TarviConnection* pool_next;
    TarviConnection* prev[TARVI_LISTS];
    TarviConnection* next[TARVI_LISTS];
    uint8_t in_list[TARVI_LISTS];
    void (*release_cb)(void* value);
    void* release_value;
    uint32_t tls;
    void* tls_handle;
    uint32_t close_requested;
    uint32_t sending_shut;
    uint32_t connecting;
    uint64_t connect_time;
    // TLS wait flags: receive wants read, send wants write, receive wants write, send wants read.
    uint32_t tls_wait[4];
    TarviBuffer* receive;
    TarviBuffer* partial;
    TarviBuffer* send_first;
    TarviBuffer* send_last;
    TarviSession* session;
    int poll_index;  // slot of its descriptor in the last readiness array, -1 when none
    uint32_t peer_address;   // IPv4 address of an accepted connection's peer, host order
    uint32_t reading_paused; // 1 while its requests wait for its queued replies to drain
    uint64_t send_progress;  // half-second time its queued replies last moved (or were queued)
    uint32_t request_taken;  // 1 once the request engine has taken a whole request from it
};

// One connection may have this many replies queued; its requests wait while it has.
constexpr uint32_t TARVI_QUEUED_REPLIES = 4;
// Accepted connections at most, in all and from one peer address (a browser opens six, and
// operators behind one router share theirs). One address keeps less than a third of the whole, so
// that three cannot fill it. With all taken, a new connection takes the place of the oldest that
// has not yet brought a whole request; with none such, and beyond one address's share, it is
// closed at once.
constexpr int TARVI_MAX_CONNECTIONS = 64;
constexpr int TARVI_MAX_CONNECTIONS_PER_PEER = (TARVI_MAX_CONNECTIONS - 1) / 3;
// Descriptors of the process the web thread leaves to the controller's own services.
constexpr int TARVI_RESERVED_DESCRIPTORS = 256;

struct TarviConnList_ {
    TarviConnection* head;
    TarviConnection* tail;
};

struct tarvi_context {
    TarviConnection* pool;
    TarviConnList_ lists[TARVI_LISTS];
    int http_listener;
    int https_listener;
    volatile uint32_t lists_changed;
    uint32_t shutdown;
    uint32_t next_id;
    uint8_t* send_scratch;  // 16 KiB
    void* ssl_ctx;
    uint64_t last_expiry;
    uint64_t last_auth_expiry;
    void (*receive_cb)(TarviConnection*);
    void (*dropped_cb)(TarviConnection*);
    void (*tick_cb)(uint64_t now);
    pthread_mutex_t connection_lock;
    pthread_mutex_t worker_lock;
    pthread_mutex_t deferred_lock;
    uint8_t digest_secret[16];
    uint16_t challenge_counter;
    uint32_t slept;
    uint32_t busy;
    TarviCallbackTable callbacks;
};
extern tarvi_context tarvi_global_context;

// Connection layer.
int tarvi_comm_mainloop_accept_conn();
int tarvi_comm_send(TarviConnection* c, TarviBuffer* b);
int tarvi_comm_send_id(uint32_t id, TarviBuffer* b);
void tarvi_comm_drop_connection(TarviConnection* c);
void tarvi_comm_disconnect(TarviConnection* c);
int tarvi_comm_connect(const char* address, int port, int tls, TarviConnection** out);
int tarvi_comm_open_listening_port(const char* address, int port);
int tarvi_comm_mainloop();
void tarvi_comm_mainloop_exit();
int tarvi_comm_prepare();
void tarvi_comm_free();
int tarvi_comm_ssl_initialize(const char* certificate_file);
void tarvi_comm_signal_shutdown();
void tarvi_server_request_shutdown();
void tarvi_comm_set_cb(void (*receive)(TarviConnection*), void (*dropped)(TarviConnection*), void (*tick)(uint64_t));

TarviConnection* tarvi_connection_info_get();
void tarvi_connection_info_reset(TarviConnection* c);
void tarvi_connection_info_return(TarviConnection* c);
void tarvi_connection_info_select(TarviConnection* c, int lists, int add);
void tarvi_connection_info_activate(TarviConnection* c, int on);
void tarvi_connection_info_free_all();
void tarvi_connection_reset_session(TarviSession* s);
void tarvi_connection_reset_session_from_conn(TarviConnection* c);

// Server sequence.
int tarvi_server_initialize();
int tarvi_server_prepare();
int tarvi_server_mainloop(int prepared);
void tarvi_server_clear();
void tarvi_server_free();
void tarvi_engine_receive_comm_data(TarviConnection* c);
void tarvi_server_connection_dropped(TarviConnection* c);
// Half seconds an unused authentication record is kept: at least as long as the sessions and
// connections that use it may live.
uint64_t tarvi_server_auth_lifetime();
void tarvi_server_session_tick(uint64_t now);

// The web thread (shared bytes with the main loop are owned by the controller core).
extern uint16_t ConnectionTimeOut;
extern uint16_t SessionTimeOut;
extern uint8_t tarvi_authentication_method;
extern uint8_t TarviServerStatus;
extern uint16_t tarVI_global_config_file_size;

// The login status of the web HMI: ESR17 bit 4.
void tarvi_set_login_status(bool on);
void tarvi_check_ftp_state();
void tarvi_thread_create();
void* tarvi_Loop(void*);
int tarvi_server_main();
void tarvi_thread_clear();
void tarvi_update_global_config_parameters(const char* text);
// The settings of the global configuration file as before it was ever read.
void tarvi_config_power_up();
int tarvi_read_file(char* buffer, uint32_t size, const char* path, int mode);
// The main loop hands the web thread a turn at its web-service point: with demoMutex released,
// waits (bounded) until a web thread that asked for a turn has taken it.
void tarvi_hand_over_turn();
// An idle callback that runs one step of the variable poll whenever the half-second time `now` has
// moved on since its last call, and a test callback that fetches the server's text of an error
// number; nothing registers either.
void tarvi_idle_cb(uint64_t now);
const char* test_get_error_strings_simple_cb(int code);
// The web directory of this build ("/mnt/USB0/tarVI", or the OEM partner's).
const char* tarvi_web_directory();
