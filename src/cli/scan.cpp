// The console scan of one file or of a folder tree (walked as scanner::walk_folder
// says). Ctrl+C ends the walk between two files, so an analysis (and the quarantine move
// inside it) always runs to its end. A file judged a threat counts as one whatever
// failed after the verdict.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/interrupt.h"
#include "config.h"
#include "core/alerts/reports.h"
#include "core/analysis/scanner.h"
#include "core/engine/engine.h"
#include "core/scan/folder_walk.h"
#include "utils/console.h"
#include "utils/fs.h"

namespace korvane::cli {

namespace {

constexpr double PAUSE_AFTER_FILE = 0.01;

using console::say;

struct FolderScan {
    int count = 0;
    bool any_dangerous = false;
    std::vector<std::string> access_errors;
    bool stopped = false;

    void on_walk_error(const std::string& path, int errnum) {
        const std::string text = fs::error_text(errnum);
        access_errors.push_back(text);
        say("[!] Erreur d'accès dossier : " + path + " (" + text + ")");
    }

    void on_file_error(const std::string& path, int errnum) {
        const std::string text = fs::error_text(errnum);
        access_errors.push_back(text);
        say("[!] Erreur d'accès fichier : " + path + " (" + text + ")");
    }

    // Gives false when the walk must end (interrupt).
    bool analyse(const std::string& filepath) {
        if (config::is_excluded_path(filepath)) return true;
        // One file's failure is told and the walk goes on: a name or a full disk that
        // defeats one analysis must not hide every threat after it.
        try {
            if (scanner::analyze_file(filepath, /*is_full_scan=*/true, /*is_download=*/false)) {
                any_dangerous = true;
            }
        } catch (const scanner::ReportWriteError& failure) {
            any_dangerous = true;
            say(std::string("\n[!] Erreur inattendue pendant l'analyse : ") + failure.what());
        } catch (const std::exception& failure) {
            say(std::string("\n[!] Erreur inattendue pendant l'analyse : ") + failure.what());
        }
        ++count;
        interrupt::sleep_interruptible(PAUSE_AFTER_FILE);
        return !stop_requested();
    }

    // Ctrl+C: one line, then the walk unwinds to the summary.
    bool stop_requested() {
        if (!interrupt::interrupted()) return false;
        if (!stopped) say("\nAnalyse arrêtée par l'utilisateur.");
        stopped = true;
        return true;
    }

    void walk(const std::string& root) {
        scanner::WalkVisitor visitor;
        visitor.on_file = [this](const std::string& path) { return analyse(path); };
        visitor.on_directory_error = [this](const std::string& path, int errnum) {
            on_walk_error(path, errnum);
        };
        visitor.on_file_error = [this](const std::string& path, int errnum) {
            on_file_error(path, errnum);
        };
        visitor.should_stop = [this] { return stop_requested(); };
        scanner::walk_folder(root, visitor);
    }
};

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
            say("Le fichier est dans les dossiers internes d'Korvane. Analyse ignorée.");
            return true;
        }
        bool dangerous = false;
        // Ctrl+C ends this road without a summary, but only once the analysis (and the
        // quarantine move inside it) is over.
        interrupt::catch_interrupts();
        try {
            dangerous = scanner::analyze_file(target_path, false, false);
        } catch (const scanner::ReportWriteError& failure) {
            dangerous = true;
            say(std::string("\n[!] Erreur inattendue pendant l'analyse : ") + failure.what());
        } catch (const std::exception& failure) {
            say(std::string("\n[!] Erreur inattendue pendant l'analyse : ") + failure.what());
        }
        interrupt::release_interrupts();
        if (interrupt::interrupted()) {
            cache::flush_scan_cache();
            std::fflush(nullptr);
            std::_Exit(130);
        }
        say("\nAnalyse terminée. 1 fichier vérifié.");
        say(dangerous ? "⚠️ Menace détectée !" : "✅ Aucune menace trouvée.");
        return true;
    }

    say("Démarrage de l'analyse du dossier : " + target_path);
    say("Appuyez sur Ctrl+C pour annuler.");
    FolderScan scan;
    interrupt::catch_interrupts();
    scan.walk(target_path);
    interrupt::release_interrupts();

    say("\nAnalyse terminée. " + std::to_string(scan.count) + " fichiers vérifiés.");
    if (!scan.access_errors.empty()) {
        say("⚠️ Avertissement : " + std::to_string(scan.access_errors.size()) +
            " élément(s) n'ont pas pu être analysés pour cause de permissions.");
    }
    if (scan.any_dangerous) {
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

}  // namespace korvane::cli
