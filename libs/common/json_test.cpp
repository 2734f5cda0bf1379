#include "common/json_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace common::json {
namespace common_json_test {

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

// Skipping a value checks it as the tree reader does: every fault of the
// table above comes out of `skip` with the same text and place.
TEST(JsonReader, SkippingFindsTheSameFaultsAsReading) {
  const std::string_view texts[] = {
      "",
      "  \n",
      "\xEF\xBB\xBF{}",
      "{} x",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "[1,]",
      "{\"a\":1,}",
      "{1:2}",
      "[1",
      "{\"a\":1",
      "\"abc",
      "tru",
      "trux",
      "\"a\\x\"",
      "01",
      "-x",
      "1e999",
      "\"a\nb\"",
      "\"\\udc00\"",
      "{\n  \"a\": [1,\n  2,\n  }",
      "[\"\\ud800\"]",
      "{\"k\\ud800\": 1}",
      "[\"\xC3\"]",
      "[\"\xED\xA0\x80\"]",
      "{\"a\": [{\"b\": [tru]}]}",
      "[{}, [], {\"a\": {}}, 1.5e3, -0, null, false]",
  };
  for (std::string_view text : texts) {
    std::string skipped = "ok";
    try {
      Reader r(text);
      r.skip();
      r.end();
    } catch (const Error& e) {
      skipped = e.what();
    }
    EXPECT_EQ(skipped, fault(text)) << text;
  }
  EXPECT_EQ(fault("[\"\\ud800\"]"), "unexpected end of hex escape at line 1 column 8");
  EXPECT_EQ(fault("[\"\xC3\"]"), "invalid unicode code point at line 1 column 3");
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

// A record read with the pull reader: name (text), port (u16 through u64), ok
// (boolean), at (i64), tags (list of texts or nulls), kind (enumeration).
std::string pulled(std::string_view text) {
  try {
    std::string got;
    read_document(text, [&](Reader& r) {
      Fields("struct T")
          .required("name", [&](Reader& r) { got += "name=" + r.string(); })
          .optional("port", [&](Reader& r) { got += " port=" + std::to_string(r.u64()); })
          .optional("ok", [&](Reader& r) { got += std::string(" ok=") + (r.boolean() ? "1" : "0"); })
          .optional("at", [&](Reader& r) { got += " at=" + std::to_string(r.i64()); })
          .optional("small", [&](Reader& r) { got += " small=" + std::to_string(r.u32()); })
          .optional("tags", [&](Reader& r) { r.list([&](Reader& r) { got += r.null() ? " -" : " " + r.string(); }); })
          .optional("kind",
                    [&](Reader& r) {
                      got += " kind=" + std::to_string(r.tag({"a", "b"}));
                    })
          .read(r);
      return 0;
    });
    return got;
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(JsonPull, TypedFieldsAndTheirFaults) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {R"({"name":"x","port":18446744073709551615,"ok":false,"at":-5,"tags":["a",null,"b"],"kind":"b"})",
       "name=x port=18446744073709551615 ok=0 at=-5 a - b kind=1"},
      {R"({"zz":{"deep":[1,{"n":null}]},"name":"x","zz":2})", "name=x"},
      {R"({"name":"x","port":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"x","port":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 22"},
      {R"({"name":"x","small":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"x","small":4.0})", "invalid type: floating point `4.0`, expected u32 at line 1 column 23"},
      {R"({"name":"x","small":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 40"},
      {R"({"name":"x","at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {R"({"name":"x","at":true})", "invalid type: boolean `true`, expected i64 at line 1 column 21"},
      {R"({"name":"x","ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"name":"x","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"name":"x","tags":{"a":1}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"name":["x"]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"name":"x","kind":"c"})", "unknown variant `c`, expected `a` or `b` at line 1 column 22"},
      // A NUL would end the message as a C string reads it, before its place.
      {R"({"name":"x","kind":"a\u0000\u001b[2J"})",
       "unknown variant `a\\0\\u{1b}[2J`, expected `a` or `b` at line 1 column 37"},
      {R"({"name":"x","kind":{}})", "expected value at line 1 column 20"},
      {R"({"name":"x","kind":null})", "expected value at line 1 column 20"},
      {R"({"port":1})", "missing field `name` at line 1 column 10"},
      {R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 18"},
      {R"([])", "invalid type: sequence, expected struct T at line 1 column 1"},
      {R"("T")", "invalid type: string \"T\", expected struct T at line 1 column 3"},
      {R"({"name":"x"} {})", "trailing characters at line 1 column 14"},
      // The first fault in reading order wins over a later syntax fault.
      {R"({"name": 5,)", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name":"x","name":)", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"x","kind":"c")", "unknown variant `c`, expected `a` or `b` at line 1 column 22"},
      // ... while a syntax fault before the first field fault is reported.
      {R"({"zz": [1 2], "name": 5})", "expected `,` or `]` at line 1 column 11"},
      {R"({"port": 1})"
       "\n",
       "missing field `name` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(pulled(c.text), c.want) << c.text;
}

// Lists and objects that a record reads count against the limit of 127 open
// at once; a skipped value does not count and may nest as deep as it likes
// (a reader that recursed would run out of stack here).
TEST(JsonPull, DepthLimitCountsReadValuesOnly) {
  std::function<void(Reader&)> nested = [&](Reader& r) {
    if (r.peek() == Reader::Kind::Array) r.list(nested);
    else r.u32();
  };
  auto read = [&](std::string text) {
    try {
      read_document(text, [&](Reader& r) {
        nested(r);
        return 0;
      });
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(read(std::string(127, '[') + "1" + std::string(127, ']')), "ok");
  EXPECT_EQ(read(std::string(128, '[') + "1" + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");

  const std::size_t deep = 1'000'000;
  std::string skipped = R"({"name":"x","zz":)";
  for (std::size_t i = 0; i < deep; ++i) skipped += i % 2 ? R"({"a":)" : "[";
  skipped += "1";
  for (std::size_t i = deep; i-- > 0;) skipped += i % 2 ? "}" : "]";
  skipped += "}";
  EXPECT_EQ(pulled(skipped), "name=x");
  skipped.insert(skipped.size() - 2, ",");
  EXPECT_THAT(pulled(skipped), testing::StartsWith("trailing comma at line 1 column "));
}

// A value kept as its text is read once whole and later rendered in the form
// the writer gives its generic value, without a tree: every case must come
// out byte for byte as the tree's pretty form, nested or not, and build the
// same value.
TEST(JsonPull, TextRendersAsItsValueWould) {
  const std::string_view texts[] = {
      "null",
      " true ",
      "[]",
      "{ }",
      "0",
      "-0",
      "-12",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "1.50",
      "1E2",
      "-0.0",
      "1e-7",
      R"("plain")",
      R"("\u0041\/\"\\\b\f\n\r\t\u001f\u007f\u00e9\ud83d\ude00 é")",
      "[1, [2, [3, {}]], \"x\" ]",
      R"({"b": 1, "a": {"y": [true, false], "x": null}, "c": []})",
      R"({"k": 1, "k": 2, "a": 0, "k": {"z": 3}})",
      R"({"\u0062": 1, "a": 2, "b\n": 3, "é": 4, "\u00e9": 5, "Z": 6})",
      R"({"a": {"d": 1, "c": 2}, "b": [{"f": 1, "e": 2}, {}]})",
      "{\n  \"b\" :\t[ 1 ,2 ] ,\r\n \"a\":\"x y\"}",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    const Json value = parse(text).to_json();
    for (std::size_t indent : {0, 2}) {
      std::string want = pretty(value);
      for (std::size_t at = 0; (at = want.find('\n', at)) != std::string::npos; at += 1 + indent)
        want.insert(at + 1, indent, ' ');
      std::string out = "<";
      Reader r(text);
      r.pretty(out, indent);
      r.end();
      EXPECT_EQ(out, "<" + want);
    }
    Reader again(text);
    EXPECT_EQ(compact(again.generic()), compact(value));
    EXPECT_EQ(compact(parse(squeezed(text)).to_json()), compact(value));
  }
  EXPECT_EQ(squeezed("{ \"a b\" : [ 1 , \"\\\" c\" ] }"), R"({"a b":[1,"\" c"]})");
}

// `raw` takes a value's exact bytes and refuses what reading it would: a
// syntax fault, a bad string, nesting past the limit counted from where the
// reader stands, each at the place `parse` gives.
TEST(JsonPull, RawChecksAsReadingDoes) {
  auto raw_of = [](std::string_view text) {
    try {
      std::string got;
      read_document(text, [&](Reader& r) {
        Fields("struct T").required("v", [&](Reader& r) { got = r.raw(); }).read(r);
        return 0;
      });
      return got;
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(raw_of(R"({"v": [1, {"a" : "b"} ] , "w": 2})"), R"([1, {"a" : "b"} ])");
  EXPECT_EQ(raw_of(R"({"v":"x"})"), R"("x")");
  EXPECT_EQ(raw_of(R"({"v":-1.5e3})"), "-1.5e3");
  // The object around the value is one level: 126 more may open inside it.
  std::string ok = R"({"v":)" + std::string(126, '[') + std::string(126, ']') + "}";
  std::string deep = R"({"v":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(raw_of(ok), ok.substr(5, ok.size() - 6));
  EXPECT_EQ(raw_of(deep), fault(deep));
  EXPECT_EQ(raw_of(deep), "recursion limit exceeded at line 1 column 132");
  for (std::string_view bad : {"{\"v\":\"a\x01\"}", "{\"v\":\"\xC3\"}", R"({"v":"\ud800"})", R"({"v":[1,]})",
                               R"({"v":{"a":1,}})", R"({"v":01})", R"({"v":"\q"})"})
    EXPECT_EQ(raw_of(bad), fault(bad)) << bad;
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

}  // namespace common_json_test
}  // namespace common::json
