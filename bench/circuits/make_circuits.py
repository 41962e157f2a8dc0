#!/usr/bin/env python3
"""Writes the circuits of scripts/compare-speed, each as a hostsim netlist
(NAME.cir) and its ngspice equivalent (NAME.ngspice.cir), into a folder.

The plug-in's static forward law is ngspice's diode with IS = ISAT0, RS = RB
and N = M 8.616e-5 / (k/q) (ngspice's thermal voltage is N k T / q with its
own constants); what the model has and ngspice's diode lacks, the 1e9 ohm
blocking line, becomes an explicit resistor.  In the charge-storage mode
TYPE_DYN=1, TAU is ngspice's TT and the junction capacitance C0 (f + (1 - f)
/ (1 - v/VD)^a) splits into CJO = (1 - f) C0, VJ = VD, M = a and a fixed
capacitor f C0.  Both simulators get the same .tran line (so the same
initial and largest step) and the same tolerances.

usage: make_circuits.py FOLDER [BRANCHES ...]
"""
import pathlib
import sys

K_OVER_Q = 1.38064852e-23 / 1.6021766208e-19
EMISSION = 1.35 * 8.616e-5 / K_OVER_Q  # the plug-in's default M = 1.35
OPTIONS = "reltol=1e-3 abstol=1e-12 vntol=1e-6"


def peer_model(name, extra=""):
    return f".model {name} D(IS=1e-14 N={EMISSION:.17g} RS=1m{extra})"


def peer_file(title, lines, analysis, vectors, options=OPTIONS):
    """ngspice netlist: runs the analysis, writes the vectors to the file named
    by the WRDATA_FILE placeholder and prints its statistics."""
    return "\n".join([title, *lines, f".options temp=23 tnom=23 {options}", ".control", analysis,
                      "wrdata WRDATA_FILE " + " ".join(vectors), "rusage all", "quit 0", ".endc", ".end", ""])


def bridge():
    """A 4-diode bridge from a 50 Hz source into a smoothed load, 1000
    periods.  1 Mohm from each output to ground holds the load's common mode
    while all four diodes block (ngspice finds the matrix singular without)."""
    tran = ".tran 100u 20 0 100u"
    ours = "\n".join([
        "Bridge rectifier: four diodes from 50 Hz into 20 ohm and 2200 uF, 20 s",
        "VS a 0 SIN(0 15 50)",
        "RSRC a in 0.1",
        "D1 in p", "D2 0 p", "D3 n in", "D4 n 0",
        "RL p n 20", "CL p n 2200u", "RP p 0 1meg", "RN n 0 1meg",
        f".options {OPTIONS}", tran, ".print tran V(p) V(n) I(VS)", ".end", ""])
    diodes = [("D1", "in", "p"), ("D2", "0", "p"), ("D3", "n", "in"), ("D4", "n", "0")]
    lines = ["VS a 0 SIN(0 15 50)", "RSRC a in 0.1"]
    for name, a, k in diodes:
        lines += [f"{name} {a} {k} DMOD", f"RB{name} {a} {k} 1e9"]
    lines += ["RL p n 20", "CL p n 2200u", "RP p 0 1meg", "RN n 0 1meg", peer_model("DMOD")]
    peer = peer_file("Bridge rectifier (ngspice)", lines, tran.replace(".tran", "tran"), ["v(p)", "v(n)", "i(VS)"])
    return ours, peer


def charge_storage(tau, c0):
    """The device's charge-storage parameters and ngspice's model of them:
    CJO the junction's share (1 - f) C0 of the defaults f = 0.5, VD = 0.6,
    a = 0.5, the rest f C0 a capacitor across the junction."""
    return (f"TYPE_DYN=1 TAU={tau} C0_JNCT={c0}", f" TT={tau} CJO={0.5 * c0:.6g} VJ=0.6 M=0.5", 0.5 * c0)


def bridge_dyn1():
    """The bridge with charge-storage devices (TAU = 1 us, C0 = 1 nF) and
    Gear-2, 200 periods."""
    tran = ".tran 100u 4 0 100u"
    ours_device, peer_device, fixed = charge_storage("1u", 1e-9)
    diodes = [("D1", "in", "p"), ("D2", "0", "p"), ("D3", "n", "in"), ("D4", "n", "0")]
    circuit = ["VS a 0 SIN(0 15 50)", "RSRC a in 0.1"]
    load = ["RL p n 20", "CL p n 2200u", "RP p 0 1meg", "RN n 0 1meg"]
    ours = "\n".join(["Bridge rectifier of charge-storage devices: 50 Hz into 20 ohm and 2200 uF, 4 s", *circuit,
                      *[f"{name} {a} {k} {ours_device}" for name, a, k in diodes], *load,
                      f".options method=gear {OPTIONS}", tran, ".print tran V(p) V(n) I(VS)", ".end", ""])
    lines = list(circuit)
    for name, a, k in diodes:
        lines += [f"{name} {a} {k} DMOD", f"RB{name} {a} {k} 1e9", f"CF{name} {a} {k} {fixed:.6g}"]
    lines += load + [peer_model("DMOD", peer_device)]
    peer = peer_file("Bridge rectifier of charge-storage devices (ngspice)", lines, tran.replace(".tran", "tran"),
                     ["v(p)", "v(n)", "i(VS)"], options=f"method=gear {OPTIONS}")
    return ours, peer


