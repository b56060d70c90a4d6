#include "drivers/i2c_imx28_drv.h"

#include "board/board_i2c.h"
#include "core/plc_regs.h"

uint8_t i2c_syscall_path = 0;

namespace {

bool g_init_done = false;
BoardI2cRequest g_request {};  // keeps the speed between transfers, as the kernel's record does

// Last two digits of the kernel build number, from the revision text of the register image.
int KernelBuildLastDigits()
{
    return 10 * (plc_reg[108567] - '0') + (plc_reg[108568] - '0');
}

int SystemCall(uint8_t address, uint8_t* data, uint32_t count, uint32_t direction)
{
    g_request.address = address;
    g_request.data = data;
    g_request.count = count;
    g_request.direction = direction;
    g_request.result = 0;
    if (g_request.speed == 0)
        g_request.speed = 1;
    if (Board_I2cSystemCall(&g_request) != 0)
        return 0;
    // A probe succeeds on an acknowledgement (non-zero result), a transfer on result 0.
    return (count == 0) == (g_request.result != 0) ? 1 : 0;
}

}  // namespace

void i2c0_PowerUp()
{
    g_init_done = false;
    g_request = BoardI2cRequest {};
    i2c_syscall_path = 0;
}

int i2c0_init()
{
    if (!g_init_done) {
        g_init_done = true;
        i2c_syscall_path = KernelBuildLastDigits() >= 32 ? 1 : 0;
    }
    return i2c_syscall_path ? 1 : Board_I2cRegInit();
}

int i2c_timing(int speed)
{
    if (i2c_syscall_path)
        g_request.speed = static_cast<uint32_t>(speed);
    else
        Board_I2cRegTiming(speed);
    return 1;
}

int i2c0_query(uint8_t address, int stop)
{
    if (i2c_syscall_path)
        return SystemCall(address, nullptr, 0, 0);
    return Board_I2cRegQuery(address, stop);
}

int i2c_data_read(uint8_t address, uint8_t* buffer, uint32_t count)
{
    if (count == 0 || !buffer)
        return 0;
    if (i2c_syscall_path)
        return SystemCall(static_cast<uint8_t>(address | 1), buffer, count, 1);
    return Board_I2cRegRead(address, buffer, count);
}

int i2c_data_write(uint8_t address, const uint8_t* data, uint32_t count)
{
    if (count == 0 || !data)
        return 0;
    if (i2c_syscall_path) {
        // The kernel reads the data through the record's pointer and never writes it.
        return SystemCall(static_cast<uint8_t>(address & 0xFE), const_cast<uint8_t*>(data), count, 0);
    }
    return Board_I2cRegWrite(address, data, count);
}

int i2c0_close()
{
    if (!i2c_syscall_path)
        Board_I2cRegClose();
    return 1;
}
