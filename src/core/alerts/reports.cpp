#include "core/alerts/reports.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "config.h"
#include "utils/console.h"
#include "utils/escape.h"
#include "utils/fs.h"
#include "utils/time_text.h"
#include "utils/utf8.h"

namespace korvane::scanner {
namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;
constexpr std::string_view REPORT_PREFIX = "report_";
// Reports being written; a clearing passes them over.
constexpr std::string_view TEMP_PREFIX = ".korvane_report_";
// Far more reports of one base name than one second can hold.
constexpr int MAX_REPORTS_PER_NAME = 10000;

constexpr std::string_view RULE = "==================================================";

constexpr std::string_view THREAT_MARKERS[] = {
    "ATTENTION: Menace potentielle",
    "Mise en quarantaine",
    "Menace non neutralisée",
};

// The two forms of a time in reports, each with its format written out so the compiler
// checks it: "%Y%m%d_%H%M%S" in file names, "%Y-%m-%d %H:%M:%S" inside the text.
std::string name_stamp(const std::tm& tm) {
    return time_text::local_time_text(tm, "%Y%m%d_%H%M%S");
}

std::string text_date(const std::tm& tm) {
    return time_text::local_time_text(tm, "%Y-%m-%d %H:%M:%S");
}

// The lines every report opens with, up to its date.
std::string report_head(const std::string& date) {
    std::string head;
    for (std::string_view s :
         {RULE, std::string_view("RAPPORT D'ANALYSE KORVANE"), RULE, std::string_view()}) {
        head += s;
        head += '\n';
    }
    head += "Date: " + date + '\n';
    return head;
}

std::string report_text(const std::string& filepath, const std::string& file_hash,
                        const ScanResult& result, bool quarantined, const std::string& date) {
    std::string text = report_head(date);
    auto line = [&](std::string_view s) {
        text += s;
        text += '\n';
    };
    // The path is the namer's text, and the report is read with `cat` in a terminal: a
    // line break in it must not forge a line, nor an escape sequence run.
    line("Fichier: " + escape::for_terminal(filepath));
    line("SHA-256: " + escape::for_terminal(file_hash));
    line("");
    line("--- Résultat de l'analyse ---");

    std::int64_t malicious = result.malicious.value_or(0);
    if (result.error) {
        line("Statut: " + escape::for_terminal(*result.error));
    } else {
        line("Détections: " + std::to_string(malicious) + " / " +
             std::to_string(result.total.value_or(0)));
        if (result.link) line("Lien VirusTotal: " + escape::for_terminal(*result.link));
        if (result.threat_name)
            line("Nom de la menace: " + escape::for_terminal(*result.threat_name));
        line("");
        line(malicious > 0 ? "\u26A0\uFE0F ATTENTION: Menace potentielle détectée!"
                           : "\u2705 Aucun moteur n'a détecté de menace.");
    }
    line("");

    std::string_view action = quarantined     ? "Mise en quarantaine"
                              : malicious > 0 ? "Menace non neutralisée"
                                              : "Autorisé";
    line("Action prise: " + std::string(action));
    return text;
}

// Drops every byte sequence that is not well-formed UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF included); each bad run is dropped up to the byte where a
// fresh character could begin, as a strict decoder told to ignore errors does.
std::string drop_invalid_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8::decode(bytes, i).length;
        if (length == 0) {
            ++i;
            continue;
        }
        text.append(bytes.substr(i, length));
        i += length;
    }
    return text;
}

