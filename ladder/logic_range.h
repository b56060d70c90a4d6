// The CAN network services behind the heartbeat and node-id instructions, as one replaceable
// table (the network layer's functions by default; a test puts in peers that answer), and the
// duplicate-id test's state, which every node-id instruction of the program shares.
#pragma once

#include <cstdint>

struct LogicNodeServices {
    int (*put_qhb)(int node, uint16_t interval);
    int (*put_ihb)(int node, uint16_t interval);
    int (*get_qhb)(int node, uint16_t interval);
    int (*req_qg)(int node);
    int (*test)(int code);
    uint8_t (*can_status)(int channel);
    void (*rx_handler)();
};

extern LogicNodeServices logic_node;

extern uint16_t dup_id_test_state;  // 0 idle, 1 request, 2 wait, 3 finish
extern uint32_t dup_id_chk_frt;     // time base when the last request went out
extern uint8_t dup_id_retry;        // request rounds that timed out
