// validate: docs/validation.md.
#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace validate {

// Renders a finished report as the Markdown page validation.md, headed by the peer's version as
// ngspice itself prints it. The cases must have filled the report beforehand, since the page takes
// its rows, notes and plots as they stand, in the order they were added. The mapping table is
// computed afresh through map_to_peer, so its numbers follow the code that fills the netlists. The
// version is cut from the first line holding "ngspice-", up to the next space: "** ngspice-N :
// text" gives "ngspice-N".
std::string ngspice_version(const fs::path& work) {
    const fs::path out = work / "version.txt";
    // Both output streams go to the file, so the version is found whichever one ngspice writes it
    // to.
    const std::string command = "ngspice -v >'" + out.string() + "' 2>&1";
    // A failed command, such as a missing ngspice, costs the page its version but does not stop
    // the report.
    if (std::system(command.c_str()) != 0) return "ngspice (version unknown)";
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("ngspice-");
        if (at != std::string::npos) {
            const auto end = line.find(' ', at);
            return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
    }
    return "ngspice (version unknown)";
}

// The stream creates no folders, so docs must exist by now; main makes it together with its
// validation subfolder.
void write_document(const Report& report, const fs::path& docs, const std::string& peer_version) {
    std::ofstream md(docs / "validation.md");
    const Device d;
    const Peer p = map_to_peer(d);
    md << "# Validation against ngspice\n\n"
          "Written by `scripts/validate`, which runs every case below through hostsim (the plug-in) and through "
          "ngspice's diode ("
       << peer_version
       << ") on the same circuit and fails when a case is out of its tolerance. The netlists are in "
          "`tests/validate/netlists/`; the program that fills them in and compares is "
          "`tests/validate/` (one file per group of cases).\n\n";
    // map_to_peer fills the capacitance fields only when TYPE_DYN is 1, so the pF and V entries of
    // the table need a device of their own.
    const Peer pc = map_to_peer([] {
        Device c;
        c.type_dyn = 1;
        return c;
    }());
    // The thermal entries need TYPE_THERM above 0. With twelve digits the table shows 11.000001
    // K/W where the cases' notes show 11.
    const Device th = thermal_device(2);
    const Peer pt = map_to_peer(th);
    double is_apart = 0.0;
    // N carries the ratio of the two k/q, so the exponents differ just by the 1 µV beside Ut. With
    // M = 1, VGAP = 1.1 V, T0 = 300 K and T = 400 K, Ut is 34.46 mV and the currents lie about
    // 3.1e-4 apart. At T0 both laws give ISAT0.
    for (double t : kTemperatures) is_apart = std::max(is_apart, std::fabs(model_saturation(d, t) / peer_saturation(p, t) - 1.0));
    md << "## Mapping onto ngspice's diode\n\n"
          "| device | ngspice | here |\n|---|---|---|\n"
       << "| `ISAT0` | IS | " << number(p.is) << " A |\n"
       << "| `M` | N = M·8.616e-5 / (k/q), with ngspice's k/q = 1.38064852e-23 / 1.6021766208e-19 | " << number(p.n)
       << " |\n"
       << "| Is ∝ (T/T0)³ | XTI = 3·N | " << number(p.xti) << " |\n"
       << "| `VGAP` | EG | " << number(p.eg) << " eV |\n"
       << "| `RB` | RS | per case |\n"
       << "| `TEMP0` | TNOM | " << number(p.tnom) << " °C |\n"
       << "| `TEMPAMB` | TEMP (`.options temp`) | per case |\n"
       << "| `C0_JNCT`·(1 − `DELTA_JNCT`), `VDIFF_JNCT`, `ALPHA_JNCT` | CJO, VJ, M (FC left at 0.5) | "
       << number(pc.cjo * 1e12) << " pF, " << number(pc.vj) << " V, " << number(pc.mj) << " |\n"
       << "| `C0_JNCT`·`DELTA_JNCT` | a capacitor across the device | " << number(pc.cfix * 1e12) << " pF |\n"
       << "| `TAU` | TT | per case |\n"
       << "| `R_THERM_I` + `R_THERM_C` + 1/(`ALPHA_CONV`·`A_CONV` + `G_COND_AMB`), `SIGMA_RAD` = 0 | RTH0 | "
       << number(pt.rth0) << " K/W |\n"
       << "| `C_THERM_J` (with `C_THERM_I` = `C_THERM_AMB` = 0) | CTH0 | " << number(pt.cth0 * 1e3) << " mWs/K |\n"
       << "| the 1e9 Ω blocking line | a 1e9 Ω resistor across the device (where the device blocks) | |\n"
       << "| the shunt of 1e12 Ω across the inner node and cathode (no fault latched) | a 1e12 Ω resistor across "
          "the device | |\n"
       << "| the leakage Is(T)·tanh(V) | a B-source across the device, Is at the ambient temperature | |\n\n"
       << "With `TYPE_DYN` = 0 the peer gets no charges (CJO = TT = 0). `L` = 0 in every case (ngspice's "
          "diode has no stray inductance). The device's thermal voltage is M·T·8.616e-5 V/K at the junction's "
          "temperature, its saturation current ISAT0·(T/T0)³·exp(VGAP/(Ut + 1 µV)·(T − T0)/T0): the 1 µV beside "
          "Ut is the device's own and puts its Is up to "
       << engineering(is_apart, "") << " relative from ngspice's law at these temperatures.\n\n";
    int failed = 0;
    for (const Row& r : report.rows) failed += r.pass() ? 0 : 1;
    // The seven headings fix the order in which the loop below writes its cells: ngspice before
    // the plug-in.
    md << "## Cases\n\n"
       << report.rows.size() - static_cast<std::size_t>(failed) << " of " << report.rows.size()
       << " within tolerance.\n\n"
          "| case | quantity | ngspice | plug-in | difference | tolerance | pass |\n|---|---|---|---|---|---|---|\n";
    for (const Row& r : report.rows) {
        md << "| " << cell(r.group) << " | " << cell(r.quantity) << " | " << engineering(r.peer, r.unit) << " | "
           << engineering(r.ours, r.unit) << " | " << difference_text(r) << " | " << tolerance_text(r) << " | "
           << (r.pass() ? "yes" : "**no**") << " |\n";
    }
    md << "\n## The cases in detail\n\n";
    // The blank line after a note keeps Markdown from joining it to the next one.
    for (const std::string& n : report.notes) md << n << "\n\n";
    md << "## Overlays\n\n"
          "ngspice is drawn as lines, the plug-in as points.\n\n";
    // The link is relative to the page, so the images have to lie in docs/validation, where main
    // draws them.
    for (const Plot& plot : report.plots) md << "![" << plot.title << "](validation/" << plot.file << ")\n\n";
}


}  // namespace validate
