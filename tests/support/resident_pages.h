// Fresh page-aligned memory to build an object in, and how many of its pages
// are not resident: for objects that must be resident once they are built.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace sc_test {

// Never unmapped: objects built in it may live for the rest of the process.
inline void* FreshPages(size_t bytes)
{
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mem == MAP_FAILED ? nullptr : mem;
}

// Pages of [mem, mem + bytes) not resident now; all of them if it cannot tell.
inline size_t AbsentPages(void* mem, size_t bytes)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (bytes + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(mem, pages * page, resident.data()) != 0)
        return pages;
    size_t absent = 0;
    for (unsigned char r : resident)
        absent += (r & 1) ? 0 : 1;
    return absent;
}

}  // namespace sc_test
