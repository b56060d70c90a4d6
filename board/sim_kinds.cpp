// The modules of the simulated set, each answering on the bus as the module would: its
// identification device, expanders, converters, DACs and EEPROMs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <type_traits>

#include "board/board_gpio.h"
#include "board/sim_module.h"

namespace sim {
namespace {

// ---- shared pieces ----

std::string Hex2(uint32_t v, int digits = 2)
{
    // Prints zero-padded uppercase hex with a 0x prefix. Hex2(5) gives "0x05" and Hex2(0xAB, 4)
    // gives "0x00AB". digits only sets a minimum, so larger values print in full.
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, v);
    return b;
}

int32_t Clamp(double v, int32_t lo, int32_t hi)
{
    // !(v > lo) is also true for NaN, so NaN clamps to lo. Values strictly inside the range round
    // half away from zero: Clamp(-3.5, -10, 10) gives -4.
    if (!(v > lo))
        return lo;
    if (v > hi)
        return hi;
    return static_cast<int32_t>(std::lround(v));
}

std::string EepromFile(int slot, uint8_t address)
{
    char b[48];
    // One file per slot and bus address. Slot 1, address 0xA4 gives /sim/eeprom-slot1-A4.bin, so
    // equal addresses in different slots get different files.
    std::snprintf(b, sizeof b, "/sim/eeprom-slot%d-%02X.bin", slot, address);
    return b;
}

// An EEPROM as it leaves the factory: the calibration block, or erased with option "blank".
std::vector<uint8_t> Factory(const Module& m, const uint16_t a[16], const int16_t b[16] = nullptr)
{
    // Stands in for b when the caller gives no second table. The "blank" option returns an empty
    // vector as the factory contents.
    static const int16_t kZero[16] = {};
    if (m.options.count("blank"))
        return {};
    return CalibrationBlock(a, b ? b : kZero);
}

// The write-protect line of the own boards (bank 0 pin 17): writes land while it is low.
bool BoardLineReleased() { return !(PinRegister(BOARD_DOUT0) & (1u << 17)); }

// The base board's 4-channel DAC on shift chain 1: bits 14-15 channel, bit 12 load, bits 0-11
// the value (bit 15 also selects the range of the two-channel form).
struct ChainDac {
    uint16_t value[4] = {};
    bool range[2] = {};
    void Take(uint32_t word, bool two_channel)
    {
        // Worked example: word 0x9ABC in the four-channel form gives channel (0x9ABC >> 14) & 3 =
        // 2 and value 0xABC. In the two-channel form only bit 14 picks the channel (0), and bit 15
        // sets range[0]. Bit 12 is not looked at here.
        const int channel = two_channel ? (word >> 14) & 1 : (word >> 14) & 3;
        if (two_channel)
            range[channel] = (word & 0x8000) != 0;
        // The change is flagged before the store so that the comparison still sees the old value.
        if (value[channel] != (word & 0xFFF))
            MarkOutputsChanged();
        value[channel] = word & 0xFFF;
    }
};

// Expander-like board controller at 0x40 of the analog I/O boards: a one-byte command 0x20 + n
// makes the next two-byte read return channel n's conversion, low byte first; other transfers
// are the expander's.
struct BoardController {
    Expander port;
    // Channel selected by the last conversion command, or -1 when none is pending.
    int pending = -1;

    Ack Transfer(bool read, uint8_t* data, uint32_t count, const uint8_t pins[2], int channels,
                 const std::function<uint16_t(int)>& raw)
    {
        // With channels = 4, command bytes 0x20-0x23 are accepted, so 0x22 sets pending to 2. With
        // channels = 0 the range is empty and every byte falls through to the expander.
        if (!read && count == 1 && data[0] >= 0x20 && data[0] < 0x20 + channels) {
            pending = data[0] - 0x20;
            return Ack::Ack;
        }
        if (read && pending >= 0) {
            const uint16_t v = raw(pending);
            // A conversion of 0x1234 read as three bytes gives 0x34, 0x12, 0x00.
            for (uint32_t i = 0; i < count; ++i)
                data[i] = i == 0 ? static_cast<uint8_t>(v) : i == 1 ? static_cast<uint8_t>(v >> 8) : 0;
            pending = -1;
            return Ack::Ack;
        }
        // Any other transfer drops the pending channel, so the read has to come straight after its
        // command.
        pending = -1;
        const Ack a = port.Transfer(read, data, count, pins);
        if (port.changed)
            MarkOutputsChanged();
        return a;
    }
};

// A latching relay with an on coil and an off coil.
struct Relay {
    bool on = false;
    void Coils(bool on_coil, bool off_coil)
    {
        // The on coil wins when both coils are energised. With neither coil energised the relay
        // keeps its state.
        const bool next = on_coil ? true : off_coil ? false : on;
        if (next != on) {
            on = next;
            MarkOutputsChanged();
        }
    }
};

void Bits(OutputList& out, const char* prefix, int first, uint32_t bits, int count)
{
    // Names the outputs from first upward, one per bit. Bits(out, "Q", 9, 0x05, 3) gives Q9=1,
    // Q10=0, Q11=1.
    for (int k = 0; k < count; ++k)
        out.emplace_back(prefix + std::to_string(first + k), (bits >> k) & 1 ? "1" : "0");
}

// ---- row-4 converter, cold-junction sensor ----

// Converter with ready bit at 0x9C: a one-byte configuration (bit 7 start, bits 5-6 channel,
// bit 4 continuous, bits 2-3 speed, bits 0-1 gain 1-8) starts conversions; a three-byte read
// gives the signed result high byte first and the configuration with bit 7 clear once a new
// result is there. Results count 62.5 µV / gain at the converter.
class Converter {
public:
    explicit Converter(std::function<double(int channel, int gain)> input) : input_(std::move(input)) {}

    Ack Transfer(bool read, uint8_t* data, uint32_t count)
    {
        const double now = Seconds();
        if (!read) {
            if (count >= 1) {
                // A write of at least one byte replaces the configuration and restarts timing.
                // Conversions run if the start bit or the continuous bit is set.
                config_ = data[0];
                started_ = now;
                running_ = (config_ & 0x80) || (config_ & 0x10);
            }
            return Ack::Ack;
        }
        bool fresh = false;
        // A result appears only after a full period. In continuous mode started_ moves forward by
        // whole periods so that the phase is kept. Example: period 0.0167 and 0.05 s elapsed gives
        // floor(2.99) = 2 periods, so started_ advances 0.0334 s. In single mode running_ is
        // cleared.
        if (running_ && now - started_ >= Period()) {
            // The channel comes from bits 5-6 and the gain is 1 << bits 0-1 (1, 2, 4 or 8). The
            // input in counts saturates at the int16 range.
            result_ = static_cast<int16_t>(Clamp(input_((config_ >> 5) & 3, 1 << (config_ & 3)), -32768, 32767));
            fresh = true;
            if (config_ & 0x10)
                started_ += std::floor((now - started_) / Period()) * Period();
            else
                running_ = false;
        }
        // Result -2 with configuration 0x9C reads 0xFF 0xFE 0x1C when fresh. Until the next result
        // the third byte reads 0x9C.
        const uint8_t reply[3] = {static_cast<uint8_t>(static_cast<uint16_t>(result_) >> 8),
                                  static_cast<uint8_t>(result_), static_cast<uint8_t>((config_ & 0x7F) | (fresh ? 0 : 0x80))};
        for (uint32_t i = 0; i < count; ++i)
            data[i] = i < 3 ? reply[i] : 0;
        return Ack::Ack;
    }

private:
    double Period() const
    {
        static const double kPeriod[4] = {0.0042, 0.0167, 0.0667, 0.0667};
        // Bits 2-3 index the table, and the last two settings share one period.
        return kPeriod[(config_ >> 2) & 3];
    }
    std::function<double(int, int)> input_;
    uint8_t config_ = 0;
    double started_ = 0;
    bool running_ = false;
    int16_t result_ = 0;
};

// Temperature sensor: the 13-bit kind at 0x96 (temperature register at power-up), or the 12-bit
// kind at 0x9E that must be set to 12 bits and pointed at its temperature register first.
class TempSensor {
public:
    TempSensor(bool twelve_bit) : twelve_bit_(twelve_bit) {}
    uint8_t address() const { return twelve_bit_ ? 0x9E : 0x96; }

