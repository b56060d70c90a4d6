// A scripted protocol driver for the protocol manager's unit tests: its results come from a
// queue the test fills, it records what the host handed it, and it can be self-scheduled. Built
// with TESTDRV_BAD_MAGIC it returns a header the host must refuse.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "testdrv_script.h"

namespace {

TestDrvState state = [] {
    TestDrvState s {};
    for (int32_t& t : s.reg_type)
        t = 2;
    return s;
}();

int32_t Next()
{
    if (state.result_next >= state.result_count) {
        state.services->yield.yield = 0;
        return 0;
    }
    const int32_t r = state.results[state.result_next++];
    // The driver raises the flag while it waits and lowers it when it answers.
    state.services->yield.yield = r == TESTDRV_YIELD ? 1 : 0;
    return r == TESTDRV_YIELD ? 0 : r;
}

// What Init and Control(2) answer comes from the environment, since the host calls both before
// a test can reach the loaded driver.
// Each value is taken once, by the first driver that starts.
int32_t EnvValue(const char* name)
{
    const char* v = std::getenv(name);
    const int32_t r = v ? static_cast<int32_t>(std::strtol(v, nullptr, 0)) : 0;
    unsetenv(name);
    return r;
}

int32_t Init(DrvServices* s)
{
    state.services = s;
    ++state.init_calls;
    state.control_start_result = static_cast<uint32_t>(EnvValue("TESTDRV_CONTROL_START"));
    return state.init_calls == 1 ? EnvValue("TESTDRV_INIT_RESULT") : state.init_result;
}
int32_t Exit()
{
    ++state.exit_calls;
    return 0;
}
int32_t Read(const uint8_t* body, uint8_t* buffer)
{
    ++state.reads;
    std::memcpy(state.last_body, body, 8);
    // As many words as the message asks for (its count, or its long count).
    const size_t words = body[3] ? body[3] : static_cast<size_t>(body[6] | body[7] << 8);
    std::memcpy(buffer, state.read_fill, std::min(2 * words, sizeof state.read_fill));
    return Next();
}
int32_t Write(const uint8_t* body, const uint8_t* data)
{
    ++state.writes;
    std::memcpy(state.last_body, body, 8);
    std::memcpy(state.last_data, data, 32);
    return Next();
}
int32_t RegType(uint8_t area, uint16_t) { return state.reg_type[area & 7]; }
int32_t GetStats(uint8_t* third)
{
    std::memcpy(third, state.stats, 4);
    return 0;
}
int32_t ClearStats()
{
    ++state.clear_stats;
    return 0;
}
int32_t Unused() { return 0; }
uint32_t Control(uint32_t command, uintptr_t argument)
{
    ++state.control_calls;
    state.last_command = command;
    state.last_argument = argument;
    return command == DRV_CONTROL_START ? state.control_start_result : 0;
}
int32_t Scan()
{
    ++state.scans;
    return 0;
}

const uint16_t kBuild = 1;
#ifdef TESTDRV_BAD_MAGIC
constexpr uint32_t kMagic = 0x5A5AA5A5;
#else
constexpr uint32_t kMagic = DRV_MAGIC;
#endif
const DrvExecHeader kHeader = {
    kMagic, "Scripted", 0, &kBuild, 0, {Init, Exit, Read, Write, RegType, GetStats, ClearStats, Unused, Control}, Scan,
};

}  // namespace

extern "C" const DrvExecHeader* DRV_Header() { return &kHeader; }

extern "C" TestDrvState* TestDrv_State() { return &state; }
