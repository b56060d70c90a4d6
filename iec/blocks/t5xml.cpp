/*
 * Keeps XML element trees in the VM's handle heap and gives an application routines to build,
 * walk, edit, parse and write them. Every node, attribute and string is its own heap block named
 * by a handle, and fields are read and written through accessors that lock a block only for one
 * access. The Parser reads a text buffer or a file one character at a time and builds nodes with
 * the same helpers the public routines use; on failure it frees the partial subtree. WriteTree
 * walks a tree without recursion into a Sink that measures, fills memory or writes a file. Most
 * public routines go through OnNode, which may compact the heap, refuses handles that are not
 * nodes, and records the outcome in the status record's XML error word.
 */
#include "iec/blocks/t5xml.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <string>

#include "iec/blocks/t5vmstr.h"
#include "iec/blocks/t5xs.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5heap.h"

// Node fields (byte offsets): magic, name string, contents string, first child, parent, next
// sibling, first attribute. Attribute: next attribute, name string, value string. String: u32
// capacity (its text's length + 1 when made), then the text and its NUL.
namespace {

// Seven 32-bit fields at 4-byte steps fill the 28 bytes of T5XML_NODE, the size NewNode allocates.
enum : uint32_t { N_MAGIC = 0, N_NAME = 4, N_CONTENTS = 8, N_CHILD = 12, N_PARENT = 16, N_NEXT = 20, N_ATTRIB = 24 };
// An attribute block holds three handles, so it is 12 bytes; attributes of one node form a singly
// linked list in the order they were added.
enum : uint32_t { A_NEXT = 0, A_NAME = 4, A_VALUE = 8, ATTRIB_SIZE = 12 };

// Needs a valid db; callers only reach it after a heap was found, which HeapOf gives only for a
// non-null db.
void SetError(T5VmDb* db, uint32_t e) { T5_Status(db)->xmlLastError = e; }

// A null db gives no heap, and the public routines then return 0 without touching the error word.
T5Heap* HeapOf(T5VmDb* db) { return db ? T5VM_GetHeap(db) : nullptr; }

T5Heap* Begin(T5VmDb* db)
{
    // Routines that start here compact the heap before they work; OnNode can skip this through its
    // compact flag.
    T5Heap* heap = HeapOf(db);
    if (heap)
        T5Heap_Compact(heap, 4);
    return heap;
}

// Every access locks its block only for itself, so no routine ever holds a block its callee
// locks again.
uint32_t Field(T5Heap* heap, uint32_t h, uint32_t off)
{
    auto* p = static_cast<uint8_t*>(T5Heap_Lock(heap, h));
    // A handle that cannot be locked reads as 0, which every walk treats as "no link", so a bad
    // handle ends a chain instead of being followed.
    if (!p)
        return 0;
    const uint32_t v = T5_Rd32(p + off);
    T5Heap_Unlock(heap, h);
    return v;
}

void SetField(T5Heap* heap, uint32_t h, uint32_t off, uint32_t v)
{
    // When the lock fails the write is dropped silently.
    if (auto* p = static_cast<uint8_t*>(T5Heap_Lock(heap, h))) {
        T5_Wr32(p + off, v);
        T5Heap_Unlock(heap, h);
    }
}

// Only a block made as a node counts: the magic alone can be written by an application into a
// text it owns.
bool IsNode(T5Heap* heap, uint32_t h)
{
    // The lock only succeeds for a block of the XML-node kind and size; the magic check then also
    // rejects a freed node, because DeleteOne clears the magic first.
    auto* p = static_cast<uint8_t*>(T5Heap_LockRecord(heap, h, T5HEAP_XMLNODE, T5XML_NODE));
    if (!p)
        return false;
    const bool node = T5_Rd32(p + N_MAGIC) == T5XML_MAGIC;
    T5Heap_Unlock(heap, h);
    return node;
}

// --- strings ---

// A string's capacity as stored, never beyond its block.
uint32_t Capacity(T5Heap* heap, uint32_t h, const uint8_t* p)
{
    const uint32_t block = T5Heap_GetSize(heap, h);
    // The stored value is clamped to the block minus its 4-byte header; for example, a 10-byte
    // block whose stored capacity reads 100 gives 6.
    return std::min(T5_Rd32(p), block > 4 ? block - 4 : 0);
}

uint32_t NewString(T5Heap* heap, const char* text, size_t len)
{
    // Keeps len + 5 (block size) and len + 1 (stored capacity) inside 32 bits.
    if (len > UINT32_MAX - 8)
        return 0;
    // Block layout is 4 bytes of capacity, the text, then a NUL: "abc" takes an 8-byte block with
    // capacity 4.
    const uint32_t h = T5Heap_Alloc(heap, static_cast<uint32_t>(len) + 5);
    auto* p = h ? static_cast<uint8_t*>(T5Heap_Lock(heap, h)) : nullptr;
    if (!p) {
        T5Heap_Free(heap, h);
        return 0;
    }
    T5_Wr32(p, static_cast<uint32_t>(len) + 1);
    std::memcpy(p + 4, text, len);
    p[4 + len] = 0;
    T5Heap_Unlock(heap, h);
    return h;
}

std::string Text(T5Heap* heap, uint32_t h)
{
    auto* p = h ? static_cast<const uint8_t*>(T5Heap_Lock(heap, h)) : nullptr;
    if (!p)
        return {};
    const char* t = reinterpret_cast<const char*>(p + 4);
    // strnlen is bounded by the capacity, so the read stops inside the block even if the text
    // lacks a NUL there.
    std::string s(t, strnlen(t, Capacity(heap, h, p)));
    T5Heap_Unlock(heap, h);
    return s;
}

// The text in place while it is shorter than the capacity, else in a new string; 0 (the old
// string freed) when there is no room.
uint32_t ReplaceString(T5Heap* heap, uint32_t h, const char* text, size_t len)
{
    if (h) {
        if (auto* p = static_cast<uint8_t*>(T5Heap_Lock(heap, h))) {
            // Strictly less because the NUL needs a byte: with capacity 4, "abc" is written in
            // place but "abcd" is not.
            if (len < Capacity(heap, h, p)) {
                std::memcpy(p + 4, text, len);
                p[4 + len] = 0;
                T5Heap_Unlock(heap, h);
                return h;
            }
            T5Heap_Unlock(heap, h);
        }
        // The old string is freed before the new one is allocated, so on failure the caller gets 0
        // and the old text is gone; callers store that 0 back into the field.
        T5Heap_Free(heap, h);
    }
    return NewString(heap, text, len);
}

void CopyOut(const std::string& s, char* buffer, uint32_t size)
{
    if (!buffer || size == 0)
        return;
    // At most size - 1 bytes plus a NUL: "hello" into a 4-byte buffer gives "hel".
    const size_t n = std::min<size_t>(s.size(), size - 1);
    std::memcpy(buffer, s.data(), n);
    buffer[n] = 0;
}

// Compares without case; a zero handle reads as the empty string.
bool SameName(T5Heap* heap, uint32_t str, const char* name) { return T5VMStr_ICmp(Text(heap, str).c_str(), name) == 0; }

// --- nodes ---

uint32_t NewNode(T5VmDb* db, T5Heap* heap, const char* tag)
{
    // The name string is made first and freed again if the node block cannot be had, so a failure
    // leaves nothing behind.
    const uint32_t name = NewString(heap, tag, std::strlen(tag));
    const uint32_t node = name ? T5Heap_Alloc(heap, T5XML_NODE, T5HEAP_XMLNODE) : 0;
    if (!node) {
        T5Heap_Free(heap, name);
        return 0;
    }
    SetField(heap, node, N_MAGIC, T5XML_MAGIC);
    SetField(heap, node, N_NAME, name);
    // xmlCount counts live nodes; Dropped lowers it when trees are freed.
    ++T5_Status(db)->xmlCount;
    return node;
}

uint32_t NewChild(T5VmDb* db, T5Heap* heap, uint32_t parent, const char* tag)
{
    const uint32_t node = NewNode(db, heap, tag);
    if (!node)
        return 0;
    // The new node goes at the end of the sibling chain, so children keep the order in which they
    // were added or parsed; adding costs a walk over the existing children.
    uint32_t last = Field(heap, parent, N_CHILD);
    if (!last) {
        SetField(heap, parent, N_CHILD, node);
    } else {
        for (uint32_t next; (next = Field(heap, last, N_NEXT)) != 0;)
            last = next;
        SetField(heap, last, N_NEXT, node);
    }
    SetField(heap, node, N_PARENT, parent);
    return node;
}

// Frees one node without children: its strings, attributes and itself.
void DeleteOne(T5Heap* heap, uint32_t n)
{
    // Only the node's own strings and attributes are freed; children and sibling links are left to
    // the caller, which must already have handled them.
    T5Heap_Free(heap, Field(heap, n, N_NAME));
    T5Heap_Free(heap, Field(heap, n, N_CONTENTS));
    for (uint32_t a = Field(heap, n, N_ATTRIB); a;) {
        const uint32_t next = Field(heap, a, A_NEXT);
        T5Heap_Free(heap, Field(heap, a, A_NAME));
        T5Heap_Free(heap, Field(heap, a, A_VALUE));
        T5Heap_Free(heap, a);
        a = next;
    }
    SetField(heap, n, N_MAGIC, 0);  // a stale handle is no node even before its slot is reused
    T5Heap_Free(heap, n);
}

// Unlinks n from its parent and frees it with its subtree, walking down by the child links and
// back up by the parent links, so an application's tree of any depth is freed without
// recursion. Returns the number of nodes freed.
uint32_t FreeTree(T5Heap* heap, uint32_t n)
{
    // Unlinking first: if n is the parent's first child the parent now points at n's next sibling,
    // otherwise the sibling before n is found and made to skip it.
    const uint32_t p = Field(heap, n, N_PARENT), s = Field(heap, n, N_NEXT);
    SetField(heap, n, N_NEXT, 0);
    if (p) {
        uint32_t c = Field(heap, p, N_CHILD);
        if (c == n) {
            SetField(heap, p, N_CHILD, s);
        } else {
            while (c && Field(heap, c, N_NEXT) != n)
                c = Field(heap, c, N_NEXT);
            if (c)
                SetField(heap, c, N_NEXT, s);
        }
    }
    uint32_t count = 0, cur = n;
    for (;;) {
        // Each step detaches the first child by moving its parent's child link to that child's
        // next sibling, so a node is only deleted once it has no children left. For n with
        // children a and b: n points at b, a is freed, then n points at nothing, b is freed, then
        // n, giving 3.
        const uint32_t child = Field(heap, cur, N_CHILD);
        if (child) {
            SetField(heap, cur, N_CHILD, Field(heap, child, N_NEXT));
            cur = child;
            continue;
        }
        // The parent is read before DeleteOne because the block's fields are gone after it is
        // freed; n itself never climbs, which keeps the walk inside the subtree.
        const uint32_t up = cur == n ? 0 : Field(heap, cur, N_PARENT);
        DeleteOne(heap, cur);
        ++count;
        if (cur == n || !up)
            return count;
        cur = up;
    }
}

void Dropped(T5VmDb* db, uint32_t count)
{
    T5VmStatus* st = T5_Status(db);
    // Never goes below zero, even if the count handed in is larger than the live count.
    st->xmlCount = st->xmlCount > count ? st->xmlCount - count : 0;
}

bool AppendText(T5Heap* heap, uint32_t node, const char* text, size_t len)
{
    const uint32_t old = Field(heap, node, N_CONTENTS);
    // A node without contents gets a new string; if that fails the field stays 0 and false is
    // returned.
    if (!old) {
        const uint32_t s = NewString(heap, text, len);
        SetField(heap, node, N_CONTENTS, s);
        return s != 0;
    }
    auto* p = static_cast<uint8_t*>(T5Heap_Lock(heap, old));
    if (!p)
        return false;
    const uint32_t cap = Capacity(heap, old, p);
    const size_t have = strnlen(reinterpret_cast<const char*>(p + 4), cap);
    // In place while the joined text still leaves room for the NUL: capacity 8 holding "hello"
    // takes "ab" (7 < 8) but not "abc".
    if (have + len < cap) {
        std::memcpy(p + 4 + have, text, len);
        p[4 + have + len] = 0;
        T5Heap_Unlock(heap, old);
        return true;
    }
    // Otherwise the old and new text are joined into a new string, and the old one is freed only
    // once the new one exists, so a failure keeps the old contents.
    std::string joined(reinterpret_cast<const char*>(p + 4), have);
    T5Heap_Unlock(heap, old);
    joined.append(text, len);
    const uint32_t s = NewString(heap, joined.data(), joined.size());
    if (!s)
        return false;
    T5Heap_Free(heap, old);
    SetField(heap, node, N_CONTENTS, s);
    return true;
}

bool SetAttrib(T5Heap* heap, uint32_t node, const char* name, const char* value)
{
    const size_t vlen = std::strlen(value);
    uint32_t last = 0;
    // An existing attribute whose name matches without case gets its value replaced; a failed
    // replace leaves it with no value string, which reads as empty.
    for (uint32_t a = Field(heap, node, N_ATTRIB); a; a = Field(heap, a, A_NEXT)) {
        if (SameName(heap, Field(heap, a, A_NAME), name)) {
            const uint32_t v = ReplaceString(heap, Field(heap, a, A_VALUE), value, vlen);
            SetField(heap, a, A_VALUE, v);
            return v != 0;
        }
        last = a;
    }
    // Block, name and value are made in turn, each only if the one before succeeded, and whatever
    // was made is freed on failure.
    const uint32_t a = T5Heap_Alloc(heap, ATTRIB_SIZE, T5HEAP_XMLATTRIB);
    const uint32_t n = a ? NewString(heap, name, std::strlen(name)) : 0;
    const uint32_t v = n ? NewString(heap, value, vlen) : 0;
    if (!v) {
        T5Heap_Free(heap, n);
        T5Heap_Free(heap, a);
        return false;
    }
    SetField(heap, a, A_NAME, n);
    SetField(heap, a, A_VALUE, v);
    // The new attribute is linked after the last one, or as the node's first when the list is
    // empty, so attributes are written back in their original order.
    SetField(heap, last ? last : node, last ? uint32_t{A_NEXT} : uint32_t{N_ATTRIB}, a);
    return true;
}

uint32_t SearchSibling(T5Heap* heap, uint32_t n, const char* tag)
{
    // A null or empty tag matches at once, returning the first node handed in.
    if (tag && *tag)
        while (n && !SameName(heap, Field(heap, n, N_NAME), tag))
            n = Field(heap, n, N_NEXT);
    return n;
}

// --- parser ---

class Parser {
public:
    Parser(T5VmDb* db, T5Heap* heap, const char* text, uint32_t size) : db_(db), heap_(heap), text_(text), end_(size)
    {
        // c_ always holds the current, not yet consumed character, so the constructor reads the
        // first one.
        Next();
    }
    Parser(T5VmDb* db, T5Heap* heap, T5FileHandle file) : db_(db), heap_(heap), file_(file) { Next(); }

