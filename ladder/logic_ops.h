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
