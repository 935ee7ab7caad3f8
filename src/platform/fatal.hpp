// Fatal ends: the message on the standard error, then the process ends at once,
// without unwinding and without running any clean-up.
#pragma once

#include <string_view>

namespace orvela::platform {

[[noreturn]] void fatal(std::string_view message);

}  // namespace orvela::platform
