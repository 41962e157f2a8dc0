// The record of every call a host made through the plug-in's exports, as the
// recorder writes it and the replayer reads it.
//
// A record file holds one process's calls: a Header entry first, then one
// entry per export call in call order, each with the callbacks the plug-in
// made during it.  A further Header starts a new session: the host had
// unloaded the plug-in and loaded it again.  Every entry is stored as a 32-bit byte count followed by
// its fields in the order `fields()` visits them; integers little-endian,
// doubles as their IEEE bytes.  The file itself is gzip-compressed (one
// member per session).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace callrec {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kMagic = 0x43444455;  // "UDDC"
inline constexpr std::uint32_t kFormat = 1;

// What a block handle held when the recorder looked at it.
enum class Kind : std::uint8_t {
    Null,  // a null handle, or a block the recorder did not follow
    Live,  // a block that could be locked: `bytes` is its content
    Dead,  // a handle whose lock fails (discarded or freed block)
    Wild,  // a value that points at no readable memory; `raw` is that value
};

struct Block {
    Kind kind = Kind::Null;
    std::uint64_t raw = 0;    // the handle value in the recording process
    std::uint8_t locks = 0;   // lock count when looked at
    Bytes bytes;

    template <typename IO, typename Self>
    static void fields(IO& io, Self& b) {
        io(b.kind), io(b.raw), io(b.locks), io(b.bytes);
    }
};

enum class EventType : std::uint8_t { Message, Service };

// One callback from the plug-in to the host.
struct Event {
    EventType type = EventType::Message;
    std::int32_t code = 0;      // severity of a message, code of a service
    std::int32_t result = 0;    // what the host returned
    std::uint8_t non_null = 0;  // bit k set: pointer argument k+1 was not null
    Bytes input;                // message text; service inputs (see below)
    Bytes output;               // what the host wrote for a service

    template <typename IO, typename Self>
    static void fields(IO& io, Self& e) {
        io(e.type), io(e.code), io(e.result), io(e.non_null), io(e.input), io(e.output);
    }
};
// Service inputs and outputs:
//   resolve: input the name text, output the two identifier doubles
//   fetch:   input the two identifier doubles, output the fetched double
//   name:    input the tag double, the instance number (u64) of the state
//            handle and the buffer size (u64); output the buffer's bytes

enum class Export : std::uint8_t { Header, GetPlugIn, GetVersionNumber, UDMInit, ListNodeInfo, UDMMain64 };

struct Entry {
    Export what = Export::Header;
    std::int32_t result = 0;  // return value; UDMMain64 status; ListNodeInfo: 1 for a record, 0 for null
    std::int32_t arg = 0;     // UDMMain64 call code; ListNodeInfo item
    std::uint32_t instance = 0;  // UDMMain64: 1, 2, ... per state block; 0 for a null state handle
    std::uint8_t non_null = 0;   // bit k set: pointer argument k was not null
    // UDMMain64: the text argument (with its NUL); UDMInit: the PluginInfo;
    // ListNodeInfo: the returned record (after only).
    Bytes arg_before, arg_after;
    // UDMMain64 Setup of Transient and Ac: the operating-point file read at the
    // call; code 2056: the file written by it.
    std::uint8_t has_file = 0;
    Bytes file;
    std::array<double, 6> context{};
    std::array<double, 2> out_before{}, out_after{};
    std::array<Block, 2> state, descriptor, vector, matrix;  // before and after the call
    std::vector<Event> events;
    // Header only.
    std::uint32_t magic = kMagic, format = kFormat, pid = 0;
    std::uint32_t state_size = 0, param_text_offset = 0, param_text_size = 0;
    std::string target;

    template <typename IO, typename Self>
    static void fields(IO& io, Self& e) {
        io(e.what);
        if (e.what == Export::Header) {
            io(e.magic), io(e.format), io(e.pid), io(e.state_size), io(e.param_text_offset), io(e.param_text_size);
            io(e.target);
            return;
        }
        io(e.result), io(e.arg), io(e.instance), io(e.non_null), io(e.arg_before), io(e.arg_after);
        io(e.has_file), io(e.file), io(e.context), io(e.out_before), io(e.out_after);
        io(e.state), io(e.descriptor), io(e.vector), io(e.matrix);
        io(e.events);
    }
};

// Byte positions used by both sides.
inline constexpr std::size_t kVectorField = 8;   // UDM_DESC_VECTOR_BLOCK
inline constexpr std::size_t kMatrixField = 32;  // UDM_DESC_MATRIX_BLOCK
inline constexpr std::size_t kNodeRecordSize = 364;
inline constexpr std::size_t kPluginInfoSize = 6;
inline constexpr int kWriteOperatingPoint = 2056;

// Codes whose text is the path of an operating-point file the plug-in reads.
inline bool reads_operating_point(int code) { return code == 2 || code == 20; }

// ---- Service calls: what goes in and out, the same for both sides -------

inline void append(Bytes& to, const void* p, std::size_t n) {
    if (n == 0) return;
    const std::size_t at = to.size();
    to.resize(at + n);
    std::memcpy(to.data() + at, p, n);
}

inline Bytes text_bytes(const char* text) {
    Bytes b;
    append(b, text, std::strlen(text) + 1);
    return b;
}

