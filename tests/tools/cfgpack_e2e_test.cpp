// cfgpack run as a program on real files and pipes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/util/cfg_codec.h"
#include "tests/lib/util/codec_fixtures.h"
#include "tests/support/harness.h"

using namespace cfg_test;

namespace {

class Cfgpack : public ::testing::Test {
protected:
    // Runs cfgpack; returns its exit status (-1 if it did not end).
    // The sanitizer build codes a multi-megabyte program file slowly (the
    // Huffman stage most of all), hence the generous bound.
    int Run(const std::vector<std::string>& args, const std::string& input = "", std::string* pOut = nullptr)
    {
        std::string out;
        int code = -1;
        if (!sc_test::RunProgram(sc_test::BinPath("cfgpack"), args, input, 90000, &out, &code))
            return -1;
        if (pOut != nullptr)
            *pOut = out;
        return code;
    }
    std::string File(const std::string& name) { return root.Path() + "/" + name; }
    void Write(const std::string& name, const std::string& data) { root.WriteFile(name, data); }
    std::string Read(const std::string& name)
    {
        std::string s;
        return root.ReadFile(name, &s) ? s : "<missing>";
    }
    sc_test::CardRoot root;
};

TEST_F(Cfgpack, RoundTripsOfEveryFormThroughFiles)
{
    for (const auto& in : RoundTripInputs()) {
        Write("in", in.data);
        for (const char* form : {"both", "lz77", "ahuf"}) {
            ASSERT_EQ(0, Run({"pack", "-f", form, File("in"), File("packed")})) << in.name << " " << form;
            ASSERT_EQ(0, Run({"unpack", "-f", form, File("packed"), File("out")})) << in.name << " " << form;
            EXPECT_TRUE(Read("out") == in.data) << in.name << " " << form;
        }
    }
}

TEST_F(Cfgpack, RoundTripsOfRealFiles)
{
    // Programs of this build and this very source: real binary and text.
    // A program is cut to its first 768 KiB: the sanitizer build's programs
    // run to megabytes, which its coders take tens of seconds over.
    const size_t kSlice = 768u << 10;
    for (const std::string& source : {sc_test::BinPath("cfgpack"), sc_test::BinPath("switchctl"), std::string(__FILE__)}) {
        std::string original;
        FILE* f = fopen(source.c_str(), "rb");
        ASSERT_NE(nullptr, f) << source;
        char buf[65536];
        for (size_t n; original.size() < kSlice && (n = fread(buf, 1, sizeof buf, f)) > 0;)
            original.append(buf, n);
        fclose(f);
        ASSERT_FALSE(original.empty());
        if (original.size() > kSlice)
            original.resize(kSlice);
        Write("real", original);
        const std::string path = File("real");
        for (const char* form : {"both", "lz77", "ahuf"}) {
            ASSERT_EQ(0, Run({"pack", "-f", form, path, File("packed")})) << path << " " << form;
            ASSERT_EQ(0, Run({"unpack", "-f", form, File("packed"), File("out")})) << path << " " << form;
            EXPECT_TRUE(Read("out") == original) << path << " " << form;
        }
    }
}

TEST_F(Cfgpack, PackedPanelFileIsWhatTheCardDecodes)
{
    const std::string plain = PanelText(80000);
    Write("panel.kesl", plain);
    ASSERT_EQ(0, Run({"pack", File("panel.kesl"), File("panel.pak")}));
    const std::string packed = Read("panel.pak");
    EXPECT_LT(packed.size(), plain.size() / 3);
    // The card's chain gives the text with one leading "#" for the five.
    std::string text;
    ASSERT_TRUE(Decode(CFG_CODEC_BOTH, packed, &text));
    EXPECT_TRUE(text == "#" + plain.substr(5));
    ASSERT_EQ(0, Run({"unpack", File("panel.pak"), File("back.kesl")}));
    EXPECT_TRUE(Read("back.kesl") == plain);

    // Text without the marker gets one; a plain file unpacks as it is.
    Write("bare.kesl", "x=1");
    ASSERT_EQ(0, Run({"pack", File("bare.kesl"), File("bare.pak")}));
    ASSERT_TRUE(Decode(CFG_CODEC_BOTH, Read("bare.pak"), &text));
    EXPECT_EQ("#x=1", text);
    ASSERT_EQ(0, Run({"unpack", File("bare.pak"), File("bare.out")}));
    EXPECT_EQ("#####x=1", Read("bare.out"));
    ASSERT_EQ(0, Run({"unpack", File("panel.kesl"), File("same.kesl")}));
    EXPECT_TRUE(Read("same.kesl") == plain);
}

TEST_F(Cfgpack, ShortestPanelTextsKeepTheirLastByte)
{
    for (const char* t : {"#####", "#####Z", "#####ab", "#####abcdabcdZ"}) {
        Write("t.kesl", t);
        ASSERT_EQ(0, Run({"pack", File("t.kesl"), File("t.pak")})) << t;
        ASSERT_EQ(0, Run({"unpack", File("t.pak"), File("t.out")})) << t;
        EXPECT_EQ(t, Read("t.out"));
    }
}

TEST_F(Cfgpack, BinFilesSkipTheirHeader)
{
    const std::string header = "0123456789AB";
    const std::string plain = "#####KnownSources s { }\n";
    ASSERT_EQ(0, Run({"pack", "-", File("body.pak")}, plain));
    Write("PANEL.BIN", header + Read("body.pak"));
    ASSERT_EQ(0, Run({"unpack", File("PANEL.BIN"), File("out1")}));
    EXPECT_EQ(plain, Read("out1"));
    Write("plain.bin", header + plain);
    ASSERT_EQ(0, Run({"unpack", File("plain.bin"), File("out2")}));
    EXPECT_EQ(plain, Read("out2"));
    // From standard input the name is unknown: -H says there is a header.
    std::string out;
    ASSERT_EQ(0, Run({"unpack", "-H"}, header + Read("body.pak"), &out));
    EXPECT_EQ(plain, out);
    ASSERT_EQ(1, Run({"unpack"}, header + Read("body.pak")));
    // -N reads a file named ...BIN from its first byte.
    Write("raw.BIN", Read("body.pak"));
    ASSERT_EQ(0, Run({"unpack", "-N", File("raw.BIN"), File("out3")}));
    EXPECT_EQ(plain, Read("out3"));
}

TEST_F(Cfgpack, PipesCarryBinaryData)
{
    const std::string data = RandomBytes(50000, 31);
    std::string packed, back;
    ASSERT_EQ(0, Run({"pack", "-f", "both"}, data, &packed));
    ASSERT_EQ(0, Run({"unpack", "-f", "both", "-", "-"}, packed, &back));
    EXPECT_TRUE(back == data);
}

TEST_F(Cfgpack, BadCommandLinesGiveOneUsageLineAndStatus2)
{
    Write("in", "#####x");
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"squash"},
        {"pack", "-f"},
        {"pack", "-f", "zip", File("in")},
        {"pack", "-q", File("in")},
        {"pack", "-H", File("in")},
        {"pack", File("in"), File("a"), File("b")},
        {"unpack", "-H", "-N", File("in")},
        {"unpack", "-N", "-H", File("in")},
    };
    for (const auto& args : bad) {
        std::string out = "x";
        EXPECT_EQ(2, Run(args, "", &out)) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ("usage: cfgpack pack|unpack [-f panel|both|lz77|ahuf] [-H|-N] [IN [OUT]]\n", out);
    }
    EXPECT_EQ(0, Run({"unpack", "-N", "-N", File("in")}));  // repeated, not contradicting
}

