// Instruction handlers named in the opcode table (ladder/logic_table.cpp), one block per family
// and file.
#pragma once

#include "ladder/logic_internal.h"

// ladder/logic.cpp: end of program, jumps, calls, returns, skip, no-operation.
LogicStep Op_End();
LogicStep Op_JmpFar();
LogicStep Op_CallFar();
LogicStep Op_SkipIfOff();
LogicStep Op_Jmp();
LogicStep Op_Call();
LogicStep Op_Ret();
LogicStep Op_NoOp();

// ladder/logic_contact.cpp: contacts, coils, power-flow and branch operations.
LogicStep Op_Contact();
LogicStep Op_Not();
LogicStep Op_PfOn();
LogicStep Op_PfOff();
LogicStep Op_Or();
LogicStep Op_And();
LogicStep Op_Coil();
LogicStep Op_CoilPt();
LogicStep Op_CoilNt();
LogicStep Op_CoilSet();
LogicStep Op_CoilReset();
LogicStep Op_CoilNot();
LogicStep Op_Pop();
LogicStep Op_Repush();
LogicStep Op_AndNot();
LogicStep Op_OrNot();
LogicStep Op_Nand();
LogicStep Op_Nor();
LogicStep Op_BranchOr();
LogicStep Op_BranchAnd();

// ladder/logic_move.cpp: operand-stack loads and stores, CAN global data, moves, fills, tables.
LogicStep Op_LdDintAsInt();
LogicStep Op_LdRealAsDint();
LogicStep Op_LdRealAsInt();
LogicStep Op_LdDintAsReal();
LogicStep Op_LdIntAsReal();
LogicStep Op_LdWord();
LogicStep Op_LdImm();
LogicStep Op_StWord();
LogicStep Op_LdDword();
LogicStep Op_LdImmDword();
LogicStep Op_StDword();
LogicStep Op_LdImmSx();
LogicStep Op_LdIntSx();
LogicStep Op_NetPut();
LogicStep Op_NetGet();
LogicStep Op_MoveWord();
LogicStep Op_MoveBlock();
LogicStep Op_MoveImm();
LogicStep Op_Fill();
LogicStep Op_FillImm();
LogicStep Op_MoveDword();
LogicStep Op_MoveImmDword();
LogicStep Op_TableToReg();
LogicStep Op_RegToTable();
LogicStep Op_TableToTable();

// ladder/logic_math.cpp: bitwise, shift, rotate and INT, DINT and REAL arithmetic.
LogicStep Op_AndW();
LogicStep Op_OrW();
LogicStep Op_XorW();
LogicStep Op_NotW();
LogicStep Op_AndDw();
LogicStep Op_OrDw();
LogicStep Op_XorDw();
LogicStep Op_NotDw();
LogicStep Op_ShlW();
LogicStep Op_ShrW();
LogicStep Op_RolW();
LogicStep Op_RorW();
LogicStep Op_ShlDw();
LogicStep Op_ShrDw();
LogicStep Op_RolDw();
LogicStep Op_RorDw();
LogicStep Op_AddI();
LogicStep Op_SubI();
LogicStep Op_MulI();
LogicStep Op_DivI();
LogicStep Op_ModI();
LogicStep Op_AbsI();
LogicStep Op_SqrtI();
LogicStep Op_AddD();
LogicStep Op_SubD();
LogicStep Op_MulD();
LogicStep Op_DivD();
LogicStep Op_ModD();
LogicStep Op_AbsD();
LogicStep Op_SqrtD();
LogicStep Op_AddR();
LogicStep Op_SubR();
LogicStep Op_MulR();
LogicStep Op_DivR();
LogicStep Op_ModR();
LogicStep Op_PowR();
LogicStep Op_AbsR();
LogicStep Op_SqrtR();
LogicStep Op_LogR();
LogicStep Op_ExpR();
LogicStep Op_LnR();
LogicStep Op_SinR();
LogicStep Op_CosR();
LogicStep Op_TanR();
LogicStep Op_AsinR();
LogicStep Op_AcosR();
LogicStep Op_AtanR();
LogicStep Op_DegToRad();
LogicStep Op_RadToDeg();

