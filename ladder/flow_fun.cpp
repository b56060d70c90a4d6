// Petroleum flow correction. The constants below are those of API MPMS Chapter 11.1, 2004
// edition (Temperature and Pressure Volume Correction Factors for Generalized Crude Oils, Refined
// Products, and Lubricating Oils); values are read and written through the register access.
#include "ladder/flow_fun.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/plc_regs.h"
#include "ladder/logic_internal.h"

// API MPMS 11.1 (2004), commodity groups: K0, K1, K2 and the base densities (kg/m3) each covers.
const FlowCommodityGroup flow_commodities[6] = {
    {"crude oil", {341.0957, 0.0, 0.0}, 610.6, 1163.5},
    {"fuel oils", {103.8720, 0.2701, 0.0}, 838.3127, 1163.5},
    {"jet fuels", {330.3010, 0.0, 0.0}, 787.5195, 838.3127},
    {"transition zone", {1489.0670, 0.0, -0.00186840}, 770.3520, 787.5195},
    {"gasolines", {192.4571, 0.2438, 0.0}, 610.6, 770.3520},
    {"lubricating oils", {0.0, 0.34878, 0.0}, 800.9, 1163.5},
};

namespace {

// API MPMS 11.1 (2004): ITS-90 to IPTS-68, t68 = t90 - tau * (a1 + a2 tau + ... + a8 tau^7),
// tau = t90 / 630 (deg C).
constexpr double ITS90_A[8] = {-0.148759, -0.267408, 1.080760, 1.269056, -4.089591, -1.871251, 7.438081, -3.536296};
constexpr double ITS90_SCALE_C = 630.0;
// API MPMS 11.1 (2004): the 60 deg F base on the IPTS-68 scale, and the base-temperature shift.
constexpr double T60_IPTS68_F = 60.0068749;
constexpr double DELTA60 = 0.01374979547;
// API MPMS 11.1 (2004): scaled compressibility Fp = exp(C0 + C1 T + (C2 + C3 T) / rho^2).
constexpr double FP_C0 = -1.9947, FP_C1 = 0.00013427, FP_C2 = 793920.0, FP_C3 = 2326.0;
constexpr double FP_SCALE = 1e-5;
// API MPMS 11.1 (2004): limits of the procedure.
constexpr double T_MIN_F = -58.0, T_MAX_F = 302.0;
constexpr double P_MIN_PSIG = 0.0, P_MAX_PSIG = 1500.0;
constexpr double RHO_OBS_MIN = 470.5, RHO_OBS_MAX = 1201.8;
constexpr double RHO_ALPHA_MIN = 610.6, RHO_ALPHA_MAX = 1163.5;
// API MPMS 11.1 (2004): thermal expansion of a glass hydrometer, deg F.
constexpr double HYDRO_C1 = 0.00001278, HYDRO_C2 = 0.0000000062;
constexpr double KPA_PER_PSI = 6.894757;
constexpr int OBSERVED_ROUNDS = 15;
constexpr double BEST_START = 4294967295.0;

double CToF(double c) { return c * 1.8 + 32; }
double FToC(double f) { return (f - 32) / 1.8; }

// ---- Operand and value access ----

constexpr uint16_t SUB_TEMP = 0, SUB_FROM_BASE = 1, SUB_TO_REAL = 2, SUB_TO_LREAL = 3, SUB_DIV = 4, SUB_MUL = 5,
                   SUB_OBSERVED = 6, SUB_ROUND = 7;
constexpr uint32_t LREAL_WORDS = 4, REAL_WORDS = 2;

bool IsLreal(uint16_t format) { return (format & 0xFF) == 0; }
bool Flag(uint16_t word) { return (word & 0xFF) != 0; }

// References are one word (or an escape pair) whatever the program's mode.
bool FlowRef(uint32_t& ref) { return Opd_Ref16(ref, Esc::Yes); }

// A block of values at a word reference; Fits checks it against the image before any access.
struct Values {
    uint32_t ref;
    bool lreal;

