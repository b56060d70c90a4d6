// Serial Modbus frames from a peer that sends anything: the bytes go through the RTU or ASCII
// receiver of user port 1 (its driver in intercept mode, so answers collect in its ring), with
// the line's pauses where the input puts them, to the slave or to a master awaiting an answer.
// The receivers must stay inside their frame buffer, answers inside one frame, and the register
// image may change only where the slave's map (writes) or the master's local area (answers) lie.
// Input: one byte of settings (bit 0 ASCII, bit 1 master, bit 2 MBAP framing on the port, bit 3
// two-byte station addresses, bit 4 write lock set), then the bytes as received; a byte equal to
// the settings byte is followed by the line's pause.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/plc_regs.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "serial/modbus.h"

namespace {

constexpr int kPort = 1;
constexpr uint32_t kLocalWord = 1984 + 100;  // R101: the master's answers land here
constexpr uint16_t kLocalCount = 20;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_serial_modbus: %s\n", what);
        std::abort();
    }
}

size_t Drain()
{
    size_t n = 0;
    uint8_t b;
    while (Vcomm_Drv[kPort].DrainTx(&b))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> before(PLC_REG_SIZE);
    static uint8_t status[2], command[2];
    if (size == 0)
        return 0;
    const uint8_t opts = data[0];
    const bool ascii = opts & 1, master = opts & 2;
    Vcomm_Drv[kPort].OpenMode->protocol = ascii ? 4 : 3;
    Vcomm_Drv[kPort].SetIntrcpt(1);
    Drain();
    ModbusSetup s {};
    s.station = master ? 0 : (opts & 8 ? 0x0311 : 17);
    s.command = command;
    s.status = status;
    uint8_t* request = plc_reg + 2 * 1984;  // R1: the master's request block
    const uint16_t rq[6] = {17, 3, 0, kLocalCount, 8, 100};
    for (int i = 0; i < 6; ++i)
        PutLe16(request + 2 * i, rq[i]);
    s.second = request;
    s.write_lock = opts & 16 ? 0x3800 : 0;
    plc_reg[(0x3800 - 0x400) / 8] |= 1;
    ModbusInit(kPort, &s);
    MOD_TCPInit(opts & 4 ? 1 : 0, kPort);
    ModbusFrameEngine& e = pcb[kPort].engine;
    if (master) {
        // A request of each function the answers may be for: the last one decides.
        Check(MOD_ReqBuild(&e, reinterpret_cast<const ModbusMasterRequest*>(request)) == 0, "request refused");
        Drain();
    }
    std::memcpy(before.data(), plc_reg, PLC_REG_SIZE);
    for (size_t k = 1; k < size; ++k) {
        MOD_RxMachine(&e, data[k]);
        if (data[k] == opts)
            MOD_RxMachine(&e, MB_FRAME_END);
        Check(e.index <= MB_TCP_FRAME_MAX, "receive index past the frame buffer");
        Check(e.length <= MB_TCP_FRAME_MAX, "frame length past the frame buffer");
        // Answers are whole frames: in ASCII two characters a byte and five more.
        Check(Drain() <= 2 * MB_TCP_FRAME_MAX + 5, "an answer longer than a frame");
    }
    MOD_RxMachine(&e, MB_FRAME_END);
    Drain();
    // Block by block, so that only what changed is looked at byte by byte.
    for (size_t k = 0; k < PLC_REG_SIZE; ++k) {
        if (k % 64 == 0 && std::memcmp(before.data() + k, plc_reg + k, std::min<size_t>(64, PLC_REG_SIZE - k)) == 0) {
            k += 63;
            continue;
        }
        if (before[k] == plc_reg[k])
            continue;
        if (master) {
            Check(k >= 2 * kLocalWord && k < 2 * (kLocalWord + kLocalCount), "an answer written outside the local area");
        } else {
            // The slave's writes reach the coil and holding-register areas only.
            const bool coils = (k >= plc_regions[REG_Q].offset && k < plc_regions[REG_Q].offset + 256) ||
                               (k >= plc_regions[REG_EM].offset && k < plc_regions[REG_EM].offset + 256) ||
                               (k >= plc_regions[REG_ET].offset && k < plc_regions[REG_ET].offset + 256) ||
                               (k >= plc_regions[REG_QG].offset && k < plc_regions[REG_QG].offset + 32);
            const bool words = (k >= plc_regions[REG_AQ].offset && k < plc_regions[REG_AQ].offset + 1024) ||
                               (k >= plc_regions[REG_R].offset && k < plc_regions[REG_R].offset + 2 * 50240) ||
                               (k >= plc_regions[REG_AQG].offset && k < plc_regions[REG_AQG].offset + 64);
            Check(coils || words, "a slave write outside its map");
            Check(!(opts & 16), "a write through the write lock");
        }
    }
    MOD_TCPInit(0, kPort);
    return 0;
}
