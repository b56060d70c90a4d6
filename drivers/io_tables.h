// Temperature tables of the analog inputs: thermocouples (J, K, N, T, E, R, S, B) and the
// Pt100 RTD, in the inputs' temperature code (units of 0.05 °C plus 5600).
#pragma once

#include <array>
#include <cstdint>

constexpr int TC_TABLE_SIZE = 513;   // entry i: converter value i × 128; entry 256 = 0 V
constexpr int RTD_TABLE_SIZE = 257;  // entry i: 14-bit scaled value i × 64
constexpr int TEMP_CODE_ZERO = 5600;

using TcTable = std::array<uint16_t, TC_TABLE_SIZE>;
using RtdTable = std::array<uint16_t, RTD_TABLE_SIZE>;

extern const TcTable j_tab, k_tab, n_tab, t_tab, e_tab, r_tab, s_tab, b_tab;
extern const TcTable* const tctbl[8];  // J, K, N, T, E, R, S, B
extern const RtdTable pt100e_tab;

// Cold-junction constants, J K N T E R S B (a ninth entry is never read).
extern const int32_t cjy[9];
extern const int32_t cjysq[9];

// value 0-65535 (thermocouple) or 0-16383 (RTD) to temperature × 20, linearly between entries.
int32_t tc_table(uint32_t value, const uint16_t* table);
int32_t rtd_table(uint32_t value, const uint16_t* table);

// Microvolts per converter value of each thermocouple type after gain and shift (the
// front end's gain the tables are built for), J K N T E R S B.
extern const double TC_MICROVOLTS_PER_COUNT[8];
// Ohms per RTD table entry and the resistance at entry 0 (the front end's gain and offset).
constexpr double RTD_OHMS_PER_ENTRY = 2.0008;
constexpr double RTD_OHMS_AT_ZERO = -0.04;
