#include "params/number_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace diode {
namespace {

// The writing under a locale with a decimal comma is checked together with
// the reading in test_number_parser.cpp.
TEST(NumberText, WritesSevenSignificantDigitsInFixedOrExponentialForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        // Zero, of either sign.
        {0.0, "0."},
        {-0.0, "0."},
        // Fixed form for leading-digit exponents -1 to 6, trailing zeros dropped, point kept.
        {1.0, "1."},
        {-1.0, "-1."},
        {2.5, "2.5"},
        {100.0, "100."},
        {200.0, "200."},
        {250.0, "250."},
        {1000.0, "1000."},
        {0.1, "0.1"},
        {0.999, "0.999"},
        {0.1234567, "0.1234567"},
        {0.12345675, "0.1234568"},
        {-273.15, "-273.15"},
        {123456.7, "123456.7"},
        {999999.94, "999999.9"},
        // Exponent 6: seven digits and no point.
        {1e6, "1000000"},
        {2e6, "2000000"},
        {1234567.4, "1234567"},
        {999999.96, "1000000"},  // rounding carries into exponent 6
        // Exponential form below 0.1 and from 1e7 up.
        {0.01, "1.e-002"},
        {0.025, "2.5e-002"},
        {0.005, "5.e-003"},
        {-0.005, "-5.e-003"},
        {0.09999999, "9.999999e-002"},
        {0.099999996, "0.1"},  // rounding carries into exponent -1
        {5.7e-12, "5.7e-012"},
        {1e-16, "1.e-016"},
        {1e9, "1.e+009"},
        {1e15, "1.e+015"},
        {1e18, "1.e+018"},
        {12345678.0, "1.234568e+007"},
        {-12345678.0, "-1.234568e+007"},
        {9999999.6, "1.e+007"},  // rounding carries out of the fixed form
        {1e300, "1.e+300"},
        {std::numeric_limits<double>::max(), "1.797693e+308"},
        {std::numeric_limits<double>::denorm_min(), "4.940656e-324"},
        // Rounding works on the exact binary value: 1.0000015 is stored
        // slightly below its text, 1.0000035 slightly above; true ties (the
        // integers) go to the even digit.
        {1.0000015, "1.000001"},
        {1.0000035, "1.000004"},
        {12345665.0, "1.234566e+007"},
        {12345675.0, "1.234568e+007"},
        // Not finite.
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumberText(c.value), c.text) << "value " << c.value;
    }
}

}  // namespace
}  // namespace diode
