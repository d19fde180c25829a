// A serial port on one FPGA UART: COM1 and COM2 on the two serial UARTs,
// VEBUS1 on the Vebus UART. The other COM and Vebus identities have no
// hardware and never open.
//
// Owned by: the port manager's pool (two of kind PORT_TYPE_SERIAL, one of
//           kind PORT_TYPE_VEBUS); never destroyed.
// Threads:  a protocol thread receives, an update thread sends, the main
//           thread opens and closes.
// Locking:  the port's mutex is held for a whole transmission and while
//           bytes are taken, never during the wait for the receive event;
//           it comes before the FPGA's locks.
//
// A receive is one batch: one status and one data read a byte, and one
// acknowledge of the receive interrupt before the status read that ends
// the batch short (nothing more waiting), so that a byte arriving after
// that read raises the interrupt again. A batch filled to its end leaves
// the acknowledge to the next, which makes it before its own last status
// read: bytes of the same frame raise no interrupt in between.
#pragma once

#include <atomic>

#include "platform_linux/fpga_uart.h"
#include "platform_linux/port_io.h"

class CSerialPort : public IStreamPortIO {
public:
    CSerialPort();

    // Once at start-up, before any port opens: the FPGA and the UART enable
    // register.
    static void InitSerialPorts();
    // The UART of a port identity, or -1 for one without hardware.
    static int GetHwPort(ePortInterface intface);

    // The kind a pool slot serves: PORT_TYPE_SERIAL or PORT_TYPE_VEBUS.
    void SetInterfaceType(ePortInterfaceType type) { _portInterfaceType = type; }

    void InitResources() override;
    // bits: data bits in the low byte, stop bits in the next.
    bool Init(ePortInterface intface, int baud, int bits, char parity, bool rs422);
    // The same on a given FPGA (tests).
    bool Init(CFpgaIO* pFpga, ePortInterface intface, int baud, int bits, char parity, bool rs422);
    void Shutdown() override;
    void CloseConnection() override {}
    ePortInterfaceType GetInterfaceType() override { return _portInterfaceType; }
    int GetInterfaceId() override { return _portInterfaceId; }

    bool IsConnected() override { return true; }
    bool HasNewConnection() override { return false; }
    // A line counts as reachable unless its UART is missing (no FPGA behind
    // it: every send is dropped at once). Read without the mutex: the line
    // is only opened or shut while its protocol is stopped.
    bool CanReachPeer() override { return _initd && _fpgaUart.FifoLength() > 0; }
    bool Send(unsigned char* pData, int length) override;
    int ReceiveTimeout(unsigned char* pBuffer, int max_len, int timeout) override;
    void ResetReceive() override;
    // The line's receive event is the wake-up: Wake posts it, so the wait
    // then ends with nothing read.
    int ReceiveOrWake(unsigned char* pBuffer, int max_len, int timeout_ms) override
    {
        return ReceiveTimeout(pBuffer, max_len, timeout_ms);
    }
    void Wake() override;

    virtual int SendPacket(unsigned char*, unsigned char*, int) { return 0; }
    virtual int ReceivePacket(unsigned char*, int, unsigned char*) { return 0; }

    bool IsOpen() const { return _initd; }
    int GetUart() const { return _uart; }
    CFpgaUart& Uart() { return _fpgaUart; }

private:
    // Takes waiting bytes, acknowledging before the status read that ends
    // the batch short (port mutex held). *pAcked: acknowledged already.
    // Arms the receiver when that read found nothing.
    int TakeWaiting(unsigned char* pBuffer, int max_len, bool* pAcked);

    std::atomic<bool> _initd;   // read without the mutex before a receive
    ePortInterfaceType _portInterfaceType;
    int _portInterfaceId;
    int _uart;
    PlatformMutexType _mutexStore;
    PlatformMutexHandle _mutex;
    bool _res_alloc;
    CFpgaUart _fpgaUart;
    bool _armed;  // under the mutex: see ReceiveTimeout
};
