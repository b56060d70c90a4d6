// Inside the local I/O driver: the per-slot state and the steps its parts share (discrete I/O,
// analog inputs and outputs, power meter, calibration and generic modules, control lines).
#pragma once

#include <cstdint>

#include "drivers/ioapi.h"

constexpr uint32_t IO_CONFIG_COPY = 0xB0;  // the slot configuration reaches up to offset 0xAF

// Module table rows the driver treats specially.
enum IoRow : uint16_t {
    ROW_EXP_IO = 0, ROW_IO1 = 1, ROW_IO2 = 2, ROW_IO3 = 3, ROW_IO4 = 4, ROW_COMM72 = 5, ROW_COMM70 = 6,
    ROW_PROTECT = 7, ROW_FIELDBUS = 13, ROW_GENERIC1 = 14, ROW_GENERIC2 = 15, ROW_METER1 = 16, ROW_METER2 = 17,
    ROW_AO4 = 18, ROW_AO2 = 19, ROW_HSIO = 20, ROW_FORM_A = 21, ROW_FORM_B = 22, ROW_FORM_C = 23, ROW_FORM_D = 24,
    ROW_FORM_E = 25, ROW_NONE = 0xFFFF,
};

// State flags.
constexpr uint16_t IO_FL_CAL_VALID = 0x0001;
constexpr uint16_t IO_FL_CAL_MODE = 0x0002;
constexpr uint16_t IO_FL_FRESH = 0x0004;
constexpr uint16_t CAL_MARKER = 0xF19E;

// Mode flags (configuration bytes 9-10).
constexpr uint16_t MF_PWM_A = 1u << 4, MF_PWM_B = 1u << 5, MF_STEP_A = 1u << 6, MF_INVERT = 1u << 7,
                   MF_CNT_OUT_A = 1u << 8, MF_CNT_OUT_B = 1u << 9, MF_STEP_B = 1u << 10, MF_AO_BLOCK = 1u << 11,
                   MF_PROTECTION = 1u << 15;

struct IoSlotState {
    uint16_t row = ROW_NONE;
    uint16_t A[16] = {};  // calibration gains
    int16_t B[16] = {};   // calibration offsets
    uint16_t flags = 0;
    int32_t filter_acc[8] = {};
    int32_t filter_last[8] = {};
    uint16_t aout_image_bd[4] = {};  // analog outputs of rows 4 and 22
    uint32_t pulse_image[4] = {};    // read by stop and calibration, never written
    uint8_t code[6] = {};            // channel configuration codes
    uint8_t spare[2] = {};
    uint16_t mode = 0;
    int32_t cj[8] = {};              // cold-junction corrections per thermocouple type
    int16_t cj_temp = 0;
    uint8_t dout[4] = {};            // discrete output image
    uint16_t stop_mask = 0, stop_states = 0;
    uint8_t pwm_stop_mask = 0;
    uint8_t filter_shift = 0;
    uint8_t stop_mode2[2] = {};
    uint8_t extra_mode[2] = {};
    uint32_t pwm_stop[4] = {};
    uint16_t stop_value2[2] = {};
    uint16_t extra_value[2] = {};
    uint16_t aout_image[4] = {};     // analog outputs of the other rows
    uint8_t stop_mode4[4] = {};
    uint16_t stop_value4[4] = {};
    uint32_t aout_block = 0;         // register block of slot-1 analog outputs
    uint32_t counter12[4] = {};      // settings of counters 1 and 2
    uint32_t ref[6] = {};            // register references at 0x5C-0x70
    // Form-B board.
    uint8_t gain[6] = {};
    uint16_t range[4] = {};
    uint16_t identity = 0;
    uint16_t options = 0;
    uint16_t enable[2] = {};
    uint32_t diag_ref = 0;
    uint32_t counter34[4] = {};      // settings of counters 3 and 4
    uint8_t filter_clock = 0;
    uint16_t filter_divider = 0;

    // Kept by this driver beyond the fields above.
    uint8_t cfg[IO_CONFIG_COPY] = {};  // the configuration data, zero past its end
    bool has_config = false;
    uint32_t protection = 0;           // protection register base (row 7)
    uint8_t failed = 0;                // IO_ST_FAILED when the module did not answer at configure
    uint8_t last40[2] = {0xFF, 0xFF};  // last bytes written to expander 0x40
    uint8_t last4c[2] = {0xFF, 0xFF};  // last bytes written to expander 0x4C
};

