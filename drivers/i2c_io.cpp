/*
 * Device-level I2C access for I/O expanders, byte-addressed memories and temperature sensors,
 * built on the I2C0 driver. Each call makes sure I2C_init has run, sets the bus timing its device
 * type needs, then transfers. Most calls turn the driver's 1/0 into 0 for success and a non-zero
 * code for failure. I2C_PowerUp resets the one-time driver setup and the TMP275 setup so both are
 * redone.
 */
#include "drivers/i2c_io.h"

#include <algorithm>

#include "board/board_i2c.h"
#include "drivers/i2c_imx28_drv.h"

uint8_t i2cbytemap0[3] = {0, 1, 2};
// Byte i of a reordered write is data[map[i]]: this table swaps the first two bytes, and the next
// one reverses three.
uint8_t i2cbytemap1[3] = {1, 0, 2};
uint8_t i2cbytemap2[3] = {2, 1, 0};

namespace {

bool g_init_done = false;
bool g_tmp275_ready = false;

// Bus rates in Hz; I2C_init picks timing 2 for 400000 and timing 1 for anything else.
constexpr uint32_t kFast = 400000, kStandard = 100000;
constexpr uint32_t kWritePauseUs = 500;
constexpr int kByteAttempts = 1000;  // refused writes of one byte before giving up
constexpr int kReadyPolls = 1002;    // polls for the end of the write cycle

// How a memory address type reaches its device.
struct MemoryForm {
    bool ok;
    uint8_t device;
    int address_bytes;
    uint32_t rate;
};

// Gives the device address, address length and rate for a memory type. Type 0 on write takes
// address bits 8-14 as the device; on read it is 0xA0 plus address bits 8-10, so address 0x300
// reads from 0xA6. Types 1 and 3 use two address bytes, with the device from bits 16-18 or 16-23.
// Other types give ok false.
MemoryForm Form(uint32_t address, uint32_t type, bool write)
{
    switch (type & 0xFF) {
    case 0:
        return {true, static_cast<uint8_t>(write ? (address >> 7) & 0xFE : 0xA0 + ((address >> 7) & 0x0E)), 1, kStandard};
    case 1: return {true, static_cast<uint8_t>(0xA0 + ((address >> 15) & 0x0E)), 2, kFast};
    case 2: return {true, static_cast<uint8_t>((address >> 7) & 0xFE), 1, kStandard};
    case 3: return {true, static_cast<uint8_t>((address >> 16) & 0xFF), 2, kFast};
    case 4: {
        // 3125 × 2^index Hz; only index 7 (400 kHz) runs on the fast timing.
        const uint32_t index = (type >> 8) & 0x0F;
        return {true, static_cast<uint8_t>((address >> 7) & 0xFE), 1, index == 7 ? kFast : kStandard};
    }
    default:
        return {false, 0, 0, 0};
    }
}

// Two address bytes go out high byte first, while one byte is the address's low byte. The count
// returned is where the data follows.
int PutAddress(uint8_t* out, uint32_t address, int bytes)
{
    if (bytes == 2) {
        out[0] = static_cast<uint8_t>(address >> 8);
        out[1] = static_cast<uint8_t>(address);
    } else {
        out[0] = static_cast<uint8_t>(address);
    }
    return bytes;
}

}  // namespace

void I2C_PowerUp()
{
    g_init_done = false;
    g_tmp275_ready = false;
    i2c0_PowerUp();
}

// The driver is set up on the first successful call only; a failed setup is tried again on the
// next call.
int I2C_init(uint32_t rate)
{
    if (!g_init_done) {
        if (!i2c0_init())
            return 0;
        g_init_done = true;
    }
    return i2c_timing(rate == kFast ? 2 : 1);
}

// 0 when the device acknowledges its address.
int I2C_query(uint8_t device)
{
    if (!I2C_init(kStandard))
        return 1;
    return i2c0_query(device, 1) ? 0 : 1;
}

int I2C_write_io(uint8_t device, const uint8_t* data, uint32_t type, uint32_t n)
{
    uint32_t count = n;
    uint32_t rate = 0;
    const uint8_t* map = nullptr;
    // The type's low byte fixes the count and the rate; an unlisted type writes n bytes at the
    // current timing. Type 5 takes bits 8-15 plus one, so 0x0305 writes 4 bytes.
    switch (type & 0xFF) {
    case 0: count = 1; rate = kStandard; break;
    case 1: count = 2; rate = kFast; break;
    case 2: count = 1; rate = kFast; break;
    case 3: count = 2; rate = kFast; map = i2cbytemap1; break;
    case 5: count = ((type >> 8) & 0xFF) + 1; rate = kFast; break;
    case 6: count = 3; rate = kFast; map = i2cbytemap2; break;
    case 7: count = 1; rate = kFast; break;
    case 8: count = 3; rate = kFast; break;
    default: break;
    }
    if (rate && !I2C_init(rate))
        return 1;
    // Reordering applies only to a whole type below 256, into a copy: the caller's bytes stay.
    uint8_t copy[3];
    if (map && type < 256) {
        for (uint32_t i = 0; i < count; ++i)
            copy[i] = data[map[i]];
        data = copy;
    }
    return i2c_data_write(device, data, count) ? 0 : 1;
}

