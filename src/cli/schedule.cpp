// `korvane schedule`: shows the scheduled scan, or sets it. Its options are its own, read
// here rather than by the main parser, so that they mean nothing to the other actions.
#include "core/schedule/schedule.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "core/engine/engine.h"
#include "utils/console.h"
#include "utils/escape.h"
#include "utils/fs.h"

namespace korvane::cli {

namespace {

using console::say;

// The same two lines open the help on standard output and every usage error on the error stream,
// so the two never disagree.
const char* const USAGE_LINES[] = {
    "usage : korvane schedule [-h] [--daily HH:MM | --weekly JOUR HH:MM | --off]",
    "                         [--path DOSSIER]...",
};

const char* const HELP_TEXT =
    "Affiche l'analyse planifiée, ou la règle.\n"
    "\n"
    "Options :\n"
    "  -h, --help            Afficher cette aide et quitter\n"
    "  --daily HH:MM         Analyser chaque jour à cette heure\n"
    "  --weekly JOUR HH:MM   Analyser chaque semaine ce jour-là (lundi ... dimanche)\n"
    "  --off                 Ne plus planifier d'analyse\n"
    "  --path DOSSIER        Dossier à analyser (à répéter ; par défaut : le dossier\n"
    "                        personnel)\n"
    "\n"
    "Le minuteur systemd de l'utilisateur lance l'analyse là où il fonctionne ; sinon la\n"
    "surveillance (korvane monitor, ou la fenêtre avec la surveillance active) la lance à\n"
    "l'heure prévue. Une analyse manquée pendant que l'ordinateur était éteint est lancée\n"
    "au démarrage suivant.\n";

// Status 2 marks a command line that could not be read; failures met while applying a valid
// command return 1 instead.
int usage_error(const std::string& text) {
    for (const char* line : USAGE_LINES) console::say_error(line);
    console::say_error("korvane schedule : erreur : " + text);
    return 2;
}

// The description line is always shown; the line naming what runs the scan follows only when a
// scan is planned.
void show(const schedule::Schedule& current) {
    say(schedule::describe(current));
    if (current.frequency == schedule::Frequency::off) return;
    if (current.run_by == schedule::RunBy::systemd)
        say("[*] Lancée par le minuteur systemd de l'utilisateur (korvane-scan.timer).");
    else
        say("[*] Lancée par la surveillance (korvane monitor, ou la fenêtre avec la surveillance "
            "active) à l'heure prévue.");
}

// The words of the command line, "--option=value" split in two.
std::vector<std::string> split_words(const std::vector<std::string>& arguments) {
    // Only words starting with "--" are split, at the first "=": "--daily=07:30" gives "--daily"
    // and "07:30", and "--path=/a=b" gives "--path" and "/a=b". A bare value holding "=" stays
    // whole.
    std::vector<std::string> words;
    for (const std::string& word : arguments) {
        const std::size_t equals = word.find('=');
        if (word.starts_with("--") && equals != std::string::npos) {
            words.push_back(word.substr(0, equals));
            words.push_back(word.substr(equals + 1));
        } else {
            words.push_back(word);
        }
    }
    return words;
}

}  // namespace

// All words are read before anything is checked against the others, and nothing is written until
// every check has passed. It returns 0 after help, display or a successful apply, 2 on a usage
// error, and 1 when a folder is missing or applying fails.
int run_schedule(const std::vector<std::string>& arguments) {
    const std::vector<std::string> words = split_words(arguments);
    std::optional<schedule::Schedule> wanted;
    bool off = false;
    std::vector<std::string> paths;
    int choices = 0;

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Gives the word that lies `ahead` places after the current one, or null past the end, so
        // an option's value can be looked at without leaving the list.
        const auto value = [&](std::size_t ahead) -> const std::string* {
            return i + ahead < words.size() ? &words[i + ahead] : nullptr;
        };
        // Help answers as soon as it is met, whatever follows it; a word that fails earlier, as in
        // "--bogus -h", still ends with status 2.
        if (word == "-h" || word == "--help") {
            for (const char* line : USAGE_LINES) say(line);
            say("");
            std::fputs(HELP_TEXT, stdout);
            return 0;
        }
        if (word == "--off") {
            off = true;
            ++choices;
        } else if (word == "--daily" || word == "--weekly") {
            const bool weekly = word == "--weekly";
            // The weekly form takes two words after it (day, then time); the daily form takes only
            // the time.
            const std::string* day = weekly ? value(1) : nullptr;
            const std::string* time = value(weekly ? 2 : 1);
            if (!time || (weekly && !day))
                return usage_error("argument " + word +
                                   (weekly ? " : un jour et une heure sont attendus"
                                           : " : une heure est attendue"));
            schedule::Schedule set;
            set.frequency = weekly ? schedule::Frequency::weekly : schedule::Frequency::daily;
            if (weekly) {
                const auto weekday = schedule::parse_weekday(*day);
                if (!weekday)
                    return usage_error("jour invalide : « " + escape::for_terminal(*day) +
                                       " » (choisir parmi lundi, mardi, mercredi, jeudi, "
                                       "vendredi, samedi, dimanche)");
                set.weekday = *weekday;
            }
            const auto hour = schedule::parse_time_of_day(*time);
            if (!hour)
                return usage_error("heure invalide : « " + escape::for_terminal(*time) +
                                   " » (attendu HH:MM, de 00:00 à 23:59)");
            set.hour = hour->first;
            set.minute = hour->second;
            // A second --daily or --weekly replaces the schedule held here, but the count below
            // still refuses the command.
            wanted = set;
            ++choices;
            // Skips the values just used: for "--weekly lundi 07:30 --path /x", i moves from 0 to
            // 2, and the loop's increment lands on "--path" at 3.
            i += weekly ? 2 : 1;
        } else if (word == "--path") {
            const std::string* path = value(1);
            if (!path || path->empty())
                return usage_error("argument --path : une valeur est attendue");
            paths.push_back(*path);
            ++i;
        } else {
            return usage_error("argument non reconnu : " + escape::for_terminal(word));
        }
    }
    // Repeats count too, so "--off --off" and two --daily options are both refused.
    if (choices > 1) return usage_error("un seul de --daily, --weekly et --off à la fois");
    // Only the daily and weekly forms fill `wanted`, so --path is refused with --off or on its
    // own.
    if (!paths.empty() && !wanted)
        return usage_error("argument --path : seulement avec --daily ou --weekly");

