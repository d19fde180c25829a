// KESL parser: recursive descent over the scanner's tokens, calling the
// reader's semantic actions. The first syntax error halts it; the constructs
// still open finish their matches, so one error can print several lines.
#pragma once

#include "kesl/scanner.h"
#include "kesl/semantics.h"

class Parser {
public:
    // Deepest object nesting read; deeper input halts the parser, so a
    // hostile file cannot exhaust the stack through the recursion.
    static const int kMaxNesting = 256;

    Parser();
    void init(EStreamBuf* stream, Semantics* reader);
    // 0, -1 after a syntax error, 1 when the stream is not good.
    int parse(int argc, char** argv);

private:
    void systemGoal();
    void statementList();
    void statement();
    void object();
    void objectBody();
    void objectType();
    bool objectName();
    void command();
    void expression();
    void property();
    void function();
    void functionArgList();
    void functionArg();
    void postfixExpression();
    void primary();

    void match(int kind);
    void syntaxError(int expected);
    void pushCurrent();
    void pushEmptyOfCurrentKind();
    int current() const { return _tok_current->tok_id; }

    Scanner scanner;
    Semantics* semantics;
    EStreamBuf* sb_;
    const token_s* _tok_current;
    int syntax_error;
    bool halt;
    int _depth;  // objects open in the recursion
    int _argc;
    char** _argv;
};
