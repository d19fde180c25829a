/*
 * Feeds short KESL scripts to the parser and compares three results with fixed expectations: the
 * hook calls in order, the return code and the printed text. Parse() puts a StringStream, a
 * Recorder and a Parser together for one script, captures stdout while the parser runs and hands
 * all three results back. The Recorder is the reader's side: it overrides the Semantics hooks and
 * takes the current object from the context the base class keeps. Later tests check limits on
 * nesting, tokens and text length, and that a parser can be initialised again after a failed
 * script.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kesl/parser.h"
#include "kesl/semantics.h"
#include "tests/kesl/string_stream.h"
#include "tests/support/deep_nesting.h"

namespace {

// Records every hook call as one line of text, with the context it saw.
class Recorder : public Semantics {
public:
    using Semantics::x_assign;
    using Semantics::x_command;

    void startOfScript() override { calls.push_back("start"); }
    void endOfScript(int result) override { calls.push_back("end " + std::to_string(result)); }
    void x_startDefinition() override
    {
        // The context of the new object is already current when this hook runs, so its type and
        // arguments can be read here.
        context_s* c = currentContext();
        calls.push_back("open " + std::string(c->type) + "(" + c->name + ")");
    }
    void x_endDefinition() override
    {
        // The hook runs while the closing object is still the current context, so the line names
        // that object and not its parent.
        context_s* c = currentContext();
        calls.push_back("close " + std::string(c->type) + "(" + c->name + ")");
    }
    void x_assign(const char* name, const char* op, const char* value) override
    {
        // Outside any object there is no context, and the line then starts with "-", as in "-: Top
        // = &1F".
        context_s* c = currentContext();
        calls.push_back(std::string(c != nullptr ? c->type : "-") + ": " + S(name) + " " + S(op) + " " + S(value));
    }
    void x_command(const char* arg) override { calls.push_back("cmd " + S(arg)); }
    void x_stopped(int line, const char* why) override
    {
        calls.push_back("stopped at line " + std::to_string(line) + ": " + S(why));
    }
    void endFunction() override
    {
        // The base version runs first; the name and arguments are read from the base class after
        // it returns.
        Semantics::endFunction();
        std::string f = "fn " + std::string(getFunctionName());
        for (int i = 0; i < getNumFunctionArgs(); ++i)
            f += " " + S(getFunctionArgs()[i]);
        calls.push_back(f);
    }

    // Building a std::string from a null pointer is undefined, so a null is shown as text.
    static std::string S(const char* p) { return p != nullptr ? p : "(null)"; }
    std::vector<std::string> calls;
};

struct Result {
    int code;
    std::vector<std::string> calls;
    std::string output;
};

// The stream, the recorder and the parser live just for this call, so the result holds copies and
// one script cannot influence the next. Tests that need two scripts on one parser set it up
// themselves.
Result Parse(const std::string& text, int argc = 0, char** argv = nullptr, bool good = true)
{
    // Pieces of 7 bytes make longer words such as "KnownPorts" span two refills.
    StringStream s(text, 7, good);
    Recorder r;
    Parser p;
    p.init(&s, &r);
    testing::internal::CaptureStdout();
    int code = p.parse(argc, argv);
    // Braced initialisers run from left to right, and the last one ends the stdout capture, so no
    // parser output may come after it.
    return {code, r.calls, testing::internal::GetCapturedStdout()};
}

// Both comment forms leave no trace in the calls, and "object", "obj" and "data" each open a
// definition. "cmd Reload(1)" is recorded as "cmd 1" because the hook receives the argument alone.
// The final comment is ended by the end of the input instead of a line feed.
TEST(Parser, SampleFileGivesItsCallsInOrder)
{
    const char* text =
        "#########################\n"
        "#! block comment over\n"
        "several lines !#\n"
        "object KnownPorts() {\n"
        "  obj Port(1) {\n"
        "    Interface = COM1\n"
        "    Protocol = \"ZELNOR ASCII\"\n"
        "    ValidLevels = VA\n"
        "  }\n"
        "}\n"
        "data Salvo(2) { }\n"
        "Reset(1, 2)\n"
        "cmd Reload(1)\n"
        "Top = &1F # a key outside any object\n"
        "# last line is a comment without a line feed";
    Result r = Parse(text);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.output);
    const std::vector<std::string> expect = {
        "start",
        "open KnownPorts()",
        "open Port(1)",
        "Port: Interface = COM1",
        "Port: Protocol = ZELNOR ASCII",
        "Port: ValidLevels = VA",
        "close Port(1)",
        "close KnownPorts()",
        "open Salvo(2)",
        "close Salvo(2)",
        "fn Reset 1 2",
        "cmd 1",
        "-: Top = &1F",
        "end 0",
    };
    EXPECT_EQ(expect, r.calls);
}

TEST(Parser, ValuesOfEveryKindReachTheReaderAsText)
{
    // Values stay text and are not converted: "01" keeps its zero, and 0x1F arrives as "&01F",
    // with the x dropped and "&" put in front. Assignments need no separator between them.
    Result r = Parse("object T(\"a name\") { a = -5 b = - c = 0x1F d = @g e = id f = \"s p\" g = 01 }");
    EXPECT_EQ(0, r.code);
    const std::vector<std::string> expect = {"start", "open T(a name)", "T: a = -5", "T: b = -", "T: c = &01F",
                                             "T: d = @g", "T: e = id", "T: f = s p", "T: g = 01",
                                             "close T(a name)", "end 0"};
    EXPECT_EQ(expect, r.calls);
}

TEST(Parser, MissingBraceNamesTheTokenFoundThenHalts)
{
    // The object is opened before its brace is looked for. Once halted, the parser takes no more
    // tokens, so the later match for '}' reports the same "Interface". The close call still comes,
    // which keeps open and close paired even on failure.
    Result r = Parse("object Port(1)\n  Interface = COM1\n}\n");
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("Line 2: Syntax error (Interface) expecting '{' \n"
              "Parser halting.\n"
              "Line 2: Syntax error (Interface) expecting '}' \n",
              r.output);
    const std::vector<std::string> expect = {"start", "open Port(1)", "close Port(1)", "end -1"};
    EXPECT_EQ(expect, r.calls);
}

TEST(Parser, SyntaxErrorTable)
{
    // Each text must fail with exactly this output. In the last case "B(1)" without a keyword is
    // taken as a complete statement, so the error falls on the "{" behind it. In "a = $" the token
    // text is empty, hence the empty parentheses.
    struct {
        const char* name;
        const char* text;
        const char* output;
    } const cases[] = {
        {"key_without_value_form", "a b", "Line 1: Syntax error (b) expecting 'Unknown token' \n"},
        {"value_missing", "a = }", "Line 1: Syntax error (}) expecting 'Unknown token' \n"},
        {"object_type_missing", "object (1) { }",
         // The "(" still matches; the halted name takes nothing, so the
         // remaining matches each report the "1".
         "Line 1: Syntax error (() expecting 'identifier' \n"
         "Parser halting.\n"
         "Line 1: Syntax error (1) expecting ')' \n"
         "Line 1: Syntax error (1) expecting '{' \n"
         "Parser halting.\n"
         "Line 1: Syntax error (1) expecting '}' \n"},
        {"stray_close_at_top", "a = 1\n}", "Line 2: Syntax error (}) expecting 'End of file' \n"},
        {"empty_script_arg", "a = $", "Line 1: Syntax error () expecting 'script argument' \n"},
        {"begin_is_not_a_name", "begin = 1", "Line 1: Syntax error (begin) expecting 'End of file' \n"},
        {"nested_object_needs_its_keyword", "object A() {\n B(1) {\n }\n}",
         "Line 2: Syntax error ({) expecting '}' \n"},
    };
    for (const auto& c : cases) {
        Result r = Parse(c.text);
        EXPECT_EQ(-1, r.code) << c.name;
        EXPECT_EQ(c.output, r.output) << c.name;
        // The end hook is called after a syntax error too, and carries the same -1 that parse()
        // returns.
        EXPECT_EQ("end -1", r.calls.back()) << c.name;
    }
}

TEST(Parser, UnexpectedCharacterEndsTheInput)
{
    // The number in parentheses is the character code in hexadecimal. The scanner then reports the
    // end of the file, so the parser adds a second message about the value missing after "b =".
    Result r = Parse("a = 1\nb = %\n");
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("Line 2: Unexpected character '%(25)'\n"
              "Line 2: Syntax error (End of file) expecting 'Unknown token' \n",
              r.output);
}

// A scan that ends before the end of the stream tells the reader where and
// why (the rest is never read); a whole file never does (the sample above).
TEST(Parser, ScanThatEndsEarlyTellsTheReaderWhereAndWhy)
{
    // The text with the NUL byte is given its length, 13, because a string built from a plain
    // literal would stop at the NUL.
    struct {
        const char* name;
        std::string text;
        std::string stopped;
    } const cases[] = {
        {"unexpected character", "a = 1\n%\nb = 2\n", "stopped at line 2: a character no word, number or sign starts with"},
        {"NUL byte", std::string("a = 1\n\0b = 2\n", 13), "stopped at line 2: a NUL byte"},
        {"long word", "a = 1\nb = " + std::string(300, 'x') + "\n",
         "stopped at line 2: a word or number longer than 254 characters"},
        {"long number", "a = " + std::string(300, '7') + "\n", "stopped at line 1: a word or number longer than 254 characters"},
        {"long string", "a = \"" + std::string(300, 'y') + "\"\n", "stopped at line 1: a string longer than 254 characters"},
        {"string without its end", "a = 1\n\nb = \"abc\n", "stopped at line 3: a string that does not end"},
    };
    for (const auto& c : cases) {
        Result r = Parse(c.text);
        ASSERT_GE(r.calls.size(), 2u) << c.name;
        // The reason arrives just before the closing "end" call, so it is the last entry but one.
        // The size check above keeps this index in range.
        EXPECT_EQ(c.stopped, r.calls[r.calls.size() - 2]) << c.name;
        EXPECT_EQ(0, std::count(r.calls.begin(), r.calls.end(), "-: b = 2")) << c.name;
    }
}

// A bad stream is refused before the start hook runs, and it returns 1, which callers can tell
// from the -1 of a syntax error.
TEST(Parser, StreamThatIsNotGoodMakesNoCall)
{
    Result r = Parse("a = 1", 0, nullptr, false);
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("stream is not good\n", r.output);
    EXPECT_TRUE(r.calls.empty());
}

TEST(Parser, ScriptArgumentsCountFromOne)
{
    // $1 is argv[0]. An index of 0, one past the last argument or a word such as $x gives an empty
    // value and no error, unlike a bare "$", which is a syntax error.
    char a0[] = "first", a1[] = "second";
    char* argv[] = {a0, a1};
    Result r = Parse("a = $1 b = $2 c = $3 d = $0 e = $x", 2, argv);
    EXPECT_EQ(0, r.code);
    const std::vector<std::string> expect = {"start", "-: a = first", "-: b = second", "-: c = ",
                                             "-: d = ", "-: e = ", "end 0"};
    EXPECT_EQ(expect, r.calls);
    Result none = Parse("a = $1");
    EXPECT_EQ("-: a = ", none.calls[1]);
}

// Builds nested objects with one key before and one after the inner part. Depth 2 gives "object
// L1(1) { k1 = v", "object L2(2) { k2 = v", then inner, then "after2 = w }" and "after1 = w }".
// The late keys show which object is current after a child has ended.
std::string Nest(int depth, const std::string& inner)
{
    std::string s;
    for (int i = 1; i <= depth; ++i)
        s += "object L" + std::to_string(i) + "(" + std::to_string(i) + ") { k" + std::to_string(i) + " = v\n";
    s += inner;
    for (int i = depth; i >= 1; --i)
        s += "after" + std::to_string(i) + " = w }\n";
    return s;
}

TEST(Parser, SeventhNestedObjectIsRefusedWithoutClosingItsParent)
{
    // Seven levels meet a limit of six contexts. This is a semantic error, so a message is printed
    // but the return code stays 0.
    Result r = Parse(Nest(7, ""));
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("contextPush: Semantic error. Too many embedded contexts (6)\n", r.output);
    // The refused object's body is skipped, and its end leaves L6 open, so
    // L6's later key still lands in L6.
    std::vector<std::string> expect = {"start"};
    for (int i = 1; i <= 6; ++i) {
        expect.push_back("open L" + std::to_string(i) + "(" + std::to_string(i) + ")");
        expect.push_back("L" + std::to_string(i) + ": k" + std::to_string(i) + " = v");
    }
    for (int i = 6; i >= 1; --i) {
        expect.push_back("L" + std::to_string(i) + ": after" + std::to_string(i) + " = w");
        expect.push_back("close L" + std::to_string(i) + "(" + std::to_string(i) + ")");
    }
    expect.push_back("end 0");
    EXPECT_EQ(expect, r.calls);
}

// The call has 40 arguments, F(0,1,...,39), more than the token stack holds. The overflow prints a
// message without failing the parse.
TEST(Parser, TokenStackStaysBoundedForLongFunctionCalls)
{
    std::string call = "F(";
    for (int i = 0; i < 40; ++i)
        call += std::to_string(i) + (i < 39 ? "," : ")\n");
    Result r = Parse(call + "object A(1) { k = v }\n");
    EXPECT_EQ(0, r.code);
    EXPECT_NE(std::string::npos, r.output.find("Too many tokens"));
    // The stack is usable again for the statements that follow.
    EXPECT_EQ("A: k = v", r.calls[r.calls.size() - 3]);
    EXPECT_EQ("close A(1)", r.calls[r.calls.size() - 2]);
}

TEST(Parser, ReparsingStartsFromAnEmptyState)
{
    // The first text breaks off inside an open object, so the failure happens while a context is
    // active. The second must not see any of it.
    StringStream broken("object A(1) { k = ");
    StringStream fine("object B(2) { k = v }");
    Recorder r;
    Parser p;
    testing::internal::CaptureStdout();
    p.init(&broken, &r);
    EXPECT_EQ(-1, p.parse(0, nullptr));
    // Clears just the recorder's own list; the parser and context state have to be reset by
    // init().
    r.calls.clear();
    p.init(&fine, &r);
    EXPECT_EQ(0, p.parse(0, nullptr));
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> expect = {"start", "open B(2)", "B: k = v", "close B(2)", "end 0"};
    EXPECT_EQ(expect, r.calls);
    EXPECT_EQ(0, r.contextDepth());
}

TEST(Parser, NestingIsBoundedAt256Levels)
{
    Result ok = Parse(sc_test::DeepNesting(Parser::kMaxNesting));
    // The output is cut to 200 characters so that a failure message stays readable at this depth.
    EXPECT_EQ(0, ok.code) << ok.output.substr(0, 200);
    EXPECT_EQ(std::string::npos, ok.output.find("Nesting too deep"));
    // One level more, and a depth that overflowed the stack before the bound:
    // the parser halts with its message and fails as for a syntax error.
    for (int depth : {Parser::kMaxNesting + 1, 200000}) {
        Result deep = Parse(sc_test::DeepNesting(depth));
        EXPECT_EQ(-1, deep.code) << depth;
        EXPECT_NE(std::string::npos, deep.output.find("Line 1: Nesting too deep (256)\n")) << depth;
        EXPECT_EQ("end -1", deep.calls.back());
    }
}

}  // namespace
