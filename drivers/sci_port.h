// The serial drivers' shared logic. Port 0, port 1, the third UART and the USB device port run
// the same driver; a port's rules give what sets it apart (device, line modes, the order of an
// open's steps, a few behaviours of the gadget).
#pragma once

#include <cstddef>
#include <termios.h>

#include "drivers/sci.h"

// What a line mode asks for once the attributes have been applied.
struct SciLineSetup {
    int select = -1;  // the port's select output: 1 on, 0 off, -1 left alone
};

// In which order an open discards the device's queues and applies the attributes.
enum class SciApply : uint8_t {
    DrainedThenFlush,  // apply once pending output has drained, then discard both queues
    FlushThenAtOnce,   // discard both queues, then apply at once
    FlushThenDrained,  // discard both queues, then apply once pending output has drained
};

struct SciRules {
    const char* device;      // board path
    void (*timer_callback)();
    // Runs before the line mode is built; may be null.
    void (*before_line_mode)(SerialDriverState& s);
    // Line mode 0-5 into the attributes; lines it drives are driven at once.
    void (*line_mode)(SerialDriverState& s, termios& tio, const SerialPortMode& mode, SciLineSetup& setup);
    void (*set_select)(bool on);                 // may be null
    void (*after_open)(SerialDriverState& s);    // after the rings were emptied; may be null
    SciApply apply;
    // The USB gadget: writes go out at once in every protocol, texts go byte by byte, buffer writes
    // pause for the gadget, waits keep their time-out flag per call and know no cancel byte, and
    // every open reports its protocol to SR34.
    bool gadget;
};

extern const SciRules kSci0Rules;
extern const SciRules kSci1Rules;
extern const SciRules kSci2Rules;
extern const SciRules kSci4Rules;

class SciDriver {
public:
    constexpr SciDriver(SerialDriverState& s, const SciRules& r) : s_(s), r_(r) {}

    // Opens the device with the given start mode: 1 when the mode was applied.
    int Attach(const uint8_t* start_mode);
    void Close();

    int Open(const uint8_t* mode);
    uint8_t StatusRx(int clear);
    int CheckRx();
    uint16_t CountRx();
    void FlushRx();
    int GetRx();
    int EmptyTx();
    uint16_t CountTx();
    void FlushTx();
    int PutTx(int byte);
    void PutnTx(const uint8_t* data, uint16_t count);
    uint16_t PutsTx(const char* text);
    int RtuTx();
    void InitWait(uint32_t microseconds, int flag);
    int WaitRx(uint8_t* byte);
    int IoCtl(int code, const int32_t* arg);
    void SetIntrcpt(int on);
    int StuffRx(int byte);
    int DrainTx(uint8_t* out);
    void TimerExpired();

private:
    bool ProtocolChangeAllowed(uint8_t from, uint8_t to) const;
    bool BuildAttributes(const SerialPortMode& mode, termios& tio, SciLineSetup& setup);
    bool Apply(const termios& tio);
    void SetUpRtu(const SerialPortMode& mode);
    void PutTxRing(const uint8_t* data, uint16_t count);
    void WriteDevice(const void* data, size_t count);
    uint8_t Protocol() const { return s_.SerialOpenMode.proto(); }
    uint16_t Waiting();

    SerialDriverState& s_;
    const SciRules& r_;
};

// Slots every port answers alike.
int SciZero(int port);
int SciOne(int port);
void SciIgnore(int port, int value);

// Drives RTS; the simulated board's pseudo-terminals have no modem lines and refuse quietly.
void SciSetRts(int fd, bool on);
// Line modes of a port without line drivers of its own: 1 XON/XOFF, 2 hardware RTS/CTS flow
// control, the others nothing.
void SciFlowLineMode(SerialDriverState& s, termios& tio, const SerialPortMode& mode, SciLineSetup& setup);
// Switches off the FIFOs of the UART whose line-control clear register is at phys.
void SciFifoOff(uint32_t line_ctrl_clear);

// The USB device port's part of Sci_PowerUp.
void Sci4PowerUp();

// Common start of ports 0 and 1: fills the table entry, keeps the port number, opens the device.
int SciUartInit(int port, const VcommDriver& table, SerialDriverState& s, const SciRules& r);

// The table entry of a driver.
template <SerialDriverState& S, const SciRules& R>
constexpr VcommDriver SciTable()
{
    return VcommDriver {
        &S.SerialOpenMode,
        [](int, const uint8_t* mode) { return SciDriver(S, R).Open(mode); },
        SciZero,
        [](int, int clear) { return SciDriver(S, R).StatusRx(clear); },
        [](int) { return SciDriver(S, R).CheckRx(); },
        [](int) { return SciDriver(S, R).CountRx(); },
        [](int) { SciDriver(S, R).FlushRx(); },
        [](int) { return SciDriver(S, R).GetRx(); },
        [](int) { return SciDriver(S, R).EmptyTx(); },
        SciOne,
        [](int) { return SciDriver(S, R).CountTx(); },
        [](int) { SciDriver(S, R).FlushTx(); },
        [](int, int byte) { return SciDriver(S, R).PutTx(byte); },
        [](int, const uint8_t* data, uint16_t count) { SciDriver(S, R).PutnTx(data, count); },
        [](int, const char* text) { return SciDriver(S, R).PutsTx(text); },
        [](int) { return SciDriver(S, R).RtuTx(); },
        SciZero,
        SciIgnore,
        SciZero,
        SciIgnore,
        SciZero,
        SciIgnore,
        [](int, uint32_t us, int flag) { SciDriver(S, R).InitWait(us, flag); },
        [](int, uint8_t* byte) { return SciDriver(S, R).WaitRx(byte); },
        [](int, int code, int32_t* arg) { return SciDriver(S, R).IoCtl(code, arg); },
        [](int on) { SciDriver(S, R).SetIntrcpt(on); },
        [](int byte) { return SciDriver(S, R).StuffRx(byte); },
        [](uint8_t* out) { return SciDriver(S, R).DrainTx(out); },
    };
}
