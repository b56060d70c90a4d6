// SP5: the tool protocol's framing for serial lines. Addressed frames with their own CRC, a data
// link with sequence numbers and retries, a transport that carries messages of up to 1024 bytes
// in 240-byte fragments, and a file transfer that resumes interrupted transfers. Each layer has
// a master side (the tool's) and a slave side (the runtime's). Nothing waits: every call takes
// or gives what the line allows and returns.
#pragma once

#include <cstdint>
#include <cstdio>

#include "iec/comm/t5socket.h"

constexpr uint32_t T5SP5_DATA = 1024;
constexpr uint32_t T5SP5_FRAGMENT = 240;
constexpr uint32_t T5SP5_FRAME = 3 + 8 + T5SP5_DATA + 3;
constexpr uint32_t T5SP5_BLOCK = 1000;  // file bytes a master moves per message

// Link-head kinds.
enum : uint8_t {
    T5SP5_REQ_S = 'S',     // request; the master takes a fragmented answer
    T5SP5_REQ_Q = 'Q',
    T5SP5_NEXT = 'N',      // request for the next fragment
    T5SP5_ANSWER = 'A',
    T5SP5_REFUSED = 'p',   // transport refusal
    T5SP5_BADCRC = '?',
};

// File-transfer errors.
enum : uint8_t { T5SP5E_PASSWORD = 1, T5SP5E_STATE = 2, T5SP5E_RANGE = 3, T5SP5E_FILE = 4 };

struct T5SP5Head {
    uint16_t address;
    uint8_t kind;
    uint8_t seq;
    uint8_t msg;
    uint8_t frag;   // 0 whole; 1, 2, ... fragments, the last with bit 7
    uint16_t length;
};

// --- frame layer ---

struct T5SP5Frm {
    T5SerialPort port;
    uint8_t rxState;  // 0 hunting, 1 head, 2 data, 3 CRC, 4 end
    uint8_t match;
    uint16_t rxCount;
    uint8_t rxHead[8];
    uint8_t rxCrc[2];
    uint8_t rxData[T5SP5_DATA];
    uint8_t tx[T5SP5_FRAME];
    uint16_t txLength;
    uint16_t txSent;
};

int T5SP5Frm_Open(T5SP5Frm* link, const char* settings);
// 1 when the whole frame has gone; restart != 0 starts this frame anew.
int T5SP5Frm_Send(T5SP5Frm* link, const T5SP5Head* head, const uint8_t* data, int restart);
// 1 when a whole frame has come: its head and data (up to 1024 bytes) are given out.
int T5SP5Frm_Receive(T5SP5Frm* link, T5SP5Head* head, uint8_t* data, int restart);
// 1 when the received frame's CRC matches its head and data.
int T5SP5Frm_CheckCRC(T5SP5Frm* link, const T5SP5Head* head, const uint8_t* data);
void T5SP5Frm_Close(T5SP5Frm* link);
uint16_t T5SP5_Crc(const T5SP5Head* head, const uint8_t* data);

// --- data link ---

enum : uint16_t { T5SP5O_ANYADDRESS = 0x04, T5SP5O_SMODE = 0x100 };

struct T5SP5Dls {
    T5SP5Frm frm;
    uint16_t options;
    uint16_t address;
    uint8_t state;      // 0 listening, 1 request delivered, 2 sending an answer, 3 repeating
    uint8_t lastSeq;    // 0: none yet
    T5SP5Head request;
    T5SP5Head answer;
    uint8_t* answerData;  // 1024 bytes: the last answer's data
    uint8_t* data;        // 1024 bytes: the received request's data
    T5SP5Head refusal;
};

int T5SP5Dls_Open(T5SP5Dls* link, uint16_t options, uint16_t address, const char* settings, uint8_t* answerBuffer,
                  uint8_t* dataBuffer);
// 1 when a new request was delivered (its head; its data in the data buffer).
int T5SP5Dls_Listen(T5SP5Dls* link, T5SP5Head* head);
void T5SP5Dls_Send(T5SP5Dls* link, const T5SP5Head* head, const uint8_t* data);
void T5SP5Dls_DontSend(T5SP5Dls* link);
void T5SP5Dls_Close(T5SP5Dls* link);

struct T5SP5Dlm {
    T5SP5Frm frm;
    uint16_t options;
    uint32_t timeout;  // ms
    uint16_t retries;
    uint16_t tries;
    uint8_t seq;
    uint8_t state;     // 0 idle, 1 sending, 2 waiting
    uint32_t since;
    T5SP5Head request;
    uint8_t* sendBuffer;
    uint8_t* receiveBuffer;
};

int T5SP5Dlm_Open(T5SP5Dlm* link, uint16_t options, const char* settings, uint32_t timeout, uint16_t retries,
                  uint8_t* sendBuffer, uint8_t* receiveBuffer);
void T5SP5Dlm_Send(T5SP5Dlm* link, const T5SP5Head* head, const uint8_t* data);
// 1 an answer (its head; its data in the receive buffer), 0 not yet, -1 failed.
int T5SP5Dlm_GetAnswer(T5SP5Dlm* link, T5SP5Head* head);
void T5SP5Dlm_AbortRequest(T5SP5Dlm* link);
void T5SP5Dlm_Close(T5SP5Dlm* link);

