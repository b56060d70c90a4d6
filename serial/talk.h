// User serial ports held by the control program.
#pragma once

#include <cstdint>

// First scan of a run: the user ports start over (the records arrive with the port services).
void TalkInit();

int TalkOpened(int port);
void TalkClosed(int port);

// Override of a user serial port by the programming tool: 1 when it was taken.
int Talk_Override(int port);
void Talk_Release(int port);

// ---- User-port services of the ladder serial instructions ----
//
// Each takes the address of the interpreter's instruction pointer (the word index of the
// instruction's first operand in the running program) and the power flow, reads its own
// operand words, leaves the pointer on the word after them and answers the new power flow.
// Until the port drivers exist every port answers as absent: nothing is opened, sent or
// received and the answer is 0, but the operand words are still consumed so that the program
// goes on at the right word.

// The operand words ran past the program or named a register outside the image: the caller
// stops the program.
constexpr int TALK_BROKEN = -1;
// The modem instruction's kind is none of 0, 1 and 2; the pointer is back on its opcode word.
constexpr int TALK_STOP = 255;

// Port word and three words of open mode (or a header word and a register reference, padded
// to the same four words).
int TalkOpen(uint32_t* ip, uint8_t power);
// The port word.
int TalkClose(uint32_t* ip, uint8_t power);
// Port word, count (a value operand), data word reference, progress word reference. The
// progress register reads 0xFFFF (idle) while the power flow is off and on the first scan.
// mode 0: data in consecutive registers; mode 1: through a register-held image address.
int IEC_TalkSend(uint32_t* ip, uint8_t power, int mode);
int IEC_TalkReceive(uint32_t* ip, uint8_t power, int mode);
// Port word, kind word, then for kinds 0-2 a status word reference and a parameter word;
// kind 0 follows with a text of parameter bytes, kind 1 with a length word and a text of that
// many bytes (two bytes a word). Any other kind answers TALK_STOP.
int TalkModem(uint32_t* ip, uint8_t power);
// A register reference, a word count n and n words describing the request.
int TalkModbus(uint32_t* ip, uint8_t power);
// Port word; station, function, data and status as two-word values; then, when the next word
// is 1023, an extended block: that word, a word count n and n words.
int IEC_TalkModbus(uint32_t* ip, uint8_t power);
