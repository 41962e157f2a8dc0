// A fake device plug-in for the host tests, built on the same C interface
// as the real one: a resistor R from pin A to an internal node J, then from
// J to pin K an exponential junction (IS, N) expressed with Jacobian-only
// entries, in parallel with a capacitance C whose charge Q is an extra
// unknown with time-derivative entries.
//
//   Dc        variables A K J       entries 0-8
//   Transient variables A K J Q     entries 0-13 (9, 10 carry FlagDerivative)
//   Ac        variables A K J       a full 3x3 block, linearised at the
//                                   operating point read from the file
//
// Parameters: R C IS N MAXSTEP PROBE LEAKLOCK NANAFTER TYPE_DYN TALK KQ.  MAXSTEP
// asks the host for smaller steps, as the real model does, only with TYPE_DYN
// above 1.5 up to 2.5 (the default 2); PROBE may import a value by name;
// LEAKLOCK leaves a block locked after Evaluate (1 the state, 2 the vector, 3
// the matrix block; -1 unlocks the state block once more than it locked it);
// NANAFTER spoils the equations after that time; TALK 1 sends a message
// with the instance's name and the time at every Evaluate; KQ scales the
// charge's time-derivative entry in pin K's row (1: the charge's current
// leaves J and enters K), so that one column carries derivative entries of
// unequal size.
#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diode_udm.h"
#include "winmem.h"

namespace {

// Both callbacks are null until UDMInit stores them, so each use tests its pointer first.
MessageCallback g_message = nullptr;
ServiceCallback g_service = nullptr;
// The one record that ListNodeInfo refills: what a returned pointer shows lasts only until the
// next call.
NodeInfoRecord g_record;

constexpr double kThermalVoltage = 0.025852;
constexpr int kParameters = 11;
// The order is fixed: State::p uses these indices, so p[4] is MAXSTEP and p[10] is KQ, and init
// assigns the comma-separated values by position.
const char* const kParameterNames[kParameters] = {"R",     "C",        "IS",       "N",        "MAXSTEP",
                                                  "PROBE", "LEAKLOCK", "NANAFTER", "TYPE_DYN", "TALK",  "KQ"};
const char* const kParameterDefaults[kParameters] = {"1k", "0", "0", "1", "0", "0", "0", "0", "2", "0", "1"};
// The same order as the values array of the read-output stage in UDMMain64; the host's index is
// the position here plus one.
const char* const kOutputNames[] = {"I", "VJ", "Q", "PROBE"};

// Lives in the host's state block, sized by UDMInit and cleared bytewise by init, so it must stay
// plain data: a std::string member would break under the memset.
struct State {
    double p[kParameters];
    char probe_name[64];
    double probe_ids[2];
    int family;
    double op_vj;
    double i, vj, q;
};

// Reads a number with at most one scale letter and nothing after it: "1k" gives 1000, while "1meg"
// takes the m as 1e-3 and fails on the "eg" left over. Empty text fails too. The result counts
// only when ok is true.
double parse_number(const char* text, bool* ok) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    *ok = end != text;
    if (!*ok) return 0.0;
    switch (*end) {
        case 'f': v *= 1e-15; ++end; break;
        case 'p': v *= 1e-12; ++end; break;
        case 'n': v *= 1e-9; ++end; break;
        case 'u': v *= 1e-6; ++end; break;
        case 'm': v *= 1e-3; ++end; break;
        case 'k': v *= 1e3; ++end; break;
        default: break;
    }
    *ok = *end == '\0';
    return v;
}

// A view of the host's vector and matrix blocks through the offsets in the descriptor. What lock
// takes, the destructor releases, unless a leak flag asks for the block to stay locked; the
// descriptor itself is locked and unlocked by UDMMain64.
struct Blocks {
    unsigned char* desc;
    int n;
    int entries;
    unsigned char* vec = nullptr;
    unsigned char* mat = nullptr;
    UdmHandle vh = nullptr, mh = nullptr;
    bool leak_vector = false, leak_matrix = false;

