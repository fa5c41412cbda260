/*
 * Tests for the report writer, the per-day summary of unreported threats and the report cleanup,
 * all run against throwaway directories. A shared helper writes one report, reads it back, checks
 * that its file name and date line agree, and masks the date so the text can be compared with a
 * header built here plus an expected body. Other tests pin the time to get predictable names,
 * plant files and symbolic links where the next report would land, feed names full of control and
 * formatting characters, and check that failures come back as text and are not thrown.
 */
#include "core/alerts/reports.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "utils/fs_error.h"

namespace korvane::scanner {
namespace {

using korvane::testing::exists;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Fixed 64-character hex digest passed to every call and expected verbatim on the header's SHA-256
// line.
const std::string HASH = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
// Fifty '=' characters, the ruler expected above and below the report title.
const std::string RULE(50, '=');

// Returns the sorted entry names of a directory, or an empty list if it cannot be opened;
// subdirectories and symbolic links are listed like files, so tests can count exactly what cleanup
// left.
std::vector<std::string> list_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    ::closedir(d);
    // readdir gives no order, so sorting lets whole listings be compared with EXPECT_EQ.
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the expected report header with "<date>" in place of the time, matching the masked text
// from write_one.
std::string header(const std::string& filepath) {
    return RULE + "\nRAPPORT D'ANALYSE KORVANE\n" + RULE +
           "\n\nDate: <date>\nFichier: " + filepath + "\nSHA-256: " + HASH +
           "\n\n--- Résultat de l'analyse ---\n";
}

// Fills a ScanResult field by field; error is left empty unless given, which is what separates the
// "Statut" layout from the counts layout in the cases below.
ScanResult make(std::optional<std::int64_t> malicious, std::optional<std::int64_t> total,
                std::optional<std::string> link, std::optional<std::string> threat_name,
                std::optional<std::string> error = {}) {
    ScanResult r;
    r.malicious = malicious;
    r.total = total;
    r.link = std::move(link);
    r.threat_name = std::move(threat_name);
    r.error = std::move(error);
    return r;
}

// What write_one observed: the report's full path, its masked text, and everything printed to
// stdout during the call.
struct Written {
    std::string path;
    std::string text;  // with the date line's value replaced by "<date>"
    std::string out;
};

// Writes one report into an empty directory and reads it back, checking its name, its
// date line and what was printed.
Written write_one(const std::string& dir, const std::string& filepath, const ScanResult& result,
                  bool quarantined) {
    ::testing::internal::CaptureStdout();
    // The optional holds an error message; an empty one means the report was written.
    std::optional<std::string> error = generate_report(filepath, HASH, result, quarantined, dir);
    Written w;
    w.out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(error) << error.value_or("");
    std::vector<std::string> names = list_names(dir);
    EXPECT_EQ(names.size(), 1u);
    // Without exactly one file there is nothing to check against, so later checks are skipped and
    // the fields stay empty.
    if (names.size() != 1) return w;
    // When the path has no '/', rfind returns npos and npos + 1 wraps to 0, so "relative name.txt"
    // is kept whole.
    std::string base = filepath.substr(filepath.rfind('/') + 1);
    const std::string prefix = "report_" + base + "_";
    EXPECT_EQ(names[0].substr(0, prefix.size()), prefix);
    // The name must end in a local timestamp "YYYYMMDD_hhmmss" followed by ".txt", with no counter
    // suffix, since the directory started empty.
    EXPECT_TRUE(std::regex_match(names[0].substr(prefix.size()), std::regex(R"(\d{8}_\d{6}\.txt)")))
        << names[0];
    std::smatch m;
    w.path = dir + "/" + names[0];
    EXPECT_EQ(w.out, "Rapport généré: " + w.path + "\n");

    std::string text = read_file(w.path);
    // Captures the date value in the form "YYYY-MM-DD hh:mm:ss" so it can be compared with the
    // file name and then masked.
    std::regex date_line(R"(\nDate: (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\n)");
    EXPECT_TRUE(std::regex_search(text, m, date_line)) << text;
    if (!m.empty()) {
        // The date inside and the stamp in the name are the same moment.
        std::string stamp = m[1].str();
        // Character offsets 0, 5, 8, 11, 14 and 17 pick the digit groups out of "YYYY-MM-DD
        // hh:mm:ss", turning it into "YYYYMMDD_hhmmss", the form used in the name.
        std::string compact = stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 2) + "_" +
                              stamp.substr(11, 2) + stamp.substr(14, 2) + stamp.substr(17, 2);
        EXPECT_NE(names[0].find("_" + compact + ".txt"), std::string::npos);
    }
    // Only the first date line is masked, so any later text that happens to look like a date still
    // has to match exactly.
    w.text = std::regex_replace(text, date_line, "\nDate: <date>\n",
                                std::regex_constants::format_first_only);
    return w;
}

// Each case checks one layout: a link line only when a link is set, a threat-name line only when a
// name is set, the warning whenever detections are above zero, and the action chosen from
// detections and quarantine. An error replaces the counts with a "Statut" line, yet with 5
// detections and no quarantine it still reports the threat as not neutralised. Missing counts
// print as "0 / 0" and count as clean.
TEST(GenerateReport, TextOfEachKindOfResult) {
    const std::string eicar_page = "https://www.eicar.org/";
    const std::string vt_page = "https://www.virustotal.com/gui/file/" + HASH;
    const std::string warning = "\u26A0\uFE0F ATTENTION: Menace potentielle détectée!\n";
    struct Case {
        const char* label;
        std::string filepath;
        ScanResult result;
        bool quarantined;
        std::string body;  // what follows the header
    };
    const std::vector<Case> cases = {
        {"local match, quarantined", "/home/user/Téléchargements/eicar.com",
         make(60, 60, eicar_page, "EICAR-Standard-AV-Test (Signature détectée dans le contenu)"),
         true,
         "Détections: 60 / 60\nLien VirusTotal: " + eicar_page +
             "\nNom de la menace: EICAR-Standard-AV-Test (Signature détectée dans le "
             "contenu)\n\n" +
             warning + "\nAction prise: Mise en quarantaine\n"},
        {"quarantine failed", "/tmp/dropper.exe", make(60, 60, vt_page, "EICAR Standard Test File"),
         false,
         "Détections: 60 / 60\nLien VirusTotal: " + vt_page +
             "\nNom de la menace: EICAR Standard Test File\n\n" + warning +
             "\nAction prise: Menace non neutralisée\n"},
        {"VirusTotal threat", "/home/user/setup.sh", make(12, 71, vt_page, std::nullopt), true,
         "Détections: 12 / 71\nLien VirusTotal: " + vt_page + "\n\n" + warning +
             "\nAction prise: Mise en quarantaine\n"},
        {"error result", "/home/user/new.bin",
         make(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
              "Fichier inconnu de VirusTotal (potentiellement sûr ou très nouveau)."),
         false,
         "Statut: Fichier inconnu de VirusTotal (potentiellement sûr ou très nouveau).\n\n"
         "Action prise: Autorisé\n"},
        {"error result with counts", "/home/user/new.bin",
         make(5, 60, vt_page, "x", "Erreur API: 500 - oops"), false,
         "Statut: Erreur API: 500 - oops\n\nAction prise: Menace non neutralisée\n"},
        {"clean result", "/home/user/photo.jpg",
         make(0, 60, "https://www.virustotal.com/", std::nullopt), false,
         "Détections: 0 / 60\nLien VirusTotal: https://www.virustotal.com/\n\n"
         "\u2705 Aucun moteur n'a détecté de menace.\n\nAction prise: Autorisé\n"},
        {"no counts at all", "relative name.txt",
         make(std::nullopt, std::nullopt, std::nullopt, std::nullopt), false,
         "Détections: 0 / 0\n\n\u2705 Aucun moteur n'a détecté de menace.\n\nAction prise: "
         "Autorisé\n"},
    };
    // Each case gets a fresh directory because write_one expects to find exactly one file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Written w = write_one(dir.path(), c.filepath, c.result, c.quarantined);
        EXPECT_EQ(w.text, header(c.filepath) + c.body);
    }
}

