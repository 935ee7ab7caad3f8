#include "core/http_test_config.hpp"

#include <cstdlib>
#include <string_view>

namespace orvela::core {

HttpClientConfig http_config_from_test_env() {
    HttpClientConfig config;
    const char* connect_to = std::getenv("ORVELA_TEST_CONNECT_TO");
    std::string_view entries = connect_to ? connect_to : "";
    while (!entries.empty()) {
        auto comma = entries.find(',');
        std::string_view entry = entries.substr(0, comma);
        if (!entry.empty()) config.connect_to.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        entries.remove_prefix(comma + 1);
    }
    // libcurl takes the first entry that matches: the catch-all comes last, so a
    // host or port that the entries do not name still stays on this machine.
    config.connect_to.emplace_back(TEST_CONNECT_TO_DEFAULT);
    if (const char* ca = std::getenv("ORVELA_TEST_CA_FILE"); ca && *ca) config.ca_file = ca;
    return config;
}

}  // namespace orvela::core
