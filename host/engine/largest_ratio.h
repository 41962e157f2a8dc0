// The largest of a run of ratios, kept without dividing where a ratio
// cannot exceed it.
#pragma once

#include <limits>

namespace hostsim {

// The largest of the ratios offered, where it was first reached, and
// whether any exceeded 1.  Newton judges every unknown of an iterate by two
// ratios (its update over the update's tolerance, its row's residual over
// the row's); almost all of them lie far below the largest, and below()
// tells those apart without the divisions, so that only the few ratios that
// could raise the largest are computed and offered.  What the ratios find is
// what offering every ratio would find.
class LargestRatio {
public:
    // Whether a / b (a, b >= 0, as the correctly rounded quotient) is
    // certainly no larger than the largest so far.  The bound under the
    // largest is smaller than it by more than the rounding of its product
    // with b, so a <= that product means a < largest * b exactly, and the
    // quotient rounds to at most the largest.  Where the product is not a
    // finite normal number (its rounding no longer relative, or an infinite
    // a below it) nothing is certain.
    bool below(double a, double b) const {
        const double limit = under_ * b;
        return a <= limit && limit >= std::numeric_limits<double>::min() && limit <= std::numeric_limits<double>::max();
    }
    // Offers ratio number `at`; a ratio that is not a number raises nothing.
    void offer(double ratio, int at) {
        if (ratio > 1.0) above_one_ = true;
        if (!(ratio > largest_)) return;
        largest_ = ratio;
        at_ = at;
        under_ = largest_ >= kSmallest ? largest_ * (1.0 - 0x1p-50) : 0.0;
    }
    double largest() const { return largest_; }
    // The first offer of the largest ratio; -1 while none exceeded 0.
    int at() const { return at_; }
    bool above_one() const { return above_one_; }

private:
    // Below this largest ratio below() finds nothing certain: the bound under
    // it and its products with the tolerances stay far from the subnormals.
    static constexpr double kSmallest = 1e-280;
    double largest_ = 0.0;
    double under_ = 0.0;
    int at_ = -1;
    bool above_one_ = false;
};

}  // namespace hostsim