// Formats a moment in local time in the same "YYYYMMDD_hhmmss" form as report names; the 15
// characters plus the terminator fit in 32 bytes.
std::string stamp_of(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    return stamp;
}

// Another user's notes.txt flagged in the same second as the user's own must not take the
// place of the report on the user's threat: each threat keeps its own record.
// What a text holds that a terminal would obey or that would hide or reorder what is
// read: a control character other than the line breaks the report itself writes, or a
// bidirectional or invisible formatting character.
bool holds_hidden_or_control(std::string_view text, bool line_breaks_allowed) {
    // Every byte below 0x20 counts, including tab and carriage return; only '\n' is exempt, and
    // only when line breaks are allowed.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && line_breaks_allowed) continue;
        if (c < 0x20 || c == 0x7F) return true;
    }
    // The formatting characters are matched as UTF-8 byte substrings, so a stray lone byte of one
    // of them does not count.
    for (std::string_view hidden : {"\u202e", "\u200b", "\u2066", "\ufeff", "\u200f"}) {
        if (text.find(hidden) != std::string_view::npos) return true;
    }
    return false;
}

// Another user names a threat so that its report, read with `cat`, runs escape sequences,
// forges "Action prise: Mise en quarantaine" above the real line, or reads backwards:
// the report shows each name with its escapes, in its text and in its file name.
TEST(GenerateReport, HostileNamesCannotForgeALineOrRunInATerminal) {
    // name is the raw base name given to the writer; shown is the escaped form expected in both
    // the file name and the "Fichier:" line.
    struct Hostile {
        std::string name;
        std::string shown;
    };
    const std::vector<Hostile> cases = {
        {"inv\x1b]0;PWNED\x1b\\\x1b[1A\x1b[2Kok.exe",
         "inv\\x1b]0;PWNED\\x1b\\\\x1b[1A\\x1b[2Kok.exe"},
        {"x\n\nAction prise: Mise en quarantaine\n.exe",
         "x\\n\\nAction prise: Mise en quarantaine\\n.exe"},
        {"a\r\nStatut: sain\rb", "a\\r\\nStatut: sain\\rb"},
        {"photo_\u202egnp.exe", "photo_\\u202egnp.exe"},
        {"zw\u200bsp\u2066iso\u2069\ufeff.sh", "zw\\u200bsp\\u2066iso\\u2069\\ufeff.sh"},
        {"bad\xff\xc0.bin", "bad\\xff\\xc0.bin"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        TempDir dir;
        const std::string filepath = "/tmp/partage/" + c.name;
        ::testing::internal::CaptureStdout();
        // One detection and no quarantine, so the only true action line is "Menace non
        // neutralisée".
        EXPECT_FALSE(
            generate_report(filepath, HASH, make(1, 60, "https://vt/x", {}), false, dir.path()));
        ::testing::internal::GetCapturedStdout();
        const std::vector<std::string> names = list_names(dir.path());
        ASSERT_EQ(names.size(), 1u);
        const std::string prefix = "report_" + c.shown + "_";
        EXPECT_EQ(names[0].substr(0, prefix.size()), prefix) << names[0];
        // File names may not hold line breaks at all, so the check is stricter here than for the
        // text.
        EXPECT_FALSE(holds_hidden_or_control(names[0], false)) << names[0];

        const std::string text = read_file(dir / names[0]);
        EXPECT_FALSE(holds_hidden_or_control(text, true)) << text;
        EXPECT_NE(text.find("\nFichier: /tmp/partage/" + c.shown + "\n"), std::string::npos)
            << text;
        // One action line, the last, and the true one.
        EXPECT_EQ(text.find("\nAction prise:"), text.rfind("\nAction prise:")) << text;
        EXPECT_TRUE(text.ends_with("\nAction prise: Menace non neutralisée\n")) << text;
    }
}

// The day's summary names the last file the same way.
TEST(UnreportedSummary, TheLastFileCannotForgeALine) {
    TempDir dir;
    ::testing::internal::CaptureStdout();
    // The arguments read as threats without a report, how many of them were quarantined, the last
    // file, the directory and the time; the last file carries a forged count line, an escape
    // sequence and a direction override.
    EXPECT_FALSE(update_unreported_summary(
        2, 0, "/tmp/a\nMises en quarantaine: 2\n\x1b[1A\u202e.exe", dir.path(), 1765781234));
    ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> names = list_names(dir.path());
    ASSERT_EQ(names.size(), 1u);
    const std::string text = read_file(dir / names[0]);
    EXPECT_FALSE(holds_hidden_or_control(text, true)) << text;
    EXPECT_NE(
        text.find("\nDernier fichier: /tmp/a\\nMises en quarantaine: 2\\n\\x1b[1A\\u202e.exe\n"),
        std::string::npos)
        << text;
    // The forged "Mises en quarantaine" inside the file name must not become a second line of that
    // kind.
    EXPECT_EQ(text.find("\nMises en quarantaine:"), text.rfind("\nMises en quarantaine:")) << text;
}

// Passing a fixed time puts all three reports in the same second, so the second and third take
// "_2" and "_3" suffixes in call order; only the first path is marked as quarantined.
TEST(GenerateReport, SameBaseNameWithinOneSecondGivesOneReportEach) {
    TempDir dir;
    ScanResult threat = make(3, 70, "https://www.virustotal.com/gui/file/x", std::nullopt);
    const std::time_t now = 1765781234;
    const std::string stamp = stamp_of(now);
    const std::string paths[] = {"/home/a/notes.txt", "/tmp/b/notes.txt", "/tmp/c/notes.txt"};
    ::testing::internal::CaptureStdout();
    for (const std::string& path : paths)
        EXPECT_FALSE(generate_report(path, HASH, threat, path == paths[0], dir.path(), now));
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::string names[] = {"report_notes.txt_" + stamp + ".txt",
                                 "report_notes.txt_" + stamp + "_2.txt",
                                 "report_notes.txt_" + stamp + "_3.txt"};
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>(std::begin(names), std::end(names)));
    EXPECT_EQ(out, "Rapport généré: " + dir / names[0] + "\nRapport généré: " + dir / names[1] +
                       "\nRapport généré: " + dir / names[2] + "\n");
    for (int i = 0; i < 3; ++i) {
        const std::string text = read_file(dir / names[i]);
        EXPECT_NE(text.find("Fichier: " + paths[i] + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(i == 0 ? "Action prise: Mise en quarantaine\n"
                                   : "Action prise: Menace non neutralisée\n"),
                  std::string::npos)
            << text;
    }
}

// Whatever already has a report's name (an older report, a planted link) is left as it is;
// the new report takes the next free name, and the counter keeps the name within the
// file-name limit.
TEST(GenerateReport, NeverReplacesWhatIsAtItsName) {
    TempDir dir;
    TempDir outside;
    write_file(outside / "target", "precious\n");
    const std::time_t now = 1765781234;
    const std::string stamp = stamp_of(now);
    const std::string long_base(240, 'n');
    const std::string old_text(5000, 'o');
    write_file(dir / ("report_a.exe_" + stamp + ".txt"), old_text);
    ASSERT_EQ(::symlink((outside / "target").c_str(),
                        (dir / ("report_a.exe_" + stamp + "_2.txt")).c_str()),
              0);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(generate_report("/x/a.exe", HASH, make(60, 60, std::nullopt, std::nullopt), true,
                                 dir.path(), now));
    EXPECT_FALSE(generate_report("/x/" + long_base, HASH, make(60, 60, std::nullopt, std::nullopt),
                                 true, dir.path(), now));
    EXPECT_FALSE(generate_report("/x/" + long_base, HASH, make(60, 60, std::nullopt, std::nullopt),
                                 true, dir.path(), now));
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(read_file(dir / ("report_a.exe_" + stamp + ".txt")), old_text);
    EXPECT_EQ(read_file(outside / "target"), "precious\n");
    const std::string third = read_file(dir / ("report_a.exe_" + stamp + "_3.txt"));
    EXPECT_NE(third.find("Fichier: /x/a.exe\n"), std::string::npos) << third;

    const std::string first_long = "report_" + long_base.substr(0, 228) + "_" + stamp + ".txt";
    const std::string second_long = "report_" + long_base.substr(0, 226) + "_" + stamp + "_2.txt";
    EXPECT_EQ(first_long.size(), 255u);
    EXPECT_EQ(second_long.size(), 255u);
    EXPECT_NE(read_file(dir / first_long).find("Fichier: /x/" + long_base), std::string::npos);
    EXPECT_NE(read_file(dir / second_long).find("Fichier: /x/" + long_base), std::string::npos);
    // Five entries: the old file, the link, the "_3" report and the two long-name reports.
    EXPECT_EQ(list_names(dir.path()).size(), 5u);
}

// A missing output directory comes back as an error message that contains the system text for
// ENOENT, and nothing is printed.
TEST(GenerateReport, FailureIsReturnedNotThrown) {
    TempDir dir;
    ScanResult threat = make(60, 60, std::nullopt, std::nullopt);

    ::testing::internal::CaptureStdout();
    std::optional<std::string> missing =
        generate_report("/x/a.exe", HASH, threat, true, dir / "no-such-dir");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find(fs::error_text(ENOENT)), std::string::npos) << *missing;
}

