// Which lock guards what, said so that Clang's thread-safety analysis
// (-Wthread-safety) checks it: members VARTEL_GUARDED_BY their lock,
// functions that expect a lock held VARTEL_REQUIRES it, functions that take
// it themselves and must not be entered with it VARTEL_EXCLUDES it. The
// macros are empty for other compilers, and on Windows, where the locks are
// the system's own types and carry no such attribute.
#pragma once

#if defined(__clang__) && !defined(_WIN32)
#define VARTEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARTEL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define VARTEL_CAPABILITY(name) VARTEL_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define VARTEL_SCOPED_CAPABILITY VARTEL_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define VARTEL_GUARDED_BY(x) VARTEL_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define VARTEL_PT_GUARDED_BY(x) VARTEL_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock.
#define VARTEL_REQUIRES(...) VARTEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the lock (the function takes it).
#define VARTEL_EXCLUDES(...) VARTEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns with it held, or releases it.
#define VARTEL_ACQUIRE(...) VARTEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VARTEL_RELEASE(...) VARTEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns ok (a literal: 1 for a BOOL
// TRUE), and leaves it alone otherwise.
#define VARTEL_TRY_ACQUIRE(ok, ...) VARTEL_THREAD_ANNOTATION(try_acquire_capability(ok, __VA_ARGS__))
// The function returns the lock (for a member that hands out its lock).
#define VARTEL_RETURN_CAPABILITY(x) VARTEL_THREAD_ANNOTATION(lock_returned(x))
// The analysis does not look into the function: for code whose locking it
// cannot follow, with a comment that says why.
#define VARTEL_NO_THREAD_SAFETY_ANALYSIS VARTEL_THREAD_ANNOTATION(no_thread_safety_analysis)
