// validate: self-heated operating points of seeded random parts, each
// solved from scratch by hostsim and by ngspice's self-heating diode, with
// radiation off so that the device's thermal chain is ngspice's RTH0.
#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "common/self_heated_parts.h"
#include "diode_udm.h"
#include "engine/error.h"

namespace validate {
namespace {

// Solves the operating points of a few hundred seeded random parts in both simulators and checks
// that they agree on voltage and junction rise, and on which parts have a solution at all. Each
// part becomes a device and a drive line, goes through hostsim and ngspice, and comes back as an
// outcome that is counted into one running tally. A part that hostsim cannot solve is a result
// here, not a failure of the program. The tally becomes three report rows and a note after the
// last part.
constexpr int kParts = 200;
// The case's tie to ambient: it holds the case there.
constexpr double kCaseTie = 1e3;  // W/K
// Where the device's leakage Is(Tj) tanh(V) carries more than this share of
// the current, the peer's leakage (Is at the ambient) no longer stands for
// it, and the two are not compared.
constexpr double kLeakageShare = 1e-4;

// The chain to ambient is 1e-6 + rth + 1/1000, so a part of 10 K/W gets 10.001001 K/W in both
// simulators.
Device sweep_device(const self_heated::Part& part, int k) {
    Device d;
    // Parts 2, 5, 8 and so on use the dynamic thermal model. A steady point does not depend on the
    // heat capacity, so they are held to the same tolerances.
    d.type_therm = k % 3 == 2 ? 2 : 1;
    d.tempamb = part.tempamb;
    d.isat0 = part.isat0;
    d.m = part.m;
    d.vgap = part.vgap;
    d.rb = part.rb;
    // map_to_peer throws for a dynamic part that holds heat anywhere but at the junction.
    d.c_therm_i = d.c_therm_amb = 0.0;
    d.r_therm_i = 1e-6;
    d.r_therm_c = part.rth;
    d.alpha_conv = 0.0;
    d.g_cond_amb = kCaseTie;
    return d;
}

std::string drive_line(const self_heated::Part& p) {
    std::ostringstream s;
    if (p.current_drive) {
        // A SPICE current source drives its current from the first node through itself to the
        // second, so this order feeds the amps into node a.
        s << "I1 0 a DC " << number(p.amps);
    } else {
        s << "V1 in 0 DC " << number(self_heated::drive_voltage(p)) << "\nR1 in a "
          << number(self_heated::kDriveResistance);
    }
    return s.str();
}

// One part's point as a simulator left it: pin voltage and junction rise.
struct Point {
    // While this is false, the voltage and rise are placeholders and must not be compared.
    bool solved = false;
    double v = 0, rise = 0;
};

struct Outcome {
    Point ours, peer;
    bool leakage_apart = false;  // the two leakages differ: not compared
};

Outcome run_part(Runner& run, const self_heated::Part& part, int k) {
    const Device d = sweep_device(part, k);
    auto values = values_for(d);
    values["DRIVE"] = drive_line(part);
    Outcome o;
    // Only hostsim's own error marks the part as unsolved; other exceptions pass through and end
    // the whole run.
    try {
        const Table t = run.hostsim("heat_sweep", values).at("op");
        o.ours = {true, t.column("V(a)").at(0), t.column("D1:TEMP_JNCT").at(0) - d.tempamb};
        const double i = t.column("D1:I").at(0);
        const double tj = t.column("D1:TEMP_JNCT").at(0);
        // The leakage depends on the voltage behind the series resistance, hence the pin voltage
        // less i·RB. At 10 A, more than 1 mA of leakage takes the part out of the comparison.
        const double leakage = model_saturation(d, tj) * std::tanh(o.ours.v - i * d.rb);
        o.leakage_apart = std::fabs(leakage) > kLeakageShare * std::fabs(i);
    } catch (const hostsim::SimError&) {
        o.ours.solved = false;
    }
    // ngspice runs even after hostsim has failed, because count must tell a part that neither
    // solves from one that only ngspice does. An empty table leaves the peer unsolved.
    const Table peer = run.ngspice("heat_sweep", values, {"op.out"}, true).at("op.out");
    if (!peer.rows.empty()) o.peer = {true, peer.column("v(a)").at(0), peer.column("v(tj)").at(0)};
    return o;
}

// The counts tie together: peer = both + peer_only + peer_past_limit, ours = both + ours_only, and
// both = compared parts + leakage_apart.
struct Tally {
    int ours = 0, peer = 0, both = 0, peer_only = 0, peer_past_limit = 0, ours_only = 0, leakage_apart = 0;
    std::vector<double> index, v_peer, v_ours;
    // Starting below zero lets the first compared part take the place even when its difference is
    // exactly 0.
    double worst_rise = -1.0, rise_peer = 0.0, rise_ours = 0.0;
    int worst_rise_part = -1;
};

void count(Tally& t, const Outcome& o, double tempamb, int k) {
    t.ours += o.ours.solved;
    t.peer += o.peer.solved;
    if (o.peer.solved && !o.ours.solved) {
        // The model holds no junction past its hottest temperature.
        (o.peer.rise + tempamb > UDM_HOTTEST_JUNCTION ? t.peer_past_limit : t.peer_only) += 1;
    }
    if (o.ours.solved && !o.peer.solved) ++t.ours_only;
    // Parts solved on one side or neither stop here, so the vectors below stay of equal length and
    // hold true pairs.
    if (!o.ours.solved || !o.peer.solved) return;
    ++t.both;
    if (o.leakage_apart) {
        ++t.leakage_apart;
        return;
    }
    t.index.push_back(k);
    t.v_peer.push_back(o.peer.v);
    t.v_ours.push_back(o.ours.v);
    const double d = std::fabs(o.ours.rise - o.peer.rise);
    if (d > t.worst_rise) {
        t.worst_rise = d;
        t.rise_peer = o.peer.rise;
        t.rise_ours = o.ours.rise;
        t.worst_rise_part = k;
    }
}

}  // namespace

void heat_sweep(Runner& run, Report& report) {
    // The fixed seed starts the generator in the same state each time, so a part number in the
    // report can be traced again.
    std::mt19937_64 rng(20261224);
    Tally t;
    for (int k = 0; k < kParts; ++k) {
        const self_heated::Part part = self_heated::random_part(rng, k);
        count(t, run_part(run, part, k), part.tempamb, k);
    }
    const std::string group = "Self-heating sweep";
    // The difference is peer_only, not peer minus both: with 198 solved by ngspice, 195 by both
    // and 3 past the limit, it is 0. The zero tolerance allows no missing part.
    Row missing{group, "parts that ngspice solves below 5000 °C and hostsim does not", "", double(t.peer),
                double(t.both), Measure::Count, double(t.peer_only), 0.0};
    report.rows.push_back(missing);
    report.rows.push_back(worst_relative(group, "V", "V", "part", t.index, t.v_peer, t.v_ours, 2e-3));
    char rise[128];
    std::snprintf(rise, sizeof rise, "junction rise, worst of %zu parts (part %d)", t.index.size(), t.worst_rise_part);
    // The rise is judged in kelvin, 0.5 K at most, and the row shows the two rises of the part
    // that differs most.
    report.rows.push_back({group, rise, "K", t.rise_peer, t.rise_ours, Measure::Kelvin, t.worst_rise, 0.5});
    char note[1400];
    // The arguments must keep the order of the placeholders in the text; both is passed twice
    // because the note quotes it twice.
    std::snprintf(note, sizeof note,
                  "**Self-heating sweep.** %d seeded random parts, each operating point solved from scratch: "
                  "`ISAT0` 1e-14 to 1e-3 A, `M` 0.8 to 2.5, `RB` 0.3 mΩ to 0.2 Ω, `VGAP` 0.7 to 1.3 V (all "
                  "log-uniform or uniform), `R_THERM_C` 0.1 to 50 K/W with the case tied to ambient (`G_COND_AMB` "
                  "= 1 kW/K, `SIGMA_RAD` = 0), `TEMPAMB` −20 to 100 °C, 0.1 to 500 A from a current source (even "
                  "parts) or from a voltage source through 0.5 Ω (odd parts), `TYPE_THERM` 1 or 2. ngspice solves "
                  "%d, hostsim %d, both %d. Of those ngspice solves and hostsim does not, %d lie below 5000 °C and "
                  "%d above, where hostsim stops with an error that names the device (the model scales its "
                  "junction law up to 5000 °C); hostsim alone solves %d. Of the %d solved by both, %d are left "
                  "out of the comparison because the device's leakage at the junction temperature carries more "
                  "than %.0e of the current (ngspice's stand-in takes it at the ambient); the rows compare the "
                  "other %zu.",
                  kParts, t.peer, t.ours, t.both, t.peer_only, t.peer_past_limit, t.ours_only, t.both, t.leakage_apart,
                  kLeakageShare, t.index.size());
    report.notes.push_back(note);
}

}  // namespace validate
