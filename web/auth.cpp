/*
 * Limits password checks and keeps the session table, all in memory under one mutex. A login runs
 * Begin, the caller's password check, then End, and on success NewSession; each admitted Begin
 * needs its End, or the address keeps a running check. Later requests go through Lookup or Live.
 * Old entries have no timer: Expire clears them at the start of the calls that depend on them.
 */
#include "web/auth.h"

#include <stdio.h>
#include <sys/random.h>

#include <algorithm>
#include <stdexcept>

namespace webpanel {

std::string RandomHex(size_t bytes)
{
    std::string raw(bytes, '\0');
    size_t done = 0;
    while (done < bytes) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues from where it
        // stopped. An error throws, so no short or partly zero value is ever returned.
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

// Two empty texts do not match, so a missing token can't equal a missing cookie value.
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
        // The whole name must match, and the split is at the first '=', so a value may contain
        // more of them. The first cookie of that name wins.
        if (eq != std::string::npos && item.compare(0, eq, name) == 0 && eq == name.size())
            return item.substr(eq + 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

Auth::Auth(const Options& opts) : m_opts(opts) {}

Auth::Clock::time_point Auth::Now() const
{
    return m_opts.now ? m_opts.now() : Clock::now();
}

void Auth::Expire()
{
    const auto now = Now();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const bool ended = now - it->second.lastUse > std::chrono::seconds(m_opts.sessionIdleSec) ||
                           now - it->second.created > std::chrono::seconds(m_opts.sessionLifetimeSec);
        it = ended ? m_sessions.erase(it) : ++it;
    }
    for (auto it = m_failures.begin(); it != m_failures.end();)
        it = now - it->second.last > std::chrono::seconds(m_opts.forgetSec) ? m_failures.erase(it) : ++it;
}

Auth::Admission Auth::Begin(const std::string& address, const std::string& user, int* pRetryAfterSec)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Expire();
    *pRetryAfterSec = 0;
    int& running = m_checking[address];
    if (running >= m_opts.checksPerAddress) {
        *pRetryAfterSec = 1;
        return kBusy;
    }
    Failures& f = m_failures[std::make_pair(address, user)];
    if (f.count >= m_opts.freeFailures) {
        // With the default options, 5 counted failures give 1 s, 8 give 8 s, and 11 give 64 s, cut
        // to 60. Capping the exponent at 30 keeps the shift in range however high the count
        // climbs.
        const int over = std::min(f.count - m_opts.freeFailures, 30);
        const auto delay = std::chrono::seconds(std::min<int64_t>(int64_t(1) << over, m_opts.maxDelaySec));
        const auto left = f.last + delay - Now();
        if (left > Clock::duration::zero()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
            *pRetryAfterSec = static_cast<int>((ms + 999) / 1000);
            return kTooSoon;
        }
    }
    ++f.count;
    f.last = Now();
    ++running;
    return kCheck;
}

void Auth::End(const std::string& address, const std::string& user, bool ok)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto running = m_checking.find(address);
    if (running != m_checking.end() && --running->second <= 0)
        m_checking.erase(running);
    // Success drops the whole failure count for this address and user. A refusal adds nothing,
    // because Begin has already counted it. The entry may also have expired while the check ran.
    auto f = m_failures.find(std::make_pair(address, user));
    if (f == m_failures.end())
        return;
    if (ok)
        m_failures.erase(f);
    else
        f->second.last = Now();  // the delay runs from the refusal
}

void Auth::NewSession(const std::string& user, uint64_t accountStamp, std::string* pSession, std::string* pToken)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Expire();
    // Expire has just run, so a live session is removed only when live ones alone fill the table.
    if (m_sessions.size() >= m_opts.maxSessions) {  // the longest unused makes room
        auto oldest = m_sessions.begin();
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        m_sessions.erase(oldest);
    }
    *pSession = RandomHex(32);
    *pToken = RandomHex(32);
    const auto now = Now();
    m_sessions[*pSession] = Session{user, *pToken, accountStamp, now, now};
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
    // Lookup counts as use and restarts the idle time; Live leaves lastUse alone, so asking it
    // does not keep a session open.
    it->second.lastUse = Now();
    *pUser = it->second.user;
    *pToken = it->second.token;
    return true;
}

bool Auth::Live(const std::string& session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Expire();
    return m_sessions.count(session) != 0;
}

void Auth::Revalidate(const std::function<uint64_t(const std::string& user)>& stamp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each user's stamp is fetched once per pass, however many sessions that user has. stamp runs
    // with m_mutex held and must not call back into this object, which would deadlock.
    std::map<std::string, uint64_t> current;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        auto c = current.find(it->second.user);
        if (c == current.end())
            c = current.emplace(it->second.user, stamp(it->second.user)).first;
        it = c->second != it->second.stamp ? m_sessions.erase(it) : ++it;
    }
}

size_t Auth::Sessions()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Expire();
    return m_sessions.size();
}

}  // namespace webpanel
