// A file named by path and opened anew for every read, so that several
// threads may read the same configuration file at once without sharing a
// descriptor.
#pragma once

#include <stdint.h>

const int SIMPLE_FILE_NAME_LEN = 255;  // holds a path of at most 254 characters

class CSimpleFile {
public:
    CSimpleFile();

    // Remembers the path and measures the file. 0, or -1 with length 0 when
    // the file cannot be opened or the path is longer than 254 characters
    // (refused rather than cut to the name of a different file).
    int open(const char* path);
    long seek(long pos);
    // Reads at most n bytes from the offset (which does not advance). Returns
    // the count, or -1 when the file cannot be opened or the offset is
    // negative.
    int read(void* buf, unsigned n);
    int close() { return 0; }
    int32_t filelength() const { return length; }
    const char* name() const { return filename; }

private:
    int32_t offset;
    int32_t length;
    char filename[SIMPLE_FILE_NAME_LEN];
};