    template <typename T>
    T get(unsigned char* base, std::size_t at) const {
        T v;
        // Copying the bytes reads a value at any offset, whatever its alignment.
        std::memcpy(&v, base + at, sizeof v);
        return v;
    }
    std::uint16_t off(int field) const { return get<std::uint16_t>(desc, static_cast<std::size_t>(field)); }
    bool lock(bool vector, bool matrix) {
        vh = vector ? get<UdmHandle>(desc, UDM_DESC_VECTOR_BLOCK) : nullptr;
        mh = matrix ? get<UdmHandle>(desc, UDM_DESC_MATRIX_BLOCK) : nullptr;
        // Both handles are tested before either is locked, so a refusal leaves nothing to unlock.
        if ((vector && vh == nullptr) || (matrix && mh == nullptr)) return false;
        if (vh != nullptr) vec = static_cast<unsigned char*>(GlobalLock(vh));
        if (mh != nullptr) mat = static_cast<unsigned char*>(GlobalLock(mh));
        return true;
    }
    ~Blocks() {
        if (mat != nullptr && !leak_matrix) GlobalUnlock(mh);
        if (vec != nullptr && !leak_vector) GlobalUnlock(vh);
    }
    double x(int v) const { return get<double>(vec, off(UDM_DESC_SOLUTION_OFFSET) + 8u * static_cast<unsigned>(v)); }
    // An AC row takes 16 bytes, real part then imaginary, against 8 otherwise: row 2 starts 32
    // bytes in rather than 16.
    void rhs(int v, double value, double imag = 0.0, bool ac = false) {
        const std::size_t at = off(UDM_DESC_RHS_OFFSET) + (ac ? 16u : 8u) * static_cast<unsigned>(v);
        std::memcpy(vec + at, &value, 8);
        if (ac) std::memcpy(vec + at + 8, &imag, 8);
    }
    void entry(int k, int row, int col) {
        std::memcpy(mat + off(UDM_DESC_ROW_OFFSET) + 4 * k, &row, 4);
        std::memcpy(mat + off(UDM_DESC_COLUMN_OFFSET) + 4 * k, &col, 4);
    }
    void value(int k, double v) { std::memcpy(mat + off(UDM_DESC_VALUE_OFFSET) + 8 * k, &v, 8); }
    void value_ac(int k, double re, double im) {
        std::memcpy(mat + off(UDM_DESC_VALUE_OFFSET) + 16 * k, &re, 8);
        std::memcpy(mat + off(UDM_DESC_VALUE_OFFSET) + 16 * k + 8, &im, 8);
    }
    // Flags are only ever added here; one set by an earlier call is not cleared.
    void flag(int k, unsigned char f) { mat[off(UDM_DESC_FLAG_OFFSET) + static_cast<unsigned>(k)] |= f; }
};

// The exponent stops at 80, which keeps exp finite; with N = 1 that is reached at 80 x 0.025852 =
// 2.068 V, and beyond it current and slope stay constant. The added 1e-15 keeps the slope above
// zero when IS is 0, its default.
void junction(const State& s, double v, double* current, double* slope) {
    const double nvt = s.p[3] * kThermalVoltage;
    const double e = std::exp(std::min(v / nvt, 80.0));
    *current = s.p[2] * (e - 1.0);
    *slope = s.p[2] * e / nvt + 1e-15;
}

// Asks the host for the name of the instance that owns this state block. The buffer starts as an
// empty string, so without a service callback the result is empty. The buffer's size travels as an
// integer cast to the last pointer argument.
std::string instance_name(UdmHandle state) {
    char buffer[UDM_INSTANCE_NAME_SIZE];
    buffer[0] = '\0';
    struct {
        double four;
        UdmHandle handle;
    } who{4.0, state};
    if (g_service != nullptr) {
        g_service(UDM_SERVICE_INSTANCE_NAME, buffer, &who, reinterpret_cast<void*>(static_cast<std::uintptr_t>(sizeof buffer)));
    }
    return buffer;
}

// Loads every default, then overwrites by position from the comma-separated text, which it cuts up
// in place. With "2k,,1e-14" R becomes 2000, the empty second item sends "bad parameter" and
// leaves C at 0, and IS becomes 1e-14. Null text keeps all the defaults, and items past the
// eleventh are ignored.
int init(State& s, UdmHandle state, unsigned char* desc, int family, char* text) {
    std::memset(&s, 0, sizeof s);
    s.family = family;
    for (int k = 0; k < kParameters; ++k) {
        bool ok = false;
        s.p[k] = parse_number(kParameterDefaults[k], &ok);
    }
    int item = 0;
    for (char* cursor = text; cursor != nullptr && item < kParameters; ++item) {
        char* comma = std::strchr(cursor, ',');
        if (comma != nullptr) *comma = '\0';
        bool ok = false;
        const double v = parse_number(cursor, &ok);
        if (ok) {
            s.p[item] = v;
        } else if (item == 5) {
            std::snprintf(s.probe_name, sizeof s.probe_name, "%s", cursor);
        } else if (g_message != nullptr) {
            g_message(2, "bad parameter");
        }
        cursor = comma != nullptr ? comma + 1 : nullptr;
    }
    // J is the only internal unknown except in a transient, which adds Q. These counts must match
    // what setup and evaluate fill: entries 0-8, or 0-13 in a transient.
    const std::uint16_t internal = family == UDM_FAMILY_TRANSIENT ? 2 : 1;
    const std::uint16_t entries = family == UDM_FAMILY_TRANSIENT ? 14 : 9;
    std::memcpy(desc + UDM_DESC_INTERNAL_COUNT, &internal, 2);
    std::memcpy(desc + UDM_DESC_ENTRY_COUNT, &entries, 2);
    if (g_message != nullptr) {
        const std::string text_out = instance_name(state) + ": init family " + std::to_string(family);
        g_message(3, text_out.c_str());
    }
    return 0;
}

