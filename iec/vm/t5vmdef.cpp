#include "iec/vm/t5vmdef.h"

#include "iec/comm/t5ea.h"
#include "iec/comm/t5evs.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmlog.h"

namespace {

// The links that never fail a start: traced, and the application runs without them.
void OpenLinks(const T5Code* code, T5VmDb* db, void* events)
{
    if (T5VM_OpenModbus(db))
        T5EVSTRACE("Cannot open MODBUS client connection");
    if (T5VM_OpenExtData(db))
        T5EVSTRACE("Cannot open connections to external variables");
    if (events && T5EA_Open(code, db, events))
        T5EVSTRACE("Cannot produce all public variables");
}

}  // namespace

int T5Def_ColdStart(const T5Code* code, T5VmDb* db, const char* retainPath, void* events, int warm, int pause,
                    const char* name)
{
    if (!code || !db)
        return 1;
    if (const int rc = T5VM_Build(code, db))
        return rc;
    if (pause)
        T5VM_SetPauseMode(db, 1);
    T5VM_PrepareRetains(db, retainPath);
    if (warm) {
        T5VM_LoadRetains(db, retainPath);
        T5_Status(db)->options |= T5OPT_RETAINLOADED;
    }
    OpenLinks(code, db, events);
    if (events)
        T5Evs_OnAppStart(events, name);
    return 0;
}

// The image comes from a file anyone allowed to transfer files can write, and a power cut or a
// card fault can leave it damaged: the hot build and every cycle after it reach the segments
// through the image's own directory, so that directory must describe exactly the bytes read back
// and give each segment at least the room this code sizes for it, counted the same way.
int T5Def_CheckHotImage(const T5Code* code, const T5VmDb* image, uint32_t size)
{
    if (!code || !image || size < sizeof(T5VmDb) || T5VM_GetTotalDBSize(image) != size)
        return 1;
    T5DbTable need[T5SEG_COUNT] = {};
    if (T5VM_GetDBSize(code, need))
        return 1;
    for (unsigned s = 0; s < T5SEG_COUNT; ++s) {
        const T5DbTable& t = image->table[s];
        const T5DbTable& n = need[s];
        if (T5_SegBytes(t) < T5_SegBytes(n))
            return 1;
        if (!n.rawSize && n.elemSize && (t.rawSize || t.elemSize != n.elemSize))
            return 1;
        if (!t.rawSize && (t.used > t.capacity || t.firstNew > t.capacity))
            return 1;
    }
    // Strings are read for their length up to that many characters: a record claiming more
    // than its room would be read, and written from, past it.
    uint64_t at = sizeof(T5VmDb);
    for (unsigned s = 0; s < T5SEG_STRINGBUF; ++s)
        at += T5_SegBytes(image->table[s]);
    const uint64_t end = at + T5_SegBytes(image->table[T5SEG_STRINGBUF]);
    uint32_t listed = 0;
    const uint8_t* caps = T5VMCode_GetStringCapacities(code, &listed);
    const auto* bytes = reinterpret_cast<const uint8_t*>(image);
    for (uint32_t i = 0; caps && i < listed && caps[i]; at += caps[i] + 3ull, ++i)
        if (at + caps[i] + 3ull > end || bytes[at + 1] > caps[i])
            return 1;
    return 0;
}

int T5Def_HotStart(const T5Code* code, T5VmDb* db, const char* retainPath, void* events, int pause,
                   const char* name, uint32_t tick)
{
    if (!code || !db)
        return 1;
    if (const int rc = T5VM_CanHOTStart(code, db))
        return rc;
    if (const int rc = T5VM_BuildHOT(code, db, tick))
        return rc;
    T5VM_PrepareRetains(db, retainPath);
    if (pause)
        T5VM_SetPauseMode(db, 1);
    OpenLinks(code, db, events);
    if (events)
        T5Evs_OnAppStart(events, name);
    return 0;
}

int T5Def_Change(const T5Code* code, T5VmDb* db, void* events, const char* name, uint32_t tick)
{
    if (!code || !db)
        return 1;
    T5VM_CloseModbus(db);
    T5VM_CloseExtData(db);
    T5_Status(db)->options |= T5OPT_CHANGE;
    if (const int rc = T5VM_BuildHOT(code, db, tick))
        return rc;
    OpenLinks(code, db, events);
    if (events)
        T5Evs_OnAppChange(events, name);
    return 0;
}

void T5Def_Stop(T5VmDb* db, void* events, const char* retainPath, const char* name)
{
    if (!db)
        return;
    if (events) {
        T5Evs_OnAppStop(events, name);
        T5EA_Close(db, events);
    }
    T5VM_CloseModbus(db);
    T5VM_CloseExtData(db);
    T5VM_ShutDown(db, retainPath);
}

int T5Def_Cycle(T5VmDb* db, uint32_t tick, void* events)
{
    if (!db)
        return 0;
    T5VM_UpdateExtData(db, tick);
    T5VM_FullIOExchangeEx(db, tick);
    T5VM_ActivateModbus(db, tick);
    T5VM_ExchangeModbusData(db);
    T5VM_Cycle(db, tick);
    T5VMBsmp_Activate(db, 0);
    if (events) {
        T5EA_ManageChangeEvents(db, events);
        T5Evs_Activate(events, tick);
    }
    return 0;
}

void T5Def_ServeVMRequest(T5CommServer* server, T5VmDb* db, uint16_t place)
{
    const uint8_t* request = T5CS_GetVMRequest(server, place);
    uint8_t* answer = T5CS_GetVMAnswerBuffer(server, place);
    if (!request || !answer) {
        T5CS_SendRC(server, place, 1);
        return;
    }
    const int n = T5VM_Serve(db, request, T5CS_GetVMRequestSize(server, place), answer, T5CS_GetVMAccess(server, place));
    T5CS_SendVMAnswer(server, place, static_cast<uint16_t>(n));
}

void T5Def_ServeModbusRequest(T5CommServer* server, T5VmDb* db, uint16_t question, uint16_t place)
{
    const uint8_t* request = T5CS_GetRequestFrame(server, place);
    uint8_t* answer = T5CS_GetAnswerFrameBuffer(server, place);
    if (!db || !request || !answer) {
        T5CS_SendRC(server, place, 1);
        return;
    }
    const int n = T5VM_ServeModbus(db, question, request, T5CS_GetRequestFrameSize(server, place), answer);
    T5CS_SendAnswerFrame(server, place, static_cast<uint16_t>(n > 0 ? n : 0));
}
