// HTTP/1.1 by hand over the harness's TCP client, from any local address:
// what the web tests send as an attacker would, and a client from another
// address beside it.
#pragma once

#include <stdlib.h>

#include <string>

#include "tests/support/harness.h"

namespace web_test {

struct Reply {
    int status = -1;  // -1: no answer
    std::string head, body;

    std::string Header(const std::string& name) const
    {
        std::string lower = head, want = "\r\n" + name + ":";
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (char& c : want)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find(want);
        if (at == std::string::npos)
            return "";
        const size_t from = head.find_first_not_of(' ', at + want.size());
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// Reads one answer (head and its Content-Length body) within timeoutMs.
inline bool ReadReply(sc_test::TcpClient& c, int timeoutMs, Reply* out)
{
    if (!c.WaitFor("\r\n\r\n", timeoutMs))
        return false;
    const std::string all = c.Received();
    const size_t end = all.rfind("\r\n\r\n") + 4;
    size_t start = all.rfind("HTTP/1.", end - 4);
    if (start == std::string::npos)
        return false;
    out->head = all.substr(start, end - start);
    out->status = atoi(out->head.c_str() + 9);
    const std::string len = out->Header("Content-Length");
    out->body.clear();
    const size_t n = static_cast<size_t>(atoi(len.c_str()));
    return n == 0 || c.ReadBytes(n, timeoutMs, &out->body);
}

inline std::string Request(const std::string& method, const std::string& path, const std::string& headers,
                           const std::string& body = "")
{
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + headers;
    if (method == "POST")
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

inline std::string JsonPost(const std::string& path, const std::string& body, const std::string& headers = "")
{
    return Request("POST", path, "Content-Type: application/json\r\n" + headers, body);
}

// One request on a new connection from the address from.
inline bool Exchange(const std::string& request, const char* from, int timeoutMs, Reply* out,
                     uint16_t port = 8080)
{
    sc_test::TcpClient c;
    return c.Connect("127.0.0.1", port, timeoutMs, from) && c.Send(request) && ReadReply(c, timeoutMs, out);
}

// A login's cookie ("webpanel_session=...") and token, from its answer.
inline bool LoggedIn(const Reply& r, std::string* pCookie, std::string* pToken)
{
    const std::string set = r.Header("Set-Cookie");
    const size_t t = r.body.find("\"token\":\"");
    if (r.status != 200 || set.empty() || t == std::string::npos)
        return false;
    *pCookie = set.substr(0, set.find(';'));
    *pToken = r.body.substr(t + 9, 64);
    return true;
}

}  // namespace web_test