    // With no choice given, the command only shows what is stored.
    if (choices == 0) {
        show(schedule::load());
        return 0;
    }

    // With --off, the default schedule is applied, and its folder list stays empty because --path
    // was refused above.
    schedule::Schedule next = off ? schedule::Schedule{} : *wanted;
    for (const std::string& path : paths) {
        const std::string folder = fs::normalize_path(path);
        struct stat st;
        // stat follows links, so a link to a folder is accepted; it is the normalized path that is
        // stored.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            say("Erreur : Le dossier '" + escape::for_terminal(folder) + "' n'existe pas.");
            return 1;
        }
        next.folders.push_back(folder);
    }

    const bool systemd = schedule::user_systemd_available();
    // Whether the user's systemd answers decides what will run the scan; the engine's clock
    // provides the time the schedule is applied at.
    const schedule::Applied applied =
        schedule::apply(next, systemd, engine::current().clock()->now());
    if (applied.error) {
        say("[!] " + *applied.error);
        return 1;
    }
    say(schedule::describe(applied.schedule));
    // A schedule turned off has nothing more to say than its description.
    if (applied.schedule.frequency == schedule::Frequency::off) return 0;
    if (applied.schedule.run_by == schedule::RunBy::systemd) {
        say("[*] Minuteur systemd de l'utilisateur activé : korvane-scan.timer (unités dans " +
            escape::for_terminal(applied.units_dir) + ").");
    } else {
        say("[*] systemd de l'utilisateur injoignable : l'analyse sera lancée par la "
            "surveillance (korvane monitor, ou la fenêtre avec la surveillance active) à "
            "l'heure prévue.");
    }
    return 0;
}

}  // namespace korvane::cli
