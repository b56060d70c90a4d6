// Instruction handlers named in the opcode table (ladder/logic_table.cpp), one block per family
// and file. A family that lands declares its handlers here and replaces its Pending line in the
// table with their entries.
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
// Opcodes whose family is not built yet stop the program like a word that is no instruction.
LogicStep Op_NotBuilt();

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
