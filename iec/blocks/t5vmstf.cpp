/*
 * Runs a compiled application's calls to standard functions by their number. T5VMStf_Execute reads
 * the number from the first code word, looks it up in the fixed table _STFS and calls that slot
 * with its argument list and with the number itself. A non-zero slot result goes back to the
 * caller unchanged. An out-of-range number, an empty slot, or a zero result from any slot but
 * FATALSTOP records log entry 17 with the number and returns 0.
 */
#include "iec/blocks/t5vmstf.h"

#include "core/util.h"
#include "iec/blocks/t5stfslots.h"
#include "iec/vm/t5vmlog.h"

// The numbers are the programming tool's: slot n always runs the function it compiled for n. A
// slot not filled yet stops the application as an unknown function does.
const T5StfFunction _STFS[T5STF_SLOTS] = {
    /*   0 */ nullptr, _STFS_ABS, _STFS_ACOS, _STFS_ASIN, _STFS_ATAN, _STFS_COS,
    /*   6 */ _STFS_EXPT, _STFS_LOG, _STFS_SIN, _STFS_SQRT, _STFS_TAN, _STFS_TRUNC,
    /*  12 */ _STFS_POW, nullptr, nullptr, nullptr, nullptr, nullptr,
    /*  18 */ nullptr, nullptr, _STFS_ANDMASK, _STFS_LIMIT, _STFS_MAX, _STFS_MIN,
    /*  24 */ _STFS_MOD, _STFS_MUX4, _STFS_MUX8, _STFS_NOTMASK, _STFS_ORMASK, _STFS_RAND,
    /*  30 */ _STFS_ROL, _STFS_ROR, _STFS_SEL, _STFS_SHL, _STFS_SHR, _STFS_XORMASK,
    /*  36 */ _STFS_ODD, nullptr, nullptr, nullptr, _STFS_ASCII, _STFS_CHAR,
    /*  42 */ _STFS_DELETE, _STFS_FIND, _STFS_INSERT, _STFS_LEFT, _STFS_MID, _STFS_MLEN,
    /*  48 */ _STFS_REPLACE, _STFS_RIGHT, nullptr, nullptr, nullptr, nullptr,
    /*  54 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /*  60 */ nullptr, nullptr, nullptr, _STFS_DAY_TIME, nullptr, nullptr,
    /*  66 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /*  72 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /*  78 */ _STFS_BIN_TO_BCD, _STFS_BCD_TO_BIN, nullptr, _STFS_ROLW, _STFS_RORW, _STFS_SHLW,
    /*  84 */ _STFS_SHRW, _STFS_ROLB, _STFS_RORB, _STFS_SHLB, _STFS_SHRB, _STFS_ATOH,
    /*  90 */ _STFS_HTOA, _STFS_USEDEGREES, _STFS_ATAN2, _STFS_CRC16, nullptr, nullptr,
    /*  96 */ _STFS_ANDWORD, _STFS_ORWORD, _STFS_XORWORD, _STFS_NOTWORD, _STFS_ANDBYTE, _STFS_ORBYTE,
    /* 102 */ _STFS_XORBYTE, _STFS_NOTBYTE, nullptr, nullptr, _STFS_COSL, _STFS_SINL,
    /* 108 */ _STFS_TANL, _STFS_ACOSL, _STFS_ASINL, _STFS_ATANL, _STFS_ATAN2L, nullptr,
    /* 114 */ _STFS_POWL, _STFS_SQRTL, _STFS_ABSL, _STFS_TRUNCL, _STFS_DTCURTIME, _STFS_DTCURDATE,
    /* 120 */ _STFS_DTDAY, _STFS_DTMONTH, _STFS_DTYEAR, _STFS_DTSEC, _STFS_DTMIN, _STFS_DTHOUR,
    /* 126 */ _STFS_DTMS, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 132 */ _STFS_MODR, _STFS_MODLR, nullptr, nullptr, nullptr, nullptr,
    /* 138 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 144 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 150 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 156 */ nullptr, _STFS_SCALELIN, nullptr, nullptr, nullptr, nullptr,
    /* 162 */ _STFS_LOBYTE, _STFS_HIBYTE, _STFS_LOWORD, _STFS_HIWORD, _STFS_MAKEWORD, _STFS_MAKEDWORD,
    /* 168 */ _STFS_PACK8, _STFS_SETBIT, _STFS_TESTBIT, _STFS_DTFORMAT, nullptr, nullptr,
    /* 174 */ nullptr, _STFS_STRINGTABLE, _STFS_LOADSTRING, nullptr, nullptr, nullptr,
    /* 180 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 186 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 192 */ nullptr, nullptr, nullptr, nullptr, _STFS_NUMTOSTRING, nullptr,
    /* 198 */ nullptr, nullptr, _STFS_LN, _STFS_EXP, _STFS_LNL, _STFS_EXPL,
    /* 204 */ _STFS_LOGL, _STFS_F_LEN, _STFS_ROL64, _STFS_ROR64, _STFS_SHL64, _STFS_SHR64,
    /* 210 */ _STFS_AND64, _STFS_OR64, _STFS_XOR64, _STFS_NOT64, nullptr, nullptr,
    /* 216 */ nullptr, nullptr, _STFS_MBSLAVEIDENT, _STFS_SWAB, nullptr, nullptr,
};

int T5VMStf_Execute(T5VmDb* db, const uint8_t* words)
{
    // Little-endian, so the bytes 0x07 0x00 select slot 7 (_STFS_LOG). The value can reach 65535
    // while the table has only 222 slots.
    const uint16_t n = GetLe16(words);
    // The bound test comes first so a large number never indexes past the table. A null slot such
    // as 13 falls through to the log entry, just as an unknown number does.
    if (n < T5STF_SLOTS && _STFS[n]) {
        // Skipping four bytes passes over the number and the argument count, so the slot's args
        // begin at the result index. A non-zero return goes up at once, with no log entry.
        if (const int rc = _STFS[n](db, words + 4, n))
            return rc;
        if (n == T5STF_FATALSTOP)
            return 0;
    }
    T5VMLog_Push(db, 17, n, 0);
    return 0;
}
