#include "platform_linux/platform_services.h"

#include <crypt.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/base/sc_assert.h"
#include "platform_linux/card_root.h"

std::atomic<bool> CPlatformServices::s_cardMaster{false};
std::atomic<int> CPlatformServices::s_vebusAddress{0};

namespace {

int s_argc = 0;
char** s_argv = nullptr;
bool s_allowReboot = false;
std::atomic<int> s_threadFailCountdown{0};
std::atomic<int> s_semaphoreFailCountdown{0};

// True when an injected failure countdown reaches this call.
bool InjectedFailure(std::atomic<int>* pCountdown)
{
    return pCountdown->load() != 0 && pCountdown->fetch_sub(1) == 1;
}

// A new thread copies its entry point out of one of these records and frees
// it, so only starts in flight need a record and nothing is allocated.
struct SThreadStart {
    void (*func)(void*);
    void* arg;
    bool inUse;
};
const int kThreadStartSlots = 64;
SThreadStart s_threadStarts[kThreadStartSlots];
pthread_mutex_t s_threadStartMutex = PTHREAD_MUTEX_INITIALIZER;

void* ThreadTrampoline(void* p)
{
    SThreadStart* rec = static_cast<SThreadStart*>(p);
    pthread_mutex_lock(&s_threadStartMutex);
    void (*func)(void*) = rec->func;
    void* arg = rec->arg;
    rec->inUse = false;
    pthread_mutex_unlock(&s_threadStartMutex);
    func(arg);
    return nullptr;
}

bool TakeSemaphoreNow(sem_t* s)
{
    for (;;) {
        if (sem_trywait(s) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The test clock. Its waiters sleep on one condition variable: a move of
// the clock, a switch back to the system's clock and any post while one of
// them waits wake them all to look again, so nobody polls.
std::atomic<bool> s_testClockOn{false};
std::atomic<PlatformTime> s_testClock{0};
pthread_mutex_t s_clockMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_clockCond = PTHREAD_COND_INITIALIZER;
std::atomic<int> s_clockWaiters{0};  // threads inside a wait on the test clock
int s_clockSleepers = 0;             // asleep since they were last woken (under s_clockMutex)
unsigned s_clockWakes = 0;           // under s_clockMutex

// What the test clock said when this thread last read it, since its last
// wait. A limit counts from there: the thread worked it out from that
// reading, and on the card no time passes between the two, while the test
// may move the clock in between.
thread_local bool t_clockRead = false;
thread_local PlatformTime t_clockSeen = 0;

PlatformTime WaitBase()
{
    return t_clockRead ? t_clockSeen : s_testClock.load();
}

enum eClockWait { CLOCK_TAKEN, CLOCK_DUE, CLOCK_OFF };

// Waits on the test clock until take() succeeds or the clock reaches
// deadline. CLOCK_OFF: the system's clock came back with *pLeftMs of the
// wait to go.
template <class Take>
eClockWait WaitOnTestClock(Take take, PlatformTime deadline, int32_t* pLeftMs)
{
    pthread_mutex_lock(&s_clockMutex);
    s_clockWaiters.fetch_add(1);
    // Pairs with the poster's post-then-look: either take() sees its post
    // or the poster sees this waiter and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    eClockWait result;
    for (;;) {
        if (take()) {
            result = CLOCK_TAKEN;
            break;
        }
        const int32_t left = CPlatformServices::GetDifferenceMs(deadline, s_testClock.load());
        if (!s_testClockOn.load()) {
            *pLeftMs = left;
            result = CLOCK_OFF;
            break;
        }
        if (left <= 0) {
            result = CLOCK_DUE;
            break;
        }
        const unsigned wakes = s_clockWakes;
        ++s_clockSleepers;
        pthread_cond_wait(&s_clockCond, &s_clockMutex);
        if (wakes == s_clockWakes)
            --s_clockSleepers;  // a spurious wake-up
    }
    s_clockWaiters.fetch_sub(1);
    pthread_mutex_unlock(&s_clockMutex);
    t_clockRead = false;
    return result;
}

// s_clockMutex held: every waiter looks again.
void WakeClockWaiters()
{
    ++s_clockWakes;
    s_clockSleepers = 0;
    pthread_cond_broadcast(&s_clockCond);
}

}  // namespace

// ------------------------------------------------------------------ basics

void CPlatformServices::Init()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);

    char path[CARD_PATH_MAX];
    if (CardPath(CARD_NV_STORE, path, sizeof path))
        platform_sramOpen(path);
}

void CPlatformServices::SetProgramArgs(int argc, char** argv)
{
    s_argc = argc;
    s_argv = argv;
}

void CPlatformServices::SetAllowReboot(bool allow)
{
    s_allowReboot = allow;
}

PlatformMutexHandle CPlatformServices::MutexAllocate(PlatformMutexType* pMutex)
{
    pthread_mutex_init(pMutex, nullptr);
    return pMutex;
}

void CPlatformServices::MutexLock(PlatformMutexHandle h)
{
    pthread_mutex_lock(h);
}

bool CPlatformServices::MutexTryLock(PlatformMutexHandle h)
{
    return pthread_mutex_trylock(h) == 0;
}

void CPlatformServices::MutexUnlock(PlatformMutexHandle h)
{
    pthread_mutex_unlock(h);
}

void CPlatformServices::MutexDeallocate(PlatformMutexHandle) {}

// Semaphores are only made at start-up: one that cannot be had is fatal.
PlatformSemaphoreHandle CPlatformServices::SemaphoreAllocate(PlatformSemaphoreType* pSem, int)
{
    const int initialised = InjectedFailure(&s_semaphoreFailCountdown) ? -1 : sem_init(pSem, 0, 0);
    FATAL_ASSERT(initialised == 0);
    return pSem;
}

void CPlatformServices::InjectSemaphoreFailure(int nth)
{
    s_semaphoreFailCountdown = nth;
}

void CPlatformServices::SemaphorePend(PlatformSemaphoreHandle sem)
{
    FATAL_ASSERT(sem != 0);
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

bool CPlatformServices::SemaphorePend(PlatformSemaphoreHandle sem, int timeoutMs)
{
    FATAL_ASSERT(sem != 0);
    if (timeoutMs > 0 && s_testClockOn.load()) {
        int32_t left = 0;
        const eClockWait r = WaitOnTestClock([sem] { return TakeSemaphoreNow(sem); },
                                             WaitBase() + static_cast<PlatformTime>(timeoutMs), &left);
        if (r != CLOCK_OFF)
            return r == CLOCK_TAKEN;
        timeoutMs = left;
    }
    if (timeoutMs <= 0)
        return TakeSemaphoreNow(sem);
    timespec deadline;
    ClockGetTime(&deadline);
    timespec add;
    add.tv_sec = timeoutMs / 1000;
    add.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    TimespecAdd(&deadline, &add);
    for (;;) {
        if (sem_timedwait(sem, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

namespace {
thread_local int t_lastMultiPendPasses = 0;

// Multi-semaphore waiters sleep on one condition variable and list the
// semaphores they sleep on; a post of a listed one wakes them all to look
// again, so nobody polls, and a post of any other semaphore costs a look at
// the list only.
pthread_mutex_t s_multiMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_multiCond = PTHREAD_COND_INITIALIZER;
std::atomic<int> s_multiWaiters{0};
const int kWatchSlots = 32;
std::atomic<sem_t*> s_watched[kWatchSlots];  // null: free; written under s_multiMutex
std::atomic<int> s_watchedEnd{0};            // slots at and past it are free
std::atomic<int> s_watchingAll{0};           // waiters that found no free slot: every post wakes them

// s_multiMutex held. Lists h in free slots (their indices in slots); false,
// with nothing listed, when too few are free.
bool Watch(PlatformSemaphoreHandle h[], int count, int* slots)
{
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (h[i] == nullptr)
            continue;
        int free = 0;
        while (free < kWatchSlots && s_watched[free].load() != nullptr)
            ++free;
        if (free == kWatchSlots) {
            while (n > 0)
                s_watched[slots[--n]].store(nullptr);
            return false;
        }
        s_watched[free].store(h[i]);
        slots[n++] = free;
        if (free >= s_watchedEnd.load())
            s_watchedEnd.store(free + 1);
    }
    slots[n] = -1;
    return true;
}

// s_multiMutex held.
void Unwatch(const int* slots)
{
    for (int i = 0; slots[i] >= 0; ++i)
        s_watched[slots[i]].store(nullptr);
    int end = s_watchedEnd.load();
    while (end > 0 && s_watched[end - 1].load() == nullptr)
        --end;
    s_watchedEnd.store(end);
}

bool Watched(sem_t* sem)
{
    if (s_watchingAll.load() > 0)
        return true;
    const int end = s_watchedEnd.load();
    for (int i = 0; i < end; ++i) {
        if (s_watched[i].load() == sem)
            return true;
    }
    return false;
}

// The lowest index whose semaphore could be taken now, or -1.
int TakeLowest(PlatformSemaphoreHandle h[], int count)
{
    for (int index = 0; index < count; ++index) {
        if (h[index] != nullptr && TakeSemaphoreNow(h[index]))
            return index;
    }
    return -1;
}

int ElapsedMs(const timespec& from)
{
    timespec now;
    CPlatformServices::ClockGetTime(&now);
    const long long ms = (now.tv_sec - from.tv_sec) * 1000LL + (now.tv_nsec - from.tv_nsec) / 1000000L;
    return ms < 0 ? 0 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}
}  // namespace

void CPlatformServices::SemaphorePost(PlatformSemaphoreHandle sem)
{
    FATAL_ASSERT(sem != 0);
    sem_post(sem);
    // Pairs with the waiter's list-then-look: either it sees this post or
    // this sees it listed.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s_multiWaiters.load() > 0 && Watched(sem)) {
        pthread_mutex_lock(&s_multiMutex);
        pthread_cond_broadcast(&s_multiCond);
        pthread_mutex_unlock(&s_multiMutex);
    }
    if (s_clockWaiters.load() > 0) {
        pthread_mutex_lock(&s_clockMutex);
        WakeClockWaiters();
        pthread_mutex_unlock(&s_clockMutex);
    }
}

int CPlatformServices::LastMultiPendPasses()
{
    return t_lastMultiPendPasses;
}

// The results of passes over the semaphores one millisecond apart, limit =
// timeoutMs / 10 of them after the first (-1: for ever): the lowest index
// available wins, and the wait gives up after about limit ms. Passes after
// the first are made when something is posted, or at the give-up time; the
// pass count reported is the one the millisecond passes would have made.
int CPlatformServices::SemaphorePend(PlatformSemaphoreHandle h[], int count, int timeoutMs)
{
    int limit = timeoutMs / 10;
    t_lastMultiPendPasses = 1;
    int got = TakeLowest(h, count);
    if (got >= 0 || (limit != -1 && limit <= 0))
        return got;
    if (limit != -1 && s_testClockOn.load()) {
        const PlatformTime from = WaitBase();
        int32_t left = 0;
        const eClockWait r = WaitOnTestClock(
            [&] {
                got = TakeLowest(h, count);
                return got >= 0;
            },
            from + static_cast<PlatformTime>(limit), &left);
        if (r != CLOCK_OFF) {
            const int32_t elapsed = GetDifferenceMs(s_testClock.load(), from);
            t_lastMultiPendPasses = got < 0 ? limit + 1 : 1 + (elapsed < limit ? elapsed : limit);
            return got;
        }
        if (left <= 0)
            return TakeLowest(h, count);
        limit = left;
    }

    timespec start;
    ClockGetTime(&start);
    timespec deadline = start;
    timespec add;
    add.tv_sec = limit / 1000;
    add.tv_nsec = static_cast<long>(limit % 1000) * 1000000L;
    TimespecAdd(&deadline, &add);

    pthread_mutex_lock(&s_multiMutex);
    int slotStore[kWatchSlots + 1];
    int* slots = count <= kWatchSlots ? slotStore : nullptr;
    const bool listed = slots != nullptr && Watch(h, count, slots);
    if (!listed)
        s_watchingAll.fetch_add(1);
    s_multiWaiters.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool timedOut = false;
    for (;;) {
        got = TakeLowest(h, count);
        if (got >= 0 || timedOut)
            break;
        if (limit == -1)
            pthread_cond_wait(&s_multiCond, &s_multiMutex);
        else
            timedOut = pthread_cond_timedwait(&s_multiCond, &s_multiMutex, &deadline) == ETIMEDOUT;
    }
    s_multiWaiters.fetch_sub(1);
    if (listed)
        Unwatch(slots);
    else
        s_watchingAll.fetch_sub(1);
    pthread_mutex_unlock(&s_multiMutex);

    const int elapsed = ElapsedMs(start);
    if (got < 0)
        t_lastMultiPendPasses = limit + 1;
    else
        t_lastMultiPendPasses = 1 + (limit == -1 || elapsed < limit ? elapsed : limit);
    return got;
}

void CPlatformServices::SemaphoreDeallocate(PlatformSemaphoreHandle) {}

void CPlatformServices::InjectThreadStartFailure(int nth)
{
    s_threadFailCountdown = nth;
}

PlatformThreadHandle CPlatformServices::ThreadStart(PlatformThreadHandle thread, void (*func)(void*), void* arg,
                                                    unsigned, const char* pName)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = 16;
    pthread_attr_setschedparam(&attr, &param);

    pthread_mutex_lock(&s_threadStartMutex);
    SThreadStart* rec = nullptr;
    for (auto& slot : s_threadStarts) {
        if (!slot.inUse) {
            rec = &slot;
            break;
        }
    }
    FATAL_ASSERT(rec != nullptr);
    rec->func = func;
    rec->arg = arg;
    rec->inUse = true;
    pthread_mutex_unlock(&s_threadStartMutex);

    int created = EAGAIN;
    if (!InjectedFailure(&s_threadFailCountdown))
        created = pthread_create(thread, &attr, ThreadTrampoline, rec);
    pthread_attr_destroy(&attr);
    FATAL_ASSERT(created == 0);
    pthread_detach(*thread);
    // The name only labels the thread for the system's tools (15 characters).
    if (pName != nullptr) {
        char name[16];
        snprintf(name, sizeof name, "%s", pName);
        pthread_setname_np(*thread, name);
    }
    return thread;
}

namespace {
void SleepFor(time_t seconds, long ns)
{
    timespec t;
    t.tv_sec = seconds;
    t.tv_nsec = ns;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
}  // namespace

void CPlatformServices::ThreadSleepUs(unsigned us)
{
    SleepFor(us / 1000000, static_cast<long>(us % 1000000) * 1000L);
}

void CPlatformServices::ThreadSleepMs(unsigned ms)
{
    SleepFor(ms / 1000, static_cast<long>(ms % 1000) * 1000000L);
}

void CPlatformServices::SetCardMaster(bool master)
{
    s_cardMaster = master;
}

bool CPlatformServices::IsCardMaster()
{
    return s_cardMaster;
}

bool CPlatformServices::RequestTakeControl()
{
    s_cardMaster = true;
    return true;
}

bool CPlatformServices::RequestReleaseControl()
{
    s_cardMaster = false;
    return true;
}

int CPlatformServices::GetVebusAddress()
{
    return s_vebusAddress;
}

void CPlatformServices::SetVebusAddress(int address)
{
    s_vebusAddress = address;
}

void CPlatformServices::ReReadVebusAddress()
{
    char path[CARD_PATH_MAX];
    if (!CardPath(CARD_FRAME_CONFIG, path, sizeof path))
        return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    unsigned char buf[11];
    ssize_t got = 0;
    while (got < 11) {
        ssize_t n = read(fd, buf + got, static_cast<size_t>(11 - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    if (got == 11 && buf[10] <= 63)
        s_vebusAddress = buf[10];
    close(fd);
}

void CPlatformServices::Reboot()
{
    fflush(stdout);
    if (CardRootIsCard() && s_allowReboot) {
        FILE* p = popen("shutdown -r now > /dev/null", "r");
        if (p != nullptr) {
            char buf[128];
            while (fgets(buf, sizeof buf, p) != nullptr) {
            }
            pclose(p);
        }
        return;
    }
    if (s_argv == nullptr) {
        printf("Reboot: no program arguments, cannot restart in place\n\r");
        fflush(stdout);
        return;
    }
    printf("Reboot: restarting in place\n\r");
    fflush(stdout);
    // Everything should be close-on-exec already; close the rest so that the
    // new image can bind the card's ports again.
    DIR* d = opendir("/proc/self/fd");
    if (d != nullptr) {
        int keep = dirfd(d);
        int fds[1024];
        int nfds = 0;
        while (dirent* e = readdir(d)) {
            int fd = atoi(e->d_name);
            if (fd > 2 && fd != keep && nfds < 1024)
                fds[nfds++] = fd;
        }
        closedir(d);
        for (int i = 0; i < nfds; ++i)
            close(fds[i]);
    }
    execv("/proc/self/exe", s_argv);
    printf("Reboot: restart failed: %s\n\r", strerror(errno));
    fflush(stdout);
}

// -------------------------------------------------------------------- time

void CPlatformServices::UseTestClock(PlatformTime start)
{
    pthread_mutex_lock(&s_clockMutex);
    s_testClock = start;
    s_testClockOn = true;
    WakeClockWaiters();
    pthread_mutex_unlock(&s_clockMutex);
}

void CPlatformServices::AdvanceTestClock(uint32_t ms)
{
    pthread_mutex_lock(&s_clockMutex);
    s_testClock += ms;
    WakeClockWaiters();
    pthread_mutex_unlock(&s_clockMutex);
}

void CPlatformServices::UseSystemClock()
{
    pthread_mutex_lock(&s_clockMutex);
    s_testClockOn = false;
    WakeClockWaiters();
    pthread_mutex_unlock(&s_clockMutex);
}

bool CPlatformServices::TestClockInUse()
{
    return s_testClockOn.load();
}

int CPlatformServices::TestClockSleepers()
{
    pthread_mutex_lock(&s_clockMutex);
    const int n = s_clockSleepers;
    pthread_mutex_unlock(&s_clockMutex);
    return n;
}

void CPlatformServices::SleepUntil(PlatformTime deadline)
{
    int32_t left = GetDifferenceMs(deadline, GetTimeNow());
    if (left > 0 && s_testClockOn.load() &&
        WaitOnTestClock([] { return false; }, deadline, &left) != CLOCK_OFF)
        return;
    if (left > 0)
        ThreadSleepMs(static_cast<unsigned>(left));
}

PlatformTime CPlatformServices::GetTimeNow()
{
    if (s_testClockOn.load()) {
        t_clockSeen = s_testClock.load();
        t_clockRead = true;
        return t_clockSeen;
    }
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<PlatformTime>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                     static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

int32_t CPlatformServices::GetDifferenceMs(PlatformTime now, PlatformTime ref)
{
    return static_cast<int32_t>(static_cast<uint32_t>(now - ref));
}

PlatformTime CPlatformServices::GetRemainingTime(PlatformTime now, PlatformTime futureTime)
{
    int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(futureTime - now));
    return diff > 0 ? static_cast<PlatformTime>(diff) : 0;
}

int CPlatformServices::ClockGetTime(timespec* pTime)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    pTime->tv_sec = tv.tv_sec;
    pTime->tv_nsec = tv.tv_usec * 1000L;
    return 0;
}

void CPlatformServices::TimespecAdd(timespec* time, const timespec* add)
{
    time->tv_sec += add->tv_sec;
    time->tv_nsec += add->tv_nsec;
    while (time->tv_nsec >= 1000000000L) {
        time->tv_nsec -= 1000000000L;
        time->tv_sec += 1;
    }
}

// ----------------------------------------------------------------- version

void CPlatformServices::GetSystemVersion(char* pStr, int maxlen)
{
    if (pStr == nullptr || maxlen <= 0)
        return;
    snprintf(pStr, static_cast<size_t>(maxlen), "%d.%02d build %d", product_major, product_minor, product_build);
}

void CPlatformServices::GetSystemVersion(int* pMajor, int* pMinor, int* pBuild)
{
    *pMajor = product_major;
    *pMinor = product_minor;
    *pBuild = product_build;
}

void CPlatformServices::GetSystemVersion(int* pMajor, int* pMinor, char* bLabel)
{
    *pMajor = product_major;
    *pMinor = product_minor;
    sprintf(bLabel, "%d", product_build);
}

// ------------------------------------------------------------------- login

namespace {

const size_t kHashMax = 512;

// A field crypt can work on: a locked ("!..."), disabled ("*...") or empty
// one never matches, and would cost no work at all.
bool UsableHash(const char* h)
{
    return h != nullptr && h[0] != '\0' && h[0] != '!' && h[0] != '*' && strlen(h) < kHashMax;
}

void CopyHash(char* dst, const char* src)
{
    snprintf(dst, kHashMax, "%s", src);
}

// The shadow entry's hash for user (empty if none) and the first usable
// hash of the file (empty if none).
void ReadShadow(const char* user, char* hash, char* firstUsable)
{
    hash[0] = firstUsable[0] = '\0';
    char path[CARD_PATH_MAX];
    if (!CardPath(CARD_SHADOW, path, sizeof path))
        return;
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return;
    spwd entry;
    spwd* pEntry = nullptr;
    char buf[2048];
    while (fgetspent_r(f, &entry, buf, sizeof buf, &pEntry) == 0 && pEntry != nullptr) {
        if (firstUsable[0] == '\0' && UsableHash(entry.sp_pwdp))
            CopyHash(firstUsable, entry.sp_pwdp);
        if (hash[0] == '\0' && user != nullptr && strcmp(entry.sp_namp, user) == 0 && entry.sp_pwdp != nullptr)
            CopyHash(hash, entry.sp_pwdp);
    }
    explicit_bzero(buf, sizeof buf);
    fclose(f);
}

// Up to kMaxEntries usable hashes of the passwd entries named user (a name
// may appear more than once; any of them logs in), and the first usable
// inline hash of the file.
const int kMaxEntries = 4;
int ReadPasswd(const char* user, const char* shadowHash, char (*hashes)[kHashMax], char* firstUsable)
{
    firstUsable[0] = '\0';
    char path[CARD_PATH_MAX];
    if (!CardPath(CARD_PASSWD, path, sizeof path))
        return 0;
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    int n = 0;
    passwd entry;
    passwd* pEntry = nullptr;
    char buf[2048];
    while (fgetpwent_r(f, &entry, buf, sizeof buf, &pEntry) == 0 && pEntry != nullptr) {
        const char* field = entry.pw_passwd;
        if (firstUsable[0] == '\0' && field != nullptr && strcmp(field, "x") != 0 && UsableHash(field))
            CopyHash(firstUsable, field);
        if (n == kMaxEntries || strcmp(entry.pw_name, user) != 0 || field == nullptr)
            continue;
        const char* h = strcmp(field, "x") == 0 ? shadowHash : field;
        if (UsableHash(h))
            CopyHash(hashes[n++], h);
    }
    explicit_bzero(buf, sizeof buf);
    fclose(f);
    return n;
}

// A setting of the default scheme, made once, for a database that holds no
// usable hash at all.
const char* DefaultSetting()
{
    static char s_setting[CRYPT_GENSALT_OUTPUT_SIZE];
    static pthread_once_t s_once = PTHREAD_ONCE_INIT;
    pthread_once(&s_once, [] {
        if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, s_setting, sizeof s_setting) == nullptr)
            s_setting[0] = '\0';
    });
    return s_setting;
}

// crypt of passwd under stored; *pWorked: crypt took the setting (a
// malformed one fails at once, costing nothing).
bool HashMatches(const char* passwd, const char* stored, bool* pWorked)
{
    static pthread_mutex_t s_cryptMutex = PTHREAD_MUTEX_INITIALIZER;
    static crypt_data s_data;  // large; one shared buffer, guarded
    pthread_mutex_lock(&s_cryptMutex);
    memset(&s_data, 0, sizeof s_data);
    const char* hash = crypt_rn(passwd, stored, &s_data, sizeof s_data);
    *pWorked = hash != nullptr && hash[0] != '*';
    bool match = *pWorked && strcmp(hash, stored) == 0;
    explicit_bzero(&s_data, sizeof s_data);
    pthread_mutex_unlock(&s_cryptMutex);
    return match;
}

}  // namespace

// A refusal costs the same crypt work whether or not the name exists (or its
// entry is locked): an unknown name is checked against a hash of the same
// database, so the answer's time does not tell which names are accounts.
bool CPlatformServices::AuthenticateUser(const char* pUserName, const char* pPasswd)
{
    if (pUserName == nullptr || pPasswd == nullptr)
        return false;
    char shadowHash[kHashMax];
    char shadowFirst[kHashMax];
    char passwdFirst[kHashMax];
    char hashes[kMaxEntries][kHashMax];
    ReadShadow(pUserName, shadowHash, shadowFirst);
    const int n = ReadPasswd(pUserName, shadowHash, hashes, passwdFirst);
    bool result = false;
    bool worked = false;
    for (int i = 0; i < n && !result; ++i)
        result = HashMatches(pPasswd, hashes[i], &worked);
    if (!result && !worked) {
        const char* decoy =
            shadowFirst[0] != '\0' ? shadowFirst : (passwdFirst[0] != '\0' ? passwdFirst : DefaultSetting());
        if (decoy[0] != '\0')
            HashMatches(pPasswd, decoy, &worked);
    }
    explicit_bzero(shadowHash, sizeof shadowHash);
    explicit_bzero(shadowFirst, sizeof shadowFirst);
    explicit_bzero(passwdFirst, sizeof passwdFirst);
    explicit_bzero(hashes, sizeof hashes);
    return result;
}

// -------------------------------------------------------------- timer

CPlatformTimer::CPlatformTimer()
    : m_initialised(false),
      m_startTime(0),
      m_running(false),
      m_waitTime(0),
      m_pMutex(nullptr),
      m_thread(),
      m_threadRunning(false),
      m_pStartSem(nullptr),
      m_pWaitSem(nullptr)
{
}

void CPlatformTimer::InitResources()
{
    if (m_initialised)
        return;
    m_pMutex = CPlatformServices::MutexAllocate(&m_mutex);
    m_pStartSem = CPlatformServices::SemaphoreAllocate(&m_startSem, 0);
    m_pWaitSem = CPlatformServices::SemaphoreAllocate(&m_waitSem, 0);
    m_waitTime = 0;
    m_running = false;
    m_threadRunning = true;
    CPlatformServices::ThreadStart(&m_thread, ThreadEntry, this, 0, "TIMER");
    m_initialised = true;
}

void CPlatformTimer::Init()
{
    if (m_initialised && m_running)
        StopTimer();
}

bool CPlatformTimer::SetTimer(int time)
{
    FATAL_ASSERT(m_initialised);
    CPlatformServices::MutexLock(m_pMutex);
    m_startTime = CPlatformServices::GetTimeNow();
    m_waitTime = time;
    m_running = true;
    CPlatformServices::MutexUnlock(m_pMutex);
    CPlatformServices::SemaphorePost(m_pStartSem);
    return true;
}

int CPlatformTimer::StopTimer()
{
    FATAL_ASSERT(m_initialised);
    CPlatformServices::MutexLock(m_pMutex);
    int elapsed = CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), m_startTime);
    m_running = false;
    CPlatformServices::MutexUnlock(m_pMutex);
    CPlatformServices::SemaphorePost(m_pWaitSem);
    return elapsed;
}

void CPlatformTimer::ThreadEntry(void* arg)
{
    static_cast<CPlatformTimer*>(arg)->ThreadMain();
}

void CPlatformTimer::ThreadMain()
{
    for (;;) {
        CPlatformServices::SemaphorePend(m_pStartSem);
        CPlatformServices::MutexLock(m_pMutex);
        // A timing counts from SetTimer, not from when this thread got here
        // (a test clock may have moved in between). A stop already posted
        // ends it, even when nothing of it is left.
        const int wait =
            m_waitTime - CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), m_startTime);
        CPlatformServices::MutexUnlock(m_pMutex);
        if (CPlatformServices::SemaphorePend(m_pWaitSem, wait))
            continue;
        OnSystemTimer();
    }
}