// ladder/logic_compare.cpp: INT, DINT and REAL compares and the string instructions.
LogicStep Op_EqI();
LogicStep Op_NeI();
LogicStep Op_LtI();
LogicStep Op_GtI();
LogicStep Op_LeI();
LogicStep Op_GeI();
LogicStep Op_EqD();
LogicStep Op_NeD();
LogicStep Op_LtD();
LogicStep Op_GtD();
LogicStep Op_LeD();
LogicStep Op_GeD();
LogicStep Op_EqR();
LogicStep Op_NeR();
LogicStep Op_LtR();
LogicStep Op_GtR();
LogicStep Op_LeR();
LogicStep Op_GeR();
LogicStep Op_StrEq();
LogicStep Op_StrEqText();
LogicStep Op_StrCopy();
LogicStep Op_StrCopyText();
LogicStep Op_StrToNum();
LogicStep Op_NumToStr();
LogicStep Op_StrLen();

// ladder/logic_timer.cpp: timers and counters; each reads its own opcode (or sub-code) for the
// kind, base and preset form.
LogicStep Op_Timer16();
LogicStep Op_Timer32();
LogicStep Op_Counter16();
LogicStep Op_Counter32();

// ladder/logic_convert.cpp: load-and-convert instructions.
LogicStep Op_LdByteAsInt();
LogicStep Op_LdByteAsDint();
LogicStep Op_LdByteAsReal();
LogicStep Op_LdUintAsSint();
LogicStep Op_LdUintAsDint();
LogicStep Op_LdUintAsReal();
LogicStep Op_LdUintAsByte();
LogicStep Op_LdUdintAsSint();
LogicStep Op_LdUdintAsInt();
LogicStep Op_LdUdintAsReal();
LogicStep Op_LdUdintAsByte();
LogicStep Op_LdUdintAsUint();
LogicStep Op_LdIntAsByte();
LogicStep Op_LdIntAsUdint();
LogicStep Op_LdRealAsByte();
LogicStep Op_LdRealAsUint();
LogicStep Op_LdRealAsUdint();
LogicStep Op_LdSintAsInt();
LogicStep Op_LdSintAsDint();
LogicStep Op_LdSintAsReal();
LogicStep Op_LdSintAsByte();
LogicStep Op_LdSintAsUdint();
LogicStep Op_LdIntAsSint();
LogicStep Op_LdDintAsSint();
LogicStep Op_LdRealAsSint();

// ladder/logic_bittable.cpp: bit in table, 64-bit text.
LogicStep Op_BitInTable();
LogicStep Op_U64ToText();

// ladder/logic_index.cpp: indexed access, address-of, pointers, masks, step branch.
LogicStep Op_LdBitIdx();
LogicStep Op_StBitIdx();
LogicStep Op_LdByteIdx();
LogicStep Op_StByteIdx();
LogicStep Op_LdWordIdx();
LogicStep Op_StWordIdx();
LogicStep Op_LdDwordIdx();
LogicStep Op_StDwordIdx();
LogicStep Op_AddrOf();
LogicStep Op_LdBytePtr();
LogicStep Op_LdWordPtr();
LogicStep Op_LdDwordPtr();
LogicStep Op_ContactPtr();
LogicStep Op_StBytePtr();
LogicStep Op_StWordPtr();
LogicStep Op_StDwordPtr();
LogicStep Op_CoilPtr();
LogicStep Op_AddrOfIdx();
LogicStep Op_ContactEq1();
LogicStep Op_StepBranch();
LogicStep Op_MaskTestW();
LogicStep Op_MaskTestDw();
LogicStep Op_MaskCoilW();
LogicStep Op_MaskCoilDw();

