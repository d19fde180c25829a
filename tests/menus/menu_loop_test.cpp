// The menu state machine over a small tree: headings, choices, submenus,
// leaves with and without a prompt, save-and-exit, and new sessions.
#include <gtest/gtest.h>

#include "tests/menus/menu_fixture.h"

namespace menus_test {

std::vector<Call>& Calls()
{
    static std::vector<Call> calls;
    return calls;
}

}  // namespace menus_test

namespace {

using menus_test::Call;
using menus_test::Calls;
using menus_test::MenuFixture;

template <int N>
int Record(const char* text, int len, int ctrl)
{
    static const char* const names[] = {"root", "sub", "ask", "plain", "save", "exit", "deep"};
    Calls().push_back({names[N], text != nullptr ? std::string(text) : "<null>", len, ctrl});
    return 0;
}

menu_entry_t leafAsk = {"Ask", true, {Record<2>, "Value?"}, {}, {}, {}};
menu_entry_t leafPlain = {"Plain", true, {Record<3>, ""}, {}, {}, {}};
menu_entry_t sub = {"Sub", false, {Record<1>, "sub> "}, {Record<4>, ""}, {Record<5>, ""}, {&leafAsk, &leafPlain}};
menu_entry_t quiet = {"Quiet", false, {nullptr, ""}, {}, {}, {}};
menu_entry_t root = {"Top", false, {Record<0>, "> "}, {}, {}, {&sub, &leafPlain, &quiet}};

const std::string kRootHeading =
    "\r\n\r\n---- PROD 9.99 build 1 Top ----\r\n\r\n"
    "(01) Sub\r\n(02) Plain\r\n(03) Quiet\r\n\r\n(X) Exit\r\n> ";
const std::string kSubHeading =
    "\r\n\r\n---- PROD 9.99 build 1 Sub ----\r\n\r\n"
    "(01) Ask\r\n(02) Plain\r\n\r\n(S) Save and Exit\r\n(X) Exit\r\nsub> ";

class MenuLoop : public ::testing::Test, public MenuFixture {
protected:
    void SetUp() override
    {
        menu_init(0, &root, "PROD", "9.99 build 1");
        con.TakeSent();
        menu_loop(0);
        ASSERT_EQ(kRootHeading, con.TakeSent());
        ASSERT_EQ(1u, Calls().size());
        EXPECT_EQ("<null>", Calls()[0].text);
        Calls().clear();
    }
    int Depth() const { return menu[0].cur_depth; }
};

TEST_F(MenuLoop, HeadingIsDrawnOnceUntilSomethingHappens)
{
    for (int i = 0; i < 5; ++i)
        menu_loop(0);
    EXPECT_EQ("", con.TakeSent());
    EXPECT_TRUE(Calls().empty());
    // Drawing a screen flushes the port.
    int resets = con.Resets();
    EXPECT_EQ("\r\n\r\nInvalid entry!!\r\n\r\n" + kRootHeading, Type(0, "\r"));
    EXPECT_GT(con.Resets(), resets);
}

TEST_F(MenuLoop, InvalidChoicesRedrawTheList)
{
    const char* const bad[] = {"0\r", "4\r", "18\r", "17\r", "abc\r", "-1\r", "99\r", "\r"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        std::string echo(b, strlen(b) - 1);
        EXPECT_EQ(echo + "\r\n\r\nInvalid entry!!\r\n\r\n" + kRootHeading, Type(0, b));
        EXPECT_EQ(0, Depth());
    }
    // "18" is cut to two characters; "123" to "12", also invalid.
    EXPECT_EQ("123\r\n\r\nInvalid entry!!\r\n\r\n" + kRootHeading, Type(0, "123\r"));
}

TEST_F(MenuLoop, SubmenuIsEnteredAndLeft)
{
    EXPECT_EQ("1\r\n" + kSubHeading, Type(0, "1\r"));
    EXPECT_EQ(1, Depth());
    ASSERT_EQ(1u, Calls().size());
    EXPECT_EQ("sub", Calls()[0].entry);
    Calls().clear();

    // X runs the exit action and goes back up.
    EXPECT_EQ("x\r\n" + kRootHeading, Type(0, "x\r"));
    EXPECT_EQ(0, Depth());
    ASSERT_EQ(2u, Calls().size());
    EXPECT_EQ("exit", Calls()[0].entry);
    EXPECT_EQ("root", Calls()[1].entry);
    Calls().clear();

    // S runs save-and-exit; a leading blank before the number is skipped.
    Type(0, " 1\r");
    EXPECT_EQ(1, Depth());
    Calls().clear();
    EXPECT_EQ("S\r\n" + kRootHeading, Type(0, "S\r"));
    EXPECT_EQ("save", Calls()[0].entry);
    EXPECT_EQ(0, Depth());
}

TEST_F(MenuLoop, ExitAndSaveAtTheRootStayThere)
{
    EXPECT_EQ("X\r\n" + kRootHeading, Type(0, "X\r"));
    EXPECT_EQ(0, Depth());
    EXPECT_EQ("s\r\n" + kRootHeading, Type(0, "s\r"));  // no (S) line, still works
    EXPECT_EQ(0, Depth());
    // A submenu without prompt, heading action or children.
    EXPECT_EQ("3\r\n\r\n\r\n---- PROD 9.99 build 1 Quiet ----\r\n\r\n\r\n(X) Exit\r\n", Type(0, "3\r"));
    EXPECT_EQ(1, Depth());
}

TEST_F(MenuLoop, LeafWithPromptAsksOnceAndPassesTheValue)
{
    Type(0, "1\r");
    Calls().clear();
    con.Feed("1\r");
    menu_loop(0);
    EXPECT_EQ("1\r\n  Value? ", con.TakeSent());
    // However many passes go by, the prompt is not repeated.
    for (int i = 0; i < 5; ++i)
        menu_loop(0);
    con.Feed(" 42");
    menu_loop(0);
    menu_loop(0);
    EXPECT_EQ(" 42", con.TakeSent());
    EXPECT_TRUE(Calls().empty());
    con.Feed("\r");
    menu_loop(0);
    ASSERT_EQ(1u, Calls().size());
    EXPECT_EQ("ask", Calls()[0].entry);
    EXPECT_EQ("42", Calls()[0].text);
    EXPECT_EQ(2, Calls()[0].len);
    EXPECT_EQ(0, Calls()[0].ctrl);
    // The same submenu is drawn again.
    menu_loop(0);
    EXPECT_EQ("\r\n" + kSubHeading, con.TakeSent());
    EXPECT_EQ(1, Depth());
}

TEST_F(MenuLoop, LeafWithoutPromptRunsAtOnceWithAnEmptyText)
{
    EXPECT_EQ("2\r\n" + kRootHeading, Type(0, "2\r"));
    ASSERT_EQ(2u, Calls().size());
    EXPECT_EQ("plain", Calls()[0].entry);
    EXPECT_EQ("", Calls()[0].text);
    EXPECT_EQ(0, Calls()[0].len);
}

TEST_F(MenuLoop, NewSessionDropsThePendingPromptAndLineButKeepsTheSubmenu)
{
    Type(0, "1\r");
    Type(0, "1\r");  // "Value?" is open
    con.Feed("hal");
    menu_loop(0);
    Calls().clear();
    menu_new_session(0);
    con.TakeSent();
    // The next line is a menu choice again, not the answer to the prompt.
    EXPECT_EQ(kSubHeading + "2\r\n" + kSubHeading, Type(0, "2\r"));
    EXPECT_EQ(1, Depth());
    ASSERT_FALSE(Calls().empty());
    EXPECT_EQ("sub", Calls()[0].entry);
    EXPECT_EQ("plain", Calls()[1].entry);
    EXPECT_EQ("", Calls()[1].text);  // nothing of "hal" survived
}

TEST_F(MenuLoop, ConsolesKeepTheirOwnState)
{
    menu_init(1, &root, nullptr, nullptr);  // null keeps the texts
    Type(0, "1\r");
    EXPECT_EQ(1, menu[0].cur_depth);
    EXPECT_EQ(0, menu[1].cur_depth);
    tel.TakeSent();
    menu_loop(1);
    EXPECT_EQ(kRootHeading, tel.TakeSent());
}

// A chain of submenus deeper than the call stack is a broken tree.
menu_entry_t chain[MENU_MAX_DEPTH + 1];

TEST(MenuDepth, TooDeepTreeIsFatal)
{
    for (int i = 0; i <= MENU_MAX_DEPTH; ++i) {
        snprintf(chain[i].text, sizeof chain[i].text, "L%d", i);
        chain[i].is_leaf = false;
        if (i < MENU_MAX_DEPTH)
            chain[i].items[0] = &chain[i + 1];
    }
    EXPECT_DEATH(
        {
            sc_test::MemoryPort port;
            menuio_init();
            menuio_attach_port(0, &port);
            menu_init(0, &chain[0], "P", "V");
            for (int i = 0; i < 3 * MENU_MAX_DEPTH; ++i) {
                port.Feed("1\r");
                menu_loop(0);
                menu_loop(0);
            }
        },
        "cur_depth \\+ 1 < MENU_MAX_DEPTH");
}

}  // namespace