    Ack Transfer(bool read, uint8_t* data, uint32_t count, double celsius)
    {
        if (!read) {
            // The first byte sets the register pointer (low two bits). A second byte is taken as
            // configuration only when the pointer is 1.
            if (count >= 1)
                pointer_ = data[0] & 3;
            if (count >= 2 && pointer_ == 1)
                config_ = data[1];
            return Ack::Ack;
        }
        uint16_t v = 0;
        if (pointer_ == 0) {
            // Worked example at 25.3 °C: 404.8 rounds to 405 (0x195). The 13-bit kind returns
            // 0x0CA8. The 12-bit kind returns 0x1950 once configured with 0x60, and 0x1900 with
            // any other configuration.
            const auto sixteenths = static_cast<uint16_t>(Clamp(celsius * 16, -4096, 4095));
            if (!twelve_bit_)
                v = static_cast<uint16_t>(sixteenths << 3);
            else  // half-degree steps until it is set to 12 bits
                v = static_cast<uint16_t>(sixteenths << 4) & (config_ == 0x60 ? 0xFFF0 : 0xFF80);
        } else if (pointer_ == 1) {
            // Pointer 1 returns the configuration in the high byte. Pointers 2 and 3 read zero.
            v = static_cast<uint16_t>(config_ << 8);
        }
        for (uint32_t i = 0; i < count; ++i)
            data[i] = i == 0 ? static_cast<uint8_t>(v >> 8) : i == 1 ? static_cast<uint8_t>(v) : 0;
        return Ack::Ack;
    }

private:
    bool twelve_bit_;
    uint8_t pointer_ = 0;
    uint8_t config_ = 0;
};

// ---- slot-0 I/O modules with counters and pulse outputs (rows 1-4) ----

constexpr double kTcFrontEnd = 16 * 32768.0 / 31426;  // thermocouple amplifier, as calibrated
constexpr double kRtdCountsPerOhm = 64 / 2.0008 * 65536.0 / 30695;
constexpr double kRtdOffsetOhm = 0.04;
constexpr double kShuntCounts = 0.025 / 62.5e-6 * 32768.0 / 32783;  // counts per mA, 25-ohm shunt

class IoModule : public Module {
public:
    IoModule(int slot, std::string name, uint16_t id, int row)
        : Module(slot, std::move(name), id), row_(row), ee_address_(static_cast<uint8_t>(id >> 8))
    {
        // Only x42_ is set to width 1. x40_ and x44_ keep the Expander default.
        x42_.width = 1;
    }

    void PinsChanged() override
    {
        // The EEPROM and the temperature sensor are built on the first call only. I2c uses both
        // without a null check, so PinsChanged has to have run before any bus transfer. The
        // "tmp275" option picks the 12-bit sensor at 0x9E.
        if (!eeprom_) {
            static const uint16_t kRow0to3[16] = {0x2243, 0x339D, 0x2243, 0x339D, 0x2243, 0x339D, 0x2243, 0x339D};
            static const uint16_t kRow4[16] = {0x993A, 0x800F, 0x995C, 0x77E7, 0x7AC2, 0x8021, 0x7F4A, 0,
                                               0x993A, 0x800F, 0x995C, 0x77E7, 0x7AC2, 0x8021, 0x7F4A, 0};
            eeprom_ = std::make_unique<Eeprom>(EepromFile(slot(), ee_address_), 256, 1,
                                               Factory(*this, row_ == 4 ? kRow4 : kRow0to3));
            sensor_ = std::make_unique<TempSensor>(options.count("tmp275") != 0);
        }
    }

    Ack I2c(uint8_t address, bool read, uint8_t* data, uint32_t count) override
    {
        if (address == ee_address_)
            return eeprom_->Transfer(read, data, count, WriteReleased());
        if (address == 0x40) {
            // First byte: inputs I1-I8. Second byte: outputs, and bit 1 the line I32 pulls low.
            const uint8_t pins[2] = {InputByte(1), static_cast<uint8_t>(In("I32") ? 0xFD : 0xFF)};
            // Conversion channels: 4 for row 1, 0 for row 4 (every transfer goes to the expander),
            // 2 otherwise. Raw AI inputs are clamped to 0-65535.
            return x40_.Transfer(read, data, count, pins, row_ == 1 ? 4 : row_ == 4 ? 0 : 2,
                                 [this](int ch) { return static_cast<uint16_t>(Clamp(In("AI" + std::to_string(ch + 1)), 0, 65535)); });
        }
        // The expander at 0x42 answers only on rows 2-4, and the one at 0x44 only on rows 2 and 3.
        if (address == 0x42 && row_ >= 2)
            return Latch(x42_, read, data, count, nullptr);
        if (address == 0x44 && (row_ == 2 || row_ == 3)) {
            // Row 3 feeds InputByte(13) on the first byte and the low nibble of InputByte(21) on
            // the second, with the top nibble high. Row 2 reads all pins high.
            const uint8_t pins[2] = {row_ == 3 ? static_cast<uint8_t>(InputByte(13) << 0) : uint8_t(0xFF),
                                     static_cast<uint8_t>(row_ == 3 ? 0xF0 | (InputByte(21) & 0x0F) : 0xFF)};
            return Latch(x44_, read, data, count, pins);
        }
        // Past this point only row 4 answers: converter, temperature sensor and DACs.
        if (row_ != 4)
            return Ack::Absent;
        if (address == 0x9C)
            return converter_.Transfer(read, data, count);
        if (address == sensor_->address())
            return sensor_->Transfer(read, data, count, In("CJ", 25));
        if ((address == 0x98 || address == 0x9A) && !read) {
            if (count >= 2) {
                // A 12-bit DAC value from the low nibble of the first byte and the whole second
                // byte: 0x1A 0xBC stores 0xABC. 0x98 feeds AQ1 and 0x9A feeds AQ2. Reads and short
                // writes are acknowledged without effect.
                const uint16_t v = static_cast<uint16_t>((data[0] & 0x0F) << 8 | data[1]);
                uint16_t& out = dac_[address == 0x9A];
                if (out != v)
                    MarkOutputsChanged();
                out = v;
            }
            return Ack::Ack;
        }
        return Ack::Absent;
    }

