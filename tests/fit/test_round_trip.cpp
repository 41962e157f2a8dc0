// The round trip: figures measured through hostsim from two known parts far
// apart become a datasheet, and the fit of that datasheet meets every
// figure within a third of its tolerance.  One test's four recovery figures
// leave a valley of shapes (BETA, DELTA, SF) that meet them nearly alike;
// where the search ends along it moves with the last bits of the simulator's
// time points, and over seven variants of those the worst figure ended
// between 0.05 and 0.29 of its tolerance (trr of the small part).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "datasheet.h"
#include "fit.h"

namespace fit {
namespace {

#ifdef FIT_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct KnownPart {
    const char* title;
    Part part;
    std::vector<double> tj, currents, reverse_voltages, zth_times;
    RecoveryCondition recovery;
};

Part with(std::initializer_list<std::pair<Param, double>> values) {
    Part p;
    for (const auto& [param, v] : values) p.set(param, v);
    return p;
}

// A small fast diode and a large slow one.
KnownPart small_fast() {
    return {"small fast",
            with({{Param::TEMP0, 25}, {Param::ISAT0, 2e-12}, {Param::M, 1.6}, {Param::RB, 0.08}, {Param::VGAP, 1.15},
                  {Param::C0_JNCT, 60e-12}, {Param::VDIFF_JNCT, 0.7}, {Param::ALPHA_JNCT, 0.45}, {Param::DELTA_JNCT, 0.1},
                  {Param::TAU, 25e-9}, {Param::BETA, 0.9}, {Param::DELTA, 0.2}, {Param::SF, 2.0}, {Param::TYPE_DYN, 2},
                  {Param::R_THERM_I, 0.8}, {Param::R_THERM_C, 2.2}, {Param::C_THERM_J, 5e-4}, {Param::C_THERM_I, 8e-3}}),
            {25, 125}, {0.5, 2, 8}, {1, 10, 100}, {1e-4, 1e-3, 1e-2, 0.1, 1},
            {4.0, 200e6, 200.0, 25.0}};
}

KnownPart large_slow() {
    return {"large slow",
            with({{Param::TEMP0, 25}, {Param::ISAT0, 5e-9}, {Param::M, 1.9}, {Param::RB, 2e-3}, {Param::VGAP, 1.05},
                  {Param::C0_JNCT, 4e-9}, {Param::VDIFF_JNCT, 0.5}, {Param::ALPHA_JNCT, 0.35}, {Param::DELTA_JNCT, 0.02},
                  {Param::TAU, 2e-6}, {Param::BETA, 0.85}, {Param::DELTA, 0.15}, {Param::SF, 4.0}, {Param::TYPE_DYN, 2},
                  {Param::R_THERM_I, 0.05}, {Param::R_THERM_C, 0.15}, {Param::C_THERM_J, 0.05}, {Param::C_THERM_I, 1.0}}),
            {25, 150}, {10, 100, 400}, {5, 50, 500}, {1e-3, 1e-2, 0.1, 1, 10},
            {100.0, 50e6, 600.0, 25.0}};
}

std::string pairs(const std::vector<double>& x, const std::vector<double>& y) {
    std::string text = "[";
    for (std::size_t k = 0; k < x.size(); ++k) text += fmt::format("{}[{:.17g}, {:.17g}]", k ? ", " : "", x[k], y[k]);
    return text + "]";
}

// The datasheet file of the part's own simulated figures.
std::string datasheet_of(const Simulator& sim, const KnownPart& k) {
    std::string text = "name = \"TRUTH\"\n";
    for (double tj : k.tj) {
        const auto vf = simulate_forward(sim, k.part, tj, k.currents);
        text += fmt::format("[[forward]]\ntj = {}\npoints = {}\n", tj, pairs(k.currents, vf.value()));
    }
    const auto cj = simulate_capacitance(sim, k.part, k.reverse_voltages);
    text += fmt::format("[capacitance]\npoints = {}\n", pairs(k.reverse_voltages, cj.value()));
    const auto rr = simulate_recovery(sim, k.part, k.recovery, TrrRule{}, QrrRule::Integral).value().figures;
    text += fmt::format("[[recovery]]\nif = {}\ndidt = {}\nvr = {}\ntj = {}\nqrr = {:.17g}\nirrm = {:.17g}\ntrr = {:.17g}\n"
                        "softness = {:.17g}\n",
                        k.recovery.forward_current, k.recovery.didt, k.recovery.reverse_voltage, k.recovery.tj, rr.qrr,
                        rr.irrm, rr.trr, rr.softness);
    const auto zth = simulate_zth(sim, k.part, k.zth_times);
    text += fmt::format("[thermal]\nrth_jc = {:.17g}\nzth_jc = {}\n", simulate_rth(sim, k.part).value(), pairs(k.zth_times, zth.value()));
    return text;
}

TEST(RoundTrip, EveryFigureWithinAThirdOfItsTolerance) {
    const Simulator sim(FIT_PLUGIN);
    ThreadPool pool(2);
    std::vector<KnownPart> parts{small_fast(), large_slow()};
    // Under the sanitizers the large part alone would take minutes.
    if (kSanitized) parts.pop_back();
    for (const KnownPart& known : parts) {
        SCOPED_TRACE(known.title);
        const std::string text = datasheet_of(sim, known);
        const Datasheet sheet = parse_datasheet(text, "truth.toml");
        const auto before = sim.runs();
        const FitResult result = fit_datasheet({sheet, sim, pool});
        std::cout << known.title << ": " << sim.runs() - before << " simulations\n";
        ASSERT_EQ(result.figures.size(), 2 * known.currents.size() + known.reverse_voltages.size() + 4 + 1 + known.zth_times.size());
        for (const FigureResult& f : result.figures) {
            EXPECT_LE(std::abs(f.error()), f.tolerance / 3) << figure_info(f.figure).key << " (" << f.condition
                                                            << "): model " << f.model << " against " << f.datasheet;
        }
    }
}

}  // namespace
}  // namespace fit
