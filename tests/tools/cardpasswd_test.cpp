// cardpasswd writes a login that the controller's own check accepts, and
// touches nothing of the account database but the password it sets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

namespace {

// Runs cardpasswd with input on a pipe; *pOut gets what it printed.
int RunTool(const std::vector<std::string>& args, const std::string& input, std::string* pOut = nullptr)
{
    // No test expects -1, so a run that sets no exit code fails the caller's comparison.
    int code = -1;
    std::string out;
    EXPECT_TRUE(sc_test::RunProgram(sc_test::BinPath("cardpasswd"), args, input, 10000, &out, &code));
    if (pOut != nullptr)
        *pOut = out;
    return code;
}

// For runs that must be silent: any output fails the test, even with the right exit code.
int RunCardPasswd(const std::vector<std::string>& args, const std::string& input)
{
    std::string out;
    const int code = RunTool(args, input, &out);
    EXPECT_EQ("", out);
    return code;
}

// Sets the card root only for this one check and resets it before returning, so a caller need not
// clean up.
bool LogsIn(const sc_test::CardRoot& root, const char* user, const char* password)
{
    CardRootSet(root.Path().c_str());
    const bool ok = CPlatformServices::AuthenticateUser(user, password);
    CardRootSet(nullptr);
    return ok;
}

std::string Read(const sc_test::CardRoot& root, const std::string& rel)
{
    std::string text;
    EXPECT_TRUE(root.ReadFile(rel, &text)) << rel;
    return text;
}

TEST(CardPasswd, AddsAndReplacesALoginTheCardAccepts)
{
    sc_test::CardRoot root;
    // engineer is missing here, so the first run below adds an account and the second replaces its
    // password.
    root.WriteFile("etc/passwd", "operator:x:1001:1001::/:/bin/false\n");
    root.WriteFile("etc/shadow", "operator:!:20000:0:99999:7:::\n");
    ASSERT_EQ(0, RunCardPasswd({root.Path(), "engineer"}, "first secret\n"));
    CardRootSet(root.Path().c_str());
    EXPECT_TRUE(CPlatformServices::AuthenticateUser("engineer", "first secret"));
    // Only the whole line counts as the password: had it been cut at the space, "first" would log
    // in.
    EXPECT_FALSE(CPlatformServices::AuthenticateUser("engineer", "first"));
    ASSERT_EQ(0, RunCardPasswd({root.Path(), "engineer"}, "second\n"));
    EXPECT_FALSE(CPlatformServices::AuthenticateUser("engineer", "first secret"));
    EXPECT_TRUE(CPlatformServices::AuthenticateUser("engineer", "second"));
    std::string shadow;
    ASSERT_TRUE(root.ReadFile("etc/shadow", &shadow));
    EXPECT_NE(std::string::npos, shadow.find("operator:!:"));  // others kept
    EXPECT_EQ(std::string::npos, shadow.find("second"));       // never in the clear
    CardRootSet(nullptr);
}

// A wrong command line gets the usage line (exit 2), --help gets it on
// standard output (exit 0); a name that is not a plain account name could
// become another field or line of the database, and is refused.
TEST(CardPasswd, UsageAndNamesThatAreNotPlainAccountNames)
{
    sc_test::CardRoot root;
    const std::string usage = "usage: cardpasswd ROOT USER";
    std::string out;
    // No, one and three arguments are the wrong number; the last two cases have the right number,
    // but a dash in the root's place makes it an option.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {root.Path()}, {root.Path(), "a", "b"}, {"--root", "engineer"}, {"-x", "engineer"}}) {
        EXPECT_EQ(2, RunTool(args, "x\n", &out));
        EXPECT_EQ(0u, out.find(usage)) << out;
    }
    EXPECT_EQ(0, RunTool({"--help"}, "", &out));
    EXPECT_EQ(0u, out.find(usage)) << out;

