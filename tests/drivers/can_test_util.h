// A second station on the simulated CAN bus of the test's board root, and direct access to the
// driver's rings for the network layer's tests.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "board/board_can.h"
#include "drivers/candrv.h"
#include "drivers/network.h"
#include "core/timer.h"
#include "board/board.h"
#include "test_root.h"

struct BusPeer {
    int fd = -1;
    BusPeer()
    {
        fd = Board_CanSocket();
        Board_CanNonBlocking(fd);
        Board_CanErrorFilter(fd, 0);
        Board_CanBind(fd, "can0");
    }
    ~BusPeer() { Board_CanClose(fd); }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    // Waits for the bus as a peer's controller would: under the test's clock, the time it takes.
    long Write(const BoardCanFrame& f)
    {
        long r = -1;
        for (int attempt = 0; attempt < 100000; ++attempt) {
            r = Board_CanWrite(fd, &f);
            if (r == static_cast<long>(sizeof f) || errno != ENOBUFS)
                break;
            FakeClock::AdvanceTicks(1);
        }
        return r;
    }
    // code: the length code; above 8 the frame carries 8 bytes.
    long Send(uint32_t can_id, std::initializer_list<uint8_t> data, int code = -1)
    {
        BoardCanFrame f {};
        f.can_id = can_id;
        size_t n = std::min<size_t>(data.size(), 8);
        std::copy_n(data.begin(), n, f.data);
        int c = code < 0 ? static_cast<int>(n) : code;
        f.len = static_cast<uint8_t>(c > 8 ? 8 : c);
        f.len8_dlc = static_cast<uint8_t>(c > 8 ? c : 0);
        return Write(f);
    }
    long Error(uint32_t error_class, uint8_t controller)
    {
        BoardCanFrame f {};
        f.can_id = BOARD_CAN_ERR | error_class;
        f.len = 8;
        f.data[1] = controller;
        return Write(f);
    }
    std::vector<BoardCanFrame> Drain()
    {
        std::vector<BoardCanFrame> v;
        BoardCanFrame f;
        while (Board_CanRead(fd, &f) == static_cast<long>(sizeof f))
            v.push_back(f);
        return v;
    }
};

// Frames the layer queued, oldest first; the transmit ring is empty afterwards.
inline std::vector<CanFrame> TakeTx()
{
    std::vector<CanFrame> v;
    CanRing& r = can_info.tx;
    while (r.count) {
        v.push_back(r.frames[r.out]);
        r.out = static_cast<uint16_t>((r.out + 1) % CAN_RING);
        --r.count;
    }
    return v;
}

inline CanFrame MakeFrame(uint32_t node, uint32_t type, std::initializer_list<uint8_t> data, int code = -1,
                          bool remote = false)
{
    CanFrame f {};
    f.id = node * 8 + type;
    f.remote = remote ? 1 : 0;
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 8), f.data);
    f.len = static_cast<uint8_t>(code < 0 ? data.size() : static_cast<size_t>(code));
    return f;
}

// Puts a frame into the receive ring as the driver would and runs the receive handler.
inline void Deliver(const CanFrame& f)
{
    CanRing& r = can_info.rx;
    r.frames[r.in] = f;
    r.in = static_cast<uint16_t>((r.in + 1) % CAN_RING);
    ++r.count;
    Net_RxHandler();
}

inline NetParams Params(uint8_t first, uint8_t count, uint8_t compact = 0, uint8_t baud = 3)
{
    NetParams p {};
    p.tick_us = 100;
    p.baud = baud;
    p.fixed2 = 2;
    p.fixed3 = 3;
    p.mode = 1;
    p.first_id = first;
    p.id_count = count;
    p.compact = compact;
    return p;
}

// The network layer started as the controller core starts it: the scan polls the receive handler.
inline void StartNetwork(uint8_t first, uint8_t count, uint8_t compact = 0)
{
    NetParams p = Params(first, count, compact);
    Net_Init(&p);
    _Can_SetEvent(0, 0, nullptr);
}

// A scratch board root and the test's clock, some seconds after the time base started.
class ClockedTest : public ::testing::Test {
protected:
    ScratchRoot root;
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        FakeClock::AdvanceMs(5000);
    }
};
