// Follows the desktop's light or dark preference (the settings portal's
// org.freedesktop.appearance color-scheme) in the toolkit and so in the pages'
// prefers-color-scheme. Without a session bus or a portal the toolkit's own
// theme setting stays as it is.
#pragma once

namespace orvela::platform::gtk {

void follow_system_color_scheme();

}  // namespace orvela::platform::gtk
