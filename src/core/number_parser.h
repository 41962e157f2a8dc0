// The reader of numbers in engineering notation ("10n", "30p", "1e-14",
// "23.0"): a decimal number with at most one suffix letter f p n u m k g t,
// read by the "C" conventions whatever the process locale.
#pragma once

#include <cstdint>

namespace diode {

// Places for the results; each may be null.  Every given place is cleared
// first; the reader does nothing more when `double_result` is null.
struct EngineeringResults {
    bool* non_empty = nullptr;   // text not empty after trailing blanks are removed
    bool* number = nullptr;      // text is an accepted number
    bool* quit = nullptr;        // "quit", "q"
    bool* help = nullptr;        // "help", "h", "?"
    bool* yes = nullptr;         // "ja", "j"
    bool* no = nullptr;          // "nein", "n"
    std::int32_t* int_result = nullptr;
    float* float_result = nullptr;
    double* double_result = nullptr;
};

void ParseEngineeringNumber(const char* text, const EngineeringResults& results);

// True when `text` is an accepted number, with the number in *value (0 when
// it is not); `value` may be null.
bool ParseParameterNumber(const char* text, double* value);

// atof by the "C" conventions: the number at the start of `text`, after
// white space, as strtod reads it; 0 when there is none or `text` is null.
double ReadLeadingNumber(const char* text);

}  // namespace diode
