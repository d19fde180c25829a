/*
 * Prints and counts the checker's findings, and turns what the card's readers write to standard
 * output into findings too. CardOutput runs a reader with the output descriptor pointed at a
 * temporary file and returns the text; ReadResult splits that text into lines and hands those that
 * matter to Error or Warning. Both go through Say, which raises the counters behind the final
 * totals.
 */
#include "tools/keslcheck/report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

int g_errors = 0;
int g_warnings = 0;

void Say(const char* kind, int* count, const char* fmt, va_list ap)
{
    printf("%s: ", kind);
    vprintf(fmt, ap);
    printf("\n");
    ++*count;
}

// A printed line as it can be quoted: control bytes (a NUL the card echoes)
// as \xNN.
std::string Quoted(const std::string& line)
{
    std::string out;
    char hex[8];
    for (unsigned char c : line) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

void Error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Say("ERROR", &g_errors, fmt, ap);
    va_end(ap);
}

void Warning(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Say("WARNING", &g_warnings, fmt, ap);
    va_end(ap);
}

// Bit 0 is V, bit 1 is A and so on up to bit 15, O: mask 5 has bits 0 and 2 and gives "VB". An
// empty mask gives "-", and bits above 15 are ignored.
std::string LevelLetters(unsigned mask)
{
    static const char kLetters[] = "VABCDEFGHIJKLMNO";
    std::string s;
    for (int i = 0; i < 16; ++i)
        if (mask & (1u << i))
            s += kLetters[i];
    return s.empty() ? "-" : s;
}

int ErrorCount()
{
    return g_errors;
}

int WarningCount()
{
    return g_warnings;
}

std::string CardOutput(const std::function<void()>& read)
{
    // Text still buffered from before must leave first, or it would land in the temporary file and
    // be taken for the reader's.
    fflush(stdout);
    std::string text;
    FILE* tmp = tmpfile();
    const int saved = dup(STDOUT_FILENO);
    if (tmp == nullptr || saved < 0 || dup2(fileno(tmp), STDOUT_FILENO) < 0) {
        read();  // uncaught: the lines still show, counted as nothing
    } else {
        read();
        // The reader's last lines may still be in the buffer; they have to reach the temporary
        // file before the descriptor is put back.
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        rewind(tmp);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
            text.append(buf, n);
        // Shown again on the real output, so catching the lines does not hide them.
        fwrite(text.data(), 1, text.size(), stdout);
    }
    if (saved >= 0)
        close(saved);
    if (tmp != nullptr)
        fclose(tmp);
    return text;
}

void ReadResult(const char* file, bool syntaxError, const char* stoppedBy, int stoppedLine, const std::string& printed)
{
    if (stoppedBy != nullptr)
        Error("%s: the reading stops at line %d, at %s: the card reads nothing after it", file, stoppedLine,
              stoppedBy);
    else if (syntaxError)
        Error("syntax error in %s (the card keeps what came before it)", file);
    size_t at = 0;
    while (at < printed.size()) {
        // A last line without a newline runs to the end of the text; at then passes the size and
        // the loop ends.
        size_t end = printed.find('\n', at);
        if (end == std::string::npos)
            end = printed.size();
        std::string line = printed.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        // The parser's and the scanner's own messages tell of the stop or
        // syntax error above.
        if (line.empty() || StartsWith(line, "Line ") || line == "Parser halting.")
            continue;
        if (StartsWith(line, "ERROR"))
            Error("%s: the card prints \"%s\" while reading it", file, Quoted(line).c_str());
        else
            Warning("%s: the card prints \"%s\" while reading it", file, Quoted(line).c_str());
    }
}
