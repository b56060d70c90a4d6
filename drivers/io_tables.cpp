/*
 * Builds temperature lookup tables at compile time and interpolates them at run time. Emf
 * evaluates a thermocouple's piecewise polynomial, and Solve bisects it to find the temperature of
 * a voltage. MakeTc does this at each table entry's voltage and converts the result with Code;
 * MakeRtd does the same for Pt100 resistance. The static_asserts pin each table's ends and zero
 * entry. The results are copied into exported arrays, with tctbl ordered J, K, N, T, E, R, S, B.
 * tc_table and rtd_table interpolate linearly between adjacent entries.
 */
#include "drivers/io_tables.h"

#include <cstddef>

// The tables are computed at build time from the reference functions of IEC 60584-1
// (thermoelectric voltage in mV against ITS-90 temperature) and IEC 60751 (Pt100 resistance),
// at the front end's gain, so no hand-copied numbers stand between the standard and the tables.

namespace {

// c holds coefficients in ascending powers of t; only the first terms entries are used.
struct Range {
    double upper;            // °C where the next polynomial takes over
    int terms;
    double c[15];
    bool k_exponential = false;  // type K above 0 °C adds a0 · exp(a1 (t − a2)²)
};

// ranges gives how many entries of r are used, in ascending order of upper.
struct Thermocouple {
    double t_min;           // lowest temperature of the standard's range
    double lo, hi;          // where the table saturates
    double uv_per_count;    // front-end gain the table is built for
    int ranges;
    Range r[3];
};

// std::exp cannot run in a constant expression. So x is halved until |x| ≤ 0.5, 24 Taylor terms
// are summed, and the sum is squared once per halving. For example, x = −3 is halved three times
// to −0.375, then squared three times.
constexpr double ConstExp(double x)
{
    int halvings = 0;
    while (x > 0.5 || x < -0.5) {
        x /= 2;
        ++halvings;
    }
    double term = 1, sum = 1;
    for (int n = 1; n < 25; ++n) {
        term *= x / n;
        sum += term;
    }
    while (halvings-- > 0)
        sum *= sum;
    return sum;
}

// Takes the first range whose upper is at least t, or the last range above them all, and evaluates
// it by Horner's rule from the highest coefficient down. Example: type J at 800 °C passes 760 and
// uses the second range.
constexpr double Emf(const Thermocouple& tc, double t)
{
    int k = 0;
    while (k + 1 < tc.ranges && t > tc.r[k].upper)
        ++k;
    const Range& r = tc.r[k];
    double e = 0;
    for (int i = r.terms - 1; i >= 0; --i)
        e = e * t + r.c[i];
    // Only type K's upper range sets this, and its constants are fixed here rather than stored in
    // Range.
    if (r.k_exponential) {
        const double d = t - 126.9686;
        e += 0.1185976 * ConstExp(-1.183432e-4 * d * d);
    }
    return e;
}

// Temperature of a voltage (mV) on the rising branch between lo and hi.
constexpr double Solve(const Thermocouple& tc, double mv, double lo, double hi)
{
    for (int i = 0; i < 40; ++i) {  // 2000 °C / 2^40: far below the code's 0.05 °C
        const double mid = (lo + hi) / 2;
        if (Emf(tc, mid) < mv)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

// 20 codes per °C above TEMP_CODE_ZERO, rounded and clamped at 0. Since entry 256 is 0 °C, the
// asserts make TEMP_CODE_ZERO 5600. Type J's −220 °C then gives 5600 − 4400 = 1200, and 770 °C
// gives 21000.
constexpr uint16_t Code(double t)
{
    const double v = TEMP_CODE_ZERO + 20 * t;
    return static_cast<uint16_t>(v < 0 ? 0 : v + 0.5);
}

constexpr TcTable MakeTc(const Thermocouple& tc)
{
    TcTable out {};
    // Where the voltage starts to rise: type B's voltage dips below zero up to about 42 °C.
    double rising = tc.t_min;
    if (Emf(tc, tc.t_min + 1) < Emf(tc, tc.t_min))
        rising = Solve(tc, 0.0, 21.0, 100.0);
    // Uses t_min when lo lies below the standard's range, as for J (−220 against −210).
    const double v_lo = Emf(tc, tc.lo > tc.t_min ? tc.lo : tc.t_min);
    const double v_hi = Emf(tc, tc.hi);
    for (int i = 0; i < TC_TABLE_SIZE; ++i) {
        // Entries are 128 counts apart, with entry 256 at zero. For J at 1.953125 µV per count,
        // entry 512 is 64 mV, which the asserts show saturating at hi.
        const double mv = (i * 128 - 32768) * tc.uv_per_count / 1000.0;
        double t;
        // Entry 256 is forced to exactly 0 °C. Voltages at or below v_lo, and negative ones when
        // the curve dips first, map to lo.
        if (i == 256)
            t = 0;
        else if (mv <= v_lo || (rising > tc.t_min && mv < 0))
            t = tc.lo;
        else if (mv >= v_hi)
            t = tc.hi;
        else
            t = Solve(tc, mv, rising > tc.lo ? rising : tc.lo, tc.hi);
        out[static_cast<size_t>(i)] = Code(t);
    }
    return out;
}

// Converter values are 62.5 µV / (16 × gain) per count at the converter; J, K, N run at gain 2
// with shift 15, E at gain 1 with shift 15, T, R, S and B at gain 2 with shift 14.
constexpr double kUvGain2 = 1.953125, kUvGain1 = 3.90625, kUvFine = 0.9765625;

constexpr Thermocouple kJ {-210, -220, 770, kUvGain2, 2, {
    {760, 9, {0, 5.0381187815e-2, 3.0475836930e-5, -8.5681065720e-8, 1.3228195295e-10, -1.7052958337e-13,
              2.0948090697e-16, -1.2538395336e-19, 1.5631725697e-23}},
    {1200, 6, {2.9645625681e2, -1.4976127786, 3.1787103924e-3, -3.1847686701e-6, 1.5720819004e-9,
               -3.0691369056e-13}}}};
constexpr Thermocouple kK {-270, -280, 1380, kUvGain2, 2, {
    {0, 11, {0, 3.9450128025e-2, 2.3622373598e-5, -3.2858906784e-7, -4.9904828777e-9, -6.7509059173e-11,
             -5.7410327428e-13, -3.1088872894e-15, -1.0451609365e-17, -1.9889266878e-20, -1.6322697486e-23}},
    {1372, 10, {-1.7600413686e-2, 3.8921204975e-2, 1.8558770032e-5, -9.9457592874e-8, 3.1840945719e-10,
                -5.6072844889e-13, 5.6075059059e-16, -3.2020720003e-19, 9.7151147152e-23, -1.2104721275e-26},
     true}}};
constexpr Thermocouple kN {-270, -280, 1310, kUvGain2, 2, {
    {0, 9, {0, 2.6159105962e-2, 1.0957484228e-5, -9.3841111554e-8, -4.6412039759e-11, -2.6303357716e-12,
            -2.2653438003e-14, -7.6089300791e-17, -9.3419667835e-20}},
    {1300, 11, {0, 2.5929394601e-2, 1.5710141880e-5, 4.3825627237e-8, -2.5261169794e-10, 6.4311819339e-13,
                -1.0063471519e-15, 9.9745338992e-19, -6.0863245607e-22, 2.0849229339e-25, -3.0682196151e-29}}}};
constexpr Thermocouple kT {-270, -280, 410, kUvFine, 2, {
    {0, 15, {0, 3.8748106364e-2, 4.4194434347e-5, 1.1844323105e-7, 2.0032973554e-8, 9.0138019559e-10,
             2.2651156593e-11, 3.6071154205e-13, 3.8493939883e-15, 2.8213521925e-17, 1.4251594779e-19,
             4.8768662286e-22, 1.0795539270e-24, 1.3945027062e-27, 7.9795153927e-31}},
    {400, 9, {0, 3.8748106364e-2, 3.3292227880e-5, 2.0618243404e-7, -2.1882256846e-9, 1.0996880928e-11,
              -3.0815758772e-14, 4.5479135290e-17, -2.7512901673e-20}}}};
constexpr Thermocouple kE {-270, -280, 1010, kUvGain1, 2, {
    {0, 14, {0, 5.8665508708e-2, 4.5410977124e-5, -7.7998048686e-7, -2.5800160843e-8, -5.9452583057e-10,
             -9.3214058667e-12, -1.0287605534e-13, -8.0370123621e-16, -4.3979497391e-18, -1.6414776355e-20,
             -3.9673619516e-23, -5.5827328721e-26, -3.4657842013e-29}},
    {1000, 11, {0, 5.8665508710e-2, 4.5032275582e-5, 2.8908407212e-8, -3.3056896652e-10, 6.5024403270e-13,
                -1.9197495504e-16, -1.2536600497e-18, 2.1489217569e-21, -1.4388041782e-24, 3.5960899481e-28}}}};
// For R, S and B, lo lies above t_min, so their tables saturate at −10 °C (code 5400).
constexpr Thermocouple kR {-50, -10, 1770, kUvFine, 3, {
    {1064.18, 10, {0, 5.28961729765e-3, 1.39166589782e-5, -2.38855693017e-8, 3.56916001063e-11,
                   -4.62347666298e-14, 5.00777441034e-17, -3.73105886191e-20, 1.57716482367e-23,
                   -2.81038625251e-27}},
    {1664.5, 6, {2.95157925316, -2.52061251332e-3, 1.59564501865e-5, -7.64085947576e-9, 2.05305291024e-12,
                 -2.93359668173e-16}},
    {1768.1, 5, {1.52232118209e2, -2.68819888545e-1, 1.71280280471e-4, -3.45895706453e-8, -9.34633971046e-15}}}};
constexpr Thermocouple kS {-50, -10, 1770, kUvFine, 3, {
    {1064.18, 9, {0, 5.40313308631e-3, 1.25934289740e-5, -2.32477968689e-8, 3.22028823036e-11,
                  -3.31465196389e-14, 2.55744251786e-17, -1.25068871393e-20, 2.71443176145e-24}},
    {1664.5, 5, {1.32900444085, 3.34509311344e-3, 6.54805192818e-6, -1.64856259209e-9, 1.29989605174e-14}},
    {1768.1, 5, {1.46628232636e2, -2.58430516752e-1, 1.63693574641e-4, -3.30439046987e-8, -9.43223690612e-15}}}};
constexpr Thermocouple kB {0, -10, 1830, kUvFine, 2, {
    {630.615, 7, {0, -2.4650818346e-4, 5.9040421171e-6, -1.3257931636e-9, 1.5668291901e-12, -1.6944529240e-15,
                  6.2290347094e-19}},
    {1820, 9, {-3.8938168621, 2.8571747470e-2, -8.4885104785e-5, 1.5785280164e-7, -1.6835344864e-10,
               1.1109794013e-13, -4.4515431033e-17, 9.8975640821e-21, -9.3791330289e-25}}}};

// IEC 60751 Callendar-Van Dusen: R(t) = R0 (1 + A t + B t² + C (t − 100) t³), C only below 0 °C.
constexpr double Pt100(double t)
{
    constexpr double A = 3.9083e-3, B = -5.775e-7, C = -4.183e-12;
    return 100 * (1 + A * t + B * t * t + (t < 0 ? C * (t - 100) * t * t * t : 0));
}

// Entry i stands for RTD_OHMS_AT_ZERO + i·RTD_OHMS_PER_ENTRY ohms. Values outside
// Pt100(lo)..Pt100(hi) saturate at those temperatures; the rest are bisected 60 times, relying on
// Pt100 rising with t.
constexpr RtdTable MakeRtd()
{
    constexpr double lo = -206.2, hi = 856.85;  // where the table saturates
    RtdTable out {};
    for (int i = 0; i < RTD_TABLE_SIZE; ++i) {
        const double r = RTD_OHMS_AT_ZERO + RTD_OHMS_PER_ENTRY * i;
        double a = lo, b = hi;
        if (r <= Pt100(lo)) {
            b = lo;
        } else if (r >= Pt100(hi)) {
            a = hi;
        } else {
            for (int n = 0; n < 60; ++n) {
                const double mid = (a + b) / 2;
                (Pt100(mid) < r ? a : b) = mid;
            }
        }
        out[static_cast<size_t>(i)] = Code((a + b) / 2);
    }
    return out;
}

}  // namespace

// Constexpr, so the compiler builds every table, and a construction that cannot be evaluated as a
// constant fails the build.
constexpr TcTable kJTab = MakeTc(kJ), kKTab = MakeTc(kK), kNTab = MakeTc(kN), kTTab = MakeTc(kT),
                  kETab = MakeTc(kE), kRTab = MakeTc(kR), kSTab = MakeTc(kS), kBTab = MakeTc(kB);
constexpr RtdTable kPtTab = MakeRtd();

// The ends of each table and its zero-voltage entry, as the inputs' users know them.
static_assert(kJTab[0] == 1200 && kJTab[256] == 5600 && kJTab[512] == 21000);
static_assert(kKTab[0] == 0 && kKTab[256] == 5600 && kKTab[512] == 33200);
static_assert(kNTab[0] == 0 && kNTab[256] == 5600 && kNTab[512] == 31800);
static_assert(kTTab[0] == 0 && kTTab[256] == 5600 && kTTab[512] == 13800);
static_assert(kETab[0] == 0 && kETab[256] == 5600 && kETab[512] == 25800);
static_assert(kRTab[0] == 5400 && kRTab[256] == 5600 && kRTab[512] == 41000);
static_assert(kSTab[0] == 5400 && kSTab[256] == 5600 && kSTab[512] == 41000);
static_assert(kBTab[0] == 5400 && kBTab[256] == 5600 && kBTab[512] == 42200);
static_assert(kPtTab[0] == 1476 && kPtTab[64] == 7049 && kPtTab[128] == 14123 && kPtTab[256] == 22737);

// Plain const copies that tctbl can point at; TC_MICROVOLTS_PER_COUNT follows the same order.
const TcTable j_tab = kJTab, k_tab = kKTab, n_tab = kNTab, t_tab = kTTab, e_tab = kETab, r_tab = kRTab,
              s_tab = kSTab, b_tab = kBTab;
const TcTable* const tctbl[8] = {&j_tab, &k_tab, &n_tab, &t_tab, &e_tab, &r_tab, &s_tab, &b_tab};
const RtdTable pt100e_tab = kPtTab;

const int32_t cjy[9] = {42352, 33204, 21696, 64822, 24611, 8921, 9100, 0, 0};
const int32_t cjysq[9] = {8143, 11383, 10518, 2366, 8646, 8038, 8906, 28093, 0};

const double TC_MICROVOLTS_PER_COUNT[8] = {kUvGain2, kUvGain2, kUvGain2, kUvFine, kUvGain1, kUvFine, kUvFine, kUvFine};

// Bits 7–15 of value pick the entry and the low 7 bits the fraction, rounded to nearest. Value
// 32768 gives entry 256 exactly, and 32832 lands halfway to entry 257. The result is relative to
// TEMP_CODE_ZERO.
int32_t tc_table(uint32_t value, const uint16_t* table)
{
    const uint32_t i = (value >> 7) & 0x1FF;
    const int32_t step = table[i + 1] - table[i];
    return table[i] - TEMP_CODE_ZERO + ((static_cast<int32_t>(value & 127) * step + 64) >> 7);
}

// Same with 64 counts per entry: bits 6–13 pick one of 256 entries, and entry 256 serves as the
// last upper neighbour.
int32_t rtd_table(uint32_t value, const uint16_t* table)
{
    const uint32_t i = (value >> 6) & 0xFF;
    const int32_t step = table[i + 1] - table[i];
    return table[i] - TEMP_CODE_ZERO + ((static_cast<int32_t>(value & 63) * step + 32) >> 6);
}
