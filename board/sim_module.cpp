/*
 * Implements the simulated module devices and the base of every module. An Eeprom keeps its bytes
 * in a file under the board root; when that file is missing or has the wrong length, it is seeded
 * from a factory image and saved at once. Writes go back to the file only when a byte changes, and
 * each write is followed by a two-transfer busy period. An Expander keeps one latch per line.
 * Module stores named input points and tracks whether the module is plugged in. CalibrationBlock
 * packs gain and offset tables into a fixed 66-byte layout.
 */
#include "board/sim_module.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "board/board.h"

namespace sim {

Eeprom::Eeprom(std::string file, uint32_t size, int address_bytes, std::vector<uint8_t> factory)
    : file_(std::move(file)), mem_(size, 0xFF), address_bytes_(address_bytes)
{
    // A file of any length other than size, including a missing file, is treated as a fresh
    // module.
    const long got = Board_ReadFile(file_, mem_.data(), mem_.size());
    if (got != static_cast<long>(mem_.size())) {
        // A module fresh from the factory: its calibration block and erased bytes behind it.
        std::fill(mem_.begin(), mem_.end(), 0xFF);
        // Factory bytes beyond the device size are dropped; for example, a 66-byte block in a
        // 64-byte device keeps only its first 64 bytes.
        std::copy(factory.begin(), factory.begin() + std::min(factory.size(), mem_.size()), mem_.begin());
        // Writes the seeded image straight away, so the next start reads it back instead of
        // seeding again.
        Save();
    }
}

void Eeprom::Save()
{
    const std::string path = Board_Path(file_);
    // The file is overwritten from offset 0 without truncation; a failed open leaves it unchanged
    // and is not reported.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = pwrite(fd, mem_.data(), mem_.size(), 0);
    (void)w;
    close(fd);
}

Ack Eeprom::Transfer(bool read, uint8_t* data, uint32_t count, bool writable)
{
    // After a write, the next two transfers of either direction get Nak and leave the pointer
    // where it was.
    if (busy_ > 0) {
        --busy_;
        return Ack::Nak;
    }
    const uint32_t size = static_cast<uint32_t>(mem_.size());
    if (read) {
        // Reads run on from the current pointer and wrap; for example, with size 256, pointer 255
        // and count 2, bytes 255 and 0 are read.
        for (uint32_t i = 0; i < count; ++i)
            data[i] = mem_[pointer_++ % size];
        return Ack::Ack;
    }
    if (count == 0)
        return Ack::Ack;
    uint32_t at = 0;
    uint32_t i = 0;
    // The leading address_bytes_ bytes form a big-endian address; with two address bytes, 0x01
    // 0x23 gives 0x0123, which is then taken modulo size.
    for (; i < count && i < static_cast<uint32_t>(address_bytes_); ++i)
        at = at << 8 | data[i];
    pointer_ = at % size;
    if (i == count)
        return Ack::Ack;  // only the address: a read follows
    bool changed = false;
    // Data bytes after the address are stored with wrap-around; when writable is false they are
    // accepted but dropped.
    for (; i < count; ++i, pointer_ = (pointer_ + 1) % size) {
        if (writable && mem_[pointer_] != data[i]) {
            mem_[pointer_] = data[i];
            changed = true;
        }
    }
    if (changed)
        Save();
    // The busy period starts even when nothing changed or write protection was on.
    busy_ = 2;
    return Ack::Ack;
}

Ack Expander::Transfer(bool read, uint8_t* data, uint32_t count, const uint8_t pins[2])
{
    // Cleared on every transfer, reads included, so it describes only this one.
    changed = false;
    for (uint32_t i = 0; i < count; ++i) {
        // Bytes cycle over the lines; with width 2 and three bytes written, bytes 0 and 2 both go
        // to latch 0, so the later one wins.
        const int line = static_cast<int>(i % static_cast<uint32_t>(width));
        if (read) {
            data[i] = latch[line] & pins[line];
        } else {
            changed |= latch[line] != data[i];
            latch[line] = data[i];
        }
    }
    return Ack::Ack;
}

namespace {

// "AI12" -> ("AI", 12); "CJ" -> ("CJ", 0).
std::pair<std::string, int> SplitPoint(const std::string& point)
{
    size_t n = point.size();
    while (n > 0 && std::isdigit(static_cast<unsigned char>(point[n - 1])))
        --n;
    int number = n < point.size() ? std::atoi(point.c_str() + n) : 0;
    return {point.substr(0, n), number};
}

}  // namespace

bool Module::Input(const std::string& point, const Value& value)
{
    if (point == "present") {
        const bool now = value.number != 0;
        // Only a real change logs and marks the outputs changed; repeating the same value does
        // nothing.
        if (now != present) {
            present = now;
            Log("slot%d %s: %s", slot(), name().c_str(), now ? "plugged in" : "pulled out");
            MarkOutputsChanged();
        }
        return true;
    }
    (void)SplitPoint;
    // The base class accepts any other point name and stores it for In to read.
    inputs_[point] = value;
    return true;
}

void Module::Outputs(OutputList& out) const
{
    out.emplace_back("module", name());
    out.emplace_back("present", present ? "1" : "0");
}

double Module::In(const std::string& point, double fallback) const
{
    auto it = inputs_.find(point);
    return it == inputs_.end() ? fallback : it->second.number;
}

uint8_t Module::InputByte(int first) const
{
    uint8_t b = 0;
    // Bit k comes from input I<first+k>; for example, first 8 with only I10 nonzero gives 0x04.
    for (int k = 0; k < 8; ++k)
        if (In("I" + std::to_string(first + k)) != 0)
            b = static_cast<uint8_t>(b | 1 << k);
    return b;
}

std::vector<uint8_t> CalibrationBlock(const uint16_t a[16], const int16_t b[16])
{
    // Gains go little-endian into bytes 0-31 and offsets into bytes 32-63 as two's complement, so
    // an offset of -2 becomes 0xFE 0xFF; bytes 64-65 hold the marker.
    std::vector<uint8_t> block(66);
    for (int i = 0; i < 16; ++i) {
        block[2 * i] = static_cast<uint8_t>(a[i]);
        block[2 * i + 1] = static_cast<uint8_t>(a[i] >> 8);
        block[32 + 2 * i] = static_cast<uint8_t>(b[i]);
        block[33 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(b[i]) >> 8);
    }
    block[64] = 0x9E;
    block[65] = 0xF1;
    return block;
}

}  // namespace sim
