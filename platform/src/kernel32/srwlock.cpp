// Slim reader/writer locks, exclusive side: one word, taken with one atomic
// exchange when free; waiters sleep on a futex of its low half. 0 free, 1
// held, 2 held with others waiting.
#include <windows.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace {

// The low half of the lock's word, which the futex sleeps on.
uint32_t* word(PSRWLOCK lock)
{
    static_assert(sizeof(SRWLOCK) >= sizeof(uint32_t));
    return reinterpret_cast<uint32_t*>(&lock->Ptr);
}

void futex(uint32_t* w, int op, uint32_t value)
{
    syscall(SYS_futex, w, op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

void WINAPI InitializeSRWLock(PSRWLOCK SRWLock) { SRWLock->Ptr = nullptr; }

void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock)
{
    uint32_t* w = word(SRWLock);
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(w, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    // Contended: mark it so the holder wakes someone, and sleep until free.
    while (__atomic_exchange_n(w, 2u, __ATOMIC_ACQUIRE) != 0) futex(w, FUTEX_WAIT, 2);
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock)
{
    uint32_t* w = word(SRWLock);
    if (__atomic_exchange_n(w, 0u, __ATOMIC_RELEASE) == 2) futex(w, FUTEX_WAKE, 1);
}
