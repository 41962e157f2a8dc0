// A datasheet's figures as diode-fit reads them from a TOML file, SI units
// throughout.  Every section is optional; at least one figure is needed.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"
#include "part.h"

namespace fit {

struct Point {
    double x = 0.0;
    double y = 0.0;
};

// A figure's datasheet value and tolerance, where the file gives it.
struct Target {
    double value = 0.0;
    double tolerance = 0.0;
};

struct ForwardTable {
    double tj = 25.0;
    std::vector<Point> points;  // [IF in A, VF in V]
    double tolerance = 0.0;
};

struct CapacitanceSection {
    std::vector<Point> points;  // [VR in V, CJ in F]
    double tolerance = 0.0;
};

struct RecoveryTest {
    RecoveryCondition condition;
    std::optional<Target> qrr, irrm, trr, softness;
    TrrRule trr_rule;
    QrrRule qrr_rule = QrrRule::Integral;
};

struct ThermalSection {
    std::optional<Target> rth_jc;
    std::vector<Point> zth_jc;  // [t in s, Zth in K/W]
    double zth_tolerance = 0.0;
};

struct Datasheet {
    std::string file;
    std::string name = "PART";
    std::vector<ForwardTable> forward;
    std::optional<CapacitanceSection> capacitance;
    std::vector<RecoveryTest> recovery;
    std::optional<ThermalSection> thermal;
    std::optional<double> stray_l, vrrm;
};

Datasheet read_datasheet(const std::string& path);          // throws InputError
Datasheet parse_datasheet(const std::string& text, const std::string& file);  // throws InputError

}  // namespace fit
