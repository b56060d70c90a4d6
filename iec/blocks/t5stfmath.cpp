// Arithmetic and mathematical standard functions: every undefined case has a fixed result, so
// none of them ever stops the application.
#include <cmath>
#include <cstdlib>

#include "iec/blocks/t5stfarg.h"
#include "iec/blocks/t5stfslots.h"
#include "iec/blocks/t5vmstfb.h"
#include "iec/vm/t5vmcode.h"

using namespace t5stf;

namespace {

// Degrees in one radian, in double: FromDegreesL divides LREAL angles by it and ToDegreesL
// multiplies LREAL results by it, but only while the DEGREES flag is set.
constexpr double DEG_L = 57.29577951308;
constexpr float DEG_F = 57.29577951308f;  // 57.295780181884766 once rounded to single precision

// Reads the VM-wide flag that USEDEGREES sets and clears, so every trigonometric call checks it
// again and a change applies from the next call.
bool Degrees(T5VmDb* db) { return T5_Status(db)->flags & T5FLAG_DEGREES; }

// Argument 0 is the result slot and inputs count from 1; these read input k as a 32-bit REAL, a
// 64-bit LREAL or a 32-bit DINT, and the Out helpers write the result slot with the same widths.
float R(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D32, float>(db, args, k); }
double L(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D64, double>(db, args, k); }
int32_t I(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D32, int32_t>(db, args, k); }
void OutR(T5VmDb* db, const uint8_t* args, float v) { Out<D32>(db, args, v); }
void OutL(T5VmDb* db, const uint8_t* args, double v) { Out<D64>(db, args, v); }
void OutI(T5VmDb* db, const uint8_t* args, int32_t v) { Out<D32>(db, args, v); }

// An inverse function's REAL result in degrees: the product is formed in double.
float ToDegreesF(T5VmDb* db, float r) { return Degrees(db) ? static_cast<float>(static_cast<double>(r) * DEG_F) : r; }
// Unlike ToDegreesF, the LREAL results are multiplied in double with the double constant.
double ToDegreesL(T5VmDb* db, double r) { return Degrees(db) ? r * DEG_L : r; }
double FromDegreesL(T5VmDb* db, double x) { return Degrees(db) ? x / DEG_L : x; }

// A cosine strictly within 1e-307 of zero counts as a pole, and TAN and TANL then answer a fixed
// large value instead of dividing by it.
bool NearPole(double c) { return c > -1e-307 && c < 1e-307; }

// Counts beyond this are raised with the library's power instead of one step per unit of N: the
// same value to within the rounding of the last bits, without a cycle that lasts seconds.
constexpr int32_t EXPT_STEPS = 1024;

// Integer power of a REAL, worked in double: a count of 0 gives 1 even for a zero base, and larger
// results are held within plus or minus 1e307; for negative counts, nonzero results are held no
// nearer zero than 1e-307. For example, 2 and 3 run w through 2, 4 and 8, while 2 and -2 run it
// through 0.5 and 0.25.
float Expt(float xf, int32_t n)
{
    const double x = xf;
    double w = 1.0;
    if (n > EXPT_STEPS || n < -EXPT_STEPS) {
        // A zero base with a negative count answers 1e307 here too, the same as the step-by-step
        // branch, so pow is never asked to divide by zero.
        w = n < 0 && x == 0.0 ? 1e307 : std::pow(x, static_cast<double>(n));
        // Positive counts clamp the magnitude to 1e307; negative counts push tiny nonzero results
        // out to plus or minus 1e-307, and an exact zero stays zero.
        if (n > 0)
            w = w > 1e307 ? 1e307 : w < -1e307 ? -1e307 : w;
        else if (w > 0 && w < 1e-307)
            w = 1e-307;
        else if (w < 0 && w > -1e-307)
            w = -1e-307;
    } else if (n > 0) {
        for (int32_t i = 0; i < n; ++i) {
            w *= x;
            // The loop stops once the magnitude reaches 1e307 or w is NaN, because a NaN fails
            // both comparisons; with a base of 10 and N of 400 it stops after about 307 steps
            // instead of 400.
            if (!(w > -1e307 && w < 1e307))
                break;
        }
        // A NaN fails both tests and is returned unchanged.
        if (w > 1e307)
            w = 1e307;
        else if (w < -1e307)
            w = -1e307;
    } else if (n < 0) {
        // Zero to a negative power has no value, so it answers 1e307 instead of dividing by zero.
        if (x == 0.0) {
            w = 1e307;
        } else {
            // |n| counted without negating INT_MIN
            const uint32_t k = 0u - static_cast<uint32_t>(n);
            // Division stops as soon as the magnitude is at most 1e-307, which bounds the loop for
            // bases above 1 in magnitude: base 10 with N of -400 stops after about 307 divisions.
            for (uint32_t i = 0; i < k && !(w >= -1e-307 && w <= 1e-307); ++i)
                w /= x;
            if (w > 0 && w < 1e-307)
                w = 1e-307;
            else if (w < 0 && w > -1e-307)
                w = -1e-307;
        }
    }
    return static_cast<float>(w);
}

}  // namespace

