// The replayer: re-issues every call of a record against a plug-in, with the
// recorded inputs, and compares what comes out with what was recorded.
//
//   diode_replay PLUGIN RECORD
//
// Prints the first differences and one summary line; exits 0 only when every
// call matched and at least one was replayed.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "block_snapshot.h"
#include "call_record.h"
#include "diode_udm.h"
#include "plugin_loader.h"
#include "winmem.h"

namespace {

using callrec::Block;
using callrec::Bytes;
using callrec::Entry;
using callrec::Event;
using callrec::EventType;
using callrec::Export;
using callrec::Kind;
namespace fs = std::filesystem;

constexpr int kDetailedCalls = 5;     // calls whose differences are printed
// Further lines of a call are dropped by difference(); the call still counts as differing.
constexpr std::size_t kLinesPerCall = 8;
// No alignment taken from u16_at can equal this, since those are at most 65535.
constexpr std::size_t kNoDoubles = SIZE_MAX;  // compare_bytes: a block of no doubles

// A record file: gzip, possibly several members one after the other.
Bytes read_record(const char* path) {
    gzFile in = gzopen(path, "rb");
    if (in == nullptr) throw std::runtime_error("cannot open the record");
    Bytes content;
    std::uint8_t chunk[1 << 16];
    // gzread gives 0 at the end and a negative number on an error, and both end the loop; gzerror
    // below tells them apart.
    int n = 0;
    while ((n = gzread(in, chunk, sizeof chunk)) > 0) content.insert(content.end(), chunk, chunk + n);
    int error = Z_OK;
    const char* why = gzerror(in, &error);
    // The text gzerror returns belongs to the stream, so it is copied before gzclose releases it.
    const std::string message = error != Z_OK ? why : "";
    gzclose(in);
    if (!message.empty()) throw std::runtime_error("the record is damaged: " + message);
    return content;
}

// A file that cannot be opened gives empty bytes and no error, so main64 checks that the file
// exists before it compares the content.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The range is cut at the end of the block, so a caller may ask for more bytes than there are:
// bytes 0a ff with n = 40 give "0aff". A range with nothing in it gives "-".
std::string hex(const Bytes& b, std::size_t at, std::size_t n) {
    std::string s;
    char part[4];
    for (std::size_t k = at; k < at + n && k < b.size(); ++k) {
        std::snprintf(part, sizeof part, "%02x", b[k]);
        s += part;
    }
    return s.empty() ? "-" : s;
}

// NULs at the end are dropped and those inside become '|', which shows where a plug-in split its
// text in place: the bytes a, NUL, b, NUL print as "a|b".
std::string quoted(const Bytes& b) {
    std::string s(b.begin(), b.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    for (char& c : s) {
        if (c == '\0') c = '|';
    }
    return "\"" + s + "\"";
}

// An empty `from` is found at every position and would keep the loop going, so the text is
// returned as it is. The search goes on behind the inserted text, so a `to` that contains `from`
// is not replaced again: "aa" with a -> ab gives "abab".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The caller owns the block. It is handed over unlocked, because compare_block takes the replay's
// lock count as the change a call made: a fresh block left with one lock matches a recorded count
// going from 1 to 2.
HGLOBAL block_with(const Bytes& bytes) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes.size());
    if (h == nullptr) throw std::runtime_error("out of memory");
    if (!bytes.empty()) {
        std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
        GlobalUnlock(h);
    }
    return h;
}

// Stands in for a recorded dead handle. Reallocating to size 0 discards the content but keeps the
// handle, so locks of it fail while main64 can still free it like the other temporary blocks.
HGLOBAL discarded_block() {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
    GlobalReAlloc(h, 0, GMEM_MOVEABLE);
    return h;
}

