// The CAN network services behind the global-data instructions, as one replaceable table: the
// network layer's functions by default, a peer's stand-in where a test needs answers that a
// network without peers cannot give.
#pragma once

#include <cstdint>

struct LogicNetServices {
    int (*put_ig)(int node, int index, const uint8_t* data, int count);
    int (*put_aig)(int node, int index, const uint8_t* data, int count);
    int (*que_qg)(int node, int index, const uint8_t* data, int count);
    int (*que_aqg)(int node, int index, const uint8_t* data, int count);
    int (*get_qg)(int node, int index, uint8_t* data, int count);
    int (*get_aqg)(int node, int index, uint8_t* data, int count);
    int (*req_qg)(int node);
    int (*req_aqg)(int node);
};

extern LogicNetServices logic_net;
