// Logins against the card root's account database (the same crypt check as
// the maintenance menus), sessions held by an HttpOnly cookie, a token per
// session for every request that changes something, and a limit on failed
// logins per client address.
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
    struct Options {
        int failuresAllowed = 5;     // failed logins per address within the window
        int failureWindowSec = 60;   // after which that address may try again
        int sessionIdleSec = 8 * 3600;
        size_t maxSessions = 256;
    };
    enum LoginResult { kLoggedIn, kWrong, kTooMany };
    using Checker = std::function<bool(const std::string& user, const std::string& password)>;

    Auth(const Options& opts, Checker checker);

    // On success *pSession and *pToken are new random values.
    LoginResult Login(const std::string& address, const std::string& user, const std::string& password,
                      std::string* pSession, std::string* pToken);
    void Logout(const std::string& session);
    // The user and token of a live session; false for an unknown or expired one.
    bool Lookup(const std::string& session, std::string* pUser, std::string* pToken);
    // Seconds until address may try again (0: it may now).
    int RetryAfter(const std::string& address);

    static const char* CookieName() { return "webpanel_session"; }

private:
    using Clock = std::chrono::steady_clock;
    struct Session {
        std::string user, token;
        Clock::time_point lastUse;
    };
    struct Failures {
        int count = 0;
        Clock::time_point since;
    };
    void Expire();  // m_mutex held

    const Options m_opts;
    Checker m_checker;
    std::mutex m_mutex;       // sessions and failures
    std::mutex m_checkMutex;  // one crypt check at a time
    std::map<std::string, Session> m_sessions;
    std::map<std::string, Failures> m_failures;
};

// Random hex text of 2*bytes characters from the kernel's generator.
std::string RandomHex(size_t bytes);
// Compares without an early exit, so the time says nothing about a token.
bool SameSecret(const std::string& a, const std::string& b);
// The value of one cookie from a Cookie header ("" if absent).
std::string CookieValue(const std::string& header, const std::string& name);

}  // namespace webpanel