    uint32_t Width() const { return lreal ? LREAL_WORDS : REAL_WORDS; }
    bool Fits(uint32_t n) const
    {
        uint32_t word;
        return Ref_Word(ref, n * Width(), word);
    }
    uint32_t At(uint32_t i, uint32_t half = 0) const
    {
        const uint32_t word = (ref - REF_ORDINARY_FIRST) / 16 + i * Width() + 2 * half;
        return REF_ORDINARY_FIRST + 16 * word;
    }
    static uint32_t Get32(uint32_t r)
    {
        uint8_t b[4] = {};
        PlcReg_Get(b, r, 32);
        return GetLe32(b);
    }
    static void Put32(uint32_t r, uint32_t v)
    {
        uint8_t b[4];
        PutLe32(b, v);
        PlcReg_Set(r, b, 32);
    }
    // An LREAL keeps its high 32 bits in the first register pair, its low ones in the second.
    double Get(uint32_t i) const
    {
        if (!lreal) {
            float f;
            const uint32_t bits = Get32(At(i));
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        const uint64_t bits = uint64_t {Get32(At(i, 0))} << 32 | Get32(At(i, 1));
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    void Put(uint32_t i, double v) const
    {
        if (!lreal) {
            const float f = static_cast<float>(v);
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            Put32(At(i), bits);
            return;
        }
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Put32(At(i, 0), static_cast<uint32_t>(bits >> 32));
        Put32(At(i, 1), static_cast<uint32_t>(bits));
    }
};

bool InRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

// ---- Sub-functions: each decodes its operands first, then computes when enabled ----

int TempShift(uint8_t power)
{
    uint32_t in, out;
    uint16_t unit, format;
    if (!FlowRef(in) || !Opd_Imm16(unit) || !Opd_Imm16(format) || !FlowRef(out))
        return FLOW_BROKEN;
    if (!power)
        return 1;
    const Values src {in, true}, dst {out, IsLreal(format)};
    if (!src.Fits(1) || !dst.Fits(2))
        return FLOW_BROKEN;
    const double t = src.Get(0);
    const double c68 = Flow_Its90ToIpts68C(Flag(unit) ? FToC(t) : t);
    dst.Put(0, c68);
    dst.Put(1, CToF(c68));
    return 1;
}

constexpr uint32_t BASE_INPUTS = 7, BASE_ALPHA_INPUTS = 8, BASE_OUTPUTS = 7;

int FromBase(uint8_t power)
{
    uint32_t in, out;
    uint16_t in_format, select, out_format;
    if (!Opd_Imm16(in_format) || !FlowRef(in) || !Opd_Imm16(select) || !Opd_Imm16(out_format) || !FlowRef(out))
        return FLOW_BROKEN;
    if (!power)
        return 1;
    const Values src {in, IsLreal(in_format)}, dst {out, IsLreal(out_format)};
    const bool alpha_given = !Flag(select);
    if (!src.Fits(alpha_given ? BASE_ALPHA_INPUTS : BASE_INPUTS) || !dst.Fits(BASE_OUTPUTS))
        return FLOW_BROKEN;
    const double t = src.Get(0), p = src.Get(1), rho60 = src.Get(2), quantity = src.Get(3);
    const FlowCommodity k = alpha_given ? FlowAlpha(src.Get(4)) : FlowCommodity {src.Get(4), src.Get(5), src.Get(6)};
    if (!InRange(t, T_MIN_F, T_MAX_F) || !InRange(p, P_MIN_PSIG, P_MAX_PSIG))
        return 0;
    const FlowCorrection c = Flow_Correct(t, p, rho60, k);
    const double results[BASE_OUTPUTS] = {
        c.ctl, c.fp, c.cpl, c.ctpl, rho60 * c.ctpl, quantity * static_cast<float>(c.ctpl), c.alpha60,
    };
    for (uint32_t i = 0; i < BASE_OUTPUTS; ++i)
        dst.Put(i, results[i]);
    return 1;
}

int Convert(uint8_t power, bool to_real)
{
    uint32_t in, out;
    if (!FlowRef(in) || !FlowRef(out))
        return FLOW_BROKEN;
    if (!power)
        return 1;
    const Values src {in, to_real}, dst {out, !to_real};
    if (!src.Fits(1) || !dst.Fits(1))
        return FLOW_BROKEN;
    dst.Put(0, src.Get(0));
    return 1;
}

int Arithmetic(uint8_t power, bool divide)
{
    uint32_t in, out;
    uint16_t in_format, out_format;
    if (!FlowRef(in) || !Opd_Imm16(in_format) || !Opd_Imm16(out_format) || !FlowRef(out))
        return FLOW_BROKEN;
    if (!power)
        return 1;
    const Values src {in, IsLreal(in_format)}, dst {out, IsLreal(out_format)};
    if (!src.Fits(2) || !dst.Fits(1))
        return FLOW_BROKEN;
    const double a = src.Get(0), b = src.Get(1);
    dst.Put(0, divide ? a / b : a * b);  // a zero divisor gives an infinity or NaN
    return 1;
}

// m = 10^n; a fraction of exactly one half rounds down. Powers beyond what a double holds
// exactly leave the value as it is: a REAL has no digits there to round.
constexpr uint16_t ROUND_MAX_DECIMALS = 22;

int Round(uint8_t power)
{
    uint32_t in, out;
    uint16_t n;
    if (!FlowRef(in) || !Opd_Imm16(n) || !FlowRef(out))
        return FLOW_BROKEN;
    if (!power)
        return 1;
    const Values src {in, true}, dst {out, false};
    if (!src.Fits(1) || !dst.Fits(1))
        return FLOW_BROKEN;
    const double v = src.Get(0);
    if (n > ROUND_MAX_DECIMALS) {
        dst.Put(0, v);
        return 1;
    }
    double m = 1;
    for (uint16_t i = 0; i < n; ++i)
        m *= 10;
    const double x = v * m;
    double r = std::floor(x);
    if (std::trunc((x - r) * 1000) > 500)
        r += 1;
    dst.Put(0, r / m);
    return 1;
}

}  // namespace

double Flow_Its90ToIpts68C(double t90)
{
    const double tau = t90 / ITS90_SCALE_C;
    double poly = ITS90_A[7];
    for (int i = 6; i >= 0; --i)
        poly = poly * tau + ITS90_A[i];
    return t90 - tau * poly;
}

FlowCorrection Flow_Correct(double t90_f, double p, double rho60, const FlowCommodity& k)
{
    FlowCorrection c {};
    const double t = CToF(Flow_Its90ToIpts68C(FToC(t90_f)));
    // Base density on the IPTS-68 basis (the standard's one-step correction of the shift).
    const double a = DELTA60 / 2 * ((k.k0 / rho60 + k.k1) / rho60 + k.k2);
    const double b_num = 2 * k.k0 + k.k1 * rho60;
    const double b = b_num == 0 ? 0 : b_num / (k.k0 + (k.k1 + k.k2 * rho60) * rho60);
    c.rho_star = rho60 * (1 + (std::exp(a * (1 + 0.8 * a)) - 1) / (1 + a * (1 + 1.6 * a) * b));
    c.alpha60 = (k.k0 / c.rho_star + k.k1) / c.rho_star + k.k2;
    const double dt = t - T60_IPTS68_F;
    c.ctl = std::exp(-c.alpha60 * dt * (1 + 0.8 * c.alpha60 * (dt + DELTA60)));
    c.fp = std::exp(FP_C0 + FP_C1 * t + (FP_C2 + FP_C3 * t) / (c.rho_star * c.rho_star));
    c.cpl = 1 / (1 - FP_SCALE * c.fp * p);
    c.ctpl = c.ctl * c.cpl;
    return c;
}

namespace {

// Observed density to base density. Inputs (LREALs): 0 observed density, 1 temperature (deg F),
// 2 pressure (psig), 3 equilibrium vapour pressure (psig; below 0 taken as 0), 4-6 K0, K1, K2,
// 7 observed volume, 8 non-zero when the density is a glass-hydrometer reading, 9 not used; then
// alpha60 when the first selection's low byte is 0, and temperature (deg C) and pressure (kPa)
// replacing 1 and 2 when the second's is 0. The first selection's low byte otherwise names the
// commodity group: 1-6 the groups of flow_commodities, 7 the refined product that the density
// falls in, any other value the constants of inputs 4-6.
// Results (LREALs): base density, alpha60, CTL, Fp, CPL, CTPL, volume at base conditions, and
// the size of the density step of the round kept.
constexpr uint32_t OBS_INPUTS = 10, OBS_OUTPUTS = 8;
constexpr uint8_t GROUP_REFINED = 7;

FlowCommodity GroupOf(uint8_t select, double rho, const FlowCommodity& given)
{
    if (select >= 1 && select <= 6)
        return flow_commodities[select - 1].k;
    if (select != GROUP_REFINED)
        return given;
    for (int g = 1; g <= 3; ++g)  // fuel oils, jet fuels, transition zone, by falling density
        if (rho >= flow_commodities[g].rho_low)
            return flow_commodities[g].k;
    return flow_commodities[4].k;
}

int Observed(uint8_t power)
{
    uint32_t in, out;
    uint16_t select1, select2;
    if (!FlowRef(in) || !Opd_Imm16(select1) || !Opd_Imm16(select2) || !FlowRef(out))
        return FLOW_BROKEN;
    if (!power)
        return 0;
    const bool alpha_given = !Flag(select1), metric = !Flag(select2);
    const uint32_t inputs = OBS_INPUTS + (alpha_given ? 1 : 0) + (metric ? 2 : 0);
    const Values src {in, true}, dst {out, true};
    if (!src.Fits(inputs) || !dst.Fits(OBS_OUTPUTS))
        return FLOW_BROKEN;
    uint32_t extra = OBS_INPUTS;
    const double alpha = alpha_given ? src.Get(extra++) : 0;
    double t = src.Get(1), p = src.Get(2);
    if (metric) {
        t = CToF(src.Get(extra));
        p = src.Get(extra + 1) / KPA_PER_PSI;
    }
    double rho_obs = src.Get(0);
    if (!InRange(t, T_MIN_F, T_MAX_F) || !InRange(p, P_MIN_PSIG, P_MAX_PSIG) ||
        !InRange(rho_obs, RHO_OBS_MIN, RHO_OBS_MAX))
        return 0;
    const double pe = std::max(0.0, src.Get(3));
    const FlowCommodity given = alpha_given ? FlowAlpha(alpha) : FlowCommodity {src.Get(4), src.Get(5), src.Get(6)};
    const double t68 = CToF(Flow_Its90ToIpts68C(FToC(t)));
    if (src.Get(8) != 0) {
        const double d = t68 - 60;
        rho_obs *= 1 - HYDRO_C1 * d - HYDRO_C2 * d * d;
    }
    const double pg = p - pe;

    // Newton steps on rho60 * CTPL(rho60) = observed density; the round with the smallest
    // step is kept.
    double rho = rho_obs, best = BEST_START, kept_rho = rho;
    FlowCorrection kept {};
    for (int round = 0; round < OBSERVED_ROUNDS; ++round) {
        const double rho_alpha = std::clamp(rho, RHO_ALPHA_MIN, RHO_ALPHA_MAX);
        const FlowCorrection c = Flow_Correct(t, pg, rho_alpha, alpha_given ? given : GroupOf(select1 & 0xFF, rho, given));
        const double dt = t68 - T60_IPTS68_F;
        const double e = rho_obs / c.ctpl - rho;
        const double d_tl = 2 * c.alpha60 * dt * (1 + 1.6 * c.alpha60 * (dt + DELTA60));
        const double d_pl = 2 * c.cpl * pg * c.fp * FP_SCALE * (FP_C2 + FP_C3 * t68) / (c.rho_star * c.rho_star);
        const double step = e / (1 + d_tl - d_pl);
        if (std::fabs(step) < best) {
            best = std::fabs(step);
            kept = c;
            kept_rho = rho + step;
        }
        rho += step;
    }
    const double volume = src.Get(7);
    const double results[OBS_OUTPUTS] = {kept_rho, kept.alpha60, kept.ctl, kept.fp, kept.cpl, kept.ctpl,
                                         volume * kept.ctpl, best};
    for (double r : results)
        if (!std::isfinite(r))
            return 0;
    for (uint32_t i = 0; i < OBS_OUTPUTS; ++i)
        dst.Put(i, results[i]);
    return 1;
}

template <typename Body>
int WithOperands(uint32_t* ip, Body body)
{
    logic_ip = *ip;
    const int r = body();
    if (r != FLOW_BROKEN)
        *ip = logic_ip;
    return r;
}

}  // namespace

int Flow_11_1_7_1(uint32_t* ip, uint8_t power)
{
    return WithOperands(ip, [power] { return Observed(power); });
}

int Flow_Funs(uint32_t* ip, uint8_t power)
{
    return WithOperands(ip, [power] {
        uint16_t sub;
        if (!Prog_Next(sub))
            return FLOW_BROKEN;
        switch (sub) {
        case SUB_TEMP:
            return TempShift(power);
        case SUB_FROM_BASE:
            return FromBase(power);
        case SUB_TO_REAL:
            return Convert(power, true);
        case SUB_TO_LREAL:
            return Convert(power, false);
        case SUB_DIV:
            return Arithmetic(power, true);
        case SUB_MUL:
            return Arithmetic(power, false);
        case SUB_OBSERVED: {
            uint32_t at = logic_ip;
            const int r = Flow_11_1_7_1(&at, power);
            logic_ip = at;
            return r;
        }
        case SUB_ROUND:
            return Round(power);
        default:
            return 0;  // unknown operands: the program goes on after the sub-function word
        }
    });
}
