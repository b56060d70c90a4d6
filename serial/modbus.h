// Serial Modbus RTU and ASCII on the user ports 0 and 1: the frame engine (receive and
// transmit machines, the slave's request processing, the master's requests and answers, the
// Modbus TCP framing of cellular modem socket 0) and the port engine that a user-port
// instruction starts, steps and stops. Every routine that reaches the register image has a twin
// with the prefix T5_ that reaches IEC variable areas instead (one byte per BOOL).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/modbus_pdu.h"

constexpr uint16_t MB_FRAME_MAX = 259;      // station, function, data, CRC
constexpr uint16_t MB_TCP_FRAME_MAX = 264;  // on the port that carries the MBAP header
constexpr uint16_t MB_FRAME_END = 0x8000;   // MOD_RxMachine: the line went quiet (or the socket ran empty)

// Flags of the frame engine.
constexpr uint8_t MB_ASCII = 0x01, MB_MASTER = 0x02, MB_LISTEN_ONLY = 0x04;

// Receive and transmit states: RTU 0..4, ASCII 5..11.
constexpr uint16_t MB_RTU_IDLE = 0, MB_RTU_FUNCTION = 1, MB_RTU_DATA = 2, MB_RTU_DISCARD = 12;
constexpr uint16_t MB_ASCII_IDLE = 5, MB_ASCII_HIGH = 6, MB_ASCII_LOW = 7, MB_ASCII_LF = 11;

// Frame status: the outcome of a master's answer, or a dropped frame.
constexpr uint16_t MB_RSP_OK = 0x0001, MB_BAD_FRAME = 0x0400, MB_WRONG_ANSWER = 0x0800, MB_EXCEPTION_1 = 0x1000;

// Exception codes of the slave (the protocol core's).
constexpr uint8_t MB_ILLEGAL_FUNCTION = mb::ILLEGAL_FUNCTION, MB_ILLEGAL_ADDRESS = mb::ILLEGAL_ADDRESS,
                  MB_ILLEGAL_VALUE = mb::ILLEGAL_VALUE;

// Master request errors.
constexpr uint16_t MB_ERR_STATION = 4, MB_ERR_COUNT = 8, MB_ERR_FUNCTION = 16, MB_ERR_MAPPING = 32;

// The request a ladder master sends, in the register image where its instruction names it.
struct ModbusMasterRequest {
    uint16_t station;     // 0..247
    uint16_t function;
    uint16_t address;     // remote address
    uint16_t count;
    uint16_t local_type;  // local register type code (map_plc_ref)
    uint16_t local_offset;
};
static_assert(sizeof(ModbusMasterRequest) == 12);

// The request of an IEC master block.
struct ModbusBlockRequest {
    uint16_t station;
    uint16_t function;
    uint16_t address;
    uint16_t count;
    uint8_t* data;     // the IEC data area
    uint16_t index;    // first element
    uint16_t width;    // 2: 32-bit elements, else 16-bit; bits are one byte per BOOL
};

// The four areas an IEC slave block serves.
struct ModbusSlaveMap {
    uint8_t* inputs;     // discrete inputs, one byte per BOOL
    uint8_t* coils;      // one byte per BOOL
    uint8_t* input_regs;
    uint8_t* holding_regs;
    uint32_t input_count;
    uint32_t coil_count;
    uint32_t input_reg_count;
    uint32_t holding_reg_count;  // register counts in 16-bit registers: twice the elements of width 2
    uint16_t width;      // register elements: 2 = 32-bit, else 16-bit
    // The extended slave: its user frame, sent when the command word holds its length, and the
    // bytes of the area it comes from (0: no frame).
    uint8_t* frame;
    uint32_t frame_bytes;
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(ModbusBlockRequest) == 16);
#endif

struct ModbusFrameEngine {
    uint8_t unused;
    uint8_t flags;
    uint16_t frame_status;
    uint8_t* local;            // master: the local area the answer goes to
    uint16_t bus_msg_count;    // every request taken by the slave
    uint16_t slave_msg_count;  // every answer sent
    uint16_t bus_err_count;    // every frame dropped for CRC, LRC, size or framing
    uint16_t slave_exc_count;  // every exception answer
    uint16_t no_rsp_count;     // requests dropped in listen-only mode
    uint16_t port;
    uint16_t state;
    uint8_t nibble;            // ASCII: high nibble of the byte being received or sent
    uint8_t lrc;
    uint16_t crc;
    uint16_t one;
    uint16_t length;           // frame bytes without CRC or LRC
    uint16_t index;
    int16_t req_end;           // index of a request's last byte, or a countdown to its byte count
    int16_t rsp_end;
    uint8_t req_complete;
    uint8_t rsp_complete;
    uint8_t frame[MB_TCP_FRAME_MAX];
    uint16_t station;
    uint8_t request[16];       // the master request being served
    // Host bookkeeping beside the frame part: how the master's local area is laid out.
    uint8_t local_bit;         // bit offset of a packed bit area
    uint8_t local_stride;      // bytes from one register to the next (2, or 4 for 32-bit elements)
    uint8_t local_bools;       // bits are one byte per BOOL
};

