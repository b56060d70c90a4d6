// The controller's own blocks for IEC applications that reach its services: PID loops on the
// ladder's PID module, timers on the controller's time base, schedules, clock and sun position,
// the operator panel's screens and alarm list, counters, text tables, and the math, bit and
// move blocks. All are bound by name through the PFB table and write their outputs plainly.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmfbl.h"
#include "serial/talk.h"

#define T5CTL_HANDLER(name) \
    int32_t name(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args)

// Math, bit and move blocks; the polymorphic ones take the IEC type code of their values first.
T5CTL_HANDLER(ABS);
T5CTL_HANDLER(SQRT);
T5CTL_HANDLER(MOD);
T5CTL_HANDLER(NOT_MASK);
T5CTL_HANDLER(AND_MASK);
T5CTL_HANDLER(OR_MASK);
T5CTL_HANDLER(XOR_MASK);
T5CTL_HANDLER(SHL);
T5CTL_HANDLER(SHR);
T5CTL_HANDLER(ROL);
T5CTL_HANDLER(ROR);
T5CTL_HANDLER(SEL);
T5CTL_HANDLER(LIM);
T5CTL_HANDLER(SCALEINT);
T5CTL_HANDLER(SCALEREAL);
T5CTL_HANDLER(BITTEST);
T5CTL_HANDLER(BITSET);
T5CTL_HANDLER(BITCLEAR);
T5CTL_HANDLER(MVB);
T5CTL_HANDLER(FILL);
T5CTL_HANDLER(MULTISHIFT);
T5CTL_HANDLER(MULTIROT);

// Timers counting whole units of the scan's 100-us time base: TON, TOF and TONR in 1 ms, 10 ms,
// 100 ms and 1 s units, with INT or (suffix 32) DINT preset and accumulator.
T5CTL_HANDLER(TON1MS);
T5CTL_HANDLER(TON10MS);
T5CTL_HANDLER(TON100MS);
T5CTL_HANDLER(TON1S);
T5CTL_HANDLER(TON1MS32);
T5CTL_HANDLER(TON10MS32);
T5CTL_HANDLER(TON100MS32);
T5CTL_HANDLER(TON1S32);
T5CTL_HANDLER(TOF1MS);
T5CTL_HANDLER(TOF10MS);
T5CTL_HANDLER(TOF100MS);
T5CTL_HANDLER(TOF1S);
T5CTL_HANDLER(TOF1MS32);
T5CTL_HANDLER(TOF10MS32);
T5CTL_HANDLER(TOF100MS32);
T5CTL_HANDLER(TOF1S32);
T5CTL_HANDLER(TONR1MS);
T5CTL_HANDLER(TONR10MS);
T5CTL_HANDLER(TONR100MS);
T5CTL_HANDLER(TONR1S);
T5CTL_HANDLER(TONR1MS32);
T5CTL_HANDLER(TONR10MS32);
T5CTL_HANDLER(TONR100MS32);
T5CTL_HANDLER(TONR1S32);

// PID loops on a 16-word PID block kept in an INT array; _R forms take REAL values and a scale.
// The loop blocks' handlers carry a T5 prefix: their names are the PID module's flag names.
T5CTL_HANDLER(T5PID_IND);
T5CTL_HANDLER(T5PID_ISA);
T5CTL_HANDLER(T5PID_IND_AUTO);
T5CTL_HANDLER(T5PID_ISA_AUTO);
T5CTL_HANDLER(T5PID_IND_R);
T5CTL_HANDLER(T5PID_ISA_R);
T5CTL_HANDLER(T5PID_IND_AUTO_R);
T5CTL_HANDLER(T5PID_ISA_AUTO_R);
T5CTL_HANDLER(SETPID);
T5CTL_HANDLER(SETPID_R);
T5CTL_HANDLER(SETPIDMAN);
T5CTL_HANDLER(SETPIDMAN_R);
T5CTL_HANDLER(GETPIDMAN);

// The loop number the next PID loop instance takes; cleared at every cold or warm start of an
// application, before its instances are initialised.
extern uint8_t pid_Instance;

// Schedules, clock setting and sun position.
T5CTL_HANDLER(TIMEOFDAY);
T5CTL_HANDLER(STARTENDYEAR);
T5CTL_HANDLER(MONTHSOFYEAR);
T5CTL_HANDLER(DAYSOFWEEK);
T5CTL_HANDLER(DAYSOFMONTH);
T5CTL_HANDLER(SETCLK);
T5CTL_HANDLER(SUNPOS);

