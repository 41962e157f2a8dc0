// The device plug-in as hostsim sees it: the loaded library with its schema,
// and one instance per device line with its four memory blocks.  Everything
// goes through the five exports of diode_udm.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diode_udm.h"
#include "dynamic_library_fwd.h"

namespace hostsim {

enum class Family { Transient = UDM_FAMILY_TRANSIENT, Dc = UDM_FAMILY_DC, Ac = UDM_FAMILY_AC };
const char* family_name(Family f);

struct SchemaItem {
    std::string name;
    int kind = 0;
    std::string description;
    std::string default_text;
};

// What the host offers the plug-in through ServiceCallback while a system is
// being solved.  Identifiers are two doubles holding small integers.
class ServiceProvider {
public:
    virtual ~ServiceProvider() = default;
    virtual bool resolve(const std::string& name, double ids[2]) = 0;
    virtual double fetch(const double ids[2]) = 0;
    virtual std::string instance_name(UdmHandle state) = 0;
};

// The provider the callbacks reach on the calling thread; null when none is
// active.  Each thread that runs a circuit sets its own.
void set_service_provider(ServiceProvider* provider);
ServiceProvider* service_provider();

// Where plug-in messages go, from every thread, one message at a time; by
// default to stderr as "severity N (...): text".
using MessageSink = std::function<void(int severity, const std::string& text)>;
void set_message_sink(MessageSink sink);
// While set (not null), this thread's messages go to `sink` in place of the
// shared one, so that a run keeps its own messages apart from others'.
void set_thread_message_sink(const MessageSink* sink);
// Passes on a message held back from a call on another thread, as the
// message callback passes one on this thread (a held message never counts
// as a parameter-list error: those come at Init, which is never held back).
void pass_on_message(int severity, const std::string& text);
// While it lasts, the plug-in's callbacks on this thread reach `provider`
// and `sink` (null: the shared sink); at its end they reach again what they
// reached before.  A thread that evaluates devices for another takes that
// thread's provider.
class CallbackScope {
public:
    CallbackScope(ServiceProvider* provider, const MessageSink* sink);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    ServiceProvider* provider_;
    const MessageSink* sink_;
};

// A message as hostsim shows it: "plug-in severity 3 (warning): ...".
std::string describe_message(int severity, const std::string& text);
std::string describe_severity(int severity);

// A global memory block that hostsim allocated (zeroed) and frees again.
// hostsim holds one lock of its own on it from allocation to free: a locked
// block does not move, so its address stays valid without a lock and an
// unlock around every access, and the plug-in's locks come on top of it.
class GlobalBlock {
public:
    GlobalBlock() = default;
    explicit GlobalBlock(std::size_t bytes);  // throws SimError when out of memory
    ~GlobalBlock() { reset(); }
    GlobalBlock(GlobalBlock&& other) noexcept;
    GlobalBlock& operator=(GlobalBlock&& other) noexcept;
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;

    UdmHandle get() const { return handle_; }
    unsigned char* data() const { return data_; }
    std::size_t size() const { return bytes_; }
    // Locks the plug-in holds on top of hostsim's own.  Should the plug-in
    // have unlocked more often than it locked, hostsim's lock is taken again.
    unsigned foreign_locks();
    void reset();

private:
    UdmHandle handle_ = nullptr;
    unsigned char* data_ = nullptr;
    std::size_t bytes_ = 0;
};

class PluginLibrary {
public:
    explicit PluginLibrary(const std::string& path);  // throws SimError
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const std::string& path() const { return path_; }
    int state_size() const { return load_->state_size; }
    int version() const { return version_; }
    const std::vector<SchemaItem>& pins() const { return load_->pins; }
    const std::vector<SchemaItem>& parameters() const { return load_->parameters; }
    const std::vector<SchemaItem>& outputs() const { return load_->outputs; }
    // Parameter number of an upper-case name; -1 when the plug-in has none.
    int parameter_index(const std::string& upper_name) const;
    UDMMain64Fn main() const { return main_; }

    // Messages of severity 2 (a broken parameter list) seen so far on the
    // calling thread.
    static int parameter_list_errors();

private:
    // What UDMInit and ListNodeInfo tell of one load of the library, shared
    // by every PluginLibrary of that load and read by the first of them.
    struct Load {
        std::once_flag once;
        int state_size = 0;
        std::vector<SchemaItem> pins, parameters, outputs;
        void read(UDMInitFn init, ListNodeInfoFn list);
    };
    static std::shared_ptr<Load> shared_load(UDMInitFn init);

