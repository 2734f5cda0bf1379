/*
 * Table tests for the answer readers and the Error texts. They cover which text extract_reply
 * takes from differently shaped answers and when it refuses, how usage and the model are found,
 * and how agent parameters address a tier's agent.
 */
#include <gtest/gtest.h>

#include "ambrel_brain/agent.hpp"
#include "ambrel_brain/brain.hpp"
#include "ambrel_brain/openvrisk.hpp"

namespace ambrel_brain {
namespace ambrel_brain_answers_test {

// Each factory's what() prefixes its own phrase; timeout both shows and keeps the seconds, and
// refused keeps the bare detail.
TEST(ErrorTest, DisplayTexts) {
  EXPECT_STREQ(Error::no_answer("x").what(), "мозг не отвечает: x");
  EXPECT_STREQ(Error::refused("y").what(), "мозг вернул ошибку: y");
  EXPECT_STREQ(Error::timeout(600).what(), "мозг не ответил за 600 с");
  EXPECT_STREQ(Error::no_local_model("фоновая задача — только локально").what(),
               "фоновая задача — только локально, а локальной модели на этой машине нет");
  EXPECT_EQ(Error::timeout(600).kind(), Error::Kind::Timeout);
  EXPECT_EQ(Error::timeout(600).seconds(), 600u);
  EXPECT_EQ(Error::refused("y").detail(), "y");
}

TEST(AgentParamsTest, AddressesTheTierAgentAndSortsKeys) {
  auto m = models::Model::make("strong", "anthropic/claude-sonnet-5", {3, 15, 0.3});
  EXPECT_EQ(m.name, "strong");
  EXPECT_EQ(m.id, "anthropic/claude-sonnet-5");
  // The session key is "agent:", the model's name, ":" and the session key's text; dump() shows
  // the keys in ascending order.
  EXPECT_EQ(openvrisk::agent_params({"main"}, "привет \"там\"", m, "ambrel-1-1").dump(),
            R"({"agentId":"strong","idempotencyKey":"ambrel-1-1","message":"привет \"там\"",)"
            R"("sessionKey":"agent:strong:main"})");
}

struct ReplyCase {
  const char* answer;
  const char* text;  // nullptr when refused
  const char* refusal;
};

TEST(ExtractReplyTest, Table) {
  // Result payloads win over a top-level reply. A blank reply, even one of non-breaking or
  // ideographic spaces, falls through to other fields. Payloads that are empty or not an array
  // fall back to other fields, and a non-string text is ignored. A boolean false "ok" refuses even
  // when a reply is present.
  const ReplyCase cases[] = {
      {R"({"result":{"payloads":[{"text":"  слово \n"}]}})", "слово", nullptr},
      {R"({"reply":"   ","text":" второе "})", "второе", nullptr},
      {R"({"reply":"   "})", nullptr, "в ответе нет текста — раннтайм сменил формат"},
      {R"({"result":{"payloads":[{"text":"первый"}]},"reply":"второй"})", "первый", nullptr},
      {R"({"result":{"payloads":[]},"message":"из message"})", "из message", nullptr},
      {R"({"result":{"payloads":{"0":{"text":"ключ, не элемент"}},"text":"из result"}})", "из result", nullptr},
      {R"({"data":{"reply":"из data"},"text":5})", "из data", nullptr},
      {R"({"ok":true,"reply":"\u00a0\u3000да\u2003"})", "да", nullptr},
      {R"({"ok":false,"error":{"message":"нет доступа"},"reply":"всё равно"})", nullptr, "нет доступа"},
      {R"({"ok":false,"error":"строкой"})", nullptr, "раннтайм отказал"},
      {R"({"ok":"false","reply":"ok не булево"})", "ok не булево", nullptr},
      {R"(["reply"])", nullptr, "в ответе нет текста — раннтайм сменил формат"},
      {"null", nullptr, "в ответе нет текста — раннтайм сменил формат"},
  };
  // Cases with text must return it trimmed; the rest must throw Refused carrying exactly the
  // expected detail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    if (c.text) {
      EXPECT_EQ(openvrisk::extract_reply(c.answer), c.text);
      continue;
    }
    try {
      openvrisk::extract_reply(c.answer);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Refused);
      EXPECT_EQ(e.detail(), c.refusal);
    }
  }
}

TEST(ExtractReplyTest, NotJsonNamesTheReaderFault) {
  try {
    // Text that is not JSON is refused with the reader's own message and position rather than a
    // generic phrase.
    openvrisk::extract_reply("Gateway error: boom");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Refused);
    EXPECT_EQ(e.detail(), "непонятный ответ: expected value at line 1 column 1");
  }
  // Nesting past the reader's limit is refused before anything walks it.
  try {
    openvrisk::extract_reply(R"({"reply":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Refused);
    EXPECT_EQ(e.detail(), "непонятный ответ: recursion limit exceeded at line 1 column 136");
  }
}

// A non-object usage is passed over like an all-zero one, and text that is not JSON gives all
// zeros instead of throwing.
TEST(UsageTest, Table) {
  struct Case {
    const char* answer;
    Usage usage;
  } cases[] = {
      {R"({"result":{"meta":{"usage":{"input":12,"output":3}}}})", {12, 3, 0}},
      // An all-zero usage is passed over and the search goes on inside it and beyond.
      {R"({"a":{"usage":{"input":0}},"b":{"usage":{"cacheRead":7}}})", {0, 0, 7}},
      {R"({"usage":{"input":0,"usage":{"output":4}}})", {0, 4, 0}},
      // Keys in ascending byte order: "Z" before "a".
      {R"({"a":{"usage":{"input":1}},"Z":{"usage":{"input":2}}})", {2, 0, 0}},
      {R"([{"x":1},[{"usage":{"input":5,"output":6,"cacheRead":7}}]])", {5, 6, 7}},
      // Counts must be non-negative integers.
      {R"({"usage":{"input":-1,"output":2.5,"cacheRead":"3"},"z":{"usage":{"input":9}}})", {9, 0, 0}},
      {R"({"usage":{"input":-1,"output":1}})", {0, 1, 0}},
      {R"({"usage":"lots"})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(agent::usage_from_response(c.answer), c.usage);
  }
}

// Only the exact path result, meta, agentMeta counts: the same agentMeta directly under the root
// gives nothing. A missing or non-string model gives nothing even when a provider is present.
TEST(ModelTest, Table) {
  struct Case {
    const char* answer;
    std::optional<std::string> model;
  } cases[] = {
      {R"({"result":{"meta":{"agentMeta":{"provider":"anthropic","model":"claude-haiku-4-5"}}}})",
       "anthropic/claude-haiku-4-5"},
      {R"({"result":{"meta":{"agentMeta":{"model":"claude-haiku-4-5"}}}})", "claude-haiku-4-5"},
      {R"({"result":{"meta":{"agentMeta":{"model":"m","provider":7}}}})", "m"},
      {R"({"result":{"meta":{"agentMeta":{"provider":"anthropic"}}}})", std::nullopt},
      {R"({"result":{"meta":{"agentMeta":{"model":5}}}})", std::nullopt},
      {R"({"meta":{"agentMeta":{"model":"m"}}})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(agent::model_from_response(c.answer), c.model);
  }
}

}  // namespace ambrel_brain_answers_test
}  // namespace ambrel_brain
