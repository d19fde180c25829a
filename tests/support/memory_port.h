// An in-memory stream port for protocol unit tests: the test plays the peer,
// feeding bytes the protocol will receive and reading what it sent.
//
// Thread-safe: a protocol's threads may Send and ReceiveTimeout while the
// test feeds and inspects from its own thread. Under the test clock a
// receive waits on that clock (woken by whatever the peer side does).
// Header-only; links against sc_core for IStreamPortIO.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "platform_linux/platform_services.h"
#include "platform_linux/port_io.h"

namespace sc_test {

class MemoryPort : public IStreamPortIO {
public:
    explicit MemoryPort(ePortInterfaceType type = PORT_TYPE_TCP_SERVER, int id = 0) : m_type(type), m_id(id)
    {
        sem_init(&m_changed, 0, 0);
    }
    ~MemoryPort() override { sem_destroy(&m_changed); }

    // ---- the port side (what a protocol calls)
    void InitResources() override { ++m_initResources; }
    void Shutdown() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_shutdowns;
        Changed();
    }
    void CloseConnection() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_closeRequests;
        m_connected = false;
        Changed();
    }
    ePortInterfaceType GetInterfaceType() override { return m_type; }
    int GetInterfaceId() override { return m_id; }

    bool IsConnected() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connected;
    }
    bool HasNewConnection() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool mark = m_newConnection;
        m_newConnection = false;
        return mark;
    }
    bool Send(unsigned char* pData, int length) override { return SendOn(0, pData, length); }
    // Connections count from 1, each Connect a new one; a send meant for an
    // earlier one writes nothing, as on a real server port.
    uint32_t ConnectionNumber() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connectionNo;
    }
    uint32_t LastReceiveConnection() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rxConnection;
    }
    bool SendOn(uint32_t connection, unsigned char* pData, int length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_sendCalls;
        if (!m_connected || m_failSends || length < 0 || (pData == nullptr && length > 0) ||
            (connection != 0 && connection != m_connectionNo))
            return false;
        m_sent.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(length));
        m_cond.notify_all();
        return true;
    }
    int ReceiveTimeout(unsigned char* pData, int maxLength, int timeout_ms) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_receiveCalls;
        m_cond.notify_all();
        auto ready = [this] { return m_connected && !m_rx.empty(); };
        if (CPlatformServices::TestClockInUse()) {
            const PlatformTime end = CPlatformServices::GetTimeNow() + static_cast<PlatformTime>(timeout_ms);
            int32_t left = timeout_ms;
            while (!ready() && left > 0) {
                lock.unlock();
                CPlatformServices::SemaphorePend(&m_changed, left);
                lock.lock();
                left = CPlatformServices::GetDifferenceMs(end, CPlatformServices::GetTimeNow());
            }
        } else {
            auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
            m_cond.wait_until(lock, deadline, ready);
        }
        m_rxConnection = m_connectionNo;
        if (!m_connected || pData == nullptr || maxLength < 1)
            return 0;
        int n = 0;
        while (n < maxLength && !m_rx.empty()) {
            pData[n++] = m_rx.front();
            m_rx.pop_front();
        }
        return n;
    }
    void ResetReceive() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_resets;
        if (m_resetDiscards)
            m_rx.clear();
    }

    // ---- the peer side (what a test calls)
    // Bytes the protocol will receive next.
    void Feed(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rx.insert(m_rx.end(), bytes.begin(), bytes.end());
        Changed();
    }
    // A peer arrives (HasNewConnection true once) or leaves.
    void Connect()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = true;
        m_newConnection = true;
        ++m_connectionNo;
        Changed();
    }
    void Disconnect()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
        m_rx.clear();
        Changed();
    }
    void SetFailSends(bool fail)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failSends = fail;
    }
    // Whether ResetReceive discards unread input (a socket keeps it).
    void SetResetDiscards(bool discards)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_resetDiscards = discards;
    }

    // Everything sent so far, and the same with the sent record emptied.
    std::string Sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    std::string TakeSent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string s;
        s.swap(m_sent);
        return s;
    }
    // Waits until the sent bytes contain text (bounded).
    bool WaitSent(const std::string& text, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_sent.find(text) != std::string::npos; });
    }
    // Waits until the protocol has taken every fed byte (bounded).
    bool WaitDrained(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_rx.empty(); });
    }
    size_t Unread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rx.size();
    }
    int SendCalls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sendCalls;
    }
    int ReceiveCalls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_receiveCalls;
    }
    int Shutdowns()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_shutdowns;
    }
    int CloseRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closeRequests;
    }
    int Resets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_resets;
    }
    int InitResourcesCalls() const { return m_initResources; }

private:
    // m_mutex held: wakes a receive, on either clock.
    void Changed()
    {
        m_cond.notify_all();
        CPlatformServices::SemaphorePost(&m_changed);
    }

    ePortInterfaceType m_type;
    int m_id;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    sem_t m_changed;  // posted at every change a receive may wait for
    std::deque<unsigned char> m_rx;
    std::string m_sent;
    bool m_connected = true;
    bool m_newConnection = false;
    uint32_t m_connectionNo = 1;
    uint32_t m_rxConnection = 1;
    bool m_failSends = false;
    bool m_resetDiscards = false;
    int m_sendCalls = 0;
    int m_receiveCalls = 0;
    int m_shutdowns = 0;
    int m_closeRequests = 0;
    int m_resets = 0;
    int m_initResources = 0;
};

}  // namespace sc_test
