/*
 * Plays the host program for the plug-in under test: it loads the library once per process,
 * answers the plug-in's callbacks from tables that tests fill, and owns the global memory blocks
 * of each instance. Instance's stage methods end in Instance::call, which passes the state and
 * descriptor handles to the plug-in's main entry. The init stage has to come before
 * allocate_blocks, which sizes the vector and matrix blocks from counts in the descriptor, and
 * setup and evaluation follow. Messages, counters and answers live in the single PluginHost, so
 * they carry over between tests until reset_records.
 */
#include "support/plugin_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "plugin_loader.h"

namespace test {
namespace {

// Null text is stored as "(null)", because a std::string can't be built from a null pointer.
int32_t record_message(int32_t severity, const char* text) {
    PluginHost::get().messages.push_back({severity, text != nullptr ? text : "(null)"});
    return 0;
}

struct NameRequest {
    double tag;
    UdmHandle state;
};

// What a1 to a3 point to depends on the code. Zero means answered; an unresolved name or an
// unexpected code gives 1. The counters rise before the outcome is known, so failed lookups count
// too.
int32_t answer_service(int32_t code, void* a1, void* a2, void* a3) {
    PluginHost& host = PluginHost::get();
    switch (code) {
        case UDM_SERVICE_RESOLVE: {
            ++host.resolve_calls;
            auto it = host.resolvable.find(static_cast<const char*>(a1));
            if (it == host.resolvable.end()) return 1;
            auto* ids = static_cast<double*>(a3);
            ids[0] = it->second.first;
            ids[1] = it->second.second;
            return 0;
        }
        case UDM_SERVICE_FETCH: {
            ++host.fetch_calls;
            const auto* ids = static_cast<const double*>(a2);
            // The ids are recorded even when fetch_writes is off; the call then reports success
            // and leaves the caller's value as it was.
            host.fetched_ids.emplace_back(ids[0], ids[1]);
            if (!host.fetch_writes) return 0;
            // The pair has to equal the one handed out by the resolve service. An unknown pair
            // reads as 0.0 and is no failure.
            auto it = host.values.find({ids[0], ids[1]});
            *static_cast<double*>(a3) = it == host.values.end() ? 0.0 : it->second;
            return 0;
        }
        case UDM_SERVICE_INSTANCE_NAME: {
            auto* buffer = static_cast<char*>(a1);
            // The size travels in the pointer argument itself, not in memory it points to.
            const auto size = static_cast<std::size_t>(reinterpret_cast<std::intptr_t>(a3));
            const auto* request = static_cast<const NameRequest*>(a2);
            EXPECT_EQ(request->tag, 4.0);
            EXPECT_NE(request->state, nullptr);
            if (host.fill_name_buffer) {
                // Fills the buffer to its last byte, with no terminating zero.
                std::memset(buffer, 'N', size);
            } else {
                // strncpy adds no terminator when the name fills the room, so the last byte is set
                // by hand. With size 8 and "D1" it writes two letters and five zeros, and the next
                // line sets the eighth byte.
                std::strncpy(buffer, host.instance_name.c_str(), size - 1);
                buffer[size - 1] = '\0';
            }
            return 0;
        }
        default:
            ADD_FAILURE() << "unexpected service code " << code;
            return 1;
    }
}

// Loaded on first use. The host's constructor calls this, so the library is constructed first and
// destroyed after the host, which holds bare function pointers into it.
diode::DynamicLibrary& library() {
    static diode::DynamicLibrary lib(DIODE_UDM_PATH);
    return lib;
}

}  // namespace

PluginHost& PluginHost::get() {
    static PluginHost host;
    return host;
}

// All five exports are required. When this throws, the static in get() stays unconstructed and the
// next get() tries again.
PluginHost::PluginHost() {
    diode::DynamicLibrary& lib = library();
    if (!lib.is_open()) throw std::runtime_error("cannot load the plug-in: " + lib.error());
    get_plugin = lib.symbol<GetPlugInFn>("GetPlugIn");
    udm_init = lib.symbol<UDMInitFn>("UDMInit");
    version = lib.symbol<GetVersionNumberFn>("GetVersionNumber");
    list_node_info = lib.symbol<ListNodeInfoFn>("ListNodeInfo");
    main64 = lib.symbol<UDMMain64Fn>("UDMMain64");
    if (!get_plugin || !udm_init || !version || !list_node_info || !main64) {
        throw std::runtime_error("the plug-in lacks an export");
    }
    install_callbacks();
}

void PluginHost::install_callbacks() {
    PluginInfo info{};
    udm_init(record_message, answer_service, &info);
}

// Restores the defaults of the records and switches only; the loaded library and the installed
// callbacks stay.
void PluginHost::reset_records() {
    messages.clear();
    resolvable.clear();
    values.clear();
    instance_name = "D1";
    fill_name_buffer = false;
    fetch_writes = true;
    check_locks_after_calls = false;
    resolve_calls = 0;
    fetch_calls = 0;
    fetched_ids.clear();
}

std::vector<std::string> PluginHost::message_texts() const {
    std::vector<std::string> texts;
    for (const Message& m : messages) texts.push_back(m.text);
    return texts;
}

// A failed ASSERT returns from this function only, so the calling test runs on unless it checks
// for the failure itself.
void prepare(Instance& instance, const char* list, const char* path) {
    ASSERT_EQ(instance.init(list), 0);
    instance.allocate_blocks();
    ASSERT_EQ(instance.setup(path), 0);
}

unsigned lock_count(HGLOBAL block) { return GlobalFlags(block) & GMEM_LOCKCOUNT; }

// The host comes first: if loading throws, no block has been allocated yet that the destructor,
// which then doesn't run, would have to free.
Instance::Instance(Family family) : family_(family) {
    PluginHost::get();
    state_ = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, UDM_STATE_SIZE);
    descriptor_ = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
}

