#pragma once

#include <string>

namespace orvela::app {

// A fresh invoke key: 16 bytes from the system random source, as 20 Z85
// characters. A failing random source ends the program.
std::string make_invoke_key();

}  // namespace orvela::app
