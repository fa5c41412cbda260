// The console program's command line, read with CLI11. Only `korvane` links this file:
// the parser and the C++ streams it brings stay out of the desktop helper.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "startup.h"
#include "utils/fs.h"

namespace korvane::cli {

namespace {

const std::vector<std::string> ACTIONS = {"monitor", "list", "restore", "scan",
                                          "gui",     "dashboard", "app"};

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

int run(int argc, char** argv, DesktopFrontend& frontend) {
    if (int status = run_startup()) return status;

    Command command;
    command.path = fs::home_dir();

    CLI::App app{"Korvane - Antivirus léger", "korvane"};
    app.get_formatter()->label("Usage", "Utilisation");
    app.get_formatter()->label("OPTIONS", "OPTIONS");
    app.get_formatter()->label("Positionals", "Arguments");
    app.get_formatter()->label("Options", "Options");
    app.get_formatter()->label("TEXT", "TEXTE");
    app.set_help_flag("-h,--help", "Afficher cette aide et quitter");
    app.add_option("action", command.action, "Action à effectuer (par défaut: gui)")
        ->check(CLI::IsMember(ACTIONS));
    app.add_option("--file", command.file, "ID du fichier à restaurer (pour l'action 'restore')")
        ->each([&](const std::string&) { command.file_given = true; });
    app.add_option("--path", command.path,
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
    return run_command(command, frontend);
}

}  // namespace korvane::cli
