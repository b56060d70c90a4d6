// The bus-driver kit: sizing and build of driver trees, unresolved drivers, and the shared-memory
// driver exchanging I/O with another process through its area.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "iec/comm/t5ddk.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vm.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

// The other process: links the area by name on its own and reads or writes its bytes on request
// ({op 'w'/'r', offset, length, bytes}); an 'r' is answered with the bytes.
struct Command {
    // Any op other than 'w' is handled as a read, so Read sends 'r' only as a convention.
    char op;
    uint32_t offset;
    // Must not exceed the 16 bytes of the buffer or run past the area's size; the child exits with
    // status 2 otherwise, and Do then gets end of file and returns an empty vector.
    uint32_t length;
    uint8_t bytes[16];
};

// Forks a child at construction and talks to it over two pipes, commands on one and 16-byte
// answers on the other, one answer per command, so each Do blocks until the child replies.
class Device {
public:
    Device(const std::string& name, uint32_t size)
    {
        // a carries commands to the child and b carries answers back; each side closes the ends it
        // does not use so that closing the parent's write end ends the child's read loop.
        int a[2], b[2];
        // On a pipe failure pid_, to_ and from_ stay -1, so Do's write fails and returns an empty
        // vector and the destructor skips waitpid.
        if (pipe(a) != 0 || pipe(b) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(a[1]);
            close(b[0]);
            // Opened without O_CREAT, so the child only links an area the driver has already
            // created; a missing area leaves p null and the first command ends the child with
            // status 2.
            const int fd = shm_open(name.c_str(), O_RDWR, 0);
            auto* p = fd >= 0 ? static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0))
                              : nullptr;
            Command c;
            // The loop ends when read returns 0, which happens once the destructor closes to_.
            while (read(a[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
                if (!p || p == MAP_FAILED || c.offset + c.length > size || c.length > sizeof c.bytes)
                    _exit(2);
                if (c.op == 'w')
                    std::memcpy(p + c.offset, c.bytes, c.length);
                else
                    std::memcpy(c.bytes, p + c.offset, c.length);
                // Every command is answered with all 16 bytes, for a write as well as a read, so
                // the parent's read always expects the same size.
                if (write(b[1], c.bytes, sizeof c.bytes) != static_cast<ssize_t>(sizeof c.bytes))
                    _exit(3);
            }
            // _exit keeps the forked copy from running the test process's exit handlers or
            // flushing its inherited stdio buffers a second time.
            _exit(0);
        }
        close(a[0]);
        close(b[1]);
        to_ = a[1];
        from_ = b[0];
    }
    // Closing to_ first ends the child's loop, so the waitpid that follows returns instead of
    // blocking.
    ~Device()
    {
        close(to_);
        close(from_);
        int status = 0;
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
    }
    // length defaults to the byte count, which suits writes; a read passes no bytes and an
    // explicit length. Example: Read(16, 8) sends {'r', 16, 8} and returns the first 8 of the 16
    // answered bytes.
    std::vector<uint8_t> Do(char op, uint32_t offset, std::vector<uint8_t> bytes, uint32_t length = 0)
    {
        Command c{op, offset, length ? length : static_cast<uint32_t>(bytes.size()), {}};
        std::copy(bytes.begin(), bytes.end(), c.bytes);
        uint8_t back[16] = {};
        if (write(to_, &c, sizeof c) != static_cast<ssize_t>(sizeof c) ||
            read(from_, back, sizeof back) != static_cast<ssize_t>(sizeof back))
            return {};
        return std::vector<uint8_t>(back, back + c.length);
    }
    void Write(uint32_t offset, std::vector<uint8_t> bytes) { Do('w', offset, std::move(bytes)); }
    std::vector<uint8_t> Read(uint32_t offset, uint32_t length) { return Do('r', offset, {}, length); }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// The drivers' I/O exchange at the tick runs before the program's cycle; the programs here are
// only END, so values move through the exchange alone.
void Cycle(App& app, uint32_t tick)
{
    T5VM_FullIOExchangeEx(app.db(), tick);
    app.Cycle(tick);
}

TEST(BusDrivers, SharedMemoryDriverExchangesWithAnotherProcess)
{
    ScratchRoot root;
    // The process id in the name keeps concurrent test processes from sharing one area.
    const std::string area = "plc-ddk-test-" + std::to_string(getpid());
    App app(R"(
.app DDKSHM
.var DINT in_i
.var UDINT in_u
.var REAL in_r
.var LINT out_l = -2
.var STRING(10) out_s = "hello world"
.var DINT both_d = 7
.var LREAL out_lr = 2.5
.var DINT beyond = 5
.var SINT in_small
.driver T5BUSSHM2
.ddkconfig 3
.ddkbus )" + area + R"( 64 mode 2 lock
.ddkdevice
.ddkvar in_i 0 4 int in
.ddkvar in_u 4 2 uint in
.ddkvar in_r 8 4 real in
.ddkvar out_l 16 8 int out
.ddkvar out_s 24 6 string out
.ddkvar both_d 32 4 int both
.ddkvar out_lr 40 8 real out
.ddkvar beyond 60 8 int out
.ddkvar in_small 48 1 int in
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // A clear T5FLAG_UNRES means a handler was found for T5BUSSHM2.
    ASSERT_FALSE(app.st()->flags & T5FLAG_UNRES);
    struct stat st {};
    // On Linux, POSIX shared-memory objects appear under /dev/shm, so the area's existence and
    // permissions are checked there.
    ASSERT_EQ(stat(("/dev/shm/" + area).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the owner's alone

    // shm_open names begin with a slash, which the driver's bus name does not carry.
    Device dev("/" + area, 64);
    float r = 1.25f;
    std::vector<uint8_t> rb(4);
    std::memcpy(rb.data(), &r, 4);
    // Bytes are little-endian: FE FF FF FF is -2 as a 4-byte int, 34 92 as a 2-byte uint is
    // 0x9234, and 0x80 as a 1-byte int sign-extends to -128.
    dev.Write(0, {0xFE, 0xFF, 0xFF, 0xFF});
    dev.Write(4, {0x34, 0x92});
    dev.Write(8, rb);
    dev.Write(48, {0x80});
    Cycle(app, 1000);
    EXPECT_EQ(app.Dint("in_i"), -2);
    EXPECT_EQ(app.Udint("in_u"), 0x9234u);
    EXPECT_FLOAT_EQ(app.Real("in_r"), 1.25f);
    EXPECT_EQ(app.Sint("in_small"), -128);
    EXPECT_EQ(dev.Read(16, 8), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The 6-byte field takes five characters and a terminating zero.
    EXPECT_EQ(dev.Read(24, 6), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0}));
    EXPECT_EQ(dev.Read(32, 4), (std::vector<uint8_t>{7, 0, 0, 0}));  // unchanged area: the variable goes out
    double lr = 0;
    const std::vector<uint8_t> lrb = dev.Read(40, 8);
    std::memcpy(&lr, lrb.data(), 8);
    EXPECT_EQ(lr, 2.5);
    EXPECT_EQ(dev.Read(56, 8), std::vector<uint8_t>(8, 0));  // past the area's end: never written

    // Both ways: a change in the area comes in, otherwise the variable goes out.
    dev.Write(32, {0x10, 0, 0, 0});
    // The area's 7 became 16, so this exchange brings the value in.
    Cycle(app, 1001);
    EXPECT_EQ(app.Dint("both_d"), 16);
    // The area still holds 16, unchanged since the last exchange, so 99 goes out.
    app.SetDint("both_d", 99);
    Cycle(app, 1002);
    EXPECT_EQ(dev.Read(32, 4), (std::vector<uint8_t>{99, 0, 0, 0}));

    // The owner's close removes the area.
    app.ShutDown();
    EXPECT_NE(stat(("/dev/shm/" + area).c_str(), &st), 0);
}

TEST(BusDrivers, DriversWithoutHandlerAreUnresolvedAndNothingIsCalled)
{
    ScratchRoot root;
    App two(R"(
.app DDKTWO
.var DINT v
.driver FIELDX
.ddkconfig
.ddkdevice
.driver FIELDY
.ddkconfig
.program main
    END
)");
    T5DbTable dir[T5SEG_COUNT];
    ASSERT_EQ(T5VM_GetDBSize(two.Code(), dir), 0);
    // Drivers that will not resolve still get a drivers segment; an application without drivers
    // gets none.
    EXPECT_EQ(dir[T5SEG_DRIVERS].rawSize, 40u);
    ASSERT_EQ(two.Build(), 0);
    EXPECT_TRUE(two.st()->flags & T5FLAG_UNRES);
    EXPECT_STREQ(T5VMLog_GetUnresolved(two.db(), 0), "FIELDX");
    // The list ends at index 1, so FIELDY is not reported.
    EXPECT_EQ(T5VMLog_GetUnresolved(two.db(), 1), nullptr);
    EXPECT_EQ(T5DDKH_FindBus(two.db(), "FIELDX"), nullptr);

    App none(R"(
.app DDKNONE
.var DINT v
.program main
    END
)");
    ASSERT_EQ(T5VM_GetDBSize(none.Code(), dir), 0);
    EXPECT_EQ(dir[T5SEG_DRIVERS].rawSize, 0u);
    ASSERT_EQ(none.Build(), 0);
    EXPECT_FALSE(none.st()->flags & T5FLAG_UNRES);
}

// A tree the access operations walk, and an area the driver cannot create that leaves the
// application running without exchange.
TEST(BusDrivers, TreeWalkAndAreaNames)
{
    ScratchRoot root;
    App app(R"(
.app DDKTREE
.var DINT a
.var STRING(4) s = "abcdef"
.driver t5busshm2
.ddkconfig 9
.ddkbus bad/name 16
.ddkdevice
.ddkvar a 0 4 int in
.ddkvar s 4 4 string in
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // The driver was named in lowercase and is found under the uppercase name.
    void* cfg = T5DDKH_FindBus(app.db(), "T5BUSSHM2");
    ASSERT_NE(cfg, nullptr);
    // The tree runs driver configuration, bus, device, then the variables in declaration order as
    // siblings.
    void* bus = T5DDKH_GetChild(app.db(), cfg);
    void* dev = T5DDKH_GetChild(app.db(), bus);
    void* va = T5DDKH_GetChild(app.db(), dev);
    void* vs = T5DDKH_GetSibling(app.db(), va);
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(T5DDKH_GetParent(app.db(), vs), dev);
    EXPECT_EQ(T5DDKH_GetSibling(app.db(), vs), nullptr);
    // The bus node's properties begin with its area name as text; the slash keeps the driver from
    // creating the area.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(T5DDKH_GetProps(app.db(), bus))), "bad/name");
    // Values through the access operations: conversions, the lock, STRING refused by Any.
    T5DDKH_WriteVarReal(app.db(), va, 41.7f);
    EXPECT_EQ(app.Dint("a"), 41);
    // With the variable's lock flag set, the access write leaves it at 41 while reads still see
    // it.
    T5_Seg(app.db(), T5SEG_LOCKFLAGS)[app.Index("a")] |= T5LOCK_DATA32;
    T5DDKH_WriteVarLong(app.db(), va, 5);
    EXPECT_EQ(app.Dint("a"), 41);
    EXPECT_EQ(T5DDKH_ReadVarLint(app.db(), va), 41);
    int32_t any = 1;
    EXPECT_FALSE(T5DDKH_ReadVarAny(app.db(), vs, &any, T5C_DINT));
    // s is STRING(4): the six characters are cut to four, as its initial value was.
    T5DDKH_WriteVarString(app.db(), vs, "xyzzy!", 6);
    EXPECT_STREQ(T5DDKH_ReadVarString(app.db(), vs), "xyzz");
    EXPECT_EQ(T5DDKH_ReadVarString(app.db(), va), nullptr);
    // An address that is not a node has no parent.
    EXPECT_EQ(T5DDKH_GetParent(app.db(), reinterpret_cast<uint8_t*>(app.db()) + 8), nullptr);
    uint8_t identity[64] = {};
    EXPECT_EQ(T5DDKC_IpGetHandler("t5busshm2")(T5DDK_IDENTITY, 0, app.db(), 0, nullptr, 0, identity), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(identity), "Driver T5BusShm2: Shared memory V9.1.0");
    EXPECT_EQ(T5DDKC_IpGetHandler("NOSUCH"), nullptr);
    Cycle(app, 1000);  // no area: nothing moves
    EXPECT_STREQ(T5DDKH_ReadVarString(app.db(), vs), "xyzz");
}

// No driver comes from outside the runtime: the links open and close with nothing to do, no name
// gives a handler procedure, and the null handler answers 0 whatever it is asked.
TEST(BusDrivers, NoOutsideDriverLinksAndTheNullHandler)
{
    ScratchRoot root;
    EXPECT_EQ(T5DDKC_OpenLinks(), 0);
    T5DDKC_IpInit();
    // Neither the empty name nor a null pointer gives a handler.
    for (const char* name : {"t5busshm2", "T5BUSSHM2", "FIELDX", "", static_cast<const char*>(nullptr)})
        EXPECT_EQ(T5DDKC_GetHandlerProc(name), nullptr);
    uint8_t node[16] = {1, 2, 3};
    const uint8_t def[8] = {};
    for (const uint16_t cmd : std::initializer_list<uint16_t> {T5DDK_NODESIZE, T5DDK_BUILD, T5DDK_OPEN, T5DDK_CLOSE,
                                                               T5DDK_EXCHANGE, T5DDK_IDENTITY, 99}) {
        // DDKC_NULL leaves the node untouched, checked after the loop.
        EXPECT_EQ(DDKC_NULL(cmd, 1, nullptr, T5DDK_CONFIG, node, 1000, def), 0) << cmd;
        EXPECT_EQ(DDKC_NULL(cmd, 0, nullptr, 0, nullptr, 0, nullptr), 0) << cmd;
    }
    EXPECT_EQ(node[0], 1);
    T5DDKC_IpExit();
    T5DDKC_CloseLinks();
    // The registry still finds the runtime's own driver afterwards.
    EXPECT_NE(T5DDKC_IpGetHandler("t5busshm2"), nullptr);
}

TEST(DriverUtilities, MacTextsProfilesAndStrings)
{
    ScratchRoot root;
    const struct {
        const char* text;
        int ok;
    } macs[] = {
        {"00:1A:2b:3C:4d:5E", 1}, {"00-1a-2b-3c-4d-5e", 1}, {"00:1A:2B:3C:4D:5", 0},
        {"00:1A:2B:3C:4D:5G", 0}, {"00:1A:2B:3C:4D:5E0", 0}, {"001A:2B:3C:4D:5E:", 0},
    };
    // Colons or dashes and either case are accepted and printed back uppercase with colons; a
    // short last group, a non-hex digit, an extra digit and a misplaced separator are refused.
    for (const auto& m : macs) {
        uint8_t mac[6] = {};
        EXPECT_EQ(T5DDK_StringToMac(m.text, mac), m.ok) << m.text;
        if (m.ok) {
            char back[18];
            T5DDK_MacToString(mac, back);
            EXPECT_STREQ(back, "00:1A:2B:3C:4D:5E");
        }
    }

    const std::string ini = "/mnt/cfg/drv.ini";
    std::filesystem::create_directories(std::filesystem::path(T5File_HostPath(ini.c_str())).parent_path());
    // Section and key names match regardless of case, and the CRLF ending of the Speed line does
    // not disturb its value.
    std::ofstream(T5File_HostPath(ini.c_str())) << "[Other]\nspeed=1\n[Bus]\nSpeed=250\r\nfast=on\nslow=yes\nname=abcdef\n";
    char buf[4];
    // A 4-byte buffer holds three characters and a zero, and the count returned is 3.
    EXPECT_EQ(T5DDK_GetPrivateProfileString("bus", "name", "x", buf, sizeof buf, ini.c_str()), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(T5DDK_GetPrivateProfileInt("BUS", "speed", 7, ini.c_str()), 250);
    EXPECT_EQ(T5DDK_GetPrivateProfileInt("Bus", "none", 7, ini.c_str()), 7);
    EXPECT_EQ(T5DDK_GetPrivateProfileFlag("Bus", "fast", 0, ini.c_str()), 1);
    // "on" reads as 1 while "yes" leaves the default, 5.
    EXPECT_EQ(T5DDK_GetPrivateProfileFlag("Bus", "slow", 5, ini.c_str()), 5);

    char folder[32] = "a\\b\\";
    // Backslashes become slashes in place.
    T5DDK_FormatFolder(folder, sizeof folder);
    EXPECT_STREQ(folder, "a/b/");
    // With 0 the search ignores case and finds MEMORY; with 1 it does not. A 256-character text
    // yields 0.
    EXPECT_EQ(T5DDK_StrStr("Shared MEMORY", "memory", 0), 1);
    EXPECT_EQ(T5DDK_StrStr("Shared MEMORY", "memory", 1), 0);
    EXPECT_EQ(T5DDK_StrStr(std::string(256, 'a').c_str(), "a", 0), 0);
    // Two null strings compare equal.
    EXPECT_EQ(T5DDK_StrcmpNoCase(nullptr, nullptr), 1);
    EXPECT_EQ(T5DDK_StrcmpNoCase("AbC", "aBc"), 1);
    // The mutex is not recursive: a second take fails while it is held, and a second release fails
    // once it is free.
    EXPECT_EQ(T5DDK_TakeMutex(), 1);
    EXPECT_EQ(T5DDK_TakeMutex(), 0);
    EXPECT_EQ(T5DDK_ReleaseMutex(), 1);
    EXPECT_EQ(T5DDK_ReleaseMutex(), 0);
}

}  // namespace
