// The envdump program without its process: read blocks from a descriptor
// until one is valid, list it to a stream.
#pragma once

#include <stdio.h>

#include "env/env_block.h"

namespace env {

// Exit statuses of envdump.
constexpr int ENVDUMP_LISTED = 0;     // a valid block was listed
constexpr int ENVDUMP_NO_BLOCK = 1;   // input ended (or failed) without one

// Fills *pBlock from fd, reading until the block is full, so a pipe or a
// device that delivers a block in pieces reads the same as a file. False
// when the input ends or fails before the block is full.
bool ReadBlock(int fd, env_t* pBlock);

// The whole program: prints the prefix-length line, then reads and checks
// blocks until one is valid and lists its entries that begin with prefix
// (null: all), with the prefix cut off. pWork holds one block. Returns the
// exit status; output that cannot be written also fails the run.
int EnvDump(int fd, FILE* out, const char* prefix, env_t* pWork);

}  // namespace env