    // The root element, or 0 with the error word's code.
    uint32_t Document(uint32_t* error)
    {
        // The top element has no parent, so it is made with NewNode rather than linked anywhere.
        uint32_t own = 0;
        const uint32_t root = Element(0, &own);
        *error = root ? T5XMLERR_OK : abort_ ? abort_ : own ? own : T5XMLERR_SYNTAX;
        return root;
    }

private:
    static bool Blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // The next character; 0 at the end of the input, on a read error and past the size bound.
    void Next()
    {
        // read_ counts characters taken; at T5XML_MAXTEXT every further read is end of input and
        // abort_ turns the failure into T5XMLERR_ROOM.
        if (read_ >= T5XML_MAXTEXT) {
            if (!abort_)
                abort_ = T5XMLERR_ROOM;
            c_ = 0;
            return;
        }
        if (file_) {
            uint8_t b;
            // A short read counts as the end, and so does a NUL byte in either input.
            c_ = T5File_Fread(file_, 1, 1, &b) == 1 ? b : 0;
        } else {
            c_ = pos_ < end_ ? static_cast<uint8_t>(text_[pos_]) : 0;
            // pos_ does not move past a NUL, so the end keeps reading as 0.
            if (c_)
                ++pos_;
        }
        if (c_)
            ++read_;
    }

