// envdump [prefix]: lists the first valid boot-environment block on standard
// input. No usage text; the exit status tells the outcome. Started from a
// terminal without a redirection it would seem to hang, so it says where it
// reads from (on standard error, leaving standard output as it was).
#include <stdio.h>
#include <unistd.h>

#include "env/env_dump.h"

namespace {
env::env_t s_Block;  // one block, never on the stack
}

int main(int argc, char** argv)
{
    if (isatty(STDIN_FILENO))
        fputs("reading the environment block from standard input\n", stderr);
    return env::EnvDump(STDIN_FILENO, stdout, argc > 1 ? argv[1] : nullptr, &s_Block);
}
