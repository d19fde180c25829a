/*
 * Runs the maintenance menus and the telnet login as state machines stepped by repeated calls.
 * menu_new_session starts a visitor; menu_authenticate then takes name and password lines until
 * menuAuthenticate is set, and menu_loop walks the tree through call_stack. Both get their lines
 * from take_input, which collects bytes in the console's sMenu, so an unfinished line survives
 * from call to call. Login stage, name and failure count exist once, for console 1, while s_delays
 * keeps failures by peer address beyond a single connection. Until menu_init has set a root,
 * menu_loop does nothing.
 */
#include "menus/menus.h"

#include <stdio.h>
#include <string.h>

#include "common/base/sc_assert.h"
#include "menus/login_delays.h"
#include "platform_linux/platform_services.h"

sMenu menu[MENU_CONSOLES];
char product[256];
char software_ver[256];

uint8_t menuLoginState = 0;
bool menuAuthenticate = false;

namespace {

char menuLoginName[MENU_LINE_MAX + 1];
// Failures on the current connection; s_delays counts by address and is not reset by a new
// session.
char menuLoginFailures = 0;

// A line editor call handles at most this many bytes, so a sender that never
// ends a line cannot hold the main task.
const int kBytesPerCall = 256;

// One visitor of a console, from its first prompt.
struct SSession {
    bool Open;               // the dialogue runs (and its time-out with it)
    PlatformTime Start;      // the first prompt
    PlatformTime LastInput;  // the last byte typed
    // Key into s_delays. menu_new_session leaves it as it is, so it may be set before or after
    // that call.
    uint32_t Peer;
    bool PromptDue;          // "login: " once the failure delay is over
};
SSession s_session[MENU_CONSOLES];
CLoginDelays s_delays;
uint32_t s_minuteMs = MENU_MINUTE_MS;

int32_t Since(PlatformTime then)
{
    return CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), then);
}