inline std::uint8_t non_null_mask(const void* a1, const void* a2, const void* a3) {
    return static_cast<std::uint8_t>((a1 != nullptr ? 1 : 0) | (a2 != nullptr ? 2 : 0) | (a3 != nullptr ? 4 : 0));
}

// The name service passes the buffer size as an integer in its third argument.
inline std::size_t name_size(const void* a3) {
    return std::min<std::size_t>(reinterpret_cast<std::uintptr_t>(a3), 4096);
}

// A service call's code and inputs; `instance_of(handle)` numbers a state handle.
template <typename InstanceOf>
Event service_request(std::int32_t code, const void* a1, const void* a2, const void* a3, InstanceOf instance_of) {
    Event e;
    e.type = EventType::Service;
    e.code = code;
    e.non_null = non_null_mask(a1, a2, a3);
    if (code == 0 && a1 != nullptr) e.input = text_bytes(static_cast<const char*>(a1));
    if (code == 1 && a2 != nullptr) append(e.input, a2, 16);
    if (code == 4 && a2 != nullptr) {
        append(e.input, a2, 8);
        void* state = nullptr;
        std::memcpy(&state, static_cast<const std::uint8_t*>(a2) + 8, sizeof state);
        const std::uint64_t number = instance_of(state);
        const std::uint64_t size = reinterpret_cast<std::uintptr_t>(a3);
        append(e.input, &number, sizeof number);
        append(e.input, &size, sizeof size);
    }
    return e;
}

// What the host wrote for a service call.
inline Bytes service_output(std::int32_t code, const void* a1, const void* a3) {
    Bytes out;
    if (code == 0 && a3 != nullptr) append(out, a3, 16);
    if (code == 1 && a3 != nullptr) append(out, a3, 8);
    if (code == 4 && a1 != nullptr) append(out, a1, name_size(a3));
    return out;
}

// Writes a recorded answer where the host wrote it.
inline void answer_service(const Event& recorded, void* a1, void* a3) {
    const Bytes& out = recorded.output;
    if (out.empty()) return;
    if ((recorded.code == 0 || recorded.code == 1) && a3 != nullptr) std::memcpy(a3, out.data(), out.size());
    if (recorded.code == 4 && a1 != nullptr) std::memcpy(a1, out.data(), std::min(out.size(), name_size(a3)));
}

// ---- Serialisation: one visitor for writing and reading ------------------

class Writer {
public:
    Bytes out;
    template <typename T>
    void operator()(const T& v) {
        if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
            append(out, &v, sizeof v);
        } else {
            T::fields(*this, v);
        }
    }
    void operator()(const Bytes& b) { blob(b.data(), b.size()); }
    void operator()(const std::string& s) { blob(s.data(), s.size()); }
    template <typename T, std::size_t N>
    void operator()(const std::array<T, N>& a) {
        for (const T& v : a) (*this)(v);
    }
    template <typename T>
    void operator()(const std::vector<T>& items) {
        (*this)(static_cast<std::uint32_t>(items.size()));
        for (const T& v : items) (*this)(v);
    }

private:
    void blob(const void* p, std::size_t n) {
        (*this)(static_cast<std::uint32_t>(n));
        append(out, p, n);
    }
};

class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
    bool done() const { return p_ == end_; }
    template <typename T>
    void operator()(T& v) {
        if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
            std::memcpy(&v, take(sizeof v), sizeof v);
        } else {
            T::fields(*this, v);
        }
    }
    void operator()(Bytes& b) {
        const std::size_t n = length();
        const std::uint8_t* at = take(n);
        b.assign(at, at + n);
    }
    void operator()(std::string& s) {
        const std::size_t n = length();
        s.assign(reinterpret_cast<const char*>(take(n)), n);
    }
    template <typename T, std::size_t N>
    void operator()(std::array<T, N>& a) {
        for (T& v : a) (*this)(v);
    }
    template <typename T>
    void operator()(std::vector<T>& items) {
        const std::size_t n = length();
        if (n > static_cast<std::size_t>(end_ - p_)) throw std::runtime_error("record entry is truncated");
        items.resize(n);
        for (T& v : items) (*this)(v);
    }

private:
    std::size_t length() {
        std::uint32_t n = 0;
        (*this)(n);
        return n;
    }
    const std::uint8_t* take(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) throw std::runtime_error("record entry is truncated");
        const std::uint8_t* at = p_;
        p_ += n;
        return at;
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// One entry as it is stored: byte count, then the fields.
inline Bytes encode(const Entry& e) {
    Writer w;
    w(e);
    Writer framed;
    framed(w.out);
    return std::move(framed.out);
}

// Every entry of a record file's content.
inline std::vector<Entry> decode_all(const Bytes& content) {
    std::vector<Entry> entries;
    Reader file(content.data(), content.size());
    while (!file.done()) {
        Bytes payload;
        file(payload);
        Reader r(payload.data(), payload.size());
        Entry& e = entries.emplace_back();
        r(e);
        if (!r.done()) throw std::runtime_error("record entry has trailing bytes");
    }
    if (entries.empty() || entries[0].what != Export::Header || entries[0].magic != kMagic ||
        entries[0].format != kFormat) {
        throw std::runtime_error("not a call record of this format");
    }
    return entries;
}

}  // namespace callrec
