/*
 * Parses a leading number by skipping white space and taking the sign itself, then letting
 * std::from_chars read the rest.
 */
#include "params/number_reader.h"

#include <charconv>
#include <cstring>

namespace diode {

double ReadLeadingNumber(const char* text) {
    if (text == nullptr) return 0.0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    const bool negative = *text == '-';
    // std::from_chars accepts no leading plus sign.
    if (*text == '+' || *text == '-') ++text;
    double value = 0.0;
    const auto result = std::from_chars(text, text + std::strlen(text), value, std::chars_format::general);
    if (result.ec != std::errc()) return 0.0;
    return negative ? -value : value;
}

}  // namespace diode
