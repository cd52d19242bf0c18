#pragma once
// What only some compilers spell: forced and forbidden inlining, and a hint
// that a cache line is wanted soon.  GCC and Clang take their attributes,
// MSVC its keywords, any other compiler nothing (correct, if slower).
#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define SRM_ALWAYS_INLINE __attribute__((always_inline))
#define SRM_NOINLINE_LAMBDA __attribute__((noinline))
#elif defined(_MSC_VER)
#define SRM_ALWAYS_INLINE __forceinline
#define SRM_NOINLINE_LAMBDA
#else
#define SRM_ALWAYS_INLINE
#define SRM_NOINLINE_LAMBDA
#endif

namespace srm {

// Asks for the cache line of p ahead of its use.  Written out on x86-64:
// GCC 12 at -O3 dropped every __builtin_prefetch of the merge pass's region
// warming, and the pass depends on them.
inline void prefetch(const void* p) {
#if defined(__x86_64__) && defined(__GNUC__)
    asm volatile("prefetcht0 (%0)" : : "r"(p));
#elif defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
    (void)p;
#endif
}

}  // namespace srm
