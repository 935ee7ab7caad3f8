#include "gateway/aws_request.hpp"

#include <gtest/gtest.h>

namespace orvela::gateway {
namespace {

using nlohmann::json;

TEST(AwsRequestReader, ReadsObjectsAndArrays) {
    auto object = read_aws_request(json::parse(
        R"({"url":"https://a/","method":"post","headers":[["A","1"],["a","2"]],"body_b64":"eA==","extra":5})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->url, "https://a/");
    EXPECT_EQ(object->method, "post");
    ASSERT_EQ(object->headers.size(), 2u);
    EXPECT_EQ(object->headers[1], (std::pair<std::string, std::string>{"a", "2"}));
    EXPECT_EQ(object->body_b64, "eA==");

    auto array = read_aws_request(json::parse(R"(["https://a/","GET",[],null])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_FALSE(array->body_b64);
    auto no_body = read_aws_request(json::parse(R"({"url":"u","method":"GET","headers":[]})"));
    ASSERT_TRUE(no_body);
    EXPECT_FALSE(no_body->body_b64);
}

TEST(AwsRequestReader, ReportsTheFirstProblemWithTheReadersText) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct AwsRequest"},
        {R"(5)", "invalid type: integer `5`, expected struct AwsRequest"},
        {R"({"method":"GET","headers":[]})", "missing field `url`"},
        {R"({"url":"u","headers":[]})", "missing field `method`"},
        {R"({"url":"u","method":"GET"})", "missing field `headers`"},
        {R"({"URL":"u","method":"GET","headers":[]})", "missing field `url`"},
        {R"({"url":1,"method":"GET","headers":[]})", "invalid type: integer `1`, expected a string"},
        {R"({"url":"u","method":"GET","headers":{}})", "invalid type: map, expected a sequence"},
        {R"({"url":"u","method":"GET","headers":["a"]})", "invalid type: string \"a\", expected a tuple of size 2"},
        {R"({"url":"u","method":"GET","headers":[[]]})", "invalid length 0, expected a tuple of size 2"},
        {R"({"url":"u","method":"GET","headers":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"url":"u","method":"GET","headers":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
        {R"({"url":"u","method":"GET","headers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
        {R"({"url":"u","method":"GET","headers":[],"body_b64":true})", "invalid type: boolean `true`, expected a string"},
        {R"([])", "invalid length 0, expected struct AwsRequest with 4 elements"},
        {R"(["u","GET",[]])", "invalid length 3, expected struct AwsRequest with 4 elements"},
        {R"(["u","GET",[],null,1])", "invalid length 5, expected fewer elements in array"},
        {R"([1,"GET",[],null])", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto read = read_aws_request(json::parse(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
}

TEST(AwsRequestChecks, MethodsAreUpperCasedTokens) {
    EXPECT_EQ(normalize_method("get"), "GET");
    EXPECT_EQ(normalize_method("Patch"), "PATCH");
    EXPECT_EQ(normalize_method("M-SEARCH~1"), "M-SEARCH~1");
    for (const char* bad : {"", "GE T", "GET\r\n", "G(ET", "G\xC3\x89T", "GET/1"})
        EXPECT_FALSE(normalize_method(bad)) << bad;
}

TEST(AwsRequestChecks, HeadersThatCouldSplitOrForgeARequestAreRefused) {
    EXPECT_TRUE(is_sendable_header("Authorization", "Bearer x"));
    EXPECT_TRUE(is_sendable_header("X-Empty", ""));
    EXPECT_TRUE(is_sendable_header("X-Tab", "a\tb"));
    EXPECT_TRUE(is_sendable_header("X-Utf", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"));
    EXPECT_FALSE(is_sendable_header("X-A", "1\r\nX-Injected: 2"));
    EXPECT_FALSE(is_sendable_header("X-A", "1\n2"));
    EXPECT_FALSE(is_sendable_header("X-A", std::string("1\0" "2", 3)));
    EXPECT_FALSE(is_sendable_header("X-A", "\x7F"));
    EXPECT_FALSE(is_sendable_header("X A", "1"));
    EXPECT_FALSE(is_sendable_header("X:A", "1"));
    EXPECT_FALSE(is_sendable_header("", "1"));

    for (const char* name : {"Host", "CONTENT-LENGTH", "connection", "Origin", "referer", "Cookie",
                             "Accept-Encoding", "transfer-encoding"})
        EXPECT_TRUE(is_dropped_request_header(name)) << name;
    for (const char* name : {"cookie2", "x-origin", "authorization", "content-type"})
        EXPECT_FALSE(is_dropped_request_header(name)) << name;
}

}  // namespace
}  // namespace orvela::gateway
