// Loads a shared library and looks up its symbols: dlopen on Linux,
// LoadLibrary on Windows.  Used by hosts and tests to reach the plug-in only
// through its exports.
#pragma once

#include <string>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace diode {

// Owns one loaded library at a time; a null handle_ means none is open.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    explicit DynamicLibrary(const std::string& path) { open(path); }
    ~DynamicLibrary() { close(); }
    // A copy's destructor would release the same handle again.
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool open(const std::string& path) {
        // Releases the earlier library first, so a failed open leaves none loaded.
        close();
#if defined(_WIN32)
        handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
        if (handle_ == nullptr) error_ = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
#else
        // RTLD_NOW makes an unresolved symbol fail here rather than at a later call.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) error_ = dlerror();
#endif
        return handle_ != nullptr;
    }

    void close() {
        if (handle_ == nullptr) return;
#if defined(_WIN32)
        FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
        dlclose(handle_);
#endif
        // Makes a repeated close, the destructor's included, do nothing.
        handle_ = nullptr;
    }

    bool is_open() const { return handle_ != nullptr; }
    // Text of the last failed open; a later success does not clear it.
    const std::string& error() const { return error_; }

    // Fn must be a pointer type; the result must not be used after close.
    template <typename Fn>
    Fn symbol(const char* name) const {
        if (handle_ == nullptr) return nullptr;
#if defined(_WIN32)
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name)));
#else
        return reinterpret_cast<Fn>(dlsym(handle_, name));
#endif
    }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace diode
