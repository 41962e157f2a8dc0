// The recorder: a plug-in with the same five exports that forwards every call
// to the real plug-in and appends what went in and came out to a record file.
//
//   DIODE_RECORD_TARGET  path of the real plug-in
//   DIODE_RECORD_FILE    prefix of the record file; each process writes
//                        PREFIX-<pid>.rec.gz (gzip, flushed after every call)
//
// Each load of the recorder appends a header and the calls that follow to
// the file, so a host that unloads and loads the plug-in again gives one file
// of several sessions.  Blocks are read with a lock of the recorder's own, released again, so a
// host sees the same lock counts as without the recorder.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "block_snapshot.h"
#include "call_record.h"
#include "diode_udm.h"
#include "plugin_loader.h"
#include "winmem.h"
#if __has_include("core/instance_state.h")
#  include "core/instance_state.h"
#else
#  include "plugin/instance_state.h"
#endif

namespace {

using callrec::Block;
using callrec::Bytes;
using callrec::Entry;
using callrec::Event;
using callrec::EventType;
using callrec::Export;
using callrec::Kind;
using callrec::append;
using callrec::text_bytes;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "diode recorder: %s\n", why.c_str());
    std::abort();
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') fail(std::string(name) + " is not set");
    return value;
}

// The handle stored in a descriptor field, when the descriptor holds one.
void* field_handle(const Block& descriptor, std::size_t at) {
    if (descriptor.kind != Kind::Live || descriptor.bytes.size() < at + 8) return nullptr;
    void* h = nullptr;
    std::memcpy(&h, descriptor.bytes.data() + at, sizeof h);
    return h;
}

Bytes read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const char* path) { return std::ifstream(path).good(); }

struct Instance {
    std::uint32_t number;
    const void* address;
    std::size_t size;
    Bytes param_text;  // pointer fields as the last call left them
};

class Recorder {
public:
    static Recorder& get() {
        static Recorder r;
        return r;
    }

    std::recursive_mutex mutex;
    GetPlugInFn get_plugin = nullptr;
    UDMInitFn udm_init = nullptr;
    GetVersionNumberFn version = nullptr;
    ListNodeInfoFn list_node_info = nullptr;
    UDMMain64Fn main64 = nullptr;
    MessageCallback host_message = nullptr;
    ServiceCallback host_service = nullptr;
    std::vector<Event> events;  // callbacks of the call in progress
    std::map<std::uintptr_t, Instance> instances;
    std::map<std::uintptr_t, std::uint32_t> instance_of_handle;

    void write(Entry& e) {
        e.events = std::move(events);
        events.clear();
        open();
        const Bytes bytes = callrec::encode(e);
        // A flush after every call keeps what was recorded if the host dies.
        if (gzwrite(file_, bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size()) ||
            gzflush(file_, Z_SYNC_FLUSH) != Z_OK) {
            fail("cannot write the record file " + path_);
        }
    }

    // The instance number of a state block, a new one for a block not seen
    // before.  Handles are reused after GlobalFree, so a new block is also
    // recognised by a new address or size, or by pointer fields that the
    // plug-in did not leave there.
    std::uint32_t instance(void* handle, const Block& before, const void* address) {
        if (handle == nullptr) return 0;
        const auto key = reinterpret_cast<std::uintptr_t>(handle);
        const Bytes pointers = param_text(before);
        auto it = instances.find(key);
        if (it == instances.end() || (before.kind == Kind::Live && (it->second.address != address ||
                                                                     it->second.size != before.bytes.size() ||
                                                                     it->second.param_text != pointers))) {
            it = instances.insert_or_assign(key, Instance{++count_, address, before.bytes.size(), pointers}).first;
        }
        instance_of_handle[key] = it->second.number;
        return it->second.number;
    }

    void instance_after(void* handle, const Block& after) {
        auto it = instances.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != instances.end()) it->second.param_text = param_text(after);
    }