// The sample system file packed in the forms that end with the Huffman
// stage: every prefix of it is a cut stream, and so is an empty input; the
// whole stream unpacks.
TEST_F(Cfgpack, CutStreamsAreCorrupt)
{
    const std::string sample = std::string(SC_SOURCE_DIR) + "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
    for (const char* form : {"panel", "both", "ahuf"}) {
        ASSERT_EQ(0, Run({"pack", "-f", form, sample + "system01.kesl", File("packed")})) << form;
        const std::string packed = Read("packed");
        // Process start-up dominates: a spread of prefixes, ends included,
        // where the in-process decoding test takes every one.
        std::vector<size_t> cuts = {1, 2, 3, 4, 5, 6, 7, packed.size() - 2, packed.size() - 1};
        for (size_t n = 11; n < packed.size(); n += 53)
            cuts.push_back(n);
        cuts.push_back(0);
        for (size_t n : cuts)
            EXPECT_EQ(1, Run({"unpack", "-N", "-f", form}, packed.substr(0, n))) << form << " " << n;
        std::string out;
        EXPECT_EQ(0, Run({"unpack", "-N", "-f", form}, packed, &out)) << form;
    }
    // A bare LZ77 stream cut at a token's end is a shorter valid stream.
    ASSERT_EQ(0, Run({"pack", "-f", "lz77", "-", File("ab")}, "abcdabcdabcdXYZW"));
    std::string out;
    EXPECT_EQ(0, Run({"unpack", "-f", "lz77"}, Read("ab").substr(0, 6), &out));
    EXPECT_EQ("abcd", out);
    EXPECT_EQ(0, Run({"unpack", "-f", "lz77"}, "", &out));
    for (size_t n : {1, 3, 5, 7, 9})  // inside the first run or the copy after it
        EXPECT_EQ(1, Run({"unpack", "-f", "lz77"}, Read("ab").substr(0, n))) << n;
}

