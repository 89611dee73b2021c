// Clang's thread-safety attributes as macros: which mutex guards a member
// (GUARDED_BY), which a function expects held (REQUIRES) or takes
// (ACQUIRE/RELEASE), and what counts as a lock (CAPABILITY). Clang checks
// them with -Wthread-safety; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define OVRIN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define OVRIN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) OVRIN_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY OVRIN_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(m) OVRIN_THREAD_ATTRIBUTE(guarded_by(m))
#define PT_GUARDED_BY(m) OVRIN_THREAD_ATTRIBUTE(pt_guarded_by(m))
#define ACQUIRED_BEFORE(...) OVRIN_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OVRIN_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OVRIN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) OVRIN_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) OVRIN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) OVRIN_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) OVRIN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) OVRIN_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) OVRIN_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OVRIN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OVRIN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OVRIN_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) OVRIN_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OVRIN_THREAD_ATTRIBUTE(no_thread_safety_analysis)
