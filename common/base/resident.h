// Fixed pools whose objects are lent in rotation (a returned object goes to
// the back of its free list) reach every object only after several
// configurations, and the resident size grows until they have. Touching a
// pool's pages once, when it is built, makes the card's resident size what it
// will always be from the first configuration on.
#pragma once

#include <stddef.h>

// Makes [p, p + bytes) resident by writing each page's first byte back
// unchanged. Only where no other thread uses the memory yet.
inline void MakeResident(void* p, size_t bytes)
{
    const size_t kPage = 4096;  // the smallest page this card's kernels use
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < bytes; i += kPage)
        b[i] = b[i];
    if (bytes > 0)
        b[bytes - 1] = b[bytes - 1];
}
