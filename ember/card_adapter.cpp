/*
 * Carries the server's requests to the card link and brings the link's news back as card events.
 * Each request hands the link a completion that remembers the ticket, and when the link calls it,
 * the outcome goes to the server as a kAnswer event with that ticket. Changes the link reports by
 * itself come in through OnChange, which sends one event for each, or the whole table when the
 * link has a new snapshot. Both directions end in the server's OnCardEvent.
 */
#include "ember/card_adapter.h"

#include <stdio.h>

namespace ember {

namespace {

// A request the link calls bad counts as refused, and so does a value outside the listed ones.
ECardResult ResultOf(cardlink::CardLink::Result r)
{
    switch (r) {
    case cardlink::CardLink::kDone:
        return ECardResult::kDone;
    case cardlink::CardLink::kRefused:
    case cardlink::CardLink::kBadRequest:
        return ECardResult::kRefused;
    case cardlink::CardLink::kNoAnswer:
        return ECardResult::kNoAnswer;
    case cardlink::CardLink::kNotReachable:
        return ECardResult::kNotReachable;
    }
    return ECardResult::kRefused;
}

// Sets only the name fields, so a reused event keeps its other old values; Kind tells which ones
// count. Text past 40 bytes is cut, and the result is always terminated.
void SetName(SCardEvent* pEvent, char kind, int item, const std::string& text)
{
    pEvent->Kind = SCardEvent::kName;
    pEvent->NameKind = kind;
    pEvent->Item = static_cast<unsigned>(item);
    snprintf(pEvent->Name, sizeof pEvent->Name, "%s", text.c_str());
}

}  // namespace

cardlink::CardLink::Done CCardLinkAdapter::Completion(uint32_t ticket)
{
    // The closure holds this adapter's pointer, so the adapter must outlive every request still
    // waiting for its answer.
    return [this, ticket](cardlink::CardLink::Result r) {
        SCardEvent e;
        e.Kind = SCardEvent::kAnswer;
        e.Ticket = ticket;
        e.Result = ResultOf(r);
        m_server->OnCardEvent(e);
    };
}

bool CCardLinkAdapter::Take(unsigned level, unsigned dest, unsigned source, uint32_t ticket)
{
    // The link takes a mask of levels: level 3 becomes 0x0008.
    m_link->Take(static_cast<int>(dest), static_cast<int>(source), static_cast<uint16_t>(1u << level),
                 static_cast<int>(kTakeAnswerMs), Completion(ticket));
    return true;
}

bool CCardLinkAdapter::Lock(unsigned dest, bool lock, uint32_t ticket)
{
    m_link->Lock(static_cast<int>(dest), lock, static_cast<int>(kCardAnswerMs), Completion(ticket));
    return true;
}

bool CCardLinkAdapter::Rename(char kind, unsigned item, const char* name, uint32_t ticket)
{
    m_link->WriteName(kind, static_cast<int>(item), name, static_cast<int>(kCardAnswerMs), Completion(ticket));
    return true;
}

bool CCardLinkAdapter::FireSalvo(unsigned salvo, uint32_t ticket)
{
    m_link->FireSalvo(static_cast<int>(salvo), static_cast<int>(kCardAnswerMs), Completion(ticket));
    return true;
}

// The table as the link read it, then the word that it is complete.
void CCardLinkAdapter::PostTable()
{
    // Working from a local snapshot keeps the posted table to one state of the link.
    const cardlink::CardState s = m_link->Snapshot();
    SCardEvent e;
    for (int d = 0; d < cardlink::kDests; ++d) {
        for (int l = 0; l < cardlink::kLevels; ++l) {
            e.Kind = SCardEvent::kRoute;
            e.Dest = static_cast<unsigned>(d + 1);
            e.Levels = static_cast<uint16_t>(1u << l);
            e.Source = s.route[d][l];
            m_server->OnCardEvent(e);
        }
        // The event's Locked has no third value, so an unknown lock is left out.
        if (s.lock[d] != cardlink::kUnknown) {
            e.Kind = SCardEvent::kLock;
            e.Dest = static_cast<unsigned>(d + 1);
            e.Locked = s.lock[d] == 1;
            m_server->OnCardEvent(e);
        }
        SetName(&e, 'D', d + 1, s.destName[d]);
        m_server->OnCardEvent(e);
    }
    for (int i = 0; i < cardlink::kSources; ++i) {
        SetName(&e, 'S', i + 1, s.sourceName[i]);
        m_server->OnCardEvent(e);
    }
    for (int i = 0; i < cardlink::kLevels; ++i) {
        SetName(&e, 'L', i + 1, s.levelName[i]);
        m_server->OnCardEvent(e);
    }
    // Clears what the last name left behind. This event must come last, since it declares the
    // table complete.
    e = SCardEvent();
    e.Kind = SCardEvent::kTableRead;
    m_server->OnCardEvent(e);
}

// What one read from the card makes is written once per consumer.
void CCardLinkAdapter::OnRead(bool begins)
{
    if (begins)
        m_server->BeginCardRead();
    else
        m_server->EndCardRead();
}

void CCardLinkAdapter::OnChange(const cardlink::CardChange& c)
{
    SCardEvent e;
    switch (c.kind) {
    case cardlink::CardChange::kStatus:
        e.Kind = SCardEvent::kReachable;
        e.Reachable = m_link->Reachable();
        break;
    // PostTable sends its own events, so the common send below is skipped.
    case cardlink::CardChange::kSnapshot:
        PostTable();
        return;
    case cardlink::CardChange::kRoute:
        e.Kind = SCardEvent::kRoute;
        e.Dest = static_cast<unsigned>(c.dest);
        e.Levels = c.levels;
        e.Source = c.source;
        e.Update = c.update;
        break;
    case cardlink::CardChange::kLock:
        e.Kind = SCardEvent::kLock;
        e.Dest = static_cast<unsigned>(c.dest);
        e.Locked = c.locked;
        break;
    case cardlink::CardChange::kName:
        // For a name, dest carries the item number, whatever the kind.
        SetName(&e, c.nameKind, c.dest, c.text);
        break;
    }
    m_server->OnCardEvent(e);
}

}  // namespace ember
