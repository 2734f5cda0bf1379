/*
 * Checks `admit` and `Session` against a fixture Server: a brain identity, a trust list holding
 * the node and the brain, and an inbox in a temporary directory. Its deliver callback refuses only
 * items of kind "full", and its command callback accepts every command. Coroutines are run to
 * completion on the spot by `await`. `refusal` turns each outcome into a string, so table cases
 * can compare the session's own refusal texts directly.
 */
#include "duvovo_zazi/channel/protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "common/runtime.hpp"
#include "common/sha256.hpp"
#include "support/testsupport.hpp"

namespace duvovo_zazi::channel {
namespace channel_protocol_test {

namespace asio = boost::asio;
using Json = common::json::Json;

// Fixed key seeds: byte i is fill*31+i cut to eight bits, so fill 1 gives 31, 32, 33 and so on,
// and each fill gives a different identity.
Bytes32 secret_seed(std::uint8_t fill) {
  Bytes32 s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill * 31 + i);
  return s;
}

template <class T>
T await(asio::awaitable<T> a) {
  // Held in an optional because T need not be default-constructible; the coroutine fills it before
  // block_on returns.
  std::optional<T> out;
  common::block_on([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }(), 1);
  return std::move(*out);
}
void await(asio::awaitable<void> a) { common::block_on(std::move(a), 1); }

struct Fixture {
  Fixture() {
    auto c = std::make_shared<Server>();
    c->identity = brain;
    c->own = {"Мак", brain->public_key(), pair::Role::Brain};
    c->trust = std::make_shared<TrustedList>(trust::Trust{
        {{{"ПК", node.public_key(), pair::Role::Node}, 1}, {{"Мак", brain->public_key(), pair::Role::Brain}, 1}}});
    c->snapshots = Snapshots::make();
    c->inbox = std::make_shared<transfer::Inbox>(dir / "inbox");
    c->answers = std::make_shared<Answers>();
    c->deliver = [](const queue::Item& item) -> std::optional<std::string> {
      if (item.kind == "full") return "очередь заполнена";
      return std::nullopt;
    };
    c->commands = [](const std::string&, const std::string&) { return std::nullopt; };
    context = c;
  }
  std::string auth(const pair::Device& device, const Bytes32& nonce, const Bytes64& signature) {
    return write(Frame::Auth{device, nonce, signature});
  }

  testsupport::TempDir dir;
  std::shared_ptr<identity::Identity> brain = std::make_shared<identity::Identity>(
      identity::Identity::from_secret(secret_seed(1)));
  identity::Identity node = identity::Identity::from_secret(secret_seed(2));
  identity::Identity stranger = identity::Identity::from_secret(secret_seed(3));
  std::shared_ptr<Server> context;
};

// A SessionError yields its own text, any other exception its text after "other: ", and no
// exception "admitted", so a failure to read a frame cannot pass for a refusal.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const SessionError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "admitted";
}

TEST(Admit, ChecksKindRoleTrustAndSignatureInThatOrder) {
  Fixture f;
  const Bytes32 challenge = secret_seed(7), nonce = secret_seed(8);
  const pair::Device node{"ПК", f.node.public_key(), pair::Role::Node};
  const pair::Device stranger{"ПК", f.stranger.public_key(), pair::Role::Node};
  const Bytes64 good = f.node.sign(challenge);
  // A real signature by the node's key, but over the nonce instead of the challenge.
  const Bytes64 wrong = f.node.sign(nonce);
  // Ed25519 over the bare challenge, without the link's label.
  Bytes64 unlabelled{};
  {
    Bytes64 expanded;
    Bytes32 pk;
    // Seed 2 is the node's own seed, so this signature differs from `good` only in what was
    // signed.
    Bytes32 s = secret_seed(2);
    crypto_sign_seed_keypair(pk.data(), expanded.data(), s.data());
    crypto_sign_detached(unlabelled.data(), nullptr, challenge.data(), challenge.size(), expanded.data());
  }
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;
  };
  // Each failing case would also fail a later check, so its expected text shows which check comes
  // first: the brain is trusted yet refused for its role, and the stranger's bad signature is
  // never reached. The last case passes because only the key is compared with the trust list.
  const Case cases[] = {
      {"not auth", write(Frame::Deliver{}), "узел не представился"},
      {"a brain, though trusted and untrusted-signed",
       f.auth({"Мак", f.brain->public_key(), pair::Role::Brain}, nonce, wrong), "мозгу подключаться к мозгу нечего"},
      {"not trusted, with a bad signature too", f.auth(stranger, nonce, wrong),
       "устройство " + stranger.fingerprint() + " не в списке доверенных"},
      {"signed over another nonce", f.auth(node, nonce, wrong), "подпись не сходится: ключом владеет кто-то другой"},
      {"signed without the label", f.auth(node, nonce, unlabelled),
       "подпись не сходится: ключом владеет кто-то другой"},
      {"a name and role other than the trusted entry's",
       f.auth({"другое имя", f.node.public_key(), pair::Role::Node}, nonce, good), "admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { admit(*f.context, challenge, c.text); }), c.refusal);
  }
  // A cut-off frame fails to read with some other exception, so only the "other: " prefix is
  // checked.
  EXPECT_EQ(refusal([&] { admit(*f.context, challenge, "{\"frame\":\"auth\""); }).rfind("other: ", 0), 0u);

  Admitted a = admit(*f.context, challenge, f.auth(node, nonce, good));
  // The node comes back exactly as presented, not as the trust list names it.
  EXPECT_EQ(a.node, node);
  EXPECT_EQ(a.welcome.device, f.context->own);
  EXPECT_TRUE(identity::verify(f.brain->public_key(), nonce, a.welcome.signature)) << "welcome signs the node's nonce";
}