bool holds_threat_marker(std::string_view text) {
    for (std::string_view marker : THREAT_MARKERS) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

// Gives `temp` the name `name` in the same directory unless that name is taken: 0, or
// the errno of the failure (EEXIST when the name is taken, whatever it names).
int rename_no_replace(int dir_fd, const std::string& temp, const std::string& name) {
    if (::renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a second link never replaces either.
    if (::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0) != 0) return errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return 0;
}

// The report's name for the `n`th report of this base name within this second:
// "report_{base}_{stamp}.txt", then "report_{base}_{stamp}_2.txt" and so on. The base
// name is shown with its escapes (a file manager and `ls` show report names as they are),
// and a long one is shortened so the whole fits in one file name (the report names the
// whole path).
std::string report_name(const std::string& base, const std::string& stamp, int n) {
    std::string suffix = "_" + stamp;
    if (n > 1) suffix += "_" + std::to_string(n);
    suffix += ".txt";
    std::string name(REPORT_PREFIX);
    name += fs::fit_name(escape::for_file_name(base),
                         MAX_NAME_BYTES - REPORT_PREFIX.size() - suffix.size());
    name += suffix;
    return name;
}

// Writes `text` into a new file of ours in the directory open on `dir_fd`, then gives it
// the first free report name: a report is never seen half-written, and never takes the
// place of another report or of anything else at its name (a planted link included).
std::optional<std::string> publish_report(int dir_fd, const std::string& dir,
                                          const std::string& base, const std::string& stamp,
                                          const std::string& text, std::string& report_path) {
    const std::string temp = std::string(TEMP_PREFIX) + fs::random_hex32();
    fs::FileDescriptor fd(fs::openat_retrying(
        dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fs::path_error(fs::join_path(dir, temp), errno);
    const auto fail = [&](const std::string& path, int errnum) {
        fd.reset();
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return fs::path_error(path, errnum);
    };
    if (!fs::write_all(fd.get(), text.data(), text.size()))
        return fail(fs::join_path(dir, temp), errno);
    if (!fd.close()) return fail(fs::join_path(dir, temp), errno);

    for (int n = 1; n <= MAX_REPORTS_PER_NAME; ++n) {
        const std::string name = report_name(base, stamp, n);
        const int failure = rename_no_replace(dir_fd, temp, name);
        if (failure == 0) {
            report_path = fs::join_path(dir, name);
            return std::nullopt;
        }
        if (failure != EEXIST) return fail(fs::join_path(dir, name), failure);
    }
    return fail(fs::join_path(dir, report_name(base, stamp, MAX_REPORTS_PER_NAME)), EEXIST);
}

}  // namespace

std::optional<std::string> generate_report(const std::string& filepath,
                                           const std::string& file_hash,
                                           const ScanResult& scan_result, bool quarantined,
                                           const std::string& reports_dir,
                                           std::optional<std::time_t> now) {
    const std::string& dir = reports_dir.empty() ? config::settings().REPORTS_DIR : reports_dir;

    const std::time_t when = now.value_or(std::time(nullptr));
    std::tm local{};
    localtime_r(&when, &local);
    const std::string text =
        report_text(filepath, file_hash, scan_result, quarantined, text_date(local));

    fs::FileDescriptor dir_fd(fs::open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return fs::path_error(dir, errno);
    std::string report_path;
    if (auto error = publish_report(dir_fd.get(), dir, fs::base_name(filepath), name_stamp(local),
                                    text, report_path)) {
        return error;
    }
    console::say("Rapport généré: " + report_path);
    return std::nullopt;
}

namespace {

// The summary file this run keeps up to date, and its day.
struct SummaryFile {
    std::mutex lock;
    std::string dir;
    std::string day_stamp;
    std::string name;
};

SummaryFile& summary_file() {
    static SummaryFile file;
    return file;
}

std::string day_stamp(const std::tm& tm) { return time_text::local_time_text(tm, "%Y%m%d"); }

std::string day_text(const std::tm& tm) { return time_text::local_time_text(tm, "%Y-%m-%d"); }

std::string summary_text(std::uint64_t count, std::uint64_t quarantined,
                         const std::string& last_path, const std::tm& local) {
    std::string text = report_head(text_date(local));
    auto line = [&](std::string_view s) {
        text += s;
        text += '\n';
    };
    line("Résumé du " + day_text(local) +
         " : menaces dans des fichiers d'autres utilisateurs, au-delà de " +
         std::to_string(OTHERS_REPORTS_PER_DAY) + " rapports individuels");
    line("");
    line("--- Résultat de l'analyse ---");
    line("Menaces sans rapport individuel: " + std::to_string(count));
    line("Mises en quarantaine: " + std::to_string(quarantined));
    line("Non neutralisées: " + std::to_string(count - std::min(count, quarantined)));
    line("Dernier fichier: " + escape::for_terminal(last_path));
    line("");
    line("\u26A0\uFE0F ATTENTION: Menace potentielle détectée!");
    return text;
}

}  // namespace

std::optional<std::string> update_unreported_summary(std::uint64_t count, std::uint64_t quarantined,
                                                     const std::string& last_path,
                                                     const std::string& reports_dir,
                                                     std::optional<std::time_t> now) {
    const std::string& dir = reports_dir.empty() ? config::settings().REPORTS_DIR : reports_dir;
    const std::time_t when = now.value_or(std::time(nullptr));
    std::tm local{};
    localtime_r(&when, &local);
    const std::string text = summary_text(count, quarantined, last_path, local);

    fs::FileDescriptor dir_fd(fs::open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return fs::path_error(dir, errno);

    SummaryFile& file = summary_file();
    std::lock_guard<std::mutex> guard(file.lock);
    const std::string stamp = day_stamp(local);
    std::string report_path;
    if (file.dir != dir || file.day_stamp != stamp) {
        // The day's first summary of this run takes a name of its own, beside any that an
        // earlier run left.
        if (auto error = publish_report(dir_fd.get(), dir, "autres_utilisateurs", stamp, text,
                                        report_path)) {
            return error;
        }
        file.dir = dir;
        file.day_stamp = stamp;
        file.name = fs::base_name(report_path);
        console::say("Rapport généré: " + report_path);
        return std::nullopt;
    }
    // Later ones replace the summary this run made.
    report_path = fs::join_path(dir, file.name);
    fs::AtomicWriteOptions options;
    options.temp_prefix = fs::join_path(dir, std::string(TEMP_PREFIX));
    if (auto error = fs::atomic_write_file(report_path, text, options)) return error;
    console::say("Rapport de synthèse mis à jour: " + report_path);
    return std::nullopt;
}

void clear_reports(bool clean_only, const std::string& reports_dir) {
    namespace stdfs = std::filesystem;
    const std::string& dir = reports_dir.empty() ? config::settings().REPORTS_DIR : reports_dir;

    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return;

    auto fail = [](const std::string& why) {
        console::say("Erreur lors du nettoyage des rapports : " + why);
    };

    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return fail(fs::path_error(dir, ec.value()));

    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string path = it->path().string();
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        // A report still being written by another analysis.
        if (it->path().filename().string().starts_with(TEMP_PREFIX)) continue;

        if (clean_only) {
            std::optional<std::string> content = fs::read_whole_file(path);
            if (!content) continue;
            if (holds_threat_marker(drop_invalid_utf8(*content))) continue;
        }
        if (::unlink(path.c_str()) != 0) return fail(fs::path_error(path, errno));
    }
    if (ec) fail(fs::path_error(dir, ec.value()));
}

}  // namespace korvane::scanner
