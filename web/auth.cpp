#include "web/auth.h"

#include <stdio.h>
#include <sys/random.h>

#include <stdexcept>

namespace webpanel {

std::string RandomHex(size_t bytes)
{
    std::string raw(bytes, '\0');
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = getrandom(&raw[done], bytes - done, 0);
        if (n <= 0)
            throw std::runtime_error("no random numbers from the kernel");
        done += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

std::string CookieValue(const std::string& header, const std::string& name)
{
    size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';'))
            ++at;
        const size_t end = header.find(';', at);
        const std::string item = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && item.compare(0, eq, name) == 0 && eq == name.size())
            return item.substr(eq + 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

Auth::Auth(const Options& opts, Checker checker) : m_opts(opts), m_checker(std::move(checker)) {}

void Auth::Expire()
{
    const auto now = Clock::now();
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = now - it->second.lastUse > std::chrono::seconds(m_opts.sessionIdleSec) ? m_sessions.erase(it) : ++it;
    for (auto it = m_failures.begin(); it != m_failures.end();)
        it = now - it->second.since > std::chrono::seconds(m_opts.failureWindowSec) ? m_failures.erase(it) : ++it;
}

int Auth::RetryAfter(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Expire();
    auto it = m_failures.find(address);
    if (it == m_failures.end() || it->second.count < m_opts.failuresAllowed)
        return 0;
    const auto left = std::chrono::seconds(m_opts.failureWindowSec) - (Clock::now() - it->second.since);
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(left).count()) + 1;
}

Auth::LoginResult Auth::Login(const std::string& address, const std::string& user, const std::string& password,
                              std::string* pSession, std::string* pToken)
{
    if (RetryAfter(address) > 0)
        return kTooMany;
    bool ok;
    {
        std::lock_guard<std::mutex> check(m_checkMutex);
        ok = m_checker(user, password);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ok) {
        Failures& f = m_failures[address];
        if (f.count == 0)
            f.since = Clock::now();
        ++f.count;
        return kWrong;
    }
    m_failures.erase(address);
    Expire();
    if (m_sessions.size() >= m_opts.maxSessions) {  // the longest unused makes room
        auto oldest = m_sessions.begin();
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        m_sessions.erase(oldest);
    }
    *pSession = RandomHex(32);
    *pToken = RandomHex(32);
    m_sessions[*pSession] = Session{user, *pToken, Clock::now()};
    return kLoggedIn;
}

void Auth::Logout(const std::string& session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(session);
}

bool Auth::Lookup(const std::string& session, std::string* pUser, std::string* pToken)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Expire();
    auto it = m_sessions.find(session);
    if (session.empty() || it == m_sessions.end())
        return false;
    it->second.lastUse = Clock::now();
    *pUser = it->second.user;
    *pToken = it->second.token;
    return true;
}

}  // namespace webpanel