TEST(Session, EndsWithItsOwnTextsOnBreachesAndRevocation) {
  const std::string sha = common::Sha256::hex_of("abc");
  const std::string offer = write(Frame::Offer{{sha, "abc.txt", 3}});
  const std::string complete = write(Frame::Complete{sha});
  struct Step {
    bool text;
    std::string message;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool revoke_before_last;
    std::string refusal;
  };
  // The seven zero bytes are a binary message that `read_chunk` does not accept. The second
  // `complete` follows a finished upload whose `current_` was already cleared.
  const Case cases[] = {
      {"chunk before offer", {{false, write_chunk(0, "abc")}}, false, "кусок файла пришёл раньше предложения"},
      {"chunk without its offset", {{true, offer}, {false, std::string(7, '\0')}}, false, "кусок без смещения"},
      {"complete without an upload", {{true, complete}}, false, "завершение передачи, которой не было"},
      {"a second complete",
       {{true, offer}, {false, write_chunk(0, "abc")}, {true, complete}, {true, complete}},
       false,
       "завершение передачи, которой не было"},
      {"a text after revocation",
       {{true, write(Frame::State{"jobs"})}},
       true,
       "устройство отозвано, соединение закрыто"},
      {"a chunk after revocation",
       {{true, offer}, {false, write_chunk(0, "")}},
       true,
       "устройство отозвано, соединение закрыто"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture and session per case, so no upload or revocation carries into the next.
    Fixture f;
    Session s(f.context, {"ПК", f.node.public_key(), pair::Role::Node});
    std::string got = refusal([&] {
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        // Emptying the trust list before the last step makes `frame` or `binary` refuse at once.
        // In the chunk case the offer before it has already passed, so the revocation, not a
        // missing offer, is the reason.
        if (c.revoke_before_last && i + 1 == c.steps.size()) f.context->trust->set({});
        const Step& step = c.steps[i];
        if (step.text) await(s.text(s.frame(step.message)));
        else await(s.binary(step.message));
      }
    });
    EXPECT_EQ(got, c.refusal);
  }
}

TEST(Session, ForwardsAnswersForItsItemsUntilTheFinalOne) {
  Fixture f;
  Session s(f.context, {"ПК", f.node.public_key(), pair::Role::Node});
  auto deliver = [&](const std::string& id, const std::string& kind) {
    queue::Item item;
    item.id = id;
    item.kind = kind;
    // Each delivery goes through the trust check, reading and handling, as a text message from the
    // node would.
    return await(s.text(s.frame(write(Frame::Deliver{item}))));
  };
  // An id never delivered on this session gets nothing forwarded.
  EXPECT_EQ(s.said({Said::Kind::Part, "a", "рано"}), std::nullopt) << "not delivered yet";
  EXPECT_EQ(deliver("a", "agent.message"), Frame(Frame::Ack{"a"}));
  // Refused by the fixture's callback for its kind, yet the id is remembered, as the last check
  // shows.
  EXPECT_EQ(deliver("b", "full"), Frame(Frame::Reject{"b", "очередь заполнена"}));
  EXPECT_EQ(s.said({Said::Kind::Part, "a", "1"}), Frame(Frame::AnswerPart{"a", "1"}));
  EXPECT_EQ(s.said({Said::Kind::Part, "a", "2"}), Frame(Frame::AnswerPart{"a", "2"}));
  EXPECT_EQ(s.said({Said::Kind::Final, "a", "всё"}), Frame(Frame::Answer{"a", "всё"}));
  EXPECT_EQ(s.said({Said::Kind::Part, "a", "3"}), std::nullopt) << "the final answer ends the item";
  EXPECT_EQ(s.said({Said::Kind::Final, "b", "и всё же"}), Frame(Frame::Answer{"b", "и всё же"}))
      << "a refused item's id stays seen";
}

TEST(Session, KeepsTheIdsOfItsNewestUnansweredItemsOnly) {
  Fixture f;
  // Room for two ids keeps the traces below short.
  f.context->limits.remembered = 2;
  Session s(f.context, {"ПК", f.node.public_key(), pair::Role::Node});
  auto deliver = [&](const std::string& id) {
    queue::Item item;
    item.id = id;
    item.kind = "agent.message";
    EXPECT_EQ(await(s.text(s.frame(write(Frame::Deliver{item})))), Frame(Frame::Ack{id}));
  };
  auto answered = [&](const std::string& id) { return s.said({Said::Kind::Final, id, "ответ"}).has_value(); };

  // An answered item makes room: neither of the next two is forgotten.
  deliver("a");
  // Trace: a and b are held; answering a removes it, so c fits beside b.
  deliver("b");
  EXPECT_TRUE(answered("a"));
  deliver("c");
  EXPECT_TRUE(answered("b"));
  EXPECT_TRUE(answered("c"));
  // Items never answered: the oldest goes once there are more than the limit.
  deliver("d");
  // d, e and f make three with a limit of two, so d, the first in order, goes.
  deliver("e");
  deliver("f");
  EXPECT_EQ(s.said({Said::Kind::Part, "d", "поздно"}), std::nullopt) << "the oldest unanswered id is forgotten";
  EXPECT_TRUE(answered("e"));
  EXPECT_TRUE(answered("f"));
  // An id delivered again counts as the newest.
  deliver("g");
  deliver("h");
  // The second g moves it behind h, so the arrival of i drops h instead of g.
  deliver("g");
  deliver("i");
  EXPECT_FALSE(answered("h"));
  EXPECT_TRUE(answered("g"));
  EXPECT_TRUE(answered("i"));
}

}  // namespace channel_protocol_test
}  // namespace duvovo_zazi::channel
