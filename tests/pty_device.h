// A pseudo-terminal standing in for a serial device: the board finds its slave at a device path
// below the scratch root, and the test holds the master end as the peer on the line.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board/board.h"

inline constexpr auto kDeliveryBound = std::chrono::seconds(3);

// Polls cond until it holds or the bound passes; pseudo-terminals deliver asynchronously.
inline bool WaitFor(const std::function<bool()>& cond)
{
    auto end = std::chrono::steady_clock::now() + kDeliveryBound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class PtyDevice {
public:
    explicit PtyDevice(const char* board_path)
    {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        link_ = Board_Path(board_path);
        unlink(link_.c_str());
        if (symlink(name, link_.c_str()) != 0)
            ADD_FAILURE() << "symlink " << link_ << ": " << std::strerror(errno);
    }
    ~PtyDevice()
    {
        unlink(link_.c_str());
        close(master_);
        close(slave_);
    }
    void Send(const std::string& bytes) const
    {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Up to n bytes the driver wrote, waiting at most the delivery bound for them.
    std::string Receive(size_t n) const
    {
        std::string got;
        WaitFor([&] {
            char buf[4096];
            ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0)
                got.append(buf, static_cast<size_t>(r));
            return got.size() >= n;
        });
        return got;
    }
    // What the driver wrote, after a pause long enough for a write to arrive.
    std::string ReceiveAfterPause() const
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::string got;
        char buf[4096];
        ssize_t r;
        while ((r = read(master_, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(r));
        return got;
    }
    termios Attributes() const
    {
        termios t {};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string link_;
};
