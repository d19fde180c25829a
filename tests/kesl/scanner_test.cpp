/*
 * Checks the scanner's tokens, its line count and its length limit, and then the helpers that map
 * level letters to a mask and keywords to ids. Scan() drives one Scanner over a StringStream until
 * the end-of-file token and returns copies of the tokens, which the tests compare with expected
 * lists. The chunk size sets how many bytes each refill delivers, so the same text can be scanned
 * whole or byte by byte. The keyword tests use Semantics directly, without a scanner.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesl/scanner.h"
#include "kesl/semantics.h"
#include "tests/kesl/string_stream.h"

namespace {

// Holds its own copy of the text, so a collected list does not depend on what the scanner does
// with its token later.
struct Tok {
    int kind;
    std::string text;
    bool operator==(const Tok& o) const { return kind == o.kind && text == o.text; }
};

// googletest prints failed comparisons through this operator, which shows the kind by name instead
// of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Tok& t)
{
    return os << Scanner::getIdString(t.kind) << "(" << t.kind << "):'" << t.text << "'";
}

// The end-of-file token is part of the result, so each expected list ends with kEof. The default
// chunk of 1 MiB delivers these texts in a single refill.
std::vector<Tok> Scan(const std::string& text, size_t chunk = 1u << 20, int* pLines = nullptr)
{
    StringStream s(text, chunk);
    Scanner sc;
    sc.init(&s);
    std::vector<Tok> out;
    // The guard ends the loop if a scanner fault kept the end-of-file token from coming.
    for (int guard = 0; guard < 10000; ++guard) {
        const token_s* t = sc.getToken();
        out.push_back({t->tok_id, t->tok_str});
        if (t->tok_id == SCANEOF)
            break;
    }
    if (pLines != nullptr)
        *pLines = sc.lineNumber();
    return out;
}

// The end token carries its display text, not an empty string.
const Tok kEof = {SCANEOF, "End of file"};

TEST(Scanner, TokenKindsAndTexts)
{
    // Reserved words are case-sensitive, so "Object" is an identifier. A number ends at the first
    // non-digit, so "7x" gives two tokens, while a hex literal also takes letters such as the g in
    // "0X2g". A backslash does not escape a quote. In "#!#" one "!" cannot both open and close the
    // comment, so it runs on to the next "!#".
    struct {
        const char* name;
        std::string input;
        std::vector<Tok> expect;
    } const cases[] = {
        {"reserved_words", "begin end object obj data cmd Object",
         {{BEGIN, "begin"}, {END, "end"}, {OBJECT, "object"}, {OBJECT, "obj"}, {OBJECT, "data"}, {COMMAND, "cmd"},
          {ID, "Object"}, kEof}},
        {"identifier_with_digits_and_underscore", "Port_2a=x", {{ID, "Port_2a"}, {ASSIGN, "="}, {ID, "x"}, kEof}},
        {"numbers_keep_their_digits", "01 -5 - 7x", {{NUMLITERAL, "01"}, {NUMLITERAL, "-5"}, {NUMLITERAL, "-"},
                                                     {NUMLITERAL, "7"}, {ID, "x"}, kEof}},
        {"hex_forms", "0x1F &1F 0X2g", {{HEXLITERAL, "&01F"}, {HEXLITERAL, "&1F"}, {HEXLITERAL, "&02g"}, kEof}},
        {"strings_keep_spaces_no_escapes", "\"ZELNOR ASCII\" \"a\\\"", {{STRING, "ZELNOR ASCII"}, {STRING, "a\\"}, kEof}},
        {"empty_string", "\"\"", {{STRING, ""}, kEof}},
        {"script_arg_and_global", "$12 @var_1 $", {{SCRIPTARG, "12"}, {GLOBALVAR, "@var_1"}, {SCRIPTARG, ""}, kEof}},
        {"punctuation", "[]{}(),=", {{LBRACKET, "["}, {RBRACKET, "]"}, {LBRACE, "{"}, {RBRACE, "}"},
                                     {LPAREN, "("}, {RPAREN, ")"}, {COMMA, ","}, {ASSIGN, "="}, kEof}},
        {"line_comment", "a # b c\nd", {{ID, "a"}, {ID, "d"}, kEof}},
        {"block_comment", "a #! x\ny !# b", {{ID, "a"}, {ID, "b"}, kEof}},
        {"hash_bang_bang_hash_is_complete", "#!!# a", {{ID, "a"}, kEof}},
        {"hash_bang_hash_is_not", "#!# a !# b", {{ID, "b"}, kEof}},
        {"comment_at_end_without_newline", "a # trailing", {{ID, "a"}, kEof}},
        {"unterminated_block_comment", "a #! never closed", {{ID, "a"}, kEof}},
        {"unterminated_string_ends_input", "a \"runs on", {{ID, "a"}, kEof}},
        {"empty_input", "", {kEof}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expect, Scan(c.input)) << c.name;
        // With one byte per refill, every token and comment mark of two or more characters is
        // split, and the result must not change.
        EXPECT_EQ(c.expect, Scan(c.input, 1)) << c.name << " (one byte per refill)";
    }
}

TEST(Scanner, CountsLinesOutsideStringsOnly)
{
    int lines = 0;
    // Counting starts at 1. Of the six line feeds, the one inside the string is not counted, which
    // leaves 1 + 5 = 6.
    Scan("a\n#c\n#! x\n !#\n\"s\ns\"\nb", 3, &lines);
    EXPECT_EQ(6, lines);
}

TEST(Scanner, UnexpectedCharacterEndsTheScanWithItsLine)
{
    testing::internal::CaptureStdout();
    auto toks = Scan("a = 1\n  %b");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("Line 2: Unexpected character '%(25)'\n", out);
    // The "b" behind the bad character does not appear, because the scan ends there.
    std::vector<Tok> expect = {{ID, "a"}, {ASSIGN, "="}, {NUMLITERAL, "1"}, kEof};
    EXPECT_EQ(expect, toks);
}

TEST(Scanner, TokenTextLimitIs254Characters)
{
    const std::string ok(254, 'q');
    const std::string tooLong(255, 'q');
    // The quotes of a string do not count towards the 254 characters. A longer text is not
    // shortened: its token is dropped and the "z" behind it is not reached.
    struct {
        std::string input;
        std::vector<Tok> expect;
    } const cases[] = {
        {ok + " z", {{ID, ok}, {ID, "z"}, kEof}},
        {"\"" + ok + "\" z", {{STRING, ok}, {ID, "z"}, kEof}},
        {tooLong + " z", {kEof}},             // the scan stops as if the input ended
        {"\"" + tooLong + "\" z", {kEof}},
        {"&" + std::string(254, '1'), {kEof}},  // "&" counts
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases)
        EXPECT_EQ(c.expect, Scan(c.input)) << c.input.size();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());  // without a message
}

// The parser's syntax messages show these names, as in "expecting 'identifier'", so the exact text
// matters. A number that is no token kind, such as 99, gets the same name as UNKNOWN.
TEST(Scanner, DisplayTexts)
{
    EXPECT_STREQ("object", Scanner::getIdString(OBJECT));
    EXPECT_STREQ("{", Scanner::getIdString(LBRACE));
    EXPECT_STREQ("identifier", Scanner::getIdString(ID));
    EXPECT_STREQ("hexidecimal literal", Scanner::getIdString(HEXLITERAL));
    EXPECT_STREQ("End of file", Scanner::getIdString(SCANEOF));
    EXPECT_STREQ("Unknown token", Scanner::getIdString(UNKNOWN));
    EXPECT_STREQ("Unknown token", Scanner::getIdString(99));
}

TEST(DecodeLevelString, LettersToMask)
{
    // V is bit 0, A is bit 1 and so on to O at bit 15, so "VAB" gives 1 + 2 + 4 = 7. A capital
    // letter outside this set is skipped ("VPA" gives 3), while a space or a digit ends the
    // decoding: "A B" gives just 2 and "1V" gives 0.
    struct {
        const char* text;
        TLevel mask;
    } const cases[] = {
        {"VAB", 0x0007}, {"", 0}, {"V", 0x0001}, {"O", 0x8000}, {"VABCDEFGHIJKLMNO", 0xFFFF},
        {"PQZ", 0}, {"VPA", 0x0003}, {"Va", 0x0001}, {"A B", 0x0002}, {"1V", 0}, {"BA", 0x0006},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.mask, DecodeLevelString(c.text)) << c.text;
    EXPECT_EQ(0, DecodeLevelString(nullptr));
}

TEST(KeywordTable, ProbesPastCollisionsAndFindsEveryEntry)
{
    // "ab" and "ba" have the same byte sum, so they collide.
    const token_s a = {1, "ab"}, b = {2, "ba"}, c = {3, "zz"};
    // The slots belong to the test, which must keep both them and the tokens alive while the
    // Semantics object uses them.
    const token_s* table[5] = {};
    Semantics s;
    EXPECT_EQ(-2, s.addToken(&a));  // no table yet
    s.setTokenTable(table, 5);
    EXPECT_EQ(-1, s.addToken(nullptr));
    EXPECT_EQ(0, s.addToken(&a));
    EXPECT_EQ(0, s.addToken(&b));
    EXPECT_EQ(0, s.addToken(&c));
    EXPECT_EQ(&a, s.findToken("ab"));
    EXPECT_EQ(&b, s.findToken("ba"));
    EXPECT_EQ(&c, s.findToken("zz"));
    // "aa" sums to 194 and "zz" to 244; both give slot 4 of 5, so the lookup has to compare the
    // text and not just find the slot taken.
    EXPECT_EQ(nullptr, s.findToken("aa"));
    EXPECT_EQ(nullptr, s.findToken(nullptr));
    EXPECT_EQ(('a' + 'b') % 5u, s.hashfn("ab"));

    const token_s list[] = {{7, "Port"}, {8, "Salvo"}};
    EXPECT_EQ(8, getTokenId("Salvo", list, 2));
    // The comparison is case-sensitive, and -1 means not found.
    EXPECT_EQ(-1, getTokenId("salvo", list, 2));
}

}  // namespace
