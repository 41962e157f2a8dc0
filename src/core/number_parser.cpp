#include "core/number_parser.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

namespace diode {
namespace {

// Character classes of the "C" locale, written out so that no locale the
// host has set can change them.  Bytes above 0x7f belong to no class.
bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
    return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLetterOrDigit(char c) {
    return IsDecimalDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ToLowerAscii(text[i]) != lower_word[i]) return false;
    }
    return true;
}

// True when [p, end) begins with `lower_word`, ignoring case.
bool StartsWithIgnoringCase(const char* p, const char* end, std::string_view lower_word) {
    if (static_cast<std::size_t>(end - p) < lower_word.size()) return false;
    return EqualsIgnoringCase(std::string_view(p, lower_word.size()), lower_word);
}

// Counts and exponents of texts of any length are capped: only the sign of
// the magnitude estimate built from them matters (see ConvertMantissa).
constexpr std::int64_t kExponentCap = std::int64_t{1} << 40;

std::int64_t AddSaturated(std::int64_t a, std::int64_t b) {
    const std::int64_t sum = a + b;  // both operands stay below 2^44 in magnitude
    if (sum > kExponentCap) return kExponentCap;
    if (sum < -kExponentCap) return -kExponentCap;
    return sum;
}

// The extent of a mantissa "digits[.digits]" followed by an optional exponent
// "<mark>[sign]digits" in [p, end).  `end_of_number` is p when the mantissa
// holds no digit.  `magnitude` estimates the position of the leading nonzero
// digit in units of the exponent's base (ten for decimal, two for hex).
struct MantissaScan {
    const char* end_of_number;
    std::int64_t magnitude;
    bool all_zero;
};

MantissaScan ReadMantissaAndExponent(const char* p, const char* end, bool hex) {
    const auto is_digit = hex ? IsHexDigit : IsDecimalDigit;
    const std::int64_t bits_per_digit = hex ? 4 : 1;
    const char exponent_mark = hex ? 'p' : 'e';

    std::int64_t integer_digits = 0;        // digits before the point, after leading zeros
    std::int64_t leading_fraction_zeros = 0;
    bool seen_nonzero = false;
    bool any_digit = false;
    const char* q = p;
    for (; q != end && is_digit(*q); ++q) {
        any_digit = true;
        if (*q != '0') seen_nonzero = true;
        if (seen_nonzero && integer_digits < kExponentCap) ++integer_digits;
    }
    if (q != end && *q == '.') {
        ++q;
        for (; q != end && is_digit(*q); ++q) {
            any_digit = true;
            if (*q != '0') seen_nonzero = true;
            if (!seen_nonzero && leading_fraction_zeros < kExponentCap) ++leading_fraction_zeros;
        }
    }
    if (!any_digit) return {p, 0, true};

    std::int64_t exponent = 0;
    if (q != end && ToLowerAscii(*q) == exponent_mark) {
        const char* e = q + 1;
        bool negative = false;
        if (e != end && (*e == '+' || *e == '-')) {
            negative = *e == '-';
            ++e;
        }
        if (e != end && IsDecimalDigit(*e)) {
            for (; e != end && IsDecimalDigit(*e); ++e) {
                if (exponent < kExponentCap) exponent = exponent * 10 + (*e - '0');
            }
            if (negative) exponent = -exponent;
            q = e;
        }
        // An exponent mark without digits is not part of the number.
    }

    std::int64_t magnitude = integer_digits > 0 ? (integer_digits - 1) * bits_per_digit
                                                : -(leading_fraction_zeros + 1) * bits_per_digit;
    magnitude = AddSaturated(magnitude, exponent);
    return {q, magnitude, !seen_nonzero};
}

