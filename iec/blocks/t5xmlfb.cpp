// The text-buffer blocks, the XML blocks and the operator panel's menu blocks. A menu is an XML tree of "MNU" elements:
// the contents is the label, the attribute "ID" is "M" for a menu or the item's number.
#include "iec/blocks/t5xmlfb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iec/blocks/t5fbargs.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/blocks/t5xml.h"
#include "iec/blocks/t5xs.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/comm/t5socket.h"
#include "iec/vm/t5heap.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmcnv.h"
#include "iec/vm/t5vmmap.h"

using t5fb::Pins;

namespace {

// Room for a number's text: ValueText converts into it, and ReadValue reads into it for non-STRING
// types.
constexpr uint32_t VALUE_AREA = 128;
// Fixed tag-name buffer for XmlCheckTagName; a name that does not fit there is not compared in
// full.
constexpr uint32_t NAME_AREA = 256;

// Copies the STRING at argument word k, stopping at its length or at the first NUL, whichever
// comes first; a word that names no string gives an empty text.
std::string In(const Pins& p, unsigned k)
{
    const T5VMString* s = T5_String(p.db(), p.Word(k));
    return s ? std::string(s->text, strnlen(s->text, s->len)) : std::string();
}

// A word that names no string is ignored, so the block leaves that output untouched.
void SetStr(const Pins& p, unsigned k, const char* text)
{
    T5VMString* s = T5_String(p.db(), p.Word(k));
    if (s)
        T5VMStr_AscForce(s, text, static_cast<uint32_t>(std::strlen(text)));
}

// Gives 0 when there is no string, which the callers use as an empty capacity.
uint32_t MaxLen(const Pins& p, unsigned k)
{
    const T5VMString* s = T5_String(p.db(), p.Word(k));
    return s ? s->max : 0;
}

// Handles travel through DINT pins bit for bit: a handle of 0x80000001 shows as a negative DINT
// and comes back unchanged, so callers must not check its sign.
uint32_t H(const Pins& p, unsigned k) { return static_cast<uint32_t>(p.Dint(k)); }
void SetH(const Pins& p, unsigned k, uint32_t h) { p.ForceDint(k, static_cast<int32_t>(h)); }

// The text of a polymorphic value operand: a STRING's characters, any other type converted.
std::string ValueText(const Pins& p, unsigned typeWord, unsigned k)
{
    // The type word tells how to read operand k: STRING is copied as it is, and any other type is
    // turned into text by T5VMCnv_NumToSZ.
    const uint16_t type = p.Word(typeWord);
    if (type == T5C_STRING)
        return In(p, k);
    char buf[VALUE_AREA] = {};
    T5VMCnv_NumToSZ(p.db(), type, p.Word(k), buf);
    return buf;
}

// A routine's text into a polymorphic output: a STRING takes at most its maximum length minus
// one characters and is emptied on failure; any other type is converted on success only.
template <class Read>
void ReadValue(const Pins& p, unsigned typeWord, unsigned k, unsigned ok, Read read)
{
    // For a STRING output the buffer has at least one byte, so c_str is valid even when the
    // maximum is 0. The routine is told the maximum itself as its size. A non-STRING output keeps
    // its old value when the read fails.
    const uint16_t type = p.Word(typeWord);
    if (type == T5C_STRING) {
        std::string buf(std::max<uint32_t>(MaxLen(p, k), 1), '\0');
        const int r = read(buf.data(), MaxLen(p, k));
        SetStr(p, k, r ? buf.c_str() : "");
        p.ForceBool(ok, r != 0);
        return;
    }
    char buf[VALUE_AREA] = {};
    const int r = read(buf, VALUE_AREA);
    if (r)
        T5VMCnv_SZToNum(p.db(), type, p.Word(k), buf);
    p.ForceBool(ok, r != 0);
}

// --- text buffers ---

constexpr uint32_t SOCKET_PIECE = 255;
// A socket count is 16 bits wide: a longer text is not sent at all rather than cut.
constexpr uint32_t SEND_LIMIT = 65535;
// Bytes one TXBRCVTCP call takes at most, so a peer that keeps sending cannot hold the cycle.
constexpr uint32_t RECEIVE_LIMIT = 65535;

// The heap is where buffers live; without it, routines such as TxbReadFile return before doing
// anything.
bool Heap(const Pins& p) { return T5VM_GetHeap(p.db()) != nullptr; }

// A USINT array pin and its literal count, bounded by the storage.
uint8_t* Bytes(const Pins& p, unsigned k, uint32_t* n)
{
    *n = 0;
    // Word k names the array and word k+1 its count. n is cleared first, so a null array comes
    // with a count of 0.
    return static_cast<uint8_t*>(t5fb::Array(p.db(), T5C_USINT, p.Word(k), p.Word(k + 1), n));
}

// The STRING output takes what a routine copied; it keeps its characters when nothing was.
template <class Read>
void ReadString(const Pins& p, unsigned k, Read read)
{
    // The buffer is seeded with the current characters, so a routine that writes nothing leaves
    // them in place. Its size is max+1, so up to max characters fit before the NUL. For example,
    // max 10 and "abc" give an 11-byte buffer that starts "abc".
    T5VMString* s = T5_String(p.db(), p.Word(k));
    if (!s)
        return;
    std::string buf(s->text, strnlen(s->text, s->len));
    buf.resize(static_cast<size_t>(s->max) + 1, '\0');
    read(buf.data(), static_cast<uint32_t>(s->max) + 1);
    T5VMStr_AscForce(s, buf.c_str(), static_cast<uint32_t>(strnlen(buf.c_str(), s->max)));
}

void TxbManager(const Pins& p)
{
    // Output 0 tells whether a heap exists, and output 1 tells how many buffers T5XS_Alloc has
    // counted.
    p.ForceBool(0, Heap(p));
    p.ForceDint(1, static_cast<int32_t>(T5_Status(p.db())->txbCount));
}
void TxbLastError(const Pins& p) { p.ForceDint(0, static_cast<int32_t>(T5_Status(p.db())->txbLastError)); }
// Starts a buffer with a 32-byte text block and no text.
void TxbNew(const Pins& p) { SetH(p, 0, T5XS_Alloc(p.db(), 32, nullptr)); }
// A size of 1 is enough because T5XS_Alloc raises it to the text's length plus one.
void TxbNewString(const Pins& p) { SetH(p, 1, T5XS_Alloc(p.db(), 1, In(p, 0).c_str())); }

void TxbReadFile(const Pins& p)
{
    // The handle output is cleared first, so every early return leaves 0.
    SetH(p, 1, 0);
    if (!Heap(p))
        return;
    const std::string name = In(p, 0);
    // A name the tool transfer does not read out gives what a missing file gives.
    const uint32_t size = T5FT_Refuses(name.c_str(), false) ? 0 : T5File_GetSize(name.c_str());
    // Both 0 and UINT32_MAX are refused; UINT32_MAX would also wrap size+1 to 0.
    if (size == 0 || size == UINT32_MAX) {
        T5_Status(p.db())->txbLastError = T5XSERR_READFILE;
        return;
    }
    // One byte more than the file is needed because T5XS_SetFile reads at most the block size
    // minus one. A 100-byte file gets a 101-byte block and is read whole with its NUL.
    const uint32_t xs = T5XS_Alloc(p.db(), size + 1, nullptr);
    if (!xs)
        return;
    T5XS_SetFile(p.db(), xs, name.c_str());
    SetH(p, 1, xs);
}

void TxbFree(const Pins& p) { p.ForceBool(1, T5XS_Free(p.db(), H(p, 0))); }
void TxbClear(const Pins& p) { p.ForceBool(1, T5XS_Set(p.db(), H(p, 0), "", 0)); }

void TxbSetString(const Pins& p)
{
    const std::string s = In(p, 1);
    p.ForceBool(2, T5XS_Set(p.db(), H(p, 0), s.data(), static_cast<uint32_t>(s.size())));
}

void TxbSetData(const Pins& p)
{
    uint32_t n;
    const uint8_t* a = Bytes(p, 1, &n);
    // A missing array stores an empty text of length 0, so the buffer is emptied rather than left
    // as it was.
    p.ForceBool(3, T5XS_Set(p.db(), H(p, 0), a ? a : reinterpret_cast<const uint8_t*>(""), a ? n : 0));
}

void TxbCopy(const Pins& p) { p.ForceBool(2, T5XS_Copy(p.db(), H(p, 0), H(p, 1))); }
// Pin 0 is the value's type, 1 the handle, 2 the value and 3 the result.
void TxbAppend(const Pins& p) { p.ForceBool(3, T5XS_Append(p.db(), H(p, 1), ValueText(p, 0, 2).c_str())); }

void TxbAppendLine(const Pins& p)
{
    // Because of the short-circuit, the newline is only tried once the text has gone in.
    const int ok = T5XS_Append(p.db(), H(p, 0), In(p, 1).c_str()) && T5XS_Append(p.db(), H(p, 0), "\n");
    p.ForceBool(2, ok);
}

void TxbAppendEol(const Pins& p) { p.ForceBool(1, T5XS_Append(p.db(), H(p, 0), "\n")); }
void TxbAppendTxb(const Pins& p) { p.ForceBool(2, T5XS_AppendXS(p.db(), H(p, 0), H(p, 1))); }

void TxbGetString(const Pins& p)
{
    // Get writes nothing for a handle that is no buffer, so ReadString keeps the string's old
    // characters in that case.
    ReadString(p, 1, [&](char* buf, uint32_t size) { T5XS_Get(p.db(), H(p, 0), buf, size); });
}

void TxbGetData(const Pins& p)
{
    uint32_t n;
    // Get copies at most n-1 bytes and puts the NUL in the array's last byte. Success is read from
    // the error word, which Get sets to OK and a bad handle sets to T5XSERR_HANDLE.
    auto* a = reinterpret_cast<char*>(Bytes(p, 1, &n));
    if (a)
        T5XS_Get(p.db(), H(p, 0), a, n);
    p.ForceBool(3, a && T5_Status(p.db())->txbLastError == T5XSERR_OK);
}

void TxbGetLine(const Pins& p)
{
    int r = 0;
    // GetLine gives 0 once the read position is at the text's end, so output 2 goes false there. A
    // line longer than the string arrives in pieces over several calls.
    ReadString(p, 1, [&](char* buf, uint32_t size) { r = T5XS_GetLine(p.db(), H(p, 0), buf, size); });
    p.ForceBool(2, r != 0);
}

void TxbGetLength(const Pins& p) { p.ForceDint(1, static_cast<int32_t>(T5XS_GetLength(p.db(), H(p, 0)))); }
void TxbRewind(const Pins& p) { p.ForceBool(1, T5XS_Rewind(p.db(), H(p, 0))); }

void TxbWriteFile(const Pins& p)
{
    p.ForceBool(2, false);
    p.ForceBool(2, T5XS_SaveToFile(p.db(), H(p, 0), In(p, 1).c_str()));
}

// The socket only when the application opened it.
bool OwnSocket(const Pins& p, int32_t sock) { return sock != -1 && T5VMRsc_FindSocket(p.db(), sock) != nullptr; }

void TxbSendTcp(const Pins& p)
{
    // Pin 0 is the socket, 1 the buffer and 2 the count sent. If there is no heap or the socket is
    // not the application's, output 2 is not touched.
    T5Heap* heap = T5VM_GetHeap(p.db());
    const int32_t sock = p.Dint(0);
    if (!heap || !OwnSocket(p, sock))
        return;
    uint32_t size = 0;
    // The text block is locked directly, so the text is sent without being copied.
    const uint32_t th = T5XS_GetTextHandle(p.db(), H(p, 1), &size);
    const char* t = th ? static_cast<const char*>(T5Heap_Lock(heap, th)) : nullptr;
    if (!t)
        return;
    // The length stops at the first NUL, and at the latest at the block's size.
    const uint32_t len = static_cast<uint32_t>(strnlen(t, size));
    int fail = 0;
    // A text above SEND_LIMIT sends nothing and reports 0.
    const uint32_t sent = len > SEND_LIMIT ? 0 : T5Socket_Send(sock, len, t, &fail);
    T5Heap_Unlock(heap, th);
    p.ForceDint(2, static_cast<int32_t>(sent));
}

void TxbRcvTcp(const Pins& p)
{
    // The buffer is emptied first. A bad handle or a foreign socket ends the block before any byte
    // is read.
    const int32_t sock = p.Dint(0);
    if (!OwnSocket(p, sock) || !T5XS_Set(p.db(), H(p, 1), "", 0))
        return;
    // Each piece is taken from the socket only once it is stored: what the heap has no room for
    // stays there for a later call (the error word tells the lack of room).
    for (uint32_t total = 0; total < RECEIVE_LIMIT;) {
        // One extra byte holds the NUL that T5XS_Append needs.
        char piece[SOCKET_PIECE + 1];
        int fail = 0;
        // A peek leaves the bytes in the socket, so a failed append loses nothing.
        const uint32_t n = T5Socket_Peek(sock, SOCKET_PIECE, piece, &fail);
        if (n == 0 || fail)
            break;
        piece[std::min(n, SOCKET_PIECE)] = 0;
        if (!T5XS_Append(p.db(), H(p, 1), piece))
            break;
        T5Socket_Receive(sock, n, piece, &fail);
        // Output 2 is not reset here; each stored piece adds its count to it. For example, 600
        // waiting bytes arrive as 255, 255 and 90, and the next peek returning 0 ends the loop.
        p.ForceDint(2, p.Dint(2) + static_cast<int32_t>(n));
        total += n;
    }
}

void TxbAnsiToUtf8(const Pins& p) { p.ForceBool(1, T5XS_AnsiToUtf8(p.db(), H(p, 0))); }
void TxbUtf8ToAnsi(const Pins& p) { p.ForceBool(1, T5XS_Utf8ToAnsi(p.db(), H(p, 0))); }

// --- XML ---

void XmlManager(const Pins& p)
{
    p.ForceBool(0, T5VM_GetHeap(p.db()) != nullptr);
    p.ForceDint(1, static_cast<int32_t>(T5_Status(p.db())->xmlCount));
    p.ForceDint(2, static_cast<int32_t>(T5_Status(p.db())->xmlCount));
}
void XmlLastError(const Pins& p) { p.ForceDint(0, static_cast<int32_t>(T5_Status(p.db())->xmlLastError)); }
// Pin 0 is the root tag's name and pin 1 receives the new document's handle.
void XmlNewDoc(const Pins& p) { SetH(p, 1, T5XML_Alloc(p.db(), In(p, 0).c_str())); }
void XmlAddChild(const Pins& p) { SetH(p, 2, T5XML_AddChild(p.db(), H(p, 0), In(p, 1).c_str())); }
void XmlFreeDoc(const Pins& p) { p.ForceBool(1, T5XML_Free(p.db(), H(p, 0))); }
void XmlGetParent(const Pins& p) { SetH(p, 1, T5XML_GetParent(p.db(), H(p, 0))); }
void XmlFirstChild(const Pins& p) { SetH(p, 2, T5XML_FirstChild(p.db(), H(p, 0), In(p, 1).c_str())); }
void XmlNextChild(const Pins& p) { SetH(p, 3, T5XML_NextChild(p.db(), H(p, 0), H(p, 1), In(p, 2).c_str())); }

void XmlGetTagName(const Pins& p)
{
    // MaxLen+1 bytes let a name of the string's full maximum length fit along with its NUL. The
    // output is emptied when the read fails.
    std::string buf(MaxLen(p, 1) + 1, '\0');
    const int r = T5XML_GetTagName(p.db(), H(p, 0), buf.data(), MaxLen(p, 1) + 1);
    SetStr(p, 1, r ? buf.c_str() : "");
}

void XmlCheckTagName(const Pins& p)
{
    // If the name cannot be read, the result is false without any comparison.
    char buf[NAME_AREA] = {};
    const int r = T5XML_GetTagName(p.db(), H(p, 0), buf, NAME_AREA);
    p.ForceBool(2, r && T5VMStr_ICmp(buf, In(p, 1).c_str()) == 0);
}

void XmlGetTagAttrib(const Pins& p)
{
    // The attribute name is copied once, before the lambda runs. Pin 0 is the type, 1 the node, 3
    // the value and 4 the result.
    const std::string name = In(p, 2);
    ReadValue(p, 0, 3, 4, [&](char* buf, uint32_t size) {
        return T5XML_GetTagAttrib(p.db(), H(p, 1), name.c_str(), buf, size);
    });
}

void XmlSetTagAttrib(const Pins& p)
{
    p.ForceBool(4, T5XML_SetTagAttrib(p.db(), H(p, 1), In(p, 2).c_str(), ValueText(p, 0, 3).c_str()));
}

void XmlGetTagCont(const Pins& p)
{
    // Pin 0 is the type, 1 the node, 2 the value and 3 the result, following ReadValue's rules.
    ReadValue(p, 0, 2, 3, [&](char* buf, uint32_t size) { return T5XML_GetTagContents(p.db(), H(p, 1), buf, size); });
}

void XmlSetTagCont(const Pins& p)
{
    p.ForceBool(3, T5XML_SetTagContents(p.db(), H(p, 1), ValueText(p, 0, 2).c_str()));
}

// The node's contents come back as the handle of a text buffer.
void XmlGetTagContT(const Pins& p) { SetH(p, 1, T5XML_GetTagContentsXS(p.db(), H(p, 0))); }
void XmlSetTagContT(const Pins& p) { p.ForceBool(2, T5XML_SetTagContentsXS(p.db(), H(p, 0), H(p, 1))); }
void XmlParseDocTxb(const Pins& p) { SetH(p, 1, T5XML_ParseXS(p.db(), H(p, 0))); }
void XmlParseDocFile(const Pins& p) { SetH(p, 1, T5XML_ParseFile(p.db(), In(p, 0).c_str())); }
void XmlWriteDocTxb(const Pins& p) { p.ForceBool(2, T5XML_WriteToXS(p.db(), H(p, 0), H(p, 1))); }
void XmlWriteDocFile(const Pins& p) { p.ForceBool(2, T5XML_WriteToFile(p.db(), H(p, 0), In(p, 1).c_str())); }

void XmlGetSybValue(const Pins& p)
{
    // The output is emptied first, so an unknown or COMPLEX symbol gives an empty text.
    SetStr(p, 2, "");
    uint16_t type = 0;
    // T5VmSyb_ParseSingle resolves the symbol text on pin 0 to the variable's storage and its
    // type.
    const void* v = T5VmSyb_ParseSingle(p.db(), In(p, 0).c_str(), &type);
    if (!v || type == T5C_COMPLEX)
        return;
    if (type == T5C_STRING) {
        const auto* s = static_cast<const T5VMString*>(v);
        T5VMString* out = T5_String(p.db(), p.Word(2));
        if (out)
            T5VMStr_AscForce(out, s->text, strnlen(s->text, s->len));
        return;
    }
    char buf[VALUE_AREA] = {};
    // The NumToSZPtr variant converts straight from the variable's storage rather than from a pin.
    T5VMCnv_NumToSZPtr(v, type, buf);
    SetStr(p, 2, buf);
}

// The variable is written as every controller block writes: its lock is not consulted.
void XmlSetSybValue(const Pins& p)
{
    // Output 3 starts at 1 and becomes 0 only when the symbol is unknown or COMPLEX. The
    // conversion's own result does not change it.
    p.ForceDint(3, 1);
    uint16_t type = 0;
    void* v = T5VmSyb_ParseSingle(p.db(), In(p, 0).c_str(), &type);
    if (!v || type == T5C_COMPLEX) {
        p.ForceDint(3, 0);
        return;
    }
    const std::string value = In(p, 1);
    if (type == T5C_STRING)
        T5VMStr_AscForce(static_cast<T5VMString*>(v), value.data(), static_cast<uint32_t>(value.size()));
    else
        T5VMCnv_SZToNumPtr(v, type, value.c_str());
}

// --- menus ---

const char MENU_TAG[] = "MNU";
const char MENU_ID[] = "ID";

// A null node, such as one from a failed allocation, is left unlabelled. The label goes into the
// contents and the kind into the ID attribute.
void Label(T5VmDb* db, uint32_t node, const std::string& label, const char* id)
{
    if (!node)
        return;
    T5XML_SetTagContents(db, node, label.c_str());
    T5XML_SetTagAttrib(db, node, MENU_ID, id);
}

// A parent of 0 starts a new menu document; otherwise the menu becomes a child of that parent.
// Either way it is marked "M".
void HmiNewMenu(const Pins& p)
{
    const uint32_t parent = H(p, 0);
    const uint32_t node = parent ? T5XML_AddChild(p.db(), parent, MENU_TAG) : T5XML_Alloc(p.db(), MENU_TAG);
    Label(p.db(), node, In(p, 1), "M");
    SetH(p, 2, node);
}

// The item number on pin 2 is written in decimal: 7 gives "7". Twelve bytes hold "-2147483648" and
// its NUL.
void HmiNewMenuItem(const Pins& p)
{
    const uint32_t node = T5XML_AddChild(p.db(), H(p, 0), MENU_TAG);
    char id[12];
    std::snprintf(id, sizeof id, "%ld", static_cast<long>(p.Dint(2)));
    Label(p.db(), node, In(p, 1), id);
    SetH(p, 3, node);
}

// Only the contents change, so the ID attribute (menu or item number) stays as it was.
void HmiRenameMenu(const Pins& p) { p.ForceBool(2, T5XML_SetTagContents(p.db(), H(p, 0), In(p, 1).c_str())); }
void HmiDelMenu(const Pins& p) { p.ForceBool(1, T5XML_Free(p.db(), H(p, 0))); }

// MENU_ENTRIES limits how many children one level shows, MENU_TEXT sizes the title and label line,
// and LABEL_AREA sizes each label and ID read.
constexpr uint32_t MENU_ENTRIES = 32, MENU_TEXT = 256, LABEL_AREA = 128;

// Kept as the instance's 660 bytes in this order; handles and counts little-endian.
struct MenuInstance {
    uint8_t previous[4];  // previous, next, enter, back at the last call
    // The handle of the menu being shown.
    uint8_t current[4];
    // The root pin's value when current was last reset, used to notice a change of root.
    uint8_t rootSeen[4];
    // Handles of the shown menu's children, in document order.
    uint8_t entries[MENU_ENTRIES][4];
    uint8_t count[4];
    // The 0-based index of the selected entry.
    uint8_t selection[4];
    char title[MENU_TEXT];
    // The children's labels joined with '|'.
    char labels[MENU_TEXT];
};
static_assert(sizeof(MenuInstance) == 660);

// Handles and counts are read and written little-endian.
uint32_t Rd(const uint8_t* p) { return GetLe32(p); }
void Wr(uint8_t* p, uint32_t v) { PutLe32(p, v); }

// If the contents cannot be read, the title keeps its previous text. The selection goes back to
// the first entry.
void Rebuild(T5VmDb* db, MenuInstance* m)
{
    const uint32_t menu = Rd(m->current);
    char label[MENU_TEXT];
    if (T5XML_GetTagContents(db, menu, label, MENU_TEXT))
        std::memcpy(m->title, label, MENU_TEXT);
    m->labels[0] = 0;
    Wr(m->count, 0);
    Wr(m->selection, 0);
    uint32_t n = 0;
    // Children after the 32nd are not listed.
    for (uint32_t c = T5XML_FirstChild(db, menu, ""); c && n < MENU_ENTRIES; c = T5XML_NextChild(db, menu, c, "")) {
        Wr(m->entries[n++], c);
        char text[LABEL_AREA];
        T5XML_GetTagContents(db, c, text, LABEL_AREA);
        // The existing line is measured only up to MENU_TEXT-1, so a line with no NUL still gives
        // a bounded length.
        size_t used = strnlen(m->labels, MENU_TEXT - 1);
        if (used && used < MENU_TEXT - 1)
            m->labels[used++] = '|', m->labels[used] = 0;
        // A label that does not fit whole is left out, though its '|' is already written. For
        // example, 250 bytes used plus "Settings" gives 258, which is more than 255, so "Settings"
        // is skipped.
        if (used + std::strlen(text) <= MENU_TEXT - 1)
            std::strcpy(m->labels + used, text);
    }
    Wr(m->count, n);
}

// A missing ID attribute gives an empty text, which counts as neither a menu nor a numbered item.
std::string EntryId(T5VmDb* db, uint32_t entry)
{
    char id[LABEL_AREA];
    return T5XML_GetTagAttrib(db, entry, MENU_ID, id, sizeof id) ? id : "";
}

void HmiMenu(const Pins& p, MenuInstance* m)
{
    T5VmDb* db = p.db();
    // The inputs are previous, next, enter and back; pin 4 is the root, and outputs 5 to 8 are the
    // chosen item, the 1-based selection, the title and the labels.
    const bool in[4] = {p.Bool(0) != 0, p.Bool(1) != 0, p.Bool(2) != 0, p.Bool(3) != 0};
    // Each input acts only on its rising edge, compared with the value stored at the last call.
    auto rising = [&](int k) { return in[k] && !m->previous[k]; };
    // Cleared on every call, so a chosen item's number shows for one call only.
    p.ForceDint(5, 0);
    const uint32_t root = H(p, 4);
    // The count and selection come from stored bytes and are clamped so that entries is never
    // indexed past its end.
    const uint32_t count = std::min(Rd(m->count), MENU_ENTRIES);
    const uint32_t sel = count ? std::min(Rd(m->selection), count - 1) : 0;
    bool navigate = false;
    // The first call (current is 0) and any change of root both return to the root and relist it.
    if (Rd(m->current) == 0 || Rd(m->rootSeen) != root) {
        Wr(m->current, root);
        Wr(m->rootSeen, root);
        Rebuild(db, m);
    } else if (rising(2) && count) {
        const uint32_t entry = Rd(m->entries[sel]);
        if (EntryId(db, entry) == "M") {
            Wr(m->current, entry);
            Rebuild(db, m);
        } else {
            navigate = true;
        }
    } else if (!rising(2) && rising(3) && Rd(m->current) != Rd(m->rootSeen)) {
        if (const uint32_t up = T5XML_GetParent(db, Rd(m->current))) {
            Wr(m->current, up);
            Rebuild(db, m);
        } else {
            navigate = true;
        }
    } else {
        navigate = true;
    }
    // Selection wraps around: with 3 entries, previous from 0 gives 2 and next from 2 gives 0.
    if (navigate && count) {
        if (rising(0)) {
            Wr(m->selection, sel == 0 ? count - 1 : sel - 1);
        } else if (rising(1)) {
            Wr(m->selection, sel + 1 >= count ? 0 : sel + 1);
        } else if (rising(2)) {
            // The item number is parsed in decimal; an ID with no leading digits gives 0.
            const std::string id = EntryId(db, Rd(m->entries[sel]));
            if (!id.empty() && id != "M")
                p.ForceDint(5, static_cast<int32_t>(std::strtol(id.c_str(), nullptr, 10)));
        }
    }
    // The inputs are stored only after all handling, so an edge counts once.
    for (int k = 0; k < 4; ++k)
        m->previous[k] = in[k] ? 1 : 0;
    p.ForceDint(6, static_cast<int32_t>(Rd(m->selection) + 1));
    // Both texts are NUL-terminated before output, even when the stored bytes hold no NUL.
    m->title[MENU_TEXT - 1] = m->labels[MENU_TEXT - 1] = 0;
    SetStr(p, 7, m->title);
    SetStr(p, 8, m->labels);
}

// Only the execute command runs the block, and only with a database and arguments. Every other
// command is answered by t5fb::Protocol with an instance size of 0.
template <void (*Run)(const Pins&)>
int32_t Block(uint16_t command, T5VmDb* db, const uint16_t* args)
{
    if (command == T5FBCMD_EXECUTE) {
        if (db && args)
            Run(Pins(db, args, false));
        return 0;
    }
    return t5fb::Protocol(command, 0, 0, true);
}

}  // namespace

