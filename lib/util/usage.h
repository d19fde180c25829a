// The usage line of a tool or stand-in. Asked for (--help), it goes to
// standard output and the program ends with 0; after a wrong command line it
// goes to standard error and the program ends with its own failure status.
// Header only: the programs that use it link nothing else of this folder.
#pragma once

#include <stdio.h>
#include <string.h>

// True when any argument is --help.
inline bool AsksForUsage(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0)
            return true;
    return false;
}

// Prints the usage where status says and returns status, for main's return.
inline int ShowUsage(const char* usage, int status)
{
    fputs(usage, status == 0 ? stdout : stderr);
    return status;
}
