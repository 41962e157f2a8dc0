// libFuzzer target for the operating-point reader: any file content, hostile
// or not, must read into finite values (a value that is not finite reads as
// no number), must read the same twice, and must leave every field outside
// the six it reads as it was.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/instance_state.h"
#include "results/operating_point.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

const std::string& file_path() {
    static const std::string path = "/tmp/fuzz_operating_point_" + std::to_string(::getpid()) + ".txt";
    return path;
}

void read_file(diode::InstanceState& state) {
    diode::ReadOperatingPoint(state, file_path().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::FILE* f = std::fopen(file_path().c_str(), "wb");
        Check(f != nullptr, "the input file can be written");
        if (size > 0) Check(std::fwrite(data, 1, size, f) == size, "the input file is written");
        std::fclose(f);
    }
    static diode::InstanceState first;
    static diode::InstanceState second;
    std::memset(&first, 0x5A, sizeof first);
    std::memset(&second, 0x5A, sizeof second);
    read_file(first);
    read_file(second);
    Check(std::memcmp(&first, &second, sizeof first) == 0, "the same file reads the same");
    for (double v : {first.V, first.I, first.op_conductance, first.CJNCT, first.CDIFF, first.Qcd0}) {
        Check(std::isfinite(v), "every value read is finite");
    }
    // Nothing else of the state is written.
    diode::InstanceState untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    untouched.V = first.V;
    untouched.I = first.I;
    untouched.op_conductance = first.op_conductance;
    untouched.CJNCT = first.CJNCT;
    untouched.CDIFF = first.CDIFF;
    untouched.Qcd0 = first.Qcd0;
    Check(std::memcmp(&untouched, &first, sizeof first) == 0, "only the six values are written");
    return 0;
}