// -------------------------------------------------------------- binary sem

CBinarySem::CBinarySem()
    : m_pEvent(nullptr), m_pMutex(nullptr), Signalled(false), Cancelled(false), Init(false)
{
}

void CBinarySem::InitResources()
{
    FATAL_ASSERT(!Init);
    m_pEvent = CPlatformServices::SemaphoreAllocate(&m_event, 0);
    m_pMutex = CPlatformServices::MutexAllocate(&m_mutex);
    Signalled = false;
    Cancelled = false;
    Init = true;
}

void CBinarySem::Pulse()
{
    FATAL_ASSERT(Init);
    CPlatformServices::MutexLock(m_pMutex);
    if (!Signalled) {
        Signalled = true;
        CPlatformServices::SemaphorePost(m_pEvent);
    }
    CPlatformServices::MutexUnlock(m_pMutex);
}

void CBinarySem::Cancel()
{
    FATAL_ASSERT(Init);
    CPlatformServices::MutexLock(m_pMutex);
    if (!Signalled) {
        Signalled = true;
        Cancelled = true;
        CPlatformServices::SemaphorePost(m_pEvent);
    }
    CPlatformServices::MutexUnlock(m_pMutex);
}

bool CBinarySem::Wait()
{
    FATAL_ASSERT(Init);
    CPlatformServices::SemaphorePend(m_pEvent);
    CPlatformServices::MutexLock(m_pMutex);
    FATAL_ASSERT(Signalled);
    // The one post was taken above; a second one would be a lost wake-up.
    const bool postedTwice = CPlatformServices::SemaphorePend(m_pEvent, 0);
    FATAL_ASSERT_AS(postedTwice == false, "CPlatformServices::SemaphorePend(m_pEvent, 0) == false");
    bool cancelled = Cancelled;
    Signalled = false;
    Cancelled = false;
    CPlatformServices::MutexUnlock(m_pMutex);
    return !cancelled;
}

