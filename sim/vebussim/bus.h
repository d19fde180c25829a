// The line as every role of vebussim uses it: answers sent a turnaround after
// the frame they answer, every frame printed (with --quiet-polls, polls and
// the plain answers to them are not), and the roles' commands found through
// tables of their own.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/vebussim/frames.h"

class CBus;

// One command line: its first word, then the rest to read from.
struct SArgs {
    explicit SArgs(const std::string& line) : text(line), in(line) { in >> cmd; }
    std::string text;
    std::istringstream in;
    std::string cmd;

    // The next word as a number of the base; false (with "bad numbers"
    // said) when there is none or it is not a number.
    bool Number(int base, unsigned* out);
    // Every word left, each a number of the base; false when one is not.
    bool Numbers(int base, std::vector<unsigned>* out);
    // The next word, if any.
    bool Word(std::string* out) { return static_cast<bool>(in >> *out); }
    bool AtEnd();
};

// A command of a role (or of every role): its word, its arguments as the
// help shows them, and what runs it.
template <class T>
struct TCommand {
    const char* name;
    const char* args;
    void (T::*run)(SArgs& a);
};

// Runs the command of the table the line names; false when none is named so.
template <class T, size_t N>
bool RunCommand(T* self, const TCommand<T> (&table)[N], SArgs& a)
{
    for (const TCommand<T>& c : table) {
        if (a.cmd == c.name) {
            (self->*c.run)(a);
            return true;
        }
    }
    return false;
}

// The table as one help line, "what: name args | name args ...".
template <class T, size_t N>
void SayCommands(const char* what, const TCommand<T> (&table)[N])
{
    std::string line;
    for (const TCommand<T>& c : table)
        line += std::string(line.empty() ? "" : " | ") + c.name + (c.args[0] ? " " : "") + c.args;
    Say("%s: %s", what, line.c_str());
}

// The device of a role's map that the command's next word (a hex address)
// names, or null after saying why.
template <class T>
T* AddressedDevice(std::map<unsigned, T>& devices, SArgs& a, const char* kind, unsigned* pAddr)
{
    std::string w;
    if (!a.Word(&w)) {
        Say("unknown command: %s", a.text.c_str());
        return nullptr;
    }
    *pAddr = static_cast<unsigned>(strtoul(w.c_str(), nullptr, 16));
    auto it = devices.find(*pAddr);
    if (it == devices.end()) {
        Say("no %s %s", kind, w.c_str());
        return nullptr;
    }
    return &it->second;
}

// What a role plays on the line.
class CRole {
public:
    virtual ~CRole() {}
    // A frame read from the line, complete at t.
    virtual void OnFrame(const SFrame& f, double t) = 0;
    // A frame just handed to the line.
    virtual void OnSent(const Bytes&, double) {}
    // Timed work of its own, and when it is next due (-1: none).
    virtual void Tick() {}
    virtual double NextDue() const { return -1; }
    // Runs one of its commands; false when it has none of that name.
    virtual bool Command(SArgs& a) = 0;
    virtual void Help() const = 0;
};

class CBus {
public:
    int line = -1;
    double turnaroundMs = 1.0;
    bool paced = true;
    bool quietPolls = false;  // polls and the plain answers to them are not printed
    CRole* role = nullptr;

    // What stats prints (the master's figures stay 0 in the other roles).
    unsigned polls = 0;
    unsigned answers = 0;
    unsigned late = 0;
    unsigned malformed = 0;
    std::vector<double> turnarounds;

    // Off-polls, on-polls and the ACKs that answer them.
    static bool IsPollTraffic(const Bytes& f);
    double Wire(const Bytes& f) const { return paced ? f.size() * kByteUs / 1000.0 : 0.0; }

    // Writes a frame to the line now; pollAnswer: it answers a poll and
    // says nothing new, so --quiet-polls leaves it out.
    void Send(const Bytes& f, bool pollAnswer = false);
    // Sends f a turnaround after the frame it answers (complete at asked);
    // window: the ms the card waits for it, 0 for none.
    void Answer(const Bytes& f, double asked, double window, bool pollAnswer = false);
    // Milliseconds until the next timed action, for poll().
    int NextWaitMs() const;
    void Tick();
    // Reads what the line has and hands each frame to the role.
    void Read();
    // Runs one command line: the role's, else one of every role's.
    void Command(const std::string& text);
    void Stats();

private:
    struct SPending {
        double due;
        Bytes frame;
        double window;
        double asked;
        bool pollAnswer;
    };

    void SendDue();
    void ReportNoise();
    // Every role's commands.
    void SendBytes(SArgs& a);
    void SendFrame(SArgs& a);
    void Turnaround(SArgs& a);
    void StatsCommand(SArgs&) { Stats(); }
    void Quit(SArgs&);
    void HelpCommand(SArgs&);

    static const TCommand<CBus> kCommands[];
    std::deque<SPending> m_pending;
    CFramer m_framer;
};

// Set by a signal or quit: the main loop ends.
extern volatile sig_atomic_t g_stop;