struct ModbusSetup {
    uint16_t station;      // 1..247 slave (above 246: two-byte addresses), 0 master
    uint16_t timeout;      // 100-ms units, 0 none
    uint8_t* command;      // slave: a user frame of 1..255 bytes to send; master: the trigger word
    uint8_t* second;       // ladder master: ModbusMasterRequest; ladder slave: the user frame;
                           // IEC: ModbusBlockRequest or ModbusSlaveMap
    uint8_t* status;       // status word
    uint8_t trigger_bit;
    uint16_t ext_count;
    uint16_t xlate_count;
    uint8_t* xlate;        // u16 entries: high byte one station, low byte the other
    uint32_t write_lock;   // bit reference, 0 none
    uint32_t unused;
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(ModbusSetup) == 36);
#endif

// Engine states.
constexpr uint8_t MB_SLAVE = 0, MB_MASTER_IDLE = 1, MB_SENT = 2, MB_WAITING = 3, MB_DONE = 4;

struct ModbusPcb {
    ModbusSetup setup;
    ModbusFrameEngine engine;
    uint32_t timer;        // 100-ms units
    uint16_t stamp;        // low 16 bits of the 100-us counter
    uint16_t trigger_mask;
    uint8_t command_latch;
    uint8_t state;
    uint16_t pending;      // 0x200: a receive error was seen
    uint16_t tx_active;    // 0 idle, 1 sending, 255 sent and draining
    uint8_t forward;       // a translated frame waits to be sent again
};

struct ModbusTcpState {
    uint8_t flags;  // bit 0 on, bit 1 master awaiting an answer, bit 2 sending, bits 3-4 port
    uint16_t transaction;
    uint16_t protocol;
};

extern ModbusPcb pcb[2];
extern ModbusTcpState ModbusTCP_St;
extern uint8_t Master_trigg_bit[2];
extern uint8_t sys_active;
extern uint8_t sys_stat;
extern uint16_t sys_diag;
// Handed over by the IEC runtime: its serial link gave the programming port back, and the
// protocol its open block chose.
extern uint8_t t5runtime_modbusinit;
extern uint8_t t5protocol;
// No engine on either user port and nothing handed over by the IEC runtime, as at power-up.
void ModbusPort_PowerUp();

// ---- frame engine ----

void MOD_Init(ModbusFrameEngine* e, int port, uint16_t station, int data_bits);
void MOD_RxMachine(ModbusFrameEngine* e, uint16_t ch);
void MOD_TxMachine(ModbusFrameEngine* e);
void MOD_SendException(ModbusFrameEngine* e, const uint8_t* frame, uint16_t length);
void MOD_ReqProcess(ModbusFrameEngine* e);
void T5_MOD_ReqProcess(ModbusFrameEngine* e);
uint16_t MOD_ReqBuild(ModbusFrameEngine* e, const ModbusMasterRequest* request);
uint16_t T5_MOD_ReqBuild(ModbusFrameEngine* e, const ModbusBlockRequest* request);
void MOD_RspProcess(ModbusFrameEngine* e);
void T5_MOD_RspProcess(ModbusFrameEngine* e);
void ExpectedSize(uint8_t function, int16_t* request_end, int16_t* response_end);
int MOD_TCPInit(int on, int port);

// Packs n BOOL bytes into bits (the last byte's bits beyond n cleared) and back.
void T5_BitMsgLoad(uint8_t* bits, const uint8_t* bools, uint32_t n);
void T5_BitMemLoad(uint8_t* bools, const uint8_t* bits, uint32_t n);

// ---- port engine ----

void ModbusInit(int port, const ModbusSetup* setup);
int ModbusExecute(int port);
void ModbusStop(int port);
void ModbusTickle(int port);
void ModbusScanSAF(ModbusFrameEngine* e);

// Register areas of the slave: the first byte (bit areas: with the bit offset) of n values at
// Modbus address a, or 3 when they leave the area.
struct ModbusArea {
    uint8_t* p;
    uint8_t bit;
};
int map_output_bits(uint32_t a, uint32_t n, ModbusArea* out);
int map_input_bits(uint32_t a, uint32_t n, ModbusArea* out);
int map_output_words(uint32_t a, uint32_t n, ModbusArea* out);
int map_input_words(uint32_t a, uint32_t n, ModbusArea* out);
// The master's local area: 0, 8 (count) or 32 (type, range or access).
int map_plc_ref(uint16_t type, uint16_t offset, uint16_t count, int access, ModbusArea* out);

int get_input_words(uint8_t* wire, const uint8_t* registers, uint32_t n);
int put_output_words(const uint8_t* wire, uint8_t* registers, uint32_t n);
int put_output_bits(const uint8_t* src, uint8_t* dest, uint32_t n);
int get_input_bits(const uint8_t** out, const uint8_t* p, uint32_t n);
uint16_t net_in_swap(const uint8_t* p);
void net_out_swap(uint8_t* p, uint16_t v);
