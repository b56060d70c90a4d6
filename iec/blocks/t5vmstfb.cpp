#include "iec/blocks/t5vmstfb.h"

// The standard blocks in their registration order, which fixes each class's index. A row
// without a handler yet is skipped by the enumeration, so an application that uses it finds
// the block unresolved.
const T5BlockRow T5STDBLOCKS[T5STD_BLOCKS] = {
    {"R_TRIG", nullptr}, {"F_TRIG", nullptr}, {"RS", nullptr}, {"SR", nullptr}, {"CMP", nullptr},
    {"SEMA", nullptr}, {"TON", nullptr}, {"TOF", nullptr}, {"TP", nullptr}, {"BLINK", nullptr},
    {"STACKINT", nullptr}, {"SERIO", nullptr}, {"SERIO_B", nullptr}, {"AVERAGE", nullptr},
    {"HYSTER", nullptr}, {"LIM_ALRM", nullptr}, {"INTEGRAL", nullptr}, {"DERIVATE", nullptr},
    {"SIG_GEN", nullptr}, {"RAMP", nullptr}, {"CURVELIN", nullptr}, {"SURFLIN", nullptr},
    {"UNPACK8", nullptr}, {"TOFR", nullptr}, {"TPR", nullptr}, {"PLS", nullptr}, {"FLIPFLOP", nullptr},
    {"BLINKA", nullptr}, {"DTAT", nullptr}, {"DTCURDATETIME", nullptr}, {"DTEVERY", nullptr},
    {"FIFO", nullptr}, {"LIFO", nullptr}, {"ALARM_M", nullptr}, {"ALARM_A", nullptr}, {"LOGFILECSV", nullptr},
    {"TMU", nullptr}, {"TMUSEC", nullptr}, {"TMD", nullptr}, {"MBSLAVEUDP", nullptr},
    {"MBSLAVEUDPEX", nullptr}, {"MBSLAVERTU", nullptr}, {"MBSLAVERTUEX", nullptr}, {"MBSLAVERTUEXD", nullptr},
    {"SIGPLAY", nullptr}, {"ISFCSTEP", nullptr}, {"ISFCINITSTEP", nullptr}, {"AVERAGEL", nullptr},
    {"HYSTERACC", nullptr}, {"CANRCVMSG", nullptr}, {"MBMASTERTCP", nullptr}, {"MBMASTERRTU", nullptr},
    {"MBSLAVETCP", nullptr}, {"MBSLAVETCPEX", nullptr},
};
