// The page's files, built into the program from web/static/.
#pragma once

#include <stddef.h>

namespace webpanel {

struct StaticFile {
    const char* path;  // "/app.js"
    const char* type;  // content type
    const char* body;
    size_t size;
};
extern const StaticFile kStaticFiles[];
extern const size_t kStaticFileCount;

}  // namespace webpanel
