// Stream classes: the base get/put operations, the file stream, the coder
// stream's life cycle, and panel files read the way the card reads them.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/util/cfg_codec.h"
#include "lib/util/eahufbuf.h"
#include "lib/util/efilebuf.h"
#include "lib/util/elz77buf.h"
#include "tests/lib/util/codec_fixtures.h"
#include "tests/support/harness.h"

using namespace cfg_test;

namespace {

// One stream object is carried through the whole test, so each expectation depends on the position
// left by the calls before it: first a three-byte input is read to its end, then a two-byte output
// is filled to its limit.
TEST(MemStream, GetPutBackAndPut)
{
    const unsigned char data[] = {'a', 'b', 'c'};
    EMemBuf m;
    m.SetInput(data, sizeof data);
    EXPECT_EQ('a', m.sgetc());
    EXPECT_EQ('a', m.sbumpc());
    // The refused put-back must leave the position after 'a'. Otherwise the matching put-back on
    // the next line would fail.
    EXPECT_EQ(-1, m.sputbackc('x'));  // not the previous byte
    EXPECT_EQ('a', m.sputbackc('a'));
    unsigned char buf[8];
    // The put-back made 'a' unread again, so a request for 8 bytes gives all 3. A short count is
    // the normal answer near the end, not an error.
    EXPECT_EQ(3u, m.sgetn(buf, sizeof buf));
    EXPECT_EQ(-1, m.sgetc());
    EXPECT_EQ(-1, m.sbumpc());
    EXPECT_EQ(0, m.showmanyc());

    unsigned char out[2];
    m.SetOutput(out, sizeof out);
    EXPECT_EQ('x', m.sputc('x'));
    // 'x' already holds one of the two bytes, so of "yz" only 'y' fits. The call returns 1 and
    // Written() counts 1 + 1 = 2.
    EXPECT_EQ(1u, m.xsputn(reinterpret_cast<const unsigned char*>("yz"), 2));  // full after one
    EXPECT_EQ(2u, m.Written());
    EXPECT_EQ(0, memcmp(out, "xy", 2));
}

class FileStream : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return root.LiveDir() + name; }
    // Reads from the current position without rewinding, so a caller can set a position first and
    // compare only the tail.
    std::string ReadAll(EStreamBuf* s)
    {
        std::string out;
        // c has to be an int: held in a char, a data byte could equal the end value and cut random
        // content short.
        for (int c; (c = s->sbumpc()) != ESTREAM_EOF;)
            out.push_back(static_cast<char>(c));
        return out;
    }
    sc_test::CardRoot root;
};

TEST_F(FileStream, ReadsAcrossChunksAndFromAPosition)
{
    // Three full chunks and 17 bytes more make the read cross chunk borders and finish in a partly
    // filled chunk.
    const std::string content = RandomBytes(3 * EFILEBUF_CHUNK + 17, 11);
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/big.kesl", content);
    EFileBuf f;
    ASSERT_TRUE(f.setfile(Path("big.kesl").c_str()));
    ASSERT_NE(nullptr, f.open('r'));
    EXPECT_EQ(static_cast<int32_t>(content.size()), f.length());
    EXPECT_TRUE(ReadAll(&f) == content);
    // The stream stands at its end here, so this also shows that setting a position makes it
    // readable again. The target lies 5 bytes into the second chunk, not on a border.
    f.setfilepos(EFILEBUF_CHUNK + 5);
    EXPECT_TRUE(ReadAll(&f) == content.substr(EFILEBUF_CHUNK + 5));
    // Positions outside the file read as its end, never as a negative read.
    for (long pos : {static_cast<long>(content.size()), static_cast<long>(content.size()) + 1000, -1L, -100000L}) {
        f.setfilepos(pos);
        EXPECT_EQ(-1, f.sgetc()) << pos;
    }
    f.close();
    EXPECT_EQ(-1, f.sgetc());
}

