/*
 * Pins how command arguments are decoded from a call's payload and what error text comes back when
 * they don't fit. The tables run one JSON text per row through the reader under test and compare
 * either the value or the error. A payload is JSON or raw bytes, and the readers of named values
 * refuse the raw form. Error texts name the argument and the command, except for a malformed
 * channel reference. Rows share no state: each builds its own payload, and the channel table also
 * a new page.
 */
#include "core/args.hpp"

#include <gtest/gtest.h>

namespace orvela::core {
namespace {

using nlohmann::json;

// Malformed JSON throws in json::parse, so a typo in a row ends the test there instead of reaching
// the reader.
platform::Payload args(std::string_view text) { return json::parse(text); }
// The header resembles the argument asked for in the test below, which shows that headers of a raw
// body are not taken as arguments.
platform::Payload bytes_payload() { return platform::RawBody{{1, 2, 3}, {{"x-orvela-root", "r"}}}; }

// The type held by expected selects the check: a number means the call must succeed, a string is
// the complete error text.
struct U32Case {
    std::string_view args;
    std::variant<std::uint32_t, std::string> expected;
};

// The error wording depends on how the JSON library stores the number. 4294967296 is 2^32 and
// still fits its 64-bit integer, so it is an invalid value; 18446744073709551616 is 2^64, becomes
// a double, and is reported as an invalid type. 5.0 is also a double and is refused although it
// has no fraction. Keys match exactly, including case and blanks, and an array payload counts as a
// missing key.
TEST(ArgU32, DecodesOnlyWholeNumbersInRange) {
    const std::vector<U32Case> cases = {
        {R"({"streamId":0})", 0u},
        {R"({"streamId":4294967295})", 4294967295u},
        {R"({"streamId":7,"streamid":8,"other":"x"})", 7u},
        {R"({"streamId":-1})",
         "invalid args `streamId` for command `aws_cancel`: invalid value: integer `-1`, expected u32"},
        {R"({"streamId":4294967296})",
         "invalid args `streamId` for command `aws_cancel`: invalid value: integer `4294967296`, expected u32"},
        {R"({"streamId":18446744073709551616})",
         "invalid args `streamId` for command `aws_cancel`: invalid type: floating point `1.8446744073709552e+19`, "
         "expected u32"},
        {R"({"streamId":1.5})",
         "invalid args `streamId` for command `aws_cancel`: invalid type: floating point `1.5`, expected u32"},
        {R"({"streamId":5.0})",
         "invalid args `streamId` for command `aws_cancel`: invalid type: floating point `5.0`, expected u32"},
        {R"({"streamId":"5"})",
         "invalid args `streamId` for command `aws_cancel`: invalid type: string \"5\", expected u32"},
        {R"({"streamId":null})",
         "invalid args `streamId` for command `aws_cancel`: invalid type: null, expected u32"},
        {R"({"streamId":true})",
         "invalid args `streamId` for command `aws_cancel`: invalid type: boolean `true`, expected u32"},
        {R"({"streamId":[1]})",
         "invalid args `streamId` for command `aws_cancel`: invalid type: sequence, expected u32"},
        {R"({"streamId":{}})", "invalid args `streamId` for command `aws_cancel`: invalid type: map, expected u32"},
        {R"({})",
         "invalid args `streamId` for command `aws_cancel`: command aws_cancel missing required key streamId"},
        {R"({"streamid":1,"streamId ":2,"StreamId":3})",
         "invalid args `streamId` for command `aws_cancel`: command aws_cancel missing required key streamId"},
        {R"([1])",
         "invalid args `streamId` for command `aws_cancel`: command aws_cancel missing required key streamId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto got = arg_u32(args(c.args), "aws_cancel", "streamId");
        if (std::holds_alternative<std::uint32_t>(c.expected)) {
            // ASSERT leaves the whole test at this row, because reading the value of a failed
            // result in the next line would not be valid.
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, std::get<std::uint32_t>(c.expected));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
        }
    }
}

// An empty string is a value here, not a missing argument, and quotes and Polish letters come
// through unescaped. The key is case-sensitive, so URL does not supply url.
TEST(ArgString, RefusesOtherTypesWithTheReadersDescription) {
    struct Case {
        std::string_view args;
        std::optional<std::string> value;  // nullopt: an error is expected
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"url":"https://orvela.pl"})", "https://orvela.pl", ""},
        {R"({"url":""})", "", ""},
        {R"({"url":"zażółć \"gęślą\""})", "zażółć \"gęślą\"", ""},
        {R"({"url":5})", std::nullopt,
         "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
        {R"({"url":-5})", std::nullopt,
         "invalid args `url` for command `open_external`: invalid type: integer `-5`, expected a string"},
        {R"({"url":null})", std::nullopt,
         "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
        {R"({"url":false})", std::nullopt,
         "invalid args `url` for command `open_external`: invalid type: boolean `false`, expected a string"},
        {R"({"URL":"x"})", std::nullopt,
         "invalid args `url` for command `open_external`: command open_external missing required key url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto got = arg_string(args(c.args), "open_external", "url");
        // Testing the optional, not its text, keeps the empty url row on the success side.
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// Two layers are in play: the outer result tells whether decoding worked, the inner optional
// whether there was a token. A missing key and null succeed with an empty optional, while a value
// of another type is still an error, so a caller can tell "no token" from a bad call.
TEST(ArgOptionalString, MissingAndNullMeanNoValue) {
    EXPECT_EQ(arg_optional_string(args(R"({})"), "session_update", "token").value(), std::nullopt);
    EXPECT_EQ(arg_optional_string(args(R"({"token":null})"), "session_update", "token").value(), std::nullopt);
    EXPECT_EQ(arg_optional_string(args(R"({"token":"a.b"})"), "session_update", "token").value(), "a.b");
    auto wrong = arg_optional_string(args(R"({"token":{"a":1}})"), "session_update", "token");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "invalid args `token` for command `session_update`: invalid type: map, expected a string");
}

TEST(ArgBool, AcceptsOnlyJsonBooleans) {
    // Comparing the result itself with true or false also fails when it holds an error, so no
    // separate success check is needed.
    EXPECT_EQ(arg_bool(args(R"({"recursive":true})"), "folder_remove", "recursive"), true);
    EXPECT_EQ(arg_bool(args(R"({"recursive":false})"), "folder_remove", "recursive"), false);
    // Values that JavaScript would treat as true or false are not converted: 1, the text "true"
    // and null are refused. The start and the end of the message are checked and the described
    // value between them is left open.
    for (std::string_view text : {R"({"recursive":1})", R"({"recursive":"true"})", R"({"recursive":null})"}) {
        SCOPED_TRACE(text);
        auto got = arg_bool(args(text), "folder_remove", "recursive");
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().starts_with(
            "invalid args `recursive` for command `folder_remove`: invalid type: "));
        EXPECT_TRUE(got.error().ends_with(", expected a boolean"));
    }
}

// The same text is expected from five readers, the optional one included: a raw body is an error
// there, not an absent value.
TEST(Args, BytesPayloadIsRefusedForEveryKind) {
    const std::string expected =
        "invalid args `root` for command `folder_list`: command folder_list expected a value for key root "
        "but the IPC call used a bytes payload";
    EXPECT_EQ(arg_string(bytes_payload(), "folder_list", "root").error(), expected);
    EXPECT_EQ(arg_optional_string(bytes_payload(), "folder_list", "root").error(), expected);
    EXPECT_EQ(arg_u32(bytes_payload(), "folder_list", "root").error(), expected);
    EXPECT_EQ(arg_bool(bytes_payload(), "folder_list", "root").error(), expected);
    EXPECT_EQ(arg_json(bytes_payload(), "folder_list", "root").error(), expected);
}

TEST(ArgJson, GivesTheRawMember) {
    auto payload = args(R"({"req":{"url":"u","method":"GET","headers":[]},"streamId":1})");
    // The payload is a named local that outlives the result, since the member is read through a
    // second dereference after the call returns.
    auto got = arg_json(payload, "aws_fetch", "req");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->at("method"), "GET");
    EXPECT_EQ(arg_json(args("{}"), "aws_fetch", "req").error(),
              "invalid args `req` for command `aws_fetch`: command aws_fetch missing required key req");
}

