/*
 * Binds the controller's block names to their handlers and lets a caller walk them by row id. The
 * PFB table holds name and handler pairs, where a null handler marks a name with no block behind
 * it and a final all-null row sits at index T5PFB_ROWS. A caller starts with T5Blocks_GetFirstID,
 * advances with T5Blocks_GetNextID until it returns 0, and reads each row through T5Blocks_GetName
 * and T5Blocks_GetProc. The id is the only state of the walk, and it is held by the caller.
 */
#include "iec/blocks/t5blocks.h"

#include "iec/blocks/t5array.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5pid.h"
#include "iec/blocks/t5bstr.h"

// The controller's blocks and functions, registered by name after the standard blocks; row 196
// ends the table. Names are limited to 15 characters: MODBUSMAPEXTENDEDSLAVE is registered as
// MODBUSMAPEXTEND.
const T5BlockRow PFB[T5PFB_ROWS + 1] = {
    {"TXBMANAGER", nullptr}, {"TXBAPPEND", nullptr}, {"TXBAPPENDLINE", nullptr}, {"TXBAPPENDTXB", nullptr},
    {"TXBAPPENDEOL", nullptr}, {"TXBCLEAR", nullptr}, {"TXBCOPY", nullptr}, {"TXBFREE", nullptr},
    {"TXBGETDATA", nullptr}, {"TXBLASTERROR", nullptr}, {"TXBGETLENGTH", nullptr}, {"TXBGETLINE", nullptr},
    {"TXBGETSTRING", nullptr}, {"TXBNEW", nullptr}, {"TXBNEWSTRING", nullptr}, {"TXBREADFILE", nullptr},
    {"TXBREWIND", nullptr}, {"TXBSETDATA", nullptr}, {"TXBSETSTRING", nullptr}, {"TXBWRITEFILE", nullptr},
    {"TXBANSITOUTF8", nullptr}, {"TXBUTF8TOANSI", nullptr}, {"TXBSENDTCP", nullptr}, {"TXBRCVTCP", nullptr},
    {"XMLMANAGER", nullptr}, {"XMLADDCHILD", nullptr}, {"XMLCHECKTAGNAME", nullptr},
    {"XMLFIRSTCHILD", nullptr}, {"XMLFREEDOC", nullptr}, {"XMLLASTERROR", nullptr},
    {"XMLGETSYBVALUE", nullptr}, {"XMLGETTAGATTRIB", nullptr}, {"XMLGETTAGCONT", nullptr},
    {"XMLGETTAGCONTT", nullptr}, {"XMLGETTAGNAME", nullptr}, {"XMLNEWDOC", nullptr},
    {"XMLNEXTCHILD", nullptr}, {"XMLPARSEDOCFILE", nullptr}, {"XMLPARSEDOCTXB", nullptr},
    {"XMLSETSYBVALUE", nullptr}, {"XMLSETTAGATTRIB", nullptr}, {"XMLSETTAGCONT", nullptr},
    {"XMLSETTAGCONTT", nullptr}, {"XMLWRITEDOCFILE", nullptr}, {"XMLWRITEDOCTXB", nullptr},
    {"XMLGETPARENT", nullptr}, {"HMINEWMENU", nullptr}, {"HMINEWMENUITEM", nullptr}, {"HMIDELMENU", nullptr},
    {"HMIRENAMEMENU", nullptr}, {"HMIMENU", nullptr}, {"ARCOUNT", ARCOUNT}, {"ARFIND", ARFIND},
    {"ARFILL", ARFILL}, {"ARMIN", ARMIN}, {"ARMAX", ARMAX}, {"ARSORT", ARSORT}, {"PID", PID},
    {"CTUR", CTUR}, {"CTDR", CTDR}, {"CTUDR", CTUDR}, {"LIM", LIM}, {"COPY_CF", COPY_CF},
    {"READ_CF", READ_CF}, {"READ_CF2", READ_CF2}, {"WRITE_CF", WRITE_CF}, {"WRITE_CF2", WRITE_CF2},
    {"DELETE_CF", DELETE_CF}, {"SETPID", SETPID}, {"SETPIDMAN", SETPIDMAN}, {"GETPIDMAN", GETPIDMAN},
    {"PID_IND", T5PID_IND}, {"PID_IND_AUTO", T5PID_IND_AUTO}, {"PID_ISA_AUTO", T5PID_ISA_AUTO},
    {"PID_ISA", T5PID_ISA},
    {"SAVERCPBYSTR", SAVERCPBYSTR}, {"SAVERCPBYINDEX", SAVERCPBYINDEX}, {"SAVERCPBYSTR2", SAVERCPBYSTR2},
    {"LOADRCPBYSTR", LOADRCPBYSTR}, {"LOADRCPBYINDEX", LOADRCPBYINDEX}, {"LOADRCPBYSTR2", LOADRCPBYSTR2},
    {"RENAME_CF", RENAME_CF}, {"OPENCOMMREG", nullptr}, {"OPENCOMM", nullptr}, {"CLOSECOMM", nullptr},
    {"SENDCOMM", nullptr}, {"RCVCOMM", nullptr}, {"CHANGESCREEN", CHANGESCREEN}, {"FORCESCREEN", FORCESCREEN},
    {"SCALEINT", SCALEINT}, {"SCALEREAL", SCALEREAL}, {"SETCLK", SETCLK}, {"BITCLEAR", BITCLEAR},
    {"BITSET", BITSET}, {"BITTEST", BITTEST}, {"ALARM", ALARM}, {"MODBUSDOREQUEST", nullptr},
    {"MODBUSMAPSLAVE", nullptr}, {"MODBUSMAPEXTEND", nullptr}, {"OLDUSERSMASTER", nullptr},
    {"KEYPRESS", KEYPRESS}, {"NETPUTHB", NETPUTHB}, {"NETGETHB", NETGETHB}, {"NETGETWORD", NETGETWORD},
    {"NETPUTWORD", NETPUTWORD}, {"NETPUTWORDEX", NETPUTWORDEX}, {"NETGETREMOTEI", NETGETREMOTEI}, {"NETPUTLOCALQ", NETPUTLOCALQ},
    {"NETGETREMOTEAI", NETGETREMOTEAI}, {"NETPUTLOCALAQ", NETPUTLOCALAQ}, {"GPRSCONNECT", nullptr},
    {"GPRSCONNECTS", nullptr}, {"MODEMSENDINIT", nullptr}, {"MODEMAUTODIAL", nullptr},
    {"MODEMAUTOANSWER", nullptr}, {"DAYSOFMONTH", DAYSOFMONTH}, {"DAYSOFWEEK", DAYSOFWEEK},
    {"MONTHSOFYEAR", MONTHSOFYEAR}, {"STARTENDYEAR", STARTENDYEAR}, {"TIMEOFDAY", TIMEOFDAY}, {"FILL", FILL},
    {"MULTIROT", MULTIROT}, {"MULTISHIFT", MULTISHIFT}, {"MVB", MVB}, {"ASCIITODINT", ASCIITODINT},
    {"ASCIITOINT", ASCIITOINT}, {"ASCIITOREAL", ASCIITOREAL}, {"CMPSTRINGCONST", CMPSTRINGCONST},
    {"CMPSTRINGVAR", CMPSTRINGVAR}, {"DINTTOASCII", DINTTOASCII}, {"INTTOASCII", INTTOASCII},
    {"REALTOASCII", REALTOASCII}, {"SETSTRING", SETSTRING}, {"STRINGLEN", STRINGLEN},
    {"STRINGLENA", STRINGLENA}, {"DEGTORAD", DEGTORAD}, {"RADTODEG", RADTODEG}, {"TOF100MS", TOF100MS},
    {"TOF100MS32", TOF100MS32}, {"TOF10MS", TOF10MS}, {"TOF10MS32", TOF10MS32}, {"TOF1MS", TOF1MS},
    {"TOF1MS32", TOF1MS32}, {"TOF1S", TOF1S}, {"TOF1S32", TOF1S32}, {"TON100MS", TON100MS},
    {"TON100MS32", TON100MS32}, {"TON10MS", TON10MS}, {"TON10MS32", TON10MS32}, {"TON1MS", TON1MS},
    {"TON1MS32", TON1MS32}, {"TON1S", TON1S}, {"TON1S32", TON1S32}, {"TONR100MS", TONR100MS},
    {"TONR100MS32", TONR100MS32}, {"TONR10MS", TONR10MS}, {"TONR10MS32", TONR10MS32}, {"TONR1MS", TONR1MS},
    {"TONR1MS32", TONR1MS32}, {"TONR1S", TONR1S}, {"TONR1S32", TONR1S32}, {"SETPID_R", SETPID_R},
    {"PID_IND_R", T5PID_IND_R}, {"SETPIDMAN_R", SETPIDMAN_R}, {"PID_IND_AUTO_R", T5PID_IND_AUTO_R},
    {"PID_ISA_R", T5PID_ISA_R}, {"PID_ISA_AUTO_R", T5PID_ISA_AUTO_R}, {"SETCANID", SETCANID},
    {"TEXTTABLE", TEXTTABLE}, {"STRINGCONCAT", STRINGCONCAT}, {"CHARASCIICODE", CHARASCIICODE},
    {"DELETECHARS", DELETECHARS}, {"INSERTCHARS", INSERTCHARS}, {"ASCIITOHEX", ASCIITOHEX},
    {"HEXTOASCII", HEXTOASCII}, {"CRC16", CRC16}, {"STRINGFIND", STRINGFIND}, {"STRINGREPLACE", STRINGREPLACE},
    {"STRINGLEFT", STRINGLEFT}, {"STRINGMID", STRINGMID}, {"STRINGRIGHT", STRINGRIGHT}, {"SUNPOS", SUNPOS},
    {"ABS", ABS}, {"SHL", SHL}, {"SHR", SHR}, {"ROL", ROL}, {"ROR", ROR}, {"NOT_MASK", NOT_MASK},
    {"AND_MASK", AND_MASK}, {"OR_MASK", OR_MASK}, {"XOR_MASK", XOR_MASK}, {"SEL", SEL}, {"MOD", MOD},
    {"SQRT", SQRT}, {"CTU", CTU}, {"CTD", CTD},
    {nullptr, nullptr},
};

