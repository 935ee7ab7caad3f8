/*
 * Checks how a comma-separated environment variable becomes a list of connection overrides: empty
 * pieces are dropped and a catch-all entry to a loopback port is put last, even when the variable
 * is unset. The variable belongs to the whole process, so the test removes it when done.
 */
#include "core/http_test_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvela::core {
namespace {

TEST(HttpConfigFromTestEnv, EveryUnnamedConnectionStaysOnLoopback) {
    struct Case {
        const char* value;  // nullptr: unset
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {nullptr, {"::127.0.0.1:9"}},
        {"", {"::127.0.0.1:9"}},
        {",,", {"::127.0.0.1:9"}},
        {"api.orvela.pl:443:127.0.0.1:5000", {"api.orvela.pl:443:127.0.0.1:5000", "::127.0.0.1:9"}},
        {"a:443:127.0.0.1:1,,b:443:127.0.0.1:2,", {"a:443:127.0.0.1:1", "b:443:127.0.0.1:2", "::127.0.0.1:9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("ORVELA_TEST_CONNECT_TO", c.value, 1);
        else
            ::unsetenv("ORVELA_TEST_CONNECT_TO");
        // The whole list is compared, so order counts: the named entries must stay ahead of the
        // catch-all.
        EXPECT_EQ(http_config_from_test_env().connect_to, c.entries);
    }
    ::unsetenv("ORVELA_TEST_CONNECT_TO");
}

}  // namespace
}  // namespace orvela::core
