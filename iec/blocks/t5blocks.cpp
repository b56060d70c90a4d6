#include "iec/blocks/t5blocks.h"

#include "iec/blocks/t5array.h"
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
    {"CTUR", CTUR}, {"CTDR", CTDR}, {"CTUDR", CTUDR}, {"LIM", nullptr}, {"COPY_CF", nullptr},
    {"READ_CF", nullptr}, {"READ_CF2", nullptr}, {"WRITE_CF", nullptr}, {"WRITE_CF2", nullptr},
    {"DELETE_CF", nullptr}, {"SETPID", nullptr}, {"SETPIDMAN", nullptr}, {"GETPIDMAN", nullptr},
    {"PID_IND", nullptr}, {"PID_IND_AUTO", nullptr}, {"PID_ISA_AUTO", nullptr}, {"PID_ISA", nullptr},
    {"SAVERCPBYSTR", nullptr}, {"SAVERCPBYINDEX", nullptr}, {"SAVERCPBYSTR2", nullptr},
    {"LOADRCPBYSTR", nullptr}, {"LOADRCPBYINDEX", nullptr}, {"LOADRCPBYSTR2", nullptr},
    {"RENAME_CF", nullptr}, {"OPENCOMMREG", nullptr}, {"OPENCOMM", nullptr}, {"CLOSECOMM", nullptr},
    {"SENDCOMM", nullptr}, {"RCVCOMM", nullptr}, {"CHANGESCREEN", nullptr}, {"FORCESCREEN", nullptr},
    {"SCALEINT", nullptr}, {"SCALEREAL", nullptr}, {"SETCLK", nullptr}, {"BITCLEAR", nullptr},
    {"BITSET", nullptr}, {"BITTEST", nullptr}, {"ALARM", nullptr}, {"MODBUSDOREQUEST", nullptr},
    {"MODBUSMAPSLAVE", nullptr}, {"MODBUSMAPEXTEND", nullptr}, {"OLDUSERSMASTER", nullptr},
    {"KEYPRESS", nullptr}, {"NETPUTHB", nullptr}, {"NETGETHB", nullptr}, {"NETGETWORD", nullptr},
    {"NETPUTWORD", nullptr}, {"NETPUTWORDEX", nullptr}, {"NETGETREMOTEI", nullptr}, {"NETPUTLOCALQ", nullptr},
    {"NETGETREMOTEAI", nullptr}, {"NETPUTLOCALAQ", nullptr}, {"GPRSCONNECT", nullptr},
    {"GPRSCONNECTS", nullptr}, {"MODEMSENDINIT", nullptr}, {"MODEMAUTODIAL", nullptr},
    {"MODEMAUTOANSWER", nullptr}, {"DAYSOFMONTH", nullptr}, {"DAYSOFWEEK", nullptr},
    {"MONTHSOFYEAR", nullptr}, {"STARTENDYEAR", nullptr}, {"TIMEOFDAY", nullptr}, {"FILL", nullptr},
    {"MULTIROT", nullptr}, {"MULTISHIFT", nullptr}, {"MVB", nullptr}, {"ASCIITODINT", ASCIITODINT},
    {"ASCIITOINT", ASCIITOINT}, {"ASCIITOREAL", ASCIITOREAL}, {"CMPSTRINGCONST", CMPSTRINGCONST}, {"CMPSTRINGVAR", CMPSTRINGVAR},
    {"DINTTOASCII", DINTTOASCII}, {"INTTOASCII", INTTOASCII}, {"REALTOASCII", REALTOASCII}, {"SETSTRING", SETSTRING},
    {"STRINGLEN", STRINGLEN}, {"STRINGLENA", STRINGLENA}, {"DEGTORAD", DEGTORAD}, {"RADTODEG", RADTODEG},
    {"TOF100MS", nullptr}, {"TOF100MS32", nullptr}, {"TOF10MS", nullptr}, {"TOF10MS32", nullptr},
    {"TOF1MS", nullptr}, {"TOF1MS32", nullptr}, {"TOF1S", nullptr}, {"TOF1S32", nullptr},
    {"TON100MS", nullptr}, {"TON100MS32", nullptr}, {"TON10MS", nullptr}, {"TON10MS32", nullptr},
    {"TON1MS", nullptr}, {"TON1MS32", nullptr}, {"TON1S", nullptr}, {"TON1S32", nullptr},
    {"TONR100MS", nullptr}, {"TONR100MS32", nullptr}, {"TONR10MS", nullptr}, {"TONR10MS32", nullptr},
    {"TONR1MS", nullptr}, {"TONR1MS32", nullptr}, {"TONR1S", nullptr}, {"TONR1S32", nullptr},
    {"SETPID_R", nullptr}, {"PID_IND_R", nullptr}, {"SETPIDMAN_R", nullptr}, {"PID_IND_AUTO_R", nullptr},
    {"PID_ISA_R", nullptr}, {"PID_ISA_AUTO_R", nullptr}, {"SETCANID", nullptr}, {"TEXTTABLE", nullptr},
    {"STRINGCONCAT", STRINGCONCAT}, {"CHARASCIICODE", CHARASCIICODE}, {"DELETECHARS", DELETECHARS}, {"INSERTCHARS", INSERTCHARS},
    {"ASCIITOHEX", ASCIITOHEX}, {"HEXTOASCII", HEXTOASCII}, {"CRC16", CRC16}, {"STRINGFIND", STRINGFIND},
    {"STRINGREPLACE", STRINGREPLACE}, {"STRINGLEFT", STRINGLEFT}, {"STRINGMID", STRINGMID}, {"STRINGRIGHT", STRINGRIGHT},
    {"SUNPOS", nullptr}, {"ABS", nullptr}, {"SHL", nullptr}, {"SHR", nullptr}, {"ROL", nullptr},
    {"ROR", nullptr}, {"NOT_MASK", nullptr}, {"AND_MASK", nullptr}, {"OR_MASK", nullptr},
    {"XOR_MASK", nullptr}, {"SEL", nullptr}, {"MOD", nullptr}, {"SQRT", nullptr}, {"CTU", nullptr},
    {"CTD", nullptr},
    {nullptr, nullptr},
};

// The walk visits the rows that have a handler, in order, and stops at the end row; a row whose
// block is not built yet is passed over.
int T5Blocks_GetFirstID(uint32_t* id)
{
    *id = 0;
    return 1;
}

int T5Blocks_GetNextID(uint32_t* id)
{
    while (++*id < T5PFB_ROWS) {
        if (PFB[*id].handler)
            return 1;
    }
    return 0;
}

const char* T5Blocks_GetName(uint32_t id) { return id <= T5PFB_ROWS ? PFB[id].name : nullptr; }

T5BlockHandler T5Blocks_GetProc(uint32_t id) { return id <= T5PFB_ROWS ? PFB[id].handler : nullptr; }
