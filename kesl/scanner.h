// KESL scanner: characters of a stream to tokens, one token of look-ahead.
// Allocates nothing; two token buffers alternate so that the current token's
// text stays valid while the next one is scanned.
#pragma once

#include "kesl/token.h"
#include "lib/util/estreambuf.h"

class Scanner {
public:
    Scanner();

    void init(EStreamBuf* stream);
    const token_s* getToken();
    // Scans the next token into the look-ahead slot unless one is held.
    void peekToken();
    int lineNumber() const { return _cur_line_num; }
    // Why the scan ended before the end of the stream (a token too long, a
    // string that never ends, a character no token starts with), and on
    // which line; null while it has not.
    const char* stoppedBy() const { return _stopped_by; }
    int stoppedLine() const { return _stopped_line; }

    // Display text of a token kind, for error messages.
    static const char* getIdString(int kind);

private:
    void startToken();
    bool addChar(int c);           // false: the text is full (the scan ends)
    void finish(int kind, const char* staticText = nullptr);
    void collectWhile(bool (*accept)(int), int kind);
    void stop(const char* why);  // ends the scan early

    // How a token whose first character Starts() accepts is scanned; that
    // character is already taken.
    struct SScanRule {
        bool (*Starts)(int c);
        void (Scanner::*Scan)(int c);
    };
    static const SScanRule kScanRules[];

    int skipBlanks();  // white space and comments; the next character, or -1
    void skipComment();
    void scanWord(int c);
    void scanNumber(int c);
    void scanString(int c);
    void scanHex(int c);
    void scanScriptArg(int c);
    void scanGlobalVar(int c);
    void scanSymbol(int c);

    token_s _tok_current;
    token_s _tok_next;
    char _token_bufs[2][KESL_TOKEN_MAX + 1];
    int _which_tok_buf;
    char* _token_buf;
    int _token_len;
    int _cur_line_num;
    const char* _stopped_by;
    int _stopped_line;
    EStreamBuf* strmbuf_;
    unsigned char iobuf_[255];
};
