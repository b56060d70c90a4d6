// Remote I/O modules on the CAN network (the first scanner family), and what the three remote
// I/O scanners share: the walk of the I/O configuration list and the access to the places their
// references name.
#pragma once

#include <cstdint>

// ---- the I/O configuration list -------------------------------------------------------------

// One record of the list; data and length lie inside the stored block.
struct IoRecordView {
    uint16_t type;
    uint16_t length;
    const uint8_t* data;
};

// Record n (0-based) of the list that starts at config: false at the list end (a length of
// 0xFFFF), and also where a record would reach past the stored block.
bool IoConfigRecordAt(const uint8_t* config, int n, IoRecordView& record);

// ---- references of the remote I/O configurations ---------------------------------------------

// IEC mode: an IEC application is loaded and its variables are enumerated.
bool RioIecMode();
// An IEC application is loaded whose variables are not enumerated yet: the scanners wait.
bool RioIecWaiting();
// Register mode: the bytes of the image from the word that holds the reference on; IEC mode: the
// variable the token names. Null when the place does not hold that many bytes.
uint8_t* RioPlace(uint32_t ref, uint32_t bytes);
// The previous-scan copy of a register-mode place (the last-sent outputs).
uint8_t* RioOldPlace(uint32_t ref, uint32_t bytes);
// The 16-bit status word at a reference; reading a reference that names nothing gives 0.
uint16_t RioGetStatus(uint32_t ref);
void RioSetStatus(uint32_t ref, uint16_t value);

// ---- the CAN remote I/O module scanner -------------------------------------------------------

constexpr int KOVO_SLOTS = 99;
constexpr uint32_t KOVO_ENTRY_MAX = 10000;

struct KovoScanEntry {
    const uint8_t* module;  // the module's entry in the stored configuration
    uint32_t length;        // the entry's length as indexed
    uint16_t stamp;         // low 16 bits of the 100-microsecond counter
    uint8_t state;          // 0-13
    uint8_t flags;          // bit 0 the module dropped out, bit 1 it asked for its outputs
};

extern KovoScanEntry kovoScanTable[KOVO_SLOTS];
extern int numKovoScan;
extern uint8_t configGood;

int InitKovoScanner(const uint8_t* config);
int KovoScanner();
