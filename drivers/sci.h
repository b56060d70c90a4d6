// Serial ports: user ports 0 and 1 behind the driver table, and the USB device port, which the
// programming protocol calls by name.
#pragma once

#include <cstdint>
#include <termios.h>

#include "drivers/rct.h"  // RCT_Init and RctISR, which start-up and the main loop call

// Open mode of a port, 6 bytes, laid out as the callers pass it to Open.
struct SerialPortMode {
    uint8_t baud;       // index 0-9: 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200
    uint8_t parity;     // 0 none, 1 odd, 2 even
    uint8_t data_bits;  // 2 = 7 bits, 3 = 8 bits
    uint8_t stop_bits;  // 0 = 1, 1 = 2
    uint8_t flow;       // flow or line mode 0-5, per port
    uint8_t protocol;   // low nibble protocol, high nibble options

    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    uint8_t proto() const { return protocol & 0x0F; }
    uint8_t options() const { return protocol >> 4; }
};
static_assert(sizeof(SerialPortMode) == 6);

constexpr uint8_t SCI_PROTO_NONE = 0;     // not yet assigned
constexpr uint8_t SCI_PROTO_PROGRAM = 1;  // the programming command protocol
constexpr uint8_t SCI_PROTO_RTU = 3;      // Modbus RTU, framed by the driver

// GetRx's answer when no byte is waiting (callers ask CheckRx first, so they never see it).
constexpr int SCI_NO_BYTE = -1;

// The driver table's entry of a port: slot 0 the driver's current mode (others write its protocol
// nibble in place), then the 27 operations. Slots 25-27 act on their own driver and take no port.
struct VcommDriver {
    SerialPortMode* OpenMode;
    int (*Open)(int port, const uint8_t* mode);      // 1 applied, 0 refused or failed
    int (*Test)(int port);
    uint8_t (*StatusRx)(int port, int clear);
    int (*CheckRx)(int port);                        // 0 nothing, 1 a byte, 255 end of an RTU frame
    uint16_t (*CountRx)(int port);
    void (*FlushRx)(int port);
    int (*GetRx)(int port);                          // the byte, SCI_NO_BYTE when none waits
    int (*EmptyTx)(int port);
    int (*CheckTx)(int port);
    uint16_t (*CountTx)(int port);
    void (*FlushTx)(int port);
    int (*PutTx)(int port, int byte);                // returns the byte
    void (*PutnTx)(int port, const uint8_t* data, uint16_t count);
    uint16_t (*PutsTx)(int port, const char* text);
    int (*RtuTx)(int port);
    int (*GetRts)(int port);
    void (*SetCts)(int port, int value);
    int (*GetDtr)(int port);
    void (*SetDsr)(int port, int value);
    int (*GetDCD)(int port);
    void (*Enable)(int port, int value);
    void (*InitWait)(int port, uint32_t microseconds, int flag);
    int (*WaitRx)(int port, uint8_t* byte);          // 1 a byte, 0 the wait ended, 2 cancelled
    int (*IoCtl)(int port, int code, int32_t* arg);
    void (*SetIntrcpt)(int on);
    int (*StuffRx)(int byte);                        // returns the byte
    int (*DrainTx)(uint8_t* out);                    // 1 a byte was taken, 0 the ring was empty
};
// Ports 0 and 1, and port 2: the cellular option's UART, empty (no operations) until start-up
// installs it on a board that wires it.
constexpr int SCI_PORTS = 3;
extern VcommDriver Vcomm_Drv[SCI_PORTS];
// Each port's table back to its own driver and mode, the cellular UART's empty, as at power-up.
void Sci_PowerUp();

extern const uint8_t rism_mode[6];   // start-up mode of ports 0 and 1 (protocol 0)
extern const uint8_t tvcan_mode[6];  // the programming protocol's mode (protocol 1)
// Allowed protocol changes, row = current protocol, column = requested (0-4).
extern const uint8_t serial_open_check[25];
// 3.5 character times of 10 bits in microseconds by baud index (10-12: 14400, 28800, 10400 baud).
extern const uint32_t cnt_tbl[13];

constexpr uint16_t SCI_RING_SIZE = 2048;  // a ring holds at most 2047 bytes