    void SkipBlanks()
    {
        while (Blank(c_))
            Next();
    }

    // At an ampersand: the character the entity stands for, -1 when it is not one of the five.
    int AmpChar()
    {
        // Up to nine characters between '&' and ';'; a longer or unterminated name gives -1, and
        // any name not in the table below does too.
        char name[10];
        unsigned n = 0;
        Next();
        while (c_ != ';') {
            if (c_ == 0 || n == 9)
                return -1;
            name[n++] = static_cast<char>(c_);
            Next();
        }
        // Consumes the ';' so the next read starts after the entity.
        Next();
        name[n] = 0;
        static const struct {
            const char* name;
            char c;
        } known[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
        for (const auto& k : known)
            if (std::strcmp(name, k.name) == 0)
                return k.c;
        return -1;
    }

    // One character of a name, value or contents, entities decoded; -1 on a bad entity.
    int Char()
    {
        // A decoded '<' from "&lt;" is returned as text and never starts a tag.
        if (c_ == '&')
            return AmpChar();
        const int c = c_;
        Next();
        return c;
    }

    // No name starts with '?' or '!': the writer's output would read back as a declaration or a
    // comment.
    bool Name(char* dst)
    {
        // A name ends, unconsumed, at a blank or one of < > " ' / =; it fails at end of input, on
        // a bad entity, when empty, or at 511 characters, the buffers' size less the NUL.
        unsigned n = 0;
        if (c_ == '?' || c_ == '!')
            return false;
        for (;;) {
            if (c_ == 0)
                return false;
            if (Blank(c_) || std::strchr("<>\"'/=", c_))
                break;
            const int c = Char();
            if (c < 0 || n == 511)
                return false;
            dst[n++] = static_cast<char>(c);
        }
        dst[n] = 0;
        return n > 0;
    }

    // Frees node with its subtree, unlinking it from its parent, and lowers the node count.
    uint32_t Fail(uint32_t node, uint32_t code, uint32_t* error)
    {
        *error = code;
        Dropped(db_, FreeTree(heap_, node));
        return 0;
    }

    // Nested elements go deeper by one call each; the depth bound keeps the stack bounded.
    uint32_t Element(uint32_t parent, uint32_t* error)
    {
        for (;;) {  // declaration, comments and text before the element
            if (c_ == 0)
                return 0;
            // Text before the element, and between prolog items, is skipped.
            if (c_ != '<') {
                Next();
                continue;
            }
            Next();
            // A declaration or comment is skipped up to the next '>'.
            if (c_ == '?' || c_ == '!') {
                while (c_ && c_ != '>')
                    Next();
                if (!c_)
                    return 0;
                Next();
            } else if (c_ == '>') {
                Next();
            } else {
                break;
            }
        }
        if (c_ == 0)
            return 0;
        SkipBlanks();
        // When Body calls here at "</", Name fails on the '/' and leaves c_ on it, so Body can
        // read the closing tag; that failure sets no abort_ and frees nothing.
        if (!Name(token_)) {
            *error = T5XMLERR_SYNTAX;
            return 0;
        }
        // Passing the depth bound sets abort_, so every open level fails with a syntax error
        // rather than reading on.
        if (depth_ >= T5XML_MAXDEPTH) {
            abort_ = T5XMLERR_SYNTAX;
            *error = T5XMLERR_SYNTAX;
            return 0;
        }
        // A nested element is linked into its parent at once, so a Fail on any ancestor frees it
        // too.
        const uint32_t node = parent ? NewChild(db_, heap_, parent, token_) : NewNode(db_, heap_, token_);
        if (!node) {
            abort_ = T5XMLERR_ROOM;
            *error = T5XMLERR_ROOM;
            return 0;
        }
        ++depth_;
        const uint32_t r = Body(node, error);
        --depth_;
        return r;
    }

    uint32_t Body(uint32_t node, uint32_t* error)
    {
        // Attributes run until '/' or '>'; only double-quoted values are read, so a single quote
        // is a syntax error.
        SkipBlanks();
        while (c_ != '/' && c_ != '>') {
            if (c_ == 0 || !Name(attrib_))
                return Fail(node, T5XMLERR_SYNTAX, error);
            SkipBlanks();
            if (c_ != '=')
                return Fail(node, T5XMLERR_SYNTAX, error);
            Next();
            SkipBlanks();
            if (c_ != '"')
                return Fail(node, T5XMLERR_SYNTAX, error);
            Next();
            unsigned n = 0;
            while (c_ != '"') {
                // End of input inside a value becomes -1 and fails.
                const int c = c_ ? Char() : -1;
                if (c < 0 || n == 511)
                    return Fail(node, T5XMLERR_SYNTAX, error);
                // token_ is free for the value because the tag name has already been copied into
                // the node's name string.
                token_[n++] = static_cast<char>(c);
            }
            token_[n] = 0;
            Next();
            if (!SetAttrib(heap_, node, attrib_, token_)) {
                abort_ = T5XMLERR_ROOM;
                return Fail(node, T5XMLERR_ROOM, error);
            }
            SkipBlanks();
        }
        // "/>" closes an empty element with no contents.
        if (c_ == '/') {
            Next();
            if (c_ != '>')
                return Fail(node, T5XMLERR_SYNTAX, error);
            Next();
            return node;
        }
        Next();
        // n counts pending text in token_; flush appends it to the node's one contents string, so
        // text around and between child elements, blanks included, ends up joined together.
        unsigned n = 0;
        auto flush = [&] {
            const bool ok = n == 0 || AppendText(heap_, node, token_, n);
            n = 0;
            if (!ok)
                abort_ = T5XMLERR_ROOM;
            return ok;
        };
        for (;;) {
            // Checked on every step, so a limit passed by Next ends the element with that code.
            if (abort_)
                return Fail(node, abort_, error);
            if (c_ == 0)
                return Fail(node, T5XMLERR_SYNTAX, error);
            if (c_ != '<') {
                const int c = Char();
                if (c < 0)
                    return Fail(node, T5XMLERR_SYNTAX, error);
                token_[n++] = static_cast<char>(c);
                // Flushing at 511 characters keeps token_ from overflowing.
                if (n == 511 && !flush())
                    return Fail(node, T5XMLERR_ROOM, error);
                continue;
            }
            // Pending text goes into the contents before the child is parsed.
            if (!flush())
                return Fail(node, T5XMLERR_ROOM, error);
            uint32_t own = 0;
            // A child that was made goes on to the next item; otherwise either it failed or
            // Element stopped on "</", the case handled below.
            if (Element(node, &own))
                continue;
            if (abort_)
                return Fail(node, abort_, error);
            if (c_ != '/')
                return Fail(node, T5XMLERR_SYNTAX, error);
            Next();
            // The closing name must match the element's name without case.
            if (!Name(attrib_) || !SameName(heap_, Field(heap_, node, N_NAME), attrib_))
                return Fail(node, T5XMLERR_SYNTAX, error);
            SkipBlanks();
            if (c_ != '>')
                return Fail(node, T5XMLERR_SYNTAX, error);
            Next();
            return node;
        }
    }

    T5VmDb* db_;
    T5Heap* heap_;
    const char* text_ = nullptr;
    uint32_t pos_ = 0, end_ = 0;
    T5FileHandle file_ = nullptr;
    // Current character, 0 meaning end of input, a read error or the size bound.
    int c_ = 0;
    uint32_t read_ = 0;
    // Number of Element calls in progress.
    uint32_t depth_ = 0;
    uint32_t abort_ = 0;  // a limit was passed: every level fails with this code
    // Both buffers are shared by every level; each level uses them only between its own calls, and
    // attrib_ also holds closing-tag names.
    char token_[512];
    char attrib_[512];
};

// --- writer ---

// Output goes to the file when there is one, to the memory area when there is one, and is
// always counted.
struct Sink {
    T5FileHandle file = nullptr;
    char* mem = nullptr;
    uint64_t cap = 0;
    uint64_t total = 0;
    bool ok = true;

