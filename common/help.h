// The programs' answer to --help: their usage on stdout and exit code 0.
#pragma once

#include <stdio.h>
#include <string.h>

namespace tarnwick {

// True when the only argument asks for the usage: --help or -h.
inline bool AsksForHelp(int argc, char** argv)
{
    return argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
}

// Prints usage when the arguments ask for it; true then, and the program ends with 0.
inline bool AnswerHelp(int argc, char** argv, const char* usage)
{
    if (!AsksForHelp(argc, argv))
        return false;
    fputs(usage, stdout);
    return true;
}

}  // namespace tarnwick
