#pragma once
// Whether the desktop has a panel that shows tray icons, and when one appears.
//
// Two protocols serve tray icons on a Linux desktop: the StatusNotifierItem protocol on
// the session bus (GNOME with the AppIndicator extension, KDE Plasma, most current
// panels), whose watcher `org.kde.StatusNotifierWatcher` says through its property
// `IsStatusNotifierHostRegistered` whether a panel shows the items it is given; and the
// XEmbed tray of older panels, which owns the X selection _NET_SYSTEM_TRAY_S{screen}.
//
// Qt answers "is there a tray" for the bus once per process and keeps its first answer,
// so a monitor started before the panel would never see a late one through Qt, and a
// QSystemTrayIcon made before the panel stays on the X tray for good. The watch looks for
// itself, from the bus's own signals (the watcher's name changing owner, its
// StatusNotifierHostRegistered) and from the X tray manager's announcement on the root
// window, so that the icon is made only once a host is there.
//
// Thread safety: lives on the thread that made it (the main thread, which owns the
// QApplication); its signal comes on that thread's event loop.

#include <QObject>
#include <memory>

namespace korvane::tray_host {

class TrayHostWatch : public QObject {
    Q_OBJECT

public:
    // Starts looking at once. The X side is asked at once; the bus answers on the event
    // loop, so a host already on the bus comes as `appeared` soon after.
    explicit TrayHostWatch(QObject* parent = nullptr);
    ~TrayHostWatch() override;

    // A host of either protocol is known to be there.
    bool present() const;

signals:
    // Emitted the first time a host is seen.
    void appeared();

private slots:
    void on_host_registered();

private:
    struct XTray;
    void ask_status_notifier_watcher();
    void mark_present();

    bool present_ = false;
    std::unique_ptr<XTray> x_tray_;
};

}  // namespace korvane::tray_host
