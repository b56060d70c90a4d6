// Web HMI server: the JSON methods of the session's life (info, createsession, deletesession,
// login, logout).
#pragma once

#include <cstdint>

struct TarviBuffer;
struct TarviConnection;
struct TarviSession;
struct TarviAuthResult;

int tarvi_engine_handle_info_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                     const TarviAuthResult* auth, TarviBuffer** reply);
int tarvi_engine_handle_create_session_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                               const TarviAuthResult* auth, TarviBuffer** reply);
int tarvi_engine_handle_delete_session_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                               const TarviAuthResult* auth, TarviBuffer** reply);
int tarvi_engine_handle_login_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                      const TarviAuthResult* auth, TarviBuffer** reply);
int tarvi_engine_handle_logout_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                       const TarviAuthResult* auth, TarviBuffer** reply);
// The first dictionary entry whose name begins with name; null when none.
const char* tarvi_engine_form_value(const TarviBuffer* request, const char* name);

// Handlers of the data methods.
#define TARVI_HANDLER(name)                                                                                        \
    int name(TarviConnection* c, TarviBuffer* request, TarviSession* session, const TarviAuthResult* auth,         \
             TarviBuffer** reply)
TARVI_HANDLER(tarvi_engine_handle_read_request);
TARVI_HANDLER(tarvi_engine_handle_write_request);
TARVI_HANDLER(tarvi_engine_handle_create_subscription_request);
TARVI_HANDLER(tarvi_engine_handle_remove_subscription_request);
TARVI_HANDLER(tarvi_engine_handle_subscribe_data_request);
TARVI_HANDLER(tarvi_engine_handle_subscribe_alarm_request);
TARVI_HANDLER(tarvi_engine_handle_unsubscribe_data_request);
TARVI_HANDLER(tarvi_engine_handle_unsubscribe_alarm_request);
TARVI_HANDLER(tarvi_engine_handle_subscribe_filter_request);
TARVI_HANDLER(tarvi_engine_handle_unsubscribe_filter_request);
TARVI_HANDLER(tarvi_engine_handle_change_password_request);
TARVI_HANDLER(tarvi_engine_handle_listprocessimage_request);
TARVI_HANDLER(tarvi_engine_handle_readprocessimage_request);
TARVI_HANDLER(tarvi_engine_handle_read_history_request);
TARVI_HANDLER(tarvi_engine_handle_query_filter_request);
TARVI_HANDLER(tarvi_engine_handle_accept_alarm_request);
#undef TARVI_HANDLER

struct TarviAuthRecord;
// subscribe: 1 subscribe, 0 unsubscribe; kind: data or alarm.
int tarvi_engine_handle_sub_unsubscribe_item_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                                     int subscribe, uint32_t kind, TarviBuffer** reply);
// The list answers: written into answer (a buffer with its maximum), "]}" or the "more" footer
// closing them.
void tarvi_engine_process_read_request(TarviBuffer* answer, const TarviBuffer* request, const TarviAuthRecord* user);
void tarvi_engine_process_write_request(TarviBuffer* answer, const TarviBuffer* request, const TarviAuthRecord* user);
void tarvi_engine_process_read_history_request(TarviBuffer* answer, const TarviBuffer* request,
                                               const TarviAuthRecord* user);
int tarvi_engine_contains_deferred_addresses(const TarviBuffer* request, const char* name);
// The query-filter worker: started at the server's start while a query-filter slot is set.
int tarvi_engine_start_deferred_query_filter_threads();
void tarvi_engine_deferred_clear();
int tarvi_engine_start_deferred_rdwr_threads();
int tarvi_engine_start_deferred_rdhst_threads();
// The deferred workers, each on its own queue until its slot is told to stop: the query filter,
// reads and writes, read history. Each answers a request as its handler would, by the request's
// connection identity.
struct TarviThreadSlot;
void tarvi_engine_handle_deferred_query_filter_request(TarviThreadSlot* slot);
void tarvi_engine_handle_deferred_read_write_request(TarviThreadSlot* slot);
void tarvi_engine_handle_deferred_read_history_request(TarviThreadSlot* slot);
// Hands a read, write or read-history request (kind TARVI_CTX_READ, _WRITE, _READ_HISTORY) of a
// session to its worker: 0 queued, 302 the queue full, 900 no memory, -1 another kind.
int tarvi_engine_create_deferred_read_write_request(TarviConnection* c, const TarviBuffer* request,
                                                    TarviSession* session, uint32_t kind);
