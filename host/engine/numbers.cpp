/*
 * Reads and writes numbers without regard to the process locale, and prepares netlist text for
 * comparison and for messages. Both readers let scan_decimal measure the numeric prefix, then
 * judge what follows by their own rules: parse_spice_number takes a scale and unit letters,
 * classify_device_number one scale letter at most. Conversion goes through c_strtod, which
 * format_number also uses to test that its text reads back unchanged.
 */
#include "engine/numbers.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace hostsim {
namespace {

// Every reading and writing here is by the "C" conventions, whatever locale
// a program that embeds the engine has set.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// strtod in the "C" locale.
double c_strtod(const char* text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, nullptr, c_locale);
}

// Scans [sign] digits [. digits] [e [sign] digits] from the start of `text`.
// Returns the length of the number, 0 when there is none.  An "e" without
// digits after it is not part of the number.
std::size_t scan_decimal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Counts digits on both sides of the point, so "5." and ".5" are numbers while "." and "+" are
    // not.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // Looks ahead with j and moves i only once an exponent digit is found: "2e-3" gives 4, but
        // "2e" and "2e+" give 1 and leave the "e" to the caller as a suffix.
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        std::size_t exp_digits = 0;
        while (j < text.size() && is_digit(text[j])) ++j, ++exp_digits;
        if (exp_digits > 0) i = j;
    }
    return i;
}

double to_double(std::string_view digits) {
    const std::string copy(digits);
    return c_strtod(copy.c_str());
}

bool starts_with_meg(std::string_view rest) {
    return rest.size() >= 3 && lower(rest[0]) == 'm' && lower(rest[1]) == 'e' && lower(rest[2]) == 'g';
}

}  // namespace

std::optional<double> parse_spice_number(std::string_view text) {
    const std::size_t n = scan_decimal(text);
    if (n == 0) return std::nullopt;
    std::string_view rest = text.substr(n);
    for (char c : rest) {
        if (!is_alpha(c)) return std::nullopt;
    }
    // The scale joins the exponent, so that "15u" is the double nearest to
    // 15e-6 rather than 15 times the double nearest to 1e-6.
    int exponent = 0;
    double factor = 1.0;
    if (!rest.empty()) {
        // Tested, like "mil", before the switch, whose 'm' would otherwise turn "1meg" into 1e-3.
        if (starts_with_meg(rest)) {
            exponent = 6;
        } else if (rest.size() >= 3 && lower(rest[0]) == 'm' && lower(rest[1]) == 'i' && lower(rest[2]) == 'l') {
            // Not a power of ten, so it cannot join the exponent and is multiplied in afterwards.
            factor = 25.4e-6;
        } else {
            switch (lower(rest[0])) {
                // Only the first letter counts, and a scale wins over a unit: "10F" is 10e-15,
                // whereas "10V" stays 10.
                case 'f': exponent = -15; break;
                case 'p': exponent = -12; break;
                case 'n': exponent = -9; break;
                case 'u': exponent = -6; break;
                case 'm': exponent = -3; break;
                case 'k': exponent = 3; break;
                case 'g': exponent = 9; break;
                case 't': exponent = 12; break;
                default: break;  // a unit letter only
            }
        }
    }
    std::string digits(text.substr(0, n));
    long own_exponent = 0;
    if (const auto e = digits.find_first_of("eE"); e != std::string::npos) {
        // The written exponent is cut off and added to the scale's: "1.5e3k" becomes digits "1.5"
        // and exponent 3 + 3, converted as "1.5e6".
        own_exponent = std::strtol(digits.c_str() + e + 1, nullptr, 10);
        digits.erase(e);
    }
    // strtol saturates on overflow, so an absurdly long exponent also lands outside this bound,
    // and the sum below stays small.
    if (own_exponent > 100000 || own_exponent < -100000) return std::nullopt;
    const std::string scaled = digits + "e" + std::to_string(own_exponent + exponent);
    const double value = c_strtod(scaled.c_str()) * factor;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

DeviceNumber classify_device_number(std::string_view text, double* value) {
    if (value != nullptr) *value = 0.0;
    const std::size_t n = scan_decimal(text);
    if (n == 0) return DeviceNumber::NotANumber;
    std::string_view rest = text.substr(n);
    double scale = 1.0;
    if (!rest.empty()) {
        if (starts_with_meg(rest)) return DeviceNumber::Meg;
        // Stricter than parse_spice_number: "1kOhm" is malformed here, though "1megohm" has
        // already returned Meg.
        if (rest.size() != 1) return DeviceNumber::Malformed;
        switch (lower(rest[0])) {
            case 'f': scale = 1e-15; break;
            case 'p': scale = 1e-12; break;
            case 'n': scale = 1e-9; break;
            case 'u': scale = 1e-6; break;
            case 'm': scale = 1e-3; break;
            case 'k': scale = 1e3; break;
            case 'g': scale = 1e9; break;
            case 't': scale = 1e12; break;
            default: return DeviceNumber::Malformed;
        }
    }
    const double number = to_double(text.substr(0, n));
    // The device accepts magnitudes from 2^-1023 up to (not including) 2^1023
    // and zero, judged on the number and its scale together.
    if (!std::isfinite(number)) return DeviceNumber::OutOfRange;
    int e_number = 0;
    int e_scale = 0;
    std::frexp(number, &e_number);
    std::frexp(scale, &e_scale);
    // frexp writes x as m * 2^e with m in [0.5, 1), and the two exponents are added instead of
    // testing the product. Without a suffix the scale 1.0 has e = 1, so e_number may run from
    // -1022 to 1023, which is 2^-1023 up to just below 2^1023. Zero has no meaningful exponent and
    // is let through.
    if (number != 0.0 && (e_number + e_scale + 1021 < 0 || e_number + e_scale + 1021 > 2045)) {
        return DeviceNumber::OutOfRange;
    }
    if (value != nullptr) *value = number * scale;
    return DeviceNumber::Number;
}

std::string format_number(double value) {
    char buffer[40];
    char* end = buffer;
    for (int digits = 6; digits <= 17; ++digits) {
        // The last byte is held back for the null that c_strtod needs. Seventeen significant
        // digits identify any finite double, so the loop has a faithful text by then at the
        // latest; 0.1 stops at the first try. A NaN equals nothing and runs to the end.
        end = std::to_chars(buffer, buffer + sizeof buffer - 1, value, std::chars_format::general, digits).ptr;
        *end = '\0';
        if (c_strtod(buffer) == value) break;
    }
    return {buffer, end};
}

std::string to_upper(std::string s) {
    for (char& c : s) c = upper(c);
    return s;
}

std::string to_lower(std::string s) {
    for (char& c : s) c = lower(c);
    return s;
}

std::string excerpt(std::string_view text) {
    constexpr std::size_t kShown = 32;
    std::string out;
    bool plain = text.size() <= 2 * kShown;
    for (char c : text) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8, would be
        // negative and count as control bytes.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) plain = false;
    }
    if (plain) return std::string(text);
    for (char c : text.substr(0, kShown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    if (text.size() > kShown) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace hostsim