void CBinarySem::Reset()
{
    FATAL_ASSERT(Init);
    CPlatformServices::MutexLock(m_pMutex);
    if (Signalled) {
        CPlatformServices::SemaphorePend(m_pEvent, 0);
        Signalled = false;
        Cancelled = false;
    }
    CPlatformServices::MutexUnlock(m_pMutex);
}

// -------------------------------------------------------------- word store

namespace {
uint16_t* s_sram = nullptr;
}

bool platform_sramOpen(const char* path)
{
    platform_sramClose();
    if (path == nullptr)
        return false;
    // Create the folder that holds the store if it is missing.
    char dir[CARD_PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    for (char* p = dir + 1; *p != '\0'; ++p) {
        if (*p == '/') {
            *p = '\0';
            mkdir(dir, 0755);
            *p = '/';
        }
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const off_t size = static_cast<off_t>(SRAM_WORDS * sizeof(uint16_t));
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    // A store of the wrong size holds nothing we can trust: empty it, so the
    // route table finds no valid header and resets it.
    if (ok && st.st_size != size)
        ok = ftruncate(fd, 0) == 0 && ftruncate(fd, size) == 0;
    if (ok) {
        void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
            s_sram = static_cast<uint16_t*>(p);
    }
    close(fd);
    return s_sram != nullptr;
}

void platform_sramClose()
{
    if (s_sram != nullptr) {
        munmap(s_sram, SRAM_WORDS * sizeof(uint16_t));
        s_sram = nullptr;
    }
}

bool platform_sramIsBacked()
{
    return s_sram != nullptr;
}

void platform_sramWrite(unsigned offset, unsigned short val)
{
    FATAL_ASSERT(offset <= 0x3FFFF);
    if (s_sram != nullptr)
        s_sram[offset] = val;
}

unsigned short platform_sramRead(unsigned offset)
{
    FATAL_ASSERT(offset <= 0x3FFFF);
    return s_sram != nullptr ? s_sram[offset] : 0;
}
