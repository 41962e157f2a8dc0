// A small host for tests: loads the built plug-in, reaches it only through its
// exports, owns every block of an instance (allocated with the global memory
// handles) and records what the plug-in sends through the callbacks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diode_udm.h"
#include "winmem.h"

namespace test {

struct Message {
    int severity;
    std::string text;
};

// The loaded plug-in and the host side of its two callbacks.
class PluginHost {
public:
    static PluginHost& get();

    GetPlugInFn get_plugin = nullptr;
    UDMInitFn udm_init = nullptr;
    GetVersionNumberFn version = nullptr;
    ListNodeInfoFn list_node_info = nullptr;
    UDMMain64Fn main64 = nullptr;

    // What the callbacks record and answer.
    std::vector<Message> messages;
    std::map<std::string, std::pair<double, double>> resolvable;  // name -> identifiers
    std::map<std::pair<double, double>, double> values;           // identifiers -> value
    std::string instance_name = "D1";
    bool fill_name_buffer = false;  // write 260 non-NUL bytes for the name
    bool fetch_writes = true;       // false: leave the fetched double untouched
    // true: every Instance::call checks afterwards that the instance's blocks
    // all have a lock count of zero, and fails the test otherwise.
    bool check_locks_after_calls = false;
    int resolve_calls = 0;
    int fetch_calls = 0;
    std::vector<std::pair<double, double>> fetched_ids;

    void reset_records();
    std::vector<std::string> message_texts() const;
    void install_callbacks();  // UDMInit with this host's callbacks

private:
    PluginHost();
};

enum class Family { Transient = UDM_FAMILY_TRANSIENT, Dc = UDM_FAMILY_DC, Ac = UDM_FAMILY_AC };

// The four blocks of one instance.  The state and descriptor blocks exist
// from construction; the vector and matrix blocks once `allocate_blocks`
// has sized them from the counts Init wrote.
class Instance {
public:
    explicit Instance(Family family);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    Family family() const { return family_; }
    int code(int stage) const { return static_cast<int>(family_) + stage; }

    int call(int call_code, char* text = nullptr, double* context = nullptr, double* out = nullptr);

    // Init with a copy of `list` (null for none); the copy as the plug-in left it.
    int init(const char* list, std::string* list_after = nullptr);
    void allocate_blocks();
    int setup(const char* path = nullptr);
    // Evaluate at time t with step h and integration coefficient a.
    int evaluate(double t = 0.0, double h = 0.0, double a = 0.0, double min_step = 1e-15, double* out = nullptr);
    int release();
    double lookup(const char* name);
    int read_output(double index, double* value);
    double read(const char* name);  // lookup, then read

    void switch_family(Family family) { family_ = family; }

    // Counts Init wrote into the descriptor.
    int internal_count() const;
    int entry_count() const;
    int variable_count() const { return 2 + internal_count(); }

    // Solution, right-hand side and entries in the host's blocks.
    void set_solution(int variable, double value);
    double rhs(int slot) const;
    double rhs_imag(int slot) const;
    void set_rhs(int slot, double value);
    int row(int entry) const;
    int column(int entry) const;
    double value(int entry) const;
    double value_imag(int entry) const;
    std::uint8_t flags(int entry) const;
    void set_value(int entry, double value);

    // A copy of the state block, read with a lock of its own.
    template <typename State>
    State state() const {
        State copy;
        read_block(state_, &copy, sizeof copy);
        return copy;
    }
    template <typename State>
    void set_state(const State& s) {
        write_block(state_, &s, sizeof s);
    }

    HGLOBAL state_handle() const { return state_; }
    HGLOBAL descriptor_handle() const { return descriptor_; }
    HGLOBAL vector_handle() const { return vector_; }
    HGLOBAL matrix_handle() const { return matrix_; }

    // Every block of the instance with a lock count of zero.
    bool all_unlocked() const;
    std::string lock_report() const;

    // Makes every later lock of a block fail.
    static void discard(HGLOBAL block);
    // Writes a handle field of the descriptor (vector at byte 8, matrix at 32).
    void set_descriptor_handle(int offset, HGLOBAL handle);

private:
    static void read_block(HGLOBAL h, void* to, std::size_t n);
    static void write_block(HGLOBAL h, const void* from, std::size_t n);
    std::size_t value_width() const { return family_ == Family::Ac ? 16 : 8; }
    template <typename T>
    T load(HGLOBAL h, std::size_t at) const;
    template <typename T>
    void put(HGLOBAL h, std::size_t at, T v) const;

    Family family_;
    HGLOBAL state_ = nullptr;
    HGLOBAL descriptor_ = nullptr;
    HGLOBAL vector_ = nullptr;
    HGLOBAL matrix_ = nullptr;
    std::size_t solution_at_ = 0, rhs_at_ = 0;
    std::size_t rows_at_ = 0, columns_at_ = 0, values_at_ = 0, flags_at_ = 0;
};

// Init with `list`, blocks sized from the counts Init wrote, Setup with
// `path`: an instance ready for Evaluate.
void prepare(Instance& instance, const char* list, const char* path = nullptr);

// Lock counts of a block as GlobalFlags reports them.
unsigned lock_count(HGLOBAL block);

}  // namespace test
