#include "lib/util/simple_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

CSimpleFile::CSimpleFile() : offset(0), length(0), filename{}
{
}

int CSimpleFile::open(const char* path)
{
    offset = 0;
    length = 0;
    filename[0] = '\0';
    if (path == nullptr || strlen(path) >= sizeof filename)
        return -1;
    strcpy(filename, path);
    // Non-blocking, so that a name that turns out to be a pipe cannot hang the
    // reader; only regular files are configuration.
    int fd = ::open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!ok)
        return -1;
    // Configuration files are small; a size past the signed 32-bit range is
    // shown as its largest value rather than as a negative length.
    length = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
    return 0;
}

long CSimpleFile::seek(long pos)
{
    if (pos < 0)
        pos = -1;
    else if (pos > INT32_MAX)
        pos = INT32_MAX;
    offset = static_cast<int32_t>(pos);
    return offset;
}

int CSimpleFile::read(void* buf, unsigned n)
{
    if (filename[0] == '\0' || buf == nullptr || offset < 0)
        return -1;
    int fd = ::open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (n > INT32_MAX)
        n = INT32_MAX;
    unsigned done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<unsigned char*>(buf) + done, n - done, static_cast<off_t>(offset) + done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            ::close(fd);
            return -1;
        }
        if (r == 0)
            break;
        done += static_cast<unsigned>(r);
    }
    ::close(fd);
    return static_cast<int>(done);
}
