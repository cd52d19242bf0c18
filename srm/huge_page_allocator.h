#pragma once
// Allocator for the large per-pixel and per-pair arrays.  First touch of
// freshly mapped memory dominates construction and segmentation time when the
// kernel hands out 4 KiB pages; asking for transparent huge pages makes the
// page faults about 30x cheaper.  Where huge pages are unavailable the advice
// is ignored and this behaves like plain operator new.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>
#if defined(_WIN32)
#include <malloc.h>
#endif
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

    // Whether allocate(n) gives memory that reads as all-zero bytes: large
    // arrays are fresh anonymous mappings, which the kernel hands out zeroed.
    static bool allocatesZeroed(std::size_t n) {
#if defined(__linux__)
        return n <= std::size_t(-1) / sizeof(V) && n * sizeof(V) >= kHugePage;
#else
        (void)n;
        return false;
#endif
    }

    V* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(V)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(V);
        if (bytes < kHugePage) return static_cast<V*>(::operator new(bytes));
        return static_cast<V*>(allocateLarge(rounded(bytes)));
    }

    // resize() default-initialises: arrays that are written in full before
    // they are read skip a pass of zeros (assign() still fills).
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    void deallocate(V* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(V);
        if (bytes < kHugePage)
            ::operator delete(p);
        else
            releaseLarge(p, rounded(bytes));
    }

private:
    static std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

#if defined(__linux__)
    // Own mappings rather than malloc: malloc raises its mapping threshold
    // after the first large free and then serves later arrays from its heap,
    // which keeps freed memory resident from one segmentation to the next.
    static void* allocateLarge(std::size_t size) {
        if (size > std::size_t(-1) - kHugePage) throw std::bad_alloc();
        const std::size_t span = size + kHugePage;  // room to align to a huge page
        void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
        if (aligned > start) munmap(raw, aligned - start);
        const std::size_t tail = start + span - (aligned + size);
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
        void* p = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
        madvise(p, size, MADV_HUGEPAGE);  // advice only; failure is harmless
#endif
        return p;
    }
    static void releaseLarge(void* p, std::size_t size) noexcept { munmap(p, size); }
#elif defined(_WIN32)
    // Windows has no posix_memalign; its aligned blocks have their own free.
    static void* allocateLarge(std::size_t size) {
        void* p = _aligned_malloc(size, kHugePage);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    static void releaseLarge(void* p, std::size_t) noexcept { _aligned_free(p); }
#else
    static void* allocateLarge(std::size_t size) {
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, size) != 0 || p == nullptr) throw std::bad_alloc();
        return p;
    }
    static void releaseLarge(void* p, std::size_t) noexcept { std::free(p); }
#endif

public:
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept { return false; }
};

template <class V>
using BigVector = std::vector<V, HugePageAllocator<V>>;

// v = n zeros (all bytes 0), without a pass of writes where the memory
// comes zeroed: the pages are then first touched by their first real use.
template <class V>
void assignZeros(BigVector<V>& v, std::size_t n) {
    static_assert(std::is_arithmetic<V>::value, "zero bytes are the value 0");
    if (HugePageAllocator<V>::allocatesZeroed(n)) {
        BigVector<V>().swap(v);
        v.resize(n);  // default-initialised: the mapping's zeros stay
    } else {
        v.assign(n, V(0));
    }
}

// A fixed-size array of trivial values that are left uninitialised: for
// outputs that are written in full, where zeroing first would cost a pass.
template <class V>
class Buffer {
public:
    explicit Buffer(std::size_t n) : data_(HugePageAllocator<V>().allocate(n)), size_(n) {}
    ~Buffer() { HugePageAllocator<V>().deallocate(data_, size_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    V* data() { return data_; }
    const V* data() const { return data_; }
    std::size_t size() const { return size_; }
    V& operator[](std::size_t i) { return data_[i]; }
    const V& operator[](std::size_t i) const { return data_[i]; }

private:
    V* data_;
    std::size_t size_;
};

}  // namespace srm
