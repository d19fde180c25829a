// A test account in a card root's account database (etc/passwd and
// etc/shadow), hashed with the system's crypt as the card's own are.
#pragma once

#include <crypt.h>

#include <string>

#include "tests/support/harness.h"

namespace menus_test {

inline std::string HashPassword(const char* password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return "";
    crypt_data data{};
    const char* h = crypt_rn(password, salt, &data, sizeof data);
    return h != nullptr ? h : "";
}

inline void WriteAccount(const sc_test::CardRoot& root, const char* user, const char* password)
{
    root.WriteFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n" + std::string(user) +
                                     ":x:1000:1000::/home/eng:/bin/sh\n");
    root.WriteFile("etc/shadow",
                   "root:!:19000:0:99999:7:::\n" + std::string(user) + ":" + HashPassword(password) + ":19000:0:99999:7:::\n");
}

}  // namespace menus_test
