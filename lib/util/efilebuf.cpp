#include "lib/util/efilebuf.h"

#include <string.h>

EFileBuf::EFileBuf() : filename{}, filelength(0), filepos(0), firstRead(true), is_open(false), good_(false)
{
}

bool EFileBuf::setfile(const char* name)
{
    close();
    setg(buffer, buffer, buffer);
    filename[0] = '\0';
    filelength = 0;
    filepos = 0;
    firstRead = true;
    good_ = true;
    if (name == nullptr || strlen(name) >= sizeof filename)
        return false;
    strcpy(filename, name);
    return true;
}

EFileBuf* EFileBuf::open(char mode)
{
    if (mode != 'r' || filename[0] == '\0')
        return nullptr;
    setg(buffer, buffer, buffer);
    filepos = 0;
    firstRead = true;
    if (file.open(filename) != 0) {
        is_open = false;
        filelength = 0;
        return nullptr;
    }
    filelength = file.filelength();
    is_open = true;
    return this;
}

void EFileBuf::setfilepos(long pos)
{
    // Dropping what is buffered makes the next read come from the new position.
    setg(buffer, buffer, buffer);
    filepos = pos < 0 ? -1 : (pos > INT32_MAX ? INT32_MAX : static_cast<int32_t>(pos));
}

int EFileBuf::close()
{
    is_open = false;
    setg(buffer, buffer, buffer);
    return file.close();
}

int EFileBuf::underflow()
{
    if (gnext_ < gend_)
        return *gnext_;
    // A position before the start or at or past the measured end reads as
    // the end of the file, never as a negative read count.
    if (!is_open || filepos < 0 || filepos >= filelength)
        return ESTREAM_EOF;
    int32_t want = filelength - filepos;
    if (want > static_cast<int32_t>(EFILEBUF_CHUNK))
        want = EFILEBUF_CHUNK;
    file.seek(filepos);
    int got = file.read(buffer, static_cast<unsigned>(want));
    firstRead = false;
    if (got <= 0) {
        // The file shrank or went away since it was measured.
        filelength = filepos;
        return ESTREAM_EOF;
    }
    filepos += got;
    setg(buffer, buffer, buffer + got);
    return buffer[0];
}
