// envdump [prefix]: lists the first valid boot-environment block on standard
// input. No usage text; the exit status tells the outcome.
#include <unistd.h>

#include "env/env_dump.h"

namespace {
env::env_t s_Block;  // one block, never on the stack
}

int main(int argc, char** argv)
{
    return env::EnvDump(STDIN_FILENO, stdout, argc > 1 ? argv[1] : nullptr, &s_Block);
}
