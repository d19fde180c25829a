// emberd's consumers: the listening socket, one slot per consumer (its S101
// reader and a bounded output), and the loop that reads them and runs the
// provider's timers.
//
// Owned by: emberd's main (or a test); one instance.
// Threads:  Run() on one thread; card events come from the card link's
//           thread through OnCardEvent().
// Locking:  m_mutex guards the provider and every slot: a card event is
//           handled (and its updates written) on the link's thread at once,
//           without a hand-over to the loop.
// Writes:   what a consumer is sent is written once per consumer when the
//           work that made it ends (a card event, a read from the card, a
//           consumer's read, a turn of the loop), or as soon as it reaches
//           kCoalesceBytes; the send bound counts what the socket has not
//           taken, as it would without the holding.
// Memory:   the slots and their buffers are allocated once, in Open().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "ember/provider.h"

namespace ember {

struct SServerCounts {
    unsigned Accepted = 0;
    unsigned Refused = 0;       // connections past the slots
    unsigned Dropped = 0;       // consumers let go by the send bound
    unsigned TooLarge = 0;      // consumers let go for a message past the bound
    unsigned InUse = 0;
    unsigned HighWater = 0;
};

class CEmberServer : public IConsumerOutput {
public:
    static const size_t kFrameBytes = 8 * 1024;
    static const size_t kMessageBytes = 64 * 1024;  // a consumer's message past this closes it
    static const size_t kSendBound = 512 * 1024;    // output a consumer may leave unread
    static const size_t kCoalesceBytes = 64 * 1024;  // held output written before the work ends

    CEmberServer();
    ~CEmberServer();
    CEmberServer(const CEmberServer&) = delete;
    CEmberServer& operator=(const CEmberServer&) = delete;

    // Binds and listens, serving pProvider; false with a reason in why (cap bytes).
    bool Open(CEmberProvider* pProvider, const char* address, uint16_t port, char* why, size_t cap);
    uint16_t Port() const { return m_port; }
    // Serves until Stop(); from one thread only.
    void Run();
    void Stop();

    // From the card link's thread (or a test's). Between BeginCardRead()
    // and EndCardRead() the events' output is held, and written at the end.
    void OnCardEvent(const SCardEvent& e);
    void BeginCardRead();
    void EndCardRead();

    SServerCounts Counts() const;

    void SendToConsumer(unsigned consumer, const uint8_t* bytes, size_t len) override;  // m_mutex held

private:
    struct SSlot;
    void Accept();
    void Read(unsigned i);
    void Flush(unsigned i);  // m_mutex held
    void FlushHeld();        // m_mutex held
    void Drop(unsigned i);   // m_mutex held
    void Close(unsigned i);  // m_mutex held
    void CloseDropped();     // m_mutex held
    uint64_t NowMs() const;
    void Wake();

    CEmberProvider* m_provider = nullptr;
    mutable std::mutex m_mutex;
    std::unique_ptr<SSlot[]> m_slot;
    uint32_t m_held = 0;      // consumers with output not yet offered to the socket
    uint32_t m_dropped = 0;   // consumers to let go at the end of this turn
    bool m_cardRead = false;  // between BeginCardRead() and EndCardRead()
    int m_listenFd = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    SServerCounts m_counts;
};

}  // namespace ember
