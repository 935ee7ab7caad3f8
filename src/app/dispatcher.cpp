#include "app/dispatcher.hpp"

namespace orvela::app {

bool dispatch_command(core::App&, platform::Invocation&) { return false; }

}  // namespace orvela::app