    void Outputs(OutputList& out) const override
    {
        Module::Outputs(out);
        // Latched output bits are inverted, so a low bit reports "1".
        const uint8_t second = x40_.port.latch[1];
        if (row_ == 1) {
            Bits(out, "Q", 1, static_cast<uint8_t>(~second), 7);
        } else {
            // Rows 2-4 skip Q2, because bit 1 of the second byte is the line I32 drives.
            out.emplace_back("Q1", second & 1 ? "0" : "1");
            Bits(out, "Q", 3, static_cast<uint8_t>(~second >> 2), 6);
            // Row 4 stops at Q15, because bit 7 of x42_ is its write release.
            Bits(out, "Q", 9, static_cast<uint8_t>(~x42_.latch[0]), row_ == 4 ? 7 : 8);
        }
        out.emplace_back("WP", WriteReleased() ? "0" : "1");
        if (row_ == 4) {
            out.emplace_back("AQ1", std::to_string(dac_[0]));
            out.emplace_back("AQ2", std::to_string(dac_[1]));
        }
    }

private:
    // With no pins given, every input pin reads high.
    Ack Latch(Expander& x, bool read, uint8_t* data, uint32_t count, const uint8_t* pins)
    {
        static const uint8_t kHigh[2] = {0xFF, 0xFF};
        const Ack a = x.Transfer(read, data, count, pins ? pins : kHigh);
        if (x.changed)
            MarkOutputsChanged();
        return a;
    }

    bool WriteReleased() const
    {
        // A low bit releases writes. The bit lives on a different expander for row 1, for row 4
        // and for rows 2-3.
        switch (row_) {
        case 1: return !(x40_.port.latch[1] & 0x80);
        case 4: return !(x42_.latch[0] & 0x80);
        default: return !(x44_.latch[1] & 0x80);
        }
    }

    // Row 4's two channels: counts, or the front end's input in mV (thermocouple), ohm (RTD), mA
    // (25-ohm shunt) or V (at the converter).
    double Channel(int channel, int gain) const
    {
        auto it = inputs_.find("AI" + std::to_string(channel + 1));
        // A missing input reads 0 counts.
        if (it == inputs_.end())
            return 0;
        const Value& v = it->second;
        // For volts, 0.1 V at gain 2 gives 0.1 / 62.5e-6 × 2 = 3200 counts. Any unit not handled
        // here passes the number through as counts.
        if (v.unit == "mV")
            return v.number * 1000 * kTcFrontEnd * gain / 62.5;
        if (v.unit == "ohm")
            return (v.number + kRtdOffsetOhm) * kRtdCountsPerOhm * gain;
        if (v.unit == "mA")
            return v.number * kShuntCounts * gain;
        if (v.unit == "V")
            return v.number / 62.5e-6 * gain;
        return v.number;
    }

    int row_;
    uint8_t ee_address_;
    std::unique_ptr<Eeprom> eeprom_;
    std::unique_ptr<TempSensor> sensor_;
    BoardController x40_;
    Expander x42_, x44_;
    // The lambda captures this, so the converter reads this module's inputs through Channel.
    Converter converter_ {[this](int ch, int gain) { return Channel(ch, gain); }};
    uint16_t dac_[2] = {};
};

// ---- slot-0 analog module with protection inputs (row 7) ----

class ProtectionModule : public Module {
public:
    using Module::Module;

    void PinsChanged() override
    {
        if (!eeprom_) {
            // Calibrated at the factory: the four protection inputs and the fifth input.
            static const uint16_t kA[16] = {0x2243, 0x2243, 0x2243, 0x2243, 0x2243};
            // Built once, on the first call. The 0xAA EEPROM becomes writable while bit 0 of the
            // second latched byte is low.
            eeprom_ = std::make_unique<Eeprom>(EepromFile(slot(), 0xAA), 256, 1, Factory(*this, kA));
        }
    }

    Ack I2c(uint8_t address, bool read, uint8_t* data, uint32_t count) override
    {
        if (address == 0xAA)
            return eeprom_->Transfer(read, data, count, !(x4c_.latch[1] & 1));
        if (address != 0x4C)
            return Ack::Absent;
        // First byte: I1-I4 on bits 0-3, outputs on 4-7. Second byte: identity straps 0x7F;
        // bit 0 the EEPROM's protection, bit 1 the fifth input's selection.
        const uint8_t pins[2] = {static_cast<uint8_t>(0xF0 | (InputByte(1) & 0x0F)), 0x7F};
        const Ack a = x4c_.Transfer(read, data, count, pins);
        if (x4c_.changed)
            MarkOutputsChanged();
        return a;
    }

    bool Lradc(uint32_t* value) override
    {
        // DOUT4 bits 9-11 pick AI1-AI8. A value of 4 reads AI5. The result is clamped to 12 bits
        // and the call always returns true.
        const int mux = (PinRegister(BOARD_DOUT4) >> 9) & 7;
        *value = static_cast<uint32_t>(Clamp(In("AI" + std::to_string(mux + 1)), 0, 4095));
        return true;
    }

    void Outputs(OutputList& out) const override
    {
        Module::Outputs(out);
        // Q1-Q4 come from the inverted bits 4-7 of the first byte. AI5SEL reports "1" while bit 1
        // of the second byte is low.
        Bits(out, "Q", 1, static_cast<uint8_t>(~x4c_.latch[0] >> 4), 4);
        out.emplace_back("WP", x4c_.latch[1] & 1 ? "1" : "0");
        out.emplace_back("AI5SEL", x4c_.latch[1] & 2 ? "0" : "1");
    }

private:
    std::unique_ptr<Eeprom> eeprom_;
    Expander x4c_;
};

// ---- the controller's own I/O boards (rows 21-25) ----

class OwnBoard : public Module {
public:
    OwnBoard(int slot, std::string name, uint16_t id, int form) : Module(slot, std::move(name), id), form_(form) {}

    void PinsChanged() override
    {
        // Only forms A, C and E carry an EEPROM at 0xAC. For B and D, eeprom_ stays null and
        // address 0xAC reads as absent.
        if (!eeprom_ && (form_ == 'A' || form_ == 'C' || form_ == 'E')) {
            static const uint16_t kAC[16] = {0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF,
                                             0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF};
            static const uint16_t kE[16] = {0x8084, 0x83A4, 0x8084, 0x83A4, 0x8084, 0x83A4, 0x8084, 0x84D0,
                                            0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF};
            eeprom_ = std::make_unique<Eeprom>(EepromFile(slot(), 0xAC), 256, 1, Factory(*this, form_ == 'E' ? kE : kAC));
        }
        if (form_ == 'B') {
            // Out of reset (bit 2 back high) the board gets ready unless it is faulted.
            const bool reset = !(x4c_.latch[0] & 0x04);
            if (reset)
                ready_ = false;
            else if (!faults.count("not-ready"))
                ready_ = true;
        }
    }

    Ack I2c(uint8_t address, bool read, uint8_t* data, uint32_t count) override
    {
        if (address == 0xAC && eeprom_)
            return eeprom_->Transfer(read, data, count, BoardLineReleased());
        if (address == 0x4C)
            return Port4C(read, data, count);
        if (address != 0x40)
            return Ack::Absent;
        switch (form_) {
        case 'A': {
            // I16 active pulls bit 7 of the second byte low. Form A offers 8 conversion channels.
            const uint8_t pins[2] = {InputByte(1), static_cast<uint8_t>(In("I16") ? 0x7F : 0xFF)};
            return x40_.Transfer(read, data, count, pins, 8, [this](int ch) { return RawIn(ch); });
        }
        case 'B': return BoardCommand(read, data, count);
        case 'C': return Ack::Absent;
        default: {
            static const uint8_t kHigh[2] = {0xFF, 0xFF};
            // Forms D and E: a plain expander. Bits 3 and 4 of the second byte drive relay 0's on
            // and off coils while high, and any latch change rewrites the outputs.
            const Ack a = x40_.port.Transfer(read, data, count, kHigh);
            if (x40_.port.changed) {
                const uint8_t coils = x40_.port.latch[1];
                relay_[0].Coils(coils & 0x08, coils & 0x10);
                MarkOutputsChanged();
            }
            return a;
        }
        }
    }