TEST_F(FileStream, MissingFileReadsEmptyAndLongNamesAreRefused)
{
    EFileBuf f;
    ASSERT_TRUE(f.setfile(Path("nothere.kesl").c_str()));
    // good() holds before and after the failed open: a missing file is not an error state, and a
    // reader just meets the end at once.
    EXPECT_TRUE(f.good());
    EXPECT_EQ(nullptr, f.open('r'));
    EXPECT_EQ(-1, f.sgetc());
    EXPECT_TRUE(f.good());

    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/a.kesl", "text");
    ASSERT_TRUE(f.setfile(Path("a.kesl").c_str()));
    EXPECT_EQ(nullptr, f.open('w'));  // only reading
    // A name of 255 characters would have to be cut, naming another file.
    std::string longName(255, 'n');
    // The limit lies between 254 characters, accepted below, and 255. After the refusal open fails
    // too, although a.kesl was set before and exists, so the earlier name is not opened in its
    // place.
    EXPECT_FALSE(f.setfile(longName.c_str()));
    EXPECT_EQ(nullptr, f.open('r'));
    EXPECT_EQ(-1, f.sgetc());
    EXPECT_TRUE(f.setfile(std::string(254, 'n').c_str()));
}

TEST(CompStream, OpenChecksItsBuffersAndCloseTwiceIsReported)
{
    unsigned char in[10], out[10];
    EMemBuf src;
    src.SetInput(nullptr, 0);
    // With an output size of 0 there is no room for a decoded byte, so open has to refuse.
    EAhufBuf noOut(in, sizeof in, out, 0, 0);
    EXPECT_EQ(nullptr, noOut.open(&src, 'r'));
    // The last argument is the room kept for put-back. Taking all 10 output bytes would leave none
    // for decoding.
    EAhufBuf bigPutback(in, sizeof in, out, sizeof out, sizeof out);
    EXPECT_EQ(nullptr, bigPutback.open(&src, 'r'));
    EAhufBuf huf(in, sizeof in, out, sizeof out, 0);
    EXPECT_EQ(nullptr, huf.open(nullptr, 'r'));
    EXPECT_EQ(nullptr, huf.open(&src, 'a'));
    ASSERT_NE(nullptr, huf.open(&src, 'r'));
    // The refused second open must not disturb the first one, which is why good() is checked right
    // after it.
    EXPECT_EQ(nullptr, huf.open(&src, 'r'));  // already open
    EXPECT_TRUE(huf.good());
    // The source is empty, so the first read fails and good() turns false, unlike the file stream
    // on a missing file. Closing still succeeds.
    EXPECT_EQ(-1, huf.sgetc());
    EXPECT_FALSE(huf.good());
    EXPECT_EQ(0, huf.close());
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, huf.close());
    std::string said = testing::internal::GetCapturedStdout();
    char expect[64];
    // The message holds the object's address, so the expected text can only be built at run time.
    snprintf(expect, sizeof expect, "ECompBuf::close allready closed(%p)\n", static_cast<void*>(&huf));
    EXPECT_EQ(expect, said);
}

