/*
 * Feeds raw header lines into a ResponseHead and checks what it then reports: the status, the
 * fields grouped by lowercased name, and the content type. A status line opens a head, field lines
 * fill it, an empty line completes it, and a later status line starts over. Lines work with or
 * without CRLF. A field that fails the filters is dropped while add_line still returns true, so
 * the tests look at the resulting head and not just at the return value.
 */
#include "gateway/response_head.hpp"

#include <gtest/gtest.h>

namespace orvela::gateway {
namespace {

// EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
ResponseHead read(std::initializer_list<std::string_view> lines) {
    ResponseHead head;
    for (auto line : lines) EXPECT_TRUE(head.add_line(line)) << line;
    return head;
}

TEST(ResponseHead, GroupsByNameInFirstSeenOrderAndFiltersValues) {
    // X-Utf and X-Ctl are dropped for a byte in the value, the last two fields for their names;
    // X-Empty stays, with an empty value. The literal is split after \x01 because b is a hex digit
    // and would become part of the escape.
    auto head = read({"HTTP/1.1 200 Whatever\r\n", "X-B: 1\r\n", "Content-Type: text/plain\r\n", "x-a:  2 \r\n",
                      "X-b: 3\r\n", "X-Utf: za\xC5\xBC\r\n", "X-Ctl: a\x01" "b\r\n", "X-Empty:\r\n",
                      "Set-Cookie: a=1\r\n", "X-\xC3\xA9: 4\r\n", "Bad Name: 5\r\n", "\r\n"});
    EXPECT_TRUE(head.complete);
    EXPECT_EQ(head.status, 200);
    const std::vector<HeaderPair> expected{{"x-b", "1"},      {"x-b", "3"},        {"content-type", "text/plain"},
                                           {"x-a", "2"},      {"x-empty", ""},     {"set-cookie", "a=1"}};
    EXPECT_EQ(head.page_headers(), expected);
    EXPECT_EQ(head.content_type(), "text/plain");
}

TEST(ResponseHead, InterimAnswersAndRedirectsStartANewHead) {
    // The 404 line discards the status and X-Early of the 100 head. It carries no reason phrase
    // and still parses, and the tab inside the value is kept.
    auto head = read({"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/2 404\r\n",
                      "content-type: a\tb\r\n", "\r\n"});
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.page_headers(), (std::vector<HeaderPair>{{"content-type", "a\tb"}}));
    EXPECT_EQ(head.content_type(), "a\tb");
}

TEST(ResponseHead, ContentTypeIsTheFirstValueOnlyWhenPrintable) {
    // An unprintable first value gives nullopt; the valid second one is not used as a fallback.
    EXPECT_EQ(read({"HTTP/1.1 200 OK", "Content-Type: text/\xC3\xA9", "Content-Type: text/plain", ""}).content_type(),
              std::nullopt);
    EXPECT_EQ(read({"HTTP/1.1 200 OK", "Content-Type:", ""}).content_type(), "");
    EXPECT_EQ(read({"HTTP/1.1 200 OK", ""}).content_type(), std::nullopt);
}

TEST(ResponseHead, StatusTextIsTheStandardReasonPhrase) {
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(reason_phrase(299), "");
    EXPECT_EQ(reason_phrase(999), "");
}

// A backend may send a head of many thousand fields: grouping keeps each name's
// fields together, in first-seen order of the names and arrival order within.
TEST(ResponseHead, GroupsAHeadOfManyDistinctAndRepeatedNames) {
    ResponseHead head;
    ASSERT_TRUE(head.add_line("HTTP/1.1 200 OK"));
    constexpr int FIELDS = 20000;
    for (int i = 0; i < FIELDS; ++i) {
        // The first five names are x-0, X-Odd, x-2, x-three and x-4.
        const std::string name = i % 2 == 0 ? "x-" + std::to_string(i) : (i % 4 == 1 ? "X-Odd" : "x-three");
        ASSERT_TRUE(head.add_line(name + ": " + std::to_string(i)));
    }
    std::vector<HeaderPair> expected;
    expected.emplace_back("x-0", "0");
    // X-Odd is first seen at i = 1, so its 5000 values come before x-2, although most of them
    // arrived later.
    for (int i = 1; i < FIELDS; i += 4) expected.emplace_back("x-odd", std::to_string(i));
    expected.emplace_back("x-2", "2");
    for (int i = 3; i < FIELDS; i += 4) expected.emplace_back("x-three", std::to_string(i));
    for (int i = 4; i < FIELDS; i += 2) expected.emplace_back("x-" + std::to_string(i), std::to_string(i));
    EXPECT_EQ(head.page_headers(), expected);
}

}  // namespace
}  // namespace orvela::gateway
