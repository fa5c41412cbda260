/*
 * Shows the start-up card and falls back to the desktop notification. StartupPopup builds a
 * borderless window painted in the frame colour, with 2-pixel margins around a card that holds two
 * labels. An event filter on the card and labels closes it on a left click, and a precise timer
 * closes it after POPUP_LIFETIME_MS. Each close emits `closed`. show_startup_popup waits for that
 * signal in a nested event loop. start_startup_popup instead builds the popup from the running
 * loop and lets it delete itself on close.
 */
#include "ui/popup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <thread>

#include "platform/notifications.h"
#include "ui/display.h"

namespace korvane::popup {

namespace {

const QColor FRAME_COLOUR("#45475a");
const QColor CARD_COLOUR("#1e1e2e");

// An invalid (default) colour leaves the text colour as the palette had it. Automatic fill is
// needed, or the Window colour set here would not be painted.
void paint_background(QWidget* widget, const QColor& background, const QColor& text = {}) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, background);
    if (text.isValid()) palette.setColor(QPalette::WindowText, text);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QLabel* make_label(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    paint_background(label, CARD_COLOUR, colour);
    return label;
}

// Only the application's thread may build widgets.
bool on_gui_thread() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace

// Example: on 1920×1080 the corner is (1920−350−30, 1080−95−50) = (1540, 935). On a 300×100 screen
// both sums go negative, so both clamp to 20.
QPoint popup_position(int screen_width, int screen_height) {
    return {std::max(20, screen_width - POPUP_WIDTH - 30),
            std::max(20, screen_height - POPUP_HEIGHT - 50)};
}

StartupPopup::StartupPopup()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QStringLiteral("Korvane"));
    setObjectName(QStringLiteral("startupPopup"));
    // The pop-up never decides whether the application ends.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFixedSize(POPUP_WIDTH, POPUP_HEIGHT);
    // Without a primary screen the window keeps the position Qt gives it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect geometry = screen->geometry();
        move(popup_position(geometry.width(), geometry.height()));
    }
    paint_background(this, FRAME_COLOUR);

    auto* frame_layout = new QVBoxLayout(this);
    // These margins leave a 2-pixel strip of the window's frame colour around the card. Clicks
    // there reach the window itself, which has no filter.
    frame_layout->setContentsMargins(2, 2, 2, 2);
    frame_layout->setSpacing(0);

    card_ = new QFrame(this);
    card_->setObjectName(QStringLiteral("popupCard"));
    card_->setFrameShape(QFrame::NoFrame);
    paint_background(card_, CARD_COLOUR);
    frame_layout->addWidget(card_);

    auto* card_layout = new QVBoxLayout(card_);
    card_layout->setContentsMargins(12, 10, 12, 10);
    card_layout->setSpacing(0);

    QFont title_font(QStringLiteral("Helvetica"));
    title_font.setPointSize(11);
    title_font.setBold(true);
    title_label_ = make_label(QStringLiteral("🛡️ Korvane est actif"), title_font,
                              QColor("#a6e3a1"), card_);
    card_layout->addWidget(title_label_, 0, Qt::AlignLeft);

    card_layout->addSpacing(3);
    QFont message_font(QStringLiteral("Helvetica"));
    message_font.setPointSize(9);
    message_font.setWeight(QFont::Normal);
    message_label_ = make_label(
        QStringLiteral("Protection active en temps réel.\nSurveillance des nouveaux fichiers "
                       "uniquement."),
        message_font, QColor("#cdd6f4"), card_);
    card_layout->addWidget(message_label_, 0, Qt::AlignLeft);
    card_layout->addStretch(1);

    for (QObject* clickable : {static_cast<QObject*>(card_), static_cast<QObject*>(title_label_),
                               static_cast<QObject*>(message_label_)})
        clickable->installEventFilter(this);

    // A coarse timer may fire up to 5 % early; the pop-up promises its full 4 seconds.
    QTimer::singleShot(POPUP_LIFETIME_MS, Qt::PreciseTimer, this, &QWidget::close);
}

// Returning true consumes the press, so the card or label under it never handles it too. Every
// other event goes on as usual.
bool StartupPopup::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        close();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void StartupPopup::closeEvent(QCloseEvent* event) {
    // The `closed` signal is what ends the nested loop in show_startup_popup.
    event->accept();
    emit closed();
}

// One announcement of the start: the pop-up where it can be shown, the notification
// where it cannot. Both at once would tell the user the same thing twice.
void show_startup_popup() {
    try {
        if (!display::display_available()) {
            notifications::send_startup_notification();
            return;
        }
        std::unique_ptr<QApplication> own_app;
        if (QCoreApplication::instance() == nullptr) {
            // These are static because QApplication keeps references to argc and argv for as long
            // as it lives.
            static int argc = 1;
            static char name[] = "korvane";
            static char* argv[] = {name, nullptr};
            own_app = std::make_unique<QApplication>(argc, argv);
        }
        // This is also false when the existing instance is only a QCoreApplication, since widgets
        // need a QApplication.
        if (!on_gui_thread()) {
            notifications::send_startup_notification();
            return;
        }
        // The popup is declared after own_app, so it is destroyed first. That way no widget
        // outlives a QApplication made here.
        StartupPopup popup;
        QEventLoop loop;
        QObject::connect(&popup, &StartupPopup::closed, &loop, &QEventLoop::quit);
        popup.show();
        // This blocks until `closed` quits the loop, by click or by the timer.
        loop.exec();
    } catch (...) {
    }
}

void start_startup_popup() {
    // notify-send is waited for: on a thread of its own it holds nobody up.
    const auto notify_elsewhere = [] {
        try {
            // A detached thread; if it cannot even be started, the announcement is dropped
            // silently.
            std::thread(&notifications::send_startup_notification).detach();
        } catch (...) {
        }
    };
    try {
        if (!on_gui_thread()) {
            notify_elsewhere();
            return;
        }
        // Built once the loop runs, so the 4 seconds count from when it can be seen.
        QTimer::singleShot(0, qApp, [notify_elsewhere] {
            try {
                // The popup lives on the heap with no owner. WA_DeleteOnClose frees it on close,
                // and its own timer is tied to it.
                auto* popup = new StartupPopup;
                popup->setAttribute(Qt::WA_DeleteOnClose);
                popup->show();
            } catch (...) {
                notify_elsewhere();
            }
        });
    } catch (...) {
        notify_elsewhere();
    }
}

}  // namespace korvane::popup
