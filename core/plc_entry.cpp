/*
 * Process entry that hands its arguments to plc_main and returns its result.
 */
#include "core/main.h"

int main(int argc, char** argv)
{
    return plc_main(argc, argv);
}
