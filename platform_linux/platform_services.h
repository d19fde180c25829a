// Operating-system services of the controller. No other code calls the
// operating system for threads, locks, semaphores, time, sleeping, rebooting
// or logging in.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

typedef pthread_mutex_t PlatformMutexType;
typedef pthread_mutex_t* PlatformMutexHandle;
typedef sem_t PlatformSemaphoreType;
typedef sem_t* PlatformSemaphoreHandle;
typedef pthread_t PlatformThreadType;
typedef pthread_t* PlatformThreadHandle;
typedef uint32_t PlatformTime;

const int product_major = 1;
const int product_minor = 0;
const int product_build = 88;

class CPlatformServices {
public:
    static void Init();

    // Program arguments, kept so that a restart in place can exec them again,
    // and whether the real reboot command may run (only on the card itself).
    static void SetProgramArgs(int argc, char** argv);
    static void SetAllowReboot(bool allow);

    static PlatformMutexHandle MutexAllocate(PlatformMutexType* pMutex);
    static void MutexLock(PlatformMutexHandle h);
    // Takes the mutex only if nobody holds it; never waits.
    static bool MutexTryLock(PlatformMutexHandle h);
    static void MutexUnlock(PlatformMutexHandle h);
    static void MutexDeallocate(PlatformMutexHandle h);

    static PlatformSemaphoreHandle SemaphoreAllocate(PlatformSemaphoreType* pSem, int unused);
    static void SemaphorePost(PlatformSemaphoreHandle h);
    static void SemaphorePend(PlatformSemaphoreHandle h);
    static bool SemaphorePend(PlatformSemaphoreHandle h, int timeoutMs);
    // Takes the lowest-indexed semaphore that is posted, waiting at most
    // about timeoutMs / 10 ms (the passes of a 1 ms poll it replaces); a
    // limit of -1 (timeoutMs -10..-19) waits for ever. Sleeps until one of
    // its own semaphores is posted. Returns the index taken or -1.
    static int SemaphorePend(PlatformSemaphoreHandle h[], int count, int timeoutMs);
    static void SemaphoreDeallocate(PlatformSemaphoreHandle h);
    // Passes made by the calling thread's last multi-semaphore wait.
    static int LastMultiPendPasses();

    // Creates a thread running func(arg); a thread that cannot be created is
    // a fatal assertion. stack_size is accepted and not used; pName names
    // the thread for ps and top.
    static PlatformThreadHandle ThreadStart(PlatformThreadHandle thread, void (*func)(void*), void* arg,
                                            unsigned stack_size, const char* pName);
    static void ThreadSleepMs(unsigned ms);
    static void ThreadSleepUs(unsigned us);

    static void SetCardMaster(bool master);
    static bool IsCardMaster();
    static bool RequestTakeControl();
    static bool RequestReleaseControl();

    static int GetVebusAddress();
    static void SetVebusAddress(int address);
    static void ReReadVebusAddress();

    // On the card (root "/" and reboot allowed) runs the shutdown command;
    // anywhere else the process restarts itself in place.
    static void Reboot();

    static PlatformTime GetTimeNow();
    static int32_t GetDifferenceMs(PlatformTime now, PlatformTime ref);
    static PlatformTime GetRemainingTime(PlatformTime now, PlatformTime futureTime);

    static void GetSystemVersion(char* pStr, int maxlen);
    static void GetSystemVersion(int* pMajor, int* pMinor, int* pBuild);
    static void GetSystemVersion(int* pMajor, int* pMinor, char* bLabel);

    static bool AuthenticateUser(const char* pUserName, const char* pPasswd);

    static int ClockGetTime(timespec* pTime);
    static void TimespecAdd(timespec* time, const timespec* add);

    // Test builds: makes the Nth ThreadStart from now (1 = the next) fail as
    // if the system refused it; 0 turns it off.
    static void InjectThreadStartFailure(int nth);
    // The same for SemaphoreAllocate.
    static void InjectSemaphoreFailure(int nth);
    // Sleeps until the clock reaches deadline (not at all if it has).
    static void SleepUntil(PlatformTime deadline);

