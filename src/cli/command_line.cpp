// The console program's command line, read with CLI11. Only `korvane` links this file:
// the parser and the C++ streams it brings stay out of the desktop helper.
//
// CLI11 words its refusals in English; each kind it can raise is given its French line
// here, in the manner of argparse ("usage : ..." then "korvane : erreur : ...").
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/startup.h"
#include "utils/console.h"

namespace korvane::cli {

namespace {

const std::vector<std::string> ACTIONS = {"monitor", "list", "restore",   "delete",
                                          "scan",    "gui",  "dashboard", "app"};
const std::vector<std::string> VALUED_OPTIONS = {"--file", "--path", "--to"};

const char* USAGE_LINES[] = {
    "usage : korvane [-h] [--file FICHIER] [--path CHEMIN] [--to DOSSIER] [--allow]",
    "               [{monitor,list,restore,delete,scan,gui,dashboard,app}] [CHEMIN ...]",
};

// The actions that take paths after their name.
bool takes_paths(const std::string& action) {
    return action == "scan" || action == "gui" || action == "dashboard" || action == "app";
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string quoted_choices() {
    std::string choices;
    for (const auto& action : ACTIONS) choices += (choices.empty() ? "'" : ", '") + action + "'";
    return choices;
}

// CLI11 names the option at the start of its text ("--file: 1 required ... missing").
std::string option_named_in(std::string_view what) {
    for (const auto& option : VALUED_OPTIONS)
        if (what.find(option) != std::string_view::npos) return option;
    return {};
}

// `given_action` is what the action received, `extras` the words nothing took.
std::string usage_error_text(const CLI::ParseError& error, const std::vector<std::string>& extras,
                             const std::vector<std::string>& given_action) {
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr)
        return "arguments non reconnus : " + joined(extras);
    if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
        const std::string given = given_action.empty() ? std::string() : given_action.back();
        return "argument action : choix invalide : '" + given + "' (choisir parmi " +
               quoted_choices() + ")";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        const std::string what = error.what();
        if (what.find("flag override") != std::string::npos)
            return "l'option -h/--help n'accepte pas de valeur";
        const std::string option = option_named_in(what);
        if (option.empty()) return "une option attend une valeur";
        return "argument " + option + " : une valeur est attendue";
    }
    return "ligne de commande invalide";
}

// "--file=" is an option given with an empty value: CLI11 would read it as an option
// without its value and take the next word instead, so it is handed over as two words.
std::vector<std::string> arguments_of(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = argc - 1; i >= 1; --i) {
        const std::string word = argv[i];
        if (word.size() > 1 && word.back() == '=') {
            const std::string option = word.substr(0, word.size() - 1);
            if (option == "--file" || option == "--path" || option == "--to") {
                arguments.push_back("");
                arguments.push_back(option);
                continue;
            }
        }
        arguments.push_back(word);
    }
    return arguments;  // CLI11 takes them in reverse order
}

// What the parser accepts but the command cannot mean; nothing when it can run.
std::optional<std::string> misuse_of(const Command& command) {
    if (command.allow && command.action != "restore")
        return "argument --allow : seulement avec l'action 'restore'";
    if (!command.to) return std::nullopt;
    if (command.action != "restore") return "argument --to : seulement avec l'action 'restore'";
    if (command.to->empty()) return "argument --to : une valeur est attendue";
    return std::nullopt;
}

void usage_error(const std::string& text) {
    for (const char* line : USAGE_LINES) console::say_error(line);
    console::say_error("korvane : erreur : " + text);
}

void print_help(const std::string& help) {
    std::fwrite(help.data(), 1, help.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int run(int argc, char** argv, DesktopFrontend& frontend) {
    std::optional<engine::Engine> process_engine;
    if (int status = run_startup(process_engine)) return status;
    const engine::CurrentEngine current(*process_engine);

    // The schedule has options of its own, which mean nothing to the other actions.
    if (argc >= 2 && std::string_view(argv[1]) == "schedule")
        engine::end_process(run_schedule(std::vector<std::string>(argv + 2, argv + argc)));

    Command command;
    std::vector<std::string> named_paths;   // the words after the action
    std::vector<std::string> option_paths;  // each --path

    CLI::App app{"Korvane - Antivirus léger", "korvane"};
    const auto formatter = app.get_formatter();
    formatter->label("Usage", "Utilisation");
    formatter->label("OPTIONS", "OPTIONS");
    formatter->label("Positionals", "Arguments");
    formatter->label("Options", "Options");
    formatter->label("REQUIRED", "OBLIGATOIRE");
    formatter->label("TEXT", "TEXTE");
    app.set_help_flag("-h,--help", "Afficher cette aide et quitter");
    // The schedule has a parser of its own; the main help points to it.
    app.footer("Analyses planifiées : korvane schedule --help");
    CLI::Option* action =
        app.add_option("action", command.action, "Action à effectuer (par défaut: gui)")
            ->type_name("ACTION")
            ->check(CLI::IsMember(ACTIONS));
    // A repeated option keeps its last value, as the usual parsers do.
    app.add_option("--file", command.file, "ID du fichier à restaurer (pour l'action 'restore')")
        ->type_name("FICHIER")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->each([&](const std::string&) { command.file_given = true; });
    CLI::Option* named = app.add_option("chemins", named_paths,
                                        "Dossiers ou fichiers à analyser (pour les actions "
                                        "'scan' et 'gui')")
                             ->type_name("CHEMIN");
    // Repeated, each one is scanned: a scanner that kept only the last would leave the
    // others unchecked without a word.
    CLI::Option* option = app.add_option("--path", option_paths,
                                         "Chemin du dossier ou fichier à analyser (pour "
                                         "l'action 'scan')")
                              ->type_name("CHEMIN")
                              ->allow_extra_args(false);
    app.add_option("--to", command.to,
                   "Dossier où restaurer le fichier au lieu de son emplacement d'origine "
                   "(pour l'action 'restore')")
        ->type_name("DOSSIER")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    app.add_flag("--allow", command.allow,
                 "Ne plus signaler ce fichier : l'ajouter aux fichiers autorisés en le "
                 "restaurant (pour l'action 'restore')");

    std::vector<std::string> arguments = arguments_of(argc, argv);
    try {
        app.parse(arguments);
    } catch (const CLI::CallForHelp&) {
        print_help(app.help());
        return 0;
    } catch (const CLI::ParseError& error) {
        usage_error(usage_error_text(error, app.remaining(), action->results()));
        return 2;
    }
    if (!named_paths.empty() && !takes_paths(command.action)) {
        usage_error("arguments non reconnus : " + joined(named_paths));
        return 2;
    }
    // Both kinds of path, in the order the user wrote them.
    std::size_t next_named = 0;
    std::size_t next_option = 0;
    for (const CLI::Option* given : app.parse_order()) {
        if (given == named && next_named < named_paths.size())
            command.paths.push_back(named_paths[next_named++]);
        else if (given == option && next_option < option_paths.size())
            command.paths.push_back(option_paths[next_option++]);
    }
    // The window takes only the paths after its name, as the file managers give them.
    if (command.action != "scan") {
        command.paths.clear();
        command.paths.insert(command.paths.end(), named_paths.begin(), named_paths.end());
    }
    if (auto misuse = misuse_of(command)) {
        usage_error(*misuse);
        return 2;
    }
    run_command(command, frontend);
}

}  // namespace korvane::cli