// A negative zero passes the x >= 0 test and is returned unchanged.
int _STFS_ABS(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float x = R(db, args, 1);
    OutR(db, args, x >= 0 ? x : -x);
    return 1;
}

int _STFS_ABSL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const double x = L(db, args, 1);
    OutL(db, args, x >= 0 ? x : -x);
    return 1;
}

// Signed comparison on DINTs; when the two are equal, either one is the result.
int _STFS_MAX(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const int32_t a = I(db, args, 1), b = I(db, args, 2);
    OutI(db, args, a > b ? a : b);
    return 1;
}

int _STFS_MIN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const int32_t a = I(db, args, 1), b = I(db, args, 2);
    OutI(db, args, a < b ? a : b);
    return 1;
}

// The lower bound is tested first, so when MN exceeds MX the result still comes out: with MN 10
// and MX 0, an IN of 5 gives 10 and an IN of 20 gives 0.
int _STFS_LIMIT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const int32_t mn = I(db, args, 1), in = I(db, args, 2), mx = I(db, args, 3);
    OutI(db, args, in < mn ? mn : in > mx ? mx : in);
    return 1;
}

// A true argument 1 selects argument 3 and a false one selects argument 2. The 32 bits are copied
// unchanged, so any 32-bit type passes through.
int _STFS_SEL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D32>(db, args, In<D32>(db, args, In<D8>(db, args, 1) ? 3 : 2));
    return 1;
}

namespace {
// K selects input argument 2 + K, so with MUX4 a K of 3 reads argument 5. A negative K, or one of
// at least `inputs`, gives 0 instead of reading past the last input.
int Mux(T5VmDb* db, const uint8_t* args, int32_t inputs)
{
    const int32_t k = I(db, args, 1);
    Out<D32>(db, args, k >= 0 && k < inputs ? In<D32>(db, args, 2 + static_cast<unsigned>(k)) : 0u);
    return 1;
}
}  // namespace

int _STFS_MUX4(T5VmDb* db, const uint8_t* args, uint32_t) { return Mux(db, args, 4); }
int _STFS_MUX8(T5VmDb* db, const uint8_t* args, uint32_t) { return Mux(db, args, 8); }

// A divisor of 0 or less answers -1. The % operator truncates toward zero, so the remainder takes
// the sign of IN: -7 MOD 3 is -1.
int _STFS_MOD(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const int32_t in = I(db, args, 1), d = I(db, args, 2);
    // Only positive divisors reach the division, so the most negative value by -1 cannot trap.
    OutI(db, args, d <= 0 ? -1 : in % d);
    return 1;
}

// The remainder is worked out by fmod in double and keeps the sign of IN, so -7.5 MODR 2 gives
// -1.5; a divisor of 0 or less answers -1.
int _STFS_MODR(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float in = R(db, args, 1), d = R(db, args, 2);
    OutR(db, args, d <= 0 ? -1.0f : static_cast<float>(std::fmod(static_cast<double>(in), static_cast<double>(d))));
    return 1;
}

int _STFS_MODLR(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const double in = L(db, args, 1), d = L(db, args, 2);
    OutL(db, args, d <= 0 ? -1.0 : std::fmod(in, d));
    return 1;
}

// Only the low bit of the two's-complement pattern is tested, so negative values work too: -3 is
// odd.
int _STFS_ODD(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D8>(db, args, static_cast<uint8_t>(In<D32>(db, args, 1) & 1u));
    return 1;
}

int _STFS_EXPT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutR(db, args, Expt(R(db, args, 1), I(db, args, 2)));
    return 1;
}