// Gives 0 when the two bytes do not lie wholly inside `b`, as with a descriptor that was not live
// and so has no bytes.
std::uint16_t u16_at(const Bytes& b, std::size_t at) {
    std::uint16_t v = 0;
    if (b.size() >= at + 2) std::memcpy(&v, b.data() + at, 2);
    return v;
}

// Drives one plug-in through a record. run() takes the entries in order and resets the data of the
// current call; the plug-in's callbacks are then answered from that entry's events and collected
// in seen_, and every mismatch goes through difference(). State blocks live on between calls under
// the recorded instance number, while the other blocks are built anew for each UDMMain64 call.
class Replay {
public:
    // `entries` must begin with a header, which decode_all ensures. The pointer range from this
    // first header is used for every session in the record.
    Replay(const std::string& plugin, std::vector<Entry> entries) : plugin_(plugin), entries_(std::move(entries)) {
        load();
        const Entry& header = entries_.front();
        pointers_at_ = header.param_text_offset;
        pointers_end_ = header.param_text_offset + header.param_text_size;
        char pattern[] = "/tmp/diode-replay-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        temp_ = pattern;
    }
    // The state blocks are freed in the body, before the members, and with them the library, are
    // destroyed. The error_code form of remove_all reports a failure without throwing, which a
    // destructor must not do.
    ~Replay() {
        forget_instances();
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
    }

    // Replays every entry; returns the summary line.
    std::string run() {
        // The callbacks reach this object through current_, so it has to be set before the first
        // call into the plug-in.
        current_ = this;
        std::size_t main_calls = 0, instances = 0, sessions = 1;
        // Entry 0 is the header the constructor has already acted on, which is why the session
        // count starts at 1.
        for (std::size_t k = 1; k < entries_.size(); ++k) {
            const Entry& e = entries_[k];
            if (e.what == Export::Header) {
                // The host loaded the plug-in afresh: so does the replay.
                ++sessions;
                // Instance numbers start again at 1 in each session, so a state kept from the
                // previous one would be taken for the new instance of the same number.
                forget_instances();
                load();
                continue;
            }
            // Everything from here to the switch belongs to one call and must be reset before it:
            // the size of seen_ is the index of the next expected callback, and leftover lines
            // would mark a matching call as differing.
            call_ = k;
            lines_.clear();
            seen_.clear();
            expected_ = &e.events;
            // An empty path switches off the substitution in on_message, because replace_all
            // leaves the text alone then.
            replaced_path_.clear();
            switch (e.what) {
                case Export::GetPlugIn: get_plugin(e); break;
                case Export::GetVersionNumber: expect_equal("return value", e.result, version_()); break;
                case Export::UDMInit: udm_init(e); break;
                case Export::ListNodeInfo: list_node_info(e); break;
                case Export::UDMMain64:
                    ++main_calls;
                    // Looked up before main64 runs, since main64 adds a live state's instance to
                    // states_ and it would no longer look new.
                    instances += e.instance != 0 && states_.find(e.instance) == states_.end() ? 1 : 0;
                    main64(e);
                    break;
                case Export::Header: break;
            }
            ++calls_;
            // Callbacks that were recorded but never made can be found only once the call has
            // returned.
            compare_events(e);
            if (!lines_.empty()) report(e);
        }
        std::string summary = std::to_string(calls_) + " calls (" + std::to_string(main_calls) + " UDMMain64, " +
                              std::to_string(instances) + " instances, " + std::to_string(sessions) + " sessions): ";
        if (calls_ == 0) return summary + "FAIL, nothing to replay";
        if (differing_calls_ == 0) return summary + "all matched";
        return summary + "FAIL, " + std::to_string(differing_calls_) + " calls differ, the first is call " +
               std::to_string(first_difference_);
    }

    // A record with nothing but headers does not count as matched.
    bool matched() const { return differing_calls_ == 0 && calls_ > 0; }

private:
    struct State {
        // Owned here; freed by forget_instances, or by state_for when it builds a new block.
        HGLOBAL block = nullptr;
        Block last_after;  // the recorded state after the instance's last call
    };

