#pragma once
// Allocator for the large per-pixel and per-pair arrays.  First touch of
// freshly mapped memory dominates construction and segmentation time when the
// kernel hands out 4 KiB pages; asking for transparent huge pages makes the
// page faults about 30x cheaper.  Where huge pages are unavailable the advice
// is ignored and this behaves like plain operator new.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace srm {

template <class V>
struct HugePageAllocator {
    using value_type = V;

    // Below this size huge pages waste memory and buy nothing.
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    V* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(V)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(V);
        if (bytes < kHugePage) return static_cast<V*>(::operator new(bytes));
        const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, rounded) != 0 || p == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only; failure is harmless
#endif
        return static_cast<V*>(p);
    }

    void deallocate(V* p, std::size_t n) noexcept {
        if (n * sizeof(V) < kHugePage)
            ::operator delete(p);
        else
            std::free(p);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept { return false; }
};

template <class V>
using BigVector = std::vector<V, HugePageAllocator<V>>;

}  // namespace srm