// Operator panel screens and alarm list, counters, text tables and accepted placeholders.
T5CTL_HANDLER(CHANGESCREEN);
T5CTL_HANDLER(FORCESCREEN);
T5CTL_HANDLER(ALARM);
T5CTL_HANDLER(CTU);
T5CTL_HANDLER(CTD);
T5CTL_HANDLER(TEXTTABLE);
T5CTL_HANDLER(KEYPRESS);
T5CTL_HANDLER(SAVERCPBYSTR);
T5CTL_HANDLER(SAVERCPBYINDEX);
T5CTL_HANDLER(SAVERCPBYSTR2);
T5CTL_HANDLER(LOADRCPBYSTR);
T5CTL_HANDLER(LOADRCPBYINDEX);
T5CTL_HANDLER(LOADRCPBYSTR2);

// Card-file blocks: register files written, read and renamed through the file-request mailbox,
// copies and deletes through the ladder's file workers; status -2 running, -3 channel taken,
// -4 disabled, else the result (written and read: the element count in the high 16 bits).
T5CTL_HANDLER(WRITE_CF);
T5CTL_HANDLER(WRITE_CF2);
T5CTL_HANDLER(READ_CF);
T5CTL_HANDLER(READ_CF2);
T5CTL_HANDLER(RENAME_CF);
T5CTL_HANDLER(COPY_CF);
T5CTL_HANDLER(DELETE_CF);

// User serial ports and modem dialogues through the user-port services. The open block keeps
// its request per user port in talk_open (its address owns the port), the close block its port
// word in talk_close.
extern TalkOpenRequest talk_open[2];
extern uint16_t talk_close[2];
T5CTL_HANDLER(OPENCOMM);
T5CTL_HANDLER(OPENCOMMREG);
T5CTL_HANDLER(CLOSECOMM);
T5CTL_HANDLER(SENDCOMM);
T5CTL_HANDLER(RCVCOMM);
T5CTL_HANDLER(MODEMSENDINIT);
T5CTL_HANDLER(MODEMAUTODIAL);
T5CTL_HANDLER(GPRSCONNECT);
T5CTL_HANDLER(GPRSCONNECTS);
T5CTL_HANDLER(MODEMAUTOANSWER);
// Serial Modbus slave and master blocks through the user-port Modbus service.
T5CTL_HANDLER(MODBUSMAPSLAVE);
T5CTL_HANDLER(MODBUSMAPEXTEND);
T5CTL_HANDLER(OLDUSERSMASTER);
T5CTL_HANDLER(MODBUSDOREQUEST);

// CAN network blocks: heartbeats, global data by the published name of the array (AIG, AQ, AQG,
// QG, IG), remote I/O and the change of the node id.
T5CTL_HANDLER(NETPUTHB);
T5CTL_HANDLER(NETGETHB);
T5CTL_HANDLER(NETGETWORD);
T5CTL_HANDLER(NETPUTWORD);
T5CTL_HANDLER(NETPUTWORDEX);
T5CTL_HANDLER(NETGETREMOTEI);
T5CTL_HANDLER(NETPUTLOCALQ);
T5CTL_HANDLER(NETGETREMOTEAI);
T5CTL_HANDLER(NETPUTLOCALAQ);
T5CTL_HANDLER(SETCANID);
// The network kind of an array pin from the name its variable is published under: 1 AI, 3 AIG
// or AQ, 4 AQG, 5 QG, 6 IG, 7 I, 8 Q, 0 any other or none.
int T5Net_CheckPLCIndex(T5VmDb* db, uint16_t type, uint32_t index);
// Ends a node-id change's duplicate test that an application stopped in the middle of: CAN
// receive resumes and the network leaves its test status; the new id stays.
void T5Net_EndIdTest();

// The program's text tables and their string pool, with their sizes in bytes; the controller
// loads none, so they stay null. A table: u16 table number - 1, u16 entry count, then per entry
// u32 threshold and u32 offset of a NUL-terminated text in the pool; a number 0xFFFF ends them.
extern const uint8_t* pPGM_TextTbls;
extern uint32_t pPGM_TextTblsSize;
extern const char* pPGM_Strings;
extern uint32_t pPGM_StringsSize;

#undef T5CTL_HANDLER