    // The old function pointers lead into the library being closed, so all five are looked up
    // again. A plug-in that lacks one of them ends the replay with an exception.
    void load() {
        library_.close();
        if (!library_.open(plugin_)) throw std::runtime_error("cannot load " + plugin_ + ": " + library_.error());
        get_plugin_ = library_.symbol<GetPlugInFn>("GetPlugIn");
        udm_init_ = library_.symbol<UDMInitFn>("UDMInit");
        version_ = library_.symbol<GetVersionNumberFn>("GetVersionNumber");
        list_node_info_ = library_.symbol<ListNodeInfoFn>("ListNodeInfo");
        main64_ = library_.symbol<UDMMain64Fn>("UDMMain64");
        if (!get_plugin_ || !udm_init_ || !version_ || !list_node_info_ || !main64_) {
            throw std::runtime_error(plugin_ + " lacks an export");
        }
    }

    // Both maps are emptied together: instance_of_ is keyed by the handles just freed, and a later
    // block may get the same handle value.
    void forget_instances() {
        for (auto& [number, s] : states_) GlobalFree(s.block);
        states_.clear();
        instance_of_.clear();
    }

    // The callbacks have no argument that could carry an object, so the running replay is found
    // here. This allows one running replay at a time.
    static Replay* current_;

    static int32_t on_message(int32_t severity, const char* text) {
        Replay& r = *current_;
        Event e{EventType::Message, severity, 0, static_cast<std::uint8_t>(text != nullptr ? 1 : 0), {}, {}};
        // A path the replay chose stands for the recorded one.
        if (text != nullptr) e.input = callrec::text_bytes(replace_all(text, r.replaced_path_, r.recorded_path_).c_str());
        // Taken before the push, so k is this callback's position in the call. The recorded result
        // is chosen by position alone, even if the message differs; compare_events reports that
        // afterwards. A callback beyond the recorded ones gets 0.
        const std::size_t k = r.seen_.size();
        r.seen_.push_back(std::move(e));
        return k < r.expected_->size() ? (*r.expected_)[k].result : 0;
    }

    static int32_t on_service(int32_t code, void* a1, void* a2, void* a3) {
        Replay& r = *current_;
        // A handle the replay does not know counts as instance 0, as in the recorder, so that the
        // inputs of both sides can be compared byte for byte.
        Event e = callrec::service_request(code, a1, a2, a3, [&r](void* state) -> std::uint64_t {
            const auto it = r.instance_of_.find(state);
            return it != r.instance_of_.end() ? it->second : 0;
        });
        const std::size_t k = r.seen_.size();
        // Copied rather than moved, because `e` is still compared with the recorded event below.
        r.seen_.push_back(e);
        if (k >= r.expected_->size()) return 1;
        const Event& recorded = (*r.expected_)[k];
        // A recorded output answers one particular question, so it is written back only if code,
        // inputs and null pointers agree. Otherwise the plug-in gets 1 and its output buffer stays
        // untouched.
        if (recorded.type != e.type || recorded.code != e.code || recorded.input != e.input ||
            recorded.non_null != e.non_null) {
            return 1;  // reported by compare_events
        }
        callrec::answer_service(recorded, a1, a3);
        return recorded.result;
    }

    // One line is enough to make run() count the call as differing, so every check has to report
    // through here.
    void difference(const std::string& line) {
        if (lines_.size() < kLinesPerCall) lines_.push_back(line);
    }

    // Both values must have the same type for T to be deduced, which is why some callers cast to
    // int first.
    template <typename T>
    void expect_equal(const std::string& what, const T& recorded, const T& replayed) {
        if (!(recorded == replayed)) {
            difference(what + ": recorded " + std::to_string(recorded) + ", replay " + std::to_string(replayed));
        }
    }

