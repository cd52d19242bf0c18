#pragma once
// Statistical Region Merging on 2-D images, 4-connected.
#include "SRM.h"

template <typename T>
class SRM2D : public SRM<T, 2> {
    using Base = SRM<T, 2>;

public:
    using Image = typename Base::Image;

    SRM2D(const Image& input, double Q) : Base(Q), img_ptr(nullptr), width(0), height(0), image(input) {
        const std::int64_t w = image.shape(1);  // bounds-checked: too few axes is an IndexError
        const std::int64_t h = image.shape(0);
        img_ptr = this->attach(image, {w, h});
        width = static_cast<int>(w);
        height = static_cast<int>(h);
    }
    ~SRM2D() override = default;

    pybind11::array_t<T> getSegmentation() const override { return this->resultImage({height, width}); }

protected:
    void initializeRegions() override { this->resetRegions(img_ptr); }

    void initializeNeighbors() override {
        this->orderPairs(img_ptr, 2 * pixelCount(), [this](auto&& file) { forEachPair(file); });
    }

    void mergeAllNeighbors() override {
        const std::int64_t step[2] = {1, width};
        this->mergePairs([&step](std::int64_t p, int k) { return p + step[k]; });
    }

    void updateAverages() override { this->propagateAverages(); }

private:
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

    const T* img_ptr;
    int width;
    int height;
    Image image;  // keeps the pixels alive for the object's whole life
};
