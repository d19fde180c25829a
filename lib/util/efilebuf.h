// A configuration file read as a stream, 8192 bytes at a time. A file that
// is missing reads as an empty stream.
#pragma once

#include <stdint.h>

#include "lib/util/estreambuf.h"
#include "lib/util/simple_file.h"

const unsigned EFILEBUF_CHUNK = 8192;

class EFileBuf : public EStreamBuf {
public:
    EFileBuf();

    // Names the file (at most 254 characters) and empties the buffers; the
    // stream counts as good from here on. A longer name is refused (false)
    // and leaves no name, so the stream reads as empty.
    bool setfile(const char* name);
    // Only reading ('r') is supported. Null when the file cannot be opened.
    EFileBuf* open(char mode);
    // Position of the next refill; a position outside the file reads as the end.
    void setfilepos(long pos);
    int close();
    bool isopen() const { return is_open; }
    int32_t length() const { return filelength; }

    bool good() override { return good_; }
    int underflow() override;
    int sync() override { return 0; }

private:
    char filename[SIMPLE_FILE_NAME_LEN];
    unsigned char buffer[EFILEBUF_CHUNK];
    int32_t filelength;
    int32_t filepos;
    bool firstRead;
    bool is_open;
    bool good_;
    CSimpleFile file;
};