// The walk visits the rows that have a handler, in order, and stops at the end row; a row whose
// block is not built yet is passed over.
int T5Blocks_GetFirstID(uint32_t* id)
{
    *id = 0;
    // Starts the walk at row 0 and reports a row there without testing that row's handler.
    return 1;
}

// Moves the caller's id to the next row that has a handler, so the id passed in must come from an
// earlier call in the same walk.
int T5Blocks_GetNextID(uint32_t* id)
{
    // The increment comes before the test, so the row at the current id is never checked again.
    // For example, from id 0 the loop passes over rows 1 to 50, whose handlers are null, and stops
    // at 51 (ARCOUNT). The bound stops the loop when the id reaches 196, so the end row is never
    // returned.
    while (++*id < T5PFB_ROWS) {
        // A null handler means the name has no block yet. Such a row is skipped instead of ending
        // the walk, so the later rows are still reached.
        if (PFB[*id].handler)
            return 1;
    }
    // The walk is over, and the id is left at T5PFB_ROWS. Further calls increment it past the
    // bound and keep returning 0.
    return 0;
}

// Ids 0 to T5PFB_ROWS index the table. The end row's name is null, and any larger id also gives
// null without reading the table. A null result therefore means there is no such row.
const char* T5Blocks_GetName(uint32_t id) { return id <= T5PFB_ROWS ? PFB[id].name : nullptr; }

// This follows the same bound as T5Blocks_GetName. It can return null for a listed name whose
// block is not built, such as row 0, as well as for the end row or an out-of-range id.
T5BlockHandler T5Blocks_GetProc(uint32_t id) { return id <= T5PFB_ROWS ? PFB[id].handler : nullptr; }