    void report(const Entry& e) {
        // The number of the first differing call is kept before the limit is checked; from the
        // sixth differing call on, calls are counted but not printed.
        if (differing_calls_++ == 0) first_difference_ = call_;
        if (differing_calls_ > kDetailedCalls) return;
        std::string where = "call " + std::to_string(call_) + " (";
        switch (e.what) {
            case Export::UDMMain64:
                where += "UDMMain64 code " + std::to_string(e.arg) + ", instance " + std::to_string(e.instance);
                break;
            case Export::ListNodeInfo: where += "ListNodeInfo " + std::to_string(e.arg); break;
            case Export::UDMInit: where += "UDMInit"; break;
            case Export::GetPlugIn: where += "GetPlugIn"; break;
            case Export::GetVersionNumber: where += "GetVersionNumber"; break;
            case Export::Header: where += "header"; break;
        }
        for (const std::string& line : lines_) std::printf("  %s): %s\n", where.c_str(), line.c_str());
    }

    void get_plugin(const Entry& e) {
        std::int32_t bits = 0;
        // The low address bits the plug-in writes are not compared: they depend on where it was
        // loaded, and the record does not hold them.
        expect_equal("return value", e.result, get_plugin_((e.non_null & 1) != 0 ? &bits : nullptr));
    }

    void udm_init(const Entry& e) {
        PluginInfo info{};
        // The bits follow the argument order of non_null_mask: 1 message, 2 service, 4 info. A
        // mask of 5 therefore passes a message callback and an info block but a null service
        // callback.
        if ((e.non_null & 4) != 0) std::memcpy(&info, e.arg_before.data(), callrec::kPluginInfoSize);
        const int32_t result = udm_init_((e.non_null & 1) != 0 ? on_message : nullptr,
                                         (e.non_null & 2) != 0 ? on_service : nullptr,
                                         (e.non_null & 4) != 0 ? &info : nullptr);
        expect_equal("return value", e.result, result);
        // Stays empty for a null info, as arg_after does in the record, so the two compare equal.
        Bytes after;
        if ((e.non_null & 4) != 0) callrec::append(after, &info, callrec::kPluginInfoSize);
        if (after != e.arg_after) difference("PluginInfo: recorded " + hex(e.arg_after, 0, 6) + ", replay " + hex(after, 0, 6));
    }

    void list_node_info(const Entry& e) {
        const NodeInfoRecord* record = list_node_info_(e.arg);
        expect_equal("record returned", e.result, record != nullptr ? 1 : 0);
        // If a record was expected, the line above has already reported its absence.
        if (record == nullptr) return;
        Bytes bytes;
        callrec::append(bytes, record, sizeof *record);
        compare_bytes("node record", e.arg_after, bytes, kNoDoubles, [](std::size_t) { return false; });
    }

    void compare_events(const Entry& e) {
        const std::vector<Event>& recorded = e.events;
        auto describe = [](const Event& ev) {
            return std::string(ev.type == EventType::Message ? "message severity " : "service code ") +
                   std::to_string(ev.code) + " " + (ev.type == EventType::Message ? quoted(ev.input) : hex(ev.input, 0, 40));
        };
        // Callbacks are paired by position up to the longer list, so one extra callback early in a
        // call can make the later ones differ too. Results are not compared, as the replay itself
        // supplied them.
        for (std::size_t k = 0; k < std::max(recorded.size(), seen_.size()); ++k) {
            if (k >= recorded.size()) {
                difference("callback " + std::to_string(k) + " not recorded: " + describe(seen_[k]));
            } else if (k >= seen_.size()) {
                difference("callback " + std::to_string(k) + " missing: " + describe(recorded[k]));
            } else if (recorded[k].type != seen_[k].type || recorded[k].code != seen_[k].code ||
                       recorded[k].input != seen_[k].input || recorded[k].non_null != seen_[k].non_null) {
                difference("callback " + std::to_string(k) + ": recorded " + describe(recorded[k]) + ", replay " +
                           describe(seen_[k]));
            }
        }
    }

