#pragma once
// The start-up pop-up: a small borderless card in the lower right corner of the primary
// screen that says protection has started, closes itself after 4 seconds or at a left
// click on the card or its labels (the 2-pixel frame around the card does not react).
//
// Thread safety: widgets belong to the QApplication's thread; every function here that
// shows something runs there. `popup_position` is pure.

#include <QFrame>
#include <QPoint>
#include <QWidget>

class QLabel;

namespace korvane::popup {

inline constexpr int POPUP_WIDTH = 350;
inline constexpr int POPUP_HEIGHT = 95;
inline constexpr int POPUP_LIFETIME_MS = 4000;

// Top-left corner for a screen of the given size: 30 pixels from the right edge and 50
// from the bottom edge, but never closer than 20 to the left or top edge.
QPoint popup_position(int screen_width, int screen_height);

class StartupPopup : public QWidget {
    Q_OBJECT
public:
    StartupPopup();

    QFrame* card() const { return card_; }
    QLabel* title_label() const { return title_label_; }
    QLabel* message_label() const { return message_label_; }

signals:
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QFrame* card_ = nullptr;
    QLabel* title_label_ = nullptr;
    QLabel* message_label_ = nullptr;
};

// The start is announced once: by the pop-up where it can be shown, else by the start-up
// notification.

// The pop-up with an event loop of its own on the calling thread until it closes. Makes a
// QApplication when none exists. Without a display, or on a thread that is not the
// application's, it sends the notification instead and returns.
void show_startup_popup();

// For a caller whose event loop runs (or is about to run) on this thread: shows the pop-up
// from that loop, without waiting. Without the QApplication, the notification goes out
// instead, on a short-lived thread of its own.
void start_startup_popup();

}  // namespace korvane::popup
