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
#include "core/lookup/virustotal.h"
#include "core/quarantine/allow_list.h"
#include "core/quarantine/quarantine.h"
#include "platform/notifications.h"
#include "utils/console.h"
#include "utils/escape.h"
#include "utils/fs.h"
#include "utils/pinned_file.h"
#include "utils/time_text.h"

namespace korvane::scanner {

namespace {

using console::say;
using Kind = AnalysisOutcome::Kind;

void run(const std::function<void()>& hook) {
    if (hook) hook();
}

// Why a file could not be reached, in French.
std::string not_reached_text(fs::PinStatus pinned, const fs::PinnedFile& file, int errnum) {
    switch (pinned) {
        case fs::PinStatus::missing:
            return "le fichier a disparu avant d'être lu";
        case fs::PinStatus::link:
            return file.error.empty() ? "lien symbolique non suivi" : file.error;
        case fs::PinStatus::not_regular:
            return "ce n'est plus un fichier ordinaire";
        default:
            if (!file.error.empty()) return file.error;
            return errnum != 0 ? fs::error_text(errnum) : "fichier inaccessible";
    }
}

// A text that ends with a full stop, without it: to be set inside another sentence.
std::string without_final_stop(std::string text) {
    while (text.ends_with('.') && !text.ends_with("..")) text.pop_back();
    return text;
}

// A text set before another sentence: ends with exactly one full stop.
std::string joined_sentence(const std::string& text) {
    std::string sentence = without_final_stop(text);
    if (sentence.ends_with("..")) return sentence;  // an ellipsis stays as it is
    return sentence + ".";
}

}  // namespace

bool is_partial_download(std::string_view path) {
    return path.ends_with(".part") || path.ends_with(".crdownload") || path.ends_with(".tmp");
}

void wait_for_writer(engine::Engine& engine) {
    run(engine.hooks().before_settle);
    std::this_thread::sleep_for(engine.download_settle());
}

AnalysisOutcome analyze(engine::Engine& engine, const AnalysisRequest& request) {
    const std::string& filepath = request.path;
    const bool is_full_scan = request.source == Source::folder_scan;
    const bool is_download = request.source == Source::download;
    AnalysisOutcome outcome;
    if (is_partial_download(filepath)) return outcome;
    if (config::is_excluded_path(filepath)) return outcome;
    if (is_download && !request.settled) wait_for_writer(engine);

    // From here on the file is the inode opened now, through the directory resolved now:
    // whatever is renamed or swapped in its path meanwhile, the file hashed, checked and
    // quarantined is this one.
    fs::PinnedFile file;
    int errnum = 0;
    const fs::PinStatus pinned = fs::pin_file(filepath, file, errnum);
    if (pinned == fs::PinStatus::error && (errnum == EMFILE || errnum == ENFILE)) {
        say("[!] Fichier non analysé, trop de fichiers ouverts : " + filepath);
        outcome.kind = Kind::not_reached;
        outcome.why = fs::error_text(errnum);
        outcome.told = true;
        return outcome;
    }
    if (pinned != fs::PinStatus::ok && pinned != fs::PinStatus::unreadable) {
        outcome.kind = Kind::not_reached;
        outcome.why = not_reached_text(pinned, file, errnum);
        return outcome;
    }
    const double current_mtime = time_text::unix_seconds(file.st.st_mtim);
    outcome.st = file.st;
    outcome.place = place::place_of(filepath, file.st.st_uid);

    // A path and a time say nothing of who put the file there: another user could have a
    // harmless file judged at a shared path, then leave it free for the user's own file of
    // the same time. Only the files of the user and of root (which no other user can plant
    // or change) are remembered by path, and only they are answered from memory.
    const bool users_own = file.st.st_uid == ::geteuid();
    const bool rememberable = users_own || file.st.st_uid == 0;
    cache::ScanCache& cache = engine.cache();
    if (rememberable && !request.look_again) {
        if (auto remembered = cache.get_entry(filepath, current_mtime)) {
            outcome.kind = Kind::remembered;
            // The user's allow-list is read at every look: a digest taken off it makes
            // the remembered threat one again.
            outcome.is_threat =
                remembered->is_dangerous && !allow_list::contains(remembered->sha256);
            return outcome;
        }
    }
    // Another user's threat, still in place and unchanged: judged already, its report
    // and alert given.
    if (!rememberable && engine.others_threats().contains(file.st)) {
        outcome.kind = Kind::remembered;
        outcome.is_threat = true;
        return outcome;
    }

    // The thread that analyses may leave another user's file to another thread (a worker
    // kept for the user's own files, the user's own lane): decided by the file opened,
    // whatever its name looked like when it was queued.
    engine::ReadTerms* const terms = engine::read_terms();
    if (terms && !terms->may_read(file.st.st_uid)) {
        outcome.kind = Kind::handed_on;
        return outcome;
    }

    const std::string filename = fs::base_name(filepath);
    say("");
    console::say_heading("[*] Analyse de " + filename + "...");

    if (pinned == fs::PinStatus::unreadable) {
        print_hash_failure(filepath, fs::path_error(filepath, errnum));
        outcome.kind = Kind::not_reached;
        outcome.why = fs::error_text(errnum);
        outcome.told = true;
        return outcome;
    }
    // The file is judged as it was when it was opened: one that grows on (another user's
    // file that never stops) is read as far as it reached then, and analysed again at
    // its next event. One read serves the digest and the content check.
    const auto pinned_size = static_cast<std::uint64_t>(file.st.st_size);
    run(engine.hooks().after_pin);
    // A read that goes on long is told to the thread's terms, at a piece boundary: they
    // may let it run (the pool then keeps a worker free for the user's files) or stop it
    // to hand the file on.
    PieceGate between_pieces;
    bool long_read = false;
    if (terms) {
        const std::shared_ptr<Clock>& clock = engine.clock();
        const auto started = clock->steady_now();
        const auto long_after = std::chrono::duration_cast<Clock::Steady::duration>(
            std::chrono::duration<double>(engine::LONG_READ_SECONDS));
        between_pieces = [&, started, long_after](std::uint64_t bytes_read) {
            if (long_read) return true;
            if (bytes_read < engine::LONG_READ_BYTES && clock->steady_now() - started < long_after)
                return true;
            long_read = true;
            return terms->read_on_when_long();
        };
    }
    const auto reading = read_for_checks(file.fd.get(), filepath, pinned_size, between_pieces);
    if (reading && reading->stopped) {
        outcome.kind = Kind::handed_on;
        return outcome;
    }
    if (!reading) {
        // The reading has said why.
        outcome.kind = Kind::not_reached;
        outcome.why = "lecture impossible";
        outcome.told = true;
        return outcome;
    }
    outcome.sha256 = reading->hash;
    say("[*] Hash SHA-256: " + outcome.sha256);

    ScanResult scan_result;
    outcome.kind = Kind::judged;
    if (auto local = check_local_signatures(filepath, *reading)) {
        scan_result = std::move(*local);
        say("[!] Menace détectée localement : " + scan_result.threat_name.value_or(""));
    } else {
        const bool wait_for_quota = is_download;
        // The share of the quota is for what the monitor meets unasked; a scan that the
        // user asks for has the whole minute for what it scans, whoever owns it.
        const ratelimit::Share share =
            is_download ? ratelimit::quota_share(outcome.place) : ratelimit::Share::own;
        scan_result = engine.check_virustotal(outcome.sha256, wait_for_quota, share, users_own);
        if (!engine.has_api_key()) {
            say("ATTENTION: Clé d'API VirusTotal non configurée. Fichier considéré sûr par "
                "défaut.");
        } else if (scan_result.skipped_quota) {
            say("[*] Quota VirusTotal : " + joined_sentence(scan_result.error.value_or("")) +
                " Analyse locale par défaut.");
            outcome.kind = Kind::skipped_for_quota;
            outcome.why = "quota atteint";
        } else if (scan_result.is_uncertain() && scan_result.error != UNKNOWN_TO_VIRUSTOTAL) {
            outcome.kind = Kind::unanswered;
            outcome.unreachable = scan_result.unreachable;
            outcome.lookup_error = *scan_result.error;
            outcome.why = scan_result.unreachable ? "VirusTotal injoignable"
                                                  : "réponse inutilisable de VirusTotal";
        } else {
            outcome.answered = true;
            if (scan_result.error == UNKNOWN_TO_VIRUSTOTAL) outcome.kind = Kind::unknown;
        }
    }

    bool quarantined = false;
    // A file the user restored and allowed is judged like any other but left in place:
    // the verdict is remembered as it was reached, and the allow-list overrules it at
    // each look for as long as the digest stays on it.
    const bool overruled = scan_result.is_threat() && allow_list::contains(outcome.sha256);
    if (overruled) {
        say("[*] Fichier autorisé par l'utilisateur : " + filepath);
    } else if (scan_result.is_threat()) {
        outcome.is_threat = true;
        const std::string threat_label = scan_result.threat_name.value_or("Attaque / Malware");
        say("[!] Fichier jugé DANGEREUX (" + std::to_string(scan_result.malicious.value_or(0)) +
            " détections - " + threat_label + ").");
        run(engine.hooks().before_quarantine);
        auto [moved, safe_name] = quarantine::quarantine_file(file);
        alerts::AlertDispatcher& alerts = engine.alerts();
        if (moved) {
            say("[*] Fichier mis en quarantaine sous le nom: " + safe_name);
            quarantined = true;
            alerts.notify_threat(users_own, true, "🚨 Korvane : Menace Bloquée !",
                                 "Menace détectée : " + threat_label + "\nFichier " +
                                     escape::for_display(filename) + " mis en quarantaine.");
        } else {
            say("[!] ATTENTION : Échec de la mise en quarantaine de " + filepath + " : " +
                safe_name);
            alerts.notify_threat(users_own, false, "⚠️ Korvane : Échec Quarantaine",
                                 "Menace détectée (" + threat_label +
                                     ") mais impossible de mettre en quarantaine le fichier " +
                                     escape::for_display(filename) + ".");
        }
    } else if (scan_result.is_uncertain()) {
        if (!scan_result.skipped_quota) {
            say("[*] Statut d'analyse incertain (" + without_final_stop(*scan_result.error) + ").");
        }
    } else {
        say("[*] Fichier jugé SÛR.");
        // The reassurance is for the user's own files: another user must not be able to
        // fill the user's desktop with it by dropping files in a shared folder.
        if (!is_full_scan && users_own) engine.alerts().notify_safe(filepath);
    }

    if (outcome.is_threat) {
        // Known before the report is written: a report that fails is not tried again at
        // every scan of the same unchanged file.
        if (!rememberable) engine.others_threats().add(file.st);
        if (auto failure = engine.alerts().report_threat(users_own, filepath, outcome.sha256,
                                                         scan_result, quarantined)) {
            throw ReportWriteError(*failure);
        }
    }
    // Only a verdict is remembered: a lookup turned away or left without an answer is
    // asked again at the file's next event or scan.
    const bool verdict =
        outcome.kind != Kind::skipped_for_quota && outcome.kind != Kind::unanswered;
    if (rememberable && verdict) {
        cache.set_result(filepath, current_mtime, outcome.sha256, outcome.is_threat || overruled);
        if (!outcome.is_threat && !overruled && !engine.has_api_key())
            engine.note_clean_without_lookup();
    }
    return outcome;
}

void follow_up_download(engine::Engine& engine, const std::string& filepath,
                        const AnalysisOutcome& outcome) {
    // A file event comes once: the monitor looks the file up again when the quota has
    // room, or when VirusTotal answers again. Scans go on without waiting.
    if (outcome.kind == Kind::skipped_for_quota || outcome.kind == Kind::unanswered)
        engine.retries().add(filepath, outcome.place);
    if (outcome.unreachable && engine.retries().service_unreachable()) {
        say("[!] VirusTotal est injoignable (" + without_final_stop(outcome.lookup_error) +
            ") : les fichiers en attente seront vérifiés dès qu'il répondra de nouveau.");
    } else if (outcome.answered && engine.retries().service_answered()) {
        say("[*] VirusTotal répond de nouveau : les fichiers en attente vont être vérifiés.");
    }
    // Perhaps too new to be known: asked again in an hour and in a day.
    if (outcome.kind == Kind::unknown && place::is_users_own(outcome.place))
        engine.second_looks().remember(filepath, outcome.sha256, outcome.st);
}

bool analyze_file(const std::string& filepath, bool is_full_scan, bool is_download,
                  bool settle_done, bool look_again) {
    engine::Engine& engine = engine::current();
    AnalysisRequest request;
    request.path = filepath;
    request.source = is_download && !is_full_scan ? Source::download
                     : is_full_scan               ? Source::folder_scan
                                                  : Source::file_scan;
    request.settled = settle_done || !is_download;
    request.look_again = look_again;
    // A download that is also a full scan waits as a download and is judged as a scan.
    if (is_download && !settle_done && is_full_scan) wait_for_writer(engine);
    const AnalysisOutcome outcome = analyze(engine, request);
    if (request.source == Source::download) follow_up_download(engine, filepath, outcome);
    return outcome.is_threat;
}

}  // namespace korvane::scanner