// --- transport ---

struct T5SP5Tls {
    T5SP5Dls dl;
    uint8_t answerData[T5SP5_DATA];
    uint8_t frameData[T5SP5_DATA];
    uint8_t message[T5SP5_DATA];   // a fragmented request being put together, or the answer
    uint16_t received;             // bytes of the request so far
    uint8_t nextFragment;          // expected request fragment
    uint8_t msg;
    uint8_t sMode;                 // the request came as 'S'
    uint16_t answerLength;
    uint16_t answerSent;           // bytes of a fragmented answer sent so far
    uint8_t answerFragment;
};

int T5SP5Tls_Open(T5SP5Tls* t, uint16_t options, uint16_t address, const char* settings);
// The message length when a whole message arrived (copied into buffer), else 0.
int T5SP5Tls_Listen(T5SP5Tls* t, uint32_t capacity, uint8_t* buffer, uint16_t* address);
void T5SP5Tls_Send(T5SP5Tls* t, uint32_t length, const uint8_t* data);
void T5SP5Tls_DontSend(T5SP5Tls* t);
void T5SP5Tls_Close(T5SP5Tls* t);

struct T5SP5Tlm {
    T5SP5Dlm dl;
    uint8_t sendData[T5SP5_DATA];
    uint8_t receiveData[T5SP5_DATA];
    uint8_t message[T5SP5_DATA];
    uint16_t length;
    uint16_t sent;
    uint8_t fragment;
    uint8_t msg;
    uint8_t state;     // 0 idle, 1 request fragments, 2 answer, 3 answer fragments
    uint16_t answerLength;
    uint16_t address;
};

int T5SP5Tlm_Open(T5SP5Tlm* t, uint16_t options, const char* settings, uint32_t timeout, uint16_t retries);
void T5SP5Tlm_Send(T5SP5Tlm* t, uint16_t address, uint32_t length, const uint8_t* data);
// The answer's length (its bytes in t->message), 0 not yet, -1 failed or refused.
int T5SP5Tlm_GetAnswer(T5SP5Tlm* t);
void T5SP5Tlm_AbortRequest(T5SP5Tlm* t);
void T5SP5Tlm_Close(T5SP5Tlm* t);

// --- file transfer ---

struct T5SP5FtState {
    char password[9];
};

int T5SP5Ftls_Open(T5SP5Tls* t, T5SP5FtState* state, const char* password, uint16_t options, uint16_t address,
                   const char* settings);
void T5SP5Ftls_SetPassword(T5SP5FtState* state, const char* password);
// A message that is not a file transfer: its length (copied into buffer); file transfers are
// answered here and give 0.
int T5SP5Ftls_Listen(T5SP5Tls* t, T5SP5FtState* state, uint32_t capacity, uint8_t* buffer, uint16_t* address);
void T5SP5Ftls_Send(T5SP5Tls* t, uint32_t length, const uint8_t* data);
void T5SP5Ftls_DontSend(T5SP5Tls* t);
void T5SP5Ftls_Close(T5SP5Tls* t, T5SP5FtState* state);
uint32_t T5SP5Ftls_Crc(uint32_t crc, const uint8_t* data, uint32_t length);
// CRC of the file's first `length` bytes (all of them when it is shorter); its size out.
uint32_t T5SP5Ftls_FileCrcUpTo(const char* path, uint32_t length, uint32_t* size);
// The file opened for reading at offset; null when it is shorter.
std::FILE* T5SP5Ftls_SeekTo(const char* path, uint32_t offset);

struct T5SP5Ftlm {
    T5SP5Tlm tl;
    char password[9];
    char remote[256];
    char local[256];
    uint16_t address;
    uint8_t command;   // transfer under way: 1 receiving, 2 sending, 0 none
    uint8_t step;
    uint32_t offset;
    uint32_t size;
    uint32_t block;    // bytes of the write block under way
    int result;        // 0 running, 1 done, -1 failed
    uint8_t error;     // the slave's error of a failed transfer, 0 for a link failure
};

int T5SP5Ftlm_Open(T5SP5Ftlm* t, const char* password, uint16_t options, const char* settings, uint32_t timeout,
                   uint16_t retries);
// Starts a transfer between the local path (a host path) and the slave's remote name.
void T5SP5Ftlm_SendFile(T5SP5Ftlm* t, uint16_t address, const char* local, const char* remote);
void T5SP5Ftlm_RcvFile(T5SP5Ftlm* t, uint16_t address, const char* remote, const char* local);
// One step of the transfer: 0 running, 1 done, -1 failed.
int T5SP5Ftlm_GetAnswer(T5SP5Ftlm* t);
void T5SP5Ftlm_Send(T5SP5Ftlm* t, uint16_t address, uint32_t length, const uint8_t* data);
void T5SP5Ftlm_AbortRequest(T5SP5Ftlm* t);
void T5SP5Ftlm_Close(T5SP5Ftlm* t);
