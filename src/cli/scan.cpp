// The console scan of one file or of a folder tree. The tree is walked top-down, each
// directory's files before its sub-directories, in listing order; symbolic links are
// never analysed nor entered. Ctrl+C ends the walk between two files, so an analysis
// (and the quarantine move inside it) always runs to its end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/interrupt.h"
#include "config.h"
#include "core/reports.h"
#include "core/scanner.h"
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

    // Gives false when the walk must end (interrupt or unexpected failure).
    bool analyse(const std::string& filepath) {
        if (config::is_excluded_path(filepath)) return true;
        try {
            if (scanner::analyze_file(filepath, /*is_full_scan=*/true, /*is_download=*/false)) {
                any_dangerous = true;
            }
        } catch (const std::exception& failure) {
            say(std::string("\n[!] Erreur inattendue pendant l'analyse : ") + failure.what());
            return false;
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

    bool walk(const std::string& directory) {
        if (stop_requested()) return false;
        DIR* dir = ::opendir(directory.c_str());
        if (!dir) {
            on_walk_error(directory, errno);
            return true;
        }
        std::vector<std::string> files;
        std::vector<std::string> subdirectories;
        const int dfd = ::dirfd(dir);
        while (struct dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK
                                                        : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
                }
            }
            if (type == DT_DIR) {
                subdirectories.push_back(fs::join_path(directory, name));
            } else if (type == DT_REG) {
                files.push_back(name);
            }
            // Links, whatever they point to, and special files are never analysed.
        }
        std::vector<std::string> regular;
        for (const auto& name : files) {
            // A directory that can be listed but not searched gives names without status.
            struct stat st;
            if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) on_file_error(fs::join_path(directory, name), errno);
                continue;
            }
            if (S_ISREG(st.st_mode)) regular.push_back(fs::join_path(directory, name));
        }
        ::closedir(dir);

        for (const auto& filepath : regular) {
            if (!analyse(filepath)) return false;
        }
        for (const auto& sub : subdirectories) {
            if (!walk(sub)) return false;
        }
        return true;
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
        } catch (const std::exception& failure) {
            say(std::string("\n[!] Erreur inattendue pendant l'analyse : ") + failure.what());
        }
        interrupt::release_interrupts();
        if (interrupt::interrupted()) {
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