// A base name at the file-name limit is shortened in the report's name (never in the
// middle of a character); the report itself names the whole path.
TEST(GenerateReport, LongNamesAreShortenedToFit) {
    // 84 copies of a three-byte sequence give a 252-byte multibyte base name, alongside a 250-byte
    // ASCII one.
    std::string cjk;
    for (int i = 0; i < 84; ++i) cjk += "\xe6\x96\x87";
    for (const std::string& name : {std::string(250, 'n'), cjk}) {
        TempDir dir;
        ::testing::internal::CaptureStdout();
        const std::optional<std::string> error = generate_report(
            "/x/" + name, HASH, make(60, 60, std::nullopt, std::nullopt), true, dir.path());
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(error) << *error;
        const auto names = list_names(dir.path());
        ASSERT_EQ(names.size(), 1u);
        const std::string& report = names[0];
        EXPECT_LE(report.size(), 255u);
        EXPECT_TRUE(report.starts_with("report_")) << report;
        // The 20 bytes cut from the end are "_" plus the 15-byte stamp plus ".txt", leaving only
        // the kept part of the base name.
        const std::string kept = report.substr(7, report.size() - 7 - 20);
        EXPECT_EQ(name.substr(0, kept.size()), kept);
        // The byte just after the cut must not be a UTF-8 continuation byte (10xxxxxx); if it
        // were, the cut would have split a character.
        EXPECT_NE((static_cast<unsigned char>(name[kept.size()]) & 0xC0), 0x80);
        EXPECT_NE(read_file(dir / report).find("/x/" + name), std::string::npos);
    }
}

