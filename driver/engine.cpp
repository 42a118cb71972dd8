#include "driver/engine.h"

#include <cstdio>

#include "io/error.h"
#include "io/node.h"

int engine_main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    set_error_handler(console_error_handler, nullptr);
    std::printf("korvel v3.0 x86_64 %s\n", node_backend_name());
    fatal_error(nullptr);
}
