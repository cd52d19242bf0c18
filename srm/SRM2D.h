#pragma once
// Statistical Region Merging on 2-D images, 4-connected.
#include "compiler.h"
#include "SRM.h"

namespace srm {

// Storage: Wide or Lean, the widths of the region state.
template <typename T, class Storage = Wide>
class SRM2D : public SRM<T, 2, Storage> {
    using Base = SRM<T, 2, Storage>;

public:
    // grid.pixels must stay valid for the object's whole life.
    // With a layout, grid.pixels holds layout.channels values per pixel.
    // Lean storage keeps its region words in `words`, one per pixel (Lean).
    SRM2D(const Grid<T, 2>& grid, double Q, std::uint64_t levels = typeLevels<T>(), Fill fill = Fill::zeros,
          Layout layout = {}, std::uint32_t* words = nullptr)
        : Base(grid, Q, levels, fill, layout, words) {}
    ~SRM2D() override = default;

protected:
    void initializeRegions() override { this->resetRegions(); }

    void initializeNeighbors() override {
        if (this->plainLayout()) {
            this->orderPairs(2 * pixelCount(), [this](auto&& file) { this->forEachPair(file); });
        } else {
            this->orderPairs(2 * pixelCount(), [this](auto&& file) {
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
    std::int64_t pixelCount() const { return width() * height(); }

    // Calls file(pairId, |difference|) for every neighbor pair, in descending
    // pairId: pixels from last to first, the vertical pair (2p + 1) before the
    // horizontal one (2p).  Always inlined into orderPairs, as the merge
    // pass's forEach is (bucket_walk.h): file then keeps the caller's locals.
    template <class File>
    SRM_ALWAYS_INLINE void forEachPair(File&& file) const {
        const std::int64_t w = width(), h = height();
        const T* const pixels = this->pixels();
        if (w <= 0) return;
        for (std::int64_t y = h - 1; y >= 0; --y) {
            const T* row = pixels + y * w;
            const std::int64_t first = y * w;
            // The last pixel of a row has no pair to its right; rows other
            // than the last have one below every pixel.
            if (y < h - 1) {
                file(2 * (first + w - 1) + 1, Base::absDiff(row[w - 1], row[2 * w - 1]));
                for (std::int64_t x = w - 2; x >= 0; --x) {
                    const std::int64_t p = first + x;
                    file(2 * p + 1, Base::absDiff(row[x], row[x + w]));
                    file(2 * p, Base::absDiff(row[x], row[x + 1]));
                }
            } else {
                for (std::int64_t x = w - 2; x >= 0; --x)
                    file(2 * (first + x), Base::absDiff(row[x], row[x + 1]));
            }
        }
    }

    // The pairs of forEachPair in the same order, as pixel indices: visit(pairId, p, q).
    template <class Visit>
    void forEachIndexPair(Visit&& visit) const {
        const std::int64_t w = width(), h = height();
        for (std::int64_t y = h - 1; y >= 0; --y) {
            for (std::int64_t x = w - 1; x >= 0; --x) {
                const std::int64_t p = y * w + x;
                if (y < h - 1) visit(2 * p + 1, p, p + w);
                if (x < w - 1) visit(2 * p, p, p + 1);
            }
        }
    }
};

}  // namespace srm