private:
    Recorder() {
        target_ = environment("DIODE_RECORD_TARGET");
        prefix_ = environment("DIODE_RECORD_FILE");
        if (!library_.open(target_)) fail("cannot load " + target_ + ": " + library_.error());
        get_plugin = library_.symbol<GetPlugInFn>("GetPlugIn");
        udm_init = library_.symbol<UDMInitFn>("UDMInit");
        version = library_.symbol<GetVersionNumberFn>("GetVersionNumber");
        list_node_info = library_.symbol<ListNodeInfoFn>("ListNodeInfo");
        main64 = library_.symbol<UDMMain64Fn>("UDMMain64");
        if (!get_plugin || !udm_init || !version || !list_node_info || !main64) fail(target_ + " lacks an export");
    }

    ~Recorder() {
        if (file_ != nullptr && pid_ == static_cast<std::uint32_t>(getpid())) gzclose(file_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    static Bytes param_text(const Block& b) {
        constexpr std::size_t at = offsetof(diode::InstanceState, param_text);
        constexpr std::size_t size = sizeof(diode::InstanceState::param_text);
        if (b.kind != Kind::Live || b.bytes.size() < at + size) return {};
        return Bytes(b.bytes.begin() + at, b.bytes.begin() + at + size);
    }

    // One file per process: a child that calls without exec gets its own.
    void open() {
        const auto pid = static_cast<std::uint32_t>(getpid());
        // A forked child leaves its parent's stream alone.
        if (file_ != nullptr && pid == pid_) return;
        pid_ = pid;
        path_ = prefix_ + "-" + std::to_string(pid) + ".rec.gz";
        // A host that unloads the plug-in and loads it again gets a fresh
        // recorder and a fresh plug-in: a new header, in the same file.
        file_ = gzopen(path_.c_str(), "ab1");
        if (file_ == nullptr) fail("cannot create the record file " + path_);
        instances.clear();
        instance_of_handle.clear();
        count_ = 0;
        Entry header;
        header.pid = pid;
        header.state_size = UDM_STATE_SIZE;
        header.param_text_offset = offsetof(diode::InstanceState, param_text);
        header.param_text_size = sizeof(diode::InstanceState::param_text);
        header.target = target_;
        const Bytes bytes = callrec::encode(header);
        gzwrite(file_, bytes.data(), static_cast<unsigned>(bytes.size()));
    }

    diode::DynamicLibrary library_;
    std::string target_, prefix_, path_;
    gzFile file_ = nullptr;
    std::uint32_t pid_ = 0;
    std::uint32_t count_ = 0;
};

int32_t record_message(int32_t severity, const char* text) {
    Recorder& r = Recorder::get();
    Event e{EventType::Message, severity, 0, static_cast<std::uint8_t>(text != nullptr ? 1 : 0),
            text != nullptr ? text_bytes(text) : Bytes{}, {}};
    e.result = r.host_message != nullptr ? r.host_message(severity, text) : 0;
    r.events.push_back(std::move(e));
    return r.events.back().result;
}

int32_t record_service(int32_t code, void* a1, void* a2, void* a3) {
    Recorder& r = Recorder::get();
    Event e = callrec::service_request(code, a1, a2, a3, [&r](void* state) -> std::uint64_t {
        const auto it = r.instance_of_handle.find(reinterpret_cast<std::uintptr_t>(state));
        return it != r.instance_of_handle.end() ? it->second : 0;
    });
    e.result = r.host_service != nullptr ? r.host_service(code, a1, a2, a3) : 1;
    e.output = callrec::service_output(code, a1, a3);
    r.events.push_back(std::move(e));
    return r.events.back().result;
}

}  // namespace