    // Reports the first differing byte of a block, the number of differing
    // bytes, and the double that holds it (doubles start at `align` mod 8).
    template <typename Skip>
    void compare_bytes(const std::string& name, const Bytes& recorded, const Bytes& replayed, std::size_t align,
                       Skip skip) {
        // Without equal sizes the bytes have no counterpart, so the size is the one thing
        // reported.
        if (recorded.size() != replayed.size()) {
            difference(name + ": recorded " + std::to_string(recorded.size()) + " bytes, replay " +
                       std::to_string(replayed.size()));
            return;
        }
        std::size_t first = recorded.size(), count = 0;
        for (std::size_t k = 0; k < recorded.size(); ++k) {
            if (recorded[k] == replayed[k] || skip(k)) continue;
            if (count++ == 0) first = k;
        }
        if (count == 0) return;
        std::string line = name + " byte " + std::to_string(first) + " (" + std::to_string(count) +
                           " bytes differ): recorded " + hex(recorded, first, 1) + ", replay " + hex(replayed, first, 1);
        // The distance from the differing byte back to the start of its double; the added 8 keeps
        // the unsigned subtraction from wrapping. With align 4 and first 21 it is 25 % 8 = 1, so
        // the double starts at byte 20.
        const std::size_t back = (first + 8 - align % 8) % 8;
        // The double must lie wholly inside the block. With align 4 and first 3, back is 7 and
        // would reach before byte 0, so no double is shown. `back <= first` is tested first
        // because the subtraction after it would wrap.
        if (align != kNoDoubles && back <= first && first - back + 8 <= recorded.size()) {
            const std::size_t at = first - back;
            {
                double a = 0, b = 0;
                std::memcpy(&a, recorded.data() + at, 8);
                std::memcpy(&b, replayed.data() + at, 8);
                char decoded[128];
                // 17 significant digits are enough to tell any two different finite doubles apart.
                std::snprintf(decoded, sizeof decoded, "; as double at byte %zu: recorded %.17g, replay %.17g", at, a, b);
                line += decoded;
            }
        }
        difference(line);
    }

    // `before` is the recorded block ahead of the call and serves only to work out the change in
    // lock count. The default align of 8 has the same effect as 0: doubles start at multiples of
    // 8.
    void compare_block(const std::string& name, const Block& before, const Block& recorded, const Block& replayed,
                       std::size_t align = 8) {
        if (recorded.kind != replayed.kind) {
            difference(name + ": recorded kind " + std::to_string(static_cast<int>(recorded.kind)) + ", replay " +
                       std::to_string(static_cast<int>(replayed.kind)));
            return;
        }
        // Null, dead and wild blocks carry no content, so an equal kind is all there is to check.
        if (recorded.kind != Kind::Live) return;
        // The call leaves the lock count as it found it, or changes it as it did when recorded.
        expect_equal(name + " lock count change", recorded.locks - before.locks, static_cast<int>(replayed.locks));
        // The name is more than a label for the output: "state" and "descriptor" choose which
        // bytes are left out, so changing it at the call changes the comparison.
        if (name == "state") {
            compare_bytes(name, recorded.bytes, replayed.bytes, align,
                          [this](std::size_t k) { return k >= pointers_at_ && k < pointers_end_; });
            // Heap pointers differ between processes; whether one is set does not.
            for (std::size_t at = pointers_at_; at + 8 <= pointers_end_ && at + 8 <= recorded.bytes.size(); at += 8) {
                // Eight zero bytes print as sixteen zeros, so this tests for a null pointer
                // without using its value.
                const bool a = hex(recorded.bytes, at, 8) != "0000000000000000";
                const bool b = hex(replayed.bytes, at, 8) != "0000000000000000";
                if (a != b) {
                    difference("state byte " + std::to_string(at) + ": parameter text pointer recorded " +
                               (a ? "set" : "null") + ", replay " + (b ? "set" : "null"));
                    break;
                }
            }
        } else if (name == "descriptor") {
            // Handle values differ from one process to the next, so these two fields are left out
            // here; main64 checks whether the call changed them.
            auto is_field = [](std::size_t k) {
                return (k >= callrec::kVectorField && k < callrec::kVectorField + 8) ||
                       (k >= callrec::kMatrixField && k < callrec::kMatrixField + 8);
            };
            compare_bytes(name, recorded.bytes, replayed.bytes, kNoDoubles, is_field);
        } else {
            compare_bytes(name, recorded.bytes, replayed.bytes, align, [](std::size_t) { return false; });
        }
    }