TEST_F(Cfgpack, InputAbove16MiBIsRefused)
{
    std::string out;
    EXPECT_EQ(1, Run({"unpack", "-f", "lz77"}, std::string((16u << 20) + 1, '\0'), &out));
    EXPECT_EQ(1, Run({"pack", "-f", "lz77"}, std::string((16u << 20) + 1, 'a'), &out));
}

// Each fault: status 1, the output left as it was, and one line saying
// what went wrong with which file.
TEST_F(Cfgpack, FaultsFailWithStatus1AndOneLineAndLeaveTheOutputAlone)
{
    Write("out", "previous");
    Write("junk", "\x01\x02\x03\x04 not a stream");
    // A stream that decodes but not to text starting with "#".
    ASSERT_EQ(0, Run({"pack", "-f", "both", "-", File("nohash")}, "x=1"));
    std::string damaged = Encode(CFG_CODEC_BOTH, "#" + PanelText(20000));
    damaged[2] = 1;  // the Huffman header must be zero
    Write("damaged", damaged);
    Write("in", "#####\nobject KnownMenus() { }\n");
    const std::string unwritable = root.Path() + "/no/such/folder/out";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"unpack", File("missing"), File("out")}, "cfgpack: cannot read " + File("missing") + ": No such file or directory\n"},
        {{"unpack", File("junk"), File("out")}, "cfgpack: corrupt or cut input: " + File("junk") + ": not a packed panel file\n"},
        {{"unpack", File("nohash"), File("out")}, "cfgpack: corrupt or cut input: " + File("nohash") + ": not a packed panel file\n"},
        {{"unpack", "-f", "both", File("damaged"), File("out")},
         "cfgpack: corrupt or cut input: " + File("damaged") + ": not a packed stream of that form\n"},
        {{"pack", File("in"), unwritable}, "cfgpack: cannot write " + unwritable + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::string said;
        EXPECT_EQ(1, Run(c.args, "", &said)) << c.line;
        EXPECT_EQ(c.line, said);
        EXPECT_EQ("previous", Read("out"));
    }
    std::string said;
    EXPECT_EQ(1, Run({"unpack", "-N"}, Read("junk"), &said));
    EXPECT_EQ("cfgpack: corrupt or cut input: standard input: not a packed panel file\n", said);
    // No temporary files are left behind.
    DIR* d = opendir(root.Path().c_str());
    ASSERT_NE(nullptr, d);
    int temporaries = 0;
    for (dirent* e; (e = readdir(d)) != nullptr;)
        temporaries += strstr(e->d_name, "cfgpack-") != nullptr;
    closedir(d);
    EXPECT_EQ(0, temporaries);
}

}  // namespace
