#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/json_budget.hpp"

namespace quill::platform::json {
namespace {

struct Record {
    std::string name;
    std::int32_t count;
    std::optional<std::string> note;
};

Result<Record> read_record(const Value& v) {
    auto o = Object::of(v);
    if (!o) return std::unexpected(o.error());
    auto name = o->string("name");
    if (!name) return std::unexpected(name.error());
    auto count = o->i32("count");
    if (!count) return std::unexpected(count.error());
    auto note = o->optional_string("note");
    if (!note) return std::unexpected(note.error());
    return Record{*name, *count, *note};
}

TEST(StrictJson, ReadsRecordsAndIgnoresUnknownKeys) {
    auto r = read(R"({"name":"a","count":-2147483648,"extra":[1,{"x":null}],"note":null})", read_record);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "a");
    EXPECT_EQ(r->count, INT32_MIN);
    EXPECT_FALSE(r->note);
}

TEST(StrictJson, RejectsWithMessageNamingTheKey) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"duplicate key", R"({"name":"a","name":"b","count":1})", "Failed to read JSON: duplicate key \"name\""},
        {"missing key", R"({"name":"a"})", "Failed to read JSON: missing key \"count\""},
        {"wrong type", R"({"name":1,"count":1})", "Failed to read JSON: name: expected a string, found an integer"},
        {"fraction", R"({"name":"a","count":1.5})",
         "Failed to read JSON: count: expected an integer, found a fraction"},
        {"exponent", R"({"name":"a","count":1e2})",
         "Failed to read JSON: count: expected an integer, found a fraction"},
        {"above i32", R"({"name":"a","count":2147483648})",
         "Failed to read JSON: count: integer 2147483648 out of range"},
        {"not an object", R"([1])", "Failed to read JSON: document: expected an object, found an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.text, read_record);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
    }
}

TEST(StrictJson, RejectsSyntaxTrailingTextAndDeepNesting) {
    for (std::string text : {std::string(R"({"a":1} x)"), std::string("{"), std::string(""),
                             std::string(600, '[') + std::string(600, ']'), std::string("{\"a\":1,}")}) {
        auto r = parse(text);
        EXPECT_FALSE(r) << text.substr(0, 20);
    }
    EXPECT_TRUE(parse(std::string(500, '[') + std::string(500, ']')));
    // Duplicates are found in nested objects too, but the same key in sibling objects is fine.
    EXPECT_FALSE(parse(R"({"a":{"k":1,"k":2}})"));
    EXPECT_TRUE(parse(R"([{"k":1},{"k":2}])"));
}

TEST(StrictJson, OutlineAgreesWithTheFullParse) {
    // outline() must accept and reject exactly what parse() does, with the same message, and
    // count what the document would hold.
    std::string many = "{";
    for (int i = 0; i < 3000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    const std::vector<std::string> texts = {
        many + "}",
        many + ",\"k17\":0}",
        many + ",\"k2999\":0}",
        R"({"":1,"a":2,"":3})",
        R"({"a":1,"b":[1,2],"values":["x",{"y":[]},3]})",
        R"({"values":{"n":1},"other":[1]})",
        R"({"values":[],"inner":{"values":[1,2,3]}})",
        R"([1,[2,3],{"values":[1]}])",
        R"("just text")",
        "{}",
        R"({"a":1} x)",
        "{",
        "",
        "{\"a\":1,}",
        R"({"a":{"k":1,"k":2}})",
        R"({"values":[1],"values":[2]})",
        R"([{"k":1},{"k":2}])",
        "{\"bad\":\"\xC3\x28\"}",
        std::string(600, '[') + std::string(600, ']'),
        std::string(512, '[') + std::string(512, ']'),
        std::string(513, '[') + std::string(513, ']'),
    };
    struct Counter : Visitor {
        std::size_t events = 0;
        void open(bool) override { ++events; }
        void close() override { ++events; }
        void key(std::string_view) override { ++events; }
        void string(std::string_view) override { ++events; }
        void scalar() override { ++events; }
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        auto full = parse(text);
        auto shape = outline(text, "values");
        auto ordered = parse_ordered(text);
        Counter counter;
        auto walked = walk(text, counter);
        ASSERT_EQ(static_cast<bool>(full), static_cast<bool>(shape));
        ASSERT_EQ(static_cast<bool>(full), static_cast<bool>(ordered));
        ASSERT_EQ(static_cast<bool>(full), static_cast<bool>(walked));
        if (!full) {
            EXPECT_EQ(shape.error().message(), full.error().message());
            EXPECT_EQ(ordered.error().message(), full.error().message());
            EXPECT_EQ(walked.error().message(), full.error().message());
            continue;
        }
        EXPECT_EQ(parse(ordered->dump()).value(), *full);
        EXPECT_GT(counter.events, 0u);
        EXPECT_EQ(shape->object, full->is_object());
        EXPECT_EQ(shape->array, full->is_array());
        EXPECT_EQ(shape->size, full->is_structured() ? full->size() : 0);
        const bool has_values = full->is_object() && full->contains("values") && (*full)["values"].is_array();
        ASSERT_EQ(shape->member_array_size.has_value(), has_values);
        if (has_values) {
            EXPECT_EQ(*shape->member_array_size, (*full)["values"].size());
        }
    }
}

TEST(StrictJson, OrderedParseKeepsDocumentOrder) {
    auto ordered = parse_ordered(R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]})");
    EXPECT_EQ(parse_ordered(R"({"z":1,"a":2,"z":3})").error().message(), "duplicate key \"z\"");
}

