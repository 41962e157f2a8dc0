#include "params/number_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace diode {
namespace {

constexpr int kSignificantDigits = 7;

// The 7 significant digits of a finite nonzero magnitude, rounded half to
// even on the exact binary value, and the decimal exponent of the leading
// digit after rounding (9999999.6 gives "1000000" and 7).
struct Digits {
    char digits[kSignificantDigits];
    int exponent;
};

Digits RoundToSignificantDigits(double magnitude) {
    // std::to_chars in scientific form with 6 decimals yields "d.dddddde[+-]x..."
    // by the "C" conventions whatever the locale; it cannot fail for a finite
    // value in a buffer this size.
    char buffer[32];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, kSignificantDigits - 1);
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));

    Digits result{};
    std::size_t digit_count = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] != '.' && digit_count < kSignificantDigits) result.digits[digit_count++] = text[i];
    }
    ++i;  // past 'e'
    const bool negative_exponent = i < text.size() && text[i] == '-';
    ++i;  // past the exponent's sign, which to_chars always writes
    int exponent = 0;
    for (; i < text.size(); ++i) exponent = exponent * 10 + (text[i] - '0');
    result.exponent = negative_exponent ? -exponent : exponent;
    return result;
}

// The digits `first`..`last` (exclusive) without their trailing zeros.
std::string_view WithoutTrailingZeros(const char* first, const char* last) {
    while (last != first && last[-1] == '0') --last;
    return std::string_view(first, static_cast<std::size_t>(last - first));
}

}  // namespace

std::string NumberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Negative zero is written like zero: a message has no use for its sign.
    if (value == 0.0) return "0.";

    const Digits rounded = RoundToSignificantDigits(std::fabs(value));
    const char* const digits = rounded.digits;
    const int d = rounded.exponent;

    std::string text;
    if (value < 0) text += '-';
    if (d < -1 || d > kSignificantDigits - 1) {
        // Exponential form: "d.dddddd" without trailing zeros, the point kept,
        // then the exponent with its sign and at least three digits.
        text += digits[0];
        text += '.';
        text += WithoutTrailingZeros(digits + 1, digits + kSignificantDigits);
        text += 'e';
        text += d < 0 ? '-' : '+';
        char exponent[8];
        const std::to_chars_result end = std::to_chars(exponent, exponent + sizeof exponent, d < 0 ? -d : d);
        const std::size_t length = static_cast<std::size_t>(end.ptr - exponent);
        text.append(length < 3 ? 3 - length : 0, '0');
        text.append(exponent, length);
    } else if (d == kSignificantDigits - 1) {
        // All seven digits are in front of the point, and no point is written.
        text.append(digits, kSignificantDigits);
    } else if (d >= 0) {
        // Fixed form: 6 - d digits after the point, trailing zeros dropped.
        text.append(digits, static_cast<std::size_t>(d) + 1);
        text += '.';
        text += WithoutTrailingZeros(digits + d + 1, digits + kSignificantDigits);
    } else {
        // d == -1: "0." and all seven digits.
        text += "0.";
        text += WithoutTrailingZeros(digits, digits + kSignificantDigits);
    }
    return text;
}

}  // namespace diode
