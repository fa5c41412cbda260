// The console scan of the files and folders the user names (scanned as
// scanner::scan_targets says), each in turn, under one summary. Ctrl+C, a logout's SIGTERM
// or a closing terminal's SIGHUP ends the scan between two files, so an analysis (and the
// quarantine move inside it) always runs to its end. A file judged a threat counts as one
// whatever failed after the verdict.
//
// One file given alone keeps the short form of a scan of one file: its own summary lines,
// and a stop signal that ends the program once its analysis is over, without a summary.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/interrupt.h"
#include "config.h"
#include "core/alerts/reports.h"
#include "core/analysis/scanner.h"
#include "core/engine/engine.h"
#include "core/scan/folder_scan.h"
#include "core/scan/scan_history.h"
#include "utils/console.h"
#include "utils/french.h"
#include "utils/fs.h"

namespace korvane::cli {

namespace {

using console::say;
using scanner::TargetKind;

void tell_failure(const std::string& what) {
    say("\n[!] Erreur inattendue pendant l'analyse : " + what);
}

// What the targets turned out to be, as the scan met them.
struct TargetsMet {
    int files = 0;
    int internal_files = 0;
    int folders = 0;
    int missing = 0;
    bool stop_told = false;
};

scanner::FolderScanHooks console_hooks(TargetsMet& met, bool alone) {
    scanner::FolderScanHooks hooks;
    hooks.on_target = [&met, alone](const std::string& target, TargetKind kind) {
        switch (kind) {
            case TargetKind::missing:
                ++met.missing;
                say("Erreur : Le chemin '" + target + "' n'existe pas.");
                return;
            case TargetKind::folder:
                ++met.folders;
                say("Démarrage de l'analyse du dossier : " + target);
                break;
            case TargetKind::file:
                ++met.files;
                say("Démarrage de l'analyse du fichier : " + target);
                break;
            case TargetKind::internal_file:
                ++met.internal_files;
                say("Démarrage de l'analyse du fichier : " + target);
                say("Le fichier est dans les dossiers internes de Korvane. Analyse ignorée.");
                break;
        }
        // Said once, under the first thing scanned; a file given alone is not stopped
        // midway.
        if (!met.stop_told && !(alone && kind != TargetKind::folder)) {
            say("Appuyez sur Ctrl+C pour annuler.");
            met.stop_told = true;
        }
    };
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
    return hooks;
}

// Before the last line: the files left without a verdict from VirusTotal, and a scan
// without a key, which looked for the local test signature only.
void tell_what_was_not_checked(const scanner::FolderScanResult& scan) {
    if (auto line = scanner::unchecked_line(scan)) say(*line);
    if (auto line = scanner::local_only_line(engine::current())) say(*line);
}

// The summary of one file given alone.
void tell_single_file_summary(const scanner::FolderScanResult& scan) {
    say(scan.access_errors.empty() ? "\nAnalyse terminée. 1 fichier vérifié."
                                   : "\nAnalyse terminée. 0 fichier vérifié.");
    tell_what_was_not_checked(scan);
    if (scan.threats > 0)
        say("⚠️ Menace détectée !");
    else if (!scan.access_errors.empty())
        say("⚠️ Analyse incomplète : le fichier n'a pas pu être analysé.");
    else
        say("✅ Aucune menace trouvée.");
}

// The summary of a folder, or of several targets. Reports that hold no threat are cleared
// only after a folder was walked whole of access errors and no threat was found.
void tell_summary(const scanner::FolderScanResult& scan, const TargetsMet& met) {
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
        if (met.folders > 0) scanner::clear_reports(true);
    }
}

void record_in_history(const scanner::FolderScanResult& scan,
                       const std::vector<std::string>& targets, std::time_t started) {
    // A history that cannot be written takes nothing from the scan itself.
    scan_history::append(scan_history::make_record(scan, targets, started, std::time(nullptr)));
}

}  // namespace

bool scan_paths(const std::vector<std::string>& targets) {
    const bool alone = targets.size() == 1;
    const std::time_t started = std::time(nullptr);
    TargetsMet met;
    const scanner::FolderScanHooks hooks = console_hooks(met, alone);

    interrupt::catch_interrupts();
    const scanner::FolderScanResult scan = scanner::scan_targets(targets, hooks);
    interrupt::release_interrupts();

    const bool all_found = scan.missing_targets.empty();
    if (met.missing == static_cast<int>(targets.size())) return false;
    std::vector<std::string> scanned;
    for (const std::string& target : targets) scanned.push_back(fs::normalize_path(target));
    record_in_history(scan, scanned, started);

    if (alone && met.internal_files == 1) return true;
    if (alone && met.files == 1) {
        // A stop signal ends this road without a summary, with Ctrl+C's status whichever
        // signal it was, but only once the analysis (and the quarantine move inside it)
        // is over.
        if (interrupt::interrupted()) engine::end_process(130);
        tell_single_file_summary(scan);
        return true;
    }
    // The stop line is said once the scan is over, where nothing else can come between it
    // and the summary.
    if (scan.stopped) say("\nAnalyse arrêtée par l'utilisateur.");
    tell_summary(scan, met);
    return all_found;
}

bool scan_directory(const std::string& target_path) { return scan_paths({target_path}); }

}  // namespace korvane::cli
