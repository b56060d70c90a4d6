// Simulated removable media for the tests: a scratch board root with an SD card (drive A:) and a
// USB disk (drive B:) that a test inserts, pulls and write-protects as tools/board.py does.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/hdisk_cf.h"
#include "core/main.h"
#include "core/system.h"
#include "board/rtos/tx_api.h"
#include "test_root.h"

namespace mediatest {

namespace fs = std::filesystem;

// A whole file of this machine ("" when there is none).
inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Medium {
public:
    Medium(const std::string& root, const char* block, const char* node) : root_(root), block_(block), node_(node) {}

    // The medium's files while it is in its slot.
    std::string Dir() const { return root_ + "/dev/" + node_; }
    std::string Path(const std::string& name) const { return Dir() + "/" + name; }

    void Insert()
    {
        fs::create_directories(root_ + "/sys/block/" + block_);
        if (fs::exists(Kept()))
            fs::rename(Kept(), Dir());
        fs::create_directories(Dir());
    }
    // Pulled: the announcement and the device go, the card keeps its files outside the slot.
    void Remove()
    {
        fs::remove_all(root_ + "/sys/block/" + block_);
        fs::create_directories(root_ + "/sim/media");
        fs::remove_all(Kept());
        fs::rename(Dir(), Kept());
    }
    void Protect(bool on)
    {
        std::ofstream(root_ + "/sys/block/" + block_ + "/ro") << (on ? "1\n" : "0\n");
    }
    std::string Kept() const { return root_ + "/sim/media/" + node_; }

    void Write(const std::string& name, const std::string& content) const
    {
        fs::create_directories(fs::path(Path(name)).parent_path());
        std::ofstream(Path(name), std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const { return ReadFile(Path(name)); }
    bool Exists(const std::string& name) const { return fs::exists(Path(name)); }

private:
    std::string root_, block_, node_;
};

// A board root with the SD card in its slot and the USB disk out of it.
class MediaRoot {
public:
    MediaRoot() : sd(root.path(), "mmcblk0", "mmcblk0p1"), usb(root.path(), "sda", "sda1")
    {
        Board_Init();
        sd.Insert();
    }
    ScratchRoot root;
    Medium sd;
    Medium usb;
};

// The manager's queues and control blocks as start-up makes them.
inline void StartManager()
{
    static uint32_t cfi[4], cfo[2];
    _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, cfi, sizeof cfi);
    _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, cfo, sizeof cfo);
    SYS_ResetRCBs(2);
    CFM_Open();
}

// Main-loop passes of the mailbox server and the manager, until the block is done (bounded).
inline int32_t Serve(CFCB* block, int passes = 10)
{
    int32_t result = -9999;
    for (int i = 0; i < passes; ++i) {
        CFM_TheLoop(0);
        if (CFM_PollReq(block, &result) == 4)
            return result;
    }
    return result;
}

// A descriptor that answers reads and writes with EIO, as a file on a card pulled from under it
// does: one end of a terminal pair whose other end is closed (the master end when master_side).
inline int HungUpTerminal(bool master_side = false)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    close(master_side ? slave : master);
    return master_side ? master : slave;
}

// A handle of a test's own object.
template <typename T>
uint32_t H(T& object)
{
    return CF_Area(&object, sizeof object);
}

// The buffers of a register-file request, and a CSV request over them.
struct RequestBuffers {
    char name[64] = "A:\\T.CSV";
    uint8_t data[9000] = {};
    int32_t count = -1;

    CfFileRequest Request(uint32_t type, uint32_t n)
    {
        CfFileRequest r {};
        r.format = 1;
        r.name = H(name);
        r.data = H(data);
        r.type = type;
        r.count = n;
        r.count_out = H(count);
        return r;
    }
};

}  // namespace mediatest