    bool Chain(int chain, uint32_t image, uint16_t*) override
    {
        // Only chain 1 on forms A, C and E feeds the DAC, and form E decodes the two-channel
        // layout. The call always returns false.
        if (chain != 1 || !(form_ == 'A' || form_ == 'C' || form_ == 'E'))
            return false;
        dac_.Take(image, form_ == 'E');
        return false;
    }

    bool Lradc(uint32_t* value) override
    {
        if (form_ == 'C') {
            *value = static_cast<uint32_t>(Clamp(In("AI1"), 0, 4095));
            return true;
        }
        if (form_ != 'E')
            return false;
        // Bit 9 enables the multiplexer; bits 10-11 pick 3 = AI1, 2 = AI2, 1 = AI3, 0 = AI4.
        const uint32_t dout = PinRegister(BOARD_DOUT4);
        // Example: bit 9 set with bits 10-11 = 1 gives input 3, so AI3 is read. With bit 9 clear
        // the value is 0, yet the call still returns true.
        const int input = (dout & 0x200) ? 4 - static_cast<int>((dout >> 10) & 3) : 0;
        *value = input ? static_cast<uint32_t>(Clamp(In("AI" + std::to_string(input)), 0, 4095)) : 0;
        return true;
    }

    void Outputs(OutputList& out) const override
    {
        Module::Outputs(out);
        switch (form_) {
        case 'A':
            // Form A: Q1-Q4 from the inverted low nibble of the second byte. INVERT shows bit 6 as
            // it is latched.
            Bits(out, "Q", 1, static_cast<uint8_t>(~x40_.port.latch[1]), 4);
            out.emplace_back("INVERT", x40_.port.latch[1] & 0x40 ? "1" : "0");
            break;
        case 'B':
            Bits(out, "Q", 1, outputs_, 16);
            for (int ch = 0; ch < 4; ++ch)
                out.emplace_back("AQ" + std::to_string(ch + 1), std::to_string(aq_[ch]));
            for (int ch = 0; ch < 6; ++ch)
                out.emplace_back("CH" + std::to_string(ch + 1), std::to_string(code_[ch]) + " gain " + std::to_string(gain_[ch]));
            for (int r = 0; r < 4; ++r)
                out.emplace_back("RANGE" + std::to_string(r + 1), std::to_string(range_[r]));
            out.emplace_back("ENABLE", Hex2(enable_[0]) + " " + Hex2(enable_[1]));
            out.emplace_back("OPTIONS", Hex2(options_));
            out.emplace_back("READY", ready_ ? "1" : "0");
            break;
        case 'C':
            // Form C drives Q1-Q4 from the low nibble of the identification expander's second
            // byte.
            Bits(out, "Q", 1, static_cast<uint8_t>(~x4c_.latch[1]), 4);
            break;
        default:
            Bits(out, "Q", 1, static_cast<uint8_t>(~x40_.port.latch[0]), 8);
            if (form_ == 'D')
                Bits(out, "Q", 9, static_cast<uint8_t>(~x40_.port.latch[1]), 2);
            out.emplace_back("INVERT", x40_.port.latch[1] & 0x40 ? "1" : "0");
            break;
        }
        if (form_ == 'A' || form_ == 'C' || form_ == 'E') {
            // Form E has two DAC channels; forms A and C have four.
            for (int ch = 0; ch < (form_ == 'E' ? 2 : 4); ++ch)
                out.emplace_back("AQ" + std::to_string(ch + 1), std::to_string(dac_.value[ch]));
            out.emplace_back("WP", BoardLineReleased() ? "0" : "1");
        }
        if (form_ == 'E') {
            out.emplace_back("AQ1RANGE", dac_.range[0] ? "V" : "mA");
            out.emplace_back("AQ2RANGE", dac_.range[1] ? "V" : "mA");
            // AIRANGE is bits 1-4 of the identification expander's second byte, shown as one hex
            // digit.
            out.emplace_back("AIRANGE", Hex2((x4c_.latch[1] >> 1) & 0x0F, 1));
        }
        if (form_ == 'C' || form_ == 'D' || form_ == 'E')
            out.emplace_back("TERM1", relay_[0].on ? "1" : "0");
        if (form_ == 'C')
            out.emplace_back("TERM2", relay_[1].on ? "1" : "0");
    }

private:
    uint16_t RawIn(int ch) const { return static_cast<uint16_t>(Clamp(In("AI" + std::to_string(ch + 1)), 0, 65535)); }

    // The identification expander; its second byte carries the straps 0x?F of the board's id.
    Ack Port4C(bool read, uint8_t* data, uint32_t count)
    {
        // The straps are the id's high byte: 0xDF0E gives 0xDF.
        const uint8_t straps = static_cast<uint8_t>(id() >> 8);
        uint8_t pins[2] = {0xFF, straps};
        switch (form_) {
        case 'B':
            // Bit 4: the board pulls it low once it is ready.
            pins[0] = static_cast<uint8_t>(ready_ ? 0xEF : 0xFF);
            break;
        case 'C':
            // I1 and I2 pull bits 0 and 1 low; bits 0-4 of the straps are high, so the second
            // byte's low nibble serves as outputs.
            pins[0] = static_cast<uint8_t>(0xFC | (~InputByte(1) & 3));
            break;
        case 'D':
        case 'E':
            // Bit 0 of the first byte high shows the straps on the second byte; low, the inputs
            // (I8 on bit 0, I9-I14 on bits 1-6 for form D).
            pins[0] = static_cast<uint8_t>(InputByte(1) << 1 | 1);
            if (!(x4c_.latch[0] & 1))
                pins[1] = static_cast<uint8_t>((In("I8") ? 1 : 0) | (form_ == 'D' ? (InputByte(9) & 0x3F) << 1 | 0x80 : 0xFE));
            break;
        default:
            break;
        }
        const Ack a = x4c_.Transfer(read, data, count, pins);
        if (x4c_.changed) {
            if (form_ == 'C') {
                // Form C coils are active low on the first byte: bits 6 and 7 switch relay 0 on
                // and off, and bits 4 and 5 switch relay 1.
                const uint8_t c = static_cast<uint8_t>(~x4c_.latch[0]);
                relay_[0].Coils(c & 0x40, c & 0x80);
                relay_[1].Coils(c & 0x10, c & 0x20);
            }
            PinsChanged();
            MarkOutputsChanged();
        }
        return a;
    }

