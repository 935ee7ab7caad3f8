/*
 * Maps a libcurl result code to a failure kind; codes not listed, CURLE_OK among them, become
 * "other", so it is meant for failed transfers.
 */
#include "gateway/http_failure.hpp"

#include <curl/curl.h>

namespace orvela::gateway {

FailureKind classify_failure(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return FailureKind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::timeout;
        default:
            return FailureKind::other;
    }
}

}  // namespace orvela::gateway
