// The settings, history and schedule pages, driven through their widgets as a user would:
// the key checked against the local HTTPS server, saved into the temporary home, the
// quota, history and allow-list read from files of the test's own.
#include "ui/settings_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>
#include <string>
#include <vector>

#include "core/lookup/key_check.h"
#include "core/quarantine/allow_list.h"
#include "core/quarantine/quarantine.h"
#include "core/scan/scan_history.h"
#include "core/schedule/schedule.h"
#include "support/desktop_world.h"
#include "support/https_server.h"
#include "ui/date_text.h"
#include "ui/history_page.h"
#include "ui/schedule_page.h"

// Texts shown as text when a comparison fails.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }

namespace korvane::settings_ui {
namespace {

using korvane::testing::desktop_world;
using korvane::testing::HttpsServer;
using korvane::testing::read_file;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempDir;
using korvane::testing::TestEngine;
using korvane::testing::wait_until;
using korvane::testing::write_file;

// Set while static objects are built, before any test runs, so requests to the local server bypass
// any proxy; both spellings are set because programs read either, and the result itself is never
// read.
[[maybe_unused]] const bool NO_PROXY_SET = ::setenv("NO_PROXY", "127.0.0.1,localhost", 1) == 0 &&
                                           ::setenv("no_proxy", "127.0.0.1,localhost", 1) == 0;

// Sixty-four hex digits, the length of a SHA-256 digest written out.
const std::string DIGEST_A = std::string(64, 'a');
const std::string DIGEST_B = std::string(64, 'b');

class PagesTest : public ::testing::Test {
protected:
    PagesTest() {
        desktop_world();
        // History is read from and written to this test's own directory, fresh for each test.
        scan_history::set_file_for_testing(dir_ / "history.json");
    }
    ~PagesTest() override {
        // The hooks are cleared so a later test never calls a lambda that captured this test's
        // locals.
        set_text_dialog_hook(nullptr);
        set_folder_choice_hook(nullptr);
    }
    // An engine whose lookups go to the local server, installed while it lives.
    std::unique_ptr<TestEngine> engine_for(const HttpsServer& server) {
        engine::EngineOptions options;
        scanner::VirusTotalEndpoint endpoint;
        endpoint.api_key = "the-settings-key";
        endpoint.base_url = server.base_url();
        // The server's CA bundle lets the TLS check accept the local certificate.
        endpoint.ca_bundle = server.ca_bundle();
        options.lookup = endpoint;
        // Quota and allow-list files live in the temporary directory, so every count starts at
        // zero in each test.
        options.quota_file = dir_ / "quota.json";
        options.quarantine = store();
        return std::make_unique<TestEngine>(options);
    }
    quarantine::StoreOptions store() const {
        quarantine::StoreOptions store;
        store.allow_list_file = dir_ / "allow.json";
        return store;
    }