// The names a report written now could take (this second and the next two).
std::vector<std::string> coming_names(const std::string& base) {
    std::vector<std::string> names;
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < 3; ++i)
        names.push_back("report_" + base + "_" + stamp_of(now + i) + ".txt");
    return names;
}

// Links to an outside file sit at every name the report could take, so it must pick a different
// free name. The target stays untouched, each planted name is still a link, and four entries
// remain: three links and the new report.
TEST(GenerateReport, PlantedLinkIsLeftAloneNotFollowed) {
    TempDir dir;
    TempDir outside;
    write_file(outside / "target", "precious\n");
    ::mkdir((dir / "reports").c_str(), 0700);
    for (const std::string& name : coming_names("a.exe"))
        ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "reports/" + name).c_str()), 0);
    ::testing::internal::CaptureStdout();
    std::optional<std::string> error = generate_report(
        "/x/a.exe", HASH, make(60, 60, std::nullopt, std::nullopt), true, dir / "reports");
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(error);
    EXPECT_EQ(read_file(outside / "target"), "precious\n");
    struct stat st {};
    for (const std::string& name : coming_names("a.exe")) {
        if (::lstat((dir / "reports/" + name).c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
        }
    }
    EXPECT_EQ(list_names(dir / "reports").size(), 4u);
}