// Many members holding objects made nlohmann's callback parser rescan the enclosing object at
// every nested end (100,000 members took minutes); many keys made ordered_json search them all
// on every insert. Both readers must stay linear.
TEST(StrictJson, ManyNestedMembersReadInLinearTime) {
    std::string text = "{";
    for (int i = 0; i < 100000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{\"model\":\"m\"}";
    text += "}";
    // 400,000 values and keys: more than a 4 MiB bound allows, so under a larger one.
    const ParseOptions options{.byte_bound = std::uint64_t{32} << 20};
    auto full = parse(text, options);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 100000u);
    auto ordered = parse_ordered(text, options);
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->size(), 100000u);
    EXPECT_EQ(ordered->begin().key(), "k0");
    EXPECT_EQ(parse(text.substr(0, text.size() - 1) + ",\"k99999\":1}", options).error().message(),
              "duplicate key \"k99999\"");
}

// `text` = "[" + copies of `unit` joined by commas + "]", as long as fits in `bytes`.
std::string filled_array(const std::string& unit, std::size_t bytes) {
    std::string text = "[";
    while (text.size() + unit.size() + 2 <= bytes) {
        if (text.size() > 1) text += ',';
        text += unit;
    }
    return text + "]";
}

// The cheapest values cost a hundred times their text once parsed: a document is held to one
// value per BYTES_PER_VALUE bytes of its bound, whatever shape fills it.
TEST(StrictJson, ValuesPastTheBudgetOfTheBoundAreTooLarge) {
    constexpr std::uint64_t bound = 64 << 10;
    constexpr std::uint64_t budget = bound / BYTES_PER_VALUE;
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    for (const std::string unit : {"{}", "[]", "\"a\"", "1", "{\"k\":{}}", deep.c_str()}) {
        SCOPED_TRACE(unit.substr(0, 10));
        const std::string text = filled_array(unit, bound);
        const std::string want = fmt::format("more than {} values", budget);
        auto full = parse(text, {.byte_bound = bound});
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().message(), want);
        EXPECT_TRUE(full.error().is(ErrorKind::TooLarge));
        auto ordered = parse_ordered(text, {.byte_bound = bound});
        ASSERT_FALSE(ordered);
        EXPECT_EQ(ordered.error().message(), want);
        // read() keeps the kind under its own message.
        auto typed = read(text, {.byte_bound = bound}, [](const Value&) -> Result<int> { return 1; });
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error().message(), "Failed to read JSON: " + want);
        EXPECT_TRUE(typed.error().is(ErrorKind::TooLarge));
        // The same text within a larger bound is an ordinary document.
        EXPECT_TRUE(parse(text, {.byte_bound = bound * 64}));
    }
    // Exactly the budget (the array and its elements) is allowed; one more value is not.
    std::string ones = "[1";
    for (std::uint64_t i = 2; i < budget; ++i) ones += ",1";
    EXPECT_TRUE(parse(ones + "]", {.byte_bound = bound}));
    EXPECT_FALSE(parse(ones + ",1]", {.byte_bound = bound}));
    // Without options the bound is the largest any document is read under.
    EXPECT_EQ(parse(filled_array("[]", MAX_DOCUMENT_BOUND)).error().message(),
              fmt::format("more than {} values", MAX_DOCUMENT_BOUND / BYTES_PER_VALUE));
}

