#include "env/env_dump.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace env {
namespace {

void PrintEntry(void* pCtx, const char* pText, size_t len)
{
    FILE* out = static_cast<FILE*>(pCtx);
    fwrite(pText, 1, len, out);
    fputc('\n', out);
}

}  // namespace

bool ReadBlock(int fd, env_t* pBlock)
{
    // A single read returns at most what the pipe holds (64 KiB), so one
    // read per block would reject a valid block arriving through a pipe.
    uint8_t* const p = reinterpret_cast<uint8_t*>(pBlock);
    size_t done = 0;
    while (done < sizeof(env_t)) {
        const ssize_t n = read(fd, p + done, sizeof(env_t) - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int EnvDump(int fd, FILE* out, const char* prefix, env_t* pWork)
{
    const size_t prefixLen = prefix != nullptr ? strlen(prefix) : 0;
    fprintf(out, "\n nn<%zu>", prefixLen);
    fflush(out);  // progress shows while a slow device or pipe delivers
    int status = ENVDUMP_NO_BLOCK;
    while (ReadBlock(fd, pWork)) {
        fputs("\n A", out);
        if (env_check(*pWork)) {
            env_list(*pWork, prefix, prefixLen, PrintEntry, out);
            status = ENVDUMP_LISTED;
            break;
        }
        fputs("\n env_check_fail", out);
        fflush(out);
    }
    if (fflush(out) != 0 || ferror(out))
        return ENVDUMP_NO_BLOCK;
    return status;
}

}  // namespace env