// Fetches the imported value into p[5] through the ids that setup resolved, so it has to run after
// UDM_SERVICE_RESOLVE. Without a probe name p[5] keeps the number given as PROBE.
void refresh_import(State& s) {
    if (s.probe_name[0] != '\0' && g_service != nullptr) g_service(UDM_SERVICE_FETCH, nullptr, s.probe_ids, &s.p[5]);
}

// Writes the matrix positions and the flags and values that do not change between Evaluate calls,
// so only the matrix block is locked. In the AC family `path` names the operating-point file.
int setup(State& s, Blocks& b, const char* path) {
    if (!b.lock(false, true)) return UDM_STATUS_MISSING_HANDLE;
    if (s.probe_name[0] != '\0' && g_service != nullptr) {
        if (g_service(UDM_SERVICE_RESOLVE, s.probe_name, nullptr, s.probe_ids) != 0 && g_message != nullptr) {
            g_message(3, "cannot import");
        }
        refresh_import(s);
    }
    if (s.family == UDM_FAMILY_AC) {
        s.op_vj = 0.0;
        if (FILE* f = path != nullptr ? std::fopen(path, "r") : nullptr) {
            if (std::fscanf(f, "%lf", &s.op_vj) != 1) s.op_vj = 0.0;
            std::fclose(f);
        }
        // Row by row: entry 5 lands in row 1, column 2, which is pin K against node J.
        for (int k = 0; k < 9; ++k) b.entry(k, k / 3, k % 3);
        return 0;
    }
    // Positions repeat on purpose of the layout: entries 0 and 1 both sit at (A, A), and 4 and 5
    // at (J, J). Their values must add up to g and g + gd, the figures the AC block holds in
    // single entries.
    const int rows[14] = {0, 0, 0, 2, 2, 2, 2, 1, 1, 2, 1, 3, 3, 3};
    const int cols[14] = {0, 0, 2, 0, 2, 2, 1, 2, 1, 3, 3, 2, 1, 3};
    const int count = s.family == UDM_FAMILY_TRANSIENT ? 14 : 9;
    for (int k = 0; k < count; ++k) b.entry(k, rows[k], cols[k]);
    // Entries 5 to 8 carry the junction's slope; the resistor's entries 0 to 4 are linear and stay
    // unflagged.
    for (int k = 5; k <= 8; ++k) b.flag(k, UDM_FLAG_LINEARISED);
    // With entries 11 and 12 this makes row Q read C (vJ - vK) - Q = 0. Evaluate never writes
    // entry 13, so the value has to be set here.
    if (s.family == UDM_FAMILY_TRANSIENT) b.value(13, -1.0);  // a Setup constant
    return 0;
}