    // The form-B board controller: commands with their data, and reads that answer the last one.
    Ack BoardCommand(bool read, uint8_t* data, uint32_t count)
    {
        // Bit 2 of the first latched byte low holds the board in reset, so every transfer is
        // refused.
        if (!(x4c_.latch[0] & 0x04))
            return Ack::Nak;  // held in reset
        if (read) {
            // A read returns the last answer low byte first, then zeros. It does not clear the
            // answer.
            for (uint32_t i = 0; i < count; ++i)
                data[i] = i < 2 ? answer_[i] : 0;
            return Ack::Ack;
        }
        if (count == 0)
            return Ack::Ack;
        const uint8_t cmd = data[0];
        auto word = [&](uint16_t v) {
            answer_[0] = static_cast<uint8_t>(v);
            answer_[1] = static_cast<uint8_t>(v >> 8);
        };
        // Missing data bytes read as 0, though most commands check count before using them.
        const uint8_t d1 = count > 1 ? data[1] : 0, d2 = count > 2 ? data[2] : 0;
        // What the board was told shows in the outputs file; only a change rewrites it.
        auto set = [](auto& field, auto value) {
            if (field != value)
                MarkOutputsChanged();
            // The cast narrows int results such as d1 | d2 << 8 to the field's type.
            field = static_cast<std::remove_reference_t<decltype(field)>>(value);
        };
        // A command with too few data bytes falls through every branch and is refused. Example:
        // {0x31, 0x34, 0x12} sets AQ2 to 0x1234.
        if (cmd == 0x00 && count >= 2) {
            set(options_, d1);
        } else if (cmd == 0x01 && count >= 3) {
            set(enable_[0], d1);
            set(enable_[1], d2);
        } else if (cmd >= 0x02 && cmd <= 0x07 && count >= 3) {
            set(code_[cmd - 2], d1);
            set(gain_[cmd - 2], d2);
        } else if (cmd >= 0x08 && cmd <= 0x0B && count >= 2) {
            set(range_[cmd - 8], d1);
        } else if (cmd == 0x10) {
            word(0x2201);  // board identity: hardware 0x22, firmware 1
        } else if (cmd >= 0x12 && cmd <= 0x1A) {
            // Commands 0x12-0x1A read DIAG2-DIAG10, so 0x15 reads DIAG5.
            word(static_cast<uint16_t>(Clamp(In("DIAG" + std::to_string(cmd - 0x10)), 0, 65535)));
        } else if (cmd >= 0x20 && cmd <= 0x25) {
            // Commands 0x20-0x25 answer the raw AI1-AI6.
            word(RawIn(cmd - 0x20));
        } else if (cmd >= 0x30 && cmd <= 0x33 && count >= 3) {
            set(aq_[cmd - 0x30], d1 | d2 << 8);
        } else if (cmd == 0x40 && count >= 3) {
            set(outputs_, d1 | d2 << 8);
        } else if (cmd == 0x40) {
            // 0x40 without data bytes reports inputs I1-I8 and I9-I16 instead of setting outputs.
            answer_[0] = InputByte(1);
            answer_[1] = InputByte(9);
        } else {
            return Ack::Nak;
        }
        return Ack::Ack;
    }

    int form_;
    std::unique_ptr<Eeprom> eeprom_;
    Expander x4c_;
    BoardController x40_;
    ChainDac dac_;
    Relay relay_[2];
    bool ready_ = true;
    uint8_t answer_[2] = {};
    uint8_t code_[6] = {}, gain_[6] = {}, range_[4] = {}, enable_[2] = {}, options_ = 0;
    uint16_t aq_[4] = {};
    uint16_t outputs_ = 0;
};

// ---- three-phase power meters (rows 16, 17): an I2C-to-SPI bridge and the metering IC ----

class Meter : public Module {
public:
    // The bridge answers at the id's high byte: 0x500F gives 0x50.
    Meter(int slot, std::string name, uint16_t id) : Module(slot, std::move(name), id), bridge_(static_cast<uint8_t>(id >> 8)) {}

    void PinsChanged() override
    {
        if (!eeprom_) {
            static const uint16_t kZero[16] = {};
            eeprom_ = std::make_unique<Eeprom>(EepromFile(slot(), 0xAA), 256, 1, Factory(*this, kZero));
        }
    }

    Ack I2c(uint8_t address, bool read, uint8_t* data, uint32_t count) override
    {
        if (address == 0xAA)
            return eeprom_->Transfer(read, data, count, true);
        if (address != bridge_)
            return Ack::Absent;
        // An empty transfer is acknowledged before the fault check. The "bridge" fault refuses
        // only transfers that carry data.
        if (count == 0)
            return Ack::Ack;
        if (faults.count("bridge"))
            return Ack::Nak;
        if (read) {
            for (uint32_t i = 0; i < count; ++i)
                data[i] = i == 0 ? 0x00 : i - 1 < answer_.size() ? answer_[i - 1] : 0;
            return Ack::Ack;
        }
        if (data[0] == 0xF0) {
            bridge_config_ = count > 1 ? data[1] : 0;
            return Ack::Ack;
        }
        if (data[0] != 0x01 || count < 2)
            return Ack::Nak;
        // After 0x01, bit 7 of the next byte marks a register write and the low 7 bits name the
        // register.
        const uint8_t reg = data[1] & 0x7F;
        const uint32_t n = count - 2;
        if (data[1] & 0x80) {
            uint32_t v = 0;
            // Up to four data bytes are packed high first: {0x01, 0x85, 0x12, 0x34} stores 0x1234
            // in register 5.
            for (uint32_t i = 0; i < n && i < 4; ++i)
                v = v << 8 | data[2 + i];
            if (written_[reg] != v || !written_.count(reg))
                MarkOutputsChanged();
            written_[reg] = v;
            return Ack::Ack;
        }
        const uint32_t v = Register(reg);
        answer_.assign(n, 0);
        // A register read fills n = count - 2 bytes, high first, taken from the value's low end.
        // 0x123456 with n = 3 gives 12 34 56, with n = 2 gives 34 56. The bytes come back on the
        // next read transfer.
        for (uint32_t i = 0; i < n; ++i)
            answer_[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
        return Ack::Ack;
    }

    void Outputs(OutputList& out) const override
    {
        Module::Outputs(out);
        out.emplace_back("BRIDGE", Hex2(bridge_config_));
        for (auto& [reg, v] : written_)
            out.emplace_back("REG" + Hex2(reg).substr(2), Hex2(v, 4));
    }

private:
    static constexpr const char* kPhase = "ABC";

    double Lpf1() const
    {
        const double f = std::round(In("HZ", 50) * 16);
        // Grows with the frequency input. Both voltage registers are divided by it.
        return std::sqrt(1 + std::pow(f * 0.000240385, 2));
    }

    // Energy since the last read, in register counts (W·s · 14.797 per count at unity ratios).
    uint32_t Energy(int phase, bool reactive)
    {
        const double now = Seconds();
        double& acc = energy_[reactive][phase];
        double& last = energy_time_[reactive][phase];
        // The first read of a register only records the time and returns 0. Later reads integrate
        // W or VAR over the time since the last read.
        if (last > 0) {
            const double power = In(std::string(reactive ? "VAR" : "W") + kPhase[phase]);
            acc += power * (now - last) / (3.6e6 * 1.87729e-08);
        }
        last = now;
        // The fraction stays in acc, so partial counts carry into the next read. The whole part is
        // clamped to int16 and returned as 16 bits: -5 reads 0xFFFB.
        const double whole = std::trunc(acc);
        acc -= whole;
        return static_cast<uint16_t>(static_cast<int16_t>(Clamp(whole, -32768, 32767)));
    }

    uint32_t Register(uint8_t reg)
    {
        switch (reg) {
        case 0x01: case 0x02: case 0x03: return Energy(reg - 0x01, false);
        case 0x04: case 0x05: case 0x06: return Energy(reg - 0x04, true);
        case 0x0A: case 0x0B: case 0x0C:
            return static_cast<uint32_t>(Clamp(In(std::string("I") + kPhase[reg - 0x0A]) / 3.077192e-06, 0, 0x7FFFFF));
        case 0x0D: case 0x0E: case 0x0F:
            return static_cast<uint32_t>(Clamp(In(std::string("V") + kPhase[reg - 0x0D]) / 0.000419504 / Lpf1(), 0, 0x7FFFFF));
        // 50 Hz reads 800.
        case 0x10: return static_cast<uint32_t>(Clamp(In("HZ", 50) * 16, 0, 0xFFF));
        case 0x19: return static_cast<uint32_t>(Clamp(In("STATUS"), 0, 0xFFFFFF));
        case 0x1A: return static_cast<uint32_t>(Clamp(In("STATUS"), 0, 0xFFFFFF));
        case 0x21: return static_cast<uint32_t>(Clamp(In("VPEAK") / 4.1947 / Lpf1(), 0, 255));
        case 0x22: return static_cast<uint32_t>(Clamp(In("IPEAK") / 0.0345036, 0, 255));
        // Registers not listed echo the last value written to them, or 0.
        default: {
            auto it = written_.find(reg);
            return it == written_.end() ? 0 : it->second;
        }
        }
    }

    uint8_t bridge_;
    uint8_t bridge_config_ = 0;
    std::unique_ptr<Eeprom> eeprom_;
    std::vector<uint8_t> answer_;
    std::map<uint8_t, uint32_t> written_;
    double energy_[2][3] = {};
    double energy_time_[2][3] = {};
};

// ---- slot-1 modules ----

// Analog output modules (rows 18, 19): control lines on the identification expander 0x4E, DACs
// at 0x20 (channels 1-2) and 0x22 (3-4) taking {0x30 + channel, value × 16 high first}.
class AnalogOutModule : public Module {
public:
    AnalogOutModule(int slot, std::string name, uint16_t id, int channels)
        : Module(slot, std::move(name), id), channels_(channels) {}

