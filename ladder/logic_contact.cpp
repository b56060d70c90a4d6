// Contacts, coils, power-flow and branch operations: the scan loop runs them in place
// (ladder/logic_inline.h); these are their handlers in the opcode table.
#include "ladder/logic_inline.h"
#include "ladder/logic_ops.h"

using namespace inplace;

// Each handler passes its opcode as a template argument to inplace::OnGlobals and returns that
// call's LogicStep, so the table and the scan loop share one implementation per opcode. The
// handlers keep no state and differ only in the opcode constant.
LogicStep Op_Contact() { return OnGlobals<OP_CONTACT>(); }
LogicStep Op_Not() { return OnGlobals<OP_NOT>(); }
LogicStep Op_PfOn() { return OnGlobals<OP_PF_ON>(); }
LogicStep Op_PfOff() { return OnGlobals<OP_PF_OFF>(); }
LogicStep Op_Or() { return OnGlobals<OP_OR>(); }
LogicStep Op_And() { return OnGlobals<OP_AND>(); }
// The six coil variants differ only in the opcode passed. How each one writes its bit is settled
// inside OnGlobals.
LogicStep Op_Coil() { return OnGlobals<OP_COIL>(); }
LogicStep Op_CoilPt() { return OnGlobals<OP_COIL_PT>(); }
LogicStep Op_CoilNt() { return OnGlobals<OP_COIL_NT>(); }
LogicStep Op_CoilSet() { return OnGlobals<OP_COIL_SET>(); }
LogicStep Op_CoilReset() { return OnGlobals<OP_COIL_RESET>(); }
LogicStep Op_CoilNot() { return OnGlobals<OP_COIL_NOT>(); }
// Pop and Repush leave their stack handling to the same in-place step, so changing that step
// changes both paths at once.
LogicStep Op_Pop() { return OnGlobals<OP_POP>(); }
LogicStep Op_Repush() { return OnGlobals<OP_REPUSH>(); }
LogicStep Op_AndNot() { return OnGlobals<OP_AND_NOT>(); }
LogicStep Op_OrNot() { return OnGlobals<OP_OR_NOT>(); }
LogicStep Op_Nand() { return OnGlobals<OP_NAND>(); }
LogicStep Op_Nor() { return OnGlobals<OP_NOR>(); }
LogicStep Op_BranchOr() { return OnGlobals<OP_BRANCH_OR>(); }
LogicStep Op_BranchAnd() { return OnGlobals<OP_BRANCH_AND>(); }