    // The replay's state block for an instance.  The host never writes into
    // it, except hosts that set fields on purpose: bytes whose recorded
    // "before" differs from the recorded "after" of the instance's previous
    // call are written again, apart from the plug-in's heap pointers.
    HGLOBAL state_for(const Entry& e) {
        const Block& before = e.state[0];
        // A new instance gets an empty entry here, and its null block leads to the first branch
        // below.
        State& s = states_[e.instance];
        // The kept block is of use only if the recorded state was live after the last call and has
        // the same size now. Otherwise a new block is filled with the recorded bytes.
        if (s.block == nullptr || s.last_after.kind != Kind::Live || s.last_after.bytes.size() != before.bytes.size() ||
            GlobalSize(s.block) != before.bytes.size()) {
            if (s.block != nullptr) GlobalFree(s.block);
            s.block = block_with(before.bytes);
        } else {
            auto* p = static_cast<std::uint8_t*>(GlobalLock(s.block));
            for (std::size_t k = 0; k < before.bytes.size(); ++k) {
                const bool pointer = k >= pointers_at_ && k < pointers_end_;
                // If the previous call left a byte at 5 and this one finds 7, the host wrote it
                // and 7 is copied in. If both are 5, the replay's own byte stays, so a deviation
                // of the plug-in's state carries on into later calls instead of being covered up.
                if (!pointer && before.bytes[k] != s.last_after.bytes[k]) p[k] = before.bytes[k];
            }
            GlobalUnlock(s.block);
        }
        // Must be in place before the call, as on_service numbers the state handle through this
        // map.
        instance_of_[s.block] = e.instance;
        return s.block;
    }