// Stands in for the window's page and notes which channel ids the decoder asked it to open, so a
// test can check both that a good reference opened one channel and that a bad one opened none.
class RecordingPage final : public platform::Page {
public:
    std::shared_ptr<platform::Channel> open_channel(std::uint64_t id) override {
        opened.push_back(id);
        return std::make_shared<NullChannel>();
    }
    [[nodiscard]] std::string window_label() const override { return "main"; }
    std::vector<std::uint64_t> opened;

private:
    // Accepts and drops what is sent; the tests need a channel that is not null, not its messages.
    struct NullChannel final : platform::Channel {
        std::expected<void, std::string> send(std::string) override { return {}; }
    };
};

// Two error forms meet here. A string that is not a valid reference gets the channel message
// alone, while a missing key or a value that is not a string gets the usual prefix with argument
// and command. The id is 64 bits wide, as 4294967296 passes; a sign, a trailing blank, a
// lower-case marker or a number of 23 digits does not.
TEST(ArgChannel, DecodesTheReferenceAndReportsOtherFormsWithoutThePrefix) {
    struct Case {
        std::string_view args;
        std::optional<std::uint64_t> id;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"onEvent":"__CHANNEL__:0"})", 0, ""},
        {R"({"onEvent":"__CHANNEL__:4294967296"})", 4294967296u, ""},
        {R"({"onEvent":"__CHANNEL__:"})", std::nullopt,
         "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
        {R"({"onEvent":"__CHANNEL__:-1"})", std::nullopt,
         "invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format"},
        {R"({"onEvent":"__CHANNEL__:+1"})", std::nullopt,
         "invalid channel value `__CHANNEL__:+1`, expected a string in the `__CHANNEL__:ID` format"},
        {R"({"onEvent":"__CHANNEL__:1 "})", std::nullopt,
         "invalid channel value `__CHANNEL__:1 `, expected a string in the `__CHANNEL__:ID` format"},
        {R"({"onEvent":"__channel__:1"})", std::nullopt,
         "invalid channel value `__channel__:1`, expected a string in the `__CHANNEL__:ID` format"},
        {R"({"onEvent":"__CHANNEL__:99999999999999999999999"})", std::nullopt,
         "invalid channel value `__CHANNEL__:99999999999999999999999`, expected a string in the `__CHANNEL__:ID` "
         "format"},
        {R"({"onEvent":7})", std::nullopt,
         "invalid args `onEvent` for command `aws_fetch`: invalid type: integer `7`, expected a string"},
        {R"({})", std::nullopt,
         "invalid args `onEvent` for command `aws_fetch`: command aws_fetch missing required key onEvent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A new page for each row keeps ids opened by earlier rows out of the comparison.
        RecordingPage page;
        auto got = arg_channel(args(c.args), "aws_fetch", "onEvent", page);
        if (c.id) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_NE(*got, nullptr);
            // Comparing the whole list also catches a channel opened twice, not just a wrong id.
            EXPECT_EQ(page.opened, std::vector<std::uint64_t>{*c.id});
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
            // A refused reference must be turned down before the page is touched, or a channel
            // without a user would stay behind.
            EXPECT_TRUE(page.opened.empty());
        }
    }
}

TEST(Args, InvalidStringsNeverBreakTheDescription) {
    // A string member with bytes that are not UTF-8 is still described.
    json value = std::string("\xff\xfe", 2);
    // The value is built directly because the JSON parser would refuse these bytes. Each of the
    // two becomes one U+FFFD, written EF BF BD in UTF-8; the library's default dump would throw
    // instead.
    EXPECT_EQ(invalid_type(value, "u32"), "invalid type: string \"\xEF\xBF\xBD\xEF\xBF\xBD\", expected u32");
}

}  // namespace
}  // namespace orvela::core