TEST(StrictJson, NestingBoundIsAnOption) {
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(parse(nested(32), {.max_depth = 32}));
    EXPECT_EQ(parse(nested(33), {.max_depth = 32}).error().message(), "nesting deeper than 32 levels");
    EXPECT_EQ(parse(nested(513)).error().message(), "nesting deeper than 512 levels");
}

// A file of secrets must not see its tokens in an error: the library's excerpt of the text it
// stopped at is dropped, the place and the reason stay.
TEST(StrictJson, ErrorsOfFilesWithSecretsQuoteNoText) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"cut off inside a token", "{\"token\":\"SECRET-ACCES",
         "parse error at line 1, column 23: syntax error while parsing value - invalid string: missing closing quote"},
        {"control character in a token", "{\n\"token\":\"SECRET\x01-ACCESS\"}",
         "parse error at line 2, column 16: syntax error while parsing value - invalid string: control character "
         "U+0001 (SOH) must be escaped to \\u0001"},
        {"bad escape in a token", "{\"token\":\"SECRET\\q-ACCESS\"}",
         "parse error at line 1, column 18: syntax error while parsing value - invalid string: forbidden character "
         "after backslash"},
        {"bad literal", "{\"token\":SECRETACCESS}",
         "parse error at line 1, column 10: syntax error while parsing value - invalid literal"},
        {"number too large", "{\"n\":1e99999}", "number overflow parsing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto quoted = parse(c.text);
        ASSERT_FALSE(quoted);
        auto bare = parse(c.text, {.quote_text = false});
        ASSERT_FALSE(bare);
        EXPECT_EQ(bare.error().message().find("SECRET"), std::string::npos) << bare.error().message();
        EXPECT_EQ(bare.error().message().find("e99999"), std::string::npos) << bare.error().message();
        EXPECT_EQ(bare.error().message(), c.want);
        // Files without secrets keep the library's whole detail.
        EXPECT_NE(quoted.error().message(), bare.error().message());
        EXPECT_TRUE(quoted.error().message().starts_with(bare.error().message().substr(0, 20)));
    }
}

TEST(StrictJson, PrettyFormIsTwoSpaceIndented) {
    Ordered v = Ordered::object();
    v["b"] = 1;
    v["a"] = Ordered::array();
    v["c"] = nullptr;
    EXPECT_EQ(pretty(v), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": null\n}");
    EXPECT_EQ(compact(v), R"({"b":1,"a":[],"c":null})");
}

// A report printed on a terminal must not carry any control character raw, whatever the text
// held; reading the report back gives the original text.
TEST(StrictJson, ReportsEscapeEveryControlCharacter) {
    std::string text;
    for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
    text += "\x7f";
    for (int c = 0x80; c <= 0x9F; ++c) text += {'\xc2', static_cast<char>(c)};
    text += "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9";
    text += "\xc2\xa0\xe2\x80\xa9 服务器 \xf0\x9f\x98\x80";  // not controls: kept as they are
    Ordered report = Ordered::object();
    report["description"] = text;
    report["list"] = Ordered::array({text});

    const std::string printed = pretty(report);
    std::size_t raw_line_breaks = 0;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        const auto c = static_cast<unsigned char>(printed[i]);
        if (c == '\n') {
            ++raw_line_breaks;
            continue;
        }
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << "raw byte " << int(c) << " at " << i;
        if (c == 0xC2) {
            EXPECT_GT(static_cast<unsigned char>(printed[i + 1]), 0x9F) << "raw C1 at " << i;
        }
    }
    EXPECT_EQ(raw_line_breaks, 5u);  // the layout's own
    EXPECT_NE(printed.find("\\u001b"), std::string::npos);
    EXPECT_NE(printed.find("\\u009b"), std::string::npos);
    EXPECT_NE(printed.find("\\u202e"), std::string::npos);
    EXPECT_EQ(printed.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_NE(printed.find("\xc2\xa0\xe2\x80\xa9 服务器 \xf0\x9f\x98\x80"), std::string::npos);

    auto back = parse(printed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)["description"].get<std::string>(), text);
    EXPECT_EQ((*back)["list"][0].get<std::string>(), text);
}

}  // namespace
}  // namespace quill::platform::json