// Fills the matrix values and right side for one solution and keeps I, VJ and Q in State for later
// output reads. The AC branch and the request for a smaller step both return early, so neither
// updates those three.
int evaluate(State& s, UdmHandle state, Blocks& b, const double* ctx, double* out) {
    if (!b.lock(true, true)) return UDM_STATUS_MISSING_HANDLE;
    refresh_import(s);
    const double g = 1.0 / s.p[0];
    if (s.family == UDM_FAMILY_AC) {
        double id = 0.0, gd = 0.0;
        junction(s, s.op_vj, &id, &gd);
        // In an AC call the context's time slot is used as the frequency in hertz, giving the
        // capacitor's admittance 2 pi f C.
        const double wc = 2.0 * std::numbers::pi * ctx[UDM_CTX_TIME] * s.p[1];
        // Laid out row by row in the order A, K, J, as setup placed the entries. Each row sums to
        // zero, so a voltage common to all three nodes drives no current.
        const double re[9] = {g, 0, -g, 0, gd, -gd, -g, -gd, g + gd};
        const double im[9] = {0, 0, 0, 0, wc, -wc, 0, -wc, wc};
        for (int k = 0; k < 9; ++k) b.value_ac(k, re[k], im[k]);
        for (int v = 0; v < 3; ++v) b.rhs(v, 0.0, 0.0, true);
        return 0;
    }
    if (s.p[9] == 1.0 && g_message != nullptr) {
        const std::string said = instance_name(state) + " at " + std::to_string(ctx[UDM_CTX_TIME]);
        g_message(3, said.c_str());
    }
    // TYPE_DYN at exactly 1.5 does not ask, at exactly 2.5 it does.
    const bool may_ask = s.p[8] > 1.5 && s.p[8] <= 2.5;
    // The 1e-9 margin stops a step that exceeds the limit by rounding alone from being refused.
    // With MAXSTEP 1e-9 and a step of 2e-9 the host gets the request flag 1 and the limit 1e-9,
    // and no matrix value or right side is written.
    if (may_ask && s.p[4] > 0.0 && ctx[UDM_CTX_STEP] > s.p[4] * (1.0 + 1e-9)) {
        out[0] = 1.0;
        out[1] = s.p[4];
        return 0;
    }
    const double va = b.x(0), vk = b.x(1), vj = b.x(2);
    double id = 0.0, gd = 0.0;
    junction(s, vj - vk, &id, &gd);
    // Only the current is spoiled, so the NaN enters the right side of rows K and J while the
    // matrix stays as computed. The default 0 turns this off.
    if (s.p[7] > 0.0 && ctx[UDM_CTX_TIME] > s.p[7]) id = NAN;
    b.value(0, g / 2);
    b.value(1, g / 2);
    b.value(2, -g);
    b.value(3, -g);
    b.value(4, g);
    b.value(5, gd);
    b.value(6, -gd);
    b.value(7, -gd);
    b.value(8, gd);
    // Clears the row of each unknown first, Q included in a transient, so that only the junction's
    // rows are then overwritten.
    for (int v = 0; v < (s.family == UDM_FAMILY_TRANSIENT ? 4 : 3); ++v) b.rhs(v, 0.0);
    // The right side holds the plain junction current, with no gd (vJ - vK) correction, because
    // entries 5 to 8 count in the Jacobian only.
    b.rhs(2, -id);
    b.rhs(1, id);
    s.i = g * (va - vj);
    s.vj = vj - vk;
    if (s.family == UDM_FAMILY_TRANSIENT) {
        // The integration coefficient scales column Q: +a in row J and -KQ a in row K. With KQ = 1
        // the two cancel, so the capacitor's current is conserved; KQ = 3 makes the entries a and
        // -3a.
        const double a = ctx[UDM_CTX_INTEGRATION];
        b.value(9, a);
        b.value(10, -s.p[10] * a);
        // While the coefficient is zero the entries are not marked as derivatives; once a nonzero
        // one has set the flag, nothing here takes it off.
        if (a != 0.0) {
            b.flag(9, UDM_FLAG_DERIVATIVE);
            b.flag(10, UDM_FLAG_DERIVATIVE);
        }
        b.value(11, s.p[1]);
        b.value(12, -s.p[1]);
        s.q = b.x(3);
    }
    return 0;
}

}  // namespace

