#pragma once
// The dates that the window shows: the stored ISO 8601 times, in the user's locale.

#include <QLocale>
#include <QString>
#include <string>

namespace korvane::date_text {

// The locale the window's dates are written in: the user's, or French when the user has
// none (the "C" locale would give English month names in a French window).
QLocale dates_locale(const QLocale& system = QLocale::system());

// A stored local time ("2026-12-16T07:09:58.809054", up to six decimals, or none) as a
// short date and time of dates_locale(); the text itself, with its visible escapes, when
// it does not read as one.
QString display_date(const std::string& iso_text);

}  // namespace korvane::date_text