// Frees the blocks without running the release stage; a test that wants that stage calls release()
// itself.
Instance::~Instance() {
    for (HGLOBAL h : {vector_, matrix_, descriptor_, state_}) {
        if (h != nullptr) GlobalFree(h);
    }
}

// A null context or out is replaced by a zeroed scratch array, whose results are dropped; a null
// text is passed on as null.
int Instance::call(int call_code, char* text, double* context, double* out) {
    double scratch_context[UDM_CTX_SIZE] = {};
    double scratch_out[2] = {};
    PluginHost& host = PluginHost::get();
    const int status = host.main64(call_code, text, context != nullptr ? context : scratch_context,
                                   out != nullptr ? out : scratch_out, state_, descriptor_);
    if (host.check_locks_after_calls) {
        EXPECT_TRUE(all_unlocked()) << "after call code " << call_code << ": " << lock_report();
    }
    return status;
}

// The plug-in gets a writable copy of exactly the list's length plus its terminator, and
// list_after receives that copy as the call left it. With a null list, list_after isn't touched.
int Instance::init(const char* list, std::string* list_after) {
    if (list == nullptr) return call(code(UDM_STAGE_INIT));
    std::vector<char> text(list, list + std::strlen(list) + 1);
    const int status = call(code(UDM_STAGE_INIT), text.data());
    if (list_after != nullptr) *list_after = text.data();
    return status;
}