    // A failed file write or a copy past cap clears ok, but total grows either way, so a Sink with
    // neither file nor memory only measures.
    void Raw(const char* s, size_t n)
    {
        if (n == 0)
            return;
        if (file && !T5File_Write(file, s, static_cast<uint32_t>(n)))
            ok = false;
        if (mem) {
            // A chunk that would pass cap is not copied at all, not even in part.
            if (total + n <= cap)
                std::memcpy(mem + total, s, n);
            else
                ok = false;
        }
        total += n;
    }
    void Raw(const char* s) { Raw(s, std::strlen(s)); }
    void Escaped(const std::string& s)
    {
        // run marks the start of the text not yet output, so plain runs go out in one Raw each:
        // "a<b" gives "a", "&lt;", "b".
        size_t run = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            const char* e = nullptr;
            switch (s[i]) {
            case '"': e = "&quot;"; break;
            case '&': e = "&amp;"; break;
            case '\'': e = "&apos;"; break;
            case '<': e = "&lt;"; break;
            case '>': e = "&gt;"; break;
            // Plain characters only move on to the next index; run is left alone.
            default: continue;
            }
            Raw(s.data() + run, i - run);
            Raw(e);
            run = i + 1;
        }
        Raw(s.data() + run, s.size() - run);
    }
};

const char DECLARATION[] = "<?xml version=\"1.0\" standalone=\"yes\"?>";

// The declaration and the tree below `root`; walked by the child, sibling and parent links so
// a tree of any depth is written without recursion.
void WriteTree(T5Heap* heap, uint32_t root, Sink* out)
{
    // The declaration is written before every tree, including a subtree written from a non-root
    // node.
    out->Raw(DECLARATION);
    uint32_t n = root;
    for (;;) {
        const std::string name = Text(heap, Field(heap, n, N_NAME));
        out->Raw("<");
        out->Escaped(name);
        for (uint32_t a = Field(heap, n, N_ATTRIB); a; a = Field(heap, a, A_NEXT)) {
            out->Raw(" ");
            out->Escaped(Text(heap, Field(heap, a, A_NAME)));
            out->Raw("=\"");
            out->Escaped(Text(heap, Field(heap, a, A_VALUE)));
            out->Raw("\"");
        }
        // An element with children is written without its contents string; contents are only
        // written for a childless element.
        if (const uint32_t child = Field(heap, n, N_CHILD)) {
            out->Raw(">");
            n = child;
            continue;
        }
        if (const uint32_t contents = Field(heap, n, N_CONTENTS)) {
            out->Raw(">");
            out->Escaped(Text(heap, contents));
            out->Raw("</");
            out->Escaped(name);
            out->Raw(">");
        } else {
            // Neither children nor contents gives a self-closing tag.
            out->Raw("/>");
        }
        for (;;) {  // up to the next element not written yet
            // Stopping at root keeps root's own siblings out. For r with one child c: "<r>", then
            // "<c/>", c has no next so n becomes r and "</r>" is written, then n is root and the
            // walk ends.
            if (n == root)
                return;
            if (const uint32_t next = Field(heap, n, N_NEXT)) {
                n = next;
                break;
            }
            // Each climb closes the parent's tag, since all its children are now written.
            n = Field(heap, n, N_PARENT);
            out->Raw("</");
            out->Escaped(Text(heap, Field(heap, n, N_NAME)));
            out->Raw(">");
        }
    }
}

// A routine on one node, with the heap it lives in; a handle that names no node is refused.
// Routines that only read or write out a tree leave the heap as it is.
template <class F>
auto OnNode(T5VmDb* db, uint32_t node, F work, bool compact = true)
{
    using R = std::invoke_result_t<F, T5Heap*>;
    // Free, WriteToXS and WriteToFile pass false and take the heap without compacting.
    T5Heap* heap = compact ? Begin(db) : HeapOf(db);
    // R{0} gives 0 in the routine's own return type, int or handle.
    if (!heap)
        return R{0};
    if (!IsNode(heap, node)) {
        SetError(db, T5XMLERR_NODE);
        return R{0};
    }
    return work(heap);
}

// The result of a routine that only fails for lack of room.
int Done(T5VmDb* db, bool ok)
{
    // Returns 1 with T5XMLERR_OK, or 0 with T5XMLERR_ROOM.
    SetError(db, ok ? T5XMLERR_OK : T5XMLERR_ROOM);
    return ok ? 1 : 0;
}

// The text of a text buffer, locked while this lives; null when the handle names none.
class BufferText {
public:
    // T5XS_GetTextHandle also fills size_; the text stays locked until the destructor, and copying
    // is deleted so it is unlocked once.
    BufferText(T5VmDb* db, T5Heap* heap, uint32_t buffer) : heap_(heap), handle_(T5XS_GetTextHandle(db, buffer, &size_))
    {
        text_ = handle_ ? static_cast<const char*>(T5Heap_Lock(heap, handle_)) : nullptr;
    }
    BufferText(const BufferText&) = delete;
    ~BufferText()
    {
        if (text_)
            T5Heap_Unlock(heap_, handle_);
    }
    const char* Text() const { return text_; }
    uint32_t Size() const { return size_; }

private:
    T5Heap* heap_;
    uint32_t size_ = 0;
    uint32_t handle_;
    const char* text_;
};

// Taking the parser as an rvalue lets callers build it in the call.
uint32_t Parse(T5VmDb* db, Parser&& parser)
{
    uint32_t error;
    const uint32_t root = parser.Document(&error);
    SetError(db, error);
    return root;
}

}  // namespace

