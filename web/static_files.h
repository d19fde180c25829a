// The page's files, built into the program from web/static/.
#pragma once

#include <stddef.h>

namespace webpanel {

struct StaticFile {
    const char* path;        // "/app.js"
    const char* hashedPath;  // "/app.0123456789abcdef.js", kept for good by browsers; "" for the page
    const char* type;        // content type
    const char* body;
    size_t size;
    const char* etag;  // quoted
};
extern const StaticFile kStaticFiles[];
extern const size_t kStaticFileCount;

}  // namespace webpanel
