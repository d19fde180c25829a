// The process's own standard input and output as a stream port: console 0
// of the maintenance menus. It shows output and takes no input through
// ReceiveTimeout; standard input is reached only through HasData, Receive
// and ReceiveByte.
//
// Owned by: the menu manager (one static instance); not in the port pool.
// Threads:  the main thread.
#pragma once

#include "platform_linux/port_io.h"

class CPlatformConsole : public IStreamPortIO {
public:
    void InitResources() override {}
    void Shutdown() override {}
    void CloseConnection() override {}
    ePortInterfaceType GetInterfaceType() override { return PORT_TYPE_NONE; }
    int GetInterfaceId() override { return -1; }

    bool IsConnected() override { return true; }
    bool HasNewConnection() override { return false; }
    // Through the buffered output stream: visible once it is flushed.
    bool Send(unsigned char* pData, int length) override;
    // Reads nothing: sleeps timeout_ms (when above 0) and returns 0.
    int ReceiveTimeout(unsigned char* pData, int maxLength, int timeout_ms) override;
    // Flushes standard output; discards no input.
    void ResetReceive() override;

    virtual bool HasData();
    virtual int Receive(unsigned char* pData, int maxLength);
    virtual bool ReceiveByte(unsigned char& c);
    virtual PlatformSemaphoreHandle GetEventHandle() { return nullptr; }
    virtual bool SendPacket(unsigned char*, unsigned char*, int) { return false; }
    virtual int ReceivePacket(unsigned char*, int, unsigned char*) { return 0; }
};
