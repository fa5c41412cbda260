// The folder and file choosers of the window and its pages: Qt's own dialog speaks French,
// and stays readable when the window's dark style sheet reaches it (the dialog is the
// window's child, and the window's rules give every label white text).
#include "ui/file_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <functional>

#include "support/desktop_world.h"
#include "ui/window_style.h"

namespace korvane::native_gui {
namespace {

// The contrast ratio of two colours as the accessibility guidelines measure it.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Runs `look` on the chooser once it is up, then cancels it.
void while_open(const std::function<void(QFileDialog&)>& look) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, look] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        look(*dialog);
        dialog->reject();
    });
    timer->start(10);
}

TEST(FileDialogs, TheChooserSpeaksFrenchAndStaysReadableUnderTheWindowsStyle) {
    ASSERT_TRUE(install_toolkit_translations(*qApp)) << "Qt's French translations are missing";
    QWidget window;
    window.setStyleSheet(window_stylesheet());
    window.show();
    while_open([](QFileDialog& dialog) {
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "Annuler");
        const QImage image = dialog.grab().toImage();
        const QColor ground = image.pixelColor(2, 2);
        int labels = 0;
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty()) continue;
            ++labels;
            const QColor text = label->palette().color(label->foregroundRole());
            EXPECT_GT(contrast(text, ground), 4.5)
                << label->text().toStdString() << " " << text.name().toStdString() << " on "
                << ground.name().toStdString();
        }
        EXPECT_GT(labels, 0);
    });
    EXPECT_TRUE(
        choose_folder(&window, QStringLiteral("Analyser un dossier…"), QDir::homePath()).isEmpty());
    while_open([](QFileDialog& dialog) {
        EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFiles);
        EXPECT_EQ(dialog.windowTitle(), "Analyser des fichiers…");
    });
    EXPECT_TRUE(choose_files(&window, QStringLiteral("Analyser des fichiers…"), QDir::homePath())
                    .isEmpty());
}

}  // namespace
}  // namespace korvane::native_gui
