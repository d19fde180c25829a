// The FPGA behind "/dev/fpga-reg": single 16-bit register transfers, and the
// interrupt thread that turns its interrupt status bits into semaphore posts.
//
// Register map used here (UART registers are in fpga_uart.h):
//   0x100A  UART enable and mode (written from a shadow, never read)
//   0x1230  interrupt status; a 1 written to bit n acknowledges interrupt n
//   0x1231  interrupt enable mask
//   0x1232  written 0 after every UART set-up
//
// Owned by: the process (Instance()); never destroyed. Tests may build their
//           own with a scripted register device (override Transfer).
// Threads:  any thread reads and writes registers; the interrupt thread
//           posts the listeners' semaphores.
// Locking:  m_intLock (interrupt mask, listeners, counters) is taken before
//           m_lock, which is held for single register transfers only.
#pragma once

#include <stdint.h>

#include <atomic>

#include "drivers/fpga_spi/fpga_reg_link.h"
#include "platform_linux/platform_services.h"

const unsigned short FPGA_REG_UART_ENABLE = 0x100A;
const unsigned short FPGA_REG_INT_STATUS = 0x1230;
const unsigned short FPGA_REG_INT_ENABLE = 0x1231;
const unsigned short FPGA_REG_SETUP_DONE = 0x1232;
const int FPGA_GPIO_IRQ = 45;
const int FPGA_INTERRUPTS = 16;

class CFpgaIO {
public:
    static CFpgaIO* Instance();
    CFpgaIO();              // only Instance() and tests build one
    virtual ~CFpgaIO() {}

    // Once (later calls return true at once): opens the device (printing
    // "ERROR: Could not open FPGA!" when it cannot), sets the interrupts up
    // and starts the interrupt thread.
    bool Init();
    bool IsOpen() const { return m_fd >= 0; }

    // False when the device is not open or the transfer failed; a failed
    // read gives 0.
    bool Write(unsigned short addr, unsigned short val);
    // One transfer per byte to the same register (FIFO loading); stops at
    // the first failed transfer.
    bool Write(unsigned short addr, unsigned char* pVal, int length);
    bool Read(unsigned short addr, unsigned short* pVal);

    bool EnableInterrupt(int id, PlatformSemaphoreHandle irqEvent);
    bool AckInterrupt(int id);
    bool DisableInterrupt(int id);

    // One pass of the interrupt thread over the status register.
    void ServiceInterrupts();
    unsigned InterruptCount(int id);
    // Register transfers made so far (every read and write, FIFO bytes each).
    unsigned long Transfers() const { return m_transfers; }
    // Passes of the interrupt thread, and how often it lost and regained the
    // interrupt file.
    unsigned long Passes() const { return m_passes; }
    unsigned IrqFileLosses() const { return m_irqLosses; }
    unsigned IrqFileReopens() const { return m_irqReopens; }

protected:
    // Opens the register device: a descriptor, or -1 when there is none.
    virtual int OpenDevice();
    // One transfer request; false when it failed.
    virtual bool Transfer(spi_xfer_16* pXfer);
    // Init without the interrupt thread and the interrupt file, for a test
    // that makes the thread's passes itself.
    bool Init(bool startThread);

private:
    static void ThreadEntry(void* arg);
    void InterruptThread();
    void InitInterrupts(bool withFile);
    void WaitForEvent();
    bool OpenIrqFile();
    void CloseIrqFile();
    bool Xfer(unsigned short addrWord, unsigned short* pData);

    int m_fd;
    bool m_bInitd;
    PlatformMutexType m_lockStore;
    PlatformMutexHandle m_lock;
    PlatformMutexType m_intLockStore;
    PlatformMutexHandle m_intLock;
    uint16_t m_globalInterruptMask;
    PlatformSemaphoreHandle m_intEvents[FPGA_INTERRUPTS];
    unsigned m_intCount[FPGA_INTERRUPTS];
    int m_irqFd;
    PlatformThreadType m_thread;

    fpga_reg_link m_link;
    char m_irqPath[1024];
    // Posted when the mask gains a bit, so that an idle thread (nothing
    // enabled, or no device) need not pass at all.
    PlatformSemaphoreType m_wakeStore;
    PlatformSemaphoreHandle m_wake;
    PlatformTime m_irqRetryAt;
    std::atomic<unsigned long> m_transfers;
    std::atomic<unsigned long> m_passes;
    std::atomic<unsigned> m_irqLosses;
    std::atomic<unsigned> m_irqReopens;
};
