/*
 * Gives access to the FPGA's registers through one device link and turns its interrupt status bits
 * into semaphore posts. Each register access runs under m_lock. The mask, events and counts are
 * guarded by m_intLock, which is taken first, since the interrupt methods call Read and Write
 * while holding it. The interrupt thread alternates WaitForEvent, which sets the pace, with
 * ServiceInterrupts, which reads the status and posts. Init must come before the interrupt
 * methods, as it creates their lock.
 */
#include "platform_linux/fpga_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/base/immortal.h"
#include "common/base/sc_assert.h"
#include "platform_linux/card_root.h"

namespace {

const unsigned kThreadStack = 32768;
const int kIrqWaitMs = 10;          // the status pass runs at least this often
const unsigned kPollMs = 1;         // without the interrupt file
const int kIrqRetryMs = 1000;       // a lost interrupt file is looked for again

}  // namespace

CFpgaIO* CFpgaIO::Instance()
{
    // Built on first use and never destroyed: the interrupt thread runs for
    // the life of the process.
    static CImmortal<CFpgaIO> s_instance;
    return &s_instance.Get();
}

CFpgaIO::CFpgaIO()
    : m_fd(-1), m_bInitd(false), m_lockStore(), m_lock(nullptr), m_intLockStore(), m_intLock(nullptr),
      m_globalInterruptMask(0), m_intEvents{}, m_intCount{}, m_irqFd(-1), m_thread(), m_link{-1, 0}, m_irqPath{},
      m_wakeStore(), m_wake(nullptr), m_irqRetryAt(0), m_transfers(0), m_passes(0), m_irqLosses(0), m_irqReopens(0)
{
}

bool CFpgaIO::Init()
{
    return Init(true);
}

bool CFpgaIO::Init(bool startThread)
{
    if (m_bInitd)
        return true;
    m_lock = CPlatformServices::MutexAllocate(&m_lockStore);
    m_fd = OpenDevice();
    // Not fatal: Init still returns true, Read and Write then return false, and the interrupt
    // thread counts itself idle.
    if (m_fd < 0) {
        printf("ERROR: Could not open FPGA!\n");
        fflush(stdout);
    }
    InitInterrupts(startThread);
    // Set before the thread starts, with all locks and tables ready for it.
    m_bInitd = true;
    if (startThread)
        CPlatformServices::ThreadStart(&m_thread, ThreadEntry, this, kThreadStack, "FPGA_IRQ");
    return true;
}

int CFpgaIO::OpenDevice()
{
    char path[1024];
    if (!CardPath(CARD_FPGA_REG_DEV, path, sizeof path) || fpga_reg_link_open(&m_link, path, O_RDWR) != 0)
        return -1;
    return m_link.fd;
}

bool CFpgaIO::Transfer(spi_xfer_16* pXfer)
{
    return fpga_reg_link_xfer(&m_link, SPI_XFER_16_REQ, pXfer) == 0;
}

// Runs with m_lock held by the caller. The word at pData goes out and is replaced by the one that
// comes back; after a failure it is unchanged.
bool CFpgaIO::Xfer(unsigned short addrWord, unsigned short* pData)
{
    spi_xfer_16 x;
    memset(&x, 0, sizeof x);
    x.addr = addrWord;
    x.data.size = 1;
    x.data.u.data = *pData;
    // Counts attempts, failed ones included.
    ++m_transfers;
    if (!Transfer(&x))
        return false;
    *pData = x.data.u.data;
    return true;
}

bool CFpgaIO::Write(unsigned short addr, unsigned short val)
{
    if (m_fd < 0)
        return false;
    CPlatformServices::MutexLock(m_lock);
    bool ok = Xfer(SPI_XFER_ADDR_WORD(addr, 1, 0), &val);
    CPlatformServices::MutexUnlock(m_lock);
    return ok;
}

bool CFpgaIO::Write(unsigned short addr, unsigned char* pVal, int length)
{
    if (m_fd < 0)
        return false;
    bool ok = true;
    CPlatformServices::MutexLock(m_lock);
    // Each byte travels as a word of its own to the same address, 0xAB as 0x00AB. The lock spans
    // the whole block, so no other access falls between its bytes. A failure stops the loop with
    // the earlier bytes already written; a length of 0 succeeds.
    for (int i = 0; i < length && ok; ++i) {
        unsigned short word = pVal[i];
        ok = Xfer(SPI_XFER_ADDR_WORD(addr, 0, 0), &word);
    }
    CPlatformServices::MutexUnlock(m_lock);
    return ok;
}