int I2C_read_io(uint8_t device, uint8_t* buffer, uint32_t type, uint32_t n)
{
    uint32_t count = n;
    uint32_t rate = 0;
    switch (type & 0xFF) {
    case 0: count = 1; rate = kStandard; break;
    case 1: count = 2; rate = kFast; break;
    case 2: count = 3; rate = kFast; break;
    // For reads, type 5 uses bits 8-15 as the count without adding one, so 0x0305 reads 3 bytes.
    case 5: count = (type >> 8) & 0xFF; rate = kFast; break;
    case 8: count = 2; rate = kFast; break;
    default: break;
    }
    if (rate && !I2C_init(rate))
        return 1;
    if (!i2c_data_read(device, buffer, count))
        return 1;
    // Type 2 reads 3 bytes and swaps the first two.
    if ((type & 0xFF) == 2 && type < 256)
        std::swap(buffer[0], buffer[1]);
    return 0;
}

int I2C_write_mem(const uint8_t* data, uint32_t address, uint32_t count, uint32_t type)
{
    if ((type & 0xFF) == 3) {
        // Block mode: chunks of up to 100 bytes behind the two address bytes.
        if (count < 1 || count > 1023)
            return 0;
        if (!I2C_init(kFast))
            return 1;
        const uint8_t device = static_cast<uint8_t>((address >> 16) & 0xFF);
        uint8_t chunk[2 + 100];
        // 250 bytes go as chunks of 100, 100 and 50 at address, address + 100 and address + 200. A
        // count outside 1-1023 returns 0 without writing.
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = std::min<uint32_t>(100, count - done);
            const uint32_t at = address + done;
            PutAddress(chunk, at, 2);
            std::copy(data + done, data + done + n, chunk + 2);
            if (!i2c_data_write(device, chunk, n + 2))
                return 1;
            done += n;
        }
        return 0;
    }
    if (count == 0)
        return 0;
    // Byte mode writes one byte per transfer, each with its own address, pausing 500 µs before
    // each attempt and after each byte. The form is worked out per byte because the device bits
    // follow the address.
    const MemoryForm first = Form(address, type, true);
    if (!first.ok || !I2C_init(first.rate))
        return 2;
    for (uint32_t i = 0; i < count; ++i) {
        const MemoryForm f = Form(address + i, type, true);
        uint8_t out[3];
        const int n = PutAddress(out, address + i, f.address_bytes);
        out[n] = data[i];
        int attempts = 0;
        for (;;) {
            Board_DelayUs(kWritePauseUs);
            if (i2c_data_write(f.device, out, static_cast<uint32_t>(n + 1)))
                break;
            if (++attempts > kByteAttempts)
                return 2;
        }
        Board_DelayUs(kWritePauseUs);
    }
    // The device is in its write cycle until it answers again.
    const MemoryForm last = Form(address + count - 1, type, true);
    uint8_t probe = 0;
    // Up to kReadyPolls one-byte reads; the first acknowledged read means the write is done, else
    // the result is 2.
    for (int i = 0; i < kReadyPolls; ++i)
        if (i2c_data_read(last.device, &probe, 1))
            return 0;
    return 2;
}

int I2C_read_mem(uint8_t* buffer, uint32_t address, uint32_t count, uint32_t type)
{
    if (count == 0)
        return 0;
    const MemoryForm first = Form(address, type, false);
    if (!first.ok || !I2C_init(first.rate))
        return 1;
    // Each pass sends the address, then reads at most 4 bytes, so 10 bytes are read as 4, 4 and 2.
    for (uint32_t done = 0; done < count;) {
        const MemoryForm f = Form(address + done, type, false);
        uint8_t at[2];
        const int n = PutAddress(at, address + done, f.address_bytes);
        if (!i2c_data_write(f.device, at, static_cast<uint32_t>(n)))
            return 1;
        const uint32_t chunk = std::min<uint32_t>(4, count - done);
        i2c_data_read(f.device, buffer + done, chunk);
        done += chunk;
    }
    return 0;
}

int I2C_read_LM92(uint8_t device, int16_t* value)
{
    if (!I2C_init(kFast))
        return 1;
    // Device 0x9E is treated as a TMP275 and set up once; other devices are read directly.
    const bool tmp275 = device == 0x9E;
    if (tmp275 && !g_tmp275_ready) {
        // 12-bit resolution, then point the sensor at its temperature register.
        static const uint8_t kConfig[2] = {0x01, 0x60};
        static const uint8_t kTemperature[1] = {0x00};
        if (!i2c_data_write(device, kConfig, 2) || !i2c_data_write(device, kTemperature, 1))
            return 1;
        g_tmp275_ready = true;
    }
    uint8_t b[2];
    if (!i2c_data_read(device, b, 2))
        return 1;
    const auto raw = static_cast<int16_t>(b[0] << 8 | b[1]);
    *value = static_cast<int16_t>(raw >> (tmp275 ? 4 : 3));
    return 0;
}
