// A test account in a card root's account database (etc/passwd and
// etc/shadow), hashed with the system's crypt as the card's own are.
#pragma once

#include <crypt.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// Logs in on the card's telnet console and makes the menu choices, each
// sent once the text before it has come; *page gets all that came by the
// last text waited for.
inline ::testing::AssertionResult ConsolePage(const char* user, const char* password,
                                              const std::vector<std::pair<std::string, std::string>>& steps,
                                              std::string* page, int waitMs = 10000)
{
    sc_test::TcpClient c;
    const std::string nego("\xff\xfb\x03\xff\xfd\x01\xff\xfd\x03", 9);
    if (!c.ConnectWithin("127.0.0.1", 2005, waitMs) || !c.WaitFor("login: ", waitMs) || !c.Send(nego) ||
        !c.Send(std::string(user) + "\r\n") || !c.WaitFor("Password: ", waitMs) ||
        !c.Send(std::string(password) + "\r\n") || !c.WaitFor("(X) Exit\r\n> ", waitMs))
        return ::testing::AssertionFailure() << "console login: " << c.Received();
    for (const auto& step : steps)
        if (!c.Send(step.first + "\r\n") || !c.WaitFor(step.second, waitMs))
            return ::testing::AssertionFailure() << "console, after " << step.first << ": " << c.Received();
    *page = c.Received();
    return ::testing::AssertionSuccess();
}

}  // namespace menus_test