// Makes one exported entry point per block. The two void* parameters are not used by these blocks.
#define T5XML_BLOCK(name, run)                                                       \
    int32_t name(uint16_t command, T5VmDb* db, void*, void*, const uint16_t* args) \
    {                                                                                \
        return Block<run>(command, db, args);                                        \
    }

T5XML_BLOCK(TXBMANAGER, TxbManager)
T5XML_BLOCK(TXBLASTERROR, TxbLastError)
T5XML_BLOCK(TXBNEW, TxbNew)
T5XML_BLOCK(TXBNEWSTRING, TxbNewString)
T5XML_BLOCK(TXBREADFILE, TxbReadFile)
T5XML_BLOCK(TXBFREE, TxbFree)
T5XML_BLOCK(TXBCLEAR, TxbClear)
T5XML_BLOCK(TXBSETSTRING, TxbSetString)
T5XML_BLOCK(TXBSETDATA, TxbSetData)
T5XML_BLOCK(TXBCOPY, TxbCopy)
T5XML_BLOCK(TXBAPPEND, TxbAppend)
T5XML_BLOCK(TXBAPPENDLINE, TxbAppendLine)
T5XML_BLOCK(TXBAPPENDEOL, TxbAppendEol)
T5XML_BLOCK(TXBAPPENDTXB, TxbAppendTxb)
T5XML_BLOCK(TXBGETSTRING, TxbGetString)
T5XML_BLOCK(TXBGETDATA, TxbGetData)
T5XML_BLOCK(TXBGETLINE, TxbGetLine)
T5XML_BLOCK(TXBGETLENGTH, TxbGetLength)
T5XML_BLOCK(TXBREWIND, TxbRewind)
T5XML_BLOCK(TXBWRITEFILE, TxbWriteFile)
T5XML_BLOCK(TXBSENDTCP, TxbSendTcp)
T5XML_BLOCK(TXBRCVTCP, TxbRcvTcp)
T5XML_BLOCK(TXBANSITOUTF8, TxbAnsiToUtf8)
T5XML_BLOCK(TXBUTF8TOANSI, TxbUtf8ToAnsi)
T5XML_BLOCK(XMLMANAGER, XmlManager)
T5XML_BLOCK(XMLLASTERROR, XmlLastError)
T5XML_BLOCK(XMLNEWDOC, XmlNewDoc)
T5XML_BLOCK(XMLADDCHILD, XmlAddChild)
T5XML_BLOCK(XMLFREEDOC, XmlFreeDoc)
T5XML_BLOCK(XMLGETPARENT, XmlGetParent)
T5XML_BLOCK(XMLFIRSTCHILD, XmlFirstChild)
T5XML_BLOCK(XMLNEXTCHILD, XmlNextChild)
T5XML_BLOCK(XMLGETTAGNAME, XmlGetTagName)
T5XML_BLOCK(XMLCHECKTAGNAME, XmlCheckTagName)
T5XML_BLOCK(XMLGETTAGATTRIB, XmlGetTagAttrib)
T5XML_BLOCK(XMLSETTAGATTRIB, XmlSetTagAttrib)
T5XML_BLOCK(XMLGETTAGCONT, XmlGetTagCont)
T5XML_BLOCK(XMLSETTAGCONT, XmlSetTagCont)
T5XML_BLOCK(XMLGETTAGCONTT, XmlGetTagContT)
T5XML_BLOCK(XMLSETTAGCONTT, XmlSetTagContT)
T5XML_BLOCK(XMLPARSEDOCTXB, XmlParseDocTxb)
T5XML_BLOCK(XMLPARSEDOCFILE, XmlParseDocFile)
T5XML_BLOCK(XMLWRITEDOCTXB, XmlWriteDocTxb)
T5XML_BLOCK(XMLWRITEDOCFILE, XmlWriteDocFile)
T5XML_BLOCK(XMLGETSYBVALUE, XmlGetSybValue)
T5XML_BLOCK(XMLSETSYBVALUE, XmlSetSybValue)
T5XML_BLOCK(HMINEWMENU, HmiNewMenu)
T5XML_BLOCK(HMINEWMENUITEM, HmiNewMenuItem)
T5XML_BLOCK(HMIRENAMEMENU, HmiRenameMenu)
T5XML_BLOCK(HMIDELMENU, HmiDelMenu)

int32_t HMIMENU(uint16_t command, T5VmDb* db, void*, void* instanceData, const uint16_t* args)
{
    // HMIMENU also needs its instance data, since the menu's state persists there between calls.
    if (command == T5FBCMD_EXECUTE) {
        if (db && args && instanceData)
            HmiMenu(Pins(db, args, false), static_cast<MenuInstance*>(instanceData));
        return 0;
    }
    // Reports the 660-byte MenuInstance size, where the other blocks report 0.
    return t5fb::Protocol(command, 0, sizeof(MenuInstance), true);
}
