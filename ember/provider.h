// The card as an Ember+ tree, and what consumers' requests do to it.
//
// Tree (numbers in brackets):
//   card [1]: identity [1] (product [1], version [2], reachable [3]),
//             router [2] (level1..level16 [1..16]: matrices of 64 targets by
//             64 sources; labels [17]: targets [1], sources [2], one string
//             parameter per signal), locks [3] (a boolean per target),
//             salvos [4] (salvo1..salvo250 [1..250]).
// Signal numbers are the card's numbers less one.
//
// Owned by: the program (or a test); one instance.
// Threads:  one at a time, under the server's mutex: its loop for consumers
//           and timers, the card link's thread for card events.
// Memory:   fixed: consumers, pending requests and the message buffers are
//           members, sized here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ember/card.h"
#include "ember/glow.h"
#include "ember/s101.h"

namespace ember {

const unsigned kMaxConsumers = 32;  // each a bit of a mask
static_assert(kMaxConsumers <= 32, "consumers are bits of a 32-bit mask");

inline uint32_t ConsumerBit(unsigned consumer)
{
    return uint32_t(1) << consumer;
}
const unsigned kMaxPending = 256;
const uint32_t kTakeAnswerMs = 1000;  // a take the card has not reported by then is answered with the route as it is
const uint32_t kCardAnswerMs = 3000;  // a lock, rename or salvo the card has not answered by then

const uint32_t kNodeCard = 1;
const uint32_t kNodeIdentity = 1;
const uint32_t kNodeRouter = 2;
const uint32_t kNodeLocks = 3;
const uint32_t kNodeSalvos = 4;
const uint32_t kNodeLabels = 17;  // in router, after the matrices
const uint32_t kNodeLabelTargets = 1;
const uint32_t kNodeLabelSources = 2;
const uint32_t kParamProduct = 1;
const uint32_t kParamVersion = 2;
const uint32_t kParamReachable = 3;

// The server's side: where a consumer's bytes go.
class IConsumerOutput {
public:
    // Appends whole frames to the consumer's output; the server drops a
    // consumer whose output passes its bound.
    virtual void SendToConsumer(unsigned consumer, const uint8_t* bytes, size_t len) = 0;

protected:
    ~IConsumerOutput() = default;
};

struct SProviderCounts {
    unsigned Messages = 0;         // whole messages read
    unsigned NotGlow = 0;          // messages that were no Glow root
    unsigned Requests = 0;
    unsigned Unanswered = 0;       // requests for what the tree does not have
    unsigned Takes = 0;            // takes sent to the card
    unsigned TakesTimedOut = 0;    // answered with the route as it was
    unsigned Skipped = 0;          // elements skipped by the reader
    unsigned Malformed = 0;        // elements dropped as malformed
    unsigned Dropped = 0;          // requests past a message's bound
    unsigned PendingInUse = 0;
    unsigned PendingHighWater = 0;
    unsigned PendingMisses = 0;    // requests answered at once because the pending pool was full
    unsigned EncodeFailures = 0;   // answers that did not fit the message buffer
};

class CEmberProvider {
public:
    CEmberProvider(ICard* pCard, IConsumerOutput* pOut, const char* description, const char* product,
                   const char* version);

    void ConsumerConnected(unsigned consumer);
    void ConsumerGone(unsigned consumer);
    void OnMessage(unsigned consumer, const uint8_t* glow, size_t len, uint64_t nowMs);
    void OnCardEvent(const SCardEvent& e, uint64_t nowMs);
    // Answers what has waited too long; NextDue() says when to call it next.
    void Tick(uint64_t nowMs);
    bool NextDue(uint64_t* pMs) const;

