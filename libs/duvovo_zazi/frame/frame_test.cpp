/*
 * Tests for the frame codec that compare exact written text, not just equality after a round trip.
 * Each of the sixteen kinds is written and read back byte for byte. Reading accepts what a peer
 * may send: the tag anywhere, surrounding blanks, extra keys, upper-case hex and a missing
 * command-taken error. Bad input must throw common::json::Error with the expected wording, and the
 * nesting limit is checked on both reading paths. Helpers build byte arrays and the hex text for
 * them from the same start value, so the expected strings can be spelled out in full.
 */
#include "duvovo_zazi/frame/frame.hpp"

#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace duvovo_zazi::channel {
namespace frame_test {

using Json = common::json::Json;
using ::testing::HasSubstr;

// Counts up from `first` and wraps modulo 256 through the uint8_t cast, so bytes<32>(0xf0) runs
// f0..ff and then 00..0f; hex_run(0xf0, 32) spells the same sequence.
template <std::size_t N>
std::array<std::uint8_t, N> bytes(std::uint8_t first) {
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Two lowercase digits per byte, the form write produces, so n bytes give 2n characters; upper
// case is tested by converting this output.
std::string hex_run(std::uint8_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", static_cast<std::uint8_t>(first + i));
  return out;
}

// Used as the sha256 text in offer, resume, complete and stored frames.
const std::string kSha = std::string(64, 'e');

// Must stay in step with kDevice below: same name, key bytes counting from 0xa0, and role node.
pair::Device device() { return {"Рабочий ПК", bytes<32>(0xa0), pair::Role::Node}; }
// The exact written form of device(): name, key, role in that order, with the key as lowercase
// hex.
const std::string kDevice = R"({"name":"Рабочий ПК","key":")" + hex_run(0xa0, 32) + R"(","role":"node"})";

// The payload is built with "text" before "b", but the expected text writes "b" first, so payload
// members come out sorted by key. attempts is never set here and is expected to be written as 0.
queue::Item item() {
  queue::Item i;
  i.id = "a1";
  i.seq = 0;
  i.kind = "agent.message";
  i.class_ = queue::Class::Perishable;
  i.payload = Json{{"text", "привет"}, {"b", {1, 2.5, nullptr, true}}};
  i.queued_at = 0;
  return i;
}

// Every kind, as it is written; each must read back as the same frame.
TEST(Frames, EveryKindRoundTripsByteForByte) {
  // Resume and Stored each appear twice, once per variant of their reply or outcome, so the table
  // has twenty rows but only sixteen tags.
  const std::pair<Frame, std::string> table[] = {
      {Frame::Challenge{bytes<32>(0)}, R"({"frame":"challenge","nonce":")" + hex_run(0, 32) + R"("})"},
      {Frame::Auth{device(), bytes<32>(0xf0), bytes<64>(1)}, R"({"frame":"auth","device":)" + kDevice +
                                                                 R"(,"nonce":")" + hex_run(0xf0, 32) +
                                                                 R"(","signature":")" + hex_run(1, 64) + R"("})"},
      {Frame::Welcome{{"Mac", bytes<32>(9), pair::Role::Brain}, bytes<64>(0x80)},
       R"({"frame":"welcome","device":{"name":"Mac","key":")" + hex_run(9, 32) + R"(","role":"brain"},"signature":")" +
           hex_run(0x80, 64) + R"("})"},
      {Frame::Deliver{item()},
       R"({"frame":"deliver","item":{"id":"a1","seq":0,"kind":"agent.message","class":"perishable",)"
       R"("payload":{"b":[1,2.5,null,true],"text":"привет"},"queued_at":0,"attempts":0}})"},
      {Frame::Ack{"a1"}, R"({"frame":"ack","id":"a1"})"},
      {Frame::Reject{"a1", "очередь заполнена"}, R"({"frame":"reject","id":"a1","reason":"очередь заполнена"})"},
      {Frame::Offer{{kSha, "встреча.m4a", 1048576}},
       R"({"frame":"offer","artifact":{"sha256":")" + kSha + R"(","name":"встреча.m4a","size":1048576}})"},
      {Frame::Resume{kSha, transfer::Reply::need(1048576)},
       R"({"frame":"resume","sha256":")" + kSha + R"(","reply":{"reply":"need","from":1048576}})"},
      {Frame::Resume{kSha, transfer::Reply::have()},
       R"({"frame":"resume","sha256":")" + kSha + R"(","reply":{"reply":"have"}})"},
      {Frame::Complete{kSha}, R"({"frame":"complete","sha256":")" + kSha + R"("})"},
      {Frame::Stored{kSha, transfer::Outcome::stored("/data/inbox/встреча.m4a")},
       R"({"frame":"stored","sha256":")" + kSha +
           R"(","outcome":{"outcome":"stored","path":"/data/inbox/встреча.m4a"}})"},
      {Frame::Stored{kSha, transfer::Outcome::corrupt()},
       R"({"frame":"stored","sha256":")" + kSha + R"(","outcome":{"outcome":"corrupt"}})"},
      {Frame::State{"components"}, R"({"frame":"state","what":"components"})"},
      {Frame::StateIs{"jobs", nullptr}, R"({"frame":"state-is","what":"jobs","value":null})"},
      {Frame::StateIs{"машина", Json{{"z", 1}, {"a", {{"y", "\"q\"\n"}, {"b", Json::array()}}}}},
       R"({"frame":"state-is","what":"машина","value":{"a":{"b":[],"y":"\"q\"\n"},"z":1}})"},
      {Frame::Command{"ollama", "restart"}, R"({"frame":"command","id":"ollama","action":"restart"})"},
      {Frame::CommandTaken{"ollama", "restart", std::nullopt},
       R"({"frame":"command-taken","id":"ollama","action":"restart","error":null})"},
      {Frame::CommandTaken{"ollama", "restart", "нет такого компонента"},
       R"({"frame":"command-taken","id":"ollama","action":"restart","error":"нет такого компонента"})"},
      {Frame::Answer{"a1", "Готово"}, R"({"frame":"answer","id":"a1","text":"Готово"})"},
      {Frame::AnswerPart{"a1", "Гот"}, R"({"frame":"answer-part","id":"a1","text":"Гот"})"},
  };
  // Collects each row's tag to prove that every kind of the variant was covered.
  std::set<std::string> tags;
  for (const auto& [frame, text] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write(frame), text);
    EXPECT_EQ(read(text), frame);
    tags.insert(std::string(frame.tag()));
  }
  EXPECT_EQ(tags.size(), 16u);
}

