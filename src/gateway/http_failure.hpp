// How the gateway classes a failed transfer of the HTTP client.
#pragma once

namespace orvela::gateway {

enum class FailureKind { connect, timeout, other };

// Connect failures are those where no connection to the host came about (name
// resolution, the proxy's name, the TCP connect); TLS failures are "other".
FailureKind classify_failure(int curl_code);

}  // namespace orvela::gateway