    void PinsChanged() override
    {
        if (!eeprom_) {
            // Three factory words per channel, so four channels use 12 of the 16 entries.
            uint16_t a[16] = {};
            for (int k = 0; k < channels_; ++k) {
                a[3 * k] = a[3 * k + 1] = 0x7FF0;
                a[3 * k + 2] = 0x7C7C;
            }
            eeprom_ = std::make_unique<Eeprom>(EepromFile(slot(), 0xA4), 256, 1, Factory(*this, a));
        }
    }

    Ack I2c(uint8_t address, bool read, uint8_t* data, uint32_t count) override
    {
        // Writes go through while bit 7 of the first latched byte is low.
        if (address == 0xA4)
            return eeprom_->Transfer(read, data, count, !(x4e_.latch[0] & 0x80));
        if (address == 0x4E) {
            const uint8_t pins[2] = {0xFF, static_cast<uint8_t>(id() >> 8)};
            const Ack a = x4e_.Transfer(read, data, count, pins);
            if (x4e_.changed)
                MarkOutputsChanged();
            return a;
        }
        if (address == 0x20 || (address == 0x22 && channels_ == 4)) {
            if (read)
                return Ack::Nak;
            if (count >= 3 && (data[0] & 0xF0) == 0x30) {
                // Only bit 0 of the command picks the channel, so any 0x3n is accepted. {0x31,
                // 0xAB, 0xC0} at 0x22 sets channel index 3 (AQ4) to 0xABC0 >> 4 = 0xABC.
                const int ch = (address == 0x22 ? 2 : 0) + (data[0] & 1);
                const uint16_t v = static_cast<uint16_t>((data[1] << 8 | data[2]) >> 4);
                if (aq_[ch] != v)
                    MarkOutputsChanged();
                aq_[ch] = v;
            }
            return Ack::Ack;
        }
        return Ack::Absent;
    }

    void Outputs(OutputList& out) const override
    {
        Module::Outputs(out);
        for (int ch = 0; ch < channels_; ++ch)
            out.emplace_back("AQ" + std::to_string(ch + 1), std::to_string(aq_[ch]));
        out.emplace_back("CTRL", Hex2(x4e_.latch[0]));
        out.emplace_back("WP", x4e_.latch[0] & 0x80 ? "1" : "0");
    }

private:
    int channels_;
    std::unique_ptr<Eeprom> eeprom_;
    Expander x4e_;
    uint16_t aq_[4] = {};
};

// Communication options and the high-speed companion: control lines on an expander (0x4E with
// the identity straps on its second byte, or the one-byte expanders 0x70 and 0x72), DCD pulling
// its line low.
class CommOption : public Module {
public:
    CommOption(int slot, std::string name, uint16_t id, uint8_t expander, uint8_t dcd_bit)
        : Module(slot, std::move(name), id), address_(expander), dcd_bit_(dcd_bit)
    {
        // The one-byte expanders at 0x70 and 0x72 get width 1.
        if (expander != 0x4E)
            x_.width = 1;
    }

    Ack I2c(uint8_t address, bool read, uint8_t* data, uint32_t count) override
    {
        if (address != address_)
            return Ack::Absent;
        // DCD clears dcd_bit_: 0x04 gives 0xFB. With dcd_bit 0, ~0 narrows to 0xFF, so DCD never
        // shows.
        const uint8_t pins[2] = {static_cast<uint8_t>(In("DCD") ? ~dcd_bit_ : 0xFF), static_cast<uint8_t>(id() >> 8)};
        const Ack a = x_.Transfer(read, data, count, pins);
        if (x_.changed)
            MarkOutputsChanged();
        return a;
    }

    void Outputs(OutputList& out) const override
    {
        Module::Outputs(out);
        out.emplace_back("CTRL", Hex2(x_.latch[0]));
    }

private:
    uint8_t address_, dcd_bit_;
    Expander x_;
};

// Fieldbus slave (row 13): its EEPROM mailbox at 0x1E (two address bytes). Address 0 run flag,
// 1 status (0xE0 while running on line), 2-3 firmware, 4-7 sizes, 8 identity, 0xFC node address,
// 0xFD-0xFE mailbox status; from 0x10 on the data: reads give the master's data (I, AI), writes
// the controller's (Q, AQ).
class FieldbusSlave : public Module {
public:
    using Module::Module;

    void PinsChanged() override
    {
        if (!eeprom_) {
            std::vector<uint8_t> factory(256, 0);
            // Factory mailbox contents, held as a 256-byte EEPROM with two address bytes.
            factory[2] = 0x02;
            factory[3] = 0x01;  // firmware 1.02
            factory[8] = 0x9F;
            factory[0xFC] = 0x7F;
            eeprom_ = std::make_unique<Eeprom>(EepromFile(slot(), 0x1E), 256, 2, factory);
        }
    }

    Ack I2c(uint8_t address, bool read, uint8_t* data, uint32_t count) override
    {
        if (address != 0x1E)
            return Ack::Absent;
        std::vector<uint8_t>& mem = eeprom_->Bytes();
        if (!read) {
            if (count >= 2)
                pointer_ = (data[0] << 8 | data[1]) & 0xFF;
            for (uint32_t i = 2; i < count; ++i, pointer_ = (pointer_ + 1) & 0xFF) {
                // The data area 0x10-0xFB goes into out_ and is never saved. Other bytes go into
                // the EEPROM image, which is saved once for each byte that changes.
                if (pointer_ >= 0x10 && pointer_ < 0xFC) {
                    if (out_[pointer_] != data[i])
                        MarkOutputsChanged();
                    out_[pointer_] = data[i];
                } else if (mem[pointer_] != data[i]) {
                    mem[pointer_] = data[i];
                    eeprom_->Save();
                    MarkOutputsChanged();
                }
            }
            return Ack::Ack;
        }
        for (uint32_t i = 0; i < count; ++i, pointer_ = (pointer_ + 1) & 0xFF)
            data[i] = Read(pointer_);
        return Ack::Ack;
    }

