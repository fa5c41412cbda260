#pragma once
// What the tests of the analysis share: one set of settings per test program (the
// settings are fixed once per process) with a temporary HOME, a shared folder made like
// /tmp, a data directory, a notify-send first on PATH that records every notification,
// and, when asked, a local HTTPS stand-in for VirusTotal with a key; then a fresh engine
// for each test, its state files in a directory of its own, installed as the process's
// while the test runs.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "core/engine/engine.h"
#include "core/quarantine/quarantine.h"
#include "support/eicar.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace korvane::testing {

struct WorldOptions {
    // A stand-in for VirusTotal and a key; without, no key is set.
    bool with_server = false;
};

// One notification as notify-send was given it.
struct SentNotification {
    std::vector<std::string> words;
    // The title and the message, the last two words.
    std::string title() const { return words.size() >= 2 ? words[words.size() - 2] : ""; }
    std::string message() const { return words.empty() ? "" : words.back(); }
};

class World {
public:
    // The process's world; the options of the first call hold for the whole run.
    static World& get(WorldOptions options = {}) {
        static World world(options);
        return world;
    }

    TempDir root;
    std::string home = root / "home";
    std::string shared = root / "shared";  // mode 1777, like /tmp
    std::string data = root / "data";
    std::string notify_log = root / "notify.log";
    // Each notification's title (after the urgency and the icon), and its message.
    std::string titles_log = root / "titles.log";
    std::string messages_log = root / "messages.log";
    std::unique_ptr<HttpsServer> server;

    // The log of notify-send: each word on a line of its own, "--" after each call.
    std::string notify_text() const { return read_file(notify_log); }
    std::vector<SentNotification> notifications() const {
        std::vector<SentNotification> sent(1);
        std::istringstream lines(notify_text());
        for (std::string line; std::getline(lines, line);) {
            if (line == "--")
                sent.emplace_back();
            else
                sent.back().words.push_back(line);
        }
        sent.pop_back();
        return sent;
    }
    void forget_notifications() const {
        for (const std::string* log : {&notify_log, &titles_log, &messages_log})
            std::remove(log->c_str());
    }

private:
    explicit World(WorldOptions options) {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(shared);
        ::chmod(shared.c_str(), 01777);
        write_file(root / "bin/notify-send",
                   "#!/bin/sh\n{ for w in \"$@\"; do printf '%s\\n' \"$w\"; done; echo --; } >> " +
                       notify_log + "\nprintf '%s\\n' \"$5\" >> " + titles_log +
                       "\nprintf '%s\\n' \"$6\" >> " + messages_log + "\n");
        ::chmod((root / "bin/notify-send").c_str(), 0755);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", (root.path() + "/bin:/usr/bin:/bin").c_str(), 1);
        if (options.with_server) {
            server = std::make_unique<HttpsServer>();
            ::setenv("VIRUSTOTAL_API_KEY", "k", 1);
            ::setenv("VIRUSTOTAL_BASE_URL", server->base_url().c_str(), 1);
            ::setenv("VIRUSTOTAL_CA_BUNDLE", server->ca_bundle().c_str(), 1);
        } else {
            ::unsetenv("VIRUSTOTAL_API_KEY");
        }
        if (auto failure = config::initialize({data, true})) throw std::runtime_error(*failure);
        quarantine::initialize();
    }
};

// A fresh engine, installed as the process's for its life. Its cache, quota and second
// look files are its own; downloads are analysed without a settle time unless told.
class TestEngine {
public:
    explicit TestEngine(engine::EngineOptions options = {})
        : options_(prepare(std::move(options))) {
        engine_ = std::make_unique<engine::Engine>(options_);
        current_ = std::make_unique<engine::CurrentEngine>(*engine_);
    }
    ~TestEngine() {
        current_.reset();
        engine_.reset();
    }
    TestEngine(const TestEngine&) = delete;
    TestEngine& operator=(const TestEngine&) = delete;

    engine::Engine& operator*() { return *engine_; }
    engine::Engine* operator->() { return engine_.get(); }
    engine::Engine& get() { return *engine_; }
    const std::string& second_look_file() const { return options_.second_look_file; }
    const std::string& cache_file() const { return options_.cache_file; }

    static engine::EngineOptions no_settle() {
        engine::EngineOptions options;
        options.download_settle = std::chrono::duration<double>(0);
        return options;
    }

private:
    engine::EngineOptions prepare(engine::EngineOptions options) {
        if (options.cache_file.empty()) options.cache_file = state_ / ".scan_cache.json";
        if (options.quota_file.empty()) options.quota_file = state_ / ".vt_quota.json";
        if (options.second_look_file.empty())
            options.second_look_file = state_ / ".second_look.json";
        if (options.retry_file.empty()) options.retry_file = state_ / ".lookup_retry.json";
        return options;
    }

    TempDir state_;
    engine::EngineOptions options_;
    std::unique_ptr<engine::Engine> engine_;
    std::unique_ptr<engine::CurrentEngine> current_;
};

}  // namespace korvane::testing
