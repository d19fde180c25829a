// Base of every configuration reader: keeps the stack of open object
// definitions and the stack of pending tokens, and hands each completed
// construct to the x_ hooks that readers override. Used on one thread.
#pragma once

#include <stdint.h>

#include "common/base/sc_types.h"
#include "kesl/token.h"

struct context_s {
    char name[255];     // the object's name text
    char type[255];     // the object's type identifier
    token_s tok_name;   // kind of the name token, text = name
    void* user_data;
};

class Semantics {
public:
    static const int kMaxContexts = 6;
    static const int kMaxTokens = 32;
    static const int kTokenTextLen = 256;
    static const int kMaxArgs = 32;

    Semantics();
    virtual ~Semantics() {}

    virtual void init();
    virtual void push(const token_s* token);
    virtual void command();
    virtual void assign();
    virtual void startDefinition();
    virtual void endDefinition();
    virtual void startFunction();
    virtual void endFunction();
    virtual void startOfScript() {}
    virtual void endOfScript(int) {}
    // The scan ended before the end of the stream: the rest is not read.
    virtual void x_stopped(int /*line*/, const char* /*why*/) {}
    virtual void x_startDefinition() {}
    virtual void x_endDefinition() {}
    virtual void x_assign(const token_s* name, const token_s* op, const token_s* value);
    virtual void x_command(const token_s* arg);
    virtual void x_assign(const char*, const char*, const char*) {}
    virtual void x_command(const char*) {}
    virtual const char* pop();

    const token_s* popToken();

    context_s* currentContext();
    context_s* contextPop();
    void contextAddUserData(void* p);
    context_s* getContext(bool (*pred)(const context_s*));
    int contextDepth() const { return context_top; }

    const char* getFunctionName() const { return _function_name; }
    int getNumFunctionArgs() const { return _num_args; }
    const char* const* getFunctionArgs() const { return _args_array; }

    // Keyword table (caller-owned array of token pointers, all null at first).
    void setTokenTable(const token_s** table, int size);
    unsigned hashfn(const char* text) const;
    int addToken(const token_s* token);
    const token_s* findToken(const char* text) const;

    // Tokens refused because the stack was full (diagnostics and tests).
    unsigned droppedTokens() const { return _dropped_tokens; }

protected:
    // False (and a message) when six contexts are open already.
    bool contextPush(const char* type, const token_s* name);

    context_s context_stack[kMaxContexts];
    int context_top;
    int _top_at_function_start;
    int _num_args;
    const char* _args_array[kMaxArgs];
    char _function_name[kTokenTextLen];
    char _buf_token[kMaxTokens][kTokenTextLen];
    token_s _stk_token[kMaxTokens];
    int _top;
    const token_s** hash_tbl_;
    int hash_tbl_size_;

private:
    // Objects opened while the context stack was full: their bodies are
    // skipped and their ends pop nothing, so the enclosing object stays open.
    int _refused_contexts;
    unsigned _dropped_tokens;
};

// Kind of the first of count entries whose text equals text, or -1.
int getTokenId(const char* text, const token_s* table, int count);

// Level letters to a level mask: "V" is bit 0, "A" to "O" bits 1 to 15,
// "P" to "Z" set nothing; the first other character ends the text.
TLevel DecodeLevelString(const char* text);
