#pragma once
// The window's one dark style sheet, and the look of its message boxes.
//
// Buttons are chosen by object name (`blueButton`, `greenButton`, `redButton`); a rule of
// an object name outweighs a plain `QPushButton:disabled`, so each coloured button has a
// disabled rule of its own that takes its colour away, and the keyboard focus gets a
// ring that stands out on every button colour.

#include <QString>

namespace korvane::native_gui {

QString window_stylesheet();

// The window's style sheet reaches its message boxes too, and its white label text would
// stand on the box's light default background: the boxes get the card colour.
QString message_box_stylesheet();

}  // namespace korvane::native_gui