extern IoSlotState tbl[2];
// The driver's tables as at power-up, before any module was initialised.
void IoDriver_PowerUp();
extern uint16_t iosd[64];
extern uint8_t i2cbuf[8];
extern uint32_t match1_value[4], match2_value[4], preload_value[4];
extern uint8_t PwmMode, hscMode, runmode;
extern uint8_t Cal_Normal_Mode;
extern double ptratio[3], ctratio[3];  // the power meter's PT and CT ratios

// Reference ranges of the register map.
constexpr uint32_t REF_R1 = 0x8000;

int msg_slot_ok(IoMessage* msg, const IoSlotState* slots);
void io_q_put(int slot, int control);
uint8_t io_get_hscbits();
void IoPutRESET(int slot, int on);
void input_ais(IoSlotState* slots, IoMessage* msg);
void output_aqx(IoSlotState* slots, IoMessage* msg);
void input_acm(IoSlotState* slots, IoMessage* msg);
int protect_acm(const int16_t* values, int count, int mask);
double lpf1();
double dround(double x);
void cj_comp(int slot, int32_t t);
void io_get_cal_const(IoSlotState* slots, int slot);
void io_put_cal_const(IoSlotState* slots, int slot, uint32_t block);
void io_put_ee_word(uint16_t word, uint32_t offset, int slot, uint32_t block);
void io_get_gen_cfg(int slot);
int io_gen2xfer(int slot);
void reset_pwm_settings();

// Steps shared between the driver's parts.
namespace iodrv {

bool IecMode();
uint32_t Cfg8(const IoSlotState& st, uint32_t offset);
uint32_t Cfg16(const IoSlotState& st, uint32_t offset);
uint32_t Cfg32(const IoSlotState& st, uint32_t offset);
// Word k of a register block (16 bits apart; the k-th variable in IEC mode), null when the
// reference names nothing.
uint8_t* RegWord(uint32_t ref, uint32_t k);
// n bits of value into consecutive bits from ref (one BOOL variable each in IEC mode).
void RegPutBits(uint32_t ref, uint32_t value, uint32_t n);
// 16 bits from consecutive bits (BOOL variables) from ref.
uint16_t RegGetBits(uint32_t ref, uint32_t n);
// A message of the driver's own on the staging area iosd (stop and calibration).
IoMessage Staging(uint8_t opcode, int slot);
// Words of a message's buffer, bounded by what the buffer may hold.
uint16_t GetWord(const IoMessage* msg, uint32_t index);
void PutWord(IoMessage* msg, uint32_t index, uint16_t value);
// Expander and bus helpers returning true on success.
bool ReadIo(uint8_t device, uint8_t* buffer, uint32_t type, uint32_t n = 0);
bool WriteIo(uint8_t device, const uint8_t* data, uint32_t type, uint32_t n = 0);
void Spi(uint16_t reg, uint32_t value, uint8_t bytes);
uint32_t SpiRead(uint16_t reg, uint8_t bytes);
// Fieldbus slave mailbox transfer of a message (inputs read, outputs written).
void FieldbusMailbox(IoMessage* msg, bool outputs, bool analog);
// The SoC converter's channel 0: true with the 12-bit reading.
bool Lradc(uint32_t* value);
// Meter parts of the discrete I/O.
bool MeterInputs(int slot, uint8_t image[4]);
void MeterOutputs(int slot, int control);
void MeterSetup(int slot);
void MeterSettings(int slot, IoMessage* msg);
void MeterWriteCalibration(int slot);
void MeterFloats(float w[3], float var[3]);
uint16_t MeterRawFrequency();
// Calibration sub-protocol of opcode 8.
void Calibrate(IoMessage* msg);
// Each part's own state as at power-up: the row-4 converter and calibration mode, the pulse
// outputs' register images, the generic modules' headers, the meter's readings and protection.
void AinPowerUp();
void AoutPowerUp();
void CalPowerUp();
void MeterPowerUp();
// Per-scan service and stop of generic modules.
void GenericService(int slot);
void GenericStop(int slot);
const uint8_t* GenericHeader(int slot);

}  // namespace iodrv
