#include "cli/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/interrupt.h"
#include "config.h"
#include "core/quarantine.h"
#include "platform/process.h"
#include "platform/self_path.h"
#include "startup.h"
#include "ui/notifications.h"
#include "utils/fs.h"

namespace korvane::cli {

namespace {

const std::vector<std::string> ACTIONS = {"monitor", "list", "restore", "scan",
                                          "gui",     "dashboard", "app"};

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// A display (or an explicitly chosen Qt platform) that the desktop helper could use.
bool display_configured() {
    return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY") || env_set("QT_QPA_PLATFORM");
}

// Replaces this process with the desktop helper, passing the same arguments.
[[noreturn]] void exec_gui_helper(const std::string& helper, int argc, char** argv) {
    std::vector<char*> args;
    args.push_back(const_cast<char*>(helper.c_str()));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(helper.c_str(), args.data());
    const int failure = errno;
    std::fprintf(stderr, "Erreur : impossible de lancer l'interface graphique %s : %s\n",
                 helper.c_str(), fs::error_text(failure).c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

class ConsoleFrontend : public DesktopFrontend {
public:
    int run_window(int argc, char** argv) override {
        auto helper = self::find_gui_helper();
        if (!helper) {
            std::fprintf(stderr,
                         "Erreur : l'interface graphique de Korvane n'est pas installée "
                         "(korvane-gui introuvable).\n");
            return 1;
        }
        if (!display_configured()) {
            std::fprintf(stderr,
                         "Erreur : aucun affichage graphique disponible (DISPLAY non défini). "
                         "L'interface graphique ne peut pas démarrer.\n");
            return 1;
        }
        exec_gui_helper(*helper, argc, argv);
    }

    void start_startup_popup() override {
        // Without a window toolkit only the notification can be shown.
        std::thread([] { notifications::send_startup_notification(); }).detach();
    }

    TrayOutcome run_tray(const TrayCallbacks&) override { return TrayOutcome::unavailable; }
};

// argparse-like French messages for the parser's refusals.
std::string usage_error_text(const CLI::ParseError& error, const std::string& raw) {
    const std::string name = error.get_name();
    if (name == "ValidationError") {
        std::string choices;
        for (const auto& a : ACTIONS) choices += (choices.empty() ? "'" : ", '") + a + "'";
        return "argument action : choix invalide (choisir parmi " + choices + ")";
    }
    if (name == "ExtrasError") return "arguments non reconnus : " + raw;
    if (name == "ArgumentMismatch") return "une option attend une valeur";
    return error.what();
}

const char* USAGE =
    "usage : korvane [-h] [--file FILE] [--path PATH]\n"
    "               [{monitor,list,restore,scan,gui,dashboard,app}]\n";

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

int run(int argc, char** argv, DesktopFrontend& frontend) {
    if (int status = run_startup()) return status;

    std::string action = "gui";
    std::string file;
    bool file_given = false;
    std::string path = fs::home_dir();

    CLI::App app{"Korvane - Antivirus léger", "korvane"};
    app.get_formatter()->label("Usage", "Utilisation");
    app.get_formatter()->label("OPTIONS", "OPTIONS");
    app.get_formatter()->label("Positionals", "Arguments");
    app.get_formatter()->label("Options", "Options");
    app.get_formatter()->label("TEXT", "TEXTE");
    app.set_help_flag("-h,--help", "Afficher cette aide et quitter");
    app.add_option("action", action, "Action à effectuer (par défaut: gui)")
        ->check(CLI::IsMember(ACTIONS));
    app.add_option("--file", file, "ID du fichier à restaurer (pour l'action 'restore')")
        ->each([&](const std::string&) { file_given = true; });
    app.add_option("--path", path,
                   "Chemin du dossier ou fichier à analyser (pour l'action 'scan')");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& error) {
        std::string raw;
        for (const auto& extra : app.remaining()) raw += (raw.empty() ? "" : " ") + extra;
        std::cerr << USAGE << "korvane : erreur : " << usage_error_text(error, raw) << "\n";
        return 2;
    }

    if (action == "monitor") {
        // With a display the monitor shows its tray icon, which lives in the desktop helper.
        if (&frontend == &console_frontend() && display_configured()) {
            if (auto helper = self::find_gui_helper()) exec_gui_helper(*helper, argc, argv);
        }
        int status = start_monitoring(frontend);
        // Workers, the watcher and the media thread may still be inside an analysis:
        // let a quarantine move under way finish, then end the process without running
        // destructors under their feet.
        quarantine::finish_moves_before_exit();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    if (action == "list") {
        list_quarantine();
        return 0;
    }
    if (action == "restore") {
        if (!file_given || file.empty()) {
            std::cout << "Erreur : Vous devez spécifier l'ID du fichier avec --file pour la "
                         "restauration."
                      << std::endl;
            return 1;
        }
        return quarantine::restore_file(file) ? 0 : 1;
    }
    if (action == "scan") return scan_directory(path) ? 0 : 1;
    const int status = frontend.run_window(argc, argv);
    quarantine::finish_moves_before_exit();
    return status;
}

}  // namespace korvane::cli
