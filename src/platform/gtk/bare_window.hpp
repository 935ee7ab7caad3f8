// A bare WebKitGTK window that loads one page from memory and ends the process
// when the load has finished: the baseline of the start-up benchmark.
#pragma once

#include <string>

namespace orvela::platform::gtk {

[[noreturn]] void run_bare_window(const std::string& html, int width, int height);

}  // namespace orvela::platform::gtk