uint32_t T5XML_Alloc(T5VmDb* db, const char* tag)
{
    T5Heap* heap = Begin(db);
    if (!heap)
        return 0;
    // A null tag gives an empty name.
    const uint32_t node = NewNode(db, heap, tag ? tag : "");
    SetError(db, node ? T5XMLERR_OK : T5XMLERR_ROOM);
    return node;
}

uint32_t T5XML_AddChild(T5VmDb* db, uint32_t parent, const char* tag)
{
    return OnNode(db, parent, [&](T5Heap* heap) -> uint32_t {
        // The new child is linked last among parent's children.
        const uint32_t node = NewChild(db, heap, parent, tag ? tag : "");
        SetError(db, node ? T5XMLERR_OK : T5XMLERR_ROOM);
        return node;
    });
}

int T5XML_Free(T5VmDb* db, uint32_t node)
{
    return OnNode(db, node, [&](T5Heap* heap) -> int {
        // The node is unlinked from its parent and freed with its whole subtree; the handle no
        // longer names a node afterwards.
        Dropped(db, FreeTree(heap, node));
        SetError(db, T5XMLERR_OK);
        // Compaction happens only after the tree is gone.
        T5Heap_Compact(heap, 16);
        return 1;
    }, false);
}

uint32_t T5XML_GetParent(T5VmDb* db, uint32_t node)
{
    return OnNode(db, node, [&](T5Heap* heap) -> uint32_t {
        SetError(db, T5XMLERR_OK);
        // 0 for a node with no parent.
        return Field(heap, node, N_PARENT);
    });
}

