// User serial ports 0 and 1 in the hands of the control program: open with its own settings,
// send and receive bytes, serial Modbus master or slave, modem dialogues, and back to the
// programming protocol; the ownership rules between the user program, the downloaded protocol
// drivers and the programming protocol. The ladder instructions call the services with their
// instruction pointer; the IEC blocks call the T5 twins with an argument record.
#pragma once

#include <cstdint>

// Who holds a port: a ladder instruction by the word position of its operands in the program
// (odd keys), an IEC block by the address of its record (even keys); 0 none.
using TalkOwner = uintptr_t;

struct TalkPortRecord {
    TalkOwner open_owner;     // the open instruction (or block record) holding the port
    uint8_t opened;           // the port runs the protocol a user open asked for
    uint8_t open_latch;
    TalkOwner close_owner;
    uint8_t close_latch;
    uint8_t modem_latch[3];   // per kind 0, 1, 2
    uint8_t modem_ready;      // ModemInit has run for this port
    uint8_t modbus_latch[2];  // as master (station 0), as slave
    uint8_t modbus_active;
};

extern TalkPortRecord Talk[2];
extern uint8_t TalkOverride[2];    // a protocol driver (or the dual-port service) holds the port
extern uint8_t TalkModemProtect;   // a modem link of the programming port survived the start

constexpr uint16_t TALK_PROGRESS_IDLE = 0xFFFF;

// No port opened, owned or held by a driver, as at power-up.
void Talk_PowerUp();
// First scan of a run: both records start over (the programming port's modem link may stay).
void TalkInit();
int TalkOpened(int port);
void TalkClosed(int port);
// The port taken for a protocol driver: 1 when granted (port 0 or 1 not already held).
int Talk_Override(int port);
void Talk_Release(int port);

// ---- ladder services ----
//
// Each takes the address of the interpreter's instruction pointer (the word index of the
// instruction's first operand in the running program) and the power flow, reads its own
// operands, leaves the pointer on the word after them and answers the new power flow.

// The operand words ran past the program: the caller stops the program.
constexpr int TALK_BROKEN = -1;
// The modem instruction's kind is none of 0, 1 and 2; the pointer is back on its opcode word.
constexpr int TALK_STOP = 255;

int TalkOpen(uint32_t* ip, uint8_t power);
int TalkClose(uint32_t* ip, uint8_t power);
// mode 0: data in consecutive registers; mode 1: through a register-held image address.
int IEC_TalkSend(uint32_t* ip, uint8_t power, int mode);
int IEC_TalkReceive(uint32_t* ip, uint8_t power, int mode);
// The older four-word forms of send and receive (16-bit references only).
int TalkSend(uint32_t* ip, uint8_t power);
int TalkReceive(uint32_t* ip, uint8_t power);
int TalkModem(uint32_t* ip, uint8_t power);
int TalkModbus(uint32_t* ip, uint8_t power);
int IEC_TalkModbus(uint32_t* ip, uint8_t power);

// ---- IEC block services ----

struct TalkOpenRequest {
    uint16_t port;
    uint8_t mode[6];  // SerialPortMode
};
static_assert(sizeof(TalkOpenRequest) == 8);

// Addresses are 32-bit words of the IEC runtime, high word first.
struct TalkTransfer {
    uint16_t port;
    uint16_t count;
    uint16_t buffer[2];
    uint16_t progress[2];
};
static_assert(sizeof(TalkTransfer) == 12);

struct TalkModemRequest {
    uint16_t port;
    uint16_t kind;
    uint16_t status;  // written by the service
    uint8_t data[2 + 2 + 80];  // as the modem request of the kind (serial/modem.h)
};

struct TalkModbusArgs {
    uint16_t port;
    uint16_t unused1;
    uint16_t station;  // 0 master
    uint16_t unused2;
    uint16_t timeout;  // 100-ms units
    uint16_t unused3;
    uint8_t* command;
    uint8_t* second;   // ModbusBlockRequest or ModbusSlaveMap
    uint8_t* status;
};

// Memory of an IEC address of `bytes` bytes, set by the IEC runtime; null refuses.
extern uint8_t* (*T5TalkAddress)(uint32_t address, uint32_t bytes);

int T5TalkOpen(const TalkOpenRequest* request, int enable);
int T5TalkClose(uint16_t* port, int enable);
int T5TalkSend(const TalkTransfer* transfer, int enable);
int T5TalkReceive(const TalkTransfer* transfer, int enable);
int T5TalkModem(TalkModemRequest* request, int enable);
int T5_TalkModbus(const TalkModbusArgs* args, int enable);