    void Outputs(OutputList& out) const override
    {
        Module::Outputs(out);
        const std::vector<uint8_t>& mem = eeprom_->Bytes();
        out.emplace_back("RUN", std::to_string(mem[0]));
        out.emplace_back("NODE", std::to_string(mem[0xFC]));
        out.emplace_back("NODESET", std::to_string(mem[0xFE]));
        out.emplace_back("SIZES", std::to_string(mem[4]) + " " + std::to_string(mem[5]) + " " + std::to_string(mem[6]) +
                                      " " + std::to_string(mem[7]));
        const int dq = mem[6], aq = mem[7];
        // Output bits cover mem[6] bytes from 0x10, capped at 128 bits.
        for (int n = 0; n < 8 * dq && n < 128; ++n)
            out.emplace_back("Q" + std::to_string(n + 1), (out_[0x10 + n / 8] >> (n % 8)) & 1 ? "1" : "0");
        // Output words start after the output bytes, rounded up to an even count: dq = 3 gives 16
        // + 4 = 0x14. Each word is read low byte first as int16.
        const int first = 16 + 2 * ((dq + 1) / 2);
        for (int n = 0; n < aq && first + 2 * n + 1 < 0xFC; ++n)
            out.emplace_back("AQ" + std::to_string(n + 1),
                             std::to_string(static_cast<int16_t>(out_[first + 2 * n] | out_[first + 2 * n + 1] << 8)));
    }

private:
    uint8_t Read(uint32_t at) const
    {
        const std::vector<uint8_t>& mem = eeprom_->Bytes();
        if (at == 1)
            return mem[0] == 1 && In("online", 1) ? 0xE0 : 0x00;
        if (at == 0xFD || at == 0xFE) {
            const uint16_t status = static_cast<uint16_t>(Clamp(In("MBSTATUS"), 0, 65535));
            return static_cast<uint8_t>(at == 0xFD ? status : status >> 8);
        }
        if (at < 0x10 || at >= 0xFC)
            return mem[at];
        // The master's data: input bits from 0x10, input words after them on an even address.
        const int di = mem[4];
        const int ai_first = 16 + 2 * ((di + 1) / 2);
        // With di = 3, addresses 0x10-0x12 read I1-I24 (0x11 gives InputByte(9)). AI1 starts at
        // 0x14, so 0x15 is its high byte, and 0x13 reads 0.
        if (static_cast<int>(at) < 16 + di)
            return InputByte(static_cast<int>(at - 16) * 8 + 1);
        if (static_cast<int>(at) >= ai_first) {
            const int n = (static_cast<int>(at) - ai_first) / 2;
            // Negative inputs become two's-complement words through the uint16_t cast.
            const uint16_t w = static_cast<uint16_t>(Clamp(In("AI" + std::to_string(n + 1)), -32768, 65535));
            return static_cast<uint8_t>((at - ai_first) % 2 ? w >> 8 : w);
        }
        return 0;
    }

    std::unique_ptr<Eeprom> eeprom_;
    uint32_t pointer_ = 0;
    uint8_t out_[256] = {};
};

// Generic module (rows 14, 15): identity EEPROM at 0x1E (byte 8 = 0xAE or 0xAC) and its own
// memory at 0x0E or 0x0C: header at 0 (byte 1 = 0xE0 + speed, 4-7 sizes, 8-15 name), a control
// byte written at 0, inputs read and outputs written from 0x10 (bits) and 0x20 (words).
class GenericModule : public Module {
public:
    // The memory address is bits 9-11 of the id: 0xAE0F gives 0x0E and 0xAC0F gives 0x0C.
    GenericModule(int slot, std::string name, uint16_t id) : Module(slot, std::move(name), id), memory_(static_cast<uint8_t>((id & 0x0E00) >> 8)) {}

    void PinsChanged() override
    {
        if (!ident_) {
            // The identity EEPROM is built once, all 0xFF except byte 8.
            std::vector<uint8_t> factory(256, 0xFF);
            factory[8] = static_cast<uint8_t>(id() >> 8);
            ident_ = std::make_unique<Eeprom>(EepromFile(slot(), 0x1E), 256, 2, factory);
        }
        // The header is rebuilt on every call from the options. The default speed gives 0xE2, and
        // "bad-header" zeroes the byte. Sizes cap at 128 bits and 112 words, and the name is cut
        // or zero-padded to 8 bytes.
        header_[1] = faults.count("bad-header") ? 0x00 : static_cast<uint8_t>(0xE0 | (Option("speed", 2) & 7));
        header_[4] = static_cast<uint8_t>(std::min(Option("di", 16), 128));
        header_[5] = static_cast<uint8_t>(std::min(Option("ai", 4), 112));
        header_[6] = static_cast<uint8_t>(std::min(Option("do", 16), 128));
        header_[7] = static_cast<uint8_t>(std::min(Option("ao", 4), 112));
        auto it = options.find("name");
        const std::string label = it == options.end() ? "GENMOD" : it->second;
        for (int i = 0; i < 8; ++i)
            header_[8 + i] = i < static_cast<int>(label.size()) ? static_cast<uint8_t>(label[i]) : 0;
    }

    Ack I2c(uint8_t address, bool read, uint8_t* data, uint32_t count) override
    {
        if (address == 0x1E)
            return ident_->Transfer(read, data, count, false);
        if (address != memory_)
            return Ack::Absent;
        if (!read) {
            // The first byte sets the pointer. A byte at 0 is the control byte, writes to
            // 0x01-0x0F are dropped, and from 0x10 they fill out_.
            if (count >= 1)
                pointer_ = data[0];
            for (uint32_t i = 1; i < count; ++i, pointer_ = (pointer_ + 1) & 0xFF) {
                if (pointer_ == 0) {
                    if (control_ != data[i])
                        MarkOutputsChanged();
                    control_ = data[i];
                } else if (pointer_ >= 0x10) {
                    if (out_[pointer_] != data[i])
                        MarkOutputsChanged();
                    out_[pointer_] = data[i];
                }
            }
            return Ack::Ack;
        }
        for (uint32_t i = 0; i < count; ++i, pointer_ = (pointer_ + 1) & 0xFF) {
            uint8_t b = 0;
            if (pointer_ < 0x10) {
                b = header_[pointer_];
            } else if (pointer_ < 0x20) {
                // Each byte holds eight inputs: 0x11 reads I9-I16.
                b = InputByte(static_cast<int>(pointer_ - 0x10) * 8 + 1);
            } else {
                // Words are low byte first from 0x20: 0x23 is the high byte of AI2.
                const int n = static_cast<int>(pointer_ - 0x20) / 2;
                const uint16_t w = static_cast<uint16_t>(Clamp(In("AI" + std::to_string(n + 1)), -32768, 65535));
                b = static_cast<uint8_t>((pointer_ - 0x20) % 2 ? w >> 8 : w);
            }
            data[i] = b;
        }
        return Ack::Ack;
    }

