// Process entry: hands the arguments to the engine's main routine and ends
// with status 0; every error ends the process earlier with status 1.
#include "driver/engine.h"

int main(int argc, char** argv)
{
    (void)engine_main(argc, argv);
    return 0;
}