    std::string path_;
    std::unique_ptr<diode::DynamicLibrary> library_;
    // Declared after the library, so it is let go before the library is
    // closed: a Load that another PluginLibrary still finds is always of a
    // library that is still loaded.
    std::shared_ptr<const Load> load_;
    UDMMain64Fn main_ = nullptr;
    int version_ = 0;
};

// One device instance: its state block, descriptor, vector and matrix
// blocks, driven one analysis family at a time.
class PluginInstance {
public:
    struct Entry {
        int row = 0;
        int column = 0;
        std::uint8_t flags = 0;
        double value = 0.0;  // real part
        double imag = 0.0;   // Ac only
    };
    struct StepRequest {
        bool asked = false;
        double step = 0.0;
    };
    // Where an Evaluate takes place.
    struct EvaluatePoint {
        double time = 0.0;  // frequency in Hz for Ac
        double step = 0.0;
        double coefficient = 0.0;
        double min_step = 0.0;
    };
    // What an Evaluate left in the vector and matrix blocks, read in place
    // while hostsim holds both locked: per entry its value (Ac: real and
    // imaginary part) and flags, per variable its right-hand side (Ac:
    // real, imaginary pairs).
    class Results {
    public:
        double value(std::size_t k) const { return load(values_ + width_ * k); }
        double imag(std::size_t k) const { return load(values_ + width_ * k + 8); }
        std::uint8_t flags(std::size_t k) const { return flags_[k]; }
        // Every entry's flags, one byte each.
        const std::uint8_t* flag_bytes() const { return flags_; }
        double rhs(std::size_t r) const { return load(rhs_ + 8 * r); }

    private:
        friend class PluginInstance;
        Results(const unsigned char* values, const unsigned char* flags, const unsigned char* rhs, std::size_t width)
            : values_(values), flags_(flags), rhs_(rhs), width_(width) {}
        static double load(const unsigned char* at) {
            double v;
            std::memcpy(&v, at, sizeof v);
            return v;
        }
        const unsigned char* values_;
        const unsigned char* flags_;
        const unsigned char* rhs_;
        std::size_t width_;  // bytes per entry value
    };

    PluginInstance(const PluginLibrary& library, std::string name, std::string parameter_list);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    const std::string& name() const { return name_; }
    UdmHandle state_handle() const { return state_.get(); }
    // The value of a parameter as the device reads it from its list; none
    // when the plug-in has no such parameter or the value is a name to import.
    std::optional<double> parameter_number(const std::string& upper_name) const;

    // Init of a family (a Release first when another family is active).
    // Sizes and allocates the vector and matrix blocks from the counts.
    void init(Family family);
    // Setup with the operating-point file; reads the pattern back.
    void setup(const std::string& op_path);
    // Evaluate at the given solution (one double per variable).  Unless the
    // device asks for a smaller step, what it returned stays in the blocks
    // for results() until its next call.
    StepRequest evaluate(const std::vector<double>& solution, const EvaluatePoint& at);
    Results results() const;
    // Asks the caches for the vector and matrix blocks, which the next
    // Evaluate writes and its load reads.  The state block is left out:
    // fetching 1 KB of it ahead measured no faster, 4 KB slower.
    void prefetch_blocks() const;
    int lookup_output(const std::string& name);
    double read_output(int index);
    void write_operating_point(const std::string& path);
    void release();

    int internal_count() const { return internal_count_; }
    int variable_count() const { return 2 + internal_count_; }
    // The entries and right-hand side as they stand in the blocks now.
    struct Contents {
        std::vector<Entry> entries;
        std::vector<double> rhs;  // one double per variable (Ac: real, imaginary pairs)
    };
    Contents read_blocks() const;
    // The entries as Setup left them: their rows and columns fix the
    // pattern; their values and flags may change at every Evaluate.
    const std::vector<Entry>& entries() const { return entries_; }
    std::uint64_t call_count() const { return calls_; }

private:
    // The blocks in the order their locks are checked.
    enum Block { StateBlock, DescriptorBlock, VectorBlock, MatrixBlock, BlockCount };
    // One UDMMain64 call; throws SimError when the plug-in leaves a block
    // locked or answers with a status other than 0 (`what` follows the
    // call's name in the message).
    void call(int code, char* text, double* context, double* out, const std::string& what = "");
    void check_locks(int code, Block first, Block end);
    [[noreturn]] void throw_left_locked(Block block, unsigned locks, int code) const;
    void free_family_blocks();

    const PluginLibrary& library_;
    std::string name_;
    std::string parameter_list_;
    GlobalBlock state_;
    GlobalBlock descriptor_;
    GlobalBlock vector_;
    GlobalBlock matrix_;
    bool active_ = false;
    Family family_ = Family::Dc;
    int internal_count_ = 0;
    int entry_count_ = 0;
    std::vector<Entry> entries_;
    std::uint64_t calls_ = 0;
    // Byte offsets of the arrays in the vector and matrix blocks.
    std::size_t solution_at_ = 0, rhs_at_ = 0, row_at_ = 0, column_at_ = 0, value_at_ = 0, flag_at_ = 0;
};

// The status code as text, for messages.
std::string describe_status(std::int32_t status);
std::string describe_call(int code);

}  // namespace hostsim