bool CFpgaIO::Read(unsigned short addr, unsigned short* pVal)
{
    *pVal = 0;
    if (m_fd < 0)
        return false;
    unsigned short word = 0;
    CPlatformServices::MutexLock(m_lock);
    bool ok = Xfer(SPI_XFER_ADDR_WORD(addr, 1, 1), &word);
    CPlatformServices::MutexUnlock(m_lock);
    *pVal = ok ? word : 0;
    return ok;
}

void CFpgaIO::InitInterrupts(bool withFile)
{
    m_intLock = CPlatformServices::MutexAllocate(&m_intLockStore);
    m_wake = CPlatformServices::SemaphoreAllocate(&m_wakeStore, 0);
    // Write takes m_lock inside this lock; the same order must hold wherever both are used.
    CPlatformServices::MutexLock(m_intLock);
    char name[64];
    snprintf(name, sizeof name, "/proc/gpio_irq/%d", FPGA_GPIO_IRQ);
    // Without the file m_irqPath stays empty, which also stops WaitForEvent from looking for it
    // later.
    if (withFile && CardPath(name, m_irqPath, sizeof m_irqPath))
        OpenIrqFile();
    // Matches the register to the empty mask, so nothing enabled earlier stays on without an event
    // to post.
    Write(FPGA_REG_INT_ENABLE, 0);
    m_globalInterruptMask = 0;
    for (int i = 0; i < FPGA_INTERRUPTS; ++i) {
        m_intEvents[i] = nullptr;
        m_intCount[i] = 0;
    }
    CPlatformServices::MutexUnlock(m_intLock);
}

bool CFpgaIO::EnableInterrupt(int id, PlatformSemaphoreHandle irqEvent)
{
    FATAL_ASSERT(id < 16);
    FATAL_ASSERT(m_intLock != nullptr);
    CPlatformServices::MutexLock(m_intLock);
    // Adds one bit and keeps the others: id 3 turns 0x0001 into 0x0009. Mask, event and register
    // change under one lock, so a pass sees all of them or none.
    m_globalInterruptMask = static_cast<uint16_t>(m_globalInterruptMask | (1u << id));
    m_intEvents[id] = irqEvent;
    m_intCount[id] = 0;
    Write(FPGA_REG_INT_ENABLE, m_globalInterruptMask);
    // A bit left pending from before would post a stale event.
    Write(FPGA_REG_INT_STATUS, static_cast<unsigned short>(1u << id));
    CPlatformServices::MutexUnlock(m_intLock);
    // The thread may be parked with nothing enabled. If it is not, the post merely costs an extra
    // pass later.
    CPlatformServices::SemaphorePost(m_wake);
    return true;
}

bool CFpgaIO::AckInterrupt(int id)
{
    FATAL_ASSERT(id < 16);
    FATAL_ASSERT(m_intLock != nullptr);
    CPlatformServices::MutexLock(m_intLock);
    // Writes just this interrupt's bit, and only while it is enabled. ServiceInterrupts does not
    // write the status register, so acknowledging is left to the code that handles the event.
    if (m_globalInterruptMask & (1u << id))
        Write(FPGA_REG_INT_STATUS, static_cast<unsigned short>(1u << id));
    CPlatformServices::MutexUnlock(m_intLock);
    return true;
}

bool CFpgaIO::DisableInterrupt(int id)
{
    FATAL_ASSERT(id < 16);
    FATAL_ASSERT(m_intLock != nullptr);
    // A pass holds this lock while it posts, so once this method returns the old semaphore is no
    // longer posted to.
    CPlatformServices::MutexLock(m_intLock);
    // Id 3 turns 0x0009 into 0x0001. The count stays readable until the interrupt is enabled
    // again.
    m_globalInterruptMask = static_cast<uint16_t>(m_globalInterruptMask & ~(1u << id));
    m_intEvents[id] = nullptr;
    Write(FPGA_REG_INT_ENABLE, m_globalInterruptMask);
    CPlatformServices::MutexUnlock(m_intLock);
    return true;
}

