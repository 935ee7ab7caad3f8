// Texts of system errors, always in English whatever the user's locale (GTK sets
// the locale, which would otherwise translate strerror).
#pragma once

#include <string>

namespace orvela::core {

// strerror's text of errnum in the "C" locale, e.g. "No such file or directory".
std::string system_error_text(int errnum);

}  // namespace orvela::core
