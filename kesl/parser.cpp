/*
 * Turns KESL script text into a sequence of calls on a semantics reader, by recursive descent with
 * one current token. Operands are pushed onto the reader as they are met, and an action such as
 * assign or endFunction follows them, so the script's meaning builds up in the reader and parse
 * hands back only a status. init must come before parse; parse then resets the parser's and the
 * scanner's state, so one object can read several scripts.
 */
#include "kesl/parser.h"

#include <stdio.h>
#include <stdlib.h>

#include "common/base/sc_assert.h"

namespace {
const token_s kNoToken = {NUM_TOKENS, "Num tokens"};
}

Parser::Parser()
    : semantics(nullptr), sb_(nullptr), _tok_current(&kNoToken), syntax_error(0), halt(false), _depth(0), _argc(0),
      _argv(nullptr)
{
}

void Parser::init(EStreamBuf* stream, Semantics* reader)
{
    FATAL_ASSERT(stream != nullptr);
    FATAL_ASSERT(reader != nullptr);
    sb_ = stream;
    semantics = reader;
}

int Parser::parse(int argc, char** argv)
{
    FATAL_ASSERT(sb_ != nullptr && semantics != nullptr);
    if (!sb_->good()) {
        printf("stream is not good\n");
        return 1;
    }
    semantics->init();
    semantics->startOfScript();
    scanner.init(sb_);
    syntax_error = 0;
    halt = false;
    _depth = 0;
    _argc = argc;
    _argv = argv;
    _tok_current = scanner.getToken();
    systemGoal();
    return syntax_error;
}

void Parser::syntaxError(int expected)
{
    printf("Line %d: Syntax error (%s) expecting '%s' \n", scanner.lineNumber(), _tok_current->tok_str,
           Scanner::getIdString(expected));
    syntax_error = -1;
    halt = true;
}

// On a mismatch the wrong token stays current, and the constructs still open compare against it as
// they unwind. halt is not tested here, so a later match still advances when the kind fits.
void Parser::match(int kind)
{
    if (current() == kind)
        _tok_current = scanner.getToken();
    else
        syntaxError(kind);
}

void Parser::pushCurrent()
{
    semantics->push(_tok_current);
}

// Fills the place of an operand that was left out: cmd run() pushes run, then an empty text of
// kind RPAREN.
void Parser::pushEmptyOfCurrentKind()
{
    const token_s empty = {current(), ""};
    semantics->push(&empty);
}

void Parser::systemGoal()
{
    statementList();  // script
    if (!halt)
        match(SCANEOF);
    // The scanner delivers unreadable input as SCANEOF, so the match above can succeed on it; this
    // call tells the reader that the script was cut short.
    if (scanner.stoppedBy() != nullptr)
        semantics->x_stopped(scanner.stoppedLine(), scanner.stoppedBy());
    semantics->endOfScript(syntax_error);
}

void Parser::statementList()
{
    if (halt) {
        printf("Parser halting.\n");
        return;
    }
    // May consume nothing, which is how an empty body {} gets through.
    statement();
    while (!halt && (current() == OBJECT || current() == COMMAND || current() == ID))
        statement();
}

void Parser::statement()
{
    if (halt) {
        printf("Parser halting.\n");
        return;
    }
    switch (current()) {
    case OBJECT:
        object();
        break;
    case COMMAND:
        command();
        break;
    case ID:
        expression();
        break;
    default:
        break;
    }
}

void Parser::object()
{
    // With 256 objects open, the next one is refused before it consumes a token or raises _depth.
    if (_depth >= kMaxNesting) {
        printf("Line %d: Nesting too deep (%d)\n", scanner.lineNumber(), kMaxNesting);
        syntax_error = -1;
        halt = true;
        return;
    }
    ++_depth;
    objectBody();
    --_depth;
}

void Parser::objectBody()
{
    match(OBJECT);
    objectType();
    match(LPAREN);
    bool started = objectName();
    match(RPAREN);
    match(LBRACE);
    statementList();
    match(RBRACE);
    // Pairs with the startDefinition in objectName, which is skipped when an error came before it.
    if (started)
        semantics->endDefinition();
}

void Parser::objectType()
{
    pushCurrent();
    match(ID);
}

bool Parser::objectName()
{
    if (halt) {
        printf("Parser halting.\n");
        return false;
    }
    if (current() == NUMLITERAL || current() == STRING) {
        pushCurrent();
        match(current());
    } else {
        pushEmptyOfCurrentKind();
    }
    semantics->startDefinition();
    return true;
}

void Parser::command()
{
    if (halt) {
        printf("Parser halting.\n");
        return;
    }
    match(COMMAND);
    pushCurrent();
    match(ID);
    match(LPAREN);
    if (current() == NUMLITERAL || current() == STRING) {
        pushCurrent();
        match(current());
    } else {
        pushEmptyOfCurrentKind();
    }
    match(RPAREN);
    semantics->command();
}

void Parser::expression()
{
    pushCurrent();
    match(ID);
    if (current() == ASSIGN)
        property();
    else if (current() == LPAREN)
        function();
    else
        syntaxError(UNKNOWN);
}

void Parser::property()
{
    // The operator is pushed as well: x = 5 reaches the reader as x, = and 5, then assign.
    pushCurrent();
    match(ASSIGN);
    postfixExpression();
    semantics->assign();
}

void Parser::function()
{
    // The function's name is already pushed by expression; the arguments come between this call
    // and endFunction.
    semantics->startFunction();
    match(LPAREN);
    functionArgList();
    match(RPAREN);
    semantics->endFunction();
}

void Parser::functionArgList()
{
    functionArg();
    while (current() == COMMA) {
        match(COMMA);
        functionArg();
    }
}

void Parser::functionArg()
{
    // An argument may be missing only before the closing parenthesis: f() pushes none and f(1,)
    // pushes one, but f(,) is a syntax error.
    if (current() != RPAREN)
        postfixExpression();
}

void Parser::postfixExpression()
{
    if (current() == ID) {
        pushCurrent();
        match(ID);
    } else {
        primary();
    }
}

void Parser::primary()
{
    if (halt) {
        printf("Parser halting.\n");
        return;
    }
    if (current() == SCRIPTARG) {
        if (_tok_current->tok_str[0] == '\0') {
            syntaxError(SCRIPTARG);
            return;
        }
        // $2 arrives as the text 2 and picks _argv[1]. Zero, a word or a number above _argc gives
        // an empty string, not an error.
        int n = atoi(_tok_current->tok_str);
        const char* text = "";
        if (n > 0 && _argv != nullptr && n <= _argc && _argv[n - 1] != nullptr)
            text = _argv[n - 1];
        const token_s arg = {STRING, text};
        semantics->push(&arg);
        match(SCRIPTARG);
        return;
    }
    pushCurrent();
    switch (current()) {
    case NUMLITERAL:
    case STRING:
    case HEXLITERAL:
    case GLOBALVAR:
        match(current());
        break;
    default:
        syntaxError(UNKNOWN);
        break;
    }
}
