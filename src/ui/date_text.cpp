/*
 * Turns stored ISO 8601 times into short local dates for the window. Decimals that Qt cannot read
 * are cut off, and text that does not read as a date falls back to its escaped self.
 */
#include "ui/date_text.h"

#include <QDateTime>

#include "utils/escape.h"

namespace korvane::date_text {

QLocale dates_locale(const QLocale& system) {
    if (system.language() == QLocale::C) return QLocale(QLocale::French, QLocale::France);
    return system;
}

QString display_date(const std::string& iso_text) {
    const QString text = QString::fromStdString(iso_text);
    // Qt reads the decimals only up to milliseconds.
    QString trimmed = text;
    // For example, "2026-12-16T07:09:58.809054" has its dot at 19 and keeps 23 characters, ending
    // in ".809".
    if (const qsizetype dot = text.indexOf('.'); dot > 0 && text.size() > dot + 4)
        trimmed = text.left(dot + 4);
    QDateTime when = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    // Retried as plain ISO on the untrimmed text, for times the millisecond form refuses.
    if (!when.isValid()) when = QDateTime::fromString(text, Qt::ISODate);
    if (!when.isValid()) return QString::fromStdString(escape::for_display(iso_text));
    return dates_locale().toString(when, QLocale::ShortFormat);
}

}  // namespace korvane::date_text
