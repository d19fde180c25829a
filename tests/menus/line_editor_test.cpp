// The line editor: echo, erasing, the 24-character limit, bytes that vanish,
// delivery cut to the caller's buffer, and silence while a password is typed.
#include <gtest/gtest.h>

#include "tests/menus/menu_fixture.h"

namespace {

using menus_test::MenuFixture;

// Feeds raw bytes into in-memory ports and checks the two stages they pass on the way to a menu:
// menu_may_getchar, which takes telnet commands out of the stream, and take_input, which edits,
// echoes and delivers a line. The LineEditor tests work on console 0 with the ports the fixture
// attaches. The MenuIo input and output tests attach their own port to console 1, so they call
// menuio_init first and again before that local port goes out of scope.
class LineEditor : public ::testing::Test, public MenuFixture {
protected:
    // Feeds bytes and calls take_input until a line comes (or calls run out).
    bool Line(const std::string& bytes, std::string* pLine, size_t bufSize = 25)
    {
        con.Feed(bytes);
        char buf[64];
        for (int i = 0; i < 50; ++i) {
            // The length goes in as the buffer's size and comes back as the line's length, so it
            // is set anew for each call.
            size_t len = bufSize;
            if (take_input(0, buf, &len)) {
                EXPECT_EQ(len, strlen(buf));
                *pLine = std::string(buf, len);
                return true;
            }
            // Looked at only after the call, so that a line ended by the last byte fed is still
            // returned; with nothing unread, further calls could not finish one.
            if (con.Unread() == 0)
                return false;
        }
        return false;
    }
};

TEST_F(LineEditor, DeliversLinesAndEchoesAsTyped)
{
    struct {
        const char* name;
        // A std::string, so that a case can hold a zero byte by giving its length, as the
        // control-byte case does with 11.
        std::string typed;
        std::string line;
        // An erase shows as backspace, blank, backspace. After 26 z's only 24 are kept and echoed;
        // the erase takes the 24th and Y fills its place.
        std::string echo;
    } const cases[] = {
        {"backspace", "12\b3\r", "13", "12\b \b3\r\n"},
        {"delete", "ab\x7f" "c\r", "ac", "ab\b \bc\r\n"},
        {"erase on empty line echoes nothing", "\b\x7fx\r", "x", "x\r\n"},
        {"leading blanks skipped, tab vanishes", "  \t 2\r", "2", "   2\r\n"},
        {"tab inside a line vanishes", "a\tb\r", "ab", "ab\r\n"},
        {"empty line", "\r", "", "\r\n"},
        {"control and high bytes vanish", std::string("\xff\xfd\x03" "a\nb\0\x1b" "c\x80\r", 11), "abc", "abc\r\n"},
        {"30 characters keep the first 24", std::string(30, 'k') + "\r", std::string(24, 'k'),
         std::string(24, 'k') + "\r\n"},
        {"erase after the limit removes the 24th", std::string(26, 'z') + "\bY\r", std::string(23, 'z') + "Y",
         std::string(24, 'z') + "\b \bY\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        con.TakeSent();
        std::string line;
        ASSERT_TRUE(Line(c.typed, &line));
        EXPECT_EQ(c.line, line);
        EXPECT_EQ(c.echo, con.TakeSent());
        EXPECT_EQ(0u, con.Unread());
    }
}

TEST_F(LineEditor, LineIsCutToTheBufferAndTheRestOfTheInputWaits)
{
    std::string line;
    // A size of 3 leaves room for two characters and the terminator. The cut-off 345 is lost
    // rather than kept for the next call, so the two unread bytes are 9 and its carriage return.
    ASSERT_TRUE(Line("12345\r9\r", &line, 3));
    EXPECT_EQ("12", line);
    EXPECT_EQ(2u, con.Unread());  // the next line is untouched
    ASSERT_TRUE(Line("", &line, 3));
    EXPECT_EQ("9", line);

    // A buffer of one holds only the terminator; of zero nothing at all.
    ASSERT_TRUE(Line("abc\r", &line, 1));
    EXPECT_EQ("", line);
    char untouched = 'q';
    size_t len = 0;
    con.Feed("abc\r");
    while (!take_input(0, &untouched, &len)) {
        // Ends the test instead of looping for ever if the input runs out before a line is
        // reported.
        ASSERT_GT(con.Unread(), 0u);
    }
    EXPECT_EQ(0u, len);
    EXPECT_EQ('q', untouched);
}

TEST_F(LineEditor, PartialLineWaitsAcrossCallsWithoutDelivering)
{
    char buf[25];
    size_t len = sizeof buf;
    con.Feed("ab");
    EXPECT_EQ(0, take_input(0, buf, &len));
    EXPECT_EQ(0, take_input(0, buf, &len));  // nothing waiting
    con.Feed("c\r");
    len = sizeof buf;
    ASSERT_EQ(1, take_input(0, buf, &len));
    EXPECT_STREQ("abc", buf);
}

TEST_F(LineEditor, NothingOfAPasswordIsEchoed)
{
    menuLoginState = 1;
    std::string line;
    ASSERT_TRUE(Line("s3cr\bet!\r", &line));
    menuLoginState = 0;
    // Erasing still works unseen: the backspace removes the r.
    EXPECT_EQ("s3cet!", line);
    EXPECT_EQ("\r\n", con.TakeSent());
}

TEST_F(LineEditor, NoPortReadsAsNothingWaitingAndDropsOutput)
{
    menuio_attach_port(0, nullptr);
    EXPECT_EQ(-1, menu_may_getchar(0));
    char buf[4];
    size_t len = sizeof buf;
    EXPECT_EQ(0, take_input(0, buf, &len));
    // The result counts the formatted text, whether or not a port took it.
    EXPECT_EQ(5, menu_printf(0, "hello"));
    // Console numbers other than 0 and 1 are ignored.
    EXPECT_EQ(-1, menu_may_getchar(2));
    EXPECT_EQ(-1, menu_may_getchar(-1));
    EXPECT_EQ(0, take_input(7, buf, &len));
    EXPECT_EQ(0, menu_loop(5));
    EXPECT_EQ(0, menu_authenticate(-3));
}

TEST(MenuIo, PrintfCutsLongOutputAndTranslatesLineFeeds)
{
    sc_test::MemoryPort port;
    menuio_init();
    menuio_attach_port(1, &port);
    // Counted before the line feed grows to two bytes: 3 is returned, 4 are sent.
    EXPECT_EQ(3, menu_printf(1, "a\nb"));
    EXPECT_EQ("a\r\nb", port.TakeSent());
    std::string big(400, 'x');
    EXPECT_EQ(400, menu_printf(1, "%s", big.c_str()));
    EXPECT_EQ(std::string(254, 'x'), port.TakeSent());
    // Every byte is its own send.
    int before = port.SendCalls();
    menu_printf(1, "abc");
    EXPECT_EQ(before + 3, port.SendCalls());

    port.Feed("\r");
    EXPECT_TRUE(menu_check_for_enter(1));
    port.Feed("a");
    EXPECT_FALSE(menu_check_for_enter(1));
    // The byte that was not Enter has been consumed by the check.
    EXPECT_EQ(0u, port.Unread());
    EXPECT_FALSE(menu_check_for_enter(1));
    port.Feed("many bytes");
    menu_flush_input(1);
    EXPECT_EQ(0u, port.Unread());

    int resets = port.Resets();
    menu_flush(1);
    EXPECT_EQ(resets + 1, port.Resets());
    menuio_init();
}

// What menu_may_getchar gives of the bytes a telnet client sends.
std::string TelnetData(sc_test::MemoryPort& port, const std::string& bytes)
{
    port.Feed(bytes);
    std::string data;
    // Stops at the first negative result, so a command in mid-stream must be skipped within one
    // call and not reported as nothing waiting.
    for (int c; (c = menu_may_getchar(1)) >= 0;)
        data.push_back(static_cast<char>(c));
    return data;
}

TEST(MenuIo, TelnetCommandsAreConsumedWhole)
{
    sc_test::MemoryPort port;
    menuio_init();
    menuio_attach_port(1, &port);
    menuio_set_telnet(1, true);
    struct {
        const char* name;
        std::string sent;
        std::string data;
    } const cases[] = {
        {"WILL TSPEED", "\xff\xfb\x20" "a", "a"},
        {"WILL NEW-ENVIRON", "\xff\xfb\x27" "a", "a"},
        {"WONT, DO and DONT with option codes of any value", "\xff\xfc\x22" "a\xff\xfd\xff" "b\xff\xfe\x01" "c", "abc"},
        {"terminal type subnegotiation", std::string("\xff\xfa\x18\x00" "xterm\xff\xf0" "eng", 14), "eng"},
        {"IAC IAC inside a subnegotiation", "\xff\xfa\x18\xff\xff\xf0\xff\xf0" "x", "x"},
        {"NOP, GA and the other two-byte commands", "\xff\xf1" "a\xff\xf9" "b\xff\xf3" "c", "abc"},
        {"IAC IAC is the data byte 255", "a\xff\xff" "b", "a\xff" "b"},
        {"plain bytes pass", std::string("x\r\n\0\x80", 5), std::string("x\r\n\0\x80", 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.data, TelnetData(port, c.sent)) << c.name;
        // Fed a byte at a time, the same.
        std::string data;
        // Each call ends with the port empty, so the place inside a command must be remembered
        // from one call to the next.
        for (char b : c.sent)
            data += TelnetData(port, std::string(1, b));
        EXPECT_EQ(c.data, data) << c.name << ", byte by byte";
    }
    // A command half sent by a departed client does not eat the next one's input.
    EXPECT_EQ("", TelnetData(port, "\xff\xfa\x18"));
    // Without this, eng would be swallowed as the body of the unfinished subnegotiation.
    menuio_new_connection(1);
    EXPECT_EQ("eng", TelnetData(port, "eng"));
    // The process console is no telnet console: its bytes pass as they are.
    menuio_attach_port(0, &port);
    port.Feed("\xff\xf1");
    // Data byte 255 comes back as a positive number, distinct from the -1 for nothing waiting.
    EXPECT_EQ(0xff, menu_may_getchar(0));
    EXPECT_EQ(0xf1, menu_may_getchar(0));
    menuio_init();
}

TEST(MenuIo, Classes)
{
    // The blank is in both classes, 9 to 13 are spaces but not printable, and 127 is in neither.
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(c >= 32 && c <= 126, is_printable(c)) << c;
        EXPECT_EQ(c == ' ' || (c >= 9 && c <= 13), is_space(c)) << c;
    }
}

}  // namespace
