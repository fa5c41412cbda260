#pragma once
// Desktop notifications through `notify-send`, started without a shell and waited for.
// Every failure is swallowed: a notification never changes what the caller does. Title and
// message are escaped for the notification service (escape::for_notification): plain
// text arrives unchanged.
//
// Thread safety: shares nothing; may run on several threads at once.

#include <string>

namespace korvane::notifications {

void send_notification(const std::string& title, const std::string& message, bool is_alert = false);

// The start-up notice of the background monitor (the notification alone; the window
// toolkit adds the pop-up).
void send_startup_notification();

}  // namespace korvane::notifications