    // Test builds: GetTimeNow reads a clock that only the test moves,
    // starting at start (the wrap of the 32-bit millisecond count is near
    // the default start; called again, it sets the clock), until
    // UseSystemClock. Every wait with a limit (SemaphorePend, both forms,
    // SleepUntil and so CPlatformTimer) then ends when the test has moved
    // the clock past its deadline, or at a post; each move wakes them to
    // look. A limit counts from the waiting thread's last GetTimeNow since
    // its previous wait (from which it was worked out), else from now.
    // ThreadSleepMs stays on the system's clock.
    static const PlatformTime kTestClockStart = 0xFFFFFFF0u;
    static void UseTestClock(PlatformTime start = kTestClockStart);
    static void AdvanceTestClock(uint32_t ms);
    static void UseSystemClock();
    static bool TestClockInUse();
    // Threads asleep on the test clock since the last move or post woke
    // them all to look: a rig that knows how many threads it drives sees
    // when all have dealt with a move.
    static int TestClockSleepers();

private:
    static std::atomic<bool> s_cardMaster;
    static std::atomic<int> s_vebusAddress;
};

// One-shot timer on a thread of its own. SetTimer(ms) begins a timing;
// OnSystemTimer() runs on the timer thread when it expires; StopTimer() ends
// one timing (the current one, or the next if none runs). A timing begun
// under the test clock runs on it.
class CPlatformTimer {
public:
    CPlatformTimer();
    virtual ~CPlatformTimer() {}

    void InitResources();
    void Init();
    bool SetTimer(int time);
    int StopTimer();
    virtual void OnSystemTimer() {}

    bool IsRunning() const { return m_running; }

private:
    static void ThreadEntry(void* arg);
    void ThreadMain();

    bool m_initialised;
    PlatformTime m_startTime;
    bool m_running;
    int m_waitTime;
    PlatformMutexType m_mutex;
    PlatformMutexHandle m_pMutex;
    PlatformThreadType m_thread;
    bool m_threadRunning;
    PlatformSemaphoreType m_startSem;
    PlatformSemaphoreHandle m_pStartSem;
    PlatformSemaphoreType m_waitSem;
    PlatformSemaphoreHandle m_pWaitSem;
};

// Auto-reset event with cancellation.
class CBinarySem {
public:
    CBinarySem();
    void InitResources();
    bool Wait();   // false when the wake-up came from Cancel()
    void Cancel();
    void Pulse();
    void Reset();

private:
    PlatformSemaphoreType m_event;
    PlatformSemaphoreHandle m_pEvent;
    PlatformMutexType m_mutex;
    PlatformMutexHandle m_pMutex;
    bool Signalled;
    bool Cancelled;
    bool Init;
};

enum ePlatformLED {
    LED_PROC_HAPPY = 0,
    LED_MAJOR_ERROR = 1,
    LED_GENERAL_ERROR = 2,
    LED_XPT_SET = 3,
    LED_VEBUS_ERROR = 4,
    LED_SERIAL_TX = 5,
    LED_SERIAL_RX = 6,
    LED_DEBUG1 = 7,
    LED_DEBUG2 = 8,
    LED_MAX = 9,
};

// LEDs and buzzer: this card has none, so every operation does nothing.
class CPlatformIndicator {
public:
    static void Init() {}
    static void SetLED(ePlatformLED, int) {}
    static void ClearLED(ePlatformLED) {}
    static void ToggleLED(ePlatformLED) {}
    static void SetBuzzer(bool, int) {}
    static void Service() {}
};

// Non-volatile word store: 16-bit words 0..0x3FFFF. Backed by a mapped file
// under the card root (CARD_NV_STORE), so a write is one memory write and the
// contents survive a restart; without the file, reads give 0 and writes are
// lost. An offset past the end is a fatal assertion.
const unsigned SRAM_WORDS = 0x40000;
void platform_sramWrite(unsigned offset, unsigned short val);
unsigned short platform_sramRead(unsigned offset);
// Maps the store file (creating it, or emptying one of the wrong size).
// Returns false, leaving the stub behaviour, where the file cannot be had.
bool platform_sramOpen(const char* path);
void platform_sramClose();
bool platform_sramIsBacked();
