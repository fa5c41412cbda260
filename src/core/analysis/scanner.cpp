#include "core/analysis/scanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>
#include <thread>

#include "config.h"
#include "core/alerts/alert_digest.h"
#include "core/alerts/reports.h"
#include "core/detection/cache.h"
#include "core/detection/file_place.h"
#include "core/detection/signatures.h"
#include "core/lookup/lookup_retry.h"
#include "core/lookup/second_look.h"
#include "core/lookup/virustotal.h"
#include "core/quarantine/quarantine.h"
#include "platform/notifications.h"
#include "utils/console.h"
#include "utils/fs.h"
#include "utils/pinned_file.h"

namespace korvane::scanner {

namespace {

std::atomic<double> download_settle_seconds{1.0};

double mtime_seconds(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

using console::say;

std::function<void()>& settle_hook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()>& after_pin_hook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()>& before_quarantine_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

bool is_partial_download(std::string_view path) {
    return path.ends_with(".part") || path.ends_with(".crdownload") || path.ends_with(".tmp");
}

void set_download_settle_seconds_for_testing(double seconds) { download_settle_seconds = seconds; }

void set_settle_hook_for_testing(std::function<void()> hook) { settle_hook() = std::move(hook); }

void set_after_pin_hook_for_testing(std::function<void()> hook) {
    after_pin_hook() = std::move(hook);
}

void set_before_quarantine_hook_for_testing(std::function<void()> hook) {
    before_quarantine_hook() = std::move(hook);
}

bool analyze_file(const std::string& filepath, bool is_full_scan, bool is_download,
                  bool settle_done, bool look_again) {
    if (is_partial_download(filepath)) return false;
    if (config::is_excluded_path(filepath)) return false;
    if (is_download && !settle_done) {
        if (settle_hook()) settle_hook()();
        std::this_thread::sleep_for(std::chrono::duration<double>(download_settle_seconds.load()));
    }

    // From here on the file is the inode opened now, through the directory resolved now:
    // whatever is renamed or swapped in its path meanwhile, the file hashed, checked and
    // quarantined is this one.
    fs::PinnedFile file;
    int errnum = 0;
    const fs::PinStatus pinned = fs::pin_file(filepath, file, errnum);
    if (pinned == fs::PinStatus::error && (errnum == EMFILE || errnum == ENFILE)) {
        say("[!] Fichier non analysé, trop de fichiers ouverts : " + filepath);
        return false;
    }
    if (pinned != fs::PinStatus::ok && pinned != fs::PinStatus::unreadable) return false;
    const double current_mtime = mtime_seconds(file.st);

    // A path and a time say nothing of who put the file there: another user could have a
    // harmless file judged at a shared path, then leave it free for the user's own file of
    // the same time. Only the user's own files are remembered, and only they are answered
    // from memory.
    const bool users_own = file.st.st_uid == ::geteuid();
    auto& cache = cache::scan_cache();
    if (users_own && !look_again) {
        if (auto remembered = cache.get_result(filepath, current_mtime)) return *remembered;
    }

    const std::string filename = fs::base_name(filepath);
    say("");
    say("[*] Analyse de " + filename + "...");

    if (pinned == fs::PinStatus::unreadable) {
        print_hash_failure(filepath, fs::path_error(filepath, errnum));
        return false;
    }
    // The file is judged as it was when it was opened: one that grows on (another user's
    // file that never stops) is read as far as it reached then, and analysed again at
    // its next event. One read serves the digest and the content check.
    const auto pinned_size = static_cast<std::uint64_t>(file.st.st_size);
    if (after_pin_hook()) after_pin_hook()();
    const auto reading = read_for_checks(file.fd.get(), filepath, pinned_size);
    if (!reading) return false;
    const std::string* const file_hash = &reading->hash;
    say("[*] Hash SHA-256: " + *file_hash);

    ScanResult scan_result;
    if (auto local = check_local_signatures(filepath, *reading)) {
        scan_result = std::move(*local);
        say("[!] Menace détectée localement : " + scan_result.threat_name.value_or(""));
    } else {
        const bool wait_for_quota = is_download && !is_full_scan;
        const place::Place place = place::place_of(filepath, file.st.st_uid);
        scan_result = check_virustotal(*file_hash, wait_for_quota, ratelimit::quota_share(place));
        if (!config::has_api_key()) {
            say("ATTENTION: Clé d'API VirusTotal non configurée. Fichier considéré sûr par "
                "défaut.");
        } else if (scan_result.skipped_quota) {
            say("[*] Quota VirusTotal : " + scan_result.error.value_or("") +
                ". Analyse locale par défaut.");
            // A file event comes once: the monitor looks the file up again when the quota
            // has room. Scans go on without waiting, as they always do.
            if (wait_for_quota) retry::skipped_lookups().add(filepath, place);
        } else if (wait_for_quota && place::is_users_own(place) &&
                   scan_result.error == UNKNOWN_TO_VIRUSTOTAL) {
            // Perhaps too new to be known: asked again in an hour and in a day.
            second_look::second_looks().remember(filepath, *file_hash, file.st);
        }
    }

    bool is_threat = false;
    bool quarantined = false;
    if (scan_result.is_threat()) {
        is_threat = true;
        const std::string threat_label = scan_result.threat_name.value_or("Attaque / Malware");
        say("[!] Fichier jugé DANGEREUX (" + std::to_string(scan_result.malicious.value_or(0)) +
            " détections - " + threat_label + ").");
        if (before_quarantine_hook()) before_quarantine_hook()();
        auto [moved, safe_name] = quarantine::quarantine_file(file);
        if (moved) {
            say("[*] Fichier mis en quarantaine sous le nom: " + safe_name);
            quarantined = true;
            alerts::notify_threat(users_own, true, "🚨 Korvane : Menace Bloquée !",
                                  "Menace détectée : " + threat_label + "\nFichier " + filename +
                                      " mis en quarantaine.");
        } else {
            say("[!] ATTENTION : Échec de la mise en quarantaine de " + filepath + " : " +
                safe_name);
            alerts::notify_threat(users_own, false, "⚠️ Korvane : Échec Quarantaine",
                                  "Menace détectée (" + threat_label +
                                      ") mais impossible de mettre en quarantaine le fichier " +
                                      filename + ".");
        }
    } else if (scan_result.is_uncertain()) {
        if (!scan_result.skipped_quota) {
            say("[*] Statut d'analyse incertain (" + *scan_result.error + ").");
        }
    } else {
        say("[*] Fichier jugé SÛR.");
        // The reassurance is for the user's own files: another user must not be able to
        // fill the user's desktop with it by dropping files in a shared folder.
        if (!is_full_scan && users_own) alerts::notify_safe(filepath);
    }

    if (is_threat) {
        if (auto failure =
                alerts::report_threat(users_own, filepath, *file_hash, scan_result, quarantined)) {
            throw ReportWriteError(*failure);
        }
    }
    if (users_own && !scan_result.skipped_quota) {
        cache.set_result(filepath, current_mtime, *file_hash, is_threat);
    }
    return is_threat;
}

}  // namespace korvane::scanner