extern "C" {

UDM_EXPORT int32_t GetPlugIn(int32_t* bits) {
    if (bits != nullptr) *bits = 0;
    return 2;
}

// Has to come before the calls that report or query, since it stores the callbacks they use. It
// also tells the host how large a state block one instance needs.
UDM_EXPORT int32_t UDMInit(MessageCallback message, ServiceCallback service, PluginInfo* info) {
    g_message = message;
    g_service = service;
    info->interface_tag = UDM_INTERFACE_TAG;
    info->state_size = sizeof(State);
    info->reserved = 0;
    return 0;
}

UDM_EXPORT int32_t GetVersionNumber(void) { return 2; }

// Items run 0-3 for the outputs, 4-14 for the parameters, then 15 for pin A and 16 for pin K;
// anything else returns null.
UDM_EXPORT NodeInfoRecord* ListNodeInfo(int32_t item) {
    std::memset(&g_record, 0, sizeof g_record);
    if (item >= 0 && item < 4) {
        std::snprintf(g_record.name, sizeof g_record.name, "%s", kOutputNames[item]);
        g_record.kind = NODE_KIND_OUTPUT;
    } else if (item >= 4 && item < 4 + kParameters) {
        std::snprintf(g_record.name, sizeof g_record.name, "%s", kParameterNames[item - 4]);
        std::snprintf(g_record.description, sizeof g_record.description, "test parameter %s", kParameterNames[item - 4]);
        std::snprintf(g_record.default_text, sizeof g_record.default_text, "%s", kParameterDefaults[item - 4]);
        g_record.kind = NODE_KIND_PARAMETER;
    } else if (item == 4 + kParameters || item == 5 + kParameters) {
        std::snprintf(g_record.name, sizeof g_record.name, "%s", item == 4 + kParameters ? "A" : "K");
        g_record.kind = NODE_KIND_PIN;
    } else {
        return nullptr;
    }
    return &g_record;
}

// Single entry point: splits the code into family and stage, locks state and descriptor, and hands
// over to init, setup or evaluate or answers an output query itself.
UDM_EXPORT int32_t UDMMain64(int32_t code, char* text, double* ctx, double* out, UdmHandle state, UdmHandle desc) {
    if (state == nullptr || desc == nullptr) return UDM_STATUS_MISSING_HANDLE;
    auto* s = static_cast<State*>(GlobalLock(state));
    auto* d = static_cast<unsigned char*>(GlobalLock(desc));
    if (s == nullptr || d == nullptr) return UDM_STATUS_LOCK_FAILED;
    int status = 0;
    // Copied from the state while it is locked, because they decide how it is unlocked at the end.
    bool leak = false, unlock_twice = false;
    {
        // The inner scope makes the destructor unlock the vector and matrix blocks before the
        // descriptor and state are released.
        Blocks b{d, 0, 0};
        // Families lie nine codes apart: code 12 gives family 9 and stage 3, code 9 still family
        // 0. Writing the operating point has a code of its own and counts as DC.
        const int family = code == UDM_CALL_WRITE_OPERATING_POINT ? UDM_FAMILY_DC : 9 * ((code - 1) / 9);
        switch (code - family) {
            case UDM_STAGE_INIT: status = init(*s, state, d, family, text); break;
            case UDM_STAGE_SETUP: status = setup(*s, b, text); break;
            case UDM_STAGE_EVALUATE:
                b.leak_vector = s->p[6] == 2.0;
                b.leak_matrix = s->p[6] == 3.0;
                status = evaluate(*s, state, b, ctx, out);
                leak = s->p[6] == 1.0;
                unlock_twice = s->p[6] == -1.0;
                break;
            case UDM_STAGE_LOOKUP_OUTPUT: {
                // Zero means no such output; "VJ" gives 2.
                out[0] = 0.0;
                for (int k = 0; k < 4; ++k) {
                    if (text != nullptr && std::strcmp(text, kOutputNames[k]) == 0) out[0] = k + 1;
                }
                break;
            }
            case UDM_STAGE_READ_OUTPUT: {
                const int index = static_cast<int>(ctx[UDM_CTX_OUTPUT_INDEX]);
                // These are the values kept by the last Evaluate that filled the equations, not
                // recomputed ones; the fourth is the PROBE parameter or its import.
                const double values[4] = {s->i, s->vj, s->q, s->p[5]};
                out[0] = 0.0;
                if (index < 1 || index > 4) {
                    status = UDM_STATUS_BAD_OUTPUT_INDEX;
                } else {
                    out[0] = values[index - 1];
                }
                break;
            }
            case UDM_STAGE_RELEASE: break;
            default:
                if (code == UDM_CALL_WRITE_OPERATING_POINT) {
                    // The locks only require that both blocks exist; the voltage written comes
                    // from the state, as Evaluate left it.
                    if (!b.lock(true, true)) {
                        status = UDM_STATUS_MISSING_HANDLE;
                    } else if (FILE* f = text != nullptr ? std::fopen(text, "w") : nullptr) {
                        // The junction voltage, then lines that fill the
                        // file to the twelve a host expects.
                        std::fprintf(f, "%.17g\n", s->vj);
                        for (int line = 2; line <= 12; ++line) std::fprintf(f, "line %d\n", line);
                        std::fclose(f);
                    }
                }
                break;
        }
    }
    GlobalUnlock(desc);
    if (!leak) GlobalUnlock(state);
    if (unlock_twice) GlobalUnlock(state);
    return status;
}

}  // extern "C"