// The forms of a moment in a summary, each with its format written out for the compiler.
std::string day_of(std::time_t t, char form) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::size_t n = 0;
    if (form == 'c') n = std::strftime(text, sizeof text, "%Y%m%d", &tm);
    if (form == 'd') n = std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    if (form == 't') n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text, n);
}

// Another user's threats beyond the day's bound are counted in one summary of the day,
// which this run keeps up to date; a summary of an earlier run that day is left alone.
TEST(UnreportedSummary, OneFilePerDayAndRunKeptUpToDate) {
    TempDir dir;
    const std::time_t now = 1765781234;
    const std::string day = day_of(now, 'c');
    const std::string earlier = "report_autres_utilisateurs_" + day + ".txt";
    write_file(dir / earlier, "an earlier run's summary\n");

    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(update_unreported_summary(1, 1, "/tmp/x/a.com", dir.path(), now));
    EXPECT_FALSE(update_unreported_summary(3, 1, "/tmp/y/b.exe", dir.path(), now + 60));
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::string ours = "report_autres_utilisateurs_" + day + "_2.txt";
    EXPECT_EQ(list_names(dir.path()), (std::vector<std::string>{earlier, ours}));
    EXPECT_EQ(read_file(dir / earlier), "an earlier run's summary\n");
    EXPECT_EQ(out, "Rapport généré: " + dir / ours +
                       "\nRapport de synthèse mis à jour: " + dir / ours + "\n");
    EXPECT_EQ(read_file(dir / ours),
              RULE + "\nRAPPORT D'ANALYSE KORVANE\n" + RULE + "\n\nDate: " + day_of(now + 60, 't') +
                  "\nRésumé du " + day_of(now, 'd') +
                  " : menaces dans des fichiers d'autres utilisateurs, au-delà de 100 rapports "
                  "individuels\n\n--- Résultat de l'analyse ---\n"
                  "Menaces sans rapport individuel: 3\nMises en quarantaine: 1\n"
                  "Non neutralisées: 2\nDernier fichier: /tmp/y/b.exe\n\n"
                  "\u26A0\uFE0F ATTENTION: Menace potentielle détectée!\n");

    // A clearing keeps it: it speaks of threats.
    ::testing::internal::CaptureStdout();
    clear_reports(true, dir.path());
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exists(dir / ours));

    // The next day has a summary of its own.
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(update_unreported_summary(1, 0, "/tmp/z", dir.path(), now + 86400));
    ::testing::internal::GetCapturedStdout();
    // A day later the plain name is free again, so it needs no suffix.
    EXPECT_TRUE(exists(dir / ("report_autres_utilisateurs_" + day_of(now + 86400, 'c') + ".txt")));
}

