// Frames from the CAN bus through the network layer's receive handler: any identifier, length
// code and payload, remote or not, with the station's own ids and the command channel in any
// state. Nothing may read or write past the node table or the command queue, and a frame's words
// land only in the entry of its sender.
// Input: one byte of settings (bit 0 compact frames, bit 1 duplicate-id test running, bit 2
// 29-bit identifiers, bits 3-7 the first own id), then 16-byte frames as the driver stores them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/command.h"
#include "drivers/candrv.h"
#include "drivers/network.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_can_frames: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static bool started = false;
    NetParams p {};
    p.tick_us = 100;
    p.baud = 3;
    p.mode = (data[0] & 4) ? 5 : 1;
    p.first_id = static_cast<uint8_t>(data[0] >> 3);
    p.id_count = 2;
    p.compact = data[0] & 1;
    if (!started) {
        started = true;
        Net_Init(&p);
        _Can_SetEvent(0, 0, nullptr);
    }
    NetInit = p;
    Net_Test((data[0] & 2) ? 3 : 6);
    std::memset(Net_Data, 0, sizeof Net_Data);
    Net_FlushRx();
    _Can_FlushRx(0);
    _Can_FlushTx(0);
    Vcomm_LockSet(0);
    bool sent[NET_NODES] = {};
    for (int n = p.first_id; n < p.first_id + p.id_count && n < NET_NODES; ++n)
        sent[n] = true;
    for (size_t at = 1; at + sizeof(CanFrame) <= size; at += sizeof(CanFrame)) {
        CanFrame f;
        std::memcpy(&f, data + at, sizeof f);
        NetPayload pl = Net_Decode(f);
        Check(pl.count <= 4, "a frame decoded to more than four words");
        CanRing& r = can_info.rx;
        r.frames[r.in] = f;
        r.in = static_cast<uint16_t>((r.in + 1) % CAN_RING);
        ++r.count;
        uint32_t sender = f.id >> 3;
        if (sender < NET_NODES)
            sent[sender] = true;
        Net_RxHandler();
        for (int n = 0; n < NET_NODES; ++n)
            if (!sent[n])
                Check(Net_Data[n].dig_valid == 0 && Net_Data[n].ana_valid == 0, "words landed in another entry");
        Check(Net_Data[sender < NET_NODES ? sender : 0].dig_valid <= 0xF, "digital mask beyond four words");
        while (Net_CheckRx())
            Net_GetRx();
    }
    Net_SendPackets(20);
    return 0;
}
