/*
 * Loads a device plug-in, reads its schema and drives device instances through the plug-in's
 * single main entry point. PluginLibrary resolves the exports and shares one schema per load;
 * PluginInstance owns the memory blocks and runs Init, Setup, Evaluate, the output calls and
 * Release in that order for one analysis family at a time. Init reports the counts from which the
 * vector and matrix blocks are laid out, and the later stages exchange their numbers through those
 * blocks. The plug-in calls back into on_message and on_service, which find their provider and
 * sink in thread-local pointers. Failures of the plug-in surface as SimError.
 */
#include "engine/plugin.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "engine/error.h"
#include "engine/numbers.h"
#include "plugin_loader.h"
#include "winmem.h"

namespace hostsim {
namespace {

// The callbacks carry no context: each run of a circuit has its own thread,
// and what they reach is that thread's; a thread that evaluates devices for
// a run takes up the run's for the while (CallbackScope).
thread_local ServiceProvider* t_provider = nullptr;
// Only ever grows; PluginInstance::init compares it before and after its call, so a rise means
// that this very call was refused.
thread_local int t_parameter_list_errors = 0;
// Not owned: whoever sets it must keep the sink alive until the pointer is replaced. Null sends
// the thread's messages to the shared sink.
thread_local const MessageSink* t_message_sink = nullptr;

// The one sink of every thread, called one message at a time.
struct SharedSink {
    std::mutex mutex;
    MessageSink sink = [](int severity, const std::string& text) { std::cerr << describe_message(severity, text) << '\n'; };
};

// A function-local static is built at first use, with the language guarding against two threads
// doing so at once, so a message may arrive at any point of start-up.
SharedSink& message_sink() {
    static SharedSink shared;
    return shared;
}

// The count goes up before the message is passed on, on the thread that made the call, so
// concurrent runs do not see each other's errors. A null text becomes an empty message, since
// std::string cannot be built from null.
int32_t on_message(int32_t severity, const char* text) {
    if (severity == 2) ++t_parameter_list_errors;
    pass_on_message(severity, text != nullptr ? text : "");
    return 0;
}

// Returns 0 when the request was met and 1 when it was not. The three pointers change their
// meaning with the code, so each case checks just the ones it uses.
int32_t on_service(int32_t code, void* a1, void* a2, void* a3) {
    ServiceProvider* p = t_provider;
    switch (code) {
        case UDM_SERVICE_RESOLVE: {
            if (p == nullptr || a1 == nullptr || a3 == nullptr) return 1;
            double ids[2] = {0.0, 0.0};
            if (!p->resolve(static_cast<const char*>(a1), ids)) return 1;
            // Copied as bytes because the argument is an untyped pointer, whose alignment for
            // double is not known. It is written only after resolve succeeded, so a failed request
            // leaves the plug-in's buffer as it was.
            std::memcpy(a3, ids, sizeof ids);
            return 0;
        }
        case UDM_SERVICE_FETCH: {
            if (p == nullptr || a2 == nullptr || a3 == nullptr) return 1;
            double ids[2];
            std::memcpy(ids, a2, sizeof ids);
            const double value = p->fetch(ids);
            std::memcpy(a3, &value, sizeof value);
            return 0;
        }
        case UDM_SERVICE_INSTANCE_NAME: {
            if (a1 == nullptr || a2 == nullptr) return 1;
            // The size travels as an integer in the pointer argument.
            const auto size = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(a3));
            // A size of 0 has no room even for the terminator, and size - 1 below would wrap round
            // to a huge count.
            if (size == 0) return 1;
            UdmHandle state = nullptr;
            // The state handle is read from 8 bytes into the structure that the second argument
            // points to.
            std::memcpy(&state, static_cast<const unsigned char*>(a2) + 8, sizeof state);
            // Without a provider this request still succeeds, with an empty name, whereas
            // resolving and fetching then answer 1.
            const std::string name = p != nullptr ? p->instance_name(state) : std::string();
            // A name that is too long is cut so that the terminator fits: with a size of 8, a name
            // of 10 characters gives its first 7 and a zero byte.
            const std::size_t n = std::min(name.size(), size - 1);
            std::memcpy(a1, name.data(), n);
            static_cast<char*>(a1)[n] = '\0';
            return 0;
        }
        default:
            return 1;
    }
}

// A text that fills its whole field has no terminator, so the search for one stops at the field's
// size.
std::string record_text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

// Values are read and written as bytes at an offset in a raw block. Casting the address to T*
// instead would break the aliasing rules, and alignment too where an offset is odd.
template <typename T>
T load(const unsigned char* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
template <typename T>
void store(unsigned char* at, T v) {
    std::memcpy(at, &v, sizeof v);
}

// The space hostsim gives each descriptor; the assertion stops the build should the interface come
// to need more.
constexpr std::size_t kDescriptorSize = 64;
static_assert(kDescriptorSize >= UDM_DESC_MIN_SIZE);

}  // namespace

// The question mark answers a value outside the enumeration, which a cast from an integer can
// produce.
const char* family_name(Family f) {
    switch (f) {
        case Family::Transient: return "Transient";
        case Family::Dc: return "Dc";
        case Family::Ac: return "Ac";
    }
    return "?";
}

void set_service_provider(ServiceProvider* provider) { t_provider = provider; }
ServiceProvider* service_provider() { return t_provider; }
void set_message_sink(MessageSink sink) {
    SharedSink& shared = message_sink();
    // Replacing the sink waits for a message in progress, so a std::function is never exchanged
    // while it runs.
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.sink = std::move(sink);
}

void set_thread_message_sink(const MessageSink* sink) { t_message_sink = sink; }

// Saves what the thread had before installing the new pair. Scopes may nest, but each must end on
// the thread that opened it, in reverse order, or the wrong pair is put back.
CallbackScope::CallbackScope(ServiceProvider* provider, const MessageSink* sink)
    : provider_(t_provider), sink_(t_message_sink) {
    t_provider = provider;
    t_message_sink = sink;
}

CallbackScope::~CallbackScope() {
    t_provider = provider_;
    t_message_sink = sink_;
}

void pass_on_message(int severity, const std::string& message) {
    // The thread's own sink is called without the mutex, so runs with separate sinks do not wait
    // for each other.
    if (t_message_sink != nullptr) {
        (*t_message_sink)(severity, message);
        return;
    }
    SharedSink& shared = message_sink();
    // The mutex is held while the sink runs and is not recursive: a shared sink must not itself
    // pass on a message to the shared sink or replace it.
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.sink(severity, message);
}

std::string describe_message(int severity, const std::string& text) {
    return "plug-in " + describe_severity(severity) + ": " + text;
}

std::string describe_severity(int severity) {
    switch (severity) {
        case 2: return "severity 2 (error in the parameter list)";
        case 3: return "severity 3 (warning)";
        default: return fmt::format("severity {}", severity);
    }
}

std::string describe_status(std::int32_t status) {
    switch (status) {
        case UDM_STATUS_OK: return "0 (ok)";
        case UDM_STATUS_MISSING_HANDLE: return "28195 (a memory handle is missing)";
        case UDM_STATUS_LOCK_FAILED: return "28003 (a memory block could not be locked)";
        case UDM_STATUS_BAD_OUTPUT_INDEX: return "28194 (bad output index)";
        default: return std::to_string(status);
    }
}

std::string describe_call(int code) {
    if (code == UDM_CALL_WRITE_OPERATING_POINT) return "WriteOperatingPoint";
    static const char* const stages[] = {"?", "Init", "Setup", "Evaluate", "stage 4", "LookupOutput",
                                         "ReadOutput", "Release", "stage 8", "stage 9"};
    if (code < 1 || code > 27) return fmt::format("code {}", code);
    // Each family takes nine codes, counted from 1. Code 12 gives family (12 - 1) / 9 = 1 and
    // stage 12 - 9 = 3, "Evaluate". Subtracting 1 first keeps code 18 in family 1 as stage 9,
    // instead of stage 0 of the next, so the stage always lies within 1 to 9.
    const int family = (code - 1) / 9;
    const int stage = code - 9 * family;
    return fmt::format("{} {}", family_name(static_cast<Family>(9 * family)), stages[stage]);
}

GlobalBlock::GlobalBlock(std::size_t bytes) : handle_(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes)), bytes_(bytes) {
    if (handle_ == nullptr) throw SimError(fmt::format("out of memory allocating {} bytes for the plug-in", bytes));
    data_ = static_cast<unsigned char*>(GlobalLock(handle_));
    if (data_ == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the handle must
        // be freed here.
        GlobalFree(handle_);
        throw SimError("hostsim could not lock its own memory block");
    }
}

