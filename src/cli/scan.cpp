// The console scan of one file or of a folder tree (scanned as scanner::scan_folder
// says). Ctrl+C, a logout's SIGTERM or a closing terminal's SIGHUP ends the walk between
// two files, so an analysis (and the quarantine move inside it) always runs to its end.
// A file judged a threat counts as one whatever failed after the verdict.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "cli/interrupt.h"
#include "config.h"
#include "core/alerts/reports.h"
#include "core/analysis/scanner.h"
#include "core/engine/engine.h"
#include "core/scan/folder_scan.h"
#include "utils/console.h"
#include "utils/french.h"
#include "utils/fs.h"

namespace korvane::cli {

namespace {

using console::say;

void tell_failure(const std::string& what) {
    say("\n[!] Erreur inattendue pendant l'analyse : " + what);
}

// A stop signal ends the walk between two files; the stop line is said once the walk is
// over, where nothing else can come between it and the summary.
scanner::FolderScanResult run_folder_scan(const std::string& root) {
    scanner::FolderScanHooks hooks;
    hooks.pause = [](std::chrono::milliseconds pause) {
        return interrupt::sleep_interruptible(std::chrono::duration<double>(pause).count());
    };
    hooks.should_stop = [] { return interrupt::interrupted(); };
    hooks.on_directory_error = [](const scanner::AccessError& error) {
        say("[!] Erreur d'accès dossier : " + error.path + " (" + error.text + ")");
    };
    hooks.on_file_error = [](const scanner::AccessError& error) {
        say("[!] Erreur d'accès fichier : " + error.path + " (" + error.text + ")");
    };
    hooks.on_failure = [](const std::string&, const std::string& what) { tell_failure(what); };

    interrupt::catch_interrupts();
    scanner::FolderScanResult result = scanner::scan_folder(root, hooks);
    interrupt::release_interrupts();
    if (result.stopped) say("\nAnalyse arrêtée par l'utilisateur.");
    return result;
}

// Before the last line: the files left without a verdict from VirusTotal, and a scan
// without a key, which looked for the local test signature only.
void tell_what_was_not_checked(const scanner::FolderScanResult& scan) {
    if (auto line = scanner::unchecked_line(scan)) say(*line);
    if (auto line = scanner::local_only_line(engine::current())) say(*line);
}

}  // namespace

bool scan_directory(const std::string& user_path) {
    const std::string target_path = fs::normalize_path(user_path);
    struct stat st;
    if (::stat(target_path.c_str(), &st) != 0) {
        say("Erreur : Le chemin '" + target_path + "' n'existe pas.");
        return false;
    }

    const auto& settings = config::settings();
    if (S_ISREG(st.st_mode)) {
        say("Démarrage de l'analyse du fichier : " + target_path);
        if (target_path.find(settings.QUARANTINE_DIR) != std::string::npos ||
            target_path.find(settings.REPORTS_DIR) != std::string::npos) {
            say("Le fichier est dans les dossiers internes de Korvane. Analyse ignorée.");
            return true;
        }
        // One file counts as a scan of one: what it could not check is told the same way.
        scanner::FolderScanResult scan;
        // A stop signal ends this road without a summary, with Ctrl+C's status whichever
        // signal it was, but only once the analysis (and the quarantine move inside it)
        // is over.
        interrupt::catch_interrupts();
        try {
            const scanner::AnalysisOutcome outcome =
                scanner::analyze(engine::current(),
                                 scanner::AnalysisRequest{target_path, scanner::Source::file_scan});
            if (outcome.kind == scanner::AnalysisOutcome::Kind::not_reached) {
                scan.access_errors.push_back({target_path, outcome.why});
                if (!outcome.told)
                    say("[!] Erreur d'accès fichier : " + target_path + " (" + outcome.why + ")");
            } else {
                scan.count(outcome);
            }
        } catch (const scanner::ReportWriteError& failure) {
            ++scan.threats;
            tell_failure(failure.what());
        } catch (const std::exception& failure) {
            tell_failure(failure.what());
        }
        interrupt::release_interrupts();
        if (interrupt::interrupted()) engine::end_process(130);
        say(scan.access_errors.empty() ? "\nAnalyse terminée. 1 fichier vérifié."
                                       : "\nAnalyse terminée. 0 fichier vérifié.");
        tell_what_was_not_checked(scan);
        if (scan.threats > 0)
            say("⚠️ Menace détectée !");
        else if (!scan.access_errors.empty())
            say("⚠️ Analyse incomplète : le fichier n'a pas pu être analysé.");
        else
            say("✅ Aucune menace trouvée.");
        return true;
    }

    say("Démarrage de l'analyse du dossier : " + target_path);
    say("Appuyez sur Ctrl+C pour annuler.");
    const scanner::FolderScanResult scan = run_folder_scan(target_path);

    say("\nAnalyse terminée. " +
        french::counted(scan.files_checked, "fichier vérifié", "fichiers vérifiés") + ".");
    if (!scan.access_errors.empty()) {
        say("⚠️ Avertissement : " + std::to_string(scan.access_errors.size()) +
            " élément(s) n'ont pas pu être analysés pour cause de permissions.");
    }
    tell_what_was_not_checked(scan);
    if (scan.threats > 0) {
        say("⚠️ Des menaces ont été détectées !");
    } else if (!scan.access_errors.empty()) {
        say("⚠️ Analyse incomplète en raison d'erreurs de permission. Aucun nettoyage des "
            "rapports effectué.");
    } else {
        say("✅ Aucune menace trouvée.");
        scanner::clear_reports(true);
    }
    return true;
}

bool scan_paths(const std::vector<std::string>& targets) {
    bool all_found = true;
    for (const std::string& target : targets) all_found = scan_directory(target) && all_found;
    return all_found;
}

}  // namespace korvane::cli
