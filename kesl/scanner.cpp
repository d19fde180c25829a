/*
 * Cuts a character stream into KESL tokens, one for each getToken call. peekToken skips blanks and
 * comments, takes one character and hands it to the first rule in kScanRules that accepts it; the
 * rule gathers the rest and leaves kind and text in _tok_next, from where getToken moves them to
 * _tok_current. A tok_id of NUM_TOKENS in _tok_next means that nothing has been peeked. Input that
 * fits no rule or passes a limit is delivered as SCANEOF, with the reason kept in _stopped_by.
 */
#include "kesl/scanner.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

struct STokenText {
    int kind;
    const char* text;
};

// Order matters to getIdString, which returns the first text of a kind: OBJECT is named object in
// messages, though obj and data scan to the same kind. None of these words can serve as an
// identifier.
const STokenText reserved_words[] = {
    {BEGIN, "begin"}, {END, "end"}, {OBJECT, "object"}, {OBJECT, "obj"}, {OBJECT, "data"}, {COMMAND, "cmd"},
};

const STokenText reserved_symbols[] = {
    {LBRACKET, "["}, {RBRACKET, "]"}, {ASSIGN, "="}, {COMMA, ","},
    {LBRACE, "{"},   {RBRACE, "}"},   {LPAREN, "("}, {RPAREN, ")"},
};

const STokenText reserved_primaries[] = {
    {ID, "identifier"},      {NUMLITERAL, "numeric literal"}, {HEXLITERAL, "hexidecimal literal"},
    {STRING, "string"},      {SCRIPTARG, "script argument"},  {GLOBALVAR, "global var"},
    {SCANEOF, "End of file"}, {UNKNOWN, "Unknown token"},      {NUM_TOKENS, "Num tokens"},
};

// A negative value means end of stream; rejecting it here ends the run in collectWhile and keeps
// it away from isalnum.
bool IsAlnum(int c)
{
    return c >= 0 && isalnum(c);
}

// An underscore can continue a word but not start one, since the word rule in kScanRules asks for
// isalpha.
bool IsIdentChar(int c)
{
    return c >= 0 && (isalnum(c) || c == '_');
}

bool IsDigit(int c)
{
    return c >= 0 && isdigit(c);
}

const STokenText* FindSymbol(int c)
{
    for (const auto& s : reserved_symbols)
        if (s.text[0] == c)
            return &s;
    return nullptr;
}

}  // namespace

const char* Scanner::getIdString(int kind)
{
    for (const auto& t : reserved_words)
        if (t.kind == kind)
            return t.text;
    for (const auto& t : reserved_symbols)
        if (t.kind == kind)
            return t.text;
    for (const auto& t : reserved_primaries)
        if (t.kind == kind)
            return t.text;
    return "Unknown token";
}

Scanner::Scanner()
    : _tok_current{NUM_TOKENS, "Num tokens"},
      _tok_next{NUM_TOKENS, "Num tokens"},
      _token_bufs{},
      _which_tok_buf(0),
      _token_buf(_token_bufs[0]),
      _token_len(0),
      _cur_line_num(1),
      _stopped_by(nullptr),
      _stopped_line(0),
      strmbuf_(nullptr),
      iobuf_{}
{
}

// A null stream is accepted; peekToken then reports end of file.
void Scanner::init(EStreamBuf* stream)
{
    _tok_next.tok_id = NUM_TOKENS;
    _tok_next.tok_str = "Num tokens";
    _which_tok_buf = 0;
    _token_buf = _token_bufs[0];
    _token_len = 0;
    _cur_line_num = 1;
    _stopped_by = nullptr;
    _stopped_line = 0;
    strmbuf_ = stream;
    if (strmbuf_ != nullptr)
        strmbuf_->pubsetbuf(iobuf_, sizeof iobuf_);
}

// The returned pointer is the same on each call, so the next call changes the token behind it. The
// text lasts one call longer, because startToken switches between two buffers; that also keeps the
// current text intact while the next token is peeked.
const token_s* Scanner::getToken()
{
    if (_tok_next.tok_id == NUM_TOKENS)
        peekToken();
    _tok_current = _tok_next;
    _tok_next.tok_id = NUM_TOKENS;
    _tok_next.tok_str = "Num tokens";
    return &_tok_current;
}

void Scanner::startToken()
{
    _which_tok_buf ^= 1;
    _token_buf = _token_bufs[_which_tok_buf];
    // addChar stores at most KESL_TOKEN_MAX characters, so the last byte cleared here stays zero
    // and ends the text without further work.
    memset(_token_buf, 0, KESL_TOKEN_MAX + 1);
    _token_len = 0;
    _tok_next.tok_str = _token_buf;
}

bool Scanner::addChar(int c)
{
    if (_token_len >= KESL_TOKEN_MAX)
        return false;
    _token_buf[_token_len++] = static_cast<char>(c);
    return true;
}

// Keeps the pointer, not a copy, so why must be a literal or live as long as the scanner uses it.
void Scanner::stop(const char* why)
{
    _stopped_by = why;
    _stopped_line = _cur_line_num;
    finish(SCANEOF, "End of file");
}

void Scanner::finish(int kind, const char* staticText)
{
    _tok_next.tok_id = kind;
    _tok_next.tok_str = staticText != nullptr ? staticText : _token_buf;
}

