// A descriptor that closes itself.
#pragma once

#include <unistd.h>
#include <utility>

// Owns at most one descriptor, with -1 meaning none; it can be move-assigned but never copied.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0)
                close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    // The caller now owns the descriptor and must close it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};