// Right-hand side and matrix values get 16 bytes each, enough for a real and an imaginary part.
// With 3 variables and 5 entries, the right-hand side starts at 28 and the vector block has 76
// bytes; columns start at 22, values at 42, flags at 122, and the matrix block has 127 bytes.
void Instance::allocate_blocks() {
    const std::size_t variables = static_cast<std::size_t>(variable_count());
    const std::size_t entries = static_cast<std::size_t>(entry_count());
    // Offsets that are not multiples of eight show that the plug-in copes
    // with any layout the host chooses.
    solution_at_ = 4;
    rhs_at_ = solution_at_ + 8 * variables;
    const std::size_t vector_bytes = rhs_at_ + 2 * 8 * variables;
    rows_at_ = 2;
    columns_at_ = rows_at_ + 4 * entries;
    values_at_ = columns_at_ + 4 * entries;
    flags_at_ = values_at_ + 16 * entries;
    const std::size_t matrix_bytes = flags_at_ + entries;
    // A repeated call keeps the existing blocks and only rewrites the descriptor, so the counts
    // must not have grown since.
    if (vector_ == nullptr) vector_ = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, vector_bytes);
    if (matrix_ == nullptr) matrix_ = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, matrix_bytes);
    auto* d = static_cast<unsigned char*>(GlobalLock(descriptor_));
    auto put16 = [d](int at, std::size_t v) {
        // Offsets are stored in 16 bits, which bounds the layout: flags start at 2 + 24 * entries,
        // so 2730 entries (65522) still fit.
        const auto value = static_cast<std::uint16_t>(v);
        std::memcpy(d + at, &value, 2);
    };
    std::memcpy(d + UDM_DESC_VECTOR_BLOCK, &vector_, 8);
    std::memcpy(d + UDM_DESC_MATRIX_BLOCK, &matrix_, 8);
    put16(UDM_DESC_SOLUTION_OFFSET, solution_at_);
    put16(UDM_DESC_RHS_OFFSET, rhs_at_);
    put16(UDM_DESC_ROW_OFFSET, rows_at_);
    put16(UDM_DESC_COLUMN_OFFSET, columns_at_);
    put16(UDM_DESC_VALUE_OFFSET, values_at_);
    put16(UDM_DESC_FLAG_OFFSET, flags_at_);
    GlobalUnlock(descriptor_);
}

// Changes only the descriptor's copy. The instance still owns and frees its own blocks, and
// doesn't take over the handle given here.
void Instance::set_descriptor_handle(int offset, HGLOBAL handle) {
    auto* d = static_cast<unsigned char*>(GlobalLock(descriptor_));
    std::memcpy(d + offset, &handle, 8);
    GlobalUnlock(descriptor_);
}

// A null path reaches the plug-in as null, distinct from an empty one.
int Instance::setup(const char* path) {
    std::string text = path != nullptr ? path : "";
    return call(code(UDM_STAGE_SETUP), path != nullptr ? text.data() : nullptr);
}

int Instance::evaluate(double t, double h, double a, double min_step, double* out) {
    double context[UDM_CTX_SIZE] = {};
    context[UDM_CTX_TIME] = t;
    context[UDM_CTX_STEP] = h;
    context[UDM_CTX_INTEGRATION] = a;
    context[UDM_CTX_MIN_STEP] = min_step;
    return call(code(UDM_STAGE_EVALUATE), nullptr, context, out);
}

int Instance::release() { return call(code(UDM_STAGE_RELEASE)); }

// The result starts at -1.0, so that is what comes back if the plug-in writes no index.
double Instance::lookup(const char* name) {
    std::string text = name;
    double out[2] = {-1.0, 0.0};
    EXPECT_EQ(call(code(UDM_STAGE_LOOKUP_OUTPUT), text.data(), nullptr, out), 0);
    return out[0];
}

int Instance::read_output(double index, double* value) {
    double context[UDM_CTX_SIZE] = {};
    context[UDM_CTX_OUTPUT_INDEX] = index;
    return call(code(UDM_STAGE_READ_OUTPUT), nullptr, context, value);
}

double Instance::read(const char* name) {
    double value[2] = {0.0, 0.0};
    EXPECT_EQ(read_output(lookup(name), value), 0) << name;
    return value[0];
}