unsigned CFpgaIO::InterruptCount(int id)
{
    FATAL_ASSERT(id < 16);
    CPlatformServices::MutexLock(m_intLock);
    // The number of posts made since the interrupt was last enabled.
    unsigned n = m_intCount[id];
    CPlatformServices::MutexUnlock(m_intLock);
    return n;
}

void CFpgaIO::ServiceInterrupts()
{
    CPlatformServices::MutexLock(m_intLock);
    ++m_passes;
    unsigned short status = 0;
    Read(FPGA_REG_INT_STATUS, &status);
    if (status != 0) {
        // Bits that are not enabled are dropped: status 0x000A with mask 0x0008 leaves 0x0008, so
        // only interrupt 3 is posted.
        status &= m_globalInterruptMask;
        for (int n = 0; n < FPGA_INTERRUPTS; ++n) {
            if (!(status & (1u << n)))
                continue;
            // An interrupt can be enabled with a null event; it is then reported instead of
            // posted.
            if (m_intEvents[n] != nullptr) {
                ++m_intCount[n];
                CPlatformServices::SemaphorePost(m_intEvents[n]);
            } else {
                printf("Unhandle IRQ: %d\n", n);
                fflush(stdout);
            }
        }
    }
    CPlatformServices::MutexUnlock(m_intLock);
}

// Opened without blocking: a FIFO without a writer (no FPGA stand-in) would
// otherwise hold the open for ever. Such a FIFO reads as its end at once and
// counts as not there.
bool CFpgaIO::OpenIrqFile()
{
    int fd = open(m_irqPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4];
    // Only 0 means the end. An error such as EAGAIN, from a writer with nothing to say yet, keeps
    // the file open. Bytes taken here lose no interrupt, because every pass reads the status
    // register itself.
    if (read(fd, buf, sizeof buf) == 0) {
        close(fd);
        return false;
    }
    m_irqFd = fd;
    return true;
}

void CFpgaIO::CloseIrqFile()
{
    close(m_irqFd);
    m_irqFd = -1;
}

void CFpgaIO::WaitForEvent()
{
    // Held only for the test, since EnableInterrupt needs it. If an interrupt is enabled between
    // the unlock and the pend, its post is waiting on m_wake and the pend returns at once.
    CPlatformServices::MutexLock(m_intLock);
    const bool idle = m_fd < 0 || m_globalInterruptMask == 0;
    CPlatformServices::MutexUnlock(m_intLock);
    // Nothing enabled can become pending: no pass until an interrupt is enabled.
    if (idle) {
        CPlatformServices::SemaphorePend(m_wake);
        return;
    }
    if (m_irqFd >= 0) {
        struct pollfd pfd = {m_irqFd, POLLIN, 0};
        // A timeout returns too, and the caller makes its pass regardless, so an interrupt the
        // file did not signal is still found.
        if (poll(&pfd, 1, kIrqWaitMs) <= 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buf[4];
        // Only drains the file; the bytes are not looked at, as the status register says what is
        // pending.
        ssize_t n = read(m_irqFd, buf, sizeof buf);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
            return;
        // Its end: the FPGA's side has gone. Poll until it is back.
        CloseIrqFile();
        ++m_irqLosses;
        // Lost at 5000 ms, the file is tried again from 6000 ms on, with passes paced by kPollMs
        // in between.
        m_irqRetryAt = CPlatformServices::GetTimeNow() + kIrqRetryMs;
        return;
    }
    CPlatformServices::ThreadSleepMs(kPollMs);
    // A negative difference means the retry time is still ahead.
    if (m_irqPath[0] == '\0' ||
        CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), m_irqRetryAt) < 0)
        return;
    if (OpenIrqFile())
        ++m_irqReopens;
    else
        m_irqRetryAt = CPlatformServices::GetTimeNow() + kIrqRetryMs;
}

void CFpgaIO::ThreadEntry(void* arg)
{
    static_cast<CFpgaIO*>(arg)->InterruptThread();
}

void CFpgaIO::InterruptThread()
{
    for (;;) {
        WaitForEvent();
        ServiceInterrupts();
    }
}
