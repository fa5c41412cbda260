// The console scan (`korvane scan --path`) in-process over real temporary trees, through
// the real analysis pipeline: no API key, so ordinary files are judged safe without the
// network and the EICAR test file is caught by the local signatures. What each analysis
// prints is its own module's; these tests read the lines around them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "config.h"
#include "core/quarantine/quarantine.h"
#include "core/scan/scan_history.h"
#include "support/temp_dir.h"
#include "support/world.h"
#include "utils/fs.h"

namespace korvane::cli {
namespace {

using testing::TempDir;
using testing::write_file;

const std::string EICAR = testing::eicar_test_file();

// The settings are fixed once per process, without a key; each test has an engine of its
// own.
testing::World& world() { return testing::World::get(); }

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::string FOLDER_START =
    "Démarrage de l'analyse du dossier : {target}\nAppuyez sur Ctrl+C pour annuler.\n";

struct Case {
    const char* name;
    // Makes what is to be scanned inside `tree` and gives its path.
    std::function<std::string(const TempDir& tree)> prepare;
    bool done;
    // The output's first and last lines; "{target}" stands for the target and
    // "{ENOTDIR}" for the system's text of that error.
    std::string head;
    std::string tail;
    bool reports_cleared;
};

TEST(ScanDirectory, TellsWhatItFoundAndClearsReportsOnlyAfterACleanFullWalk) {
    world();
    testing::TestEngine engine;
    const std::string summary = "\nAnalyse terminée. 2 fichiers vérifiés.\n";
    // Without a key, the scan says what it looked for.
    const std::string local_only =
        "[!] Aucune clé d'API VirusTotal : seule la signature locale du fichier de test EICAR a "
        "été recherchée.\n";
    const Case cases[] = {
        {"clean tree",
         [](const TempDir& tree) {
             write_file(tree / "dl/a.txt", "bonjour\n");
             write_file(tree / "dl/sub/b.txt", "au revoir\n");
             return tree / "dl";
         },
         true, FOLDER_START, summary + local_only + "✅ Aucune menace trouvée.\n", true},
        {"tree with a threat",
         [](const TempDir& tree) {
             write_file(tree / "dl/a.txt", "bonjour\n");
             write_file(tree / "dl/sub/sample.com", EICAR);
             return tree / "dl";
         },
         true, FOLDER_START, summary + local_only + "⚠️ Des menaces ont été détectées !\n",
         false},
        {"target that cannot be listed",
         [](const TempDir& tree) {
             std::string fifo = tree / "fifo";
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             return fifo;
         },
         true, FOLDER_START + "[!] Erreur d'accès dossier : {target} ({ENOTDIR})\n",
         "\nAnalyse terminée. 0 fichier vérifié.\n"
         "⚠️ Avertissement : 1 élément(s) n'ont pas pu être analysés pour cause de "
         "permissions.\n" +
             local_only +
             "⚠️ Analyse incomplète en raison d'erreurs de permission. Aucun nettoyage des "
             "rapports effectué.\n",
         false},
        {"single file",
         [](const TempDir& tree) {
             write_file(tree / "one.txt", "bonjour\n");
             return tree / "one.txt";
         },
         true, "Démarrage de l'analyse du fichier : {target}\n",
         "\nAnalyse terminée. 1 fichier vérifié.\n" + local_only + "✅ Aucune menace trouvée.\n",
         false},
        {"missing path", [](const TempDir& tree) { return tree / "gone"; }, false,
         "Erreur : Le chemin '{target}' n'existe pas.\n", "", false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree(world().home);
        const std::string target = c.prepare(tree);
        const std::string stray = config::settings().REPORTS_DIR + "/note.txt";
        write_file(stray, "stray\n");

        ::testing::internal::CaptureStdout();
        const bool done = scan_directory(target);
        const std::string out = ::testing::internal::GetCapturedStdout();

        auto expand = [&](const std::string& text) {
            return replace_all(replace_all(text, "{target}", target), "{ENOTDIR}",
                               fs::error_text(ENOTDIR));
        };
        EXPECT_EQ(done, c.done);
        EXPECT_TRUE(starts_with(out, expand(c.head))) << out;
        EXPECT_TRUE(ends_with(out, expand(c.tail))) << out;
        EXPECT_EQ(!testing::exists(stray), c.reports_cleared);
        std::filesystem::remove(stray);
    }
}

// Several targets: each in turn, one summary; a missing one is told in its turn and makes
// the result false; the reports are cleared only when a folder was walked whole, and one
// history record tells the whole scan.
TEST(ScanPaths, ScansEachTargetInTurnUnderOneSummary) {
    world();
    testing::TestEngine engine;
    const std::string local_only =
        "[!] Aucune clé d'API VirusTotal : seule la signature locale du fichier de test EICAR a "
        "été recherchée.\n";
    struct PathsCase {
        const char* name;
        std::vector<std::string> targets;  // "{T}" stands for the case's tree
        bool done;
        std::string out_tail;
        bool reports_cleared;
        int threats;
    };
    const PathsCase cases[] = {
        {"folder and file",
         {"{T}/dl", "{T}/one.txt"},
         true,
         "\nAnalyse terminée. 3 fichiers vérifiés.\n" + local_only + "✅ Aucune menace trouvée.\n",
         true,
         0},
        {"two files, one a threat",
         {"{T}/one.txt", "{T}/sample.com"},
         true,
         "\nAnalyse terminée. 2 fichiers vérifiés.\n" + local_only +
             "⚠️ Des menaces ont été détectées !\n",
         false,
         1},
        {"two files, no folder: reports kept",
         {"{T}/one.txt", "{T}/one.txt"},
         true,
         "\nAnalyse terminée. 2 fichiers vérifiés.\n" + local_only + "✅ Aucune menace trouvée.\n",
         false,
         0},
        {"one missing among others",
         {"{T}/gone", "{T}/dl"},
         false,
         "\nAnalyse terminée. 2 fichiers vérifiés.\n" + local_only + "✅ Aucune menace trouvée.\n",
         true,
         0},
    };
    for (const PathsCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree(world().home);
        write_file(tree / "dl/a.txt", "bonjour\n");
        write_file(tree / "dl/sub/b.txt", "au revoir\n");
        write_file(tree / "one.txt", "seul\n");
        write_file(tree / "sample.com", EICAR);
        std::vector<std::string> targets;
        for (const std::string& target : c.targets)
            targets.push_back(replace_all(target, "{T}", tree.path()));
        const std::string stray = config::settings().REPORTS_DIR + "/note.txt";
        write_file(stray, "stray\n");
        const std::size_t history_before = scan_history::load().size();

        ::testing::internal::CaptureStdout();
        const bool done = scan_paths(targets);
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(done, c.done);
        EXPECT_TRUE(ends_with(out, c.out_tail)) << out;
        // Each target announced once, in the order given.
        std::size_t at = 0;
        for (const std::string& target : targets) {
            at = out.find(target, at);
            EXPECT_NE(at, std::string::npos) << target << " not announced in order\n" << out;
        }
        EXPECT_EQ(!testing::exists(stray), c.reports_cleared);
        std::filesystem::remove(stray);

        const std::vector<scan_history::ScanRecord> history = scan_history::load();
        ASSERT_EQ(history.size(), history_before + 1);
        EXPECT_EQ(history.back().targets, targets);
        EXPECT_EQ(history.back().threats, c.threats);
        EXPECT_FALSE(history.back().stopped);
    }
}

}  // namespace
}  // namespace korvane::cli