void FormatAddress(uint32_t a, char* out, size_t size)
{
    snprintf(out, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
}

bool ValidCtrl(int ctrl)
{
    return ctrl >= 0 && ctrl < MENU_CONSOLES;
}

// explicit_bzero is not optimised away, as a memset of a buffer that is no longer read may be.
void Wipe(void* p, size_t n)
{
    explicit_bzero(p, n);
}

// Clears the whole buffer and not just the count, because the line may have been a password.
void ClearLine(sMenu& m)
{
    Wipe(m.achBuf, sizeof m.achBuf);
    m.ucBufCount = 0;
}

// A null src keeps the old text in dst. Longer text is cut to dstSize - 1 characters and
// terminated, so dstSize must be at least 1.
void CopyBounded(char* dst, size_t dstSize, const char* src)
{
    if (src == nullptr)
        return;
    size_t n = strnlen(src, dstSize - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

int ChildCount(const menu_entry_t* m)
{
    int n = 0;
    while (n < MENU_MAX_ITEMS && m->items[n] != nullptr)
        ++n;
    return n;
}

void GoUp(sMenu& s)
{
    // The root is never popped: leaving at depth 0 just draws it again.
    if (s.cur_depth > 0)
        s.call_stack[s.cur_depth--] = nullptr;
    s.title_displayed = false;
}

void DrawHeading(int ctrl, sMenu& s, menu_entry_t* m)
{
    menu_printf(ctrl, "\n\n---- %s %s %s ----\n\n", product, software_ver, m->text);
    // Runs before the list, so what fn prints stands between the heading and the entries.
    if (m->action.fn != nullptr)
        m->action.fn(nullptr, 0, ctrl);
    int count = ChildCount(m);
    for (int i = 0; i < count; ++i)
        menu_printf(ctrl, "(%02d) %s\n", i + 1, m->items[i]->text);
    menu_printf(ctrl, "\n");
    if (m->save_and_exit.fn != nullptr)
        menu_printf(ctrl, "(S) Save and Exit\n");
    menu_printf(ctrl, "(X) Exit\n");
    if (m->action.prompt[0] != '\0')
        menu_printf(ctrl, "%s", m->action.prompt);
    menu_flush(ctrl);
    s.title_displayed = true;
}

}  // namespace

bool is_printable(int c)
{
    return c >= 32 && c <= 126;
}

bool is_space(int c)
{
    return (c >= 9 && c <= 13) || c == 32;
}

void menu_init(int ctrl, menu_entry_t* root, const char* prodName, const char* softVer)
{
    if (!ValidCtrl(ctrl))
        return;
    CopyBounded(product, sizeof product, prodName);
    CopyBounded(software_ver, sizeof software_ver, softVer);
    sMenu& s = menu[ctrl];
    for (int i = 0; i < MENU_MAX_DEPTH; ++i)
        s.call_stack[i] = nullptr;
    s.call_stack[0] = root;
    s.cur_depth = 0;
    s.title_displayed = false;
    s.have_entered_number = false;
    s.entered_number = 0;
    s.leaf_prompt_displayed = false;
    ClearLine(s);
}

int take_input(int ctrl, char* buf, size_t* len)
{
    if (!ValidCtrl(ctrl) || buf == nullptr || len == nullptr)
        return 0;
    sMenu& s = menu[ctrl];
    // When the budget runs out, the bytes so far stay in achBuf and the next call goes on from
    // there.
    for (int budget = 0; budget < kBytesPerCall; ++budget) {
        int c = menu_may_getchar(ctrl);
        if (c < 0)
            return 0;
        // Bytes that are dropped further down count as input too, so they also put off the idle
        // time-out.
        s_session[ctrl].LastInput = CPlatformServices::GetTimeNow();
        // The password is never echoed, not even as erasures.
        const bool echo = menuLoginState != 1;
        if (c == 13) {
            menu_putchar(ctrl, '\n');
            // Leading spaces are skipped: for "  12" start is 2 and n is 2, and "12" is delivered.
            // Trailing spaces stay.
            int start = 0;
            while (start < s.ucBufCount && is_space(static_cast<unsigned char>(s.achBuf[start])))
                ++start;
            size_t n = static_cast<size_t>(s.ucBufCount - start);
            // With no room even for the terminator, buf is left untouched, but the line is still
            // consumed.
            if (*len == 0) {
                n = 0;
            } else {
                if (n > *len - 1)
                    n = *len - 1;
                memcpy(buf, s.achBuf + start, n);
                buf[n] = '\0';
            }
            *len = n;
            ClearLine(s);
            return 1;
        }
        if (c == 8 || c == 127) {
            if (s.ucBufCount > 0) {
                s.achBuf[--s.ucBufCount] = '\0';
                if (echo)
                    menu_printf(ctrl, "\b \b");
            }
            continue;
        }
        if (is_printable(c)) {
            // Characters past 24 are neither stored nor echoed, so the echo matches the stored
            // line.
            if (s.ucBufCount < MENU_LINE_MAX) {
                s.achBuf[s.ucBufCount++] = static_cast<char>(c);
                if (echo)
                    menu_putchar(ctrl, c);
            }
            continue;
        }
        // 0, line feed, other control bytes and 128-255 vanish (telnet
        // commands never get here: the console input consumes them).
    }
    return 0;
}

int menu_loop(int ctrl)
{
    if (!ValidCtrl(ctrl))
        return 0;
    sMenu& s = menu[ctrl];
    menu_entry_t* m = s.call_stack[s.cur_depth];
    if (m == nullptr)
        return 0;

    if (!s.title_displayed)
        DrawHeading(ctrl, s, m);

    if (!s.have_entered_number) {
        // Two characters and the terminator, enough for the 17 entries a menu can have.
        char choice[3];
        size_t len = sizeof choice;
        if (!take_input(ctrl, choice, &len))
            return 0;
        if (choice[0] == 'S' || choice[0] == 's') {
            if (m->save_and_exit.fn != nullptr)
                m->save_and_exit.fn(nullptr, 0, ctrl);
            GoUp(s);
            return 0;
        }
        if (choice[0] == 'X' || choice[0] == 'x') {
            if (m->exit.fn != nullptr)
                m->exit.fn(nullptr, 0, ctrl);
            GoUp(s);
            return 0;
        }
        // Entries are shown from 1: "12" makes n 1, then 12, and idx 11. An empty line or a
        // leading letter leaves n at 0, so idx is -1 and the entry is refused.
        int n = 0;
        for (size_t i = 0; i < len && choice[i] >= '0' && choice[i] <= '9'; ++i)
            n = n * 10 + (choice[i] - '0');
        const int idx = n - 1;
        if (idx < 0 || idx >= ChildCount(m)) {
            menu_printf(ctrl, "\nInvalid entry!!\n\n");
            menu_flush(ctrl);
            s.title_displayed = false;
            return 0;
        }
        // Remembered across calls: while a leaf waits for its value, the next line goes to the
        // value and is not read as a choice.
        s.entered_number = idx;
        s.have_entered_number = true;
    }

    menu_entry_t* child = m->items[s.entered_number];
    if (!child->is_leaf) {
        menu_flush(ctrl);
        // call_stack has slots 0 to 9, so the deepest submenu lies nine levels below the root.
        FATAL_ASSERT(s.cur_depth + 1 < MENU_MAX_DEPTH);
        s.call_stack[++s.cur_depth] = child;
        s.title_displayed = false;
        s.have_entered_number = false;
        s.leaf_prompt_displayed = false;
        return 0;
    }

    char value[MENU_LINE_MAX + 1];
    memset(value, 0, sizeof value);
    // A leaf without a prompt runs in the same call, with an empty value and length 0.
    size_t len = 0;
    if (child->action.prompt[0] != '\0') {
        if (!s.leaf_prompt_displayed) {
            menu_printf(ctrl, "  %s ", child->action.prompt);
            menu_flush(ctrl);
            s.leaf_prompt_displayed = true;
        }
        len = sizeof value;
        if (!take_input(ctrl, value, &len))
            return 0;
    }
    // Cleared before the action runs, so an action may start afresh (a new
    // session) without its state being overwritten here.
    s.title_displayed = false;
    s.have_entered_number = false;
    s.leaf_prompt_displayed = false;
    if (child->action.fn != nullptr)
        child->action.fn(value, static_cast<int>(len), ctrl);
    return 0;
}

int menu_authenticate(int ctrl)
{
    if (!ValidCtrl(ctrl))
        return 0;
    SSession& v = s_session[ctrl];
    // Tested before the failure delay, so waiting does not extend the minute. Clearing Open keeps
    // the message from going out again on a further call.
    if (v.Open && Since(v.Start) >= static_cast<int32_t>(s_minuteMs)) {
        v.Open = false;
        menu_printf(ctrl, "\nNo login within a minute: the connection is closed.\n");
        menu_flush(ctrl);
        return -1;
    }
    // What the visitor types waits for the delay of its last failure.
    if (s_delays.RemainingMs(v.Peer, CPlatformServices::GetTimeNow()) > 0)
        return 0;
    if (v.PromptDue) {
        v.PromptDue = false;
        menu_printf(ctrl, "login: ");
        menu_flush(ctrl);
    }
    char line[MENU_LINE_MAX + 1];
    size_t len = sizeof line;
    if (!take_input(ctrl, line, &len))
        return 0;

    if (menuLoginState == 0) {
        CopyBounded(menuLoginName, sizeof menuLoginName, line);
        Wipe(line, sizeof line);
        menu_printf(ctrl, "Password: ");
        menu_flush(ctrl);
        menuLoginState = 1;
        return 1;
    }

    const bool ok = CPlatformServices::AuthenticateUser(menuLoginName, line);
    Wipe(line, sizeof line);
    Wipe(menuLoginName, sizeof menuLoginName);
    // Back to the name stage whatever the result, which also turns the echo on again.
    menuLoginState = 0;
    if (ok) {
        menuAuthenticate = true;
        menuLoginFailures = 0;
        s_delays.Succeeded(v.Peer);
        // Makes the next menu_loop draw the heading for the user who has just logged in.
        menu[ctrl].title_displayed = false;
        return 1;
    }
    menu_printf(ctrl, "Login incorrect\n");
    menuAuthenticate = false;
    uint32_t delayMs = 0;
    const unsigned inARow = s_delays.Failed(v.Peer, CPlatformServices::GetTimeNow(), &delayMs);
    char peer[16];
    FormatAddress(v.Peer, peer, sizeof peer);
    printf("Console: failed login from %s (%u in a row); its next check in %u s\n\r", peer, inARow,
           static_cast<unsigned>(delayMs / 1000));
    // The first two failures return 1 and go back to the name; the third resets the count and
    // returns -1.
    if (++menuLoginFailures >= 3) {
        menuLoginFailures = 0;
        v.Open = false;
        menu_flush(ctrl);
        return -1;
    }
    v.PromptDue = true;
    menu_flush(ctrl);
    return 1;
}

bool menu_idle_expired(int ctrl, uint32_t idleMinutes)
{
    if (!ValidCtrl(ctrl) || ctrl != 1 || !menuAuthenticate)
        return false;
    // Multiplied in 64 bits: 100000 minutes of 60000 ms make 6000000000, more than 32 bits hold.
    // The cap is the largest value the signed result of Since can reach.
    uint64_t limit = static_cast<uint64_t>(idleMinutes) * s_minuteMs;
    if (limit > 0x7FFFFFFFu)
        limit = 0x7FFFFFFFu;
    if (Since(s_session[ctrl].LastInput) < static_cast<int32_t>(limit))
        return false;
    menuAuthenticate = false;
    s_session[ctrl].Open = false;
    menu_printf(ctrl, "\nNo input for %u minute%s: the session is closed.\n", static_cast<unsigned>(idleMinutes),
                idleMinutes == 1 ? "" : "s");
    menu_flush(ctrl);
    return true;
}

void menu_set_minute_ms(uint32_t ms)
{
    s_minuteMs = ms > 0 ? ms : MENU_MINUTE_MS;
}

uint32_t menu_minute_ms()
{
    return s_minuteMs;
}

void menu_set_peer(int ctrl, uint32_t address)
{
    if (ValidCtrl(ctrl))
        s_session[ctrl].Peer = address;
}

uint32_t menu_login_wait_ms(int ctrl)
{
    return ValidCtrl(ctrl) ? s_delays.RemainingMs(s_session[ctrl].Peer, CPlatformServices::GetTimeNow()) : 0;
}

void menu_login_delays_clear()
{
    s_delays.Clear();
}

// Takes one byte whatever it is, so a key other than Enter is lost to take_input.
bool menu_check_for_enter(int ctrl)
{
    return menu_may_getchar(ctrl) == 13;
}

void menu_flush_input(int ctrl)
{
    // The bound keeps a steady sender from holding the loop. Bytes already collected in achBuf
    // stay there.
    for (int i = 0; i < 4096 && menu_may_getchar(ctrl) >= 0; ++i) {
    }
}

void menu_new_session(int ctrl)
{
    if (!ValidCtrl(ctrl))
        return;
    sMenu& s = menu[ctrl];
    s.have_entered_number = false;
    s.leaf_prompt_displayed = false;
    s.title_displayed = false;
    ClearLine(s);
    menuio_new_connection(ctrl);
    SSession& v = s_session[ctrl];
    v.Open = true;
    v.Start = v.LastInput = CPlatformServices::GetTimeNow();
    v.PromptDue = false;
    // The login globals belong to console 1, so a new session on console 0 must not log the telnet
    // user out.
    if (ctrl == 1) {
        menuAuthenticate = false;
        menuLoginState = 0;
        Wipe(menuLoginName, sizeof menuLoginName);
        menuLoginFailures = 0;
    }
}

int menu_login_failures()
{
    return menuLoginFailures;
}
