/*
 * Turns an errno value into text through a locale object made once, or into its number without
 * one.
 */
#include "core/system_error.hpp"

#include <locale.h>
#include <string.h>

namespace orvela::core {

std::string system_error_text(int errnum) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale) return strerror_l(errnum, c_locale);
    return "error " + std::to_string(errnum);
}

}  // namespace orvela::core
