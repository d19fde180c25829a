// One read's takes on a Zelnor port: every peer hears of them in one write
// per read (the taker last), with the lines, in the order, one take at a
// time gives, wherever the reads cut the bytes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/common/protocols/zelnor/zelnor_rig.h"

namespace {

using zelnor_test::kWaitMs;
const int kPeers = 4;
const int kTakes = 500;

std::atomic<int> g_writeStamp{0};

// A connection whose every receive returns what is left of the first piece
// the test fed (never more, so the test chooses where reads cut the bytes)
// and which counts its writes.
class CPiecePort : public sc_test::MemoryPort {
public:
    explicit CPiecePort(int id) : MemoryPort(PORT_TYPE_TCP_SERVER, id) {}

    bool SendsWithoutWaiting() override { return true; }
    eSendIfReady SendIfReady(unsigned char* data, int length) override
    {
        return Send(data, length) ? SENDIFREADY_SENT : SENDIFREADY_FAILED;
    }
    bool Send(unsigned char* data, int length) override
    {
        m_writes++;
        m_lastStamp = ++g_writeStamp;
        return MemoryPort::Send(data, length);
    }
    int ReceiveOrWake(unsigned char* data, int maxLength, int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(m_m);
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_pieces.empty() || m_woken; });
        m_woken = false;
        if (m_pieces.empty())
            return 0;
        std::string& piece = m_pieces.front();
        const int n = std::min(maxLength, static_cast<int>(piece.size()));
        memcpy(data, piece.data(), static_cast<size_t>(n));
        piece.erase(0, static_cast<size_t>(n));
        if (piece.empty())
            m_pieces.pop_front();
        return n;
    }
    void Wake() override
    {
        std::lock_guard<std::mutex> lock(m_m);
        m_woken = true;
        m_cv.notify_all();
    }

    void FeedPieces(const std::vector<std::string>& pieces)
    {
        std::lock_guard<std::mutex> lock(m_m);
        m_pieces.insert(m_pieces.end(), pieces.begin(), pieces.end());
        m_cv.notify_all();
    }
    int TakeWrites() { return m_writes.exchange(0); }
    int LastStamp() const { return m_lastStamp.load(); }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    std::deque<std::string> m_pieces;
    bool m_woken = false;
    std::atomic<int> m_writes{0};
    std::atomic<int> m_lastStamp{0};
};

// Four running Zelnor ports, each the peer connection of its protocol.
struct SBatchRig : zelnor_test::ZRig {
    CPiecePort* ports[kPeers];

    SBatchRig() : ZRig(kPeers, PORT_TYPE_TCP_SERVER, [](int i) { return new CPiecePort(i); }, true)
    {
        for (int i = 0; i < kPeers; ++i)
            ports[i] = static_cast<CPiecePort*>(ZRig::ports[static_cast<size_t>(i)]);
        Build(RT_MODE_SC);
        for (CPiecePort* p : ports)
            p->TakeWrites();
    }
};

SBatchRig* Rig()
{
    static SBatchRig* rig = new SBatchRig;  // its protocol threads outlive the tests
    return rig;
}

// The takes of run r (each a change of the table the run before left) and
// the update each makes.
std::string Takes(int run, char kind)
{
    std::string s;
    for (int i = 0; i < kTakes; ++i) {
        char line[32];
        snprintf(line, sizeof line, ".%cV%03d,%03d\r", kind, i % 64 + 1, (i / 64 + 3 * run + 1) % 64 + 1);
        s += line;
    }
    return s;
}

// Every peer got exactly want (bounded wait); what each got instead.
bool AllGot(SBatchRig* r, const std::string& want)
{
    bool all = true;
    for (CPiecePort* p : r->ports) {
        sc_test::Eventually([&] { return p->Sent().size() >= want.size(); }, kWaitMs);
        const std::string got = p->TakeSent();
        EXPECT_EQ(want, got);
        all = all && got == want;
    }
    return all;
}

int g_run = 0;

}  // namespace

TEST(ZelnorBatch, OneTakeAtATimeGivesEveryPeerItsLine)
{
    SBatchRig* r = Rig();
    const int run = ++g_run;
    const std::string takes = Takes(run, 'S'), updates = Takes(run, 'U');
    for (int i = 0; i < kTakes; ++i) {
        r->ports[0]->FeedPieces({takes.substr(static_cast<size_t>(i) * 11, 11)});
        for (CPiecePort* p : r->ports)
            ASSERT_TRUE(p->WaitSent(updates.substr(static_cast<size_t>(i) * 11, 11), kWaitMs)) << i;
    }
    ASSERT_TRUE(AllGot(r, updates));
    for (CPiecePort* p : r->ports)
        EXPECT_EQ(kTakes, p->TakeWrites());
}

TEST(ZelnorBatch, ABatchSplitAnywhereGivesEveryPeerTheLinesOneTakeAtATimeGives)
{
    SBatchRig* r = Rig();
    const size_t n = Takes(0, 'S').size();
    // Where the reads cut: nowhere, at every byte, and into two reads at
    // every boundary of the first and last two lines and throughout.
    std::vector<std::vector<size_t>> cuts = {{}, {}};
    for (size_t k = 1; k < n; ++k)
        cuts[1].push_back(k);
    for (size_t k = 1; k < n; k += (k < 23 || k > n - 23) ? 1 : 37)
        cuts.push_back({k});
    for (const std::vector<size_t>& cut : cuts) {
        const int run = ++g_run;
        const std::string takes = Takes(run, 'S');
        SCOPED_TRACE(cut.size() == 1 ? "cut at " + std::to_string(cut[0]) : std::to_string(cut.size()) + " cuts");
        std::vector<std::string> pieces;
        size_t from = 0;
        int batches = 0;  // reads that end a take
        for (size_t i = 0; i <= cut.size(); ++i) {
            const size_t to = i < cut.size() ? cut[i] : n;
            pieces.push_back(takes.substr(from, to - from));
            batches += pieces.back().find('\r') != std::string::npos ? 1 : 0;
            from = to;
        }
        r->ports[0]->FeedPieces(pieces);
        ASSERT_TRUE(AllGot(r, Takes(run, 'U')));
        for (CPiecePort* p : r->ports)
            EXPECT_EQ(batches, p->TakeWrites()) << "one write per peer per read";
        if (cut.empty()) {
            for (int i = 1; i < kPeers; ++i)
                EXPECT_LT(r->ports[i]->LastStamp(), r->ports[0]->LastStamp()) << "the taker hears last";
        }
    }
}
