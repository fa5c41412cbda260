#pragma once
// Sets or clears environment variables for one scope and puts the old values back.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::testing {

class ScopedEnv {
public:
    // A variable and its value for the scope; no value (nullptr or std::nullopt) clears it.
    struct Setting {
        Setting(const char* name, const char* value)
            : name(name), value(value ? std::optional<std::string>(value) : std::nullopt) {}
        Setting(const char* name, std::optional<std::string> value)
            : name(name), value(std::move(value)) {}
        const char* name;
        std::optional<std::string> value;
    };

    ScopedEnv(std::initializer_list<Setting> settings) {
        for (const auto& [name, value] : settings) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) set(name.c_str(), value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvane::testing