// The lock moves along with the handle, so the data address stays valid. Clearing the other's
// handle keeps its destructor from unlocking and freeing the block.
GlobalBlock::GlobalBlock(GlobalBlock&& other) noexcept : handle_(other.handle_), data_(other.data_), bytes_(other.bytes_) {
    other.handle_ = nullptr;
    other.data_ = nullptr;
}

GlobalBlock& GlobalBlock::operator=(GlobalBlock&& other) noexcept {
    if (this != &other) {
        // reset frees the present block and leaves null pointers, which the swaps then hand to the
        // other object. The self-check above matters because reset would otherwise free the very
        // block being moved.
        reset();
        std::swap(handle_, other.handle_);
        std::swap(data_, other.data_);
        bytes_ = other.bytes_;
    }
    return *this;
}

unsigned GlobalBlock::foreign_locks() {
    // hostsim's own lock counts as one: a count of 3 means 2 left by the plug-in, and 1 means
    // none. At 0 even hostsim's lock is gone and the block may have moved, so it is locked again
    // and data_ takes the new address.
    const unsigned locks = GlobalFlags(handle_) & GMEM_LOCKCOUNT;
    if (locks > 0) return locks - 1;
    data_ = static_cast<unsigned char*>(GlobalLock(handle_));
    if (data_ == nullptr) throw SimError("hostsim could not lock its own memory block again");
    return 0;
}

