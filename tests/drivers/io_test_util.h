// Local I/O on the simulated module set: a scratch board root whose sim/modules.conf names the
// modules, the driver driven through its API, and the set's log and outputs to check against.
#pragma once

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_gpio.h"
#include "board/board_modules.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/ioapi.h"
#include "drivers/iodriver.h"
#include "test_root.h"

class IoTest : public ::testing::Test {
protected:
    ScratchRoot root;

    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
    }

    // Names the modules (configuration lines as in sim/modules.conf); the log keeps everything.
    void Modules(const std::string& conf)
    {
        std::ofstream(Board_Path("/sim/modules.conf")) << "log all\n" << conf << "\n";
        Board_ModulesReset();
    }

    void In(int slot, const char* point, const std::string& value)
    {
        ASSERT_EQ(Board_ModuleInput(slot, point, value.c_str()), 1) << point;
    }

    std::string Out(int slot, const std::string& point)
    {
        std::istringstream in(Board_ModuleOutputs());
        const std::string key = "slot" + std::to_string(slot) + "." + point + " = ";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key, 0) == 0)
                return line.substr(key.size());
        return "?";
    }

    // Log lines (without their time stamps) that contain every one of the words.
    std::vector<std::string> Log(const std::vector<std::string>& words = {})
    {
        std::ifstream f(root.path() + "/modules.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);) {
            line = line.substr(line.find(' ') + 1);
            bool all = true;
            for (const std::string& w : words)
                all = all && line.find(w) != std::string::npos;
            if (all)
                lines.push_back(line);
        }
        return lines;
    }
    void ClearLog() { std::ofstream(root.path() + "/modules.log", std::ios::trunc); }

    // Identification at power-up: the ids found and IoInit's mask of unlisted slots.
    int Identify()
    {
        get_io_info(ids);
        return IoInit(ids, 3);
    }

    // Configures a slot with configuration data (none when empty) and returns its record.
    IoSlotConfig Configure(int slot, const std::vector<uint8_t>& data)
    {
        cfg[slot] = data;
        IoSlotConfig c {};
        c.config = cfg[slot].empty() ? nullptr : cfg[slot].data();
        c.config_size = static_cast<uint32_t>(cfg[slot].size());
        IoCfg(&c, slot);
        return c;
    }

    // Slot configuration data with fields set at their offsets.
    struct Config {
        std::vector<uint8_t> d = std::vector<uint8_t>(0xB0);
        Config& u8(uint32_t at, uint8_t v) { d[at] = v; return *this; }
        Config& u16(uint32_t at, uint16_t v) { PutLe16(&d[at], v); return *this; }
        Config& u32(uint32_t at, uint32_t v) { PutLe32(&d[at], v); return *this; }
        Config& codes(std::initializer_list<uint8_t> c)
        {
            int ch = 0;
            for (uint8_t v : c)
                d[2 * ch++] = v;
            return *this;
        }
        operator std::vector<uint8_t>() const { return d; }
    };

    IoMessage Point(uint8_t opcode, int slot, uint8_t* buffer, uint16_t count, uint32_t capacity, uint16_t first = 0)
    {
        IoMessage m {};
        m.opcode = opcode;
        m.slot = static_cast<uint8_t>(slot);
        m.first = first;
        m.count = count;
        m.buffer = buffer;
        m.capacity = capacity;
        return m;
    }

    // Analog inputs of a slot as the scan passes them, n words.
    std::vector<uint16_t> ReadAI(int slot, uint16_t n)
    {
        std::vector<uint16_t> w(64, 0xBEEF);
        IoMessage m = Point(IO_GET_AI, slot, reinterpret_cast<uint8_t*>(w.data()), n, 128);
        io_driver(&m);
        last_status = m.status;
        w.resize(n);
        return w;
    }
    void WriteAQ(int slot, std::vector<uint16_t> w)
    {
        w.resize(64);
        IoMessage m = Point(IO_PUT_AO, slot, reinterpret_cast<uint8_t*>(w.data()), 64, 128);
        io_driver(&m);
        last_status = m.status;
    }
    std::vector<uint8_t> ReadDI(int slot, uint16_t bytes)
    {
        std::vector<uint8_t> b(bytes, 0xAA);
        IoMessage m = Point(IO_GET_DI, slot, b.data(), bytes, bytes);
        io_driver(&m);
        last_status = m.status;
        return b;
    }
    void WriteDQ(int slot, std::vector<uint8_t> b)
    {
        IoMessage m = Point(IO_PUT_DO, slot, b.data(), static_cast<uint16_t>(b.size()), static_cast<uint32_t>(b.size()));
        io_driver(&m);
        last_status = m.status;
    }
    void Send(uint8_t opcode, int slot)
    {
        IoMessage m {};
        m.opcode = opcode;
        m.slot = static_cast<uint8_t>(slot);
        io_driver(&m);
        last_status = m.status;
    }

    // Calibration request through IoCal: {sub-command, data...}; returns the answer bytes.
    std::vector<uint8_t> Cal(int slot, std::vector<uint8_t> request)
    {
        uint8_t buf[256] = {};
        buf[0] = static_cast<uint8_t>(request.size() + 2);
        buf[1] = 1;
        buf[2] = static_cast<uint8_t>(slot);
        std::memcpy(buf + 3, request.data(), request.size());
        IoCal(buf);
        return std::vector<uint8_t>(buf + 1, buf + 1 + buf[0]);
    }

    uint16_t ids[3] = {};
    std::vector<uint8_t> cfg[2];
    uint8_t last_status = 0;
};

inline int16_t S16(uint16_t v) { return static_cast<int16_t>(v); }