// Converts [first, last), which holds exactly one unsigned mantissa with
// optional exponent, correctly rounded.  std::from_chars reports results that
// round to zero or to infinity as out of range and leaves the value alone;
// the reading then falls back on what a "C" strtod yields for them: zero when
// the text is tiny, infinity when it is huge.  `magnitude` tells which.
double ConvertMantissa(const char* first, const char* last, bool hex, std::int64_t magnitude) {
    double value = 0.0;
    const auto format = hex ? std::chars_format::hex : std::chars_format::general;
    const std::from_chars_result result = std::from_chars(first, last, value, format);
    if (result.ec == std::errc::result_out_of_range) {
        return magnitude < 0 ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return value;
}

struct ReadNumber {
    bool read;         // false: no number at the start of the text
    const char* rest;  // first character after the number
    double value;
};

// Reads a number from the start of [begin, end) the way strtod does in the
// "C" locale: leading white space, an optional sign, then a decimal number,
// a hexadecimal number ("0x1.8p3"), "inf"/"infinity" or "nan"/"nan(chars)",
// the words in any case.  The value is the correctly rounded double.
ReadNumber ReadLikeStrtod(const char* begin, const char* end) {
    const char* p = begin;
    while (p != end && IsCSpace(*p)) ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const auto with_sign = [negative](double v) { return negative ? -v : v; };

    if (StartsWithIgnoringCase(p, end, "inf")) {
        const char* rest = p + 3;
        if (StartsWithIgnoringCase(rest, end, "inity")) rest += 5;
        return {true, rest, with_sign(std::numeric_limits<double>::infinity())};
    }
    if (StartsWithIgnoringCase(p, end, "nan")) {
        const char* rest = p + 3;
        if (rest != end && *rest == '(') {
            const char* q = rest + 1;
            while (q != end && (IsLetterOrDigit(*q) || *q == '_')) ++q;
            if (q != end && *q == ')') rest = q + 1;  // an unclosed "(" is not part of it
        }
        return {true, rest, std::numeric_limits<double>::quiet_NaN()};
    }

    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        const MantissaScan scan = ReadMantissaAndExponent(p + 2, end, /*hex=*/true);
        if (scan.end_of_number != p + 2) {
            const double value = scan.all_zero ? 0.0 : ConvertMantissa(p + 2, scan.end_of_number, true, scan.magnitude);
            return {true, scan.end_of_number, with_sign(value)};
        }
        // "0x" without hex digits: the number is the "0", the "x" is left over.
    }

    const MantissaScan scan = ReadMantissaAndExponent(p, end, /*hex=*/false);
    if (scan.end_of_number == p) return {false, begin, 0.0};
    const double value = scan.all_zero ? 0.0 : ConvertMantissa(p, scan.end_of_number, false, scan.magnitude);
    return {true, scan.end_of_number, with_sign(value)};
}

// The power of ten a one-letter suffix stands for; false for any other rest.
// Both cases mean the same letter, so "M" is milli: there is no mega.
bool SuffixPower(std::string_view rest, int& power) {
    if (rest.empty()) {
        power = 0;
        return true;
    }
    if (rest.size() != 1) return false;
    switch (ToLowerAscii(rest[0])) {
        case 'f': power = -15; return true;
        case 'p': power = -12; return true;
        case 'n': power = -9; return true;
        case 'u': power = -6; return true;
        case 'm': power = -3; return true;
        case 'k': power = 3; return true;
        case 'g': power = 9; return true;
        case 't': power = 12; return true;
        default: return false;
    }
}

double PowerOfTen(int power) {
    switch (power) {
        case -15: return 1e-15;
        case -12: return 1e-12;
        case -9: return 1e-9;
        case -6: return 1e-6;
        case -3: return 1e-3;
        case 3: return 1e3;
        case 9: return 1e9;
        case 12: return 1e12;
        default: return 1.0;
    }
}

int BinaryExponent(double value) {
    int exponent = 0;
    static_cast<void>(std::frexp(value, &exponent));
    return exponent;
}