    // Rebuilds the blocks and arguments of one recorded call, makes the call, then compares
    // status, outputs, text or file, and blocks with the recorded ones.
    void main64(const Entry& e) {
        // Blocks made for this call alone, freed at its end. The state block of a live instance is
        // not among them, because the next call needs it.
        std::vector<HGLOBAL> temporary;
        std::map<std::uint64_t, HGLOBAL> live;  // recorded handle -> replay handle, for blocks passed twice
        auto handle_for = [&](const Block& b) -> HGLOBAL {
            switch (b.kind) {
                case Kind::Null: return nullptr;
                case Kind::Wild: return reinterpret_cast<HGLOBAL>(b.raw);
                case Kind::Dead: return temporary.emplace_back(discarded_block());
                case Kind::Live: break;
            }
            // Handles that were equal when recorded must be equal now: if vector and matrix shared
            // one block, the plug-in again sees its writes to one in the other.
            if (auto it = live.find(b.raw); it != live.end()) return it->second;
            return live[b.raw] = temporary.emplace_back(block_with(b.bytes));
        };
        HGLOBAL state = nullptr;
        if (e.state[0].kind == Kind::Live) {
            // Entered into `live` before the other handles are made, so that another argument
            // naming the same block gets this one and not a copy.
            state = live[e.state[0].raw] = state_for(e);
        } else {
            state = handle_for(e.state[0]);
        }
        HGLOBAL descriptor = handle_for(e.descriptor[0]);
        HGLOBAL vector = handle_for(e.vector[0]);
        HGLOBAL matrix = handle_for(e.matrix[0]);
        // The descriptor's bytes still hold handles of the recording process, so the replay's own
        // are written over them. Each needs its full 8 bytes: a 24-byte descriptor has the vector
        // field at 8 but not the matrix field at 32.
        if (e.descriptor[0].kind == Kind::Live) {
            auto* d = static_cast<std::uint8_t*>(GlobalLock(descriptor));
            const std::size_t size = e.descriptor[0].bytes.size();
            if (size >= callrec::kVectorField + 8) std::memcpy(d + callrec::kVectorField, &vector, 8);
            if (size >= callrec::kMatrixField + 8) std::memcpy(d + callrec::kMatrixField, &matrix, 8);
            GlobalUnlock(descriptor);
        }
        // A wild handle is passed on as recorded and never looked at.
        auto look = [](const Block& recorded, HGLOBAL h) {
            return recorded.kind == Kind::Wild ? recorded : callrec::snapshot(h);
        };
        // Taken after the handles were put in, so that a later difference in these fields is the
        // plug-in's doing.
        const Block descriptor_before = look(e.descriptor[0], descriptor);

        // The text, with a file of the replay's own where it names an
        // operating-point file.  A file that could not be read or written
        // when recorded stands in a folder that does not exist.
        Bytes text = e.arg_before;
        // A size of 1 is just the closing NUL, an empty text that names no file.
        const bool named = (e.non_null & 1) != 0 && e.arg_before.size() > 1;
        const bool op_read = named && callrec::reads_operating_point(e.arg);
        const bool op_write = named && e.arg == callrec::kWriteOperatingPoint;
        if (op_read || op_write) {
            recorded_path_ = std::string(e.arg_before.begin(), e.arg_before.end() - 1);
            replaced_path_ = ((e.has_file != 0 ? temp_ : temp_ / "missing") / (op_read ? "op-in" : "op-out")).string();
            text = callrec::text_bytes(replaced_path_.c_str());
            std::error_code ignored;
            // The same names serve call after call; an output file left from an earlier one would
            // pass for a file written by this call.
            fs::remove(replaced_path_, ignored);
            if (op_read && e.has_file != 0) std::ofstream(replaced_path_, std::ios::binary).write(reinterpret_cast<const char*>(e.file.data()),
                                                                       static_cast<std::streamsize>(e.file.size()));
        }
        // The record holds six doubles; the last two of the eight stay 0.
        double context[8] = {};
        std::memcpy(context, e.context.data(), sizeof e.context);
        double out[2] = {e.out_before[0], e.out_before[1]};

        const int32_t status =
            main64_(e.arg, (e.non_null & 1) != 0 ? reinterpret_cast<char*>(text.data()) : nullptr,
                    (e.non_null & 2) != 0 ? context : nullptr, (e.non_null & 4) != 0 ? out : nullptr, state, descriptor);

        expect_equal("status", e.result, status);
        for (int k = 0; k < 2; ++k) {
            // Compared as bytes, so a NaN matches the same NaN, while 0 and -0 count as different.
            if ((e.non_null & 4) != 0 && std::memcmp(&out[k], &e.out_after[k], 8) != 0) {
                char line[128];
                std::snprintf(line, sizeof line, "out[%d]: recorded %.17g, replay %.17g", k, e.out_after[k], out[k]);
                difference(line);
            }
        }
        // Left out for operating-point calls, where the plug-in was given the replay's path and
        // not the recorded text.
        if ((e.non_null & 1) != 0 && !op_read && !op_write && text != e.arg_after) {
            difference("text after the call: recorded " + quoted(e.arg_after) + ", replay " + quoted(text));
        }
        if (op_write) {
            const bool written = fs::exists(replaced_path_);
            expect_equal("operating-point file written", static_cast<int>(e.has_file), static_cast<int>(written));
            if (written) compare_bytes("operating-point file", e.file, read_file(replaced_path_), kNoDoubles, [](std::size_t) { return false; });
        }
        compare_block("state", e.state[0], e.state[1], look(e.state[0], state));
        const Block descriptor_after = look(e.descriptor[0], descriptor);
        compare_block("descriptor", e.descriptor[0], e.descriptor[1], descriptor_after);
        // The handle fields: a call keeps them, or changes them as recorded.
        for (std::size_t at : {callrec::kVectorField, callrec::kMatrixField}) {
            if (e.descriptor[1].kind != Kind::Live || e.descriptor[1].bytes.size() < at + 8) continue;
            // The values cannot be compared between processes, so each side is compared with
            // itself, before and after, and the two answers must agree.
            const bool kept_recorded = hex(e.descriptor[0].bytes, at, 8) == hex(e.descriptor[1].bytes, at, 8);
            const bool kept_replay = hex(descriptor_before.bytes, at, 8) == hex(descriptor_after.bytes, at, 8);
            if (kept_recorded != kept_replay) difference("descriptor handle field at byte " + std::to_string(at) + " changed");
        }
        const Bytes& d = e.descriptor[0].bytes;
        // The offset in the descriptor tells where the doubles start, which compare_bytes uses
        // modulo 8: with an offset of 20, doubles are taken to start at 4, 12, 20 and so on.
        compare_block("vector", e.vector[0], e.vector[1], look(e.vector[0], vector), u16_at(d, UDM_DESC_RHS_OFFSET));
        compare_block("matrix", e.matrix[0], e.matrix[1], look(e.matrix[0], matrix), u16_at(d, UDM_DESC_VALUE_OFFSET));

        // The recorded state is kept, not the replay's, because state_for compares it with the
        // next recorded "before" to find what the host wrote in between.
        if (e.state[0].kind == Kind::Live) states_[e.instance].last_after = e.state[1];
        for (HGLOBAL h : temporary) GlobalFree(h);
    }

