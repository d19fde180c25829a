// Tokens of the KESL configuration language.
#pragma once

enum token_id_e {
    BEGIN,
    END,
    OBJECT,
    COMMAND,
    LBRACKET,
    RBRACKET,
    LBRACE,
    RBRACE,
    LPAREN,
    RPAREN,
    ID,
    NUMLITERAL,
    STRING,
    ASSIGN,
    COMMA,
    HEXLITERAL,
    SCRIPTARG,
    GLOBALVAR,
    SCANEOF,
    UNKNOWN,
    NUM_TOKENS,  // also: no token held
};

struct token_s {
    int tok_id;            // a token_id_e
    const char* tok_str;   // static text, or one of the scanner's buffers
};

const int KESL_TOKEN_MAX = 254;   // characters of one token's text