    // The cases cover a field separator, an empty name, a leading dash, a path, a space, a line
    // break, a comma, bytes outside ASCII and a leading digit.
    for (const char* name : {"bad:name", "", "-rf", "../etc", "a b", "new\nline", "root,", "caf\xc3\xa9", "1x"}) {
        EXPECT_EQ(2, RunTool({root.Path(), name}, "x\n", &out)) << name;
        EXPECT_NE(std::string::npos, out.find("is not a plain account name")) << name << ": " << out;
    }
    // The name is good here, so the run gets as far as the password and ends with 1; a bad command
    // line or name ends with 2.
    EXPECT_EQ(1, RunTool({root.Path(), "engineer"}, "\n", &out));  // empty password
    EXPECT_NE(std::string::npos, out.find("empty password")) << out;
    // Has to come before the accepted names below, which do write the file: it shows that none of
    // the refused runs left anything behind.
    EXPECT_FALSE(root.Exists("etc/shadow"));
    // An underscore in front, and digits, dots, capitals and hyphens further on, are all allowed.
    for (const char* name : {"engineer", "_svc", "op.2", "Night-Shift"})
        EXPECT_EQ(0, RunCardPasswd({root.Path(), name}, "x\n")) << name;
}

// The console keeps 24 characters of a typed line: a longer name or password
// could never log in.
TEST(CardPasswd, RefusesWhatTheConsoleCannotTake)
{
    sc_test::CardRoot root;
    std::string out;
    int code = -1;
    // 25 characters are one over the limit. The password is refused with exit 1, the name further
    // down with exit 2, as in the usage test.
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("cardpasswd"), {root.Path(), "engineer"},
                                    std::string(25, 'p') + "\n", 10000, &out, &code));
    EXPECT_EQ(1, code);
    EXPECT_EQ("cardpasswd: a password longer than 24 characters cannot be typed at the console\n", out);
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("cardpasswd"), {root.Path(), std::string(25, 'n')}, "x\n",
                                    10000, &out, &code));
    EXPECT_EQ(2, code);
    EXPECT_EQ("cardpasswd: a login name longer than 24 characters cannot be typed at the console\n", out);
    EXPECT_FALSE(root.Exists("etc/shadow"));
    // 24 of each is what the console takes, and logs in.
    const std::string name(24, 'n'), password(24, 'p');
    ASSERT_EQ(0, RunCardPasswd({root.Path(), name}, password + "\n"));
    CardRootSet(root.Path().c_str());
    EXPECT_TRUE(CPlatformServices::AuthenticateUser(name.c_str(), password.c_str()));
    CardRootSet(nullptr);
}

