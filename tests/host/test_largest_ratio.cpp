// Newton's largest ratio of an iterate, found with the divisions left out
// where a ratio cannot exceed it: the same ratio, at the same unknown, and
// the same verdict on 1 as dividing out every ratio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/largest_ratio.h"

namespace hostsim {
namespace {

// One unknown: its update a over tolerance b, and its residual r over a
// tolerance t of at least its own part own.
struct Unknown {
    double a, b, r, own, t;
};

struct Found {
    double largest;
    int at;
    bool above_one;
};

Found every_ratio(const std::vector<Unknown>& run) {
    double largest = 0.0;
    int at = -1;
    bool above_one = false;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const Unknown& u = run[i];
        const double ratio = std::max(u.a / u.b, u.r / u.t);
        if (ratio > 1.0) above_one = true;
        if (ratio > largest) {
            largest = ratio;
            at = static_cast<int>(i);
        }
    }
    return {largest, at, above_one};
}

Found skipping(const std::vector<Unknown>& run, int& divided) {
    LargestRatio ratios;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const Unknown& u = run[i];
        if (ratios.below(u.a, u.b) && ratios.below(u.r, u.own)) continue;
        ++divided;
        ratios.offer(std::max(u.a / u.b, u.r / u.t), static_cast<int>(i));
    }
    return {ratios.largest(), ratios.at(), ratios.above_one()};
}

// Runs of ratios over 40 decades, below and above 1, with ties and
// near-ties to the largest so far (one or two units of the last place
// either side, in the numerator or the denominator), zero and subnormal
// numerators and tolerances, infinite tolerances and quotients that are not
// numbers.
TEST(LargestRatio, SkippingDivisionsFindsWhatEveryRatioFinds) {
    std::mt19937_64 random(20261224);
    std::uniform_real_distribution<double> decade(-20.0, 20.0), unit(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 15), ulps(-2, 2);
    constexpr double tiny = std::numeric_limits<double>::denorm_min(), inf = std::numeric_limits<double>::infinity();
    long divided = 0, offered = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const double shift = trial % 3 == 0 ? -270.0 : (trial % 3 == 1 ? -6.0 : 0.0);
        std::vector<Unknown> run;
        double largest = 0.0;
        for (int i = 0; i < 200; ++i) {
            Unknown u{std::pow(10.0, shift + decade(random)), std::pow(10.0, decade(random)),
                      std::pow(10.0, shift + decade(random)), std::pow(10.0, decade(random)), 0.0};
            u.t = u.own * (1.0 + (kind(random) < 8 ? 0.0 : unit(random) * 1e3));
            // Zeros, subnormals and infinities in one trial of four.
            const int what = kind(random);
            switch (what > 1 && trial % 4 != 3 ? 15 : what) {
                case 0:  // the update's ratio at the largest so far, within a few ulps
                    u.a = largest * u.b;
                    for (int k = ulps(random); k != 0; k += k > 0 ? -1 : 1) u.a = std::nextafter(u.a, k > 0 ? inf : 0.0);
                    break;
                case 1:  // the residual's, through its own tolerance
                    u.r = largest * u.own;
                    u.t = u.own;
                    for (int k = ulps(random); k != 0; k += k > 0 ? -1 : 1) u.own = std::nextafter(u.own, k > 0 ? inf : 0.0);
                    u.t = u.own;
                    break;
                case 2: u.a = 0.0; break;
                case 3: u.b = kind(random) < 8 ? tiny : 0.0; break;
                case 4: u.own = u.t = kind(random) < 8 ? 4.0 * tiny : 0.0; break;
                case 5: u.b = inf; break;
                case 6: u.r = std::numeric_limits<double>::quiet_NaN(); break;
                default: break;
            }
            largest = std::max(largest, std::max(u.a / u.b, u.r / u.t));
            run.push_back(u);
        }
        int count = 0;
        const Found want = every_ratio(run), got = skipping(run, count);
        if (trial % 4 != 3) {
            divided += count;
            offered += static_cast<long>(run.size());
        }
        ASSERT_EQ(got.largest, want.largest) << "trial " << trial;
        ASSERT_EQ(got.at, want.at) << "trial " << trial;
        ASSERT_EQ(got.above_one, want.above_one) << "trial " << trial;
    }
    // The point of it: most ratios are passed over where they are finite.
    EXPECT_LT(divided, offered / 4);
}

TEST(LargestRatio, ARunOfRatiosThatAreNoneAboveZeroNamesNoUnknown) {
    LargestRatio ratios;
    ratios.offer(0.0, 0);
    ratios.offer(std::numeric_limits<double>::quiet_NaN(), 1);
    EXPECT_EQ(ratios.at(), -1);
    EXPECT_FALSE(ratios.above_one());
    // Nothing is certain below a ratio of 0.
    EXPECT_FALSE(ratios.below(0.0, 1.0));
}

}  // namespace
}  // namespace hostsim