TEST(Frames, ReaderAcceptsWhatThePeerMayWrite) {
  // The tag need not come first; blanks around the object are fine.
  EXPECT_EQ(read(" \t\r\n{\"id\":\"a1\",\"frame\":\"ack\"} \n"), Frame(Frame::Ack{"a1"}));

  // An extra key is ignored; hex may be upper case and is written back lower case.
  std::string nonce = hex_run(0xa0, 32), signature = hex_run(1, 64);
  // The cast to unsigned char keeps std::toupper defined for every byte value.
  for (auto& c : nonce) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Frame auth = read(R"({"frame":"auth","extra":[1],"device":)" + kDevice + R"(,"nonce":")" + nonce +
                    R"(","signature":")" + signature + R"("})");
  // ASSERT rather than EXPECT, so the dereferences below never run on a null pointer.
  ASSERT_NE(auth.as<Frame::Auth>(), nullptr);
  EXPECT_EQ(auth.as<Frame::Auth>()->nonce, (bytes<32>(0xa0)));
  // The nonce was read in upper case and must come back in lowercase, exactly as hex_run writes
  // it.
  EXPECT_THAT(write(auth), HasSubstr(R"("nonce":")" + hex_run(0xa0, 32) + "\""));
  // The ignored key is not kept anywhere, so writing cannot bring it back.
  EXPECT_EQ(write(auth).find("extra"), std::string::npos);

  // A missing error reads as null and is written as null.
  Frame taken = read(R"({"frame":"command-taken","id":"x","action":"start"})");
  EXPECT_EQ(taken, Frame(Frame::CommandTaken{"x", "start", std::nullopt}));
  EXPECT_EQ(write(taken), R"({"frame":"command-taken","id":"x","action":"start","error":null})");
}

