// Answers calendar questions with the controller's clock routines, one line in, one line out, so
// that a test can hold them against an independent calendar:
//   utcget Y M D h m s              -> seconds since 1970
//   utcset SECONDS MS               -> "ok Y M D h m s SECONDS MS" or "refused SECONDS MS"
//   dow Y M D                       -> 0 (Sunday) .. 6
//   leap Y                          -> 1 or 0
//   sync OFFSET DST Y M D h m s     -> UTC "Y M D h m s" of that local time
//   local OFFSET DST Y M D h m s    -> local "Y M D h m s dow" of that UTC time
//   utcstep Y M D h m s             -> the UTC clock one second later
//   rtcstep Y M D h m s             -> the local clock one second later with its day of week
// Anything it cannot parse answers "error". The board is the simulated one in a scratch root.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/timer.h"
#include "core/util.h"

namespace {

uint64_t g_ns = 1'000'000'000ull;
uint64_t FakeNow() { return g_ns; }
void AdvanceOneSecond() { g_ns += 1'000'000'000ull; }

// Y M D h m s as a record (second first, as the registers hold it).
bool ReadRecord(std::istream& in, uint8_t* w)
{
    int y, mo, d, h, mi, s;
    if (!(in >> y >> mo >> d >> h >> mi >> s))
        return false;
    const int words[7] = {s, mi, h, d, mo, y, 0};
    for (int i = 0; i < 7; ++i)
        PutLe16(w + 2 * i, static_cast<uint16_t>(words[i]));
    return true;
}

std::string Show(const uint8_t* w, bool with_dow)
{
    std::ostringstream out;
    out << GetLe16(w + 10) << ' ' << GetLe16(w + 8) << ' ' << GetLe16(w + 6) << ' ' << GetLe16(w + 4) << ' '
        << GetLe16(w + 2) << ' ' << GetLe16(w);
    if (with_dow)
        out << ' ' << GetLe16(w + 12);
    return out.str();
}

bool ReadZone(std::istream& in, uint8_t* offset, uint8_t* dst)
{
    int off, d;
    if (!(in >> off >> d))
        return false;
    PutLe16(offset, static_cast<uint16_t>(off));
    PutLe16(dst, static_cast<uint16_t>(d));
    return true;
}

std::string Answer(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    uint8_t a[14] = {}, b[14] = {}, offset[2], dst[2];
    if (cmd == "utcget" && ReadRecord(in, a)) {
        uint32_t t[2];
        UtcGet(a, t);
        return std::to_string(t[0]);
    }
    if (cmd == "utcset") {
        uint32_t t[2];
        if (!(in >> t[0] >> t[1]))
            return "error";
        const int ok = UtcSet(t, a);
        const std::string norm = std::to_string(t[0]) + ' ' + std::to_string(t[1]);
        return ok ? "ok " + Show(a, false) + ' ' + norm : "refused " + norm;
    }
    if (cmd == "dow") {
        int y, m, d;
        if (!(in >> y >> m >> d))
            return "error";
        return std::to_string(DayOfWeek(y, m, d));
    }
    if (cmd == "leap") {
        int y;
        if (!(in >> y))
            return "error";
        return std::to_string(CheckLeap(y));
    }
    if (cmd == "sync" && ReadZone(in, offset, dst) && ReadRecord(in, a)) {
        SyncUtcWithRtc(a, b, offset, dst);
        return Show(b, false);
    }
    if (cmd == "local" && ReadZone(in, offset, dst) && ReadRecord(in, a)) {
        SyncRtcWithUtc(b, a, offset, dst);
        return Show(b, true);
    }
    if (cmd == "utcstep" && ReadRecord(in, a)) {
        std::memcpy(plc_reg + 2 * SR_Word(212), a, 12);
        UtcTimeMark = FPGA_GetFrt();
        AdvanceOneSecond();
        UtcUpdate(b);
        return Show(b, false);
    }
    if (cmd == "rtcstep" && ReadRecord(in, a)) {
        if (!RtcSet(a))
            return "refused";
        RtcTimeMark = FPGA_GetFrt();
        AdvanceOneSecond();
        RtcGet(b);
        return Show(b, true);
    }
    return "error";
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/clockcalc-XXXXXX";
    const char* root = mkdtemp(tmpl);
    if (!root) {
        std::cerr << "clockcalc: no scratch directory\n";
        return 1;
    }
    setenv("PLC_ROOT", root, 1);
    unsetenv("PLC_BOARD");  // never the real clock device
    Board_SetClock(FakeNow);
    FPGA_GetFrt();

    std::string line;
    while (std::getline(std::cin, line))
        std::cout << Answer(line) << '\n';
    std::cout.flush();

    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
