// The HTTP client settings of the test builds (the harness and the test app):
// ORVELA_TEST_CONNECT_TO holds comma-separated libcurl CONNECT_TO entries; every
// connection that they do not name (all of them when it is unset) goes to
// 127.0.0.1:9, so nothing leaves the machine. ORVELA_TEST_CA_FILE names a CA
// file trusted in place of the system's. The normal program never calls this.
#pragma once

#include "core/http_client.hpp"

namespace orvela::core {

inline constexpr const char* TEST_CONNECT_TO_DEFAULT = "::127.0.0.1:9";

HttpClientConfig http_config_from_test_env();

}  // namespace orvela::core