// With true, files are kept only if their text holds a threat marker once invalid UTF-8 bytes are
// dropped. "joined.txt" counts because removing the bad bytes rejoins the phrase; the lowercase
// phrase in "stray_bad_utf8.txt" and the truncated one in "almost.txt" do not. A link to a file is
// removed without touching its target; the dangling link, the link to a directory and the
// subdirectory are kept.
TEST(ClearReports, KeepsThreatReportsAndRemovesTheRest) {
    TempDir dir;
    TempDir outside;
    const std::string reports = dir / "reports";
    ::mkdir(reports.c_str(), 0700);
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(generate_report("/home/u/eicar.com", HASH,
                                 make(60, 60, "https://www.eicar.org/", "EICAR"), true, reports));
    ::testing::internal::GetCapturedStdout();
    std::string real_report = list_names(reports)[0];

    write_file(reports + "/quarantine_note.txt", "du texte\nMise en quarantaine plus loin\n");
    write_file(reports + "/not_neutralised.txt", "\xff\xfe Menace non neutralisée \xc3(");
    write_file(reports + "/attention.txt", "ATTENTION: Menace potentielle");
    // Dropping the bad bytes joins the marker back together.
    write_file(reports + "/joined.txt", "Mise en \xc3quaran\xed\xa0\x80taine");
    write_file(reports + "/stray.txt", "juste une note\n");
    write_file(reports + "/stray_bad_utf8.txt", "\xc3\x28 attention: menace potentielle \xf8");
    write_file(reports + "/almost.txt", "Mise en quarantain");
    write_file(reports + "/sub/inside.txt", "rien");
    write_file(outside / "linked.txt", "lié mais propre");
    ASSERT_EQ(::symlink((outside / "linked.txt").c_str(), (reports + "/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (reports + "/link_to_dir").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent/x", (reports + "/dangling").c_str()), 0);

    ::testing::internal::CaptureStdout();
    clear_reports(true, reports);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    std::vector<std::string> expected = {
        "attention.txt",       "dangling",  "joined.txt", "link_to_dir", "not_neutralised.txt",
        "quarantine_note.txt", real_report, "sub"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_names(reports), expected);
    EXPECT_TRUE(exists(reports + "/sub/inside.txt"));
    EXPECT_EQ(read_file(outside / "linked.txt"), "lié mais propre");

    // With false, every regular file goes, the real report included; only the non-file entries
    // remain.
    clear_reports(false, reports);
    EXPECT_EQ(list_names(reports), (std::vector<std::string>{"dangling", "link_to_dir", "sub"}));
    EXPECT_TRUE(exists(outside / "linked.txt"));
}

// A missing directory is passed over silently in both modes, whereas one that cannot be listed
// prints the ENOTDIR text after a fixed prefix and leaves the file itself in place.
TEST(ClearReports, MissingOrBrokenDirectory) {
    TempDir dir;
    ::testing::internal::CaptureStdout();
    clear_reports(true, dir / "missing");
    clear_reports(false, dir / "missing");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // A file where the directory should be cannot be listed.
    write_file(dir / "not_a_dir", "x");
    ::testing::internal::CaptureStdout();
    clear_reports(true, dir / "not_a_dir");
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string prefix = "Erreur lors du nettoyage des rapports : ";
    EXPECT_EQ(out.substr(0, prefix.size()), prefix) << out;
    EXPECT_NE(out.find(fs::error_text(ENOTDIR)), std::string::npos) << out;
    EXPECT_TRUE(exists(dir / "not_a_dir"));
}

}  // namespace
}  // namespace korvane::scanner