// What each driver keeps of its own port.
struct SerialDriverState {
    int FileDes = -1;
    int SerialPort = 0;
    SerialPortMode SerialOpenMode = {5, 0, 3, 0, 0, 0x30};
    termios NewTio {};
    uint8_t rx_buf[SCI_RING_SIZE] {};
    uint8_t tx_buf[SCI_RING_SIZE] {};
    uint16_t rx_in = 0, rx_out = 0, tx_in = 0, tx_out = 0;
    uint8_t VirtualCmd = 0;        // intercept mode: the rings stand in for the device
    uint8_t hdRtu = 0;             // software timer handle 1-5, 0 none
    uint8_t timerMode = 0;         // 0 none, 1 inter-character time-out next wait, 2 explicit wait
    uint8_t rtu_index = 0;         // 0 idle, 2 timer running, 1 expired and not yet reported
    uint8_t rtu_check_kernel = 0;  // the kernel reports RTU frame ends
    uint32_t KernelBuild = 0;
    uint8_t passCnt = 0;           // this wait has started its inter-character time-out
    uint8_t SerialStatus = 0;
    uint8_t WaitFlag = 0;          // InitWait's flag, kept for callers that read it back
    // Bytes taken from the device ahead of GetRx in one read, so that a packet costs one system
    // call rather than two per byte. Not in RTU framing, where each byte restarts the gap timer.
    uint8_t ahead[256] {};
    uint16_t ahead_pos = 0, ahead_len = 0;
    uint32_t RxDropped = 0;        // bytes refused by a full receive ring
    uint32_t TxDropped = 0;        // bytes refused by a full transmit ring
};

extern SerialDriverState sci0_state;  // port 0, "/dev/ttySP3"
extern SerialDriverState sci1_state;  // port 1, "/dev/ttySP4"
extern SerialDriverState sci2_state;  // the third UART, "/dev/ttySP0", which start-up never installs
extern SerialDriverState sci4_state;  // the USB device port, "/dev/ttyGS0"
extern int* FileDesForMJ1;            // the third UART's descriptor, published by SCI2_Init
extern int* FileDesForMJ3;            // port 1's descriptor, published by SCI1_Init
extern int* FileDesForUSB;            // the USB device port's descriptor, once it was opened

int SCI0_Init(int port);
int SCI1_Init(int port);
// Fills Vcomm_Drv[port] with the third UART's driver, as SCI0_Init and SCI1_Init do with theirs:
// port 2 on a board whose cellular option is wired to it.
int SCI2_Init(int port);
int SCI4_Init(int port);

// The USB device port's operations: the same arguments and results as the table's slots.
int SCI4_Open(int port, const uint8_t* mode);
int SCI4_Test(int port);
uint8_t SCI4_StatusRx(int port, int clear);
int SCI4_CheckRx(int port);
uint16_t SCI4_CountRx(int port);
void SCI4_FlushRx(int port = 3);
int SCI4_GetRx(int port = 3);
int SCI4_EmptyTx(int port);
int SCI4_CheckTx(int port);
uint16_t SCI4_CountTx(int port);
void SCI4_FlushTx(int port);
int SCI4_PutTx(int port, int byte);
void SCI4_PutnTx(int port, const uint8_t* data, uint16_t count);
uint16_t SCI4_PutsTx(int port, const char* text);
int SCI4_RtuTx(int port);
int SCI4_GetRts(int port);
void SCI4_SetCts(int port, int value);
int SCI4_GetDtr(int port);
void SCI4_SetDsr(int port, int value);
int SCI4_GetDCD(int port);
void SCI4_Enable(int port, int value);
void SCI4_InitWait(int port, uint32_t microseconds, int flag);
int SCI4_WaitRx(int port, uint8_t* byte);
int SCI4_IoCtl(int port, int code, int32_t* arg);
void SCI4_SetIntrcpt(int on);
int SCI4_StuffRx(int byte);
int SCI4_DrainTx(uint8_t* out);

// Closes the USB device port while the gadget is suspended and reopens it when the host is back;
// once per main-loop pass.
void USBPortMon();
// Holds the caller until the 100-us time base has advanced by microseconds / 100 ticks.
void gadget_udelay(uint32_t microseconds);