TEST(Frames, ReaderRefusesWhatDoesNotRead) {
  const std::string sig = hex_run(1, 64), nonce = hex_run(0, 32);
  // Builds an auth frame in which only the nonce and the signature vary, so each case tests one
  // field.
  auto auth = [&](const std::string& n, const std::string& s) {
    return R"({"frame":"auth","device":)" + kDevice + R"(,"nonce":")" + n + R"(","signature":")" + s + R"("})";
  };
  struct Case {
    std::string what, text, error;
  };
  // An empty expected error matches any message, so those rows only require that a
  // common::json::Error is thrown. For example, 127 digits is an odd count and cannot make whole
  // bytes.
  const Case cases[] = {
      {"signature of 63 bytes", auth(nonce, sig.substr(0, 126)), "ожидались 64 байта"},
      {"signature of 127 digits", auth(nonce, sig.substr(0, 127)), ""},
      {"signature of 65 bytes", auth(nonce, sig + "00"), "ожидались 64 байта"},
      {"signature not hex", auth(nonce, "zz" + sig.substr(2)), ""},
      {"nonce of 31 bytes", auth(nonce.substr(0, 62), sig), "ожидались 32 байта"},
      {"device key of 31 bytes",
       R"({"frame":"welcome","device":{"name":"m","key":")" + nonce.substr(0, 62) +
           R"(","role":"brain"},"signature":")" + sig + R"("})",
       "ожидались 32 байта"},
      {"role with a capital",
       R"({"frame":"welcome","device":{"name":"m","key":")" + nonce + R"(","role":"Brain"},"signature":")" + sig +
           R"("})",
       "unknown variant `Brain`"},
      {"tag with a capital", R"({"frame":"Ack","id":"a1"})", "unknown variant `Ack`"},
      {"unknown tag", R"({"frame":"hello","id":"a1"})", "unknown variant `hello`"},
      {"tag not a string", R"({"frame":5,"id":"a1"})", ""},
      {"no tag", R"({"id":"a1"})", "missing field `frame`"},
      {"tag twice", R"({"frame":"ack","id":"a1","frame":"ack"})", "duplicate field `frame`"},
      {"field twice", R"({"frame":"ack","id":"a1","id":"a2"})", "duplicate field `id`"},
      {"field missing", R"({"frame":"reject","id":"a1"})", "missing field `reason`"},
      {"number for a text", R"({"frame":"ack","id":5})", "invalid type"},
      {"null for a text", R"({"frame":"ack","id":null})", "invalid type"},
      {"number for the error", R"({"frame":"command-taken","id":"x","action":"y","error":5})", "invalid type"},
      {"second value after the object", R"({"frame":"ack","id":"a1"}{"frame":"ack","id":"a2"})", "trailing"},
      {"character after the object", R"({"frame":"ack","id":"a1"} x)", "trailing"},
      {"not an object", R"(["ack"])", "invalid type"},
      {"empty", "", ""},
      {"item without payload",
       R"({"frame":"deliver","item":{"id":"a","seq":1,"kind":"k","class":"durable","queued_at":1}})",
       "missing field `payload`"},
      {"reply with an unknown tag", R"({"frame":"resume","sha256":"x","reply":{"reply":"later"}})", "unknown variant"},
      {"outcome without path", R"({"frame":"stored","sha256":"x","outcome":{"outcome":"stored"}})",
       "missing field `path`"},
  };
  // Any frame that reads is a failure; the message shows how the wrongly accepted frame would be
  // written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Frame f = read(c.text);
      ADD_FAILURE() << "read as " << write(f);
    } catch (const common::json::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

// The depth counts the frame object as level 1 and the item as level 2. With 125 payload arrays
// the total is 127, which reads; 126 arrays make 128, which fails.
TEST(Frames, NestingCountsFromTheFrameObject) {
  // frame (1) + item (2) + n arrays in the payload, the tag first (as writers
  // put it, read without a tree) or last (read through the tree): the same
  // limit and the same fault either way.
  for (bool tag_first : {true, false}) {
    SCOPED_TRACE(tag_first);
    // Every attribute of the item, payload included, is a fixed 57-character prefix, followed by n
    // opening and then n closing brackets.
    auto deliver = [&](int n) {
      std::string item = R"({"id":"a","seq":1,"kind":"k","class":"durable","payload":)" +
                         std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']') +
                         R"(,"queued_at":1})";
      return tag_first ? R"({"frame":"deliver","item":)" + item + "}" : R"({"item":)" + item + R"(,"frame":"deliver"})";
    };
    Frame ok = read(deliver(125));
    EXPECT_EQ(read(write(ok)), ok);
    try {
      read(deliver(126));
      ADD_FAILURE() << "126 levels in the payload were read";
    } catch (const common::json::Error& e) {
      EXPECT_EQ(e.description(), "recursion limit exceeded");
      // The position is the column of the 126th '['. With the tag first, the 26-character prefix
      // plus 57 plus 126 gives 209. With the tag last, the 8-character prefix {"item": plus 57
      // plus 126 gives 191.
      EXPECT_EQ(e.position(), (common::json::Position{1, tag_first ? 209u : 191u}));
    }
  }

  // frame (1) + n objects in a state-is value.
  auto state_is = [](int n) {
    std::string value = "1";
    // Wraps "1" in n single-key objects, so each object adds one level; with one key per object,
    // writing keeps the text unchanged.
    for (int k = 0; k < n; ++k) value = "{\"k\":" + value + "}";
    return R"({"frame":"state-is","what":"x","value":)" + value + "}";
  };
  // 1 plus 126 objects is 127 levels, the limit; 127 objects exceed it.
  EXPECT_EQ(write(read(state_is(126))), state_is(126));
  EXPECT_THROW(read(state_is(127)), common::json::Error);
}

