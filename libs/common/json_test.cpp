#include "common/json.hpp"

#include <gtest/gtest.h>

namespace common::json {
namespace {

std::string fault(std::string_view text) {
  try {
    parse(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "ok";
}

TEST(JsonReader, SyntaxFaultsCarryTheReadersTextAndPosition) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"{\n  \"a\": [1,\n  2,\n  }", "expected value at line 4 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.want) << c.text;
}

TEST(JsonReader, ValuesAndPositions) {
  Value v = parse(" {\"a\": [1, -2, 2.5, 18446744073709551616], \"b\": \"\\u00e9\\ud83d\\ude00\", \"c\": null}\n");
  ASSERT_TRUE(v.is_object());
  const Value* a = v.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->items[0].type, Value::Type::Unsigned);
  EXPECT_EQ(a->items[1].signed_, -2);
  EXPECT_EQ(a->items[2].floating, 2.5);
  EXPECT_EQ(a->items[3].type, Value::Type::Float);  // beyond 64 bits
  EXPECT_EQ(v.find("b")->string, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(v.find("c")->is_null());
  EXPECT_EQ(v.members[0].key_end, (Position{1, 5}));
  EXPECT_EQ(v.end, (Position{1, 80}));
}

// Whole numbers keep their type when written and read again: a negative text
// that is zero reads as the unsigned 0 that the writer gives back.
TEST(JsonReader, NumbersKeepTheirTypeThroughTheWriter) {
  struct Case {
    std::string_view text;
    Value::Type type;
  } cases[] = {
      {"0", Value::Type::Unsigned},
      {"-0", Value::Type::Unsigned},
      {"-1", Value::Type::Signed},
      {"-9223372036854775808", Value::Type::Signed},
      {"18446744073709551615", Value::Type::Unsigned},
      {"-9223372036854775809", Value::Type::Float},
      {"-0.0", Value::Type::Float},
      {"-0e0", Value::Type::Float},
  };
  for (const auto& c : cases) {
    Value v = parse(c.text);
    EXPECT_EQ(v.type, c.type) << c.text;
    Value back = parse(compact(v.to_json()));
    EXPECT_EQ(back.type, v.type) << c.text;
    EXPECT_EQ(back.to_json(), v.to_json()) << c.text;
  }
  EXPECT_EQ(parse("-0").unsigned_, 0u);
  EXPECT_EQ(compact(parse("[-0]").to_json()), "[0]");
}

TEST(JsonReader, DepthLimitIs127) {
  std::string ok(127, '['), deep(128, '[');
  ok += std::string(127, ']');
  deep += std::string(128, ']');
  EXPECT_EQ(fault(ok), "ok");
  EXPECT_EQ(fault(deep), "recursion limit exceeded at line 1 column 128");
}

// Outside JSON keeps the generic reader's leniency but not its unbounded
// nesting: 200,000 levels (a hostile service's reply) would otherwise make
// a tree whose copy or print overflows the stack.
TEST(JsonFromOutside, RefusesNestingBeyondTheStrictLimit) {
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {nested(127, "[", "]"), true},
      {nested(128, "[", "]"), false},
      {nested(127, R"({"a":)", "}"), true},
      {nested(128, R"({"a":)", "}"), false},
      {R"({"result":)" + nested(200'000, "[", "]") + "}", false},
      {R"({"ok":true,"result":[)" + nested(200'000, R"({"a":)", "}") + "]}", false},
      {R"({"a":1,"a":2})", true},
      {"[1,", false},
  };
  for (const auto& c : cases) {
    Json j = from_outside(c.text);
    EXPECT_EQ(!j.is_discarded(), c.reads) << c.text.substr(0, 40);
    if (c.reads) {
      EXPECT_EQ(j, Json::parse(c.text)) << c.text.substr(0, 40);
    }
  }
  EXPECT_EQ(from_outside(R"({"a":1,"a":2})"), Json({{"a", 2}}));
}

std::string record_fault(std::string_view text) {
  try {
    Value v = parse(text);
    std::string name;
    std::uint16_t port = 0;
    Record(v, "struct T")
        .required("name", [&](const Value& x) { name = as_string(x); })
        .optional("port", [&](const Value& x) { port = as_u16(x); })
        .optional("kind",
                  [&](const Value& x) {
                    tag(x, {"a", "b", "c"});
                  })
        .finish();
  } catch (const Error& e) {
    return e.what();
  }
  return "ok";
}

TEST(JsonRecord, FieldFaultsInDocumentOrder) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {R"({"name":"x","other":{"deep":[1,{}]}})", "ok"},
      {R"({"port":1})", "missing field `name` at line 1 column 10"},
      {R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"x","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"name":"x","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"x","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
      {R"({"name":"x","port":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 22"},
      {R"({"name":"x","kind":"D"})", "unknown variant `D`, expected one of `a`, `b`, `c` at line 1 column 22"},
      {R"({"name":"x","kind":3})", "expected value at line 1 column 20"},
      {R"([])", "invalid type: sequence, expected struct T at line 1 column 2"},
      // The first fault wins: the duplicate comes before the missing key.
      {R"({"port":1,"port":2})", "duplicate field `port` at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_fault(c.text), c.want) << c.text;
}

// A union of two variants: "num" holds an integer, "word" a string.
std::string variant_read(std::string_view text) {
  try {
    Value v = parse(text);
    std::string got;
    variant(v, {"num", "word"}, "newtype variant", [&](std::size_t k, const Value& x) {
      got = k == 0 ? "num " + std::to_string(as_u64(x)) : "word " + as_string(x);
    });
    return got;
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(JsonVariant, OneKeyObjectNamesTheVariant) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {R"({"num": 7})", "num 7"},
      {R"({ "word" : "x" })", "word x"},
      {R"("num")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"("other")", "unknown variant `other`, expected `num` or `word` at line 1 column 7"},
      {R"({"other": 1})", "unknown variant `other`, expected `num` or `word` at line 1 column 8"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"num": 1, "word": "x"})", "expected value at line 1 column 9"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[1]", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      // The content's fault stands before the second key and is reported first.
      {R"({"num": "x", "word": "y"})", "invalid type: string \"x\", expected u64 at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(variant_read(c.text), c.want) << c.text;
}

TEST(JsonFind, WalksObjectsAndArraysAndMissesQuietly) {
  auto doc = Json::parse(R"({"a": {"b": [10, {"c": "x"}]}, "0": "key", "s": "text"})");
  struct Case {
    std::initializer_list<std::string_view> path;
    const char* want;  // compact form, or nullptr for "not found"
  } cases[] = {
      {{"a", "b", "1", "c"}, R"("x")"},
      {{"a", "b", "+0"}, "10"},
      {{"a", "b", "2"}, nullptr},  // past the end
      {{"a", "b", "c"}, nullptr},  // a key of an array
      {{"0"}, nullptr},            // a number indexes arrays only
      {{"s", "t"}, nullptr},       // under a string
      {{"missing", "deeper"}, nullptr},
  };
  for (const auto& c : cases) {
    const Json* got = find(doc, c.path);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << *c.path.begin();
      continue;
    }
    ASSERT_TRUE(got) << *c.path.begin();
    EXPECT_EQ(compact(*got), c.want);
  }
  EXPECT_EQ(find(doc, {}), &doc);
  EXPECT_EQ(find(static_cast<const Json*>(nullptr), {"a"}), nullptr);
}

TEST(JsonWriter, PrettyKeepsUtf8AndDeclaredOrder) {
  OrderedJson j = OrderedJson::object();
  j["z"] = "ключ";
  j["a"] = OrderedJson::array();
  j["m"] = {1, 2};
  EXPECT_EQ(pretty(j), "{\n  \"z\": \"ключ\",\n  \"a\": [],\n  \"m\": [\n    1,\n    2\n  ]\n}");
  Json sorted = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(compact(sorted), R"({"a":2,"z":1})");
}

// The ordered copy keeps the sorted order at every depth and stays a working
// ordered object: a key looked up or added afterwards behaves as usual.
TEST(JsonWriter, OrderedCopyKeepsSortedKeys) {
  Json j = Json::object();
  for (int k = 0; k < 20000; ++k) j["k" + std::to_string(k)] = Json{{"b", k}, {"a", Json::array({k, "x", nullptr})}};
  j["e"] = Json::object();
  j["f"] = 1.5;
  OrderedJson o = ordered(j);
  EXPECT_EQ(compact(o), compact(j));
  EXPECT_EQ(o.begin().key(), "e");
  EXPECT_EQ(o.at("k19999").at("b"), 19999);
  o["zz"] = 1;
  o["e"] = 2;
  EXPECT_EQ(o.size(), j.size() + 1);
  EXPECT_EQ(o.back(), 1);
}

}  // namespace
}  // namespace common::json