uint32_t T5XML_FirstChild(T5VmDb* db, uint32_t node, const char* tag)
{
    return OnNode(db, node, [&](T5Heap* heap) -> uint32_t {
        SetError(db, T5XMLERR_OK);
        return SearchSibling(heap, Field(heap, node, N_CHILD), tag);
    });
}

uint32_t T5XML_NextChild(T5VmDb* db, uint32_t parent, uint32_t child, const char* tag)
{
    T5Heap* heap = Begin(db);
    if (!heap)
        return 0;
    // child must be a direct child of parent; otherwise T5XMLERR_NODE is set.
    if (!IsNode(heap, parent) || !IsNode(heap, child) || Field(heap, child, N_PARENT) != parent) {
        SetError(db, T5XMLERR_NODE);
        return 0;
    }
    SetError(db, T5XMLERR_OK);
    return SearchSibling(heap, Field(heap, child, N_NEXT), tag);
}

int T5XML_GetTagName(T5VmDb* db, uint32_t node, char* buffer, uint32_t size)
{
    return OnNode(db, node, [&](T5Heap* heap) -> int {
        // The name is truncated to fit size - 1 bytes.
        CopyOut(Text(heap, Field(heap, node, N_NAME)), buffer, size);
        SetError(db, T5XMLERR_OK);
        return 1;
    });
}

