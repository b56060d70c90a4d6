// Web HMI server: the JSON methods of the session's life (info, createsession, deletesession,
// login, logout).
#pragma once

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