// Whether the number and its scale stay well inside the double range: the
// sum of their binary exponents must lie in [-1021, 1024], so that neither
// the scaling nor later arithmetic of the model on it overflows or loses
// precision in the denormal range.  A NaN is refused outright: a NaN
// parameter value would poison every result of the model.
bool WithinRange(double number, int power) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    if (std::isnan(number)) return false;
    if (number < -kLargest || number > kLargest) return false;
    const int sum = BinaryExponent(number) + BinaryExponent(PowerOfTen(power)) + 1021;
    return sum >= 0 && sum <= 2045;
}

void SetFlag(bool* flag) {
    if (flag != nullptr) *flag = true;
}

void SetAnswerFlag(std::string_view text, const EngineeringResults& results) {
    if (EqualsIgnoringCase(text, "quit") || EqualsIgnoringCase(text, "q")) {
        SetFlag(results.quit);
    } else if (EqualsIgnoringCase(text, "help") || EqualsIgnoringCase(text, "h") || text == "?") {
        SetFlag(results.help);
    } else if (EqualsIgnoringCase(text, "ja") || EqualsIgnoringCase(text, "j")) {
        SetFlag(results.yes);
    } else if (EqualsIgnoringCase(text, "nein") || EqualsIgnoringCase(text, "n")) {
        SetFlag(results.no);
    }
}

}  // namespace

void ParseEngineeringNumber(const char* text, const EngineeringResults& results) {
    for (bool* flag : {results.non_empty, results.number, results.quit, results.help, results.yes, results.no}) {
        if (flag != nullptr) *flag = false;
    }
    if (results.int_result != nullptr) *results.int_result = 0;
    if (results.float_result != nullptr) *results.float_result = 0.0f;
    if (results.double_result == nullptr) return;
    *results.double_result = 0.0;
    if (text == nullptr) return;

    // The text itself stays untouched: trailing blanks are removed from a copy.
    std::string copy;
    try {
        copy.assign(text, std::strlen(text));
    } catch (const std::bad_alloc&) {
        return;  // without a copy the text counts as not a number
    }
    while (!copy.empty() && IsCSpace(copy.back())) copy.pop_back();
    if (copy.empty()) return;
    SetFlag(results.non_empty);

    const char* const begin = copy.data();
    const char* const end = begin + copy.size();
    const ReadNumber number = ReadLikeStrtod(begin, end);
    if (!number.read) {
        // Only trailing blanks were removed, so " quit" is no answer word.
        SetAnswerFlag(copy, results);
        return;
    }

    int power = 0;
    if (!SuffixPower(std::string_view(number.rest, static_cast<std::size_t>(end - number.rest)), power)) return;
    if (!WithinRange(number.value, power)) return;

    // One factor of 1000 at a time, as the model has always scaled: "1n" is
    // 1/1000/1000/1000 = 9.999999999999999e-10, not the double nearest 1e-9.
    double value = number.value;
    for (int step = 0; step < (power < 0 ? -power : power) / 3; ++step) {
        if (power > 0) {
            value *= 1000.0;
        } else {
            value /= 1000.0;
        }
    }
    *results.double_result = value;

    if (results.float_result != nullptr && value >= 1.1754943508222875e-38 && value <= 3.4028234663852886e+38) {
        *results.float_result = static_cast<float>(value);
    }
    double integral_part = 0.0;
    if (results.int_result != nullptr && value >= -2147483648.0 && value <= 2147483647.0 &&
        std::modf(value, &integral_part) == 0.0) {
        *results.int_result = static_cast<std::int32_t>(value);
    }
    SetFlag(results.number);
}

bool ParseParameterNumber(const char* text, double* value) {
    bool non_empty = false;
    bool number = false;
    double scratch = 0.0;
    EngineeringResults results;
    results.non_empty = &non_empty;
    results.number = &number;
    results.double_result = value != nullptr ? value : &scratch;
    ParseEngineeringNumber(text, results);
    return number;
}

double ReadLeadingNumber(const char* text) {
    if (text == nullptr) return 0.0;
    return ReadLikeStrtod(text, text + std::strlen(text)).value;
}

}  // namespace diode