// Zero to the power zero answers 0 instead of pow's 1; the product is worked out in double and
// narrowed to REAL.
int _STFS_POW(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float x = R(db, args, 1), y = R(db, args, 2);
    OutR(db, args, x == 0 && y == 0 ? 0.0f : static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y))));
    return 1;
}

int _STFS_POWL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const double x = L(db, args, 1), y = L(db, args, 2);
    OutL(db, args, x == 0 && y == 0 ? 0.0 : std::pow(x, y));
    return 1;
}

// Zero and negative inputs both answer 0, so SQRT(-4) is 0.
int _STFS_SQRT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float x = R(db, args, 1);
    OutR(db, args, x <= 0 ? 0.0f : static_cast<float>(std::sqrt(static_cast<double>(x))));
    return 1;
}

int _STFS_SQRTL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const double x = L(db, args, 1);
    OutL(db, args, x <= 0 ? 0.0 : std::sqrt(x));
    return 1;
}

// A zero or negative input answers the large negative constant, -1e37 for REAL and -1e307 for
// LREAL in LNL and LOGL, instead of an infinity or a NaN.
int _STFS_LN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float x = R(db, args, 1);
    OutR(db, args, x <= 0 ? -1e37f : static_cast<float>(std::log(static_cast<double>(x))));
    return 1;
}

int _STFS_LNL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const double x = L(db, args, 1);
    OutL(db, args, x <= 0 ? -1e307 : std::log(x));
    return 1;
}

int _STFS_LOG(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float x = R(db, args, 1);
    OutR(db, args, x <= 0 ? -1e37f : static_cast<float>(std::log10(static_cast<double>(x))));
    return 1;
}

int _STFS_LOGL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const double x = L(db, args, 1);
    OutL(db, args, x <= 0 ? -1e307 : std::log10(x));
    return 1;
}

// The exponential is worked out in double and only then narrowed to REAL.
int _STFS_EXP(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutR(db, args, static_cast<float>(std::exp(static_cast<double>(R(db, args, 1)))));
    return 1;
}

int _STFS_EXPL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutL(db, args, std::exp(L(db, args, 1)));
    return 1;
}

// Rounds toward zero, floor for non-negative values and ceil for negative ones: 2.7 gives 2 and
// -2.7 gives -2.
int _STFS_TRUNC(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float x = R(db, args, 1);
    OutR(db, args, x >= 0 ? std::floor(x) : std::ceil(x));
    return 1;
}

int _STFS_TRUNCL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const double x = L(db, args, 1);
    OutL(db, args, x >= 0 ? std::floor(x) : std::ceil(x));
    return 1;
}

// In degrees mode the angle is divided in single precision before the sine is taken; COS does the
// same.
int _STFS_SIN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float x = R(db, args, 1);
    OutR(db, args, std::sin(Degrees(db) ? x / DEG_F : x));
    return 1;
}

int _STFS_COS(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float x = R(db, args, 1);
    OutR(db, args, std::cos(Degrees(db) ? x / DEG_F : x));
    return 1;
}

// Unlike SIN and COS, the angle and its conversion are worked in double, so the pole test looks at
// the double cosine.
int _STFS_TAN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    double x = R(db, args, 1);
    if (Degrees(db))
        x /= static_cast<double>(DEG_F);
    OutR(db, args, NearPole(std::cos(x)) ? 1e37f : static_cast<float>(std::tan(x)));
    return 1;
}

namespace {
// Inputs outside [-1, 1] lie outside the domain of asin and acos and answer 0; inputs in range are
// converted to degrees when the flag is set, so ASIN(1) gives about 90.
int InverseF(T5VmDb* db, const uint8_t* args, double (*f)(double))
{
    const float x = R(db, args, 1);
    OutR(db, args, x < -1 || x > 1 ? 0.0f : ToDegreesF(db, static_cast<float>(f(x))));
    return 1;
}
int InverseL(T5VmDb* db, const uint8_t* args, double (*f)(double))
{
    const double x = L(db, args, 1);
    OutL(db, args, x < -1 || x > 1 ? 0.0 : ToDegreesL(db, f(x)));
    return 1;
}
// These wrappers give one plain double-to-double function that InverseF and InverseL can take by
// pointer, which the overloaded std::asin and std::acos alone do not.
double Asin(double x) { return std::asin(x); }
double Acos(double x) { return std::acos(x); }
}  // namespace

