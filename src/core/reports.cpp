#include "core/reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "config.h"
#include "utils/console.h"
#include "utils/fs.h"
#include "utils/utf8.h"

namespace korvane::scanner {
namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;

constexpr std::string_view RULE = "==================================================";

constexpr std::string_view THREAT_MARKERS[] = {
    "ATTENTION: Menace potentielle",
    "Mise en quarantaine",
    "Menace non neutralisée",
};

// The two forms of a time in reports, each with its format written out so the compiler
// checks it: "%Y%m%d_%H%M%S" in file names, "%Y-%m-%d %H:%M:%S" inside the text.
std::string name_stamp(const std::tm& tm) {
    char buffer[64];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm));
}

std::string text_date(const std::tm& tm) {
    char buffer[64];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm));
}

std::string report_text(const std::string& filepath, const std::string& file_hash,
                        const ScanResult& result, bool quarantined, const std::string& date) {
    std::string text;
    auto line = [&](std::string_view s) {
        text += s;
        text += '\n';
    };
    line(RULE);
    line("RAPPORT D'ANALYSE KORVANE");
    line(RULE);
    line("");
    line("Date: " + date);
    line("Fichier: " + filepath);
    line("SHA-256: " + file_hash);
    line("");
    line("--- Résultat de l'analyse ---");

    std::int64_t malicious = result.malicious.value_or(0);
    if (result.error) {
        line("Statut: " + *result.error);
    } else {
        line("Détections: " + std::to_string(malicious) + " / " +
             std::to_string(result.total.value_or(0)));
        if (result.link) line("Lien VirusTotal: " + *result.link);
        if (result.threat_name) line("Nom de la menace: " + *result.threat_name);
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

}  // namespace

std::optional<std::string> generate_report(const std::string& filepath,
                                           const std::string& file_hash,
                                           const ScanResult& scan_result, bool quarantined,
                                           const std::string& reports_dir) {
    const std::string& dir = reports_dir.empty() ? config::settings().REPORTS_DIR : reports_dir;

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    // The whole name must fit in one file name: a long file name is shortened here (the
    // report itself names the whole path).
    std::string stamp = "_";
    stamp += name_stamp(local);
    stamp += ".txt";
    constexpr std::string_view PREFIX = "report_";
    std::string name(PREFIX);
    name += fs::fit_name(fs::base_name(filepath), MAX_NAME_BYTES - PREFIX.size() - stamp.size());
    name += stamp;
    const std::string report_path = fs::join_path(dir, name);
    std::string text = report_text(filepath, file_hash, scan_result, quarantined, text_date(local));

    // A new file renamed into place: nothing already there, a planted link included, is
    // ever written through, and a report is never seen half-written.
    fs::AtomicWriteOptions options;
    options.temp_prefix = fs::join_path(dir, ".korvane_report_");
    if (auto error = fs::atomic_write_file(report_path, text, options)) return error;

    console::say("Rapport généré: " + report_path);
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
        if (it->path().filename().string().starts_with(".korvane_report_")) continue;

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
