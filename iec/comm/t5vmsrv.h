// The VM request server: the programming tool's requests inside a code-1 question (connect,
// read objects, execute, subscribe and unsubscribe change events, poll raw memory). A request
// is u8 id, u8 kind, u16 data length, the data; the answer u8 id, u8 status (0 done, 255
// failed), u16 data length, the data. Numbers on the wire are big-endian.
#pragma once

#include <cstdint>

struct T5VmDb;
struct T5VMAccess;

enum : uint8_t {
    T5VMREQ_CONNECT = 1,
    T5VMREQ_READOBJECTS = 2,
    T5VMREQ_EXECUTE = 3,
    T5VMREQ_SUBSCRIBE = 4,
    T5VMREQ_UNSUBSCRIBE = 5,
    T5VMREQ_SUBSCRIBEL = 6,
    T5VMREQ_UNSUBSCRIBEL = 7,
    T5VMREQ_POLL = 8,
};

constexpr uint32_t T5VMREQ_HEAD = 4;
// Largest answer: the head and what read objects may fill.
constexpr uint32_t T5VMREQ_ANSWER_MAX = T5VMREQ_HEAD + 1 + 1022;

// `size`: bytes of the request the question holds (head included): a data length or item count
// never reaches past them. `access`: what the place remembers of its connects; with an
// application password set, kinds 2-8 are served only to a place whose last connect gave it.
// Null access serves as if no password were set (tests of the single routines). Returns the
// answer length (4 + data length); `answer` has room for T5VMREQ_ANSWER_MAX bytes.
int T5VM_Serve(T5VmDb* db, const uint8_t* request, uint32_t size, uint8_t* answer, T5VMAccess* access);
int T5VM_ServeEx(T5VmDb* db, const uint8_t* request, uint32_t size, uint8_t* answer, T5VMAccess* access,
                 uint16_t eventPort);

// The single kinds on the request's data (`n` bytes); results as the answer needs them.
uint32_t T5VM_ReadObjects(T5VmDb* db, const uint8_t* data, uint32_t n, uint8_t* out);
int T5VM_Execute(T5VmDb* db, const uint8_t* data, uint32_t n);
uint32_t T5VM_SrvSubscribe(T5VmDb* db, const uint8_t* data, uint32_t n, uint8_t* out);
uint32_t T5VM_SrvSubscribeL(T5VmDb* db, const uint8_t* data, uint32_t n, uint8_t* out);
void T5VM_SrvUnsubscribe(T5VmDb* db, const uint8_t* data, uint32_t n);
void T5VM_SrvUnsubscribeL(T5VmDb* db, const uint8_t* data, uint32_t n);
uint32_t T5VM_SrvPollTable(T5VmDb* db, const uint8_t* data, uint32_t n, uint8_t* out);

// The runtime's vendor text (information item 8), at most 16 characters.
extern const char* const T5VM_VENDOR;
