#include "results/operating_point.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/number_parser.h"

namespace diode {
namespace {

// One read takes at most this many characters minus one, line break included.
constexpr int kLineBuffer = 254;

// The file's lines; a null label stands for a value line.
struct FileLine {
    const char* label;
    double InstanceState::*field;
};

constexpr FileLine kFileLines[] = {
    {"QOP of Diode Model by Prof. Kestrin:", nullptr},
    {"total voltage across diode Uak [V]:", nullptr},
    {nullptr, &InstanceState::V},
    {"total current of diode Iak [A] :", nullptr},
    {nullptr, &InstanceState::I},
    {"small signal conductivity of junction g [A/V= S= 1/Ohm]:", nullptr},
    {nullptr, &InstanceState::op_conductance},
    {"junction and diffusion capacity C_s, Cd[As/V= F]:", nullptr},
    {nullptr, &InstanceState::CJNCT},
    {nullptr, &InstanceState::CDIFF},
    {"diffusion charge , Qcd0 [As=C]:", nullptr},
    {nullptr, &InstanceState::Qcd0},
};

// "%g": six significant digits, written by the "C" conventions whatever the
// process locale.
void write_value(std::FILE* file, double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::general, 6);
    *result.ptr = '\0';
    std::fprintf(file, "%s\n", text);
}

}  // namespace

void ReadOperatingPoint(InstanceState& state, const char* path) {
    if (path == nullptr) return;
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return;
    char line[kLineBuffer];
    for (const FileLine& entry : kFileLines) {
        // A file that ends early yields 0 for each missing value.
        if (std::fgets(line, kLineBuffer, file) == nullptr) line[0] = '\0';
        // A value that is not finite ("nan", "inf", "1e400") is read like a
        // line that holds no number.
        if (entry.field != nullptr) {
            const double value = ReadLeadingNumber(line);
            state.*entry.field = std::isfinite(value) ? value : 0.0;
        }
    }
    std::fclose(file);
}

void WriteOperatingPoint(const InstanceState& state, const char* path) {
    if (path == nullptr) return;
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) return;
    for (const FileLine& entry : kFileLines) {
        if (entry.field == nullptr) {
            std::fprintf(file, "%s\n", entry.label);
        } else {
            write_value(file, state.*entry.field);
        }
    }
    std::fclose(file);
}

}  // namespace diode