    const SProviderCounts& Counts() const { return m_counts; }
    bool Subscribed(unsigned consumer, unsigned level) const;

private:
    enum class EPlace : uint8_t {
        kNone, kRoot, kCard, kIdentity, kRouter, kLabels, kLabelTargets, kLabelSources, kLocks, kSalvos,
        kProduct, kVersion, kReachable, kMatrix, kTargetLabel, kSourceLabel, kLock, kSalvo,
    };
    struct SPlace {
        EPlace Place = EPlace::kNone;
        unsigned Index = 0;  // level, signal or salvo (0-based level and signal, salvo as numbered)
    };
    // Nodes a consumer has listed, whose parameters' changes it then hears.
    enum EWatch : uint16_t {
        kWatchIdentity = 1u << 0, kWatchRouter = 1u << 1, kWatchTargets = 1u << 2, kWatchSources = 1u << 3,
        kWatchLocks = 1u << 4,
    };
    struct SConsumer {
        bool Used = false;
        uint16_t Matrices = 0;  // subscribed to these levels' connections
        uint16_t Watch = 0;
    };
    struct SPending {
        enum EKind : uint8_t { kFree, kTake, kLock, kRename, kSalvo } Kind = kFree;
        unsigned Consumer = 0;
        unsigned Level = 0;
        unsigned Index = 0;     // target, signal or salvo
        bool Qualified = false;
        bool HasId = false;
        int64_t InvocationId = 0;
        uint32_t Ticket = 0;
        EPlace Place = EPlace::kNone;
        uint64_t Due = 0;
    };

    static SPlace Locate(const SGlowPath& path);
    void Handle(unsigned consumer, const SGlowRequest& r, uint64_t nowMs);
    void GetDirectory(unsigned consumer, const SGlowRequest& r, const SPlace& p);
    void Unsubscribe(unsigned consumer, const SPlace& p);
    void Invoke(unsigned consumer, const SGlowRequest& r, const SPlace& p, uint64_t nowMs);
    void WriteValue(unsigned consumer, const SGlowRequest& r, const SPlace& p, uint64_t nowMs);
    void Connect(unsigned consumer, const SGlowRequest& r, const SPlace& p, uint64_t nowMs);

    void OnRoute(const SCardEvent& e);
    void OnLock(const SCardEvent& e);
    void OnName(const SCardEvent& e);
    void OnAnswer(const SCardEvent& e);
    void Answer(SPending* pPending);
    void Release(SPending* pPending);
    SPending* TakePending(SPending::EKind kind, unsigned consumer, bool qualified, uint64_t due);

    // Encoding: every message is built in m_glow, framed into m_frames and
    // sent to each consumer of a mask.
    void Send(uint32_t consumers);
    void Begin();
    void PutNodeContents(const char* identifier, const char* description);
    void PutParameter(EPlace place, unsigned index, bool full);
    void PutMatrixContents(unsigned level);
    void PutConnection(unsigned level, unsigned target, int64_t disposition, const int* pSource);
    void PutSalvo(unsigned salvo);
    void PutNoChildren();
    void PutElement(EGlowApp app, EPlace place, unsigned index, bool qualified);
    void PutParameterAnswer(unsigned consumer, EPlace place, unsigned index, bool qualified);
    void PutConnectionAnswer(uint32_t consumers, unsigned level, unsigned target, int64_t disposition,
                             const int* pSource, bool qualified);
    void SendInvocationResult(unsigned consumer, int64_t id, bool result);
    void SendMatrixTable(uint32_t consumers, unsigned level);
    uint32_t Watchers(uint16_t watch) const;
    uint32_t MatrixSubscribers(unsigned level) const;
    static unsigned PathOf(EPlace place, unsigned index, uint32_t* path);
    const char* SignalName(EPlace place, unsigned index) const;
    void LevelDescription(unsigned level, char* out) const;

    ICard* const m_card;
    IConsumerOutput* const m_out;
    char m_description[64];
    char m_product[64];
    char m_version[32];

    bool m_reachable = false;
    bool m_tableRead = false;
    int m_route[kCardLevels][kCardDests];
    int m_lock[kCardDests];
    char m_sourceName[kCardSources][kCardNameBytes];
    char m_destName[kCardDests][kCardNameBytes];
    char m_levelName[kCardLevels][kCardNameBytes];

    SConsumer m_consumer[kMaxConsumers];
    SPending m_pending[kMaxPending];
    uint32_t m_nextTicket = 1;
    SProviderCounts m_counts;

    static const size_t kGlowBytes = 64 * 1024;
    uint8_t m_glow[kGlowBytes];
    uint8_t m_frames[S101MessageBound(kGlowBytes)];
    CGlowWriter m_writer;
    SGlowRequests m_requests;
};

}  // namespace ember