// A delivery reads as the same item wherever its tag stands and however its
// payload is spaced or ordered; what the tag-first reader refuses, the tree
// refuses too.
TEST(Frames, ADeliveryIsTheSameItemWhereverItsTagStands) {
  // The fields are out of order and the extra "x" array is ignored. The payload names "a" twice,
  // and the expected text below keeps only the later value. The payload also has spaces, and 2.50
  // is written back as 2.5.
  const std::string item = R"({"id":"a","kind":"k","seq":1,"class":"durable","queued_at":1,"x":[[[]]],)"
                           R"("payload": {"b" : [1, 2.50], "a": "\u0041", "a": {"z": null}}})";
  const Frame first = read(R"({"frame":"deliver","item":)" + item + "}");
  for (const std::string& text :
       {R"(  {  "frame" :  "deliver" , "item": )" + item + "}", R"({"item":)" + item + R"(,"frame":"deliver"})"})
    EXPECT_EQ(read(text), first) << text;
  EXPECT_EQ(write(first), R"({"frame":"deliver","item":{"id":"a","seq":1,"kind":"k","class":"durable",)"
                          R"("payload":{"a":{"z":null},"b":[1,2.5]},"queued_at":1,"attempts":0}})");
  // The cases are: the tag given twice after the item, which takes the tree path; a trailing comma
  // in the payload; a lone surrogate escape; and a character after the object.
  for (const char* bad : {R"({"frame":"deliver","item":{"id":"a"},"frame":"deliver"})",
                          R"({"frame":"deliver","item":{"id":"a","seq":1,"kind":"k","class":"durable",)"
                          R"("payload":[1,],"queued_at":1}})",
                          R"({"frame":"deliver","item":{"id":"a","seq":1,"kind":"k","class":"durable",)"
                          R"("payload":"\ud800","queued_at":1}})",
                          R"({"frame":"deliver","item":{"id":"a","seq":1,"kind":"k","class":"durable",)"
                          R"("payload":1,"queued_at":1}} x)"})
    EXPECT_THROW(read(bad), common::json::Error) << bad;
}

TEST(Frames, WritingRefusesTextThatIsNotUtf8) {
  // The \xff byte makes the stored path invalid UTF-8. This throws std::runtime_error from write,
  // not the parse error that read throws.
  Frame stored = Frame::Stored{kSha, transfer::Outcome::stored("/data/inbox/\xff.m4a")};
  EXPECT_THROW(write(stored), std::runtime_error);
}

TEST(Frames, UploadChunks) {
  // The rows cover empty data, data with NUL bytes (so its length comes from the explicit 3),
  // eight distinct offset bytes to check their order, and the largest offset.
  const std::pair<std::uint64_t, std::string> table[] = {
      {0, ""},
      {1048576, std::string("\0\x01\x02", 3)},
      {0x0102030405060708ull, "data"},
      {~0ull, "x"},
  };
  for (const auto& [offset, data] : table) {
    std::string message = write_chunk(offset, data);
    ASSERT_EQ(message.size(), 8 + data.size());
    auto chunk = read_chunk(message);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->offset, offset);
    EXPECT_EQ(chunk->data, data);
  }
  // Big-endian order puts 0x01 first. The literal is split so that "d" is not read as part of the
  // \x08 hex escape.
  EXPECT_EQ(write_chunk(0x0102030405060708ull, "d"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"
                                                                 "d",
                                                                 9));
  // 0x10 in the seventh byte, followed by a zero, is 0x1000, which is 4096.
  EXPECT_EQ(read_chunk(std::string("\0\0\0\0\0\0\x10\0", 8))->offset, 4096u);
  // Seven bytes cannot hold the 8-byte offset, so there is no chunk.
  EXPECT_FALSE(read_chunk(std::string("\0\0\0\0\0\0\x10", 7)));
  EXPECT_FALSE(read_chunk(""));
}

}  // namespace frame_test
}  // namespace duvovo_zazi::channel
