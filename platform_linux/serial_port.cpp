/*
 * Runs a serial line on an FPGA UART, sending and taking bytes under the port's mutex. A receive
 * first takes what is waiting; only if that is nothing does it wait on the UART's event, with the
 * mutex released, and then take again. The _armed flag carries over from one receive to the next:
 * set, it lets the next go straight to the wait. InitResources has to come before Init.
 */
#include "platform_linux/serial_port.h"

#include "common/base/sc_assert.h"

CSerialPort::CSerialPort()
    : _initd(false), _portInterfaceType(PORT_TYPE_NONE), _portInterfaceId(0), _uart(0), _mutexStore(),
      _mutex(nullptr), _res_alloc(false), _fpgaUart(), _armed(false)
{
}

void CSerialPort::InitSerialPorts()
{
    CFpgaIO::Instance()->Init();
    CFpgaUart::InitialiseUart(CFpgaIO::Instance());
}

int CSerialPort::GetHwPort(ePortInterface intface)
{
    switch (intface) {
    case PORT_COM1: return FPGA_UART_SERIAL1;
    case PORT_COM2: return FPGA_UART_SERIAL2;
    case PORT_VEBUS1: return FPGA_UART_VEBUS1;
    default: return -1;
    }
}

void CSerialPort::InitResources()
{
    if (_res_alloc)
        return;
    _mutex = CPlatformServices::MutexAllocate(&_mutexStore);
    _res_alloc = true;
}

bool CSerialPort::Init(ePortInterface intface, int baud, int bits, char parity, bool rs422)
{
    return Init(CFpgaIO::Instance(), intface, baud, bits, parity, rs422);
}

bool CSerialPort::Init(CFpgaIO* pFpga, ePortInterface intface, int baud, int bits, char parity, bool rs422)
{
    FATAL_ASSERT(_res_alloc);
    _uart = GetHwPort(intface);
    _initd = false;
    if (_uart < 0)
        return false;
    CPlatformServices::MutexLock(_mutex);
    if (intface >= PORT_COM1 && intface <= PORT_COM10) {
        _portInterfaceType = PORT_TYPE_SERIAL;
        // The number counts from 0 within the kind: PORT_COM1 and PORT_VEBUS1 both get 0 and are
        // told apart by the type.
        _portInterfaceId = intface - PORT_COM1;
    } else {
        _portInterfaceType = PORT_TYPE_VEBUS;
        _portInterfaceId = intface - PORT_VEBUS1;
    }
    _fpgaUart.Init(pFpga, static_cast<eFpgaUarts>(_uart), baud, bits, parity, rs422);
    // Not armed, so the first receive reads the UART's status at once instead of going straight to
    // the wait.
    _armed = false;
    _initd = true;
    CPlatformServices::MutexUnlock(_mutex);
    return true;
}

void CSerialPort::Shutdown()
{
    if (!_res_alloc)
        return;
    CPlatformServices::MutexLock(_mutex);
    if (_initd) {
        _fpgaUart.Shutdown();
        _initd = false;
        _uart = 0;
        _portInterfaceId = 0;
    }
    CPlatformServices::MutexUnlock(_mutex);
}

bool CSerialPort::Send(unsigned char* pData, int length)
{
    if (!_res_alloc)
        return false;
    CPlatformServices::MutexLock(_mutex);
    // Shutdown takes the same mutex, so the UART is not closed halfway through a message.
    bool ok = _initd && _fpgaUart.Send(pData, length);
    CPlatformServices::MutexUnlock(_mutex);
    return ok;
}

int CSerialPort::TakeWaiting(unsigned char* pBuffer, int max_len, bool* pAcked)
{
    // With 3 bytes waiting and room for 10, three are read, the acknowledge follows and a second
    // look finds none: 3 is returned, armed. With room for 2, the loop ends unarmed and the next
    // receive takes the third without waiting.
    int n = 0;
    _armed = false;
    while (n < max_len) {
        if (!_fpgaUart.DataWaiting()) {
            if (*pAcked) {
                _armed = true;
                break;
            }
            // The status read after the acknowledge ends the batch.
            _fpgaUart.AckReceive();
            *pAcked = true;
            continue;
        }
        // A byte read after the acknowledge may have raised it again.
        pBuffer[n++] = _fpgaUart.ReadData();
        *pAcked = false;
    }
    return n;
}

int CSerialPort::ReceiveTimeout(unsigned char* pBuffer, int max_len, int timeout)
{
    if (!_initd || pBuffer == nullptr || max_len < 1)
        return 0;
    CPlatformServices::MutexLock(_mutex);
    // Armed, the interrupt stands acknowledged with nothing waiting at the
    // status read after it: a byte since has posted the event.
    bool acked = false;
    // _initd is tested again with the mutex held, since a Shutdown may have come in between.
    int n = _initd && !_armed ? TakeWaiting(pBuffer, max_len, &acked) : 0;
    if (_initd && n == 0) {
        PlatformSemaphoreHandle event = _fpgaUart.GetEventHandle();
        CPlatformServices::MutexUnlock(_mutex);
        bool woken = CPlatformServices::SemaphorePend(event, timeout);
        CPlatformServices::MutexLock(_mutex);
        // The byte that posted it raised the interrupt after the last
        // acknowledge: the batch from here acknowledges again.
        acked = false;
        // Any post ends the wait, also one from Wake, so 0 can come back before the time-out. The
        // port may have been shut during the wait, hence the new look at _initd.
        if (_initd && woken)
            n += TakeWaiting(pBuffer + n, max_len - n, &acked);
    }
    CPlatformServices::MutexUnlock(_mutex);
    return n;
}

void CSerialPort::Wake()
{
    if (_res_alloc)
        CPlatformServices::SemaphorePost(_fpgaUart.GetEventHandle());
}

void CSerialPort::ResetReceive()
{
    if (!_res_alloc)
        return;
    CPlatformServices::MutexLock(_mutex);
    if (_initd)
        _fpgaUart.ResetReceive();
    CPlatformServices::MutexUnlock(_mutex);
}
