// The provider's card on the shared card link: requests go out without
// waiting, and what the link reports (its changes and the completions of
// requests) comes back to the server as card events.
//
// Threads: requests from the server's loop (under its mutex); the link's
//          thread runs the listener and every completion.
#pragma once

#include "cardlink/card_link.h"
#include "ember/card.h"
#include "ember/server.h"

namespace ember {

class CCardLinkAdapter : public ICard {
public:
    CCardLinkAdapter(cardlink::CardLink* pLink, CEmberServer* pServer) : m_link(pLink), m_server(pServer) {}
    CCardLinkAdapter(const CCardLinkAdapter&) = delete;
    CCardLinkAdapter& operator=(const CCardLinkAdapter&) = delete;

    // The link's listeners.
    void OnChange(const cardlink::CardChange& c);
    void OnRead(bool begins);

    bool Take(unsigned level, unsigned dest, unsigned source, uint32_t ticket) override;
    bool Lock(unsigned dest, bool lock, uint32_t ticket) override;
    bool Rename(char kind, unsigned item, const char* name, uint32_t ticket) override;
    bool FireSalvo(unsigned salvo, uint32_t ticket) override;

private:
    cardlink::CardLink::Done Completion(uint32_t ticket);
    void PostTable();

    cardlink::CardLink* const m_link;
    CEmberServer* const m_server;
};

}  // namespace ember
