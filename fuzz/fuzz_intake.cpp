// Drives a Transient and a Dc instance through the exports with an arbitrary
// parameter list and arbitrary host answers: Init, Setup, a few Evaluate
// calls at varying times, output reads and Release.  Every call must return
// 0 and leave every block unlocked; the callbacks check what the plug-in
// hands them.  Leaks of stored names show up through LeakSanitizer.
//
// Input: the parameter list up to the first NUL byte (or the whole input),
// then the bytes from which the host's answers are drawn.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "diode_udm.h"
#include "winmem.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The host's answers, drawn in turn from the input; zeros once it is used up.
class Answers {
public:
    void reset(const std::uint8_t* data, std::size_t size) {
        data_ = data;
        size_ = size;
        at_ = 0;
    }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // The first byte picks the kind of number: three of its eight cases give NaN or an infinity,
    // one raw bits, one a signed power of two and three small quarters. Once the input is used up,
    // the selector and the eight bytes of the pattern are 0, so the answer is 0.0.
    double number() {
        switch (byte() % 8) {
            case 0: {
                std::uint64_t bits = 0;
                // The first byte drawn becomes the most significant whatever the machine's byte
                // order: 3F F0 and six zero bytes give 1.0.
                for (int k = 0; k < 8; ++k) bits = (bits << 8) | byte();
                double value;
                std::memcpy(&value, &bits, sizeof value);
                return value;  // any pattern: NaN, infinities, subnormals
            }
            case 1:
                return std::numeric_limits<double>::quiet_NaN();
            case 2:
                return std::numeric_limits<double>::infinity();
            case 3:
                return -std::numeric_limits<double>::infinity();
            case 4:
                // Whole numbers from 1 to 2^79 in size, so a plug-in that tests identifiers only
                // for a fraction would let 2^40 through to Fetch.
                return (byte() % 2 == 0 ? 1.0 : -1.0) * std::ldexp(1.0, byte() % 80);  // beyond 32 bits
            default:
                // Quarters from -32 to 31.75: byte 0x08 gives the valid identifier 2, byte 0xFF
                // the fraction -0.25.
                return static_cast<std::int8_t>(byte()) / 4.0;
        }
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

// Shared by the callbacks and RunInstance, so the order of draws decides the later answers; adding
// or removing a draw changes what a stored input replays.
Answers g_answers;

int32_t OnMessage(int32_t severity, const char* text) {
    Check(text != nullptr, "a message has a text");
    Check(severity == 2 || severity == 3, "severity 2 or 3");
    Check(std::strlen(text) < 512, "a message is cut at 511 characters");
    return 0;
}

// NaN, infinities, fractions and values outside the signed 32-bit range fail. Both bounds are
// exact in a double, so the comparison does not round.
bool IsIdentifier(double id) {
    return std::isfinite(id) && id == std::trunc(id) && id >= -2147483648.0 && id <= 2147483647.0;
}

int32_t OnService(int32_t code, void* a1, void* a2, void* a3) {
    switch (code) {
        case UDM_SERVICE_RESOLVE: {
            Check(a1 != nullptr && a2 == nullptr && a3 != nullptr, "resolve arguments");
            Check(std::strlen(static_cast<const char*>(a1)) > 0, "only non-empty names are resolved");
            // About one byte value in three refuses the name; a used-up input draws 0 and refuses
            // it.
            if (g_answers.byte() % 3 == 0) return 1;  // not resolvable
            auto* ids = static_cast<double*>(a3);
            // The two identifiers may be fractions, NaN or too large; the plug-in has to sort
            // these out before Fetch, where IsIdentifier is checked.
            ids[0] = g_answers.number();
            ids[1] = g_answers.number();
            return 0;
        }
        case UDM_SERVICE_FETCH: {
            Check(a1 == nullptr && a2 != nullptr && a3 != nullptr, "fetch arguments");
            const auto* ids = static_cast<const double*>(a2);
            Check(IsIdentifier(ids[0]) && IsIdentifier(ids[1]), "fetched identifiers are 32-bit integers");
            // Now and then the host writes nothing.
            if (g_answers.byte() % 5 != 0) *static_cast<double*>(a3) = g_answers.number();
            // Status 0 comes back even when nothing was written, so the caller's double may still
            // hold its old value.
            return 0;
        }
        case UDM_SERVICE_INSTANCE_NAME: {
            auto* buffer = static_cast<char*>(a1);
            const auto* request = static_cast<const double*>(a2);
            Check(buffer != nullptr && request != nullptr, "name arguments");
            Check(request[0] == 4.0, "name request tag");
            Check(reinterpret_cast<std::intptr_t>(a3) == UDM_INSTANCE_NAME_SIZE, "name buffer size");
            Check(buffer[0] == '\0', "the name buffer starts empty");
            switch (g_answers.byte() % 3) {
                case 0:
                    std::memset(buffer, 'N', UDM_INSTANCE_NAME_SIZE);  // no NUL at all
                    break;
                case 1:
                    std::strcpy(buffer, "D1");
                    break;
                default:
                    break;  // writes nothing
            }
            return 0;
        }
        default:
            Check(false, "known service code");
            return 1;
    }
}

// memcpy reads the field at any byte offset without an alignment demand. The unlock pairs with the
// lock, as a count left over would trip check_unlocked after the next Call.
std::uint16_t Load16(HGLOBAL block, std::size_t at) {
    const auto* bytes = static_cast<const unsigned char*>(GlobalLock(block));
    Check(bytes != nullptr, "descriptor lock");
    std::uint16_t value;
    std::memcpy(&value, bytes + at, sizeof value);
    GlobalUnlock(block);
    return value;
}

// The four blocks of one instance.
struct Blocks {
    // Owned here and freed in the destructor, so a Blocks is passed by reference: a copy would
    // free the same handles twice.
    HGLOBAL state = nullptr;
    HGLOBAL descriptor = nullptr;
    HGLOBAL vector = nullptr;
    HGLOBAL matrix = nullptr;

    void check_unlocked() const {
        // vector and matrix stay null until allocate runs, so the check after Init covers just
        // state and descriptor.
        for (HGLOBAL block : {state, descriptor, vector, matrix}) {
            if (block != nullptr) Check((GlobalFlags(block) & GMEM_LOCKCOUNT) == 0, "every block unlocked");
        }
    }

    // Sizes the vector and matrix blocks from the counts Init wrote, with
    // offsets that are no multiples of eight.
    void allocate(int internal_count, int entry_count) {
        // Two more variables than the internal ones. With 18 internal variables and 60 entries
        // there are 20 variables, rhs starts at 4 + 160 = 164 and the vector block takes 484
        // bytes. In the matrix block columns start at 242, values at 482 and flags at 1442, in
        // 1502 bytes.
        const std::size_t variables = 2 + static_cast<std::size_t>(internal_count);
        const std::size_t entries = static_cast<std::size_t>(entry_count);
        const std::size_t solution = 4;
        const std::size_t rhs = solution + 8 * variables;
        const std::size_t rows = 2;
        const std::size_t columns = rows + 4 * entries;
        const std::size_t values = columns + 4 * entries;
        const std::size_t flags = values + 16 * entries;
        vector = GlobalAlloc(GHND, rhs + 16 * variables);
        matrix = GlobalAlloc(GHND, flags + entries);
        Check(vector != nullptr && matrix != nullptr, "host blocks allocated");
        auto* d = static_cast<unsigned char*>(GlobalLock(descriptor));
        Check(d != nullptr, "descriptor lock");
        std::memcpy(d + UDM_DESC_VECTOR_BLOCK, &vector, sizeof vector);
        std::memcpy(d + UDM_DESC_MATRIX_BLOCK, &matrix, sizeof matrix);
        const std::pair<int, std::size_t> fields[] = {{UDM_DESC_SOLUTION_OFFSET, solution}, {UDM_DESC_RHS_OFFSET, rhs},
                                                      {UDM_DESC_ROW_OFFSET, rows},           {UDM_DESC_COLUMN_OFFSET, columns},
                                                      {UDM_DESC_VALUE_OFFSET, values},       {UDM_DESC_FLAG_OFFSET, flags}};
        for (const auto& [at, offset] : fields) {
            const auto value = static_cast<std::uint16_t>(offset);
            std::memcpy(d + at, &value, sizeof value);
        }
        GlobalUnlock(descriptor);
    }

    ~Blocks() {
        for (HGLOBAL block : {vector, matrix, descriptor, state}) {
            if (block != nullptr) GlobalFree(block);
        }
    }
};

// The stages are all called through here, so the lock counts are checked after each call, even one
// that returns an error status.
int Call(const Blocks& blocks, int32_t code, char* text, double* context, double* out) {
    const int status = UDMMain64(code, text, context, out, blocks.state, blocks.descriptor);
    blocks.check_unlocked();
    return status;
}

// Steps between the Evaluate calls: forward, repeated and backward points.
double NextStep() {
    constexpr double kSteps[] = {1e-9, 1e-9, 1e-6, 0.0, -5e-10, 2.5e-8, 1e-3, 1e-12};
    return kSteps[g_answers.byte() % 8];
}

void RunInstance(int32_t base, int expected_internal, int expected_entries, const std::vector<char>& list) {
    Blocks blocks;
    blocks.state = GlobalAlloc(GHND, UDM_STATE_SIZE);
    blocks.descriptor = GlobalAlloc(GHND, 64);
    Check(blocks.state != nullptr && blocks.descriptor != nullptr, "frame blocks allocated");
    double context[UDM_CTX_SIZE] = {};
    double out[2] = {};

    // Init cuts the text it is given, so it gets a copy; list stays whole for the comparison and
    // for the second family.
    std::vector<char> text = list;
    Check(Call(blocks, base + UDM_STAGE_INIT, text.data(), context, out) == 0, "Init returns 0");
    // The list is split in place: it now ends at its first comma.
    const char* comma = std::strchr(list.data(), ',');
    // For "a=1,b=2" kept is 3 and the text must read "a=1"; without a comma the whole list must
    // survive.
    const std::size_t kept = comma != nullptr ? static_cast<std::size_t>(comma - list.data()) : std::strlen(list.data());
    Check(std::strlen(text.data()) == kept && std::memcmp(text.data(), list.data(), kept) == 0,
          "the list ends at its first comma");
    Check(Load16(blocks.descriptor, UDM_DESC_INTERNAL_COUNT) == expected_internal, "internal count");
    Check(Load16(blocks.descriptor, UDM_DESC_ENTRY_COUNT) == expected_entries, "entry count");
    Check(Load16(blocks.descriptor, UDM_DESC_RESERVED6) == 0, "field at byte 6");
    // Must come before Setup, the first call made with the vector and matrix blocks in place.
    blocks.allocate(expected_internal, expected_entries);

    Check(Call(blocks, base + UDM_STAGE_SETUP, nullptr, context, out) == 0, "Setup returns 0");
    double time = 0.0;
    const int evaluations = 1 + g_answers.byte() % 6;
    for (int k = 0; k < evaluations; ++k) {
        const double step = NextStep();
        // The first point is at 0 whatever step was drawn. Draws of 1e-6, 1e-9 and -5e-10 give the
        // times 0, 1e-9 and 5e-10.
        time += k == 0 ? 0.0 : step;
        context[UDM_CTX_TIME] = time;
        // A zero or backward step is passed as 1e-9, which keeps the reciprocal on the next line
        // finite and positive.
        context[UDM_CTX_STEP] = step > 0.0 ? step : 1e-9;
        context[UDM_CTX_INTEGRATION] = 1.0 / context[UDM_CTX_STEP];
        context[UDM_CTX_MIN_STEP] = 1e-15;
        out[0] = out[1] = 0.0;
        Check(Call(blocks, base + UDM_STAGE_EVALUATE, nullptr, context, out) == 0, "Evaluate returns 0");
        if (g_answers.byte() % 4 == 0) {
            Check(Call(blocks, base + UDM_STAGE_SETUP, nullptr, context, out) == 0, "a later Setup returns 0");
        }
    }

    char name[] = "TEMP_JNCT";
    Check(Call(blocks, base + UDM_STAGE_LOOKUP_OUTPUT, name, context, out) == 0 && out[0] == 10.0, "lookup");
    for (int k = 0; k < 3; ++k) {
        context[UDM_CTX_OUTPUT_INDEX] = g_answers.number();
        const int status = Call(blocks, base + UDM_STAGE_READ_OUTPUT, nullptr, context, out);
        Check(status == 0 || status == UDM_STATUS_BAD_OUTPUT_INDEX, "ReadOutput status");
        // Before the first read out[0] still holds 10 from the lookup, so a bad index there passes
        // only if the plug-in itself clears the value.
        Check(status == 0 || out[0] == 0.0, "a bad index reads 0");
    }
    Check(Call(blocks, base + UDM_STAGE_RELEASE, nullptr, context, out) == 0, "Release returns 0");
    // The blocks are freed only on return, so the second Release finds them as the first left
    // them.
    Check(Call(blocks, base + UDM_STAGE_RELEASE, nullptr, context, out) == 0, "a second Release returns 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t list_size = end != nullptr ? static_cast<std::size_t>(end - data) : size;
    std::vector<char> list(data, data + list_size);
    list.push_back('\0');
    // For the bytes 'a', 0, 'x', 'y' size is 4, list_size 1 and rest 2, so the answers start at
    // 'x'. Without a NUL rest is 0 and each draw gives 0.
    const std::size_t rest = end != nullptr ? size - list_size - 1 : 0;
    g_answers.reset(data + size - rest, rest);

    PluginInfo info{};
    Check(UDMInit(OnMessage, OnService, &info) == 0, "UDMInit returns 0");
    Check(info.interface_tag == UDM_INTERFACE_TAG && info.state_size == UDM_STATE_SIZE && info.reserved == 0,
          "PluginInfo");

    // The expected internal and entry counts are fixed per family and also size the host blocks,
    // so they must follow the plug-in's layout. The Dc run goes on drawing where the Transient run
    // stopped.
    RunInstance(UDM_FAMILY_TRANSIENT, 18, 60, list);
    RunInstance(UDM_FAMILY_DC, 9, 32, list);
    return 0;
}
