// Serial ports on the FPGA UARTs (start-up form: a pool slot of the right
// kind that cannot be opened yet).
#pragma once

#include "platform_linux/port_io.h"

class CSerialPort : public IStreamPortIO {
public:
    static void InitSerialPorts() {}

    // The kind a pool slot serves: PORT_TYPE_SERIAL or PORT_TYPE_VEBUS.
    void SetInterfaceType(ePortInterfaceType type) { _portInterfaceType = type; }

    void InitResources() override { _res_alloc = true; }
    void Shutdown() override { _initd = false; }
    void CloseConnection() override {}
    ePortInterfaceType GetInterfaceType() override { return _portInterfaceType; }
    int GetInterfaceId() override { return _portInterfaceId; }

    bool IsConnected() override { return true; }
    bool HasNewConnection() override { return false; }
    bool Send(unsigned char*, int) override { return false; }
    int ReceiveTimeout(unsigned char*, int, int) override { return 0; }
    void ResetReceive() override {}

    virtual bool SendPacket(unsigned char*, unsigned char*, int) { return false; }
    virtual int ReceivePacket(unsigned char*, int, unsigned char*) { return 0; }

    // No UART driver yet: nothing can be opened.
    bool Init(ePortInterface, int, int, char, bool) { return false; }

private:
    bool _initd = false;
    ePortInterfaceType _portInterfaceType = PORT_TYPE_NONE;
    int _portInterfaceId = 0;
    bool _res_alloc = false;
};
