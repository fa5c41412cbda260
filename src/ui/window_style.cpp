/*
 * Holds the dark style sheet of the main window and the extra rules for its message boxes. Both
 * are built fresh on each call. The font stack is substituted into every `%1` of the window sheet.
 */
#include "ui/window_style.h"

namespace korvane::native_gui {

namespace {

// Families are tried in order, and the generic sans-serif ends the list, so text always gets some
// font when none of the named ones is installed.
const QString FONT_STACK =
    QStringLiteral(R"(-apple-system, "SF Pro Text", "Helvetica Neue", "Segoe UI", sans-serif)");

}  // namespace

QString window_stylesheet() {
    // QString::arg replaces every `%1` at once, so the labels and the buttons share the one font
    // list.
    return QStringLiteral(
               "QMainWindow { background-color: #161618; }\n"
               "QLabel { color: #ffffff; font-family: %1; }\n"
               "QLabel#titleLabel { font-size: 28px; font-weight: bold; }\n"
               "QLabel#sectionTitle { font-size: 18px; font-weight: bold; "
               "margin-bottom: 10px; }\n"
               "QFrame#card { background-color: #1e1e24; border-radius: 14px; "
               "border: 1px solid rgba(255, 255, 255, 0.08); }\n"
               "QPushButton { font-family: %1; font-size: 14px; font-weight: bold; "
               "color: #ffffff; border-radius: 8px; padding: 10px 15px; border: none; }\n"
               "QPushButton#blueButton { background-color: #0a84ff; }\n"
               "QPushButton#blueButton:hover { background-color: #0070e0; }\n"
               "QPushButton#greenButton { background-color: #30d158; }\n"
               "QPushButton#greenButton:hover { background-color: #28b84d; }\n"
               "QPushButton#redButton { background-color: #ff453a; }\n"
               "QPushButton#redButton:hover { background-color: #e0382d; }\n"
               "QPushButton:disabled { background-color: #8e8e93; color: #d1d1d6; }\n"
               "QProgressBar { background-color: #2c2c2e; border-radius: 4px; "
               "height: 8px; }\n"
               "QProgressBar::chunk { background-color: #30d158; border-radius: 4px; }\n"
               "QTableWidget { background-color: #161618; color: #ffffff; "
               "gridline-color: #2c2c2e; border: 1px solid rgba(255, 255, 255, 0.08); "
               "border-radius: 8px; }\n"
               "QHeaderView::section { background-color: #1e1e24; color: #8e8e93; "
               "padding: 5px; border: none; border-bottom: 1px solid #2c2c2e; "
               "border-right: 1px solid #2c2c2e; }\n"
               "QTableWidget::item:selected { background-color: #0a84ff; }\n"
               // A disabled button loses its colour, not only its text's brightness.
               "QPushButton#blueButton:disabled, QPushButton#greenButton:disabled, "
               "QPushButton#redButton:disabled { background-color: #3a3a3c; color: #7c7c80; "
               "border: 1px dashed #636366; }\n"
               // The ring of the keyboard focus: the padding shrinks by the border's width
               // so that the button keeps its size.
               "QPushButton:focus { border: 2px solid #ffd60a; padding: 8px 13px; }\n"
               "QTableWidget:focus { border: 2px solid #ffd60a; }\n"
               "QScrollArea#pageScroll { background-color: #161618; border: none; }\n"
               "QWidget#page { background-color: #161618; }\n")
        .arg(FONT_STACK);
}

QString message_box_stylesheet() {
    // The box's buttons carry no object name, so none of the coloured button rules applies to
    // them. They get the blue here and a minimum width. Their focus ring repeats the window's
    // padding trade, so a focused button keeps its size.
    return QStringLiteral(
        "QMessageBox { background-color: #1e1e24; }"
        "QMessageBox QPushButton { background-color: #0a84ff; min-width: 80px; }"
        "QMessageBox QPushButton:focus { border: 2px solid #ffd60a; padding: 8px 13px; }");
}

}  // namespace korvane::native_gui
