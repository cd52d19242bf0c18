#pragma once
// Statistical Region Merging on 3-D volumes, 6-connected.
#include "compiler.h"
#include "SRM.h"

namespace srm {

// Storage: Wide or Lean, the widths of the region state.
template <typename T, class Storage = Wide>
class SRM3D : public SRM<T, 3, Storage> {
    using Base = SRM<T, 3, Storage>;

public:
    // grid.pixels must stay valid for the object's whole life.
    // With a layout, grid.pixels holds layout.channels values per voxel.
    // Lean storage keeps its region words in `words`, one per voxel (Lean).
    SRM3D(const Grid<T, 3>& grid, double Q, std::uint64_t levels = typeLevels<T>(), Fill fill = Fill::zeros,
          Layout layout = {}, std::uint32_t* words = nullptr)
        : Base(grid, Q, levels, fill, layout, words) {}
    ~SRM3D() override = default;

protected:
    void initializeRegions() override { this->resetRegions(); }

    void initializeNeighbors() override {
        const std::int64_t slots = 3 * width() * height() * depth();
        if (this->plainLayout()) {
            this->orderPairs(slots, [this](auto&& file) { this->forEachPair(file); });
        } else {
            this->orderPairs(slots, [this](auto&& file) {
                forEachIndexPair([&](std::int64_t id, std::int64_t p, std::int64_t q) {
                    this->fileLayoutPair(file, id, p, q);
                });
            });
        }
    }

    void mergeAllNeighbors() override { this->mergeNeighbors(); }

    void updateAverages() override { this->propagateAverages(); }

private:
    std::int64_t width() const { return this->extent(0); }
    std::int64_t height() const { return this->extent(1); }
    std::int64_t depth() const { return this->extent(2); }

    // Calls file(pairId, |difference|) for every neighbor pair, in descending
    // pairId: pixels from last to first and, for one pixel, the pair to the
    // next slice (3p + 2), then to the next row (3p + 1), then to the next
    // column (3p).  The next slice is read from a scratch copy made while
    // walking down, so each slice is streamed from the volume only once.
    // Always inlined into orderPairs, as the merge pass's forEach is
    // (bucket_walk.h): file then keeps the caller's locals.
    template <class File>
    SRM_ALWAYS_INLINE void forEachPair(File&& file) const {
        const std::int64_t w = width(), h = height(), d = depth();
        const std::int64_t plane = w * h;
        const T* const pixels = this->pixels();
        if (d <= 0 || plane <= 0) return;
        std::vector<T> next;  // slice z + 1; only a volume with pairs across slices needs it
        if (d > 1) next.assign(static_cast<std::size_t>(plane), T(0));
        for (std::int64_t z = d - 1; z >= 0; --z) {
            const T* slice = pixels + z * plane;
            const bool behind = z < d - 1;
            for (std::int64_t y = h - 1; y >= 0; --y) {
                const bool below = y < h - 1;
                for (std::int64_t x = w - 1; x >= 0; --x) {
                    const std::int64_t i = y * w + x;
                    const std::int64_t p = z * plane + i;
                    if (behind) file(3 * p + 2, Base::absDiff(slice[i], next[i]));
                    if (below) file(3 * p + 1, Base::absDiff(slice[i], slice[i + w]));
                    if (x < w - 1) file(3 * p, Base::absDiff(slice[i], slice[i + 1]));
                }
            }
            if (z > 0 && d > 1) std::copy(slice, slice + plane, next.begin());
        }
    }

    // The pairs of forEachPair in the same order, as voxel indices: visit(pairId, p, q).
    template <class Visit>
    void forEachIndexPair(Visit&& visit) const {
        const std::int64_t w = width(), h = height(), d = depth();
        const std::int64_t plane = w * h;
        for (std::int64_t z = d - 1; z >= 0; --z) {
            for (std::int64_t y = h - 1; y >= 0; --y) {
                for (std::int64_t x = w - 1; x >= 0; --x) {
                    const std::int64_t p = z * plane + y * w + x;
                    if (z < d - 1) visit(3 * p + 2, p, p + plane);
                    if (y < h - 1) visit(3 * p + 1, p, p + w);
                    if (x < w - 1) visit(3 * p, p, p + 1);
                }
            }
        }
    }
};

}  // namespace srm