TEST(CompStream, PutBackWorksAcrossARefill)
{
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    const std::string coded = Encode(CFG_CODEC_AHUF, text);
    // 26 letters pass through a 4-byte output buffer with one byte kept for put-back, which forces
    // many refills.
    unsigned char in[3], out[4];
    EAhufBuf huf(in, sizeof in, out, sizeof out, 1);
    EMemBuf src;
    src.SetInput(reinterpret_cast<const unsigned char*>(coded.data()), coded.size());
    ASSERT_NE(nullptr, huf.open(&src, 'r'));
    std::string got;
    for (int c, i = 0; (c = huf.sbumpc()) != ESTREAM_EOF; ++i) {
        // Step back over every byte once, also right after a refill.
        if (i % 2 == 0) {
            // At even indexes the byte is put back and read again. It must come back unchanged,
            // and it is added to got only once.
            ASSERT_EQ(c, huf.sputbackc(static_cast<unsigned char>(c))) << i;
            ASSERT_EQ(c, huf.sbumpc());
        }
        got.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(text, got);
    huf.close();
}

// Reads a panel file the way the panel loader does: skip the header of a
// "BIN" file, look for the plain marker, else decode both stages and drop
// the leading "#". Returns the text the parser would see, or "<invalid>".
std::string ReadPanelFile(const std::string& path)
{
    // The buffers are static, which keeps nearly 200 KB off the stack but makes calls share them:
    // only one panel file can be read at a time.
    static unsigned char huf_in[10], huf_out[10];
    static unsigned char lz_buf[65536], lz_in[65536], lz_out[65536];
    EFileBuf file;
    // The results of setfile and open are not checked. A missing file reads as empty and so ends
    // up as "<invalid>" below.
    file.setfile(path.c_str());
    file.open('r');
    const long start = CfgHasBinHeader(path.c_str()) ? CFG_BIN_HEADER_LEN : 0;
    file.setfilepos(start);
    unsigned char head[5];
    std::string out;
    if (file.sgetn(head, 5) == 5 && CfgIsPlainMarked(head, 5)) {
        for (int c; (c = file.sbumpc()) != ESTREAM_EOF;)
            out.push_back(static_cast<char>(c));
        file.close();
        return out;
    }
    // The marker check has consumed up to five bytes, so the position must go back or the decoder
    // would miss the start of the coded data.
    file.setfilepos(start);
    EAhufBuf huf(huf_in, sizeof huf_in, huf_out, sizeof huf_out, 0);
    ELZ77Buf lz(lz_in, sizeof lz_in, lz_out, sizeof lz_out, 0, lz_buf, sizeof lz_buf);
    // Reads on lz pull from huf, which pulls from file. The streams are opened from the source
    // outwards and closed in the opposite order, so none is closed while another still reads from
    // it.
    huf.open(&file, 'r');
    lz.open(&huf, 'r');
    if (lz.sbumpc() != '#')
        out = "<invalid>";
    else
        for (int c; (c = lz.sbumpc()) != ESTREAM_EOF;)
            out.push_back(static_cast<char>(c));
    lz.close();
    huf.close();
    file.close();
    return out;
}

TEST_F(FileStream, PanelFilesPlainCompressedAndWithHeader)
{
    const std::string live = "mnt/flash/home/kivet3g/config.d/live/";
    const std::string text = PanelText(90000).substr(5);
    const std::string header = "HDR-12-BYTES";
    // The reader skips a fixed CFG_BIN_HEADER_LEN bytes, so a header of another length would shift
    // the marker or the coded data behind it.
    ASSERT_EQ(12u, header.size());
    const std::string packed = Encode(CFG_CODEC_BOTH, "#" + text);
    // Each row gives a file name, its raw content and the text expected back. "####x" has one hash
    // too few for the plain marker, goes to the decoders and comes out invalid.
    struct {
        const char* name;
        std::string content;
        std::string text;
    } cases[] = {
        {"hash.kesl", Encode(CFG_CODEC_BOTH, "#x=1"), "x=1"},
        {"plain.kesl", "#####" + text, text},
        {"packed.kesl", packed, text},
        {"PANEL.BIN", header + "#####" + text, text},
        {"panel.bin", header + packed, text},
        {"one.kesl", Encode(CFG_CODEC_BOTH, "#Z"), "Z"},
        {"nohash.kesl", Encode(CFG_CODEC_BOTH, "x=1"), "<invalid>"},
        {"empty.kesl", Encode(CFG_CODEC_BOTH, ""), "<invalid>"},
        {"fourhash.kesl", "####x", "<invalid>"},
        {"missing.kesl", "", "<invalid>"},
    };
    for (const auto& c : cases) {
        // This file is never written, so the reader meets an absent file and not an empty one.
        if (strcmp(c.name, "missing.kesl") != 0)
            root.WriteFile(live + c.name, c.content);
        // Comparing inside EXPECT_TRUE keeps long panel texts out of a failure message, which
        // names just the file.
        EXPECT_TRUE(ReadPanelFile(Path(c.name)) == c.text) << c.name;
    }
}

}  // namespace
