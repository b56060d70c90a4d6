// An IEC application of the bench directory (built by tools/ieccode.py), loaded and built as the
// runtime does; shut down when it goes.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace bench {

// Holds the code bytes and the database memory the VM works in; code_ and db_ point into these
// vectors, so neither may be resized afterwards.
class IecApplication {
public:
    explicit IecApplication(const char* path)
    {
        std::ifstream f(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(f), {});
        // A missing or unreadable file leaves bytes_ empty, and construction stops below with ok_
        // false.
        code_ = {bytes_.data(), static_cast<uint32_t>(bytes_.size())};
        T5DbTable dir[T5SEG_COUNT];
        if (bytes_.empty() || T5VM_GetDBSize(&code_, dir))
            return;
        // Rounded up to whole 8-byte words (13 bytes take 2); uint64_t storage keeps the database
        // zeroed and 8-byte aligned.
        mem_.assign((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
        db_ = reinterpret_cast<T5VmDb*>(mem_.data());
        std::memcpy(db_->table, dir, sizeof dir);
        T5VM_BuildDBMainLinks(db_);
        ok_ = T5VM_Build(&code_, db_) == 0;
    }
    // A copy would keep pointers into this object's buffers and shut the same database down twice.
    IecApplication(const IecApplication&) = delete;
    ~IecApplication()
    {
        // Shut down only after a successful build.
        if (ok_)
            T5VM_ShutDown(db_, nullptr);
    }
    bool ok() const { return ok_; }
    T5VmDb* db() { return db_; }
    const T5Code* code() const { return &code_; }
    bool Stopped() { return T5_Status(db_)->flags & T5FLAG_ERR; }

private:
    std::vector<uint8_t> bytes_;
    T5Code code_{};
    std::vector<uint64_t> mem_;
    T5VmDb* db_ = nullptr;
    bool ok_ = false;
};

}  // namespace bench
