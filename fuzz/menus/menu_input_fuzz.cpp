// Telnet input into the line editor, the login dialogue and the controller's
// menu tree. The first byte chooses the login dialogue or a logged-in menu.
// Checks: the editor's line stays within 24 characters, the call stack stays
// within bounds, and nothing typed while a password is expected comes back.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "menus/menu_manager.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/memory_port.h"

namespace {

sc_test::MemoryPort* g_port;

// An empty card root: no account database, so no login can succeed.
void Setup()
{
    static char dir[] = "/tmp/menu_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    CardRootSet(dir);
    g_port = new sc_test::MemoryPort(PORT_TYPE_TCP_SERVER, 2005);
    // The waits after failed logins pass as the loop below says.
    CPlatformServices::UseTestClock();
    menuio_init();
    menuio_attach_port(1, g_port);
}

// Removes every occurrence of the texts the dialogue may print while a
// password is expected; anything left over would be an echo.
std::string StripDialogue(std::string s)
{
    for (const char* t : {"Login incorrect", "login: ", "No login within a minute: the connection is closed.", "\r",
                          "\n"}) {
        size_t at;
        while ((at = s.find(t)) != std::string::npos)
            s.erase(at, strlen(t));
    }
    return s;
}

void CheckState()
{
    const sMenu& m = menu[1];
    if (m.ucBufCount > MENU_LINE_MAX || m.cur_depth < 0 || m.cur_depth >= MENU_MAX_DEPTH ||
        m.call_stack[m.cur_depth] == nullptr || m.achBuf[MENU_LINE_MAX] != '\0')
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = (Setup(), true);
    (void)once;
    if (size == 0)
        return 0;
    const bool loggedIn = data[0] & 1;
    sc_menu_init(1, "HLX41M", "1.00 build 88");
    menu_login_delays_clear();
    menu_new_session(1);
    menuAuthenticate = loggedIn;
    g_port->TakeSent();
    g_port->Feed(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

    for (int calls = 0; calls < 4096 && g_port->Unread() > 0; ++calls) {
        if (menuAuthenticate) {
            menu_loop(1);
        } else {
            const bool password = menuLoginState == 1;
            CPlatformServices::AdvanceTestClock(menu_login_wait_ms(1));
            int r = menu_authenticate(1);
            std::string out = g_port->TakeSent();
            if (password && !StripDialogue(out).empty())
                abort();
            if (menuAuthenticate)
                abort();  // there is no account to log in with
            if (r == -1)
                menu_new_session(1);
        }
        CheckState();
    }
    menu_flush_input(1);  // whatever the call bound left over
    return 0;
}