// Takes characters while accept() holds; the one that ends the run stays in
// the stream. A text that would pass its limit ends the scan.
void Scanner::collectWhile(bool (*accept)(int), int kind)
{
    // sgetc only looks, and sbumpc takes. A newline right after a word therefore stays in the
    // stream and is counted when the next token is read, so an error at the word still shows the
    // word's own line.
    for (int c = strmbuf_->sgetc(); accept(c); c = strmbuf_->sgetc()) {
        strmbuf_->sbumpc();
        if (!addChar(c)) {
            stop("a word or number longer than 254 characters");
            return;
        }
    }
    finish(kind);
}

// The first character of a token, already taken, decides how the rest of it
// is scanned; rules are tried in this order.
const Scanner::SScanRule Scanner::kScanRules[] = {
    {[](int c) { return isalpha(c) != 0; }, &Scanner::scanWord},
    {[](int c) { return isdigit(c) != 0 || c == '-'; }, &Scanner::scanNumber},
    {[](int c) { return c == '"'; }, &Scanner::scanString},
    {[](int c) { return c == '&'; }, &Scanner::scanHex},
    {[](int c) { return c == '$'; }, &Scanner::scanScriptArg},
    {[](int c) { return c == '@'; }, &Scanner::scanGlobalVar},
    {[](int c) { return FindSymbol(c) != nullptr; }, &Scanner::scanSymbol},
};

void Scanner::peekToken()
{
    if (_tok_next.tok_id != NUM_TOKENS)
        return;
    startToken();
    const int c = strmbuf_ != nullptr ? skipBlanks() : -1;
    if (c < 0) {
        finish(SCANEOF, "End of file");
        return;
    }
    for (const SScanRule& rule : kScanRules) {
        if (rule.Starts(c)) {
            (this->*rule.Scan)(c);
            return;
        }
    }
    printf("Line %d: Unexpected character '%c(%02x)'\n", _cur_line_num, c, c);
    stop(c == 0 ? "a NUL byte" : "a character no word, number or sign starts with");
}

// Returns the first character that is neither blank nor comment, already taken from the stream, or
// a negative value at the end.
int Scanner::skipBlanks()
{
    for (;;) {
        const int c = strmbuf_->sbumpc();
        if (c == '\n')
            ++_cur_line_num;
        else if (c == '#')
            skipComment();
        else if (c < 0 || !isspace(c))
            return c;
    }
}

// "#!" runs to the next "!#" (its own "!" not counted), "#" to the end of the line.
void Scanner::skipComment()
{
    if (strmbuf_->sgetc() != '!') {
        for (int k = strmbuf_->sbumpc(); k >= 0; k = strmbuf_->sbumpc()) {
            // The newline is consumed here and never gets back to skipBlanks, so it has to be
            // counted here.
            if (k == '\n') {
                ++_cur_line_num;
                return;
            }
        }
        return;
    }
    strmbuf_->sbumpc();
    int prev = 0;
    for (int k = strmbuf_->sbumpc(); k >= 0; k = strmbuf_->sbumpc()) {
        if (k == '\n')
            ++_cur_line_num;
        // In "#!a!#" the opening "!" is taken before the loop, then prev is "a", then "!", and the
        // "#" closes. A block left open runs to the end of the stream.
        if (prev == '!' && k == '#')
            return;
        prev = k;
    }
}

void Scanner::scanWord(int c)
{
    addChar(c);
    collectWhile(IsIdentChar, ID);
    // After an over-long word the token is already SCANEOF, and the lookup below must not turn it
    // back into a word.
    if (_tok_next.tok_id != ID)
        return;
    // Whole words are compared, with case: objects and Object stay identifiers.
    for (const auto& w : reserved_words) {
        if (strcmp(w.text, _token_buf) == 0) {
            finish(w.kind, w.text);
            return;
        }
    }
}

void Scanner::scanNumber(int c)
{
    addChar(c);
    const int next = strmbuf_->sgetc();
    // Only a leading 0 opens the hexadecimal form, so -0x10 reads as the number -0 followed by the
    // word x10.
    if (c != '0' || (next != 'x' && next != 'X')) {
        collectWhile(IsDigit, NUMLITERAL);
        return;
    }
    // "0x1F" reads as the hexadecimal literal "&01F".
    strmbuf_->sbumpc();
    _token_buf[0] = '&';
    _token_buf[1] = '0';
    _token_len = 2;
    collectWhile(IsAlnum, HEXLITERAL);
}

// Neither quote is stored, so "" gives an empty STRING. There are no escapes: a backslash is kept
// as it is, and the next quote ends the text.
void Scanner::scanString(int)
{
    for (;;) {
        const int s = strmbuf_->sbumpc();
        if (s == '"') {
            finish(STRING);
            return;
        }
        if (s < 0 || !addChar(s)) {
            // An unterminated or over-long string ends the input here.
            stop(s < 0 ? "a string that does not end" : "a string longer than 254 characters");
            return;
        }
    }
}

// Keeps the "&", the same form scanNumber builds for 0x. The run ends at the first character that
// is not a letter or digit, so &12G is one token.
void Scanner::scanHex(int c)
{
    addChar(c);
    collectWhile(IsAlnum, HEXLITERAL);
}

// Drops the "$", leaving text that Parser::primary can pass to atoi. A lone "$" gives an empty
// text, which primary reports as a syntax error.
void Scanner::scanScriptArg(int)
{
    collectWhile(IsAlnum, SCRIPTARG);
}

void Scanner::scanGlobalVar(int c)
{
    addChar(c);
    collectWhile(IsIdentChar, GLOBALVAR);
}

void Scanner::scanSymbol(int c)
{
    // Cannot be null here, because the rule that led to this call made the same lookup.
    const STokenText* pSymbol = FindSymbol(c);
    finish(pSymbol->kind, pSymbol->text);
}
