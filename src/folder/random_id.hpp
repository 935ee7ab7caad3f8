// Random version-4 UUIDs written as 32 lower-case hexadecimal digits, from the
// system random source.
#pragma once

#include <string>

namespace orvela::folder {

std::string random_uuid_hex();

}  // namespace orvela::folder