// Copies bytes because the offsets may be unaligned for T. The lock is given back before
// returning, so these accesses leave the lock counts as they were.
template <typename T>
T Instance::load(HGLOBAL h, std::size_t at) const {
    T v;
    auto* p = static_cast<unsigned char*>(GlobalLock(h));
    std::memcpy(&v, p + at, sizeof v);
    GlobalUnlock(h);
    return v;
}

template <typename T>
void Instance::put(HGLOBAL h, std::size_t at, T v) const {
    auto* p = static_cast<unsigned char*>(GlobalLock(h));
    std::memcpy(p + at, &v, sizeof v);
    GlobalUnlock(h);
}

int Instance::internal_count() const { return load<std::uint16_t>(descriptor_, UDM_DESC_INTERNAL_COUNT); }
int Instance::entry_count() const { return load<std::uint16_t>(descriptor_, UDM_DESC_ENTRY_COUNT); }

void Instance::set_solution(int variable, double value) {
    put<double>(vector_, solution_at_ + 8 * static_cast<std::size_t>(variable), value);
}
double Instance::rhs(int slot) const {
    return load<double>(vector_, rhs_at_ + value_width() * static_cast<std::size_t>(slot));
}
// Assumes 16 bytes per slot whatever value_width() says, so it fits only complex values. With the
// right-hand side at 28, slot 2 has its real part at 60 and its imaginary part at 68.
double Instance::rhs_imag(int slot) const {
    return load<double>(vector_, rhs_at_ + 16 * static_cast<std::size_t>(slot) + 8);
}
// Writes the real part only.
void Instance::set_rhs(int slot, double value) {
    put<double>(vector_, rhs_at_ + value_width() * static_cast<std::size_t>(slot), value);
}
int Instance::row(int entry) const { return load<std::int32_t>(matrix_, rows_at_ + 4 * static_cast<std::size_t>(entry)); }
int Instance::column(int entry) const {
    return load<std::int32_t>(matrix_, columns_at_ + 4 * static_cast<std::size_t>(entry));
}
double Instance::value(int entry) const {
    return load<double>(matrix_, values_at_ + value_width() * static_cast<std::size_t>(entry));
}
double Instance::value_imag(int entry) const {
    return load<double>(matrix_, values_at_ + 16 * static_cast<std::size_t>(entry) + 8);
}
std::uint8_t Instance::flags(int entry) const {
    return load<std::uint8_t>(matrix_, flags_at_ + static_cast<std::size_t>(entry));
}
void Instance::set_value(int entry, double value) {
    put<double>(matrix_, values_at_ + value_width() * static_cast<std::size_t>(entry), value);
}

// The caller keeps n within the block's size; nothing here checks it.
void Instance::read_block(HGLOBAL h, void* to, std::size_t n) {
    void* p = GlobalLock(h);
    std::memcpy(to, p, n);
    GlobalUnlock(h);
}

void Instance::write_block(HGLOBAL h, const void* from, std::size_t n) {
    void* p = GlobalLock(h);
    std::memcpy(p, from, n);
    GlobalUnlock(h);
}

// Blocks not yet allocated are skipped, so the check also works before allocate_blocks.
bool Instance::all_unlocked() const {
    for (HGLOBAL h : {state_, descriptor_, vector_, matrix_}) {
        if (h != nullptr && lock_count(h) != 0) return false;
    }
    return true;
}

std::string Instance::lock_report() const {
    auto count = [](HGLOBAL h) { return h == nullptr ? std::string("-") : std::to_string(lock_count(h)); };
    return "locks: state " + count(state_) + ", descriptor " + count(descriptor_) + ", vector " + count(vector_) +
           ", matrix " + count(matrix_);
}

// Reallocating to zero bytes as moveable discards the contents but keeps the handle valid; locking
// it then yields null. The block must be unlocked for this to work.
void Instance::discard(HGLOBAL block) { GlobalReAlloc(block, 0, GMEM_MOVEABLE); }

}  // namespace test