// On an existing account only the password field changes; every other field
// and line, and each file's owner, group and mode, stay.
TEST(CardPasswd, AnExistingAccountKeepsEveryOtherFieldAndTheFilesOwnerAndMode)
{
    sc_test::CardRoot root;
    // engineer has its hash in shadow, marked by the x, while inline carries its own in passwd.
    // The last line is no account at all and must survive too.
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                               "engineer:x:1001:1002:Night Shift,,,:/home/engineer:/bin/bash\n"
                               "inline:$6$old$hash:1003:1003::/:/bin/sh\n"
                               "# a comment line\n";
    // Over 6000 characters on one line, to show that a long line is neither cut nor split when the
    // file is rewritten.
    const std::string longLine = "padding:" + std::string(6000, 'p') + ":19000:0:99999:7:::\n";
    root.WriteFile("etc/passwd", passwd);
    // The fields after engineer's hash differ from those of the other lines, so one that was reset
    // or swapped would show.
    root.WriteFile("etc/shadow", "root:!:19000:0:99999:7:::\n"
                                 "engineer:$6$old$hash:19123:1:90:14:30:20500:\n" + longLine);
    const std::string etc = root.Path() + "/etc/";
    ASSERT_EQ(0, chmod((etc + "shadow").c_str(), 0640));
    ASSERT_EQ(0, chmod((etc + "passwd").c_str(), 0604));
    // Another owner and group where this process may give them.
    const bool owned = chown((etc + "shadow").c_str(), 4242, 4343) == 0;

    ASSERT_EQ(0, RunCardPasswd({root.Path(), "engineer"}, "new secret\n"));
    EXPECT_EQ(passwd, Read(root, "etc/passwd"));
    const std::string shadow = Read(root, "etc/shadow");
    // The dollar sign right after the colon shows that the field holds a hash; at is also where
    // the untouched first line must end.
    const size_t at = shadow.find("engineer:$");
    ASSERT_NE(std::string::npos, at) << shadow;
    const std::string head = "root:!:19000:0:99999:7:::\n";
    EXPECT_EQ(head, shadow.substr(0, at));
    const std::string line = shadow.substr(at, shadow.find('\n', at) - at);
    // "engineer:" is 9 characters long, so the search from index 9 starts inside the hash and
    // finds the colon that ends it. What is compared is everything after the hash.
    EXPECT_EQ(":19123:1:90:14:30:20500:", line.substr(line.find(':', 9))) << line;
    EXPECT_EQ(longLine, shadow.substr(shadow.find('\n', at) + 1));
    struct stat st;
    ASSERT_EQ(0, stat((etc + "shadow").c_str(), &st));
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    if (owned) {
        EXPECT_EQ(4242u, st.st_uid);
        EXPECT_EQ(4343u, st.st_gid);
    }
    ASSERT_EQ(0, stat((etc + "passwd").c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 07777);
    EXPECT_TRUE(LogsIn(root, "engineer", "new secret"));

    // An account whose hash is in passwd keeps it there, with its fields.
    ASSERT_EQ(0, RunCardPasswd({root.Path(), "inline"}, "inline new\n"));
    const std::string after = Read(root, "etc/passwd");
    EXPECT_EQ(std::string::npos, after.find("$6$old$hash"));
    // The text begins with the colon that closes the hash, so it pins the fields behind it and the
    // comment line without knowing the new hash.
    EXPECT_NE(std::string::npos, after.find(":1003:1003::/:/bin/sh\n# a comment line\n")) << after;
    // Found at 0, so both lines ahead of inline are unchanged and its password field again starts
    // like a hash.
    EXPECT_EQ(0u, after.find("root:x:0:0:root:/root:/bin/sh\nengineer:x:1001:1002:Night Shift,,,:/home/engineer:/bin/bash\ninline:$"));
    EXPECT_TRUE(LogsIn(root, "inline", "inline new"));
    EXPECT_NE(std::string::npos, Read(root, "etc/shadow").find("engineer:$")) << "left alone";
}

// A new account database is made 0600 (shadow) from its creation, whatever
// the umask, and never through a name a prepared link could redirect: seen
// in the system calls themselves.
TEST(CardPasswd, NewFilesAreCreatedExclusivelyWithTheirModeFromTheStart)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no strace";
    sc_test::CardRoot root;
    const std::string trace = root.Path() + "/trace.txt";
    // The tool inherits this mask. With nothing masked out, a file gets exactly the mode its
    // creation asks for, so a call that leaned on the umask would be seen.
    const mode_t saved = umask(0);
    std::string out;
    int code = -1;
    // (A sanitizer's leak check cannot run under a tracer.)
    const bool ran = sc_test::RunProgram("/usr/bin/strace", {"-f", "-e", "trace=open,openat,creat", "-o", trace,
                                                             sc_test::BinPath("cardpasswd"), root.Path(), "engineer"},
                                         "secret\n", 20000, &out, &code, {"ASAN_OPTIONS=detect_leaks=0"});
    umask(saved);
    ASSERT_TRUE(ran);
    ASSERT_EQ(0, code) << out;
    std::string calls;
    ASSERT_TRUE(root.ReadFile("trace.txt", &calls));
    int created = 0;
    // Each O_CREAT in the trace is widened to its whole line, which holds one call. On the first
    // line rfind finds nothing, and npos + 1 wraps to 0, the start of the text.
    for (size_t at = 0; (at = calls.find("O_CREAT", at)) != std::string::npos; ++at) {
        const size_t begin = calls.rfind('\n', at) + 1;
        const std::string call = calls.substr(begin, calls.find('\n', at) - begin);
        // The trace also covers files created elsewhere; only those in an etc directory matter
        // here.
        if (call.find("/etc/") == std::string::npos)
            continue;
        ++created;
        EXPECT_NE(std::string::npos, call.find("O_EXCL")) << call;
        EXPECT_NE(std::string::npos, call.find(", 0600)")) << call;
    }
    // One creation each for passwd and shadow; a loop that matched no call would otherwise pass
    // unnoticed.
    EXPECT_EQ(2, created) << calls;
    struct stat st;
    ASSERT_EQ(0, stat((root.Path() + "/etc/shadow").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, stat((root.Path() + "/etc/passwd").c_str(), &st));
    // passwd was also created with 0600, as the loop above demands, so its wider final mode is set
    // only after creation.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_TRUE(LogsIn(root, "engineer", "secret"));
}

// cardpasswd on a pseudo-terminal, the test typing at its far end.
class Terminal {
public:
    // forkpty gives the child the terminal as its standard input, output and error, and the parent
    // the other end in m_fd. False means that no child was started.
    bool Start(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {sc_test::BinPath("cardpasswd")};
        all.insert(all.end(), args.begin(), args.end());
        m_pid = forkpty(&m_fd, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            // The pointers lead into all, which the child has as its own copy after the fork;
            // execv needs the null at the end.
            std::vector<char*> argv;
            for (std::string& a : all)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed: the child must not go on running the test as a second
            // copy.
            _exit(127);
        }
        return m_pid > 0;
    }
    // Reads until text has arrived (bounded).
    bool WaitFor(const std::string& text, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_seen.find(text) == std::string::npos) {
            // Worked out anew in each round, so output that trickles in cannot stretch the limit.
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1)
                return false;
            char buf[256];
            const ssize_t n = read(m_fd, buf, sizeof buf);
            // On Linux, reading this end fails once the child's side is closed, so both an error
            // and an end of file mean that no more will come.
            if (n <= 0)
                return false;
            m_seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    bool Type(const std::string& text) { return write(m_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }
    // Waits for a text that is not expected, so the wait ends when the terminal closes or after 2
    // seconds. Draining the output lets a child blocked on writing finish and makes Seen complete.
    // A child ended by a signal gives -1.
    int Exit()
    {
        WaitFor("\x04never", 2000);  // what is left, until the end
        int status = 0;
        if (waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Also runs when a fatal assertion leaves the test early. It only closes the terminal;
    // collecting the child is left to Exit.
    ~Terminal()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    const std::string& Seen() const { return m_seen; }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    // Never cleared, so a check for echoed text covers the whole session.
    std::string m_seen;
};

TEST(CardPasswd, OnATerminalItAsksTwiceWithoutEchoAndRefusesAMismatch)
{
    sc_test::CardRoot root;
    {
        Terminal t;
        ASSERT_TRUE(t.Start({root.Path(), "engineer"}));
        // A new terminal echoes by default, so a password typed before the prompt could show up in
        // Seen and fail the echo check below.
        ASSERT_TRUE(t.WaitFor("Password: ", 5000)) << t.Seen();
        // Enter sends a carriage return, which a terminal by default turns into the newline that
        // ends the line.
        ASSERT_TRUE(t.Type("Tty-Secret1\r"));
        ASSERT_TRUE(t.WaitFor("Again: ", 5000)) << t.Seen();
        ASSERT_TRUE(t.Type("Tty-Secret1\r"));
        EXPECT_EQ(0, t.Exit()) << t.Seen();
        EXPECT_EQ(std::string::npos, t.Seen().find("Tty-Secret")) << "echoed: " << t.Seen();
    }
    EXPECT_TRUE(LogsIn(root, "engineer", "Tty-Secret1"));
    // Taken after the successful run, to compare with the file once the mismatch has been refused.
    const std::string before = Read(root, "etc/shadow");
    {
        Terminal t;
        ASSERT_TRUE(t.Start({root.Path(), "engineer"}));
        ASSERT_TRUE(t.WaitFor("Password: ", 5000)) << t.Seen();
        ASSERT_TRUE(t.Type("first\r"));
        ASSERT_TRUE(t.WaitFor("Again: ", 5000)) << t.Seen();
        ASSERT_TRUE(t.Type("second\r"));
        // Exit 1, as for the other refused passwords, since the command line itself was right.
        EXPECT_EQ(1, t.Exit()) << t.Seen();
        EXPECT_NE(std::string::npos, t.Seen().find("the two passwords differ")) << t.Seen();
        EXPECT_EQ(std::string::npos, t.Seen().find("first")) << t.Seen();
    }
    // Byte for byte the same: a refused password must not even cause a new hash of the old one.
    EXPECT_EQ(before, Read(root, "etc/shadow"));
    EXPECT_TRUE(LogsIn(root, "engineer", "Tty-Secret1"));
}

}  // namespace
