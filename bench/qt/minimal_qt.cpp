// The smallest Qt 6 Widgets program that does what the desktop part does at rest: one
// empty window and one tray icon, then the event loop.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(800, 600);
    window.show();
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::green);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.show();
    return QApplication::exec();
}
