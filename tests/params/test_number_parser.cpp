#include "core/number_parser.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "params/number_text.h"
#include "support/decimal_comma_locale.h"

namespace diode {
namespace {

// Every result of one reading.  The places start with values the reader
// must overwrite, so that a result it forgets to clear shows up.
struct Parsed {
    bool non_empty = true;
    bool number = true;
    bool quit = true;
    bool help = true;
    bool yes = true;
    bool no = true;
    std::int32_t int_result = 77;
    float float_result = 7.0f;
    double double_result = 7.0;
};

Parsed ParseAll(const char* text) {
    Parsed p;
    EngineeringResults places{&p.non_empty, &p.number, &p.quit, &p.help, &p.yes,
                              &p.no,        &p.int_result, &p.float_result, &p.double_result};
    ParseEngineeringNumber(text, places);
    return p;
}

bool AnyAnswerFlag(const Parsed& p) { return p.quit || p.help || p.yes || p.no; }

// Bit-exact comparison that also tells 0.0 from -0.0.
bool SameDouble(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct AcceptedCase {
    std::string text;
    double value;
    std::int32_t int_result;  // 0 where the reader gives no int result
    float float_result;       // 0 where the reader gives no float result
};

TEST(ParseEngineeringNumber, AcceptsNumbersWithSuffixesAndFillsTypedResults) {
    const std::string zeros(400, '0');
    const AcceptedCase cases[] = {
        // The suffix letters, scaled one factor of 1000 at a time.
        {"10n", 1e-08, 0, 1e-08f},
        {"30p", 3e-11, 0, 3e-11f},
        {"1m", 0.001, 0, 0.001f},
        {"1u", 1e-06, 0, 1e-06f},
        {"1n", 9.999999999999999e-10, 0, 1e-09f},
        {"1f", 9.999999999999997e-16, 0, 1e-15f},
        {"1K", 1000.0, 1000, 1000.0f},
        {"1k", 1000.0, 1000, 1000.0f},
        {"1M", 0.001, 0, 0.001f},  // upper case is the same letter: milli
        {"2G", 2000000000.0, 2000000000, 2e9f},
        {"3t", 3000000000000.0, 0, 3e12f},
        {"3k", 3000.0, 3000, 3000.0f},
        {"-5m", -0.005, 0, 0.0f},
        {"1e5k", 1e8, 100000000, 1e8f},
        {"  10k  ", 10000.0, 10000, 10000.0f},
        {"\t7\r\n", 7.0, 7, 7.0f},
        // The number syntax of strtod.
        {"0", 0.0, 0, 0.0f},
        {"-0", -0.0, 0, 0.0f},
        {"+2.5", 2.5, 0, 2.5f},
        {"5.", 5.0, 5, 5.0f},
        {".5", 0.5, 0, 0.5f},
        {"1.e2", 100.0, 100, 100.0f},
        {"-3", -3.0, -3, 0.0f},
        {"0x1p3", 8.0, 8, 8.0f},
        {"0x10", 16.0, 16, 16.0f},
        {"0X.8", 0.5, 0, 0.5f},
        {"0x1.8p1k", 3000.0, 3000, 3000.0f},
        {"0x1p", 9.9999999999999978e-13, 0, 1e-12f},  // "0x1" and the suffix p
        {"9007199254740993", 9007199254740992.0, 0, 9007199254740992.0f},  // halfway: to even
        // Bounds of the int and float results.
        {"2147483647", 2147483647.0, 2147483647, 2147483648.0f},
        {"-2147483648", -2147483648.0, -2147483647 - 1, 0.0f},
        {"2147483648", 2147483648.0, 0, 2147483648.0f},
        {"3.4028234663852886e+38", 3.4028234663852886e+38, 0, std::numeric_limits<float>::max()},
        {"3.4028234663852889e+38", 3.4028234663852889e+38, 0, 0.0f},
        {"1.1754943508222875e-38", 1.1754943508222875e-38, 0, std::numeric_limits<float>::min()},
        {"1.1754943508222874e-38", 1.1754943508222874e-38, 0, 0.0f},
        // Bounds of the range guard.
        {"8.98e307", 8.98e307, 0, 0.0f},
        {"0x1.fffffffffffffp1022", 0x1.fffffffffffffp1022, 0, 0.0f},
        {"2.3e-308", 2.3e-308, 0, 0.0f},
        {"0x1p-1023", 0x1p-1023, 0, 0.0f},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022, 0, 0.0f},
        {"1e-292f", 9.9999999999999991e-308, 0, 0.0f},
        // A denormal number that a large suffix brings back into range.
        {"1e-310t", 9.9999999999999694e-299, 0, 0.0f},
        // Texts too tiny for a double read as zero, as strtod reads them.
        {"1e-400", 0.0, 0, 0.0f},
        {"-1e-99999999999999999999999", -0.0, 0, 0.0f},
        {"0x1p-99999999999k", 0.0, 0, 0.0f},
        {"0." + zeros + "1", 0.0, 0, 0.0f},
        // Long mantissas whose exponent brings them back into range.
        {"1" + zeros + "e-700", 1e-300, 0, 0.0f},
        {"0." + zeros + "1e+700", 1e299, 0, 0.0f},
    };
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        const Parsed p = ParseAll(c.text.c_str());
        EXPECT_TRUE(p.non_empty);
        EXPECT_TRUE(p.number);
        EXPECT_FALSE(AnyAnswerFlag(p));
        EXPECT_TRUE(SameDouble(p.double_result, c.value)) << p.double_result << " != " << c.value;
        EXPECT_EQ(p.int_result, c.int_result);
        EXPECT_EQ(p.float_result, c.float_result);
    }
}

TEST(ParseEngineeringNumber, RefusesTextsThatAreNoAcceptedNumber) {
    const std::string zeros(400, '0');
    const std::string cases[] = {
        // Suffixes: exactly one letter right after the number.
        "1 k", "1mm", "1meg", "1a", "1x", "1e5e", "1..2",
        // Exponent marks without digits leave a rest that is no suffix.
        "1e", "1e+", "1E-",
        // No number at all, and no answer word.
        "abc", ".", "+", "-", "--1", "+-1", "e5", " quit", " help", "quit!", "yes", "x1",
        // "0x" without hex digits reads the "0" and leaves "x".
        "0x", "0xk", "0x.p1",
        // Out of range for the model, infinite or NaN.
        "1e308", "0x1p1023", "1e400", "-1e400", "1" + zeros, "0." + zeros + "1e+800",
        "1e99999999999999999999", "0x1p99999999999", "inf", "-Infinity", "INF", "infinit", "nan", "-NaN",
        "nan(123_abc)", "nan(", "1e-308", "0x1.ffffffffffffp-1024", "1e-310", "1e-293f", "2e-313k",
        // A non-ASCII byte is no white space, whatever a locale may say.
        "1\xa0", "\xa0",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE("text \"" + text + "\"");
        const Parsed p = ParseAll(text.c_str());
        EXPECT_TRUE(p.non_empty);
        EXPECT_FALSE(p.number);
        EXPECT_FALSE(AnyAnswerFlag(p));
        EXPECT_TRUE(SameDouble(p.double_result, 0.0));
        EXPECT_EQ(p.int_result, 0);
        EXPECT_EQ(p.float_result, 0.0f);

        double value = 5.0;
        EXPECT_FALSE(ParseParameterNumber(text.c_str(), &value));
        EXPECT_TRUE(SameDouble(value, 0.0));
    }
}

TEST(ParseEngineeringNumber, BlankOrMissingTextIsEmpty) {
    const char* const cases[] = {"", "   ", " \t\n\v\f\r", nullptr};
    for (const char* text : cases) {
        SCOPED_TRACE(text == nullptr ? std::string("null text") : "text \"" + std::string(text) + "\"");
        const Parsed p = ParseAll(text);
        EXPECT_FALSE(p.non_empty);
        EXPECT_FALSE(p.number);
        EXPECT_FALSE(AnyAnswerFlag(p));
        EXPECT_TRUE(SameDouble(p.double_result, 0.0));
        EXPECT_EQ(p.int_result, 0);
        EXPECT_EQ(p.float_result, 0.0f);
    }
}

TEST(ParseEngineeringNumber, AnswerWordsSetTheirFlagOnly) {
    enum class Answer { kQuit, kHelp, kYes, kNo };
    const struct {
        const char* text;
        Answer answer;
    } cases[] = {
        {"quit", Answer::kQuit}, {"QUIT", Answer::kQuit}, {"q", Answer::kQuit},     {"Q", Answer::kQuit},
        {"quit \t", Answer::kQuit}, {"help", Answer::kHelp}, {"HeLp", Answer::kHelp}, {"h", Answer::kHelp},
        {"H", Answer::kHelp},       {"?", Answer::kHelp},    {"? ", Answer::kHelp},   {"ja", Answer::kYes},
        {"JA", Answer::kYes},       {"j", Answer::kYes},     {"J", Answer::kYes},     {"nein", Answer::kNo},
        {"NEIN", Answer::kNo},      {"n", Answer::kNo},      {"N\n", Answer::kNo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        const Parsed p = ParseAll(c.text);
        EXPECT_TRUE(p.non_empty);
        EXPECT_FALSE(p.number);
        EXPECT_EQ(p.quit, c.answer == Answer::kQuit);
        EXPECT_EQ(p.help, c.answer == Answer::kHelp);
        EXPECT_EQ(p.yes, c.answer == Answer::kYes);
        EXPECT_EQ(p.no, c.answer == Answer::kNo);
        EXPECT_TRUE(SameDouble(p.double_result, 0.0));

        // For the parameter reader they are ordinary names, not numbers.
        double value = 5.0;
        EXPECT_FALSE(ParseParameterNumber(c.text, &value));
        EXPECT_TRUE(SameDouble(value, 0.0));
    }
}

TEST(ParseEngineeringNumber, WithoutDoublePlaceOnlyClearsTheGivenResults) {
    const char* const texts[] = {"3k", "quit", "help", "", "abc", nullptr};
    for (const char* text : texts) {
        SCOPED_TRACE(text == nullptr ? std::string("null text") : "text \"" + std::string(text) + "\"");
        Parsed p;
        ParseEngineeringNumber(text, EngineeringResults{&p.non_empty, &p.number, &p.quit, &p.help, &p.yes, &p.no,
                                                        &p.int_result, &p.float_result, nullptr});
        EXPECT_FALSE(p.non_empty);
        EXPECT_FALSE(p.number);
        EXPECT_FALSE(AnyAnswerFlag(p));
        EXPECT_EQ(p.int_result, 0);
        EXPECT_EQ(p.float_result, 0.0f);
    }
}

TEST(ParseEngineeringNumber, EachResultPlaceIsOptional) {
    // Only the double place: the reading still happens.
    double value = 7.0;
    EngineeringResults only_double;
    only_double.double_result = &value;
    ParseEngineeringNumber("3k", only_double);
    EXPECT_EQ(value, 3000.0);

    // Only some flags and the int place.
    bool number = false;
    bool quit = true;
    std::int32_t int_result = 0;
    EngineeringResults some;
    some.number = &number;
    some.quit = &quit;
    some.int_result = &int_result;
    some.double_result = &value;
    ParseEngineeringNumber("2G", some);
    EXPECT_TRUE(number);
    EXPECT_FALSE(quit);
    EXPECT_EQ(int_result, 2000000000);
    ParseEngineeringNumber("q", some);
    EXPECT_FALSE(number);
    EXPECT_TRUE(quit);
    EXPECT_EQ(int_result, 0);
}

TEST(ParseParameterNumber, ReturnsTheNumberOrFalseAndZero) {
    const struct {
        const char* text;
        bool accepted;
        double value;
    } cases[] = {
        {"3k", true, 3000.0}, {"1n", true, 9.999999999999999e-10}, {" -2.5e-3 ", true, -0.0025},
        {"0", true, 0.0},     {"1e308", false, 0.0},                 {"1 k", false, 0.0},
        {"", false, 0.0},     {nullptr, false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? std::string("null text") : std::string("text \"") + c.text + "\"");
        double value = 5.0;
        EXPECT_EQ(ParseParameterNumber(c.text, &value), c.accepted);
        EXPECT_TRUE(SameDouble(value, c.value)) << value;
        // Without a place for the value the reading still decides.
        EXPECT_EQ(ParseParameterNumber(c.text, nullptr), c.accepted);
    }
}

TEST(NumberLocale, ReadsAndWritesByCConventionsUnderDecimalCommaLocale) {
    ::test::DecimalCommaLocale locale;
    if (!locale.active()) {
        GTEST_SKIP() << "no locale with a decimal comma is installed and none could be generated with localedef";
    }
    // The locale really is in effect: the C library now stops at the point.
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);

    double value = 0.0;
    EXPECT_TRUE(ParseParameterNumber("1.5", &value));
    EXPECT_EQ(value, 1.5);
    EXPECT_TRUE(ParseParameterNumber("-2.5e-3k", &value));
    EXPECT_EQ(value, -2.5);
    EXPECT_FALSE(ParseParameterNumber("1,5", &value));
    EXPECT_EQ(NumberText(-273.15), "-273.15");
    EXPECT_EQ(NumberText(0.025), "2.5e-002");
    EXPECT_EQ(NumberText(1234567.0), "1234567");
}

}  // namespace
}  // namespace diode
