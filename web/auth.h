// Logins and sessions. A login's password check is admitted by a limit
// keyed on the client's address and the user: each check counts as a
// failure before it runs (a success takes it back), so a burst of logins
// gets no more checks than the limit allows; past the free failures each
// further check waits a delay that doubles with every failure, so the
// right password still logs in once the delay has passed. At most a few
// checks run at once per address. Sessions are held by an HttpOnly cookie,
// with a token for every request that changes something; a session ends at
// logout, after an idle time, after an absolute lifetime, and when its
// user's account entry changes (a new password).
//
// Threads:  any; every member takes m_mutex.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace webpanel {

class Auth {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        int freeFailures = 5;          // failed checks per address and user before the delay
        int maxDelaySec = 60;          // the delay doubles from 1 s up to this
        int forgetSec = 15 * 60;       // failures forgotten after this long without a check
        int checksPerAddress = 2;      // checks running at once for one address
        int sessionIdleSec = 8 * 3600;
        int sessionLifetimeSec = 12 * 3600;
        size_t maxSessions = 256;
        std::function<Clock::time_point()> now;  // tests move time; default the steady clock
    };
    enum Admission { kCheck, kTooSoon, kBusy };

    explicit Auth(const Options& opts);

    // Before a password check: kCheck (counted as a failure until End says
    // otherwise), kTooSoon (*pRetryAfterSec until the next check may run) or
    // kBusy (the address has its checks running). Nothing is counted for a
    // refusal.
    Admission Begin(const std::string& address, const std::string& user, int* pRetryAfterSec);
    // After the check that Begin admitted.
    void End(const std::string& address, const std::string& user, bool ok);

    // A new session for user, whose account entry is stamped accountStamp;
    // *pSession and *pToken are new random values.
    void NewSession(const std::string& user, uint64_t accountStamp, std::string* pSession, std::string* pToken);
    void Logout(const std::string& session);
    // The user and token of a live session; false for an unknown or ended one.
    bool Lookup(const std::string& session, std::string* pUser, std::string* pToken);
    bool Live(const std::string& session);
    // Ends every session whose user's account stamp is no longer the one it
    // logged in with (stamp gives the current one).
    void Revalidate(const std::function<uint64_t(const std::string& user)>& stamp);
    size_t Sessions();

    static const char* CookieName() { return "webpanel_session"; }

private:
    struct Session {
        std::string user, token;
        uint64_t stamp;
        Clock::time_point created, lastUse;
    };
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    Clock::time_point Now() const;
    void Expire();  // m_mutex held

    const Options m_opts;
    std::mutex m_mutex;
    std::map<std::string, Session> m_sessions;
    std::map<std::pair<std::string, std::string>, Failures> m_failures;  // (address, user)
    std::map<std::string, int> m_checking;                              // address: checks running
};

// Random hex text of 2*bytes characters from the kernel's generator.
std::string RandomHex(size_t bytes);
// Compares without an early exit, so the time says nothing about a token.
bool SameSecret(const std::string& a, const std::string& b);
// The value of one cookie from a Cookie header ("" if absent).
std::string CookieValue(const std::string& header, const std::string& name);

}  // namespace webpanel
