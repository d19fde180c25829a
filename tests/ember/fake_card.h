// A card for the provider that records what it was asked and answers as
// told, and the card's reports as a test makes them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ember/card.h"

namespace ember_test {

struct SFakeCard : ember::ICard {
    std::vector<std::string> Calls;
    bool Accept = true;
    uint32_t LastTicket = 0;
    bool Take(unsigned level, unsigned dest, unsigned source, uint32_t ticket) override
    {
        Calls.push_back("take " + std::to_string(level) + " " + std::to_string(dest) + " " + std::to_string(source));
        LastTicket = ticket;
        return Accept;
    }
    bool Lock(unsigned dest, bool lock, uint32_t ticket) override
    {
        Calls.push_back("lock " + std::to_string(dest) + (lock ? " on" : " off"));
        LastTicket = ticket;
        return Accept;
    }
    bool Rename(char kind, unsigned item, const char* name, uint32_t ticket) override
    {
        Calls.push_back(std::string("rename ") + kind + " " + std::to_string(item) + " " + name);
        LastTicket = ticket;
        return Accept;
    }
    bool FireSalvo(unsigned salvo, uint32_t ticket) override
    {
        Calls.push_back("salvo " + std::to_string(salvo));
        LastTicket = ticket;
        return Accept;
    }
};

// update: a take's report; else an interrogate's answer
inline ember::SCardEvent RouteEvent(unsigned dest, uint16_t levels, int source, bool update = true)
{
    ember::SCardEvent e;
    e.Kind = ember::SCardEvent::kRoute;
    e.Dest = dest;
    e.Levels = levels;
    e.Source = source;
    e.Update = update;
    return e;
}

}  // namespace ember_test