extern "C" {

int32_t GetPlugIn(int32_t* entry_low_bits) {
    Recorder& r = Recorder::get();
    std::lock_guard<std::recursive_mutex> guard(r.mutex);
    int32_t ignored = 0;
    Entry e;
    e.what = Export::GetPlugIn;
    e.non_null = entry_low_bits != nullptr ? 1 : 0;
    e.result = r.get_plugin(entry_low_bits != nullptr ? &ignored : nullptr);
    // The host sees the entry of the plug-in it loaded: this one.
    if (entry_low_bits != nullptr) {
        const auto address = reinterpret_cast<std::uintptr_t>(&UDMInit);
        *entry_low_bits = static_cast<int32_t>(static_cast<std::uint32_t>(address & 0xFFFFFFFFu));
    }
    r.write(e);
    return e.result;
}

int32_t UDMInit(MessageCallback message, ServiceCallback service, PluginInfo* info) {
    Recorder& r = Recorder::get();
    std::lock_guard<std::recursive_mutex> guard(r.mutex);
    r.host_message = message;
    r.host_service = service;
    Entry e;
    e.what = Export::UDMInit;
    e.non_null = callrec::non_null_mask(reinterpret_cast<void*>(message), reinterpret_cast<void*>(service), info);
    if (info != nullptr) append(e.arg_before, info, callrec::kPluginInfoSize);
    e.result = r.udm_init(message != nullptr ? record_message : nullptr, service != nullptr ? record_service : nullptr,
                          info);
    if (info != nullptr) append(e.arg_after, info, callrec::kPluginInfoSize);
    r.write(e);
    return e.result;
}

int32_t GetVersionNumber(void) {
    Recorder& r = Recorder::get();
    std::lock_guard<std::recursive_mutex> guard(r.mutex);
    Entry e;
    e.what = Export::GetVersionNumber;
    e.result = r.version();
    r.write(e);
    return e.result;
}

NodeInfoRecord* ListNodeInfo(int32_t item) {
    Recorder& r = Recorder::get();
    std::lock_guard<std::recursive_mutex> guard(r.mutex);
    NodeInfoRecord* record = r.list_node_info(item);
    Entry e;
    e.what = Export::ListNodeInfo;
    e.arg = item;
    e.result = record != nullptr ? 1 : 0;
    if (record != nullptr) append(e.arg_after, record, sizeof *record);
    r.write(e);
    return record;
}

int32_t UDMMain64(int32_t call_code, char* text, double* context, double* out, UdmHandle state,
                  UdmHandle descriptor) {
    Recorder& r = Recorder::get();
    std::lock_guard<std::recursive_mutex> guard(r.mutex);
    Entry e;
    e.what = Export::UDMMain64;
    e.arg = call_code;
    e.non_null = callrec::non_null_mask(text, context, out);
    if (text != nullptr) e.arg_before = text_bytes(text);
    if (context != nullptr) std::memcpy(e.context.data(), context, sizeof e.context);
    if (out != nullptr) std::memcpy(e.out_before.data(), out, sizeof e.out_before);
    if (text != nullptr && callrec::reads_operating_point(call_code) && file_exists(text)) {
        e.has_file = 1;
        e.file = read_file(text);
    }
    const void* address = nullptr;
    e.state[0] = callrec::snapshot(state, &address);
    e.descriptor[0] = callrec::snapshot(descriptor);
    void* vector = field_handle(e.descriptor[0], callrec::kVectorField);
    void* matrix = field_handle(e.descriptor[0], callrec::kMatrixField);
    e.vector[0] = callrec::snapshot(vector);
    e.matrix[0] = callrec::snapshot(matrix);
    e.instance = r.instance(state, e.state[0], address);

    e.result = r.main64(call_code, text, context, out, state, descriptor);

    // The plug-in may split the text in place: the same bytes as before.
    if (text != nullptr) append(e.arg_after, text, e.arg_before.size());
    if (out != nullptr) std::memcpy(e.out_after.data(), out, sizeof e.out_after);
    if (text != nullptr && call_code == callrec::kWriteOperatingPoint && file_exists(text)) {
        e.has_file = 1;
        e.file = read_file(text);
    }
    e.state[1] = callrec::snapshot(state);
    e.descriptor[1] = callrec::snapshot(descriptor);
    // The blocks the call was given, even if it changed the descriptor's fields.
    e.vector[1] = callrec::snapshot(vector);
    e.matrix[1] = callrec::snapshot(matrix);
    r.instance_after(state, e.state[1]);
    r.write(e);
    return e.result;
}

}  // extern "C"
