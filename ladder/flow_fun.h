// Petroleum flow correction (opcode 381): temperature and pressure volume correction of crude
// oils, refined products and lubricating oils as API MPMS Chapter 11.1 (2004) computes them,
// the correction of an observed density to base conditions, and the conversions, arithmetic and
// rounding that ladder programs use around them. Double precision throughout.
#pragma once

#include <cstdint>

// Ladder instruction at word *ip of the running program (just past the opcode): the sub-function
// word and its operands. Answers the new power flow (1 ran; 0 an input out of range or no such
// sub-function; with the power off 1 without computing, 0 for sub-function 6) and leaves *ip
// after the operands; FLOW_BROKEN when they run past the program or a value block leaves the
// image (the program stops).
constexpr int FLOW_BROKEN = -1;
int Flow_Funs(uint32_t* ip, uint8_t power);
// Sub-function 6, at the word after the sub-function word.
int Flow_11_1_7_1(uint32_t* ip, uint8_t power);

// The computations, in the standard's units: temperatures in deg F, pressures in psig,
// densities in kg/m3.
struct FlowCommodity {
    double k0, k1, k2;  // alpha60 = (K0 / rho + K1) / rho + K2
};
// Commodity groups of the standard: constants and the base-density range each applies to.
struct FlowCommodityGroup {
    const char* name;
    FlowCommodity k;
    double rho_low, rho_high;
};
extern const FlowCommodityGroup flow_commodities[6];

// A thermal expansion coefficient given directly (special applications).
constexpr FlowCommodity FlowAlpha(double alpha60) { return {0, 0, alpha60}; }

struct FlowCorrection {
    double rho_star;  // base density shifted to the IPTS-68 base temperature
    double alpha60;
    double ctl;       // temperature correction
    double fp;        // scaled compressibility, 1/psi x 1e5
    double cpl;       // pressure correction
    double ctpl;
};
double Flow_Its90ToIpts68C(double t90_c);
// CTL, Fp, CPL of a base density at an ITS-90 temperature and a gauge pressure above the
// equilibrium vapour pressure.
FlowCorrection Flow_Correct(double t90_f, double p_psig, double rho60, const FlowCommodity& k);
