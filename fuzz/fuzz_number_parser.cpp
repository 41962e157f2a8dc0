// Feeds arbitrary bytes to the number reader and checks the invariants of
// its results, and compares every reading with the C library's strtod, which
// in this process runs in the "C" locale and rounds correctly.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/number_parser.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Tells -0.0 from 0.0 and takes a NaN as equal to the same NaN, neither of which == does.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// word must be in lower case, as only text is folded. The whole text has to match, so "quits" is
// not "quit".
bool IsWord(const std::string& text, const char* word) {
    if (text.size() != std::strlen(word)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (Lower(text[i]) != word[i]) return false;
    }
    return true;
}

// The defaults are the result of a refused text apart from non_empty, so Reference can return
// early without clearing anything.
struct Expected {
    bool non_empty = false;
    bool number = false;
    bool quit = false, help = false, yes = false, no = false;
    double value = 0.0;
    std::int32_t int_result = 0;
    float float_result = 0.0f;
};

// The reading, built on strtod: the reference the reader must match bit for bit.
Expected Reference(const char* text) {
    Expected e;
    std::string copy(text);
    while (!copy.empty() && IsCSpace(copy.back())) copy.pop_back();
    if (copy.empty()) return e;
    e.non_empty = true;

    char* rest = nullptr;
    // strtod skips leading blanks and stops at the first character it cannot use, so "4.7k" leaves
    // the suffix "k" and later gives 4700.
    const double n = std::strtod(copy.c_str(), &rest);
    // Nothing was converted, so the text may be an answer word. Leading blanks are still in it, so
    // " quit" sets no flag.
    if (rest == copy.c_str()) {
        e.quit = IsWord(copy, "quit") || IsWord(copy, "q");
        e.help = IsWord(copy, "help") || IsWord(copy, "h") || copy == "?";
        e.yes = IsWord(copy, "ja") || IsWord(copy, "j");
        e.no = IsWord(copy, "nein") || IsWord(copy, "n");
        return e;
    }
    int power = 0;
    const std::string suffix(rest);
    if (!suffix.empty()) {
        // A single letter in either case is the longest suffix: "10M" is 0.01, as m stands for
        // 1e-3, and "1meg" is refused.
        if (suffix.size() != 1) return e;
        switch (Lower(suffix[0])) {
            case 'f': power = -15; break;
            case 'p': power = -12; break;
            case 'n': power = -9; break;
            case 'u': power = -6; break;
            case 'm': power = -3; break;
            case 'k': power = 3; break;
            case 'g': power = 9; break;
            case 't': power = 12; break;
            default: return e;
        }
    }
    // strtod also reads "nan" and "inf" and gives infinity for "1e999"; these stay non-empty texts
    // without a number.
    if (std::isnan(n) || n < -1.7976931348623157e+308 || n > 1.7976931348623157e+308) return e;
    int en = 0;
    int es = 0;
    std::frexp(n, &en);
    std::frexp(std::pow(10.0, power), &es);
    // Refuses by the sum of the binary exponents, before any scaling. "1e308k" gives 1024 + 10 +
    // 1021 = 2055 and is refused. Without a suffix es is 1, so a plain "1e308" is refused as well,
    // with 2046.
    if (en + es + 1021 < 0 || en + es + 1021 > 2045) return e;
    double v = n;
    // Scales in steps of 1000, as a single factor could round differently: "10n" is 10 divided by
    // 1000 three times.
    for (int i = 0; i < std::abs(power) / 3; ++i) v = power > 0 ? v * 1000.0 : v / 1000.0;
    e.number = true;
    e.value = v;
    // Zero, negative values and those outside the normal float range leave the float result at 0.
    if (v >= 1.1754943508222875e-38 && v <= 3.4028234663852886e+38) e.float_result = static_cast<float>(v);
    double whole = 0.0;
    // 4700 passes; 2.5 has a fraction and 3e9 is out of range, so both leave 0. The range test
    // also keeps the cast defined.
    if (v >= -2147483648.0 && v <= 2147483647.0 && std::modf(v, &whole) == 0.0) {
        e.int_result = static_cast<std::int32_t>(v);
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // ends in a NUL of its own
    const std::string before = text;

    bool non_empty = true, number = true, quit = true, help = true, yes = true, no = true;
    // The starting values differ from the cleared state, so a place the reader does not write
    // shows up in the checks below.
    std::int32_t int_result = 77;
    float float_result = 7.0f;
    double double_result = 7.0;
    diode::ParseEngineeringNumber(text.c_str(), {&non_empty, &number, &quit, &help, &yes, &no, &int_result,
                                                 &float_result, &double_result});
    Check(text == before, "the text is not modified");

    Check(!number || non_empty, "a number is a non-empty text");
    Check(static_cast<int>(quit) + help + yes + no <= 1, "at most one answer word");
    Check(!(number && (quit || help || yes || no)), "a number is no answer word");
    Check(!(quit || help || yes || no) || non_empty, "an answer word is a non-empty text");
    Check(std::isfinite(double_result), "the value is finite");
    if (!number) {
        Check(SameBits(double_result, 0.0), "no number: the value is 0");
        Check(int_result == 0 && float_result == 0.0f, "no number: int and float results are 0");
    }

    // Both readings take a C string, so bytes behind an embedded NUL count for neither.
    const Expected expected = Reference(text.c_str());
    Check(non_empty == expected.non_empty, "non-empty flag as strtod tells");
    Check(number == expected.number, "number flag as strtod tells");
    Check(quit == expected.quit && help == expected.help && yes == expected.yes && no == expected.no,
          "answer flags as the reference tells");
    // The bits are compared, so "-0" must give -0.0.
    Check(SameBits(double_result, expected.value), "the value is the one strtod gives");
    Check(int_result == expected.int_result, "the int result as the reference tells");
    Check(float_result == expected.float_result, "the float result as the reference tells");

    double value = 5.0;
    const bool accepted = diode::ParseParameterNumber(text.c_str(), &value);
    Check(accepted == number, "ParseParameterNumber accepts what the full reader accepts");
    Check(SameBits(value, double_result), "ParseParameterNumber gives the same value");
    Check(accepted || SameBits(value, 0.0), "ParseParameterNumber false: the value is 0");
    Check(diode::ParseParameterNumber(text.c_str(), nullptr) == accepted, "the reading runs without a value place");

    // Without a double place only the given places are cleared.
    bool flags[6] = {true, true, true, true, true, true};
    // Set again because the first call has overwritten them; zeros left from it would pass for
    // cleared places.
    int_result = 77;
    float_result = 7.0f;
    diode::ParseEngineeringNumber(text.c_str(), {&flags[0], &flags[1], &flags[2], &flags[3], &flags[4], &flags[5],
                                                 &int_result, &float_result, nullptr});
    for (bool flag : flags) Check(!flag, "no double place: every flag cleared");
    Check(int_result == 0 && float_result == 0.0f, "no double place: results cleared");
    return 0;
}