void GlobalBlock::reset() {
    if (handle_ != nullptr) {
        GlobalUnlock(handle_);
        GlobalFree(handle_);
    }
    handle_ = nullptr;
    data_ = nullptr;
}

int PluginLibrary::parameter_list_errors() { return t_parameter_list_errors; }

// The Load of the library whose UDMInit this is: the one that another
// PluginLibrary of the same load holds, or a new one.  The same library
// loaded twice has one UDMInit; once the last PluginLibrary of a load is
// gone, the library may be unloaded, and its next load gets a new Load.
std::shared_ptr<PluginLibrary::Load> PluginLibrary::shared_load(UDMInitFn init) {
    // Guards the map and the step from lookup to insertion, so two threads that load the same
    // library at once get the same Load.
    static std::mutex mutex;
    // The pointers are weak so that the map does not keep a schema alive after its last
    // PluginLibrary. Expired entries go first, since a later library may have its UDMInit at the
    // same address.
    static std::map<UDMInitFn, std::weak_ptr<Load>> loads;
    const std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(loads, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<Load>& known = loads[init];
    std::shared_ptr<Load> load = known.lock();
    if (load == nullptr) {
        load = std::make_shared<Load>();
        known = load;
    }
    return load;
}

void PluginLibrary::Load::read(UDMInitFn init, ListNodeInfoFn list) {
    // Zeroed first, so that a plug-in which reports no size leaves 0, which the PluginLibrary
    // constructor refuses.
    PluginInfo info{};
    init(&on_message, &on_service, &info);
    state_size = info.state_size;
    // The plug-in fills one static record: copy each before the next call.
    for (int item = 0;; ++item) {
        const NodeInfoRecord* r = list(item);
        if (r == nullptr) break;
        SchemaItem s{record_text(r->name, sizeof r->name), r->kind, record_text(r->description, sizeof r->description),
                     record_text(r->default_text, sizeof r->default_text)};
        // Each list keeps the plug-in's order. For parameters this matters: a parameter's position
        // here is its field in the comma-separated parameter list.
        switch (r->kind) {
            case NODE_KIND_PIN: pins.push_back(s); break;
            case NODE_KIND_PARAMETER: parameters.push_back(s); break;
            case NODE_KIND_OUTPUT: outputs.push_back(s); break;
            default: break;
        }
        // Ends the loop for a plug-in that never answers null.
        if (item > 10000) break;
    }
}

PluginLibrary::PluginLibrary(const std::string& path)
    : path_(path), library_(std::make_unique<diode::DynamicLibrary>()) {
    if (!library_->open(path)) {
        throw SimError(fmt::format("cannot load the device plug-in '{}': {}", path, library_->error()));
    }
    // Throws on use, so the code after the checks below may rely on all five pointers.
    auto fail = [&](const char* symbol) {
        throw SimError(fmt::format("'{}' is not a device plug-in: export {} is missing", path, symbol));
    };
    auto get_plugin = library_->symbol<GetPlugInFn>("GetPlugIn");
    auto init = library_->symbol<UDMInitFn>("UDMInit");
    auto get_version = library_->symbol<GetVersionNumberFn>("GetVersionNumber");
    auto list = library_->symbol<ListNodeInfoFn>("ListNodeInfo");
    main_ = library_->symbol<UDMMain64Fn>("UDMMain64");
    if (get_plugin == nullptr) fail("GetPlugIn");
    if (init == nullptr) fail("UDMInit");
    if (get_version == nullptr) fail("GetVersionNumber");
    if (list == nullptr) fail("ListNodeInfo");
    if (main_ == nullptr) fail("UDMMain64");

    std::int32_t entry_bits = 0;
    get_plugin(&entry_bits);
    version_ = get_version();
    // UDMInit stores the callbacks, and ListNodeInfo fills one record, for
    // the whole process: they run once per load, on one thread.
    const std::shared_ptr<Load> load = shared_load(init);
    // A second thread with the same Load waits here until the schema is complete. The read goes
    // through the local pointer because load_ only gives const access.
    std::call_once(load->once, [&] { load->read(init, list); });
    load_ = load;
    if (state_size() == 0) fail("a state size (UDMInit reported 0 bytes)");
    if (pins().size() != 2) {
        throw SimError(fmt::format("device plug-in '{}' lists {} pins; hostsim drives two-pin devices only", path,
                                   pins().size()));
    }
}

// Defined here, where DynamicLibrary is a complete type, as the unique_ptr needs to delete it.
PluginLibrary::~PluginLibrary() = default;

// The comparison is exact and the first match wins; the caller brings the name into upper case.
int PluginLibrary::parameter_index(const std::string& upper_name) const {
    for (std::size_t k = 0; k < parameters().size(); ++k) {
        if (parameters()[k].name == upper_name) return static_cast<int>(k);
    }
    return -1;
}

// Only a reference to the library is kept, so the library must outlive the instance, whose
// destructor may still call Release. The vector and matrix blocks stay empty until init knows
// their sizes.
PluginInstance::PluginInstance(const PluginLibrary& library, std::string name, std::string parameter_list)
    : library_(library),
      name_(std::move(name)),
      parameter_list_(std::move(parameter_list)),
      state_(static_cast<std::size_t>(library.state_size())),
      descriptor_(kDescriptorSize) {}

std::optional<double> PluginInstance::parameter_number(const std::string& upper_name) const {
    const int slot = library_.parameter_index(upper_name);
    if (slot < 0) return std::nullopt;
    std::size_t begin = 0;
    // Steps over one comma per earlier parameter, counting on the list having a field for each.
    // With "1p,2,3n" and slot 2, begin goes from 0 to 3 to 5; no comma follows, so end is the
    // length 7 and the text is "3n".
    for (int k = 0; k < slot; ++k) begin = parameter_list_.find(',', begin) + 1;
    const std::size_t end = std::min(parameter_list_.find(',', begin), parameter_list_.size());
    double value = 0.0;
    const std::string_view text = std::string_view(parameter_list_).substr(begin, end - begin);
    // A value that is out of range or ends in "meg" also gives none, not just a name.
    if (classify_device_number(text, &value) != DeviceNumber::Number) return std::nullopt;
    return value;
}

PluginInstance::~PluginInstance() {
    if (active_) {
        // An exception that left a destructor would end the program, so a failing Release is
        // swallowed.
        try {
            release();
        } catch (const SimError&) {
            // Nothing more to do on the way out.
        }
    }
}

void PluginInstance::free_family_blocks() {
    vector_.reset();
    matrix_.reset();
}

// Every call of the plug-in's main entry goes through here. Locks are checked before the status,
// so a block left locked is reported even when the call failed as well. The call counter includes
// failed calls.
void PluginInstance::call(int code, char* text, double* context, double* out, const std::string& what) {
    ++calls_;
    const std::int32_t status = library_.main()(code, text, context, out, state_.get(), descriptor_.get());
    check_locks(code, StateBlock, BlockCount);
    if (status != 0) {
        throw SimError(fmt::format("{}: {}{} failed with status {}", name_, describe_call(code), what, describe_status(status)));
    }
}

void PluginInstance::check_locks(int code, Block first, Block end) {
    GlobalBlock* const blocks[BlockCount] = {&state_, &descriptor_, &vector_, &matrix_};
    for (int k = first; k < end; ++k) {
        // During the first Init the vector and matrix blocks do not exist yet; an empty block has
        // no lock to check.
        if (blocks[k]->get() == nullptr) continue;
        const unsigned locks = blocks[k]->foreign_locks();
        if (locks != 0) throw_left_locked(static_cast<Block>(k), locks, code);
    }
}

void PluginInstance::throw_left_locked(Block block, unsigned locks, int code) const {
    static const char* const names[BlockCount] = {"state", "descriptor", "vector", "matrix"};
    throw SimError(fmt::format("plug-in left the {} block of {} locked ({} locks) after {}", names[block], name_, locks,
                               describe_call(code)));
}

void PluginInstance::init(Family family) {
    // Must come before family_ changes, because release builds its code from the old family, and
    // before the blocks are freed, because the descriptor still refers to them during Release.
    if (active_) release();
    free_family_blocks();
    // No stale handles of the previous family stay in the descriptor.
    store<UdmHandle>(descriptor_.data() + UDM_DESC_VECTOR_BLOCK, nullptr);
    store<UdmHandle>(descriptor_.data() + UDM_DESC_MATRIX_BLOCK, nullptr);
    family_ = family;
    // The plug-in splits the list in place: hand it a copy.
    std::vector<char> text(parameter_list_.begin(), parameter_list_.end());
    text.push_back('\0');
    const int errors_before = PluginLibrary::parameter_list_errors();
    const int code = static_cast<int>(family) + UDM_STAGE_INIT;
    call(code, text.data(), nullptr, nullptr);
    // Set once Init has succeeded but before the error check, so that an instance whose parameter
    // list was refused is still released. If the call itself throws, there is no Release.
    active_ = true;
    if (PluginLibrary::parameter_list_errors() != errors_before) {
        throw SimError(fmt::format("{}: the plug-in rejected its parameter list", name_));
    }
    // Init has written both counts into the descriptor; the variables are the two pins plus the
    // internal ones.
    internal_count_ = load<std::uint16_t>(descriptor_.data() + UDM_DESC_INTERNAL_COUNT);
    entry_count_ = load<std::uint16_t>(descriptor_.data() + UDM_DESC_ENTRY_COUNT);
    const std::size_t n = static_cast<std::size_t>(variable_count());
    const std::size_t e = static_cast<std::size_t>(entry_count_);
    // An Ac value is a real and imaginary pair of doubles. In Dc with 3 variables and 9 entries,
    // the right-hand side starts at 24 of 48 bytes, and in the matrix block the columns start at
    // 36, the values at 72 and the flags at 144 of 153 bytes. The solution stays one double per
    // variable in Ac too.
    const std::size_t value_width = family == Family::Ac ? 16 : 8;
    solution_at_ = 0;
    rhs_at_ = 8 * n;
    const std::size_t vector_bytes = rhs_at_ + (family == Family::Ac ? 16 : 8) * n;
    row_at_ = 0;
    column_at_ = 4 * e;
    value_at_ = 8 * e;
    flag_at_ = value_at_ + value_width * e;
    const std::size_t matrix_bytes = flag_at_ + e;
    // These are the largest offsets of their blocks, so checking them covers the others, and the
    // narrowing casts below lose nothing. In Dc the flags start at 16 bytes per entry: 4095
    // entries give 65520 and pass, 4096 give 65536 and do not.
    if (rhs_at_ > 0xFFFF || flag_at_ > 0xFFFF) {
        throw SimError(fmt::format("{}: {} variables and {} entries are too many for 16-bit block offsets", name_, n, e));
    }
    vector_ = GlobalBlock(vector_bytes);
    // With no entries the size would be 0; one byte is asked for so that there is still a block to
    // lock.
    matrix_ = GlobalBlock(std::max<std::size_t>(matrix_bytes, 1));
    unsigned char* const d = descriptor_.data();
    // The plug-in finds the arrays only through these handles and offsets, so they must be in
    // place before Setup.
    store<UdmHandle>(d + UDM_DESC_VECTOR_BLOCK, vector_.get());
    store<UdmHandle>(d + UDM_DESC_MATRIX_BLOCK, matrix_.get());
    store<std::uint16_t>(d + UDM_DESC_SOLUTION_OFFSET, static_cast<std::uint16_t>(solution_at_));
    store<std::uint16_t>(d + UDM_DESC_RHS_OFFSET, static_cast<std::uint16_t>(rhs_at_));
    store<std::uint16_t>(d + UDM_DESC_COLUMN_OFFSET, static_cast<std::uint16_t>(column_at_));
    store<std::uint16_t>(d + UDM_DESC_ROW_OFFSET, static_cast<std::uint16_t>(row_at_));
    store<std::uint16_t>(d + UDM_DESC_VALUE_OFFSET, static_cast<std::uint16_t>(value_at_));
    store<std::uint16_t>(d + UDM_DESC_FLAG_OFFSET, static_cast<std::uint16_t>(flag_at_));
    // Zeroed placeholders of the right number until setup reads the real pattern.
    entries_.assign(e, Entry{});
}

PluginInstance::Contents PluginInstance::read_blocks() const {
    const GlobalBlock& v = vector_;
    const GlobalBlock& m = matrix_;
    const int n = variable_count();
    const bool ac = family_ == Family::Ac;
    const std::size_t width = ac ? 16 : 8;
    Contents c{std::vector<Entry>(static_cast<std::size_t>(entry_count_)), std::vector<double>((ac ? 2u : 1u) * static_cast<std::size_t>(n))};
    for (std::size_t k = 0; k < c.entries.size(); ++k) {
        Entry& entry = c.entries[k];
        entry.row = load<std::int32_t>(m.data() + row_at_ + 4 * k);
        entry.column = load<std::int32_t>(m.data() + column_at_ + 4 * k);
        // Indices are zero-based: with 3 variables 0 to 2 are valid. Refusing others here lets
        // users of the entries index by row and column without a check of their own.
        if (entry.row < 0 || entry.row >= n || entry.column < 0 || entry.column >= n) {
            throw SimError(fmt::format("{}: plug-in entry {} lies at ({}, {}), outside its {} variables", name_, k,
                                       entry.row, entry.column, n));
        }
        entry.flags = m.data()[flag_at_ + k];
        entry.value = load<double>(m.data() + value_at_ + width * k);
        entry.imag = ac ? load<double>(m.data() + value_at_ + width * k + 8) : 0.0;
    }
    // The vector already has two doubles per variable in Ac, so its size gives the right byte
    // count for each family.
    std::memcpy(c.rhs.data(), v.data() + rhs_at_, 8 * c.rhs.size());
    return c;
}

void PluginInstance::setup(const std::string& op_path) {
    // The call takes a writable, zero-terminated buffer, so the path is copied instead of handing
    // over the string's own memory.
    std::vector<char> text(op_path.begin(), op_path.end());
    text.push_back('\0');
    const int code = static_cast<int>(family_) + UDM_STAGE_SETUP;
    call(code, text.data(), nullptr, nullptr);
    // Read after the call, since Setup fills in the rows and columns. An index out of range is
    // therefore reported here, before an Evaluate.
    entries_ = read_blocks().entries;
}

// Needs a preceding init, which sizes the vector block, and a solution of at least
// variable_count() doubles, since that many are copied without a check.
PluginInstance::StepRequest PluginInstance::evaluate(const std::vector<double>& solution, const EvaluatePoint& at) {
    std::memcpy(vector_.data() + solution_at_, solution.data(), 8 * static_cast<std::size_t>(variable_count()));
    double context[8] = {};
    context[UDM_CTX_TIME] = at.time;
    context[UDM_CTX_STEP] = at.step;
    context[UDM_CTX_INTEGRATION] = at.coefficient;
    context[UDM_CTX_MIN_STEP] = at.min_step;
    double out[2] = {0.0, 0.0};
    char empty[1] = {'\0'};
    call(static_cast<int>(family_) + UDM_STAGE_EVALUATE, empty, context, out);
    // The plug-in asks for another step by setting the first output to exactly 1, with the step in
    // the second. Both start at 0, so outputs left untouched mean no request.
    return out[0] == 1.0 ? StepRequest{true, out[1]} : StepRequest{};
}

namespace {

void prefetch_bytes(const unsigned char* data, std::size_t bytes) {
    // One request per 64 bytes: a block of 153 bytes takes three, at 0, 64 and 128. The final 1
    // announces a write.
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(data + at, 1);
}

}  // namespace

void PluginInstance::prefetch_blocks() const {
    prefetch_bytes(vector_.data(), vector_.size());
    prefetch_bytes(matrix_.data(), matrix_.size());
}

// Gives pointers into the blocks, not copies: the next Evaluate changes what they show, and the
// next init frees the blocks beneath them.
PluginInstance::Results PluginInstance::results() const {
    const unsigned char* m = matrix_.data();
    return Results(m + value_at_, m + flag_at_, vector_.data() + rhs_at_, family_ == Family::Ac ? 16 : 8);
}

int PluginInstance::lookup_output(const std::string& name) {
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    double out[2] = {0.0, 0.0};
    const int code = static_cast<int>(family_) + UDM_STAGE_LOOKUP_OUTPUT;
    call(code, text.data(), nullptr, out);
    // The index comes back as a double and is cut to an integer; it is 0 if the plug-in writes
    // nothing.
    return static_cast<int>(out[0]);
}

double PluginInstance::read_output(int index) {
    double context[8] = {};
    // The index travels as a double in the context array. It also goes into the text for call, so
    // that an error names the output.
    context[UDM_CTX_OUTPUT_INDEX] = index;
    double out[2] = {0.0, 0.0};
    const int code = static_cast<int>(family_) + UDM_STAGE_READ_OUTPUT;
    call(code, nullptr, context, out, fmt::format(" of output {}", index));
    return out[0];
}

void PluginInstance::write_operating_point(const std::string& path) {
    std::vector<char> text(path.begin(), path.end());
    text.push_back('\0');
    // This code stands alone: unlike the stages, it has no family added.
    call(UDM_CALL_WRITE_OPERATING_POINT, text.data(), nullptr, nullptr);
}

void PluginInstance::release() {
    if (!active_) return;
    // Cleared before the call, so that a Release that throws is not tried again by the destructor.
    // The vector and matrix blocks stay allocated until the next init or the end of the instance.
    active_ = false;
    const int code = static_cast<int>(family_) + UDM_STAGE_RELEASE;
    call(code, nullptr, nullptr, nullptr);
}

}  // namespace hostsim
