// The two coders: decoding by the format's rules, the encoder's own rules,
// round trips, and corrupt streams.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "lib/util/cfg_codec.h"
#include "lib/util/eahufbuf.h"
#include "lib/util/elz77buf.h"
#include "tests/lib/util/codec_fixtures.h"

using namespace cfg_test;

namespace {

// The same index is used for this array and for the names below, so both must keep the same order.
const eCfgCodec kCodecs[] = {CFG_CODEC_LZ77, CFG_CODEC_AHUF, CFG_CODEC_BOTH};
const char* const kCodecNames[] = {"lz77", "ahuf", "both"};

// ------------------------------------------------------------------ LZ77

struct Lz77Case {
    const char* name;
    std::string stream;
    // The text expected from the decoder also when ok is false, because whatever came before the
    // fault is still delivered.
    std::string text;
    bool ok;
};

TEST(Lz77Decode, TokensByTheFormat)
{
    std::string longLiteral = Bytes({0x7f, 0xff}) + std::string(32767, 'q');
    // A token starts with a signed big-endian 16-bit v. A positive v is followed by v literal
    // bytes; a negative v means go back -v bytes and copy as many as the next 16-bit count says; 0
    // is corrupt. In the overlapping copy, 'a' is followed by distance 1 and count 4, so each
    // copied byte is the source of the next and the result is "aaaaa". A token is started just
    // when 4 bytes are left, which is why {0, 1, 'Z'} gives nothing.
    const Lz77Case cases[] = {
        {"literal run", Bytes({0, 3}) + "abc", "abc", true},
        {"overlapping copy", Bytes({0, 1, 'a', 0xff, 0xff, 0, 4}), "aaaaa", true},
        {"copy from further back", Bytes({0, 3}) + "xyz" + Bytes({0xff, 0xfd, 0, 2}), "xyzxy", true},
        {"one-byte literal at the end is never started", Bytes({0, 1, 'Z'}), "", true},
        {"up to 3 bytes after the last token are not read", Bytes({0, 2}) + "ab" + Bytes({0, 1, 'c'}), "ab", true},
        {"longest literal run", longLiteral, std::string(32767, 'q'), true},
        {"v = 0", Bytes({0, 0, 0, 0}), "", false},
        {"text, then v = 0", Bytes({0, 2}) + "ab" + Bytes({0, 0, 0, 0}), "ab", false},
        {"copy with nothing in the window", Bytes({0xff, 0xff, 0, 1}), "", false},
        {"distance past the window", Bytes({0, 2}) + "ab" + Bytes({0xff, 0xfd, 0, 1}), "ab", false},
        {"count 0", Bytes({0, 2}) + "ab" + Bytes({0xff, 0xff, 0, 0}), "ab", false},
        {"literal run cut off by the end", Bytes({0, 9}) + "abc", "abc", true},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(c.ok, Decode(CFG_CODEC_LZ77, c.stream, &out)) << c.name;
        EXPECT_EQ(c.text, out) << c.name;
    }
}

TEST(Lz77Decode, DistanceOf32768IsFollowed)
{
    // v = -32768 is the one distance whose magnitude does not fit in 16 signed bits.
    std::string text = RandomBytes(32768, 3);
    // One literal run holds at most 32767 bytes, so a second run of 1 byte brings the output to
    // 32768. The copy can then go back 0x8000 bytes to the very first one and repeat 6.
    std::string stream = Bytes({0x7f, 0xff}) + text.substr(0, 32767) + Bytes({0, 1}) + text.substr(32767, 1) +
                         Bytes({0x80, 0x00, 0, 6});
    std::string out;
    EXPECT_TRUE(Decode(CFG_CODEC_LZ77, stream, &out));
    EXPECT_EQ(text + text.substr(0, 6), out);
}

TEST(Lz77Decode, SmallWindowKeepsOnlyTheMostRecentBytes)
{
    unsigned char in[16], out[16], window[8];
    // The window of 8 bytes is smaller than the text, so after the ten digits it holds "23456789".
    // A distance of 8 reaches the "2", and a distance of 9 points at a byte that has been
    // overwritten.
    ELZ77Buf lz(in, sizeof in, out, sizeof out, 0, window, sizeof window);
    std::string text = "0123456789";
    std::string good = Bytes({0, 10}) + text + Bytes({0xff, 0xf8, 0, 3});  // 8 back: "234"
    EMemBuf src;
    src.SetInput(reinterpret_cast<const unsigned char*>(good.data()), good.size());
    ASSERT_NE(nullptr, lz.open(&src, 'r'));
    EStringBuf sink;
    unsigned char chunk[5];
    unsigned long n;
    while ((n = lz.sgetn(chunk, sizeof chunk)) > 0)
        sink.xsputn(chunk, n);
    EXPECT_FALSE(lz.error());
    EXPECT_EQ(text + "234", sink.data);
    lz.close();

    std::string bad = Bytes({0, 10}) + text + Bytes({0xff, 0xf7, 0, 3});  // 9 back: dropped already
    src.SetInput(reinterpret_cast<const unsigned char*>(bad.data()), bad.size());
    // The same coder object is opened again after close(), with a fresh input.
    ASSERT_NE(nullptr, lz.open(&src, 'r'));
    while (lz.sgetn(chunk, sizeof chunk) > 0) {
    }
    // The fault is met while reading, when the copy token is reached, so the error is checked
    // after the loop and not after open().
    EXPECT_TRUE(lz.error());
    lz.close();
}

// Splits an LZ77 stream into its tokens; false if it does not parse.
struct Token {
    // Length of a literal run if positive, distance of a copy as a negative number otherwise.
    int v;
    // Number of bytes the token adds to the output, for both kinds.
    unsigned n;
};
bool Tokens(const std::string& s, std::vector<Token>* pTokens)
{
    size_t i = 0;
    // Follows the decoder's rule that a token is started just when 4 bytes are left.
    while (i + 4 <= s.size()) {
        // The cast to 16 signed bits makes the distance negative: 0xff 0xfc becomes -4.
        int v = static_cast<int16_t>((static_cast<uint8_t>(s[i]) << 8) | static_cast<uint8_t>(s[i + 1]));
        if (v > 0) {
            pTokens->push_back({v, static_cast<unsigned>(v)});
            i += 2 + static_cast<size_t>(v);
        } else if (v < 0) {
            unsigned n = (static_cast<uint8_t>(s[i + 2]) << 8) | static_cast<uint8_t>(s[i + 3]);
            pTokens->push_back({v, n});
            i += 4;
        } else {
            return false;
        }
    }
    // A literal run may claim more bytes than the stream has, so i is checked first; otherwise the
    // subtraction would wrap around. One byte may be left over, the zero that follows a final
    // one-byte run.
    return i <= s.size() && s.size() - i < 4 && (s.size() == i || s.size() - i == 1);
}

TEST(Lz77Encode, SmallTextsCodeAsTheRuleSays)
{
    // Any match of one byte or more is a copy; literal runs stop where a
    // match of 4 starts.
    EXPECT_EQ(Bytes({0, 1, 'a', 0xff, 0xff, 0, 4}), Encode(CFG_CODEC_LZ77, "aaaaa"));
    // "abcd" is one run, the second "abcd" is a copy of 4 from 4 back (0xfffc), and "Z" is a run
    // of 1. The last zero brings that run to the 4 bytes the decoder needs to start it.
    EXPECT_EQ(Bytes({0, 4}) + "abcd" + Bytes({0xff, 0xfc, 0, 4}) + Bytes({0, 1}) + "Z" + Bytes({0}),
              Encode(CFG_CODEC_LZ77, "abcdabcdZ"));
    // A literal run goes on over shorter matches.
    EXPECT_EQ(Bytes({0, 4}) + "abca", Encode(CFG_CODEC_LZ77, "abca"));
    // At the fourth byte just "a" matches, which is too short to stop the run. At the fifth byte
    // "abca" matches with 4 bytes, so the run ends there and a copy follows.
    EXPECT_EQ(Bytes({0, 4}) + "abca" + Bytes({0xff, 0xfc, 0, 4}), Encode(CFG_CODEC_LZ77, "abcaabca"));
    EXPECT_EQ("", Encode(CFG_CODEC_LZ77, ""));
}

TEST(Lz77Encode, NeverEndsWithAnUnreadableOneByteRun)
{
    // Every text whose coding ends in a one-byte literal run: alone, after a
    // copy, after a literal run, after a full-length literal run.
    const std::string texts[] = {"Z", "#", "abcdabcdZ", "aaaaZ", RandomBytes(32767, 9) + "\x01", "ab" "Z"};
    for (const auto& t : texts) {
        std::string coded = Encode(CFG_CODEC_LZ77, t);
        std::string out;
        EXPECT_TRUE(Decode(CFG_CODEC_LZ77, coded, &out));
        // Without the extra zero byte the decoder would still report success but drop the last
        // character, so the text itself has to be compared.
        EXPECT_EQ(t, out) << "text of " << t.size() << " bytes";
    }
}

TEST(Lz77Encode, TokensStayWithinTheirLimits)
{
    for (const auto& in : RoundTripInputs()) {
        std::string coded = Encode(CFG_CODEC_LZ77, in.data);
        std::vector<Token> tokens;
        ASSERT_TRUE(Tokens(coded, &tokens)) << in.name;
        // Bytes the tokens so far would have written. A copy may not reach back further than this.
        size_t produced = 0;
        for (const auto& t : tokens) {
            if (t.v > 0) {
                EXPECT_LE(t.n, LZ77_MAX_LITERAL) << in.name;
            } else {
                EXPECT_LE(static_cast<unsigned>(-t.v), LZ77_MAX_DISTANCE) << in.name;
                EXPECT_LE(static_cast<size_t>(-t.v), produced) << in.name;
                EXPECT_GE(t.n, 1u) << in.name;
            }
            produced += t.n;
        }
        EXPECT_EQ(in.data.size(), produced) << in.name;
    }
    // A long run becomes one literal byte and copies of the longest length.
    std::vector<Token> tokens;
    ASSERT_TRUE(Tokens(Encode(CFG_CODEC_LZ77, std::string(200000, 'a')), &tokens));
    ASSERT_GE(tokens.size(), 4u);
    EXPECT_EQ(1, tokens[0].v);
    // The source of the copy is the single literal 'a' one byte back, and the copy overlaps itself
    // for its whole length.
    EXPECT_EQ(-1, tokens[1].v);
    EXPECT_EQ(LZ77_MAX_COPY, tokens[1].n);
}

// Finds the sample through the path of this source file, which therefore has to contain "/tests/".
// A file that cannot be opened gives an empty string.
std::string SampleRouterFile()
{
    const std::string path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                             "/examples/card/mnt/flash/home/kivet3g/config.d/live/router01.kesl";
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    fclose(f);
    return text;
}

// Longest match at pos within the window, by trying every distance.
unsigned LongestMatch(const std::string& t, size_t pos, size_t* pDistance = nullptr)
{
    // A match can be no longer than one copy token allows, nor run past the end of the text.
    const size_t limit = std::min<size_t>(LZ77_MAX_COPY, t.size() - pos);
    unsigned best = 0;
    for (size_t d = 1; d <= pos && d <= LZ77_MAX_DISTANCE; ++d) {
        unsigned len = 0;
        // The source may run into the bytes being matched, as a copy does when its count is larger
        // than its distance.
        while (len < limit && t[pos - d + len] == t[pos + len])
            ++len;
        // With equal lengths the nearest distance is kept. If nothing matches, *pDistance is left
        // as it was.
        if (len > best) {
            best = len;
            if (pDistance != nullptr)
                *pDistance = d;
        }
    }
    return best;
}

TEST(Lz77Encode, EveryTokenFollowsTheLongestMatchRule)
{
    const std::string text = SampleRouterFile();
    // An empty text would have no tokens and pass the loop below unchecked, so a missing sample
    // must stop the test here.
    ASSERT_GT(text.size(), 20000u);
    std::vector<Token> tokens;
    ASSERT_TRUE(Tokens(Encode(CFG_CODEC_LZ77, text), &tokens));
    size_t pos = 0;
    for (const Token& t : tokens) {
        if (t.v < 0) {
            size_t d = 0;
            const unsigned longest = LongestMatch(text, pos, &d);
            // Just the length has to agree with the brute-force search. The encoder may take an
            // equally long match at another distance, so the distance found is merely printed.
            ASSERT_EQ(longest, t.n) << "copy at byte " << pos << " from " << -t.v << "; " << longest
                                    << " bytes match at " << d;
        } else {
            // A run starts where nothing matches and stops where 4 bytes would.
            ASSERT_EQ(0u, LongestMatch(text, pos)) << "run at byte " << pos;
            // Starts at the second byte, because the check above already requires that nothing at
            // all matches at the first.
            for (size_t p = pos + 1; p < pos + t.n; ++p)
                ASSERT_LT(LongestMatch(text, p), LZ77_MIN_LITERAL_BREAK) << "run at " << pos << " passes byte " << p;
        }
        pos += t.n;
    }
    EXPECT_EQ(text.size(), pos);
}

// Every prefix of a stream, decoded as the tools do: a Huffman stage without
// its end code, or an LZ77 stage inside a token, is cut short; what was
// decoded is still given, as the card reads it.
TEST(Decode, CutStreamsAreToldFromWholeOnes)
{
    const std::string text = SampleRouterFile().substr(0, 1500);
    for (eCfgCodec codec : {CFG_CODEC_LZ77, CFG_CODEC_AHUF, CFG_CODEC_BOTH}) {
        const std::string coded = Encode(codec, text);
        // boundary[n] says whether the first n bytes count as a whole stream. It has one entry
        // more than the stream has bytes, since n runs from 0 to the full size.
        std::vector<bool> boundary(coded.size() + 1, false);
        if (codec == CFG_CODEC_LZ77) {
            std::vector<Token> tokens;
            ASSERT_TRUE(Tokens(coded, &tokens));
            size_t at = 0;
            boundary[0] = true;
            // For LZ77 a cut between two tokens cannot be told from a regular end. After a
            // one-byte run the cut counts as whole one byte later, and just if that byte is 0,
            // because {0, 1, 'Z', 0} is exactly how a finished stream may end.
            for (const Token& t : tokens) {
                at += t.v > 0 ? 2 + t.n : 4;
                // A one-byte run is read only with the byte after it.
                if (t.v != 1)
                    boundary[at] = true;
                else if (at < coded.size() && coded[at] == 0)
                    boundary[at + 1] = true;
            }
        }
        // For the two codecs with a Huffman stage this is the one whole length, as the end code
        // sits in the last byte.
        boundary[coded.size()] = true;
        for (size_t n = 0; n <= coded.size(); ++n) {
            EMemBuf source;
            source.SetInput(reinterpret_cast<const unsigned char*>(coded.data()), n);
            EStringBuf sink;
            // Starts as the opposite of the expected answer, so the test passes just if
            // CfgDecode() sets it or fails.
            bool whole = !boundary[n];
            const bool ok = CfgDecode(codec, &source, &sink, Work(), &whole);
            EXPECT_EQ(boundary[n], ok && whole) << "codec " << codec << ", " << n << " of " << coded.size();
            // The output must be a prefix of the text at any cut; output longer than the text
            // would fail here too.
            EXPECT_EQ(0u, text.compare(0, sink.data.size(), sink.data)) << "codec " << codec << ", " << n;
        }
    }
}

TEST(Lz77Encode, WithoutWorkingMemoryNothingIsCoded)
{
    unsigned char in[16], out[16], window[64];
    // This constructor call gets a window but no working memory for the encoder.
    ELZ77Buf lz(in, sizeof in, out, sizeof out, 0, window, sizeof window);
    EStringBuf sink;
    ASSERT_NE(nullptr, lz.open(&sink, 'w'));
    lz.sputc('a');
    // The failure has to show in the result of close(), and the sink must not have received part
    // of a stream.
    EXPECT_EQ(-1, lz.close());
    EXPECT_EQ("", sink.data);
}

// ------------------------------------------------------- adaptive Huffman

TEST(AhufDecode, HeaderMustBeFourZeroBytes)
{
    std::string out;
    std::string good = Encode(CFG_CODEC_AHUF, "#x=1");
    ASSERT_EQ(Bytes({0, 0, 0, 0}), good.substr(0, 4));
    EXPECT_TRUE(Decode(CFG_CODEC_AHUF, good, &out));
    EXPECT_EQ("#x=1", out);
    for (int i = 0; i < 4; ++i) {
        std::string bad = good;
        bad[static_cast<size_t>(i)] = 1;
        EXPECT_FALSE(Decode(CFG_CODEC_AHUF, bad, &out)) << "byte " << i;
        // The header is checked before any text is decoded, so the output is empty.
        EXPECT_EQ("", out);
    }
    // A stream of no bytes at all decodes to an empty text without an error, although the cut test
    // above does not count it as whole.
    EXPECT_TRUE(Decode(CFG_CODEC_AHUF, "", &out));
    EXPECT_EQ("", out);
}

TEST(AhufDecode, EmptyTextIsHeaderAndEndCode)
{
    // The start tree: NYT on the left (0), end of stream on the right (1).
    EXPECT_EQ(Bytes({0, 0, 0, 0, 0x80}), Encode(CFG_CODEC_AHUF, ""));
    // Starts non-empty, so the check below shows that the decoder's empty output replaced it.
    std::string out = "x";
    EXPECT_TRUE(Decode(CFG_CODEC_AHUF, Bytes({0, 0, 0, 0, 0x80, 0xff, 0xff}), &out));
    EXPECT_EQ("", out);  // nothing after the end code is read
}

TEST(AhufDecode, EscapeOfAByteAlreadyInTheTreeIsCorrupt)
{
    // "ab": NYT "0" + 'a', then NYT "00" + 'b' (bits 11..18), end code.
    std::string coded = Encode(CFG_CODEC_AHUF, "ab");
    // Bit 0 is the top bit of the first byte behind the 4 header bytes. Bit 11 is therefore in
    // byte 4 + 1, at shift 7 - 3 = 4.
    auto bitAt = [&](const std::string& s, int i) { return (static_cast<uint8_t>(s[4 + i / 8]) >> (7 - i % 8)) & 1; };
    int escaped = 0;
    for (int i = 11; i < 19; ++i)
        escaped = (escaped << 1) | bitAt(coded, i);
    // Confirms that the escaped byte really sits at bits 11 to 18 before the test overwrites it.
    ASSERT_EQ('b', escaped);
    std::string bad = coded;
    for (int i = 11; i < 19; ++i) {
        // Takes the bits of 'a' from the top: i = 11 gives shift 7 and i = 18 gives shift 0. The
        // stream then introduces 'a' as a new byte for the second time.
        const int bit = ('a' >> (18 - i)) & 1;
        char& byte = bad[4 + static_cast<size_t>(i / 8)];
        byte = static_cast<char>(bit ? (byte | (0x80 >> (i % 8))) : (byte & ~(0x80 >> (i % 8))));
    }
    std::string out;
    EXPECT_FALSE(Decode(CFG_CODEC_AHUF, bad, &out));
    // The first 'a' was decoded properly and is kept; the repeated escape adds nothing.
    EXPECT_EQ("a", out);
}

TEST(AhufModel, StaysAValidTreeByteAfterByte)
{
    unsigned char in[4], out[4];
    EAhufBuf enc(in, sizeof in, out, sizeof out, 0);
    for (const auto& input : {RandomBytes(3000, 4), PanelText(20000), std::string(5000, 'a')}) {
        // Puts the model back to its start tree, so each input is coded independently of the one
        // before.
        enc.init_compress();
        ASSERT_TRUE(enc.check_model());
        unsigned char sink[512];
        for (size_t i = 0; i < input.size(); ++i) {
            unsigned long inLen = 1;
            unsigned long outLen = sizeof sink;
            // Both lengths go in as limits and come back as the amounts used. 512 bytes are ample
            // for the code of one byte, so the input byte must be consumed each time. The coded
            // output is not looked at here.
            enc.compress(reinterpret_cast<const unsigned char*>(&input[i]), sink, inLen, outLen);
            ASSERT_EQ(1u, inLen);
            ASSERT_TRUE(enc.check_model()) << "after byte " << i;
        }
    }
}

// The decoder may have to stop in the middle of a code or with output still waiting, and must
// carry that state over to the next call. The 5 input and 4 output sizes give 20 combinations.
TEST(AhufDecode, PiecesOfAnySizeGiveTheSameOutput)
{
    const std::string text = PanelText(30000) + RandomBytes(3000, 5);
    const std::string coded = Encode(CFG_CODEC_AHUF, text);
    unsigned char inb[4], outb[4];
    EAhufBuf dec(inb, sizeof inb, outb, sizeof outb, 0);
    for (unsigned long inPiece : {1ul, 2ul, 3ul, 10ul, 4096ul}) {
        for (unsigned long outPiece : {1ul, 7ul, 10ul, 65536ul}) {
            // The same decoder serves all combinations, so its tree and its pending bits have to
            // be reset each time.
            dec.init_decompress();
            std::string out;
            std::vector<unsigned char> buf(outPiece);
            size_t pos = 0;
            int r = ECOMP_MORE;
            while (r == ECOMP_MORE) {
                // Once the stream is used up, inLen is 0 and the call can still deliver output
                // that did not fit before.
                unsigned long inLen = std::min<unsigned long>(inPiece, coded.size() - pos);
                unsigned long outLen = outPiece;
                r = dec.decompress(reinterpret_cast<const unsigned char*>(coded.data()) + pos, buf.data(), inLen,
                                   outLen);
                // After the call inLen is the number of bytes consumed, which may be less than was
                // offered.
                pos += inLen;
                out.append(reinterpret_cast<char*>(buf.data()), outLen);
                // No input taken and no output given means no further progress. Leaving here
                // avoids an endless loop, and the check for ECOMP_END below then fails.
                if (inLen == 0 && outLen == 0 && r == ECOMP_MORE)
                    break;
            }
            EXPECT_EQ(ECOMP_END, r) << inPiece << "/" << outPiece;
            // Compares with == inside EXPECT_TRUE so that a failure does not print the whole text.
            EXPECT_TRUE(out == text) << inPiece << "/" << outPiece;
        }
    }
}

// ------------------------------------------------------------ both coders

TEST(RoundTrip, EveryCoderCarriesEveryInputUnchanged)
{
    // 14 inputs through 3 codecs give 42 round trips.
    for (const auto& in : RoundTripInputs()) {
        for (int c = 0; c < 3; ++c) {
            std::string coded = Encode(kCodecs[c], in.data);
            std::string out;
            EXPECT_TRUE(Decode(kCodecs[c], coded, &out)) << in.name << " " << kCodecNames[c];
            EXPECT_TRUE(out == in.data) << in.name << " " << kCodecNames[c] << ": " << out.size() << " of "
                                        << in.data.size() << " bytes back";
        }
    }
}

TEST(RoundTrip, TextShrinks)
{
    const std::string text = PanelText(200000);
    // The combined coder must get below a third of the text, while Huffman coding alone just has
    // to make it smaller.
    EXPECT_LT(Encode(CFG_CODEC_BOTH, text).size(), text.size() / 3);
    EXPECT_LT(Encode(CFG_CODEC_AHUF, text).size(), text.size());
}

TEST(RoundTrip, ChainFedInSmallPiecesGivesTheSameText)
{
    const std::string text = PanelText(150000);
    const std::string coded = Encode(CFG_CODEC_BOTH, text);
    for (size_t piece : {1u, 3u, 10u, 8192u}) {
        ETrickleBuf source(coded, piece);
        EStringBuf sink;
        EXPECT_TRUE(CfgDecode(CFG_CODEC_BOTH, &source, &sink, Work())) << piece;
        EXPECT_TRUE(sink.data == text) << piece;
    }
    // Tiny coder buffers on both stages too.
    unsigned char hin[1], hout[1], lin[4], lout[1], win[40000];
    EAhufBuf huf(hin, sizeof hin, hout, sizeof hout, 0);
    // The input buffer of 4 bytes holds just one token head, and the window of 40000 covers the
    // farthest distance of 32768.
    ELZ77Buf lz(lin, sizeof lin, lout, sizeof lout, 0, win, sizeof win);
    EMemBuf source;
    source.SetInput(reinterpret_cast<const unsigned char*>(coded.data()), coded.size());
    ASSERT_NE(nullptr, huf.open(&source, 'r'));
    // The LZ77 stage reads from the Huffman stage, which reads from the source, so the lower stage
    // has to be open first. Closing goes the other way round.
    ASSERT_NE(nullptr, lz.open(&huf, 'r'));
    std::string out;
    for (int c; (c = lz.sbumpc()) != ESTREAM_EOF;)
        out.push_back(static_cast<char>(c));
    EXPECT_FALSE(lz.error() || huf.error());
    EXPECT_TRUE(out == text);
    lz.close();
    huf.close();

    // A fault in the lower stage shows at the top of the chain.
    std::string bad = coded;
    // Breaks the Huffman header, so the lower stage fails before it gives the upper one any byte.
    bad[1] = 1;
    source.SetInput(reinterpret_cast<const unsigned char*>(bad.data()), bad.size());
    ASSERT_NE(nullptr, huf.open(&source, 'r'));
    ASSERT_NE(nullptr, lz.open(&huf, 'r'));
    EXPECT_EQ(ESTREAM_EOF, lz.sgetc());
    EXPECT_TRUE(huf.error());
    // The upper stage has seen no bad token itself, but has to pass on the fault from below so
    // that a caller need check just the top.
    EXPECT_TRUE(lz.error());
    EXPECT_TRUE(lz.failed());
}

TEST(Corrupt, DamagedStreamsEndWithoutAFault)
{
    // Bit flips, cuts and random tails on valid streams of every coder; the
    // decoder may give any text but must stop cleanly (run under ASan too).
    const std::string text = PanelText(20000) + RandomBytes(2000, 6);
    int errors = 0;
    for (int c = 0; c < 3; ++c) {
        const std::string coded = Encode(kCodecs[c], text);
        for (uint32_t k = 0; k < 300; ++k) {
            std::string bad = coded;
            // Position and kind of damage follow from c and k alone, so a failing case can be
            // repeated.
            const uint32_t r = static_cast<uint32_t>(RandomBytes(4, k + 100 * c)[0] & 0xff) * 131 + k * 7919;
            switch (k % 3) {
            case 0:
                bad[r % bad.size()] ^= static_cast<char>(1 << (k % 8));
                break;
            case 1:
                // The remainder is smaller than the size, so at least one byte is cut off.
                bad.resize(r % bad.size());
                break;
            default:
                bad = bad.substr(0, r % bad.size()) + RandomBytes(200, k);
                break;
            }
            std::string out;
            // A damaged stream may still decode, for example when a flipped bit changes a literal
            // byte, so failures are counted and not required for each case.
            if (!Decode(kCodecs[c], bad, &out))
                ++errors;
        }
    }
    // Guards against a decoder that accepts everything.
    EXPECT_GT(errors, 0);
    // Pure noise, including noise behind a valid header.
    for (uint32_t k = 0; k < 200; ++k) {
        std::string out;
        // Lengths run from 1 to 1 + 199 * 37 = 7364 bytes.
        std::string noise = RandomBytes(1 + k * 37, 1000 + k);
        Decode(CFG_CODEC_BOTH, noise, &out);
        // The four zero bytes get the noise past the header check, so it reaches the tree
        // decoding. The results are ignored; the point is that each call returns.
        Decode(CFG_CODEC_AHUF, Bytes({0, 0, 0, 0}) + noise, &out);
        Decode(CFG_CODEC_BOTH, Bytes({0, 0, 0, 0}) + noise, &out);
        Decode(CFG_CODEC_LZ77, noise, &out);
    }
}

}  // namespace
