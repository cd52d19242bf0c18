#pragma once
// Progress of a long run as a fraction 0..1, handed to a callback that may
// throw to stop the run.  Reports are thinned to one per hundredth, so a
// callback is called about 100 times whatever the size of the grid.
#include <cmath>
#include <functional>
#include <utility>

namespace srm {

class Progress {
public:
    using Callback = std::function<void(double)>;

    Progress() = default;
    explicit Progress(Callback report) : report_(std::move(report)) {}

    // fraction < 1; only done() reports 1, once, at the very end.
    void at(double fraction) {
        if (fraction < next_ || fraction >= 1.0) return;
        next_ = std::floor(fraction * 100.0) / 100.0 + 0.01;
        report_(fraction);
    }

    void done() {
        next_ = 2.0;
        report_(1.0);
    }

    // Fraction `part` of the stage that spans first..last.
    void within(double first, double last, double part) { at(first + (last - first) * part); }

private:
    Callback report_;
    double next_ = 0.0;
};

}  // namespace srm
