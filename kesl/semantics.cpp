/*
 * Holds the state between a parser's calls and the x_ hooks of a derived reader. push copies each
 * token onto a stack, and the construct methods take tokens off in reverse, so an assignment's
 * value comes off first and its name last. An object's context is opened before x_startDefinition
 * runs and closed after x_endDefinition returns, so both hooks can ask currentContext where they
 * are. The keyword hash table lives in the caller's memory and shares no state with the two
 * stacks.
 */
#include "kesl/semantics.h"

#include <stdio.h>
#include <string.h>

namespace {

// dst must hold max + 1 bytes, because the terminator goes after up to max characters. Longer text
// is cut silently and a null src gives an empty string.
void CopyText(char* dst, const char* src, size_t max)
{
    if (src == nullptr)
        src = "";
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

Semantics::Semantics()
    : context_stack{},
      context_top(0),
      _top_at_function_start(0),
      _num_args(0),
      _args_array{},
      _function_name{},
      _buf_token{},
      _stk_token{},
      _top(0),
      hash_tbl_(nullptr),
      hash_tbl_size_(0),
      _refused_contexts(0),
      _dropped_tokens(0)
{
    for (int i = 0; i < kMaxTokens; ++i)
        _stk_token[i].tok_str = _buf_token[i];
}

// Empties both stacks for a new script. The keyword table and the count of dropped tokens survive.
void Semantics::init()
{
    context_top = 0;
    _top = 0;
    _refused_contexts = 0;
    memset(_buf_token, 0, sizeof _buf_token);
    for (int i = 0; i < kMaxTokens; ++i) {
        _stk_token[i].tok_id = NUM_TOKENS;
        _stk_token[i].tok_str = _buf_token[i];
    }
}

void Semantics::push(const token_s* token)
{
    if (token == nullptr)
        return;
    // On a full stack the newest token is dropped and the older ones stay, so later pops return
    // what was pushed before the overflow.
    if (_top >= kMaxTokens) {
        ++_dropped_tokens;
        printf("push: Semantic error. Too many tokens (%d)\n", _top);
        return;
    }
    _stk_token[_top].tok_id = token->tok_id;
    // The text has to be copied: the scanner has only two token buffers and writes over them in
    // turn, while a token may wait here much longer.
    CopyText(_buf_token[_top], token->tok_str, kTokenTextLen - 1);
    _stk_token[_top].tok_str = _buf_token[_top];
    ++_top;
}

// The result points into the stack slot itself. Several popped tokens can be used together, as
// assign does, but the next push reuses the slot and changes the text.
const token_s* Semantics::popToken()
{
    if (_top <= 0)
        return nullptr;
    return &_stk_token[--_top];
}

const char* Semantics::pop()
{
    const token_s* t = popToken();
    return t != nullptr ? t->tok_str : nullptr;
}

// Turns the token form into the text form, with a null token becoming null text. A reader that
// needs the token kinds overrides this overload; one that needs only text overrides the other.
void Semantics::x_assign(const token_s* name, const token_s* op, const token_s* value)
{
    x_assign(name != nullptr ? name->tok_str : nullptr, op != nullptr ? op->tok_str : nullptr,
             value != nullptr ? value->tok_str : nullptr);
}

void Semantics::x_command(const token_s* arg)
{
    x_command(arg != nullptr ? arg->tok_str : nullptr);
}

void Semantics::assign()
{
    const token_s* value = popToken();
    const token_s* op = popToken();
    const token_s* name = popToken();
    // Tested only after the three pops: a skipped assignment must still clear its tokens, or they
    // would be taken for part of the next construct.
    if (_refused_contexts > 0)
        return;  // inside an object that was refused
    x_assign(name, op, value);
}

void Semantics::command()
{
    const token_s* arg = popToken();
    popToken();  // the command's name
    if (_refused_contexts > 0)
        return;
    x_command(arg);
}

void Semantics::startDefinition()
{
    const token_s* name = popToken();
    // The type was pushed before the name, so the name comes off first. Only the token struct is
    // copied; its text still lies in the popped slot, which nothing overwrites before contextPush
    // copies it.
    token_s nameCopy = name != nullptr ? *name : token_s{NUM_TOKENS, ""};
    const char* type = pop();
    if (!contextPush(type, &nameCopy)) {
        ++_refused_contexts;
        return;
    }
    x_startDefinition();
}

void Semantics::endDefinition()
{
    // Refused objects are the innermost ones, so ends are charged to them first. With six contexts
    // open, two further nested objects raise the count to 2; the next two ends bring it back to 0
    // and the third closes the sixth context.
    if (_refused_contexts > 0) {
        --_refused_contexts;
        return;
    }
    x_endDefinition();
    contextPop();
}

// Must run after the function's name is pushed and before its first argument, since endFunction
// counts the tokens above this mark as arguments and takes the one below as the name.
void Semantics::startFunction()
{
    _top_at_function_start = _top;
}

void Semantics::endFunction()
{
    _num_args = _top - _top_at_function_start;
    if (_num_args < 0)
        _num_args = 0;
    if (_num_args > kMaxArgs)
        _num_args = kMaxArgs;
    // Filled from the back because the last argument is popped first. With the mark at 1 and _top
    // at 4 there are three arguments, stored at indexes 2, 1 and 0, which restores source order.
    // These pointers lead into stack slots and hold only until the next push; the name is copied.
    for (int i = _num_args - 1; i >= 0; --i)
        _args_array[i] = pop();
    CopyText(_function_name, pop(), kTokenTextLen - 1);
}

bool Semantics::contextPush(const char* type, const token_s* name)
{
    if (context_top >= kMaxContexts) {
        printf("%s: Semantic error. Too many embedded contexts (%u)\n", "contextPush",
               static_cast<unsigned>(context_top));
        return false;
    }
    context_s& c = context_stack[context_top];
    CopyText(c.name, name != nullptr ? name->tok_str : nullptr, 254);
    CopyText(c.type, type, 254);
    c.tok_name.tok_id = name != nullptr ? name->tok_id : NUM_TOKENS;
    c.tok_name.tok_str = c.name;
    c.user_data = nullptr;
    ++context_top;
    return true;
}

context_s* Semantics::currentContext()
{
    return context_top > 0 ? &context_stack[context_top - 1] : nullptr;
}

// The popped entry keeps its contents until the next contextPush writes over it, so the caller can
// still read the result.
context_s* Semantics::contextPop()
{
    return context_top > 0 ? &context_stack[--context_top] : nullptr;
}

void Semantics::contextAddUserData(void* p)
{
    if (context_s* c = currentContext())
        c->user_data = p;
}

// Searches from the innermost open object outwards, so the nearest match wins.
context_s* Semantics::getContext(bool (*pred)(const context_s*))
{
    for (int i = context_top - 1; i >= 0; --i) {
        if (pred(&context_stack[i]))
            return &context_stack[i];
    }
    return nullptr;
}

void Semantics::setTokenTable(const token_s** table, int size)
{
    hash_tbl_ = table;
    hash_tbl_size_ = size;
}

// Adds up the byte values, so words with the same letters share a slot: "AB" and "BA" both give
// 131, which is slot 1 in a table of 10. addToken and findToken must both start from this slot.
unsigned Semantics::hashfn(const char* text) const
{
    unsigned sum = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        sum += *p;
    return hash_tbl_size_ > 0 ? sum % static_cast<unsigned>(hash_tbl_size_) : 0;
}

// Stores the pointer, not a copy, so the token must outlive the table. A taken slot sends the
// search to the next one, wrapping at the end. Equal texts are not detected; findToken returns the
// one added first.
int Semantics::addToken(const token_s* token)
{
    if (token == nullptr)
        return -1;
    if (hash_tbl_ == nullptr || hash_tbl_size_ <= 0)
        return -2;
    int slot = static_cast<int>(hashfn(token->tok_str));
    for (int probes = 0; probes < hash_tbl_size_; ++probes) {
        if (hash_tbl_[slot] == nullptr) {
            hash_tbl_[slot] = token;
            return 0;
        }
        slot = (slot + 1) % hash_tbl_size_;  // hash_collision
    }
    return -2;  // full: the caller sized the table too small
}

const token_s* Semantics::findToken(const char* text) const
{
    if (text == nullptr || hash_tbl_ == nullptr || hash_tbl_size_ <= 0)
        return nullptr;
    const int start = static_cast<int>(hashfn(text));
    int slot = start;
    do {
        const token_s* t = hash_tbl_[slot];
        // An empty slot ends the search, because addToken would have used it. This holds only
        // while entries are never taken out of the table.
        if (t == nullptr)
            return nullptr;
        if (strcmp(t->tok_str, text) == 0)
            return t;
        slot = (slot + 1) % hash_tbl_size_;
    } while (slot != start);
    return nullptr;
}

int getTokenId(const char* text, const token_s* table, int count)
{
    if (text == nullptr || table == nullptr)
        return -1;
    for (int i = 0; i < count; ++i) {
        if (table[i].tok_str != nullptr && strcmp(table[i].tok_str, text) == 0)
            return table[i].tok_id;
    }
    return -1;
}

TLevel DecodeLevelString(const char* text)
{
    static const char LevelChars[] = "VABCDEFGHIJKLMNOPQRSTUVWXYZ";
    TLevel mask = 0;
    if (text == nullptr)
        return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // V occurs twice in LevelChars, and strchr finds the first, so V means bit 0. "VAC" sets
        // bits 0, 1 and 3, giving 11.
        const char* at = strchr(LevelChars, *p);
        if (at == nullptr)
            break;
        int bit = static_cast<int>(at - LevelChars);
        if (bit < 16)
            mask = static_cast<TLevel>(mask | (1u << bit));
    }
    return mask;
}