def charge_bank(n):
    """n half-wave rectifier branches of charge-storage devices (TAU =
    100 ns, C0 = 100 pF) from one shared 50 kHz source, each with its own
    resistance and RC load, Gear-2, 100 us."""
    tran = ".tran 100n 100u 0 100n"
    ours_device, peer_device, fixed = charge_storage("100n", 1e-10)
    ours = [f"Bank of {n} charge-storage rectifier branches on one 50 kHz source", "V0 s 0 SIN(0 10 50k)"]
    peer = [f"Bank of {n} charge-storage rectifier branches (ngspice)", "V0 s 0 SIN(0 10 50k)"]
    for k in range(1, n + 1):
        common = [f"R{k} s a{k} {1.0 + k % 5:g}", f"C{k} o{k} 0 {0.5 + 0.1 * (k % 3):.1f}u",
                  f"RL{k} o{k} 0 {50.0 + 10.0 * (k % 11):g}"]
        ours += common + [f"D{k} a{k} o{k} {ours_device}"]
        peer += common + [f"D{k} a{k} o{k} DMOD", f"RB{k} a{k} o{k} 1e9", f"CF{k} a{k} o{k} {fixed:.6g}"]
    ours += [f".options method=gear {OPTIONS}", tran, f".print tran V(o1) V(o{n}) I(V0)", ".end", ""]
    peer_text = peer_file(peer[0], peer[1:] + [peer_model("DMOD", peer_device)], tran.replace(".tran", "tran"),
                          ["v(o1)", f"v(o{n})", "i(V0)"], options=f"method=gear {OPTIONS}")
    return "\n".join(ours), peer_text


def bank(n):
    """n independent half-wave rectifier branches, each with its own 20 kHz
    source, resistance and RC load, 100 us."""
    tran = ".tran 100n 100u 0 100n"
    ours = [f"Bank of {n} rectifier branches"]
    peer = [f"Bank of {n} rectifier branches (ngspice)"]
    for k in range(1, n + 1):
        amplitude = 5.0 + 10.0 * (k % 7) / 7.0
        rs = 1.0 + k % 5
        load = 50.0 + 10.0 * (k % 11)
        cap = f"{0.5 + 0.1 * (k % 3):.1f}u"
        common = [f"V{k} s{k} 0 SIN(0 {amplitude:.6g} 20k)", f"R{k} s{k} a{k} {rs:g}",
                  f"C{k} o{k} 0 {cap}", f"RL{k} o{k} 0 {load:g}"]
        ours += common + [f"D{k} a{k} o{k}"]
        peer += common + [f"D{k} a{k} o{k} DMOD", f"RB{k} a{k} o{k} 1e9"]
    last = n
    ours += [f".options {OPTIONS}", tran, f".print tran V(o1) V(o{last}) I(V1)", ".end", ""]
    peer_text = peer_file(peer[0], peer[1:] + [peer_model("DMOD")], tran.replace(".tran", "tran"),
                          ["v(o1)", f"v(o{last})", "i(V1)"])
    return "\n".join(ours), peer_text


def recovery():
    """The reverse-recovery example in the charge-storage mode TYPE_DYN=1."""
    tran = ".tran 5n 6u 0 5n"
    common = ["VS   in  0   PWL(0 11.2 2u 11.2 2.01u -200 10u -200)", "RS   in  a   1", "L1   a   k   2u",
              "RSN  k   s   47", "CSN  s   0   10n"]
    ours = "\n".join(["Reverse recovery, charge storage (TYPE_DYN=1, TAU = 500 ns)", *common,
                      "D1   k   0   TYPE_DYN=1 TAU=500n C0_JNCT=1n", f".options method=gear {OPTIONS}", tran,
                      ".print tran V(k) I(L1)", ".end", ""])
    lines = common + ["D1 k 0 DRR", "RBD1 k 0 1e9", "CF1 k 0 0.5n",
                      peer_model("DRR", " TT=500n CJO=0.5n VJ=0.6 M=0.5")]
    peer = peer_file("Reverse recovery, charge storage (ngspice)", lines, tran.replace(".tran", "tran"),
                     ["v(k)", "i(L1)"], options=f"method=gear {OPTIONS}")
    return ours, peer


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    branches = [int(a) for a in sys.argv[2:]] or [100, 300, 1000, 3000]
    circuits = {"bridge": bridge(), "reverse_recovery_dyn1": recovery(), "bridge_dyn1": bridge_dyn1(),
                "charge_bank_1000": charge_bank(1000)}
    for n in branches:
        circuits[f"bank_{n}"] = bank(n)
    for name, (ours, peer) in circuits.items():
        (folder / f"{name}.cir").write_text(ours)
        (folder / f"{name}.ngspice.cir").write_text(peer)
        print(folder / f"{name}.cir")


if __name__ == "__main__":
    main()
