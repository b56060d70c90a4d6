#include "core/fx_api.h"

#include <unistd.h>

int Cf_Check(int) { return 0; }

// Body of the background process; it ends with the controller (see its fork in main).
void BackTsk()
{
    for (;;)
        sleep(1);
}
