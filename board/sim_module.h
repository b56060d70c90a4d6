// Inside the simulated module set: the module model, the devices modules are built from, and
// the set's shared services (log, outputs, time). Only board/ uses this.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sim {

// What a device does with a transfer addressed to it.
enum class Ack { Absent, Ack, Nak };

// One input value: a number and the unit written after it ("" for plain counts).
struct Value {
    double number = 0;
    std::string unit;
};

// Lines of the outputs file, "NAME" -> "text".
using OutputList = std::vector<std::pair<std::string, std::string>>;

// Shared services.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void MarkOutputsChanged();
double Seconds();  // the board's monotonic clock, in seconds
// Lines of the pin-control block: value of a register by physical address.
uint32_t PinRegister(uint32_t phys);

// A memory device that remembers across power cycles: its bytes live in a file below the board
// root. Writes land only while the module releases its write protection; after a write the
// device refuses its address for two transfers (its write cycle).
class Eeprom {
public:
    Eeprom(std::string file, uint32_t size, int address_bytes, std::vector<uint8_t> factory);
    Ack Transfer(bool read, uint8_t* data, uint32_t count, bool writable);
    std::vector<uint8_t>& Bytes() { return mem_; }
    void Save();

private:
    std::string file_;
    std::vector<uint8_t> mem_;
    int address_bytes_;
    uint32_t pointer_ = 0;
    int busy_ = 0;
};

// Quasi-bidirectional 8- or 16-line expander: a line reads high only when its latch is 1 and
// nothing outside pulls it low. Power-up latches are all 1.
struct Expander {
    int width = 2;
    uint8_t latch[2] = {0xFF, 0xFF};
    bool changed = false;  // the last write changed a latch

    // pins: levels from outside (bit 1 = not pulled low).
    Ack Transfer(bool read, uint8_t* data, uint32_t count, const uint8_t pins[2]);
};

class Module {
public:
    Module(int slot, std::string name, uint16_t id) : slot_(slot), name_(std::move(name)), id_(id) {}
    virtual ~Module() = default;

    int slot() const { return slot_; }
    const std::string& name() const { return name_; }
    uint16_t id() const { return id_; }
    bool present = true;
    std::set<std::string> faults;
    std::map<std::string, std::string> options;

    // I2C transfer at a bus address byte (bit 0 cleared).
    virtual Ack I2c(uint8_t address, bool read, uint8_t* data, uint32_t count) = 0;
    // Chain exchanges (the base board's chains); true when the module drove inputs.
    virtual bool Chain(int, uint32_t, uint16_t*) { return false; }
    // Converter input on channel 0 of the SoC's converter; false when not wired to it.
    virtual bool Lradc(uint32_t*) { return false; }
    virtual void PinsChanged() {}
    // Sets an input point; false for a point the module does not have.
    virtual bool Input(const std::string& point, const Value& value);
    virtual void Outputs(OutputList& out) const;
    void ResetInputs()
    {
        inputs_.clear();
        present = true;
    }

protected:
    double In(const std::string& point, double fallback = 0) const;
    // Bit n (0-based) of the inputs I<first>..I<first+7> as a byte.
    uint8_t InputByte(int first) const;
    std::map<std::string, Value> inputs_;

private:
    int slot_;
    std::string name_;
    uint16_t id_;
};

// Builds the module of a catalogue name or id text for a slot; null for an unknown module.
std::unique_ptr<Module> MakeModule(int slot, const std::string& name, std::string* error);
// The catalogue for the README and the tool: "NAME id description" lines.
std::vector<std::string> Catalogue();

// Calibration block as the modules leave the factory: gains A, offsets B, the validity marker.
std::vector<uint8_t> CalibrationBlock(const uint16_t a[16], const int16_t b[16]);

}  // namespace sim