    TempDir dir_;
    // Declared after dir_, so dir_ already exists when store() reads it; members are built in
    // declaration order.
    const quarantine::CurrentStore store_{store()};
};

TEST_F(PagesTest, TheKeyIsMaskedUntilAskedAndCheckedOffTheWindowsThread) {
    HttpsServer server;
    auto engine = engine_for(server);
    SettingsPage page;
    // The key field starts hidden and follows the checkbox both ways.
    EXPECT_EQ(page.key_edit->echoMode(), QLineEdit::Password);
    page.show_key_box->setChecked(true);
    EXPECT_EQ(page.key_edit->echoMode(), QLineEdit::Normal);
    page.show_key_box->setChecked(false);
    EXPECT_EQ(page.key_edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page.quota_label->text(),
              "Quota VirusTotal utilisé : aujourd'hui 0 / 500 requêtes, ce mois-ci 0 / 15500 "
              "requêtes.");

    struct Case {
        int status;
        QString shown;
    };
    // A 404 counts as valid because the server answered the key, even though it does not know the
    // probe digest; a 401 means the key was refused.
    const std::vector<Case> cases = {
        {404, "Clé valide : VirusTotal a répondu."},
        {401, "Clé refusée par VirusTotal (HTTP 401)."},
    };
    int checks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedResponse answer;
        answer.status = c.status;
        answer.body = "{}";
        // The probe asks about virustotal::KNOWN_DIGEST, so the scripted answer is attached to
        // that digest.
        server.set_response_for_digest(virustotal::KNOWN_DIGEST, answer);
        // Padding with spaces checks that the key sent is trimmed.
        page.key_edit->setText(QStringLiteral("  typed-key-%1  ").arg(c.status));
        page.check_btn->click();
        // The window is not held up: the button waits for the answer, which comes later.
        EXPECT_FALSE(page.check_btn->isEnabled());
        ASSERT_TRUE(wait_until([&] { return page.check_btn->isEnabled(); }));
        EXPECT_EQ(page.key_result_label->text(), c.shown);
        ++checks;
        // Each check spends one request of both the daily and the monthly quota, so after the n-th
        // check both read n.
        EXPECT_EQ(page.quota_label->text(),
                  QStringLiteral("Quota VirusTotal utilisé : aujourd'hui %1 / 500 requêtes, ce "
                                 "mois-ci %1 / 15500 requêtes.")
                      .arg(checks));
    }
    // The key typed, not the one of the settings, white space taken off.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // requests[1] is the 401 round, whose typed key was "  typed-key-401  " before trimming.
    EXPECT_EQ(requests[1].header_values("x-apikey"), std::vector<std::string>{"typed-key-401"});
}

TEST_F(PagesTest, SavingTheKeyWritesThePrivateEnvFile) {
    const std::string env_file = desktop_world().home + "/.config/korvane/.env";
    write_file(env_file, "KVT_OTHER=kept\n");
    SettingsPage page;
    // A key with a space is refused and the env file is left byte for byte as it was.
    page.key_edit->setText(QStringLiteral("bad key"));
    page.save_btn->click();
    EXPECT_TRUE(page.key_result_label->text().startsWith("Échec de l'enregistrement : "));
    EXPECT_EQ(read_file(env_file), "KVT_OTHER=kept\n");

    page.key_edit->setText(QStringLiteral("0123456789abcdef"));
    page.save_btn->click();
    // The key line is appended after the existing line, which is kept, and the file is readable
    // and writable by its owner only.
    EXPECT_EQ(read_file(env_file), "KVT_OTHER=kept\nVIRUSTOTAL_API_KEY=0123456789abcdef\n");
    struct stat st;
    ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(page.key_result_label->text().startsWith(
        QStringLiteral("Clé enregistrée dans %1").arg(QString::fromStdString(env_file))));
}

TEST_F(PagesTest, TheAllowListIsListedAndEditable) {
    ASSERT_TRUE(allow_list::add(DIGEST_A, "faux-positif.exe"));
    SettingsPage page;
    ASSERT_EQ(page.allowed_table->rowCount(), 1);
    EXPECT_EQ(page.allowed_table->item(0, 0)->text(), "faux-positif.exe");
    EXPECT_EQ(page.allowed_table->item(0, 1)->text(), QString::fromStdString(DIGEST_A));

    // The hook answers successive prompts: first the digest in upper case, then a name holding an
    // escape character, and an empty string once the answers run out.
    std::vector<QString> answers = {QString::fromStdString(DIGEST_B).toUpper(), "outil\x1b.sh"};
    set_text_dialog_hook([&](const QString&) {
        if (answers.empty()) return QString();
        QString next = answers.front();
        answers.erase(answers.begin());
        return next;
    });
    page.add_allowed_btn->click();
    ASSERT_EQ(page.allowed_table->rowCount(), 2);
    // The name is shown with the control character written out as text, and the digest in lower
    // case.
    EXPECT_EQ(page.allowed_table->item(1, 0)->text(), "outil\\x1b.sh");
    EXPECT_EQ(page.allowed_table->item(1, 1)->text(), QString::fromStdString(DIGEST_B));

    // An answer that is not a digest leaves the table unchanged and shows a refusal.
    answers = {"pas-une-empreinte"};
    page.add_allowed_btn->click();
    EXPECT_EQ(page.allowed_table->rowCount(), 2);
    EXPECT_TRUE(page.allowed_result_label->text().startsWith("Empreinte refusée"));

    // Removing the first row drops DIGEST_A from the stored list as well as from the table.
    page.allowed_table->selectRow(0);
    page.remove_allowed_btn->click();
    ASSERT_EQ(allow_list::entries().size(), 1u);
    EXPECT_EQ(allow_list::entries()[0].sha256, DIGEST_B);
    EXPECT_EQ(page.allowed_table->rowCount(), 1);
}

scan_history::ScanRecord record(const char* started, const char* ended, int files, bool stopped) {
    scan_history::ScanRecord r;
    r.started = started;
    r.ended = ended;
    // Every record gets the same targets, one threat and two unchecked files; one target holds
    // HTML tags so the pages can be checked to show it as plain text.
    r.targets = {"/home/u/Téléchargements", "/srv/<b>gras</b>"};
    r.files = files;
    r.threats = 1;
    r.unchecked = 2;
    r.stopped = stopped;
    return r;
}

TEST_F(PagesTest, HistoryNewestFirstInTheLocaleAndTheLastScanOnTheSettingsPage) {
    // With no record yet, the table is empty and the placeholder label is shown.
    HistoryPage empty;
    EXPECT_EQ(empty.history_table->rowCount(), 0);
    EXPECT_FALSE(empty.empty_label->isHidden());

    ASSERT_TRUE(
        scan_history::append(record("2026-12-15T09:00:00", "2026-12-15T09:10:00", 10, false)));
    ASSERT_TRUE(
        scan_history::append(record("2026-12-16T14:05:09", "2026-12-16T14:07:00", 1234, true)));
    // The second record, started later, is listed first.
    HistoryPage page;
    ASSERT_EQ(page.history_table->rowCount(), 2);
    EXPECT_TRUE(page.empty_label->isHidden());
    const QLocale locale = date_text::dates_locale();
    // Column 0 is the start time in the dates locale's short format; columns 2, 3, 5 and 6 hold
    // the joined targets, the file count, the unchecked count and the state.
    EXPECT_EQ(
        page.history_table->item(0, 0)->text(),
        locale.toString(QDateTime(QDate(2026, 12, 16), QTime(14, 5, 9)), QLocale::ShortFormat));
    EXPECT_EQ(page.history_table->item(0, 2)->text(), "/home/u/Téléchargements, /srv/<b>gras</b>");
    EXPECT_EQ(page.history_table->item(0, 3)->text(), "1234");
    EXPECT_EQ(page.history_table->item(0, 5)->text(), "2");
    EXPECT_EQ(page.history_table->item(0, 6)->text(), "Arrêtée");
    EXPECT_EQ(page.history_table->item(1, 6)->text(), "Terminée");

    SettingsPage settings;
    // Plain text keeps the tags visible; the label reuses the table's first-row date and the
    // singular "menace" for one threat.
    EXPECT_EQ(settings.last_scan_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(settings.last_scan_label->text(),
              QStringLiteral("Dernière analyse : %1 : /home/u/Téléchargements, /srv/<b>gras</b> — "
                             "1234 fichiers, 1 menace, arrêtée.")
                  .arg(page.history_table->item(0, 0)->text()));
}

TEST_F(PagesTest, TheScheduleIsSetFromThePage) {
    // A systemctl that finds no user manager, as on a machine without a user session.
    const std::string fake = desktop_world().root / "bin/systemctl";
    // A systemctl that always exits 1; with it failing, the saved schedule is expected to be run
    // by the monitor.
    write_file(fake, "#!/bin/sh\nexit 1\n");
    ::chmod(fake.c_str(), 0755);
    TempDir folder;
    SchedulePage page;
    // Index 2 is the weekly entry and enables the weekday choice; weekday index 2 is saved as 3,
    // shown as mercredi.
    page.frequency_box->setCurrentIndex(2);
    EXPECT_TRUE(page.weekday_box->isEnabled());
    page.weekday_box->setCurrentIndex(2);
    page.time_edit->setTime(QTime(21, 30));
    set_folder_choice_hook([&] { return QString::fromStdString(folder.path()); });
    page.add_folder_btn->click();
    page.add_folder_btn->click();  // the same folder once only
    EXPECT_EQ(page.folder_list->count(), 1);
    page.save_btn->click();

    const schedule::Schedule saved = schedule::load();
    EXPECT_EQ(saved.frequency, schedule::Frequency::weekly);
    EXPECT_EQ(saved.weekday, 3);
    EXPECT_EQ(saved.hour, 21);
    EXPECT_EQ(saved.minute, 30);
    EXPECT_EQ(saved.folders, std::vector<std::string>{folder.path()});
    EXPECT_EQ(saved.run_by, schedule::RunBy::monitor);
    EXPECT_TRUE(page.status_label->text().startsWith(
        QStringLiteral("Analyse planifiée : chaque mercredi à 21:30 — dossiers : %1\nLancée par la "
                       "surveillance")
            .arg(QString::fromStdString(folder.path()))))
        << page.status_label->text().toStdString();

    // Index 0 switches scheduling off and disables the time field; saving then records off and the
    // status line says nothing is planned.
    page.frequency_box->setCurrentIndex(0);
    EXPECT_FALSE(page.time_edit->isEnabled());
    page.save_btn->click();
    EXPECT_EQ(schedule::load().frequency, schedule::Frequency::off);
    EXPECT_EQ(page.status_label->text(), "Aucune analyse planifiée.\n");
    ::unlink(fake.c_str());
}

// The pages' coloured buttons lose their colour when disabled, as the window's do: a
// schedule switched off shows its folder buttons greyed, not as live blue and red.
TEST_F(PagesTest, DisabledButtonsOfThePagesLookDisabled) {
    SchedulePage page;
    // The shared page stylesheet is applied so the disabled look comes from it.
    page.setStyleSheet(pages_stylesheet());
    page.frequency_box->setCurrentIndex(0);
    page.show();
    // Waits for exposure so grab() renders the styled buttons.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    for (QPushButton* button : {page.add_folder_btn, page.remove_folder_btn}) {
        ASSERT_FALSE(button->isEnabled());
        const QImage image = button->grab().toImage();
        // A pixel 3 rows down at mid-width must be the grey used for disabled buttons.
        EXPECT_EQ(image.pixelColor(image.width() / 2, 3), QColor("#3a3a3c"))
            << button->text().toStdString();
    }
}

TEST_F(PagesTest, OneSettingsWindowWithItsThreeTabs) {
    QWidget parent;
    show_settings_window(&parent);
    auto dialogs = parent.findChildren<QDialog*>(QStringLiteral("settingsWindow"));
    ASSERT_EQ(dialogs.size(), 1);
    // A second request keeps a single dialog, found under the parent by its object name.
    show_settings_window(&parent);
    EXPECT_EQ(parent.findChildren<QDialog*>(QStringLiteral("settingsWindow")).size(), 1);
    auto* tabs = dialogs[0]->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), "Réglages");
    EXPECT_EQ(tabs->tabText(1), "Historique");
    EXPECT_EQ(tabs->tabText(2), "Planification");
    dialogs[0]->close();
}

}  // namespace
}  // namespace korvane::settings_ui