    std::string plugin_;
    std::vector<Entry> entries_;
    diode::DynamicLibrary library_;
    GetPlugInFn get_plugin_ = nullptr;
    UDMInitFn udm_init_ = nullptr;
    GetVersionNumberFn version_ = nullptr;
    ListNodeInfoFn list_node_info_ = nullptr;
    UDMMain64Fn main64_ = nullptr;
    // The bytes from pointers_at_ up to but not including pointers_end_ hold the state's heap
    // pointers.
    std::size_t pointers_at_ = 0, pointers_end_ = 0;
    fs::path temp_;
    std::string replaced_path_, recorded_path_;
    std::map<std::uint32_t, State> states_;
    std::map<HGLOBAL, std::uint32_t> instance_of_;
    // Points into entries_, which must therefore not change while a replay runs.
    const std::vector<Event>* expected_ = nullptr;
    std::vector<Event> seen_;
    std::vector<std::string> lines_;
    // call_ and first_difference_ are positions in the record, headers included, while calls_
    // leaves headers out; after a second header the two no longer agree.
    std::size_t call_ = 0, calls_ = 0, differing_calls_ = 0, first_difference_ = 0;
};

Replay* Replay::current_ = nullptr;

}  // namespace

// Exits with 0 for a full match, 1 for a difference, an empty replay or an exception, and 2 for
// wrong usage.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PLUGIN RECORD\n", argv[0]);
        return 2;
    }
    try {
        // The whole record is read and checked before the plug-in is loaded, so a damaged record
        // fails without running any of its code.
        Replay replay(argv[1], callrec::decode_all(read_record(argv[2])));
        const std::string summary = replay.run();
        std::printf("%s: %s\n", argv[2], summary.c_str());
        return replay.matched() ? 0 : 1;
    } catch (const std::exception& error) {
        std::printf("%s: FAIL, %s\n", argv[2], error.what());
        return 1;
    }
}
