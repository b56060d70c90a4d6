// Web HMI server: the request engine run without the connection dispatcher. A caller puts a
// request's bytes into a connection record and takes the reply back; nothing in the controller
// uses it.
#pragma once

#include <cstdint>

struct TarviBuffer;
struct TarviConnection;

// Prepares the server's context, authentication, sessions and subscriptions: 0, or 1 after the
// failing part has been logged.
int tarvi_engine_raw_handler_init();
// A connection record for requests handed in by the caller; null without memory.
TarviConnection* tarvi_engine_raw_handler_init_dispatcher();
// Hands `length` bytes to the engine as received on `c`: 0 with the reply's header and content
// (the content may be null; the caller returns both with tarvi_buffer_return), 3 while the request
// is not complete, 4 when the engine gave no reply.
int tarvi_engine_raw_handler_call_dispatcher(TarviConnection* c, const uint8_t* bytes, uint32_t length,
                                             TarviBuffer** header, TarviBuffer** content);
// Frees the record and its buffers.
void tarvi_engine_raw_handler_free_dispatcher(TarviConnection* c);
// Undoes the initialisation.
void tarvi_engine_raw_handler_shutdown();
