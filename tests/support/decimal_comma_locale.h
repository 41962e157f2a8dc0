// A locale with a decimal comma for the lifetime of an object, to show that
// numbers are read and written by the "C" conventions whatever the locale.
#pragma once

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace test {

// Switches the process to a locale that writes a decimal comma, and back on
// destruction.  When the machine has no such locale installed, it tries to
// compile one (de_DE) into a temporary folder with localedef.
class DecimalCommaLocale {
public:
    DecimalCommaLocale() {
        const char* current = std::setlocale(LC_ALL, nullptr);
        if (current != nullptr) saved_ = current;
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "German_Germany.1252",
                                 "de-DE"}) {
            if (TrySet(name)) return;
        }
#if !defined(_WIN32)
        std::error_code error;
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path(error) / ("diode-locale-" + std::to_string(::getpid()));
        if (error || !std::filesystem::create_directories(folder, error)) return;
        folder_ = folder;
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        // localedef exits non-zero for mere warnings; whether setlocale takes
        // the result decides.
        static_cast<void>(std::system(command.c_str()));
        const char* locpath = std::getenv("LOCPATH");
        if (locpath != nullptr) saved_locpath_ = locpath;
        ::setenv("LOCPATH", folder.c_str(), 1);
        changed_locpath_ = true;
        TrySet("de_DE.UTF-8");
#endif
    }

    ~DecimalCommaLocale() {
        std::setlocale(LC_ALL, saved_.c_str());
#if !defined(_WIN32)
        if (changed_locpath_) {
            if (saved_locpath_) {
                ::setenv("LOCPATH", saved_locpath_->c_str(), 1);
            } else {
                ::unsetenv("LOCPATH");
            }
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
#endif
    }

    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    bool active() const { return active_; }

private:
    bool TrySet(const char* name) {
        if (std::setlocale(LC_ALL, name) == nullptr) return false;
        active_ = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
        return active_;
    }

    std::string saved_ = "C";
    bool active_ = false;
    std::filesystem::path folder_;
    std::optional<std::string> saved_locpath_;
    bool changed_locpath_ = false;
};

}  // namespace test