// ladder/logic_block.cpp: block, string, text, clock and CAN data through addresses.
LogicStep Op_MoveBlockPtr();
LogicStep Op_FillPtr();
LogicStep Op_FillImmPtr();
LogicStep Op_MoveDwordPtr();
LogicStep Op_MoveImmDwordPtr();
LogicStep Op_StrCopyPtr();
LogicStep Op_StrAppendPtr();
LogicStep Op_StrEqPtr();
LogicStep Op_StrCmpAPtr();
LogicStep Op_StrCmpBPtr();
LogicStep Op_StrToNumPtr();
LogicStep Op_NumToTextPtr();
LogicStep Op_NumToStrPtr();
LogicStep Op_TextToNumPtr();
LogicStep Op_ClockSetPtr();
LogicStep Op_NetGetPtr();
LogicStep Op_NetPutPtr();

// ladder/logic_range.cpp: range tests, heartbeats, clock set, node-id change.
LogicStep Op_RangeI();
LogicStep Op_RangeD();
LogicStep Op_RangeR();
LogicStep Op_HeartbeatPut();
LogicStep Op_HeartbeatGet();
LogicStep Op_ClockSet();
LogicStep Op_NodeIdSet();

// ladder/logic_small.cpp: byte, SINT, UINT and UDINT loads, stores, arithmetic and compares.
LogicStep Op_LdByte();
LogicStep Op_StByte();
LogicStep Op_MulB();
LogicStep Op_DivB();
LogicStep Op_MulUi();
LogicStep Op_DivUi();
LogicStep Op_MulUd();
LogicStep Op_DivUd();
LogicStep Op_AddSi();
LogicStep Op_SubSi();
LogicStep Op_MulSi();
LogicStep Op_DivSi();
LogicStep Op_ShlB();
LogicStep Op_ShrB();
LogicStep Op_RolB();
LogicStep Op_RorB();
LogicStep Op_GtB();
LogicStep Op_GeB();
LogicStep Op_GtUi();
LogicStep Op_GeUi();
LogicStep Op_GtUd();
LogicStep Op_GeUd();
LogicStep Op_EqSi();
LogicStep Op_GtSi();
LogicStep Op_GeSi();
LogicStep Op_AddU();
LogicStep Op_SubU();
LogicStep Op_SqrtU();
LogicStep Op_ModU();

// ladder/logic_screen.cpp: screen select, screen test, screen request, alarm list.
LogicStep Op_ScreenSelect();
LogicStep Op_ScreenTest();
LogicStep Op_AlarmList();
LogicStep Op_ScreenRequest();

// ladder/logic_mshift.cpp: multi-register shift and rotate.
LogicStep Op_MultiShift();
LogicStep Op_MultiRotate();
LogicStep Op_IecMultiShift();   // the range's start held as a byte offset in a register pair
LogicStep Op_IecMultiRotate();

// ladder/logic_serial.cpp: serial-port instructions.
LogicStep Op_PortOpen();
LogicStep Op_PortSend();
LogicStep Op_PortReceive();
LogicStep Op_PortClose();
LogicStep Op_PortModem();
LogicStep Op_PortModbus();

// ladder/logic_module.cpp: operands of the module instructions (PID, solar position, files,
// schedules, flow correction, user ports, the second alarm list).
LogicStep Op_Pid();          // 240-243
LogicStep Op_PidIndirect();  // 523-526
LogicStep Op_SunPos();
LogicStep Op_File();         // 248-254
LogicStep Op_SchedTime();
LogicStep Op_SchedDowImm();
LogicStep Op_SchedDowReg();
LogicStep Op_SchedDomImm();
LogicStep Op_SchedDomReg();
LogicStep Op_SchedMonthImm();
LogicStep Op_SchedMonthReg();
LogicStep Op_SchedYearImm();
LogicStep Op_SchedYearReg();
LogicStep Op_Flow();
LogicStep Op_UserPort();
LogicStep Op_AlarmHandler();
LogicStep Op_PortModbusIec();