int _STFS_ASIN(T5VmDb* db, const uint8_t* args, uint32_t) { return InverseF(db, args, Asin); }
int _STFS_ACOS(T5VmDb* db, const uint8_t* args, uint32_t) { return InverseF(db, args, Acos); }
int _STFS_ASINL(T5VmDb* db, const uint8_t* args, uint32_t) { return InverseL(db, args, Asin); }
int _STFS_ACOSL(T5VmDb* db, const uint8_t* args, uint32_t) { return InverseL(db, args, Acos); }

// There is no domain check, since atan is defined for every finite input.
int _STFS_ATAN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutR(db, args, ToDegreesF(db, std::atan(R(db, args, 1))));
    return 1;
}

// Both zero has no direction and answers 0 whatever the mode; otherwise, for example, y 1 and x 1
// give about 45 in degrees.
int _STFS_ATAN2(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float y = R(db, args, 1), x = R(db, args, 2);
    const double r = std::atan2(static_cast<double>(y), static_cast<double>(x));
    OutR(db, args, y == 0 && x == 0 ? 0.0f : ToDegreesF(db, static_cast<float>(r)));
    return 1;
}

int _STFS_SINL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutL(db, args, std::sin(FromDegreesL(db, L(db, args, 1))));
    return 1;
}

int _STFS_COSL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutL(db, args, std::cos(FromDegreesL(db, L(db, args, 1))));
    return 1;
}

// A pole answers 1e307, where TAN answers 1e37.
int _STFS_TANL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const double x = FromDegreesL(db, L(db, args, 1));
    OutL(db, args, NearPole(std::cos(x)) ? 1e307 : std::tan(x));
    return 1;
}

int _STFS_ATANL(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutL(db, args, ToDegreesL(db, std::atan(L(db, args, 1))));
    return 1;
}

int _STFS_ATAN2L(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const double y = L(db, args, 1), x = L(db, args, 2);
    OutL(db, args, y == 0 && x == 0 ? 0.0 : ToDegreesL(db, std::atan2(y, x)));
    return 1;
}

// The old mode is written before the flag changes, so the result is the previous setting and a
// caller can restore it later; the flag is shared by every trigonometric call on this database.
int _STFS_USEDEGREES(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5VmStatus* st = T5_Status(db);
    Out<D8>(db, args, static_cast<uint8_t>(Degrees(db) ? 1 : 0));
    if (In<D8>(db, args, 1))
        st->flags |= T5FLAG_DEGREES;
    else
        st->flags &= static_cast<uint16_t>(~T5FLAG_DEGREES);
    return 1;
}

// Linear scaling from [IMIN, IMAX] to [OMIN, OMAX]. An empty or inverted input range passes X
// through, and X outside the range is clamped to OMIN or OMAX. For example, X 5 over 0..10 to
// 0..100 gives (0*10 - 100*0)/10 + (100*5)/10 = 50.
int _STFS_SCALELIN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const float x = R(db, args, 1), imin = R(db, args, 2), imax = R(db, args, 3), omin = R(db, args, 4),
                omax = R(db, args, 5);
    float y;
    if (imin >= imax) {
        y = x;
    } else if (x < imin) {
        y = omin;
    } else if (x > imax) {
        y = omax;
    } else {
        const float r = imax - imin;
        y = (omin * imax - omax * imin) / r + ((omax - omin) * x) / r;
    }
    OutR(db, args, y);
    return 1;
}

// When the result slot is locked, nothing is written. An ID of 0 or less, or one that gives no
// signal, answers 0; otherwise the signal is sampled at the TIME in argument 2.
int _STFS_SIGSCALE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (Locked(db, Arg(args, 0), T5LOCK_DATA32))
        return 1;
    const int32_t id = I(db, args, 1);
    uint32_t duration;
    const T5Code* code = T5VMCode_OfDb(db);
    const uint32_t signal = id > 0 ? T5stfb_GetSignal(code, static_cast<uint32_t>(id), &duration) : 0;
    OutR(db, args, signal ? T5stfb_GetSigVal(code, signal, In<TM>(db, args, 2)) : 0.0f);
    return 1;
}

// The result lies in [0, |N|) and N of 0 gives 0, so N of -5 gives the same range as 5.
int _STFS_RAND(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const int32_t n = I(db, args, 1);
    // |N| in unsigned arithmetic: the most negative N is 2^31, not an overflow.
    const uint32_t range = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    OutI(db, args, range ? static_cast<int32_t>(static_cast<uint32_t>(std::rand()) % range) : 0);
    return 1;
}
