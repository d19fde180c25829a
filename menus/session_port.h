// A stream port seen through a session guard: the menu engine reads the
// telnet port through it, so that no byte of a new connection is ever taken
// as input of the previous visitor's dialogue (a logged-in menu, a half-typed
// line or an open y/n prompt).
//
// A new connection is recognised by the inner port's HasNewConnection(),
// which turns true at the moment the connection is adopted, together with the
// switch of the socket reads come from. The guard tests it before and after
// every read: once it is seen, input reads as empty (the byte in hand is
// dropped) until the main task takes the change with TakeNewSession() and
// starts the dialogue afresh.
//
// Threads: the main task only (the inner port is thread-safe).
#pragma once

#include "platform_linux/port_io.h"

class CSessionGuardPort : public IStreamPortIO {
public:
    CSessionGuardPort() : m_inner(nullptr), m_changed(false) {}
    explicit CSessionGuardPort(IStreamPortIO* inner) : m_inner(inner), m_changed(false) {}

    void Attach(IStreamPortIO* inner) { m_inner = inner; }
    IStreamPortIO* Inner() const { return m_inner; }

    // True once for each new connection of the inner port seen so far.
    bool TakeNewSession()
    {
        bool changed = m_changed || (m_inner != nullptr && m_inner->HasNewConnection());
        m_changed = false;
        return changed;
    }

    void InitResources() override {}
    void Shutdown() override {}
    void CloseConnection() override
    {
        if (m_inner != nullptr)
            m_inner->CloseConnection();
    }
    ePortInterfaceType GetInterfaceType() override
    {
        return m_inner != nullptr ? m_inner->GetInterfaceType() : PORT_TYPE_NONE;
    }
    int GetInterfaceId() override { return m_inner != nullptr ? m_inner->GetInterfaceId() : -1; }

    bool IsConnected() override { return m_inner != nullptr && m_inner->IsConnected(); }
    // The guard consumes the inner mark itself.
    bool HasNewConnection() override { return false; }
    bool Send(unsigned char* pData, int length) override
    {
        return m_inner != nullptr && m_inner->Send(pData, length);
    }
    int ReceiveTimeout(unsigned char* pData, int maxLength, int timeout_ms) override
    {
        if (m_inner == nullptr || m_changed)
            return 0;
        if (m_inner->HasNewConnection()) {
            m_changed = true;
            return 0;
        }
        int n = m_inner->ReceiveTimeout(pData, maxLength, timeout_ms);
        if (n > 0 && m_inner->HasNewConnection()) {
            // The byte may belong to the new connection: it must not reach
            // the old dialogue.
            m_changed = true;
            for (int i = 0; i < n; ++i)
                pData[i] = 0;
            return 0;
        }
        return n;
    }
    void ResetReceive() override
    {
        if (m_inner != nullptr)
            m_inner->ResetReceive();
    }

private:
    IStreamPortIO* m_inner;
    bool m_changed;
};