int T5XML_GetTagContents(T5VmDb* db, uint32_t node, char* buffer, uint32_t size)
{
    return OnNode(db, node, [&](T5Heap* heap) -> int {
        // A node without contents gives an empty string.
        CopyOut(Text(heap, Field(heap, node, N_CONTENTS)), buffer, size);
        SetError(db, T5XMLERR_OK);
        return 1;
    });
}

int T5XML_SetTagContents(T5VmDb* db, uint32_t node, const char* text)
{
    return OnNode(db, node, [&](T5Heap* heap) -> int {
        // text must not be null; on failure the contents field becomes 0 and T5XMLERR_ROOM is set.
        const uint32_t s = ReplaceString(heap, Field(heap, node, N_CONTENTS), text, std::strlen(text));
        SetField(heap, node, N_CONTENTS, s);
        return Done(db, s != 0);
    });
}

int T5XML_AppendContents(T5VmDb* db, uint32_t node, const char* text)
{
    return OnNode(db, node, [&](T5Heap* heap) { return Done(db, AppendText(heap, node, text, std::strlen(text))); });
}

int T5XML_GetTagAttrib(T5VmDb* db, uint32_t node, const char* name, char* buffer, uint32_t size)
{
    T5Heap* heap = Begin(db);
    if (!heap)
        return 0;
    // The buffer is emptied first, so even a refused node or a missing name leaves an empty
    // string.
    CopyOut("", buffer, size);
    if (!IsNode(heap, node)) {
        SetError(db, T5XMLERR_NODE);
        return 0;
    }
    SetError(db, T5XMLERR_OK);
    for (uint32_t a = Field(heap, node, N_ATTRIB); a; a = Field(heap, a, A_NEXT)) {
        if (SameName(heap, Field(heap, a, A_NAME), name)) {
            CopyOut(Text(heap, Field(heap, a, A_VALUE)), buffer, size);
            return 1;
        }
    }
    // A missing attribute returns 0 with T5XMLERR_OK, which is how it differs from a bad node.
    return 0;
}

