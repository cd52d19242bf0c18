#pragma once
// Statistical Region Merging on 2-D images, 4-connected.
#include "SRM.h"

// Storage: srm::Wide or srm::Lean, the widths of the region state.
template <typename T, class Storage = srm::Wide>
class SRM2D : public SRM<T, 2, Storage> {
    using Base = SRM<T, 2, Storage>;

public:
    // grid.pixels must stay valid for the object's whole life.
    // With a layout, grid.pixels holds layout.channels values per pixel.
    // Lean storage keeps its region words in `words`, one per pixel (srm::Lean).
    SRM2D(const srm::Grid<T, 2>& grid, double Q, std::uint64_t levels = srm::typeLevels<T>(),
          srm::Fill fill = srm::Fill::zeros, srm::Layout layout = {}, std::uint32_t* words = nullptr)
        : Base(Q, checkedCount(grid, levels, layout.channels), levels, fill, layout, words),
          img_ptr(grid.pixels),
          width(static_cast<int>(grid.shape[1])),
          height(static_cast<int>(grid.shape[0])) {}
    ~SRM2D() override = default;

    const T* pixels() const { return img_ptr; }

protected:
    void initializeRegions() override { this->resetRegions(img_ptr); }

    void initializeNeighbors() override {
        const std::int64_t step[2] = {1, width};
        const std::int64_t extent[2] = {width, height};
        if (this->plainLayout()) {
            this->orderPairs(img_ptr, 2 * pixelCount(), step, extent, [this](auto&& file) { this->forEachPair(file); });
        } else {
            this->orderPairs(img_ptr, 2 * pixelCount(), step, extent, [this](auto&& file) {
                forEachIndexPair([&](std::int64_t id, std::int64_t p, std::int64_t q) {
                    this->fileLayoutPair(file, id, p, q, img_ptr);
                });
            });
        }
    }

    void mergeAllNeighbors() override {
        const std::int64_t step[2] = {1, width};
        const std::int64_t extent[2] = {width, height};
        this->mergeNeighbours(img_ptr, step, extent);
    }

    void updateAverages() override { this->propagateAverages(); }

private:
    static std::uint64_t checkedCount(const srm::Grid<T, 2>& grid, std::uint64_t levels, int channels) {
        srm::checkExtents(grid);
        srm::checkLevels(grid, levels, channels);
        return static_cast<std::uint64_t>(grid.count());
    }

    std::int64_t pixelCount() const { return std::int64_t(width) * height; }

    // Calls file(pairId, |difference|) for every neighbour pair, in descending
    // pairId: pixels from last to first, the vertical pair (2p + 1) before the
    // horizontal one (2p).
    template <class File>
    void forEachPair(File&& file) const {
        const std::int64_t w = width;
        if (w <= 0) return;
        for (std::int64_t y = std::int64_t(height) - 1; y >= 0; --y) {
            const T* row = img_ptr + y * w;
            const std::int64_t first = y * w;
            // The last pixel of a row has no pair to its right; rows other
            // than the last have one below every pixel.
            if (y < height - 1) {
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
        const std::int64_t w = width, h = height;
        for (std::int64_t y = h - 1; y >= 0; --y) {
            for (std::int64_t x = w - 1; x >= 0; --x) {
                const std::int64_t p = y * w + x;
                if (y < h - 1) visit(2 * p + 1, p, p + w);
                if (x < w - 1) visit(2 * p, p, p + 1);
            }
        }
    }

    const T* img_ptr;
    int width;
    int height;
};
