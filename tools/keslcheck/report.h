// keslcheck's verdicts: errors (what the card refuses, or loses, and every
// ERROR line it prints while reading) and warnings (every other line it
// prints, and what it ignores or changes without a word), counted here.
#pragma once

#include <functional>
#include <string>

void Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int ErrorCount();
int WarningCount();

// A level mask as its letters (V, A to O), "-" for none.
std::string LevelLetters(unsigned mask);

// Runs read with standard output caught, then shows what the card printed;
// returns it.
std::string CardOutput(const std::function<void()>& read);

// The verdict on one file the card read: a reading that stopped early or
// ended in a syntax error is one error (the messages that tell of it
// belong to it); every other printed line is an error when it is an ERROR
// line, else a warning.
void ReadResult(const char* file, bool syntaxError, const char* stoppedBy, int stoppedLine, const std::string& printed);

// A reader whose parse results keslcheck keeps.
template <class Reader>
class Checked : public Reader {
public:
    using Reader::Reader;
    void startOfScript() override
    {
        parsed = false;
        stoppedBy = nullptr;
    }
    void endOfScript(int result) override
    {
        parsed = true;
        syntaxError = result != 0;
    }
    void x_stopped(int line, const char* why) override
    {
        stoppedLine = line;
        stoppedBy = why;
    }
    bool parsed = false;
    bool syntaxError = false;
    const char* stoppedBy = nullptr;
    int stoppedLine = 0;
};
