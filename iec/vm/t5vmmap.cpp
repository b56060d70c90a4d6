#include "iec/vm/t5vmmap.h"

int T5VMMap_GetSizing(T5DbTable* directory, const T5Code* code)
{
    const uint8_t* map = T5VMCode_GetVarMap(code);
    if (!map || !T5VMCode_At(code, map - code->data, 16))
        return 1;
    const uint64_t at = map - code->data;
    if (T5VMCode_U16(code, at + 14) != T5MAP_VALID)
        return 1;
    const uint16_t capacity = T5VMCode_U16(code, at + 2);
    const uint16_t entries = T5VMCode_U16(code, at + 4);
    if (entries > capacity)
        return 1;
    T5DbTable& items = directory[T5SEG_MAPITEMS];
    items.elemSize = (T5VMCode_U16(code, at + 6) & T5MAP_VSI) ? 40 : 24;
    items.capacity = capacity;
    items.used = items.firstNew = entries;
    T5DbTable& buckets = directory[T5SEG_MAPBUCKETS];
    buckets.elemSize = 4;
    buckets.capacity = T5MAP_BUCKETS;
    return 0;
}

// The items, their lookups, their status information and the adoption of a changed code come
// with the variable map; until then a build leaves the items empty and adopts every change.
int T5VMMap_Build(T5VmDb*, const T5Code*) { return 0; }
int T5VMMap_CanHotRestart(T5VmDb*, const T5Code*) { return 0; }
int T5VMMap_HotRestart(T5VmDb*, const T5Code*) { return 0; }
int T5VMHot_PrcVarMap(const T5Code*, T5VmDb*, int) { return 0; }
int T5Map_SetVSIDate(T5VmDb*, uint16_t, uint32_t, uint32_t) { return 0; }
int T5Map_SetVSITime(T5VmDb*, uint16_t, uint32_t, uint32_t) { return 0; }
int T5Map_ResetSetVSIBits(T5VmDb*, uint16_t, uint32_t) { return 0; }
