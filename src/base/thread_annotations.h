#pragma once

// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) reads these
// attributes and rejects a read of a GUARDED_BY field without its lock, a call of a REQUIRES
// function without it, or a lock taken twice. Other compilers see nothing, so g++ builds as before.
// The names are clang's own attribute names, as its documentation spells them.

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (base::Mutex); x names it in the warnings.
#define CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime (base::MutexLock).
#define SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with the lock held.
#define GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee (not the pointer) is read or written only with the lock held.
#define PT_GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken after (or before) the ones named.
#define ACQUIRED_AFTER(...) TAVRIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TAVRIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds the lock (REQUIRES), or must not hold it because the function takes it (EXCLUDES).
#define REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (ACQUIRE) or lets go of (RELEASE) the lock and returns with it so.
#define ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function checks at run time that the lock is held; the analysis takes it as held after.
#define ASSERT_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(assert_capability(x))
// The function returns the lock that guards its object.
#define RETURN_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TAVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)
