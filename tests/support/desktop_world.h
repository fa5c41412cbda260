#pragma once
// What every desktop test executable shares: one QApplication on the offscreen platform
// (made when the tests run, not when they are listed), and one set of settings with a
// temporary HOME and data directory, a recording notify-send first on PATH and no API
// key, so the real analysis pipeline judges ordinary files safe without the network; and
// one engine for the whole program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "config.h"
#include "core/analysis/scanner.h"
#include "core/monitoring/monitoring.h"
#include "core/quarantine/quarantine.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace korvane::testing {

inline const std::string EICAR = eicar_test_file();

struct DesktopWorld {
    World& world = World::get();
    const TempDir& root = world.root;
    std::string home = world.home;
    std::string data = world.data;
    std::string notify_log = world.notify_log;
    // The process's engine for every desktop test; downloads settle briefly.
    TestEngine engine{[] {
        engine::EngineOptions options;
        options.download_settle = std::chrono::milliseconds(50);
        return options;
    }()};

    DesktopWorld() {
        // Qt keeps its runtime files there; a test must not leave them in /tmp.
        const std::string runtime = root / "runtime";
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }

    // The roots that a switch-on watches: the real ones name /tmp and /var/tmp, which a
    // test must not analyse.
    void set_monitored_dirs(std::vector<std::string> dirs) {
        config::set_monitored_dirs_for_testing(std::move(dirs));
    }
};

inline DesktopWorld& desktop_world() {
    static DesktopWorld world;
    return world;
}

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        desktop_world();
        static int argc = 1;
        static char name[] = "korvane-ui-test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

inline const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Serves the event loop until `done` holds or `timeout_ms` has passed.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    return QTest::qWaitFor(done, timeout_ms);
}

}  // namespace korvane::testing
