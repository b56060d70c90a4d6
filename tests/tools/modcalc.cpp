// Answers solar-position and flow-correction questions with the controller's own modules, one
// line in, one line out, so that a test can hold them against independent computations:
//   sunpos Y M D h m s LON LAT       -> "ZENITH AZIMUTH" from sunpos (doubles)
//   sunposins Y M D h m s LON LAT    -> the same through the ladder instruction (REALs)
//   flow1 T P RHO QTY K0 K1 K2       -> "RESULT CTL Fp CPL CTPL RHO_TP QTY_TP ALPHA" (sub-function 1)
//   flow1a T P RHO QTY ALPHA         -> the same with the expansion coefficient given
//   flow6 SEL1 SEL2 N V1 .. VN       -> "RESULT" and the eight results of sub-function 6
//   its90 C                          -> IPTS-68 temperature in deg C and deg F (sub-function 0)
// The ladder forms run a one-instruction program through the interpreter (16-bit references,
// LREAL blocks at R100 and R200). Anything it cannot parse answers "error".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/sunpos.h"

namespace {

uint64_t FakeNow() { return 1'000'000'000ull; }

constexpr uint16_t END = 9, ON = 0x3800, SUNPOS = 244, FLOW = 381;
constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
constexpr uint32_t IN = 100, OUT = 200;

void PutLreal(uint32_t n, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint32_t w = RW(n);
    Reg_SetWord(w, static_cast<uint16_t>(bits >> 32));
    Reg_SetWord(w + 1, static_cast<uint16_t>(bits >> 48));
    Reg_SetWord(w + 2, static_cast<uint16_t>(bits));
    Reg_SetWord(w + 3, static_cast<uint16_t>(bits >> 16));
}

double GetLreal(uint32_t n)
{
    const uint32_t w = RW(n);
    const uint64_t bits = uint64_t {Reg_Word(w)} << 32 | uint64_t {Reg_Word(w + 1)} << 48 | Reg_Word(w + 2) |
                          uint64_t {Reg_Word(w + 3)} << 16;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void PutReal(uint32_t n, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    Reg_SetWord(RW(n), static_cast<uint16_t>(bits));
    Reg_SetWord(RW(n) + 1, static_cast<uint16_t>(bits >> 16));
}

float GetReal(uint32_t n)
{
    const uint32_t bits = Reg_Word(RW(n)) | static_cast<uint32_t>(Reg_Word(RW(n) + 1)) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Runs ON, the words, END; answers the power flow the instruction left (-1 when it stopped).
int RunLadder(std::vector<uint16_t> words)
{
    words.insert(words.begin(), ON);
    words.push_back(END);
    std::vector<uint8_t> image;
    for (uint16_t w : words) {
        image.push_back(static_cast<uint8_t>(w));
        image.push_back(static_cast<uint8_t>(w >> 8));
    }
    if (LogicUpdate(image.data(), static_cast<uint32_t>(image.size())) != -1)
        return -1;
    return l_stack[0];
}

std::string Numbers(const std::vector<double>& v)
{
    std::string s;
    char buf[40];
    for (double x : v) {
        std::snprintf(buf, sizeof buf, "%s%.17g", s.empty() ? "" : " ", x);
        s += buf;
    }
    return s;
}

std::string Answer(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "sunpos" || cmd == "sunposins") {
        SunPosTime t;
        SunPosLocation loc;
        if (!(in >> t.year >> t.month >> t.day >> t.hour >> t.minute >> t.second >> loc.longitude >> loc.latitude))
            return "error";
        if (cmd == "sunpos") {
            SunPosCoordinates c;
            sunpos(t, loc, c);
            return Numbers({c.zenith, c.azimuth});
        }
        const int32_t clock[6] = {t.second, t.minute, t.hour, t.day, t.month, t.year};
        for (int i = 0; i < 6; ++i)
            Reg_SetWord(RW(1) + i, static_cast<uint16_t>(clock[i]));
        PutReal(10, static_cast<float>(loc.longitude));
        PutReal(12, static_cast<float>(loc.latitude));
        if (RunLadder({SUNPOS, R(1), R(10), R(12), R(14), R(16)}) < 0)
            return "error";
        return Numbers({GetReal(14), GetReal(16)});
    }
    if (cmd == "flow1" || cmd == "flow1a") {
        const size_t n = cmd == "flow1" ? 7 : 5;
        std::vector<double> v(n);
        for (double& x : v)
            if (!(in >> x))
                return "error";
        for (size_t i = 0; i < n; ++i)
            PutLreal(IN + 4 * static_cast<uint32_t>(i), v[i]);
        const uint16_t select = cmd == "flow1" ? 1 : 0;
        const int r = RunLadder({FLOW, 1, 0, R(IN), select, 0, R(OUT)});
        std::vector<double> out {static_cast<double>(r)};
        for (uint32_t i = 0; i < 7; ++i)
            out.push_back(GetLreal(OUT + 4 * i));
        return Numbers(out);
    }
    if (cmd == "flow6") {
        unsigned sel1, sel2, n;
        if (!(in >> sel1 >> sel2 >> n) || n > 13)
            return "error";
        for (uint32_t i = 0; i < n; ++i) {
            double x;
            if (!(in >> x))
                return "error";
            PutLreal(IN + 4 * i, x);
        }
        for (uint32_t i = 0; i < 8; ++i)
            PutLreal(OUT + 4 * i, 0);
        const int r = RunLadder({FLOW, 6, R(IN), static_cast<uint16_t>(sel1), static_cast<uint16_t>(sel2), R(OUT)});
        std::vector<double> out {static_cast<double>(r)};
        for (uint32_t i = 0; i < 8; ++i)
            out.push_back(GetLreal(OUT + 4 * i));
        return Numbers(out);
    }
    if (cmd == "its90") {
        double c;
        if (!(in >> c))
            return "error";
        PutLreal(IN, c);
        if (RunLadder({FLOW, 0, R(IN), 0, 0, R(OUT)}) < 0)
            return "error";
        return Numbers({GetLreal(OUT), GetLreal(OUT + 4)});
    }
    return "error";
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/modcalc-XXXXXX";
    const char* root = mkdtemp(tmpl);
    if (!root) {
        std::cerr << "modcalc: no scratch directory\n";
        return 1;
    }
    setenv("PLC_ROOT", root, 1);
    unsetenv("PLC_BOARD");
    Board_SetClock(FakeNow);
    FPGA_GetFrt();
    RegTokLen_16b = 1;
    plc_reg[(ON - 1024) / 8] |= on_mask[(ON - 1024) % 8];

    std::string line;
    while (std::getline(std::cin, line))
        std::cout << Answer(line) << '\n';
    rmdir(root);
    return 0;
}