int T5XML_SetTagAttrib(T5VmDb* db, uint32_t node, const char* name, const char* value)
{
    return OnNode(db, node, [&](T5Heap* heap) { return Done(db, SetAttrib(heap, node, name, value)); });
}

uint32_t T5XML_GetTagContentsXS(T5VmDb* db, uint32_t node)
{
    return OnNode(db, node, [&](T5Heap* heap) -> uint32_t {
        const uint32_t contents = Field(heap, node, N_CONTENTS);
        // A new text buffer, filled with a copy of the contents when there are any and made empty
        // otherwise.
        const uint32_t xs = contents ? T5XS_Alloc(db, 1, Text(heap, contents).c_str()) : T5XS_Alloc(db, 32, nullptr);
        SetError(db, xs ? T5XMLERR_OK : T5XMLERR_ROOM);
        return xs;
    });
}

int T5XML_SetTagContentsXS(T5VmDb* db, uint32_t node, uint32_t buffer)
{
    return OnNode(db, node, [&](T5Heap* heap) {
        const BufferText text(db, heap, buffer);
        if (!text.Text()) {
            SetError(db, T5XMLERR_NOTXB);
            return 0;
        }
        const uint32_t s =
            ReplaceString(heap, Field(heap, node, N_CONTENTS), text.Text(), strnlen(text.Text(), text.Size()));
        SetField(heap, node, N_CONTENTS, s);
        return Done(db, s != 0);
    });
}

uint32_t T5XML_ParseXS(T5VmDb* db, uint32_t buffer)
{
    T5Heap* heap = Begin(db);
    if (!heap)
        return 0;
    uint32_t root;
    {
        // The block scope ends the buffer lock before the heap is compacted below.
        const BufferText text(db, heap, buffer);
        if (!text.Text()) {
            SetError(db, T5XMLERR_NOTXB);
            return 0;
        }
        root = Parse(db, Parser(db, heap, text.Text(), text.Size()));
    }
    T5Heap_Compact(heap, 16);
    return root;
}

uint32_t T5XML_ParseFile(T5VmDb* db, const char* name)
{
    T5Heap* heap = Begin(db);
    if (!heap)
        return 0;
    // An application's names keep the tool transfer's rule, as its file functions do.
    T5FileHandle f = T5FT_Refuses(name, false) ? nullptr : T5File_Open(name, 0);
    if (!f) {
        SetError(db, T5XMLERR_OPEN);
        return 0;
    }
    // The file is closed whether or not the parse succeeded.
    const uint32_t root = Parse(db, Parser(db, heap, f));
    T5File_Close(f);
    T5Heap_Compact(heap, 16);
    return root;
}

int T5XML_WriteToXS(T5VmDb* db, uint32_t node, uint32_t buffer)
{
    return OnNode(db, node, [&](T5Heap* heap) -> int {
        // Two passes: the first only measures, so the buffer can be sized to the text plus its NUL
        // before anything is stored.
        Sink measure;
        WriteTree(heap, node, &measure);
        // Refuses a length that would not fit in 32 bits once the NUL is added.
        if (measure.total >= UINT32_MAX || !T5XS_SetAllocSize(db, buffer, static_cast<uint32_t>(measure.total) + 1)) {
            SetError(db, T5XMLERR_ROOM);
            return 0;
        }
        uint32_t size = 0;
        const uint32_t th = T5XS_GetTextHandle(db, buffer, &size);
        auto* t = th ? static_cast<char*>(T5Heap_Lock(heap, th)) : nullptr;
        if (!t) {
            SetError(db, T5XMLERR_ROOM);
            return 0;
        }
        Sink out;
        out.mem = t;
        // cap is also clamped to the size the buffer reports, so the write stays inside it.
        out.cap = std::min<uint64_t>(measure.total, size - 1);
        WriteTree(heap, node, &out);
        // The NUL goes right after the last byte stored.
        t[std::min<uint64_t>(out.total, out.cap)] = 0;
        T5Heap_Unlock(heap, th);
        SetError(db, T5XMLERR_OK);
        return 1;
    }, false);
}

int T5XML_WriteToFile(T5VmDb* db, uint32_t node, const char* name)
{
    return OnNode(db, node, [&](T5Heap* heap) -> int {
        Sink out;
        // A name refused by T5FT_Refuses, or a file that cannot be opened, gives T5XMLERR_WRITE.
        out.file = T5FT_Refuses(name, true) ? nullptr : T5File_Open(name, 1);
        if (!out.file) {
            SetError(db, T5XMLERR_WRITE);
            return 0;
        }
        WriteTree(heap, node, &out);
        T5File_Close(out.file);
        // ok is false if any write to the file failed.
        SetError(db, out.ok ? T5XMLERR_OK : T5XMLERR_WRITE);
        return out.ok ? 1 : 0;
    }, false);
}