    void Outputs(OutputList& out) const override
    {
        Module::Outputs(out);
        out.emplace_back("RUN", std::to_string(control_));
        for (int n = 0; n < header_[6]; ++n)
            out.emplace_back("Q" + std::to_string(n + 1), (out_[0x10 + n / 8] >> (n % 8)) & 1 ? "1" : "0");
        for (int n = 0; n < header_[7] && 0x20 + 2 * n + 1 < 256; ++n)
            out.emplace_back("AQ" + std::to_string(n + 1),
                             std::to_string(static_cast<int16_t>(out_[0x20 + 2 * n] | out_[0x21 + 2 * n] << 8)));
    }

private:
    int Option(const char* key, int fallback) const
    {
        auto it = options.find(key);
        // atoi turns a non-numeric option into 0.
        return it == options.end() ? fallback : std::atoi(it->second.c_str());
    }

    uint8_t memory_;
    std::unique_ptr<Eeprom> ident_;
    uint8_t header_[16] = {};
    uint32_t pointer_ = 0;
    uint8_t control_ = 0;
    uint8_t out_[256] = {};
};

// A module the controller does not know: it answers only at the slot's generic-ID address.
class UnlistedModule : public Module {
public:
    using Module::Module;
    Ack I2c(uint8_t address, bool, uint8_t*, uint32_t) override
    {
        // Acknowledges any direction at 0x08 in slot 0 and at 0x0A elsewhere, and leaves the data
        // untouched.
        return address == (slot() == 0 ? 0x08 : 0x0A) ? Ack::Ack : Ack::Absent;
    }
};

// ---- the catalogue ----

struct Entry {
    const char* name;
    uint16_t id;
    // -1 lets the module go in either slot.
    int slot;  // the slot the module fits
    const char* what;
    std::function<std::unique_ptr<Module>(int slot, const Entry&)> make;
};

template <class T, class... Args>
std::function<std::unique_ptr<Module>(int, const Entry&)> Make(Args... args)
{
    // The extra arguments are captured by value and passed after slot, name and id.
    return [=](int slot, const Entry& e) { return std::make_unique<T>(slot, e.name, e.id, args...); };
}

const std::vector<Entry>& Entries()
{
    // Built once, on the first call. Order matters only for the Catalogue listing, since each name
    // and nonzero id appears once.
    static const std::vector<Entry> kEntries = {
        {"ZIO210", 0xA60F, 0, "I/O module: 12 DI, 7 DO, 4 AI (counts), counters and pulse outputs", Make<IoModule>(1)},
        {"ZIO220", 0xA00F, 0, "I/O module: 8 DI, 15 DO, 2 AI (counts), counters and pulse outputs", Make<IoModule>(2)},
        {"ZIO230", 0xA40F, 0, "I/O module: 20 DI, 15 DO, 2 AI (counts), counters and pulse outputs", Make<IoModule>(3)},
        {"ZIO240", 0xA20F, 0, "I/O module: 8 DI, 14 DO, 2 AI (mV thermocouple, ohm RTD, mA, V, counts), 2 AO",
         Make<IoModule>(4)},
        {"ZCM572", 0x720F, 1, "communication option, control expander 0x72", Make<CommOption>(uint8_t {0x72}, uint8_t {0})},
        {"ZCM570", 0x700F, 1, "communication option, control expander 0x70", Make<CommOption>(uint8_t {0x70}, uint8_t {0x04})},
        {"ZAP700", 0x7F0E, 0, "analog module with protection inputs: 4 DI, 4 DO, 5 AI (12-bit counts)",
         Make<ProtectionModule>()},
        {"ZCM7F0", 0x7F0F, 1, "communication option", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"ZCMBF0", 0xBF0F, 1, "communication option (cellular)", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"ZCM3F0", 0x3F0F, 1, "communication option", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"ZCMDF0", 0xDF0F, 1, "communication option (cellular)", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"ZCM5F0", 0x5F0F, 1, "communication option", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"ZFB900", 0x9F0F, 1, "fieldbus slave with EEPROM mailbox", Make<FieldbusSlave>()},
        {"ZGN700", 0xAE0F, 1, "generic module described by its own header (memory at 0x0E)", Make<GenericModule>()},
        {"ZGN600", 0xAC0F, 1, "generic module described by its own header (memory at 0x0C)", Make<GenericModule>()},
        {"ZPM500", 0x500F, 0, "three-phase power meter, bridge at 0x50", Make<Meter>()},
        {"ZPM520", 0x520F, 0, "three-phase power meter, bridge at 0x52", Make<Meter>()},
        {"ZAO400", 0x8F0F, 1, "analog output module, 4 channels", Make<AnalogOutModule>(4)},
        {"ZAO200", 0x0F0F, 1, "analog output module, 2 channels", Make<AnalogOutModule>(2)},
        {"ZHS100", 0x1F0F, 1, "high-speed companion module", Make<CommOption>(uint8_t {0x4E}, uint8_t {0})},
        {"ZOBA00", 0x3F0E, 0, "own I/O board form A: 9 DI, 4 DO, 8 AI (counts), 4 AO", Make<OwnBoard>('A')},
        {"ZOBB00", 0xDF0E, 0, "own I/O board form B: board controller, 16 DI, 16 DO, 6 AI, 4 AO", Make<OwnBoard>('B')},
        {"ZOBC00", 0x1F0E, 0, "own I/O board form C: 2 DI, 4 DO, 1 AI, 4 AO, 2 termination relays", Make<OwnBoard>('C')},
        {"ZOBD00", 0x5F0E, 0, "own I/O board form D: 14 DI, 10 DO, termination relay", Make<OwnBoard>('D')},
        {"ZOBE00", 0x9F0E, 0, "own I/O board form E: 8 DI, 8 DO, 4 AI, 2 AO, termination relay", Make<OwnBoard>('E')},
        {"ZCMEF0", 0xEF0F, 1, "communication option (cellular)", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"ZCMEE0", 0xEE0F, 1, "communication option (cellular)", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"ZCM6F0", 0x6F0F, 1, "communication option (cellular)", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"ZCM6E0", 0x6E0F, 1, "communication option (cellular)", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"ZCMAF0", 0xAF0F, 1, "communication option (cellular)", Make<CommOption>(uint8_t {0x4E}, uint8_t {0x20})},
        {"UNLISTED", 0, -1, "a module the controller does not know (answers at the generic-ID address)",
         Make<UnlistedModule>()},
    };
    return kEntries;
}

}  // namespace

std::unique_ptr<Module> MakeModule(int slot, const std::string& name, std::string* error)
{
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Matching ignores case. A "0x" prefix matches by hex id, so "0xa60f" finds ZIO210, and id 0
    // never matches.
    const bool by_id = upper.rfind("0X", 0) == 0;
    const unsigned long id = by_id ? std::strtoul(upper.c_str() + 2, nullptr, 16) : 0;
    for (const Entry& e : Entries()) {
        if (by_id ? e.id != id || e.id == 0 : upper != e.name)
            continue;
        if (e.slot >= 0 && e.slot != slot) {
            *error = std::string(e.name) + " fits slot" + std::to_string(e.slot);
            return nullptr;
        }
        return e.make(slot, e);
    }
    *error = "unknown module " + name;
    return nullptr;
}

std::vector<std::string> Catalogue()
{
    std::vector<std::string> lines;
    for (const Entry& e : Entries()) {
        char b[160];
        // Gives lines such as "ZIO210   0xA60F slot0 I/O module: ...". snprintf cuts anything past
        // 159 characters.
        std::snprintf(b, sizeof b, "%-8s 0x%04X slot%s %s", e.name, e.id, e.slot < 0 ? "0/1" : e.slot ? "1" : "0", e.what);
        lines.emplace_back(b);
    }
    return lines;
}

}  // namespace sim
