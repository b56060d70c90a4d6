// The controller's card-file blocks for IEC applications: write, read and rename through the
// file-request mailbox, copy and delete through the ladder's file workers. The mailbox only ever
// sees buffers of this module (registered once as card-file areas): a write copies the array in
// at its post, a read copies the bytes back at its answer, each time from the block's operands,
// so no request keeps an address into the application's database and an answer that comes after
// the application has gone lands here only. Copies and deletes report through the workers' own
// result; a block's worker is ended when the block is disabled, dropped or its application
// stops.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/cfmgr.h"
#include "core/hdisk_cf.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5fbargs.h"
#include "iec/vm/t5tools.h"
#include "ladder/file.h"

using t5fb::Pins;

namespace {

constexpr int32_t ST_PENDING = -2, ST_BUSY = -3, ST_DISABLED = -4, ST_NOT_FOUND = 66, ST_BAD_NAME = 86;
constexpr uint16_t OP_COPY = 249, OP_DELETE = 253;
// A name with its NUL, as the copy record of the ladder's instruction can hold it.
constexpr uint32_t NAME_ROOM = 267;
constexpr uint32_t DATA_ROOM = 8192;  // the mailbox's data area

// What the mailbox works on for one family; one instance at a time owns it.
struct Channel {
    CfFileRequest request;
    int32_t count_out;
    uint32_t names[2];  // handles of the two names
    char text[2][NAME_ROOM];
    uint8_t data[DATA_ROOM];
};
Channel rw_channel, rename_channel;

uint32_t Handle(Channel& c, const void* p)
{
    const uint32_t base = CF_Area(&c, sizeof c);
    return base ? base + static_cast<uint32_t>(static_cast<const uint8_t*>(p) - reinterpret_cast<uint8_t*>(&c)) : 0;
}

// The families' owner words: the owning instance's number, 0 free. Instances are numbered when
// they are initialised, so no word holds an address.
uint32_t rw_owner = 0, copy_delete_owner = 0, rename_owner = 0;
uint32_t last_number = 0;

// Instance data: the number and the status the block last showed; the rest of the room the
// blocks answer is left unused.
struct Instance {
    uint32_t number;
    int32_t status;
};

uint32_t Number(Instance* in)
{
    if (in->number == 0) {
        if (++last_number == 0)
            ++last_number;
        in->number = last_number;
    }
    return in->number;
}

int32_t Answer(uint16_t cmd, void* instance, uint32_t size, uint32_t& owner)
{
    auto* in = static_cast<Instance*>(instance);
    switch (cmd) {
    case T5FBCMD_INSTSIZE: return static_cast<int32_t>(size);
    case T5FBCMD_CANANYTYPE: return 1;
    case T5FBCMD_INITINSTANCE:
        owner = 0;
        in->number = 0;
        Number(in);
        in->status = ST_DISABLED;
        return 0;
    case T5FBCMD_EXITINSTANCE:
        if (in && in->number && owner == in->number)
            owner = 0;
        return 0;
    default: return 0;
    }
}

// A name into the channel's buffer: a STRING's text, or USINT characters up to a NUL within the
// array's count. false when it does not fit with its NUL.
bool NameFromString(T5VmDb* db, uint16_t index, char* dst)
{
    // A STRING holds at most 255 characters: it always fits with its NUL.
    static_assert(NAME_ROOM > 255);
    const T5VMString* s = T5_String(db, index);
    if (!s || s->len > s->max)
        return false;
    std::memcpy(dst, s->text, s->len);
    dst[s->len] = 0;
    return true;
}

bool NameFromArray(T5VmDb* db, uint16_t index, uint16_t count, char* dst)
{
    uint32_t n;
    const auto* p = static_cast<const char*>(t5fb::Array(db, T5C_USINT, index, count, &n));
    if (!p)
        return false;
    const uint32_t len = static_cast<uint32_t>(strnlen(p, n));
    if (len >= NAME_ROOM)
        return false;
    std::memcpy(dst, p, len);
    dst[len] = 0;
    return true;
}

// The data operand as bytes: an array of an elementary type (bounded by the storage), or the
// characters of a STRING (bounded by its maximum length).
struct Data {
    uint8_t* p = nullptr;
    uint32_t elements = 0;  // elements the call may name
    uint32_t bytes = 0;     // bytes that really lie there
    T5VMString* string = nullptr;
};

Data DataPin(T5VmDb* db, uint16_t type, uint16_t index, uint16_t count)
{
    Data d;
    if (type == T5C_STRING) {
        d.string = T5_String(db, index);
        if (!d.string)
            return {};
        d.p = reinterpret_cast<uint8_t*>(d.string->text);
        d.bytes = d.elements = d.string->max;
        return d;
    }
    unsigned seg;
    uint32_t width;
    if (!T5Tools_TypeClass(type, &seg, nullptr, &width) || width == 0)
        return {};
    d.p = static_cast<uint8_t*>(t5fb::Array(db, type, index, count, &d.elements));
    d.bytes = d.elements * width;
    return d.p ? d : Data {};
}

// The operands of one write or read call.
struct Transfer {
    bool write;
    uint16_t type;       // IEC type code of the data
    uint32_t fileType;   // element type of the file
    uint16_t data, dataCount;
    int16_t count;
    int32_t selector;
    uint32_t mode, option;
    bool flag;
    bool nameIsString;
    uint16_t name, nameCount;
    unsigned status;
};

int32_t Post(T5VmDb* db, const Transfer& t)
{
    Channel& c = rw_channel;
    const Data d = DataPin(db, t.type, t.data, t.dataCount);
    if (!d.p || t.fileType > 8)
        return ST_BAD_NAME;
    const bool named = t.nameIsString ? NameFromString(db, t.name, c.text[0]) : NameFromArray(db, t.name, t.nameCount, c.text[0]);
    if (!named)
        return ST_BAD_NAME;
    CfFileRequest& r = c.request;
    r = {};
    r.name = Handle(c, c.text[0]);
    r.data = Handle(c, c.data);
    r.type = t.fileType;
    r.count_out = Handle(c, &c.count_out);
    c.count_out = 0;
    r.selector = t.selector;
    if (t.write) {
        r.format = t.option;
        r.mode = t.mode;
        r.w8 = t.flag ? 1 : 0;
    } else {
        r.format = t.mode;
    }
    // The smaller of the two counts, and no more than the data's bytes hold.
    r.count = std::min<uint32_t>(d.elements, static_cast<uint32_t>(std::max<int16_t>(t.count, 0)));
    const uint32_t room = std::min(d.bytes, DATA_ROOM);
    while (r.count && CF_RequestLength(r, t.write) > room)
        --r.count;
    std::memset(c.data, 0, sizeof c.data);
    std::memcpy(c.data, d.p, room);
    if (!r.name)
        return ST_BAD_NAME;
    return t.write ? CF_DpramWriteFile(0, &r) : CF_DpramReadFile(0, &r);
}

// The bytes a finished read put into the data area: its values (bits in whole 16-bit words), a
// text with its NUL, or the row count. The rest of the area holds the array as it was at the
// post, which the application may have changed since.
uint32_t Delivered(const CfFileRequest& r, uint32_t count)
{
    if (r.selector == -1)
        return 4;
    if (r.type == 0)
        return count + 1;
    CfFileRequest done = r;
    done.selector = 0;
    done.count = count;
    return CF_RequestLength(done, false);
}

int32_t Poll(T5VmDb* db, const Transfer& t)
{
    Channel& c = rw_channel;
    const int r = t.write ? CF_DpramWriteFile(CF_POLL, &c.request) : CF_DpramReadFile(CF_POLL, &c.request);
    if (r == ST_PENDING)
        return ST_PENDING;
    const uint32_t count = static_cast<uint32_t>(std::max(c.count_out, 0));
    if (!t.write) {
        // The array as it is now: what the read did not reach keeps its bytes.
        const Data d = DataPin(db, t.type, t.data, t.dataCount);
        if (d.p && r == 0) {
            std::memcpy(d.p, c.data, std::min({Delivered(c.request, count), d.bytes, DATA_ROOM}));
            if (d.string)
                d.string->len = static_cast<uint8_t>(std::min<uint32_t>(count, d.string->max));
        }
    }
    return static_cast<int32_t>((static_cast<uint32_t>(r) & 0xFFFF) | std::min<uint32_t>(count, 0xFFFF) << 16);
}

int32_t ReadWrite(uint16_t cmd, T5VmDb* db, void* instance, const uint16_t* args, uint32_t size,
                  Transfer (*operands)(const Pins&))
{
    if (cmd != T5FBCMD_EXECUTE)
        return Answer(cmd, instance, size, rw_owner);
    auto* in = static_cast<Instance*>(instance);
    const Pins p(db, args, false);
    const Transfer t = operands(p);
    const uint32_t me = Number(in);
    if (!p.Bool(1)) {
        if (rw_owner == me)
            rw_owner = 0;
        in->status = ST_DISABLED;
    } else if (rw_owner == 0) {
        in->status = Post(db, t);
        if (in->status == ST_PENDING) {
            rw_owner = me;
            in->status = Poll(db, t);
        }
    } else if (rw_owner == me) {
        if (in->status == ST_PENDING)
            in->status = Poll(db, t);
    } else {
        in->status = ST_BUSY;
    }
    p.ForceDint(t.status, in->status);
    return 0;
}

// Operands: type 0, enable 1, option 2, file type 3, name 4 (WRITE_CF2: 4 and its count 5),
// data and its count, count, selector, mode, flag, status.
Transfer WriteOperands(const Pins& p, bool array)
{
    const unsigned k = array ? 1 : 0;
    Transfer t {};
    t.write = true;
    t.type = p.Word(0);
    t.option = static_cast<uint32_t>(p.Dint(2));
    t.fileType = static_cast<uint32_t>(p.Dint(3));
    t.nameIsString = !array;
    t.name = p.Word(4);
    t.nameCount = array ? p.Word(5) : 0;
    t.data = p.Word(5 + k);
    t.dataCount = p.Word(6 + k);
    t.count = p.Int(7 + k);
    t.selector = p.Int(8 + k);
    t.mode = static_cast<uint32_t>(p.Dint(9 + k));
    t.flag = p.Bool(10 + k);
    t.status = 11 + k;
    return t;
}

// Operands: type 0, enable 1, file type 2, name 3 (READ_CF2: 3 and its count 4), selector,
// count, data and its count, mode, status.
Transfer ReadOperands(const Pins& p, bool array)
{
    const unsigned k = array ? 1 : 0;
    Transfer t {};
    t.type = p.Word(0);
    t.fileType = static_cast<uint32_t>(p.Dint(2));
    t.nameIsString = !array;
    t.name = p.Word(3);
    t.nameCount = array ? p.Word(4) : 0;
    t.selector = p.Dint(4 + k);
    t.count = p.Int(5 + k);
    t.data = p.Word(6 + k);
    t.dataCount = p.Word(7 + k);
    t.mode = static_cast<uint32_t>(p.Dint(8 + k));
    t.status = 9 + k;
    return t;
}

// Copy and delete: enable 0, names, status.
int32_t CopyDelete(uint16_t cmd, T5VmDb* db, void* instance, const uint16_t* args, bool copy)
{
    auto* in = static_cast<Instance*>(instance);
    if (cmd == T5FBCMD_EXITINSTANCE && in && in->number && copy_delete_owner == in->number) {
        // The block goes: its worker must not run on for nobody.
        File_CopyDeleteNamed(copy ? OP_COPY : OP_DELETE, "", "", 0, copy_delete_owner, in->number);
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Answer(cmd, instance, copy ? 294 : 290, copy_delete_owner);
    const Pins p(db, args, false);
    const uint32_t me = Number(in);
    char names[2][NAME_ROOM] = {};
    const unsigned count = copy ? 2 : 1;
    bool fit = true;
    for (unsigned i = 0; i < count; ++i)
        fit = NameFromString(db, p.Word(1 + i), names[i]) && fit;
    // Both names with their NULs, the first padded to a whole word, within the record's room.
    const size_t first = (std::strlen(names[0]) + 2) & ~size_t {1};
    if (copy && first + std::strlen(names[1]) + 1 > NAME_ROOM - 1)
        fit = false;
    int32_t status;
    const bool empty = !names[0][0] || (copy && !names[1][0]);
    if (p.Bool(0) && empty && (!copy || copy_delete_owner == 0))
        status = ST_NOT_FOUND;
    else if (p.Bool(0) && !fit && copy_delete_owner != me)
        status = ST_BAD_NAME;
    else
        status = File_CopyDeleteNamed(copy ? OP_COPY : OP_DELETE, names[0], names[1], p.Bool(0), copy_delete_owner, me);
    in->status = status;
    p.ForceDint(count + 1, status);
    return 0;
}

}  // namespace

int32_t WRITE_CF(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    return ReadWrite(cmd, db, instance, args, 56, [](const Pins& p) { return WriteOperands(p, false); });
}

int32_t WRITE_CF2(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    return ReadWrite(cmd, db, instance, args, 56, [](const Pins& p) { return WriteOperands(p, true); });
}

int32_t READ_CF(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    return ReadWrite(cmd, db, instance, args, 44, [](const Pins& p) { return ReadOperands(p, false); });
}

int32_t READ_CF2(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    return ReadWrite(cmd, db, instance, args, 44, [](const Pins& p) { return ReadOperands(p, true); });
}

// Operands: enable 0, old name 1, new name 2, status 3.
int32_t RENAME_CF(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Answer(cmd, instance, 8, rename_owner);
    auto* in = static_cast<Instance*>(instance);
    const Pins p(db, args, false);
    const uint32_t me = Number(in);
    Channel& c = rename_channel;
    if (!p.Bool(0)) {
        if (rename_owner == me)
            rename_owner = 0;
        in->status = ST_DISABLED;
    } else if (rename_owner == 0) {
        c.names[0] = Handle(c, c.text[0]);
        c.names[1] = Handle(c, c.text[1]);
        const bool named = NameFromString(db, p.Word(1), c.text[0]) && NameFromString(db, p.Word(2), c.text[1]);
        in->status = named && c.names[0] ? CF_DpramRenameFile(0, c.names) : ST_BAD_NAME;
        if (in->status == ST_PENDING)
            rename_owner = me;
    } else if (rename_owner == me) {
        if (in->status == ST_PENDING)
            in->status = CF_DpramRenameFile(CF_POLL, c.names);
    } else {
        in->status = ST_BUSY;
    }
    p.ForceDint(3, in->status);
    return 0;
}

int32_t COPY_CF(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    return CopyDelete(cmd, db, instance, args, true);
}

int32_t DELETE_CF(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    return CopyDelete(cmd, db, instance, args, false);
}
