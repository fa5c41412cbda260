#include "cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/interrupt.h"
#include "cli/startup.h"
#include "config.h"
#include "core/engine/engine.h"
#include "core/quarantine/quarantine.h"
#include "platform/display_server.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/self_path.h"
#include "utils/console.h"
#include "utils/fs.h"

namespace korvane::cli {

namespace {

// A display server that answers, whatever the window toolkit has been told to use: a
// helper started without one would only end in an abort of the toolkit.
bool display_reachable() { return display_server::any_reachable(); }

// Replaces this process with the desktop helper, handing it the action and, for the window,
// the paths to scan: the command line has been checked here, and the helper carries no
// parser of its own. The paths go absolute, so that what they name does not hang on the
// helper's working directory.
[[noreturn]] void exec_gui_helper(const std::string& helper, const char* action,
                                  const std::vector<std::string>& paths = {}) {
    std::vector<std::string> words;
    words.reserve(paths.size());
    for (const std::string& path : paths) words.push_back(fs::normalize_path(path));
    std::vector<char*> args = {const_cast<char*>(helper.c_str()), const_cast<char*>(action)};
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(helper.c_str(), args.data());
    const int failure = errno;
    console::say_error("Erreur : impossible de lancer l'interface graphique " + helper + " : " +
                       fs::error_text(failure));
    std::_Exit(1);
}

class ConsoleFrontend : public DesktopFrontend {
public:
    int run_window(const std::vector<std::string>& paths_to_scan) override {
        auto helper = self::find_gui_helper();
        if (!helper) {
            console::say_error(
                "Erreur : l'interface graphique de Korvane n'est pas installée "
                "(korvane-gui introuvable).");
            return 1;
        }
        if (!display_reachable()) {
            console::say_error(
                "Erreur : aucun affichage graphique disponible (DISPLAY non défini ou "
                "inaccessible). L'interface graphique ne peut pas démarrer.");
            return 1;
        }
        exec_gui_helper(*helper, "gui", paths_to_scan);
    }

    void start_startup_popup() override {
        // Without a window toolkit only the notification can be shown.
        std::thread([] { notifications::send_startup_notification(); }).detach();
    }

    TrayOutcome run_tray(const TrayCallbacks&) override { return TrayOutcome::unavailable; }
};

}  // namespace

void DesktopFrontend::console_wait() {
    while (!interrupt::sleep_interruptible(1.0)) {
    }
}

DesktopFrontend& console_frontend() {
    static ConsoleFrontend frontend;
    return frontend;
}

void open_folder(const std::string& path) { process::spawn_detached({"xdg-open", path}); }

void run_command(const Command& command, DesktopFrontend& frontend) {
    const std::string& action = command.action;
    if (action == "monitor") {
        // With a display the monitor shows its tray icon, which lives in the desktop helper.
        if (&frontend == &console_frontend() && display_reachable()) {
            if (auto helper = self::find_gui_helper()) exec_gui_helper(*helper, "monitor");
        }
        engine::end_process(start_monitoring(frontend));
    }
    if (action == "list") {
        list_quarantine();
        engine::end_process(0);
    }
    if (action == "restore") {
        if (!command.file_given || command.file.empty()) {
            console::say(
                "Erreur : Vous devez spécifier l'ID du fichier avec --file pour la "
                "restauration.");
            engine::end_process(1);
        }
        engine::end_process(restore_quarantined(command.file, command.to, command.allow));
    }
    if (action == "delete") {
        if (!command.file_given || command.file.empty()) {
            console::say(
                "Erreur : Vous devez spécifier l'ID du fichier avec --file pour la "
                "suppression.");
            engine::end_process(1);
        }
        engine::end_process(quarantine::delete_file(command.file) ? 0 : 1);
    }
    if (action == "scan") {
        const std::vector<std::string> home = {fs::home_dir()};
        engine::end_process(scan_paths(command.paths.empty() ? home : command.paths) ? 0 : 1);
    }
    engine::end_process(frontend.run_window(command.paths));
}

int run_desktop_helper(int argc, char** argv, DesktopFrontend& frontend) {
    const std::string action = argc >= 2 ? argv[1] : "";
    // korvane hands over absolute paths only: anything else did not come from it.
    bool paths_absolute = true;
    for (int i = 2; i < argc; ++i) paths_absolute = paths_absolute && argv[i][0] == '/';
    if (!(action == "gui" && paths_absolute) && !(action == "monitor" && argc == 2)) {
        console::say_error(
            "Erreur : korvane-gui est lancé par korvane ; utilisez « korvane gui » ou "
            "« korvane monitor ».");
        return 2;
    }
    std::optional<engine::Engine> process_engine;
    if (int status = run_startup(process_engine)) return status;
    const engine::CurrentEngine current(*process_engine);
    Command command;
    command.action = action;
    for (int i = 2; i < argc; ++i) command.paths.emplace_back(argv[i]);
    run_command(command, frontend);
}

}  // namespace korvane::cli
