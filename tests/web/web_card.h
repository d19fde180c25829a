// The sample card with a login, switchctl on it and webpanel beside it, for
// the web tests and the benchmark (each in its own network namespace).
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace web_test {

// An upper limit for each wait, not a fixed pause.
const int kWaitMs = 10000;
const char* const kUser = "engineer";
const char* const kPassword = "Wp-test-4711";
// Joined by the compiler, so SC_SOURCE_DIR has to be a string literal. The final '/' lets a file
// name be appended directly.
const char* const kSampleLive = SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
const char* const kSampleFiles[] = {"frame_config.txt", "system01.kesl", "router01.kesl", "sysnames.kesl",
                                    "disnames.kesl"};

// A file that cannot be opened reads as an empty string, with no error.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A program's output holds no fault report (assertions, sanitizers).
inline bool Clean(const std::string& out)
{
    for (const char* fault : {"Sanitizer", "runtime error:", "FATAL"})
        if (out.find(fault) != std::string::npos)
            return false;
    return true;
}

// The constructor prepares the files and the account; the Start methods then run the programs on
// them.
class WebCard {
public:
    WebCard()
    {
        const std::string rel = LiveRel();
        for (const char* f : kSampleFiles)
            root.WriteFile(rel + f, ReadFile(std::string(kSampleLive) + f));
        std::string out;
        int code = -1;
        // A constructor cannot use ASSERT, so the result is kept for the tests to check. The line
        // end closes the one line cardpasswd reads.
        accountOk = sc_test::RunProgram(sc_test::BinPath("cardpasswd"), {root.Path(), kUser},
                                        std::string(kPassword) + "\n", kWaitMs, &out, &code) &&
                    code == 0;
    }

    // The live directory relative to the root, as WriteFile is given it: with root "/tmp/r",
    // "/tmp/r/a/live/" becomes "a/live/". The + 1 drops the '/' between them.
    std::string LiveRel() const { return root.LiveDir().substr(root.Path().size() + 1); }

    bool StartCard()
    {
        // False both when the program does not start and when its line does not appear in time.
        return card.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}) &&
               card.WaitFor("Protocol Manager - Start requested", kWaitMs);
    }

    bool StartWeb(const std::string& cardPort = "3740", const std::string& listen = "127.0.0.1:8080")
    {
        return web.Start(sc_test::BinPath("webpanel"), {"--root", root.Path(), "--card", "127.0.0.1:" + cardPort,
                                                        "--listen", listen, "--name", "Studio A"}) &&
               web.WaitFor("webpanel: listening", kWaitMs);
    }

    // node SCRIPT ARGS with the page's address and the login in its
    // environment; standard input is a pipe for go-aheads.
    bool StartNode(const std::string& script, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {})
    {
        sc_test::Child::Options o;
        o.pipeStdin = true;
        o.env = {"WEBPANEL_URL=http://127.0.0.1:8080/", std::string("WEBPANEL_USER=") + kUser,
                 std::string("WEBPANEL_PASSWORD=") + kPassword, "WEBPANEL_SHOTS=" SC_SHOT_DIR,
                 "WEBPANEL_NODE_MODULES=" SC_NODE_MODULES};
        o.env.insert(o.env.end(), env.begin(), env.end());
        std::vector<std::string> a = {"node", std::string(SC_SOURCE_DIR "/tests/web/") + script};
        a.insert(a.end(), args.begin(), args.end());
        // Running through env finds node on the PATH; "node" is therefore env's first argument.
        return node.Start("/usr/bin/env", a, o);
    }

    // Declared before the children, so it is destroyed after them and their files outlast them.
    sc_test::CardRoot root;
    bool accountOk = false;
    sc_test::Child card, web, node;
};

}  // namespace web_test
