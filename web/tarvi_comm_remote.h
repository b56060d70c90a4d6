// Web HMI server: forwarding to other web HMI servers. A page's session header may name a remote
// server; the request is then rewritten, signed for the session this server holds there and sent
// on. Nothing in this controller defines a remote server, so the table stays empty and every
// lookup fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct TarviBuffer;
struct TarviConnection;
struct TarviSession;
struct TarviRsaKey;

struct TarviRemoteSession {
    int server;
    uint64_t last_use;
    char remote_id[9];
    char local_id[9];
    char* remote_key;
    uint32_t cnonce;
    TarviRemoteSession* server_next;   // in the remote server's list
    TarviRemoteSession* session_next;  // in the local session's list
};

struct TarviRemoteConnection {
    TarviConnection* client;
    TarviConnection* outgoing;
    TarviBuffer* request;
    int kind;  // 1 createsession, 2 deletesession, 3 login, 4 any other
    char local_session[9];
    char remote_session[9];
    uint8_t auth_digest[16];
    int authorized;  // the request already carried an "Authorization: " line
    TarviRemoteConnection* next;
};

struct TarviRemoteServer {
    char* name;
    char* host;
    uint16_t port;
    int tls;
    int enabled;
    sockaddr_in address;
    int resolve_state;  // 0 not yet, 1 failed, 2 resolved
    uint64_t resolve_time;
    TarviRemoteConnection* connections;
    TarviRemoteSession* sessions;
    int info_known;
    int login_method;  // 2 "http", 5 "form"
    int kind;
    int longpoll_support;
    int security_support;
    uint32_t max_timeout;
    TarviRsaKey* rsa_key;
    char prefix[63];
    char own_key[17];
    char* work_area;  // 4096 bytes for ciphers
};

constexpr int TARVI_REMOTE_SERVERS = 256;

int tarvi_comm_remote_server_initialize();
void tarvi_comm_remote_server_clear();
void tarvi_comm_remote_server_free();
int tarvi_comm_remote_server_define(const char* name, const char* host, int port, int tls);
int tarvi_comm_remote_server_enable(const char* name, int flag);
int tarvi_comm_remote_server_find(const char* name);
TarviRemoteServer* tarvi_comm_remote_server_get(int index);
void tarvi_comm_remote_server_tick(uint64_t now);
uint32_t tarvi_comm_remote_server_max_timeout();
int tarvi_comm_remote_server_handle_mangle_remote_request(TarviSession* local, int server, TarviRemoteSession* remote,
                                                          TarviConnection* client, TarviBuffer* request);
int tarvi_comm_remote_server_handle_response(TarviConnection* outgoing, TarviBuffer* answer);
// server -1: a client connection, whose forwarded request is looked for at every server.
void tarvi_comm_remote_server_dropped_connection(int server, TarviConnection* c);

void tarvi_comm_remote_connection_link(TarviRemoteServer* server, TarviRemoteConnection* rc);
void tarvi_comm_remote_connection_unlink(TarviRemoteServer* server, TarviRemoteConnection* rc);
void tarvi_comm_remote_connection_free(TarviRemoteConnection* rc);
void tarvi_comm_remote_connection_reset(TarviRemoteConnection* rc);
void tarvi_engine_remote_session_link(TarviSession* local, TarviRemoteServer* server, TarviRemoteSession* rs);
void tarvi_engine_remote_session_unlink(TarviSession* local, TarviRemoteServer* server, TarviRemoteSession* rs);
TarviRemoteSession* tarvi_engine_find_remote_session(TarviSession* local, int server, const char* remote_id);
void tarvi_engine_remote_session_free(TarviRemoteSession* rs);
void tarvi_engine_remote_session_reset(TarviRemoteSession* rs);
TarviRemoteSession* tarvi_comm_remote_server_find_session(int server, const char* remote_id);
void tarvi_comm_remote_server_delete_session(TarviSession* local);
int tarvi_comm_remote_server_resolve(TarviRemoteServer* server, uint64_t now);
int tarvi_comm_remote_server_send(TarviRemoteServer* server, TarviRemoteConnection* rc);
int tarvi_comm_remote_server_resend(TarviRemoteServer* server, TarviRemoteConnection* rc);
// The session header for a remote session, its counter advanced: "X-TarVI: " with sessionid,
// cnonce and digest, and CR LF; the length written, or -1 when it does not fit.
int tarvi_comm_remote_server_create_tarvi_hdr(TarviRemoteSession* rs, char* out, size_t room);
