// Shared set-up of the engine tests: console 0 (and 1) on in-memory ports,
// the login state reset, and a small tree whose actions record their calls.
#pragma once

#include <string>
#include <vector>

#include "menus/menus.h"
#include "tests/support/memory_port.h"

namespace menus_test {

struct Call {
    std::string entry;
    std::string text;  // "<null>" when called with a null text
    int len;
    int ctrl;
};

std::vector<Call>& Calls();

class MenuFixture {
public:
    MenuFixture()
    {
        menuio_init();
        menuio_attach_port(0, &con);
        menuio_attach_port(1, &tel);
        menu_new_session(0);
        menu_new_session(1);
        Calls().clear();
    }
    ~MenuFixture() { menuio_init(); }

    // Feeds bytes and runs the state machine until they are used up.
    std::string Type(int ctrl, const std::string& bytes)
    {
        sc_test::MemoryPort& p = ctrl == 0 ? con : tel;
        p.TakeSent();
        p.Feed(bytes);
        for (int i = 0; i < 50 && p.Unread() > 0; ++i)
            menu_loop(ctrl);
        menu_loop(ctrl);  // the redraw that follows a handled line
        return p.TakeSent();
    }

    sc_test::MemoryPort con;
    sc_test::MemoryPort tel;
};

}  // namespace menus_test
