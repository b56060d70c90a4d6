// Test tool: the web HMI server with the fake host of tests/web/fake_host.h in place of the
// controller's data binding, serving HTTP on port 80 of its namespace, no login asked. A system
// test talks to it from a peer namespace. "webhost: serving" on standard output once it listens.
//
//   webhost [VALUES [REPLACE]]    VALUES addresses "%R1".."%R<VALUES>" (64); REPLACE 1 lets a
//                                 newer value replace a queued one
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "tests/web/fake_host.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

int main(int argc, char** argv)
{
    const uint32_t values = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 64;
    const uint32_t replace = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
    if (tarvi_server_initialize() != 0)
        return 1;
    tarvi_options_set_http_options(nullptr, 80);
    tarvi_options_set_auth_options(TARVI_AUTH_NONE, "tarVI");
    tarvi_global_options.server_kind = TARVI_KIND_SCADA;
    if (tarvi_options_generate_temporary_rsa(1024, 65537) != 0)
        return 1;
    ConnectionTimeOut = 60;
    SessionTimeOut = 300;
    fakehost::Install(values, replace);
    tarvi_server_prepare();
    if (tarvi_server_mainloop(0) != 0)
        return 1;
    std::printf("webhost: serving\n");
    std::fflush(stdout);
    for (;;) {
        tarvi_comm_mainloop_accept_conn();
        tarvi_sys_sleep(1);
    }
}
