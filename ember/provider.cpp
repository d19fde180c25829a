/*
 * Presents a router card to several consumers as an Ember+ Glow tree and turns their requests into
 * card commands. OnMessage decodes a message, Handle finds the addressed place with Locate, and
 * reads are answered from tables that card events fill. A request passed to the card holds an
 * entry in m_pending, found again by its ticket or its target, until an event through OnCardEvent
 * or the deadline checked by Tick ends the wait. Outgoing messages share one writer and one frame
 * buffer, so a message must be sent before the next is begun. The caller has to keep calling Tick;
 * NextDue tells it when.
 */
#include "ember/provider.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "cardlink/zelnor_lines.h"

namespace ember {

namespace {

// Cuts text that is too long to cap - 1 characters and still terminates it; null becomes an empty
// string. With cap 4, "router" is stored as "rou".
void CopyText(char* out, size_t cap, const char* text)
{
    snprintf(out, cap, "%s", text != nullptr ? text : "");
}

}  // namespace

// The writer encodes into m_glow for the life of the object. Routes and locks start as
// kCardUnknown rather than 0, because 0 is a real report for a lock (open), and the first report
// must count as a change. Names start empty, so a first report of an empty name is no change.
CEmberProvider::CEmberProvider(ICard* pCard, IConsumerOutput* pOut, const char* description, const char* product,
                               const char* version)
    : m_card(pCard), m_out(pOut), m_writer(m_glow, sizeof m_glow)
{
    CopyText(m_description, sizeof m_description, description);
    CopyText(m_product, sizeof m_product, product);
    CopyText(m_version, sizeof m_version, version);
    for (auto& level : m_route)
        for (int& s : level)
            s = kCardUnknown;
    for (int& l : m_lock)
        l = kCardUnknown;
    memset(m_sourceName, 0, sizeof m_sourceName);
    memset(m_destName, 0, sizeof m_destName);
    memset(m_levelName, 0, sizeof m_levelName);
}

void CEmberProvider::ConsumerConnected(unsigned consumer)
{
    if (consumer >= kMaxConsumers)
        return;
    // A fresh record drops the subscriptions and watches of whoever held this slot before.
    m_consumer[consumer] = SConsumer();
    m_consumer[consumer].Used = true;
}

// Frees the slot but keeps its pending entries, since the card will still report on them. Their
// consumer becomes kMaxConsumers, which is no valid slot, so a newcomer in the same slot does not
// receive answers meant for its predecessor.
void CEmberProvider::ConsumerGone(unsigned consumer)
{
    if (consumer >= kMaxConsumers)
        return;
    m_consumer[consumer] = SConsumer();
    // What it waits for is still done at the card; nobody hears the answer.
    for (SPending& p : m_pending)
        if (p.Kind != SPending::kFree && p.Consumer == consumer)
            p.Consumer = kMaxConsumers;
}

bool CEmberProvider::Subscribed(unsigned consumer, unsigned level) const
{
    // Both range checks come first, as they guard the array index and the shift.
    return consumer < kMaxConsumers && level < kCardLevels && (m_consumer[consumer].Matrices & (1u << level)) != 0;
}

// Turns a numeric path into a place and an index; a path that fits nothing gives the default
// SPlace, which Handle compares with kNone. The base of the index depends on the place: matrices
// are numbered from 1 in the tree but indexed from 0, locks and labels count from 0 in both, and
// salvos keep their number from 1. So card/router/2 is the matrix with index 1, and card/salvos/2
// is the salvo with index 2. PathOf is the inverse and must change along with it.
CEmberProvider::SPlace CEmberProvider::Locate(const SGlowPath& path)
{
    SPlace p;
    const uint32_t* a = path.Arc;
    switch (path.Count) {
    case 0:
        p.Place = EPlace::kRoot;
        return p;
    case 1:
        if (a[0] == kNodeCard)
            p.Place = EPlace::kCard;
        return p;
    default:
        break;
    }
    // From here the path has at least two arcs, so a[1] may be read; a[2] and a[3] are read only
    // after the shorter lengths have returned.
    if (a[0] != kNodeCard)
        return p;
    const uint32_t node = a[1];
    if (path.Count == 2) {
        if (node == kNodeIdentity)
            p.Place = EPlace::kIdentity;
        else if (node == kNodeRouter)
            p.Place = EPlace::kRouter;
        else if (node == kNodeLocks)
            p.Place = EPlace::kLocks;
        else if (node == kNodeSalvos)
            p.Place = EPlace::kSalvos;
        return p;
    }
    const uint32_t n = a[2];
    if (path.Count == 3) {
        if (node == kNodeIdentity && n >= kParamProduct && n <= kParamReachable) {
            p.Place = n == kParamProduct ? EPlace::kProduct : n == kParamVersion ? EPlace::kVersion : EPlace::kReachable;
        } else if (node == kNodeRouter && n >= 1 && n <= kCardLevels) {
            p.Place = EPlace::kMatrix;
            p.Index = n - 1;
        } else if (node == kNodeRouter && n == kNodeLabels) {
            p.Place = EPlace::kLabels;
        } else if (node == kNodeLocks && n < kCardDests) {
            p.Place = EPlace::kLock;
            p.Index = n;
        } else if (node == kNodeSalvos && n >= 1 && n <= kCardSalvos) {
            p.Place = EPlace::kSalvo;
            p.Index = n;
        }
        return p;
    }
    // With four arcs or more, just the two label branches below the router exist.
    if (node != kNodeRouter || n != kNodeLabels || (a[3] != kNodeLabelTargets && a[3] != kNodeLabelSources))
        return p;
    const bool targets = a[3] == kNodeLabelTargets;
    if (path.Count == 4) {
        p.Place = targets ? EPlace::kLabelTargets : EPlace::kLabelSources;
    } else if (path.Count == 5 && a[4] < (targets ? kCardDests : kCardSources)) {
        p.Place = targets ? EPlace::kTargetLabel : EPlace::kSourceLabel;
        p.Index = a[4];
    }
    return p;
}

// Writes the path of a place and returns its length. Up to five arcs are written, and path[0] is
// written even for the root, whose length is 0, so the caller's buffer must have room for five.
// The index must be in the form Locate gives: matrix index 1 becomes arc 2, while a lock or salvo
// index is used as it is.
unsigned CEmberProvider::PathOf(EPlace place, unsigned index, uint32_t* path)
{
    path[0] = kNodeCard;
    switch (place) {
    case EPlace::kRoot:
        return 0;
    case EPlace::kCard:
        return 1;
    case EPlace::kIdentity:
    case EPlace::kRouter:
    case EPlace::kLocks:
    case EPlace::kSalvos:
        path[1] = place == EPlace::kIdentity ? kNodeIdentity
                  : place == EPlace::kRouter ? kNodeRouter
                  : place == EPlace::kLocks  ? kNodeLocks
                                             : kNodeSalvos;
        return 2;
    case EPlace::kProduct:
    case EPlace::kVersion:
    case EPlace::kReachable:
        path[1] = kNodeIdentity;
        path[2] = place == EPlace::kProduct ? kParamProduct : place == EPlace::kVersion ? kParamVersion : kParamReachable;
        return 3;
    case EPlace::kMatrix:
        path[1] = kNodeRouter;
        path[2] = index + 1;
        return 3;
    case EPlace::kLabels:
        path[1] = kNodeRouter;
        path[2] = kNodeLabels;
        return 3;
    case EPlace::kLock:
        path[1] = kNodeLocks;
        path[2] = index;
        return 3;
    case EPlace::kSalvo:
        path[1] = kNodeSalvos;
        path[2] = index;
        return 3;
    case EPlace::kLabelTargets:
    case EPlace::kLabelSources:
        path[1] = kNodeRouter;
        path[2] = kNodeLabels;
        path[3] = place == EPlace::kLabelTargets ? kNodeLabelTargets : kNodeLabelSources;
        return 4;
    case EPlace::kTargetLabel:
    case EPlace::kSourceLabel:
        path[1] = kNodeRouter;
        path[2] = kNodeLabels;
        path[3] = place == EPlace::kTargetLabel ? kNodeLabelTargets : kNodeLabelSources;
        path[4] = index;
        return 5;
    case EPlace::kNone:
        break;
    }
    return 0;
}

// A message may carry several requests, handled in their order of arrival. They are read in place
// from m_requests, so OnMessage must not be entered again before the loop ends. What the reader
// skipped or dropped is added to the counters, and the requests it did deliver are still handled.
void CEmberProvider::OnMessage(unsigned consumer, const uint8_t* glow, size_t len, uint64_t nowMs)
{
    if (consumer >= kMaxConsumers || !m_consumer[consumer].Used)
        return;
    ++m_counts.Messages;
    if (!GlowReadRequests(glow, len, &m_requests)) {
        ++m_counts.NotGlow;
        return;
    }
    m_counts.Skipped += m_requests.Skipped;
    m_counts.Malformed += m_requests.Malformed;
    m_counts.Dropped += m_requests.Dropped;
    for (unsigned i = 0; i < m_requests.Count; ++i)
        Handle(consumer, m_requests.Item[i], nowMs);
}

void CEmberProvider::Handle(unsigned consumer, const SGlowRequest& r, uint64_t nowMs)
{
    ++m_counts.Requests;
    const SPlace p = Locate(r.Path);
    // A path outside the tree gets no reply, just a count: there is no element to answer with.
    if (p.Place == EPlace::kNone) {
        ++m_counts.Unanswered;
        return;
    }
    switch (r.Kind) {
    case SGlowRequest::kCommand:
        if (r.Command == kGlowGetDirectory)
            GetDirectory(consumer, r, p);
        else if (r.Command == kGlowSubscribe && p.Place == EPlace::kMatrix)
            m_consumer[consumer].Matrices |= static_cast<uint16_t>(1u << p.Index);
        else if (r.Command == kGlowUnsubscribe)
            Unsubscribe(consumer, p);
        else if (r.Command == kGlowInvoke)
            Invoke(consumer, r, p, nowMs);
        return;
    case SGlowRequest::kValue:
        WriteValue(consumer, r, p, nowMs);
        return;
    case SGlowRequest::kConnection:
        Connect(consumer, r, p, nowMs);
        return;
    }
}

// Undoes what a subscribe or a GetDirectory set for this place. Places without a watch, such as
// single parameters, are left to the default and change nothing.
void CEmberProvider::Unsubscribe(unsigned consumer, const SPlace& p)
{
    SConsumer& c = m_consumer[consumer];
    switch (p.Place) {
    case EPlace::kMatrix:
        // The complement is computed as int, so the cast brings it back to the 16 bits of the
        // mask.
        c.Matrices = static_cast<uint16_t>(c.Matrices & ~(1u << p.Index));
        break;
    case EPlace::kIdentity:
        c.Watch &= static_cast<uint16_t>(~kWatchIdentity);
        break;
    case EPlace::kRouter:
        c.Watch &= static_cast<uint16_t>(~kWatchRouter);
        break;
    case EPlace::kLabelTargets:
        c.Watch &= static_cast<uint16_t>(~kWatchTargets);
        break;
    case EPlace::kLabelSources:
        c.Watch &= static_cast<uint16_t>(~kWatchSources);
        break;
    case EPlace::kLocks:
        c.Watch &= static_cast<uint16_t>(~kWatchLocks);
        break;
    default:
        break;
    }
}

// ---- answers -------------------------------------------------------------

void CEmberProvider::Begin()
{
    m_writer.Clear();
    m_writer.BeginRoot();
}

// Finishes the message and sends one encoding to each connected consumer in the mask. CloseTo(0)
// closes what is still open, which is why the callers may leave their elements and sequences open.
void CEmberProvider::Send(uint32_t consumers)
{
    m_writer.CloseTo(0);
    // A message that did not encode is dropped whole and counted, so no consumer gets part of one.
    if (!m_writer.Ok()) {
        ++m_counts.EncodeFailures;
        return;
    }
    const size_t n = S101WriteMessage(m_writer.Data(), m_writer.Length(), m_frames, sizeof m_frames);
    if (n == 0) {
        ++m_counts.EncodeFailures;
        return;
    }
    for (unsigned c = 0; c < kMaxConsumers; ++c)
        if ((consumers & ConsumerBit(c)) != 0 && m_consumer[c].Used)
            m_out->SendToConsumer(c, m_frames, n);
}

void CEmberProvider::PutNodeContents(const char* identifier, const char* description)
{
    m_writer.OpenContents();
    CBerWriter& b = m_writer.Ber();
    b.CtxUtf8(0, identifier);
    b.CtxUtf8(1, description);
    b.CtxBoolean(3, true);  // isOnline
    // OpenContents opens two levels, hence two closes here and in PutParameter.
    m_writer.Close();
    m_writer.Close();
}

const char* CEmberProvider::SignalName(EPlace place, unsigned index) const
{
    return place == EPlace::kTargetLabel ? m_destName[index] : m_sourceName[index];
}

// Gives the level's name from the card, or its letter while that name is empty. The buffer behind
// out must hold kCardNameBytes.
void CEmberProvider::LevelDescription(unsigned level, char* out) const
{
    if (m_levelName[level][0] != 0)
        CopyText(out, kCardNameBytes, m_levelName[level]);
    else
        snprintf(out, kCardNameBytes, "%c", kCardLevelLetters[level]);
}

// A parameter's contents: everything (full) or its value alone.
void CEmberProvider::PutParameter(EPlace place, unsigned index, bool full)
{
    m_writer.OpenContents();
    CBerWriter& b = m_writer.Ber();
    char identifier[32];
    char description[48];
    int64_t access = kGlowAccessRead;
    int64_t type = kGlowTypeString;
    switch (place) {
    case EPlace::kProduct:
        CopyText(identifier, sizeof identifier, "product");
        CopyText(description, sizeof description, "Product");
        b.CtxUtf8(2, m_product);
        break;
    case EPlace::kVersion:
        CopyText(identifier, sizeof identifier, "version");
        CopyText(description, sizeof description, "Version");
        b.CtxUtf8(2, m_version);
        break;
    case EPlace::kReachable:
        CopyText(identifier, sizeof identifier, "reachable");
        CopyText(description, sizeof description, "Card answers");
        type = kGlowTypeBoolean;
        b.CtxBoolean(2, m_reachable);
        break;
    case EPlace::kTargetLabel:
    case EPlace::kSourceLabel: {
        const bool target = place == EPlace::kTargetLabel;
        // Identifiers count from 0 like the tree, descriptions from 1 like the card: index 4 gives
        // "target4" and "Destination 5".
        snprintf(identifier, sizeof identifier, "%s%u", target ? "target" : "source", index);
        snprintf(description, sizeof description, "%s %u", target ? "Destination" : "Source", index + 1);
        access = kGlowAccessReadWrite;
        b.CtxUtf8(2, SignalName(place, index));
        break;
    }
    case EPlace::kLock:
        snprintf(identifier, sizeof identifier, "target%u", index);
        snprintf(description, sizeof description, "Destination %u locked", index + 1);
        access = kGlowAccessReadWrite;
        type = kGlowTypeBoolean;
        // A lock that the card has not reported yet is kCardUnknown and is shown as not locked.
        b.CtxBoolean(2, m_lock[index] == 1);
        break;
    default:
        break;
    }
    if (full) {
        b.CtxUtf8(0, identifier);
        b.CtxUtf8(1, description);
        b.CtxInteger(5, access);
        b.CtxInteger(13, type);
    }
    m_writer.Close();
    m_writer.Close();
}

// Describes a matrix without its connections. The level number is counted from 1 here too, so
// level 0 is "level1".
void CEmberProvider::PutMatrixContents(unsigned level)
{
    m_writer.OpenContents();
    CBerWriter& b = m_writer.Ber();
    char identifier[16];
    char description[kCardNameBytes];
    snprintf(identifier, sizeof identifier, "level%u", level + 1);
    LevelDescription(level, description);
    b.CtxUtf8(0, identifier);
    b.CtxUtf8(1, description);
    b.CtxInteger(2, 0);  // oneToN
    b.CtxInteger(3, 0);  // linear
    b.CtxInteger(4, kCardDests);
    b.CtxInteger(5, kCardSources);
    m_writer.OpenSequenceField(10);
    m_writer.Open(kBerContext, 0);
    m_writer.Open(kBerApplication, kGlowLabel);
    // Tells consumers where to find the signal names. The same base path is given for each level,
    // so the levels share one set of destination and source names.
    const uint32_t labels[] = {kNodeCard, kNodeRouter, kNodeLabels};
    b.CtxRelativeOid(0, labels, 3);
    b.CtxUtf8(1, "names");
    // Six closes for six open levels: two for the label, two for the sequence field and two for
    // the contents. A level added above needs its close here.
    m_writer.Close();
    m_writer.Close();
    m_writer.Close();
    m_writer.Close();
    m_writer.Close();
    m_writer.Close();
}

// One connection; pSource null: the target's route as the table has it.
void CEmberProvider::PutConnection(unsigned level, unsigned target, int64_t disposition, const int* pSource)
{
    // A caller passes pSource when the source to show is not in the table yet, as Connect does for
    // a take still under way.
    const int source = pSource != nullptr ? *pSource : m_route[level][target];
    m_writer.Open(kBerContext, 0);
    m_writer.Open(kBerApplication, kGlowConnection);
    CBerWriter& b = m_writer.Ber();
    b.CtxInteger(0, target);
    // idle or never reported: no sources
    const uint32_t signal = source > 0 ? static_cast<uint32_t>(source - 1) : 0;
    b.CtxRelativeOid(1, &signal, source > 0 ? 1 : 0);
    // Absolute marks the list as the target's complete set of sources, so it replaces what the
    // consumer had.
    b.CtxInteger(2, kGlowAbsolute);
    b.CtxInteger(3, disposition);
    m_writer.Close();
    m_writer.Close();
}

void CEmberProvider::PutSalvo(unsigned salvo)
{
    m_writer.OpenContents();
    CBerWriter& b = m_writer.Ber();
    char identifier[16];
    char description[32];
    snprintf(identifier, sizeof identifier, "salvo%u", salvo);
    snprintf(description, sizeof description, "Salvo %u", salvo);
    b.CtxUtf8(0, identifier);
    b.CtxUtf8(1, description);
    m_writer.OpenSequenceField(3);  // result: one boolean
    m_writer.Open(kBerContext, 0);
    m_writer.Open(kBerApplication, kGlowTupleItemDescription);
    b.CtxInteger(0, kGlowTypeBoolean);
    b.CtxUtf8(1, "accepted");
    // Closes the six levels opened in this method (contents, sequence field and tuple item, two
    // each) and leaves the caller's element open. The number must follow the opens above.
    m_writer.CloseTo(m_writer.Height() - 6);
}

// An empty children collection: a leaf's answer to a GetDirectory says so,
// as consumers wait for an answer with children.
void CEmberProvider::PutNoChildren()
{
    const unsigned h = m_writer.Height();
    m_writer.OpenChildren();
    m_writer.CloseTo(h);
}

// The element of place, opened (with its path) and left open at its fields.
void CEmberProvider::PutElement(EGlowApp app, EPlace place, unsigned index, bool qualified)
{
    // Needs kGlowMaxPath to be at least 5, the longest path PathOf writes.
    uint32_t path[kGlowMaxPath];
    const unsigned n = PathOf(place, index, path);
    m_writer.OpenElement(app, path, n, qualified);
}

// Answers with the element asked for and, for a node, a description of its direct children. Asking
// also subscribes: reading a matrix, the identity, the router, the locks or a label branch makes
// the consumer a receiver of later changes there. The element takes the path form, qualified or
// not, that the request used.
void CEmberProvider::GetDirectory(unsigned consumer, const SGlowRequest& r, const SPlace& p)
{
    SConsumer& c = m_consumer[consumer];
    const bool q = r.Qualified;
    Begin();
    // The height just below the root; closing back to it at the end ends whatever a case left
    // open.
    const unsigned base = m_writer.Height();
    switch (p.Place) {
    case EPlace::kRoot:
        m_writer.OpenChild(kGlowNode, kNodeCard);
        PutNodeContents("card", m_description);
        break;
    case EPlace::kCard: {
        PutElement(kGlowNode, p.Place, 0, q);
        m_writer.OpenChildren();
        const struct {
            uint32_t Number;
            const char* Identifier;
            const char* Description;
        } kChildren[] = {{kNodeIdentity, "identity", "Identity"},
                         {kNodeRouter, "router", "Router"},
                         {kNodeLocks, "locks", "Destination locks"},
                         {kNodeSalvos, "salvos", "Salvos"}};
        for (const auto& child : kChildren) {
            const unsigned h = m_writer.Height();
            m_writer.OpenChild(kGlowNode, child.Number);
            PutNodeContents(child.Identifier, child.Description);
            // Returning to the height noted before the child makes the next one its sibling
            // instead of nesting it.
            m_writer.CloseTo(h);
        }
        break;
    }
    case EPlace::kIdentity:
        c.Watch |= kWatchIdentity;
        PutElement(kGlowNode, p.Place, 0, q);
        m_writer.OpenChildren();
        for (EPlace param : {EPlace::kProduct, EPlace::kVersion, EPlace::kReachable}) {
            const unsigned h = m_writer.Height();
            m_writer.OpenChild(kGlowParameter,
                               param == EPlace::kProduct   ? kParamProduct
                               : param == EPlace::kVersion ? kParamVersion
                                                           : kParamReachable);
            PutParameter(param, 0, true);
            m_writer.CloseTo(h);
        }
        break;
    case EPlace::kRouter:
        c.Watch |= kWatchRouter;
        PutElement(kGlowNode, p.Place, 0, q);
        m_writer.OpenChildren();
        for (unsigned level = 0; level < kCardLevels; ++level) {
            const unsigned h = m_writer.Height();
            m_writer.OpenChild(kGlowMatrix, level + 1);
            PutMatrixContents(level);
            m_writer.CloseTo(h);
        }
        // Stands beside the matrices and is left open, being the last child; the final
        // CloseTo(base) ends it.
        m_writer.OpenChild(kGlowNode, kNodeLabels);
        PutNodeContents("labels", "Names");
        break;
    case EPlace::kLabels:
        PutElement(kGlowNode, p.Place, 0, q);
        m_writer.OpenChildren();
        {
            const unsigned h = m_writer.Height();
            m_writer.OpenChild(kGlowNode, kNodeLabelTargets);
            PutNodeContents("targets", "Destination names");
            m_writer.CloseTo(h);
            m_writer.OpenChild(kGlowNode, kNodeLabelSources);
            PutNodeContents("sources", "Source names");
        }
        break;
    case EPlace::kLabelTargets:
    case EPlace::kLabelSources:
    case EPlace::kLocks: {
        const EPlace child = p.Place == EPlace::kLabelTargets   ? EPlace::kTargetLabel
                             : p.Place == EPlace::kLabelSources ? EPlace::kSourceLabel
                                                                : EPlace::kLock;
        // The watch bit has to match the one that Unsubscribe clears and that OnName or OnLock
        // asks Watchers for.
        c.Watch |= p.Place == EPlace::kLabelTargets   ? kWatchTargets
                   : p.Place == EPlace::kLabelSources ? kWatchSources
                                                      : kWatchLocks;
        PutElement(kGlowNode, p.Place, 0, q);
        m_writer.OpenChildren();
        // Locks and destination names both run over the destinations; just the source names use
        // the other count.
        const unsigned count = child == EPlace::kSourceLabel ? kCardSources : kCardDests;
        for (unsigned i = 0; i < count; ++i) {
            const unsigned h = m_writer.Height();
            m_writer.OpenChild(kGlowParameter, i);
            PutParameter(child, i, true);
            m_writer.CloseTo(h);
        }
        break;
    }
    case EPlace::kSalvos:
        PutElement(kGlowNode, p.Place, 0, q);
        m_writer.OpenChildren();
        for (unsigned s = 1; s <= kCardSalvos; ++s) {
            const unsigned h = m_writer.Height();
            m_writer.OpenChild(kGlowFunction, s);
            PutSalvo(s);
            m_writer.CloseTo(h);
        }
        break;
    case EPlace::kProduct:
    case EPlace::kVersion:
    case EPlace::kReachable:
    case EPlace::kTargetLabel:
    case EPlace::kSourceLabel:
    case EPlace::kLock:
        PutElement(kGlowParameter, p.Place, p.Index, q);
        PutParameter(p.Place, p.Index, true);
        break;
    case EPlace::kMatrix:
        c.Matrices |= static_cast<uint16_t>(1u << p.Index);
        PutElement(kGlowMatrix, p.Place, p.Index, q);
        PutMatrixContents(p.Index);
        PutNoChildren();
        // The reply to a matrix read carries the current route of each target, so a new subscriber
        // starts from the full state and needs only the changes afterwards.
        m_writer.OpenSequenceField(5);
        for (unsigned t = 0; t < kCardDests; ++t)
            PutConnection(p.Index, t, kGlowTally, nullptr);
        break;
    case EPlace::kSalvo:
        PutElement(kGlowFunction, p.Place, p.Index, q);
        PutSalvo(p.Index);
        PutNoChildren();
        break;
    case EPlace::kNone:
        return;
    }
    m_writer.CloseTo(base);
    Send(ConsumerBit(consumer));
}

// Sends the value alone, as the tables have it now. A refused write is answered the same way: the
// consumer sees the old value and can tell that nothing changed.
void CEmberProvider::PutParameterAnswer(unsigned consumer, EPlace place, unsigned index, bool qualified)
{
    Begin();
    PutElement(kGlowParameter, place, index, qualified);
    PutParameter(place, index, false);
    Send(ConsumerBit(consumer));
}

// Sends a single connection to the consumers in the mask. The disposition tells them how to read
// it: tally for the state as it stands, pending for a take under way, modified for a change,
// locked for a refusal by lock.
void CEmberProvider::PutConnectionAnswer(uint32_t consumers, unsigned level, unsigned target, int64_t disposition,
                                         const int* pSource, bool qualified)
{
    Begin();
    PutElement(kGlowMatrix, EPlace::kMatrix, level, qualified);
    m_writer.OpenSequenceField(5);
    PutConnection(level, target, disposition, pSource);
    Send(consumers);
}

// Sends the whole level in one message. The path is qualified because nobody asked for this
// message, so there is no request whose form it could copy.
void CEmberProvider::SendMatrixTable(uint32_t consumers, unsigned level)
{
    if (consumers == 0)
        return;
    Begin();
    PutElement(kGlowMatrix, EPlace::kMatrix, level, true);
    m_writer.OpenSequenceField(5);
    for (unsigned t = 0; t < kCardDests; ++t)
        PutConnection(level, t, kGlowTally, nullptr);
    Send(consumers);
}

void CEmberProvider::SendInvocationResult(unsigned consumer, int64_t id, bool result)
{
    m_writer.Clear();
    // An invocation result is a root of its own, not an element of the tree, so it carries the id
    // by which the consumer matches it to its call.
    m_writer.BeginInvocationResultRoot();
    CBerWriter& b = m_writer.Ber();
    b.CtxInteger(0, id);
    b.CtxBoolean(1, true);  // the function ran; its result says what the card did
    m_writer.OpenSequenceField(2);
    m_writer.Open(kBerContext, 0);
    b.Boolean(kBerUniversal, kBerBoolean, result);
    Send(ConsumerBit(consumer));
}

// Collects the consumers that have at least one of the given watch bits, as a mask that Send
// accepts.
uint32_t CEmberProvider::Watchers(uint16_t watch) const
{
    uint32_t mask = 0;
    for (unsigned c = 0; c < kMaxConsumers; ++c)
        if (m_consumer[c].Used && (m_consumer[c].Watch & watch) != 0)
            mask |= ConsumerBit(c);
    return mask;
}

uint32_t CEmberProvider::MatrixSubscribers(unsigned level) const
{
    uint32_t mask = 0;
    for (unsigned c = 0; c < kMaxConsumers; ++c)
        if (m_consumer[c].Used && (m_consumer[c].Matrices & (1u << level)) != 0)
            mask |= ConsumerBit(c);
    return mask;
}

// ---- requests that reach the card ------------------------------------------

CEmberProvider::SPending* CEmberProvider::TakePending(SPending::EKind kind, unsigned consumer, bool qualified,
                                                      uint64_t due)
{
    for (SPending& p : m_pending) {
        if (p.Kind != SPending::kFree)
            continue;
        // Clears what the previous request left, as Release resets nothing but the kind.
        p = SPending();
        p.Kind = kind;
        p.Consumer = consumer;
        p.Qualified = qualified;
        p.Due = due;
        p.Ticket = m_nextTicket++;
        // Ticket 0 is not handed out: when the counter wraps round to 0, it goes on at 1.
        if (m_nextTicket == 0)
            m_nextTicket = 1;
        if (++m_counts.PendingInUse > m_counts.PendingHighWater)
            m_counts.PendingHighWater = m_counts.PendingInUse;
        return &p;
    }
    ++m_counts.PendingMisses;
    return nullptr;
}

// The entry must be in use; a second release of the same entry would make PendingInUse too small,
// and OnRoute relies on that count to skip its search.
void CEmberProvider::Release(SPending* pPending)
{
    pPending->Kind = SPending::kFree;
    --m_counts.PendingInUse;
}

// Asks the card for a take and answers at once with the connection as pending. The final answer
// comes later, from OnRoute when the route is reported or from Answer on refusal or timeout. A
// request that cannot go ahead is answered with the route as it stands, so the consumer can put
// its display back.
void CEmberProvider::Connect(unsigned consumer, const SGlowRequest& r, const SPlace& p, uint64_t nowMs)
{
    if (p.Place != EPlace::kMatrix || r.Target < 0 || r.Target >= static_cast<int64_t>(kCardDests)) {
        ++m_counts.Unanswered;  // no such matrix or target: nothing to answer with
        return;
    }
    const unsigned level = p.Index;
    const unsigned target = static_cast<unsigned>(r.Target);
    // Exactly one source is accepted, given as absolute or connect, since a target has one source
    // per level.
    const bool wellFormed = (r.Operation == kGlowAbsolute || r.Operation == kGlowConnect) && r.SourcesValid &&
                            r.SourceCount == 1 && r.Source[0] < kCardSources;
    // A disconnect routes nothing: a router target always has a source.
    if (!wellFormed || !m_reachable) {
        PutConnectionAnswer(ConsumerBit(consumer), level, target, kGlowTally, nullptr, r.Qualified);
        return;
    }
    // Just a lock known to be set refuses here. While the state is unknown, the decision is left
    // to the card.
    if (m_lock[target] == 1) {
        PutConnectionAnswer(ConsumerBit(consumer), level, target, kGlowLocked, nullptr, r.Qualified);
        return;
    }
    SPending* pending = TakePending(SPending::kTake, consumer, r.Qualified, nowMs + kTakeAnswerMs);
    if (pending == nullptr) {
        PutConnectionAnswer(ConsumerBit(consumer), level, target, kGlowTally, nullptr, r.Qualified);
        return;
    }
    // Destinations and sources go to the card counted from 1, the level from 0: target 4 with
    // source 7 becomes a take of destination 5 from source 8.
    const int source = static_cast<int>(r.Source[0]) + 1;
    if (!m_card->Take(level, target + 1, static_cast<unsigned>(source), pending->Ticket)) {
        Release(pending);
        PutConnectionAnswer(ConsumerBit(consumer), level, target, kGlowTally, nullptr, r.Qualified);
        return;
    }
    ++m_counts.Takes;
    // OnRoute finds the waiting take by level and target, not by ticket, because a route report is
    // matched on what it changed.
    pending->Level = level;
    pending->Index = target;
    // The requested source is passed explicitly, as the table still holds the old one until the
    // card reports.
    PutConnectionAnswer(ConsumerBit(consumer), level, target, kGlowPending, &source, r.Qualified);
}

// Sends a new name or lock state to the card. On success nothing is answered yet; the reply
// follows from OnAnswer, OnLock or Tick. In the other cases the consumer gets the present value
// back at once, and so does a write to one of the read-only identity parameters, which matches
// none of the branches.
void CEmberProvider::WriteValue(unsigned consumer, const SGlowRequest& r, const SPlace& p, uint64_t nowMs)
{
    const SGlowValue& v = r.Value;
    bool sent = false;
    SPending* pending = nullptr;
    if (p.Place == EPlace::kTargetLabel || p.Place == EPlace::kSourceLabel) {
        const bool target = p.Place == EPlace::kTargetLabel;
        // checked as every program beside the card checks a name, so that no
        // write can put a second command on the card's line
        if (v.Type == SGlowValue::kString && m_reachable && cardlink::ValidName(std::string(v.Text, v.TextLen))) {
            pending = TakePending(SPending::kRename, consumer, r.Qualified, nowMs + kCardAnswerMs);
            if (pending != nullptr) {
                // Holds kCardNameMax characters and the terminator, so TextLen must have been held
                // to that limit before the copy. The text in the request comes with a length,
                // while the card call gets a terminated string.
                char name[kCardNameMax + 1];
                memcpy(name, v.Text, v.TextLen);
                name[v.TextLen] = 0;
                sent = m_card->Rename(target ? 'D' : 'S', p.Index + 1, name, pending->Ticket);
            }
        }
    } else if (p.Place == EPlace::kLock) {
        if (v.Type == SGlowValue::kBoolean && m_reachable) {
            pending = TakePending(SPending::kLock, consumer, r.Qualified, nowMs + kCardAnswerMs);
            if (pending != nullptr)
                sent = m_card->Lock(p.Index + 1, v.Boolean, pending->Ticket);
        }
    } else if (p.Place != EPlace::kProduct && p.Place != EPlace::kVersion && p.Place != EPlace::kReachable) {
        ++m_counts.Unanswered;  // not a parameter
        return;
    }
    if (sent) {
        pending->Place = p.Place;
        pending->Index = p.Index;
        return;
    }
    // An entry taken for a command that was not sent must go back, or it would be answered a
    // second time when its deadline passes.
    if (pending != nullptr)
        Release(pending);
    // refused here: the value as it is
    PutParameterAnswer(consumer, p.Place, p.Index, r.Qualified);
}

// Fires a salvo. The failure paths reply false, but only when the request had an id, as a result
// without one could not be matched to a call; without an id the salvo is still fired.
void CEmberProvider::Invoke(unsigned consumer, const SGlowRequest& r, const SPlace& p, uint64_t nowMs)
{
    if (p.Place != EPlace::kSalvo) {
        ++m_counts.Unanswered;
        return;
    }
    if (!m_reachable) {
        if (r.HasInvocationId)
            SendInvocationResult(consumer, r.InvocationId, false);
        return;
    }
    SPending* pending = TakePending(SPending::kSalvo, consumer, r.Qualified, nowMs + kCardAnswerMs);
    if (pending == nullptr) {
        if (r.HasInvocationId)
            SendInvocationResult(consumer, r.InvocationId, false);
        return;
    }
    pending->Index = p.Index;
    pending->HasId = r.HasInvocationId;
    pending->InvocationId = r.InvocationId;
    // The salvo index already counts from 1, so it goes to the card unchanged.
    if (!m_card->FireSalvo(p.Index, pending->Ticket)) {
        Release(pending);
        if (r.HasInvocationId)
            SendInvocationResult(consumer, r.InvocationId, false);
    }
}

// ---- the card's side --------------------------------------------------------

void CEmberProvider::OnCardEvent(const SCardEvent& e, uint64_t)
{
    switch (e.Kind) {
    case SCardEvent::kReachable:
        // A repeated report of the same state is ignored, so it does not reset m_tableRead or tell
        // the watchers again.
        if (e.Reachable == m_reachable)
            return;
        m_reachable = e.Reachable;
        // Cleared in both directions: after a break the routes have to be read again, and until
        // kTableRead arrives they are not to be sent one by one.
        m_tableRead = false;
        if (Watchers(kWatchIdentity) != 0) {
            Begin();
            PutElement(kGlowParameter, EPlace::kReachable, 0, true);
            PutParameter(EPlace::kReachable, 0, false);
            Send(Watchers(kWatchIdentity));
        }
        return;
    case SCardEvent::kTableRead:
        m_tableRead = true;
        // Subscribers get each level complete now, which makes up for the single reports held back
        // by OnRoute during the read.
        for (unsigned level = 0; level < kCardLevels; ++level)
            SendMatrixTable(MatrixSubscribers(level), level);
        return;
    case SCardEvent::kRoute:
        OnRoute(e);
        return;
    case SCardEvent::kLock:
        OnLock(e);
        return;
    case SCardEvent::kName:
        OnName(e);
        return;
    case SCardEvent::kAnswer:
        OnAnswer(e);
        return;
    }
}

void CEmberProvider::OnRoute(const SCardEvent& e)
{
    // Source 0 and kCardUnknown pass as "no source"; destinations start at 1, so 0 is refused
    // before the subtraction below.
    if (e.Dest < 1 || e.Dest > kCardDests || e.Source < kCardUnknown || e.Source > static_cast<int>(kCardSources))
        return;
    const unsigned target = e.Dest - 1;
    for (unsigned level = 0; level < kCardLevels; ++level) {
        // One report can cover several levels, one bit each: Levels 5 (binary 101) changes levels
        // 0 and 2.
        if ((e.Levels & (1u << level)) == 0)
            continue;
        m_route[level][target] = e.Source;
        if (!m_tableRead && !e.Update)
            continue;  // the table as read goes out whole once it is complete; a take is told at once
        const uint32_t subscribers = MatrixSubscribers(level);
        // Remembers who has heard of this change on this level, so that a consumer that both
        // subscribes and waits for the take gets one message, not two.
        uint32_t told = subscribers;
        if (subscribers != 0)
            PutConnectionAnswer(subscribers, level, target, kGlowModified, nullptr, true);
        if (m_counts.PendingInUse == 0)
            continue;
        // A route report for this level and target ends the takes waiting for it, whatever source
        // it names; the asker sees the real source in the answer. A consumer without a
        // subscription is answered here, in the path form of its request, and once even with two
        // takes waiting.
        for (SPending& p : m_pending) {
            if (p.Kind != SPending::kTake || p.Level != level || p.Index != target)
                continue;
            if (p.Consumer < kMaxConsumers && (told & ConsumerBit(p.Consumer)) == 0) {
                PutConnectionAnswer(ConsumerBit(p.Consumer), level, target, kGlowModified, nullptr, p.Qualified);
                told |= ConsumerBit(p.Consumer);
            }
            Release(&p);
        }
    }
}

void CEmberProvider::OnLock(const SCardEvent& e)
{
    if (e.Dest < 1 || e.Dest > kCardDests)
        return;
    const unsigned target = e.Dest - 1;
    const int state = e.Locked ? 1 : 0;
    uint32_t told = 0;
    // Watchers hear of changes alone. The entries below are handled either way, because locking a
    // destination that is already locked changes nothing but still needs an answer.
    if (m_lock[target] != state) {
        m_lock[target] = state;
        told = Watchers(kWatchLocks);
        if (told != 0) {
            Begin();
            PutElement(kGlowParameter, EPlace::kLock, target, true);
            PutParameter(EPlace::kLock, target, false);
            Send(told);
        }
    }
    for (SPending& p : m_pending) {
        if (p.Kind != SPending::kLock || p.Index != target)
            continue;
        // A watcher in told has just received this value, so its own write counts as answered.
        if (p.Consumer < kMaxConsumers && (told & ConsumerBit(p.Consumer)) == 0)
            PutParameterAnswer(p.Consumer, EPlace::kLock, target, p.Qualified);
        Release(&p);
    }
}

void CEmberProvider::OnName(const SCardEvent& e)
{
    // The letter picks the table and its size: S for sources, D for destinations, L for levels.
    // Another letter leaves the table null and the event is ignored.
    char(*table)[kCardNameBytes] = nullptr;
    unsigned count = 0;
    if (e.NameKind == 'S') {
        table = m_sourceName;
        count = kCardSources;
    } else if (e.NameKind == 'D') {
        table = m_destName;
        count = kCardDests;
    } else if (e.NameKind == 'L') {
        table = m_levelName;
        count = kCardLevels;
    }
    if (table == nullptr || e.Item < 1 || e.Item > count)
        return;
    char name[kCardNameBytes];
    // Cut to the size of the slot before comparing; a name too long for it would otherwise differ
    // from its stored form at each re-read and be announced every time.
    CopyText(name, sizeof name, e.Name);
    char* slot = table[e.Item - 1];
    if (strcmp(slot, name) == 0)
        return;  // the periodic re-read tells nothing new
    memcpy(slot, name, sizeof name);
    const unsigned index = e.Item - 1;
    if (e.NameKind == 'L') {
        // A level's name is shown as the description of its matrix, so it concerns those watching
        // the router node as well as the subscribers of that matrix.
        const uint32_t told = Watchers(kWatchRouter) | MatrixSubscribers(index);
        if (told == 0)
            return;
        Begin();
        PutElement(kGlowMatrix, EPlace::kMatrix, index, true);
        PutMatrixContents(index);
        Send(told);
        return;
    }
    const EPlace place = e.NameKind == 'S' ? EPlace::kSourceLabel : EPlace::kTargetLabel;
    const uint32_t told = Watchers(e.NameKind == 'S' ? kWatchSources : kWatchTargets);
    if (told == 0)
        return;
    Begin();
    PutElement(kGlowParameter, place, index, true);
    PutParameter(place, index, false);
    Send(told);
}

// Ends a wait that brought no success report: Tick calls it at the deadline, OnAnswer for a
// refusal, and for a rename also when it is done. Takes, locks and names are answered with what
// the tables hold, a salvo with false. The entry is released even if its consumer has gone.
void CEmberProvider::Answer(SPending* pPending)
{
    SPending& p = *pPending;
    const bool listening = p.Consumer < kMaxConsumers;
    switch (p.Kind) {
    case SPending::kTake:
        ++m_counts.TakesTimedOut;
        if (listening)
            PutConnectionAnswer(ConsumerBit(p.Consumer), p.Level, p.Index, kGlowTally, nullptr, p.Qualified);
        break;
    case SPending::kLock:
    case SPending::kRename:
        if (listening)
            PutParameterAnswer(p.Consumer, p.Place, p.Index, p.Qualified);
        break;
    case SPending::kSalvo:
        if (listening && p.HasId)
            SendInvocationResult(p.Consumer, p.InvocationId, false);
        break;
    case SPending::kFree:
        return;
    }
    Release(pPending);
}

// Matches the card's answer to its request by ticket. An answer whose entry is already gone, for
// example after a timeout, finds nothing and is ignored.
void CEmberProvider::OnAnswer(const SCardEvent& e)
{
    for (SPending& p : m_pending) {
        // The test for free entries is needed because a released entry keeps its old ticket.
        if (p.Kind == SPending::kFree || p.Ticket != e.Ticket)
            continue;
        // a take the card made is answered by its route report; one it refused, at once
        if (p.Kind == SPending::kTake && e.Result == ECardResult::kDone)
            return;
        // For a salvo the card's answer is itself the result, with no later report to wait for.
        if (p.Kind == SPending::kSalvo) {
            if (p.Consumer < kMaxConsumers && p.HasId)
                SendInvocationResult(p.Consumer, p.InvocationId, e.Result == ECardResult::kDone);
            Release(&p);
            return;
        }
        // a lock's own report may come after its answer: wait for it while the answer says done
        if (p.Kind == SPending::kLock && e.Result == ECardResult::kDone)
            return;
        Answer(&p);
        return;
    }
}

// Ends the waits whose deadline has come; a deadline equal to nowMs counts as reached. The time
// must come from the same clock as the one given to OnMessage, which set the deadlines.
void CEmberProvider::Tick(uint64_t nowMs)
{
    for (SPending& p : m_pending)
        if (p.Kind != SPending::kFree && p.Due <= nowMs)
            Answer(&p);
}

// Finds the earliest deadline, so the caller knows how long it may sleep before the next Tick.
// With deadlines 500, 300 and 400 it gives 300. If nothing is waiting, it returns false and leaves
// *pMs untouched.
bool CEmberProvider::NextDue(uint64_t* pMs) const
{
    bool any = false;
    for (const SPending& p : m_pending) {
        // The check of any comes before *pMs is read, since the caller need not have set it.
        if (p.Kind == SPending::kFree || (any && p.Due >= *pMs))
            continue;
        *pMs = p.Due;
        any = true;
    }
    return any;
}

}  // namespace ember
