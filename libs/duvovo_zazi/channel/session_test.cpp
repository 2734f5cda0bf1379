// The link server on loopback, driven by an independent node written in Python
// (tests/fakes/node_client.py), which checks the brain's certificate key and
// its welcome signature itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <numeric>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/blocking.hpp"
#include "common/sha256.hpp"
#include "common/tcp.hpp"
#include "duvovo_zazi/channel/channel.hpp"
#include "duvovo_zazi/tls/stream.hpp"
#include "duvovo_zazi/tls/tls.hpp"
#include "support/heap_peak.hpp"
#include "support/node_client.hpp"
#include "support/testsupport.hpp"

namespace duvovo_zazi::channel {
namespace channel_session_test {

namespace asio = boost::asio;
using Json = common::json::Json;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

Bytes32 seed(std::uint8_t fill) {
  Bytes32 s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill * 31 + i);
  return s;
}

std::string hex(const Bytes32& b) { return pair::hex32::write(b); }

Json item(const std::string& id, const std::string& kind = "agent.message") {
  return {{"id", id},       {"seq", 0},     {"kind", kind}, {"class", "durable"}, {"payload", {{"text", "привет"}}},
          {"queued_at", 0}, {"attempts", 0}};
}
Json deliver(const std::string& id, const std::string& kind = "agent.message") {
  return {{"frame", "deliver"}, {"item", item(id, kind)}};
}

// The brain's side: the accept loop on 127.0.0.1 with a real inbox, a real
// queue behind the test's own delivery callback, and a command callback that
// records what it was asked.
class Brain {
 public:
  explicit Brain(Limits limits = {}, std::size_t queue_capacity = 100)
      : identity_(std::make_shared<identity::Identity>(identity::Identity::from_secret(seed(1)))),
        queue_(queue::Queue::open_with_cap(dir_ / "work", queue_capacity)) {
    auto c = std::make_shared<Server>();
    c->tls = tls::server_config(*identity_);
    c->identity = identity_;
    c->own = {"Мак", identity_->public_key(), pair::Role::Brain};
    c->trust = std::make_shared<TrustedList>(trust::Trust{});
    c->snapshots = Snapshots::make();
    c->inbox = std::make_shared<transfer::Inbox>(dir_ / "inbox");
    c->answers = std::make_shared<Answers>();
    c->limits = limits;
    c->deliver = [this](const queue::Item& item) -> std::optional<std::string> {
      if (item.kind == "hold") {
        std::unique_lock l(held_m_);
        held_ = true;
        held_cv_.notify_all();
        held_cv_.wait(l, [&] { return released_; });
      }
      std::lock_guard g(queue_m_);
      try {
        queue_.push(item, std::chrono::system_clock::now());
      } catch (const std::exception& e) {
        return e.what();
      }
      // An answer published before the session has even acknowledged the item.
      if (item.kind == "echo") context_->answers->send({Said::Kind::Part, item.id, "сразу"});
      return std::nullopt;
    };
    c->commands = [this](const std::string& id, const std::string& action) -> std::optional<std::string> {
      std::lock_guard g(queue_m_);
      commands_.emplace_back(id, action);
      if (id != "ollama") return "нет такого компонента: " + id;
      return std::nullopt;
    };
    context_ = c;

    acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, serve(*acceptor_, context_), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~Brain() {
    release_held();  // a test that failed while a delivery was held
    io_.stop();
    for (auto& t : threads_) t.join();
    common::wait_blocking();
  }

  std::uint16_t port() const { return port_; }
  const Bytes32& key() const { return identity_->public_key(); }
  Server& context() { return *context_; }
  const fs::path& dir() const { return dir_.path(); }

  void trust(const Bytes32& node_seed, pair::Role role = pair::Role::Node) {
    auto list = context_->trust->get();
    list.devices.push_back({{"ПК", identity::Identity::from_secret(node_seed).public_key(), role}, 1});
    context_->trust->set(std::move(list));
  }
  void revoke(const Bytes32& node_seed) {
    auto list = context_->trust->get();
    list.revoke(pair::fingerprint(identity::Identity::from_secret(node_seed).public_key()));
    context_->trust->set(std::move(list));
  }
  void say(Said::Kind kind, const std::string& id, const std::string& text) {
    context_->answers->send({kind, id, text});
  }

  // An item of kind "hold" waits in the delivery callback until released.
  void wait_held() {
    std::unique_lock l(held_m_);
    held_cv_.wait(l, [&] { return held_; });
  }
  void release_held() {
    std::lock_guard g(held_m_);
    released_ = true;
    held_cv_.notify_all();
  }

  std::vector<std::string> queued() {
    std::lock_guard g(queue_m_);
    std::vector<std::string> ids;
    for (const auto& i : queue_.items()) ids.push_back(i.id);
    return ids;
  }
  std::vector<std::pair<std::string, std::string>> commands() {
    std::lock_guard g(queue_m_);
    return commands_;
  }
  // Returns once the connections have ended on the brain's side and both I/O
  // threads are idle: every admitted connection subscribes to the answers, so sending
  // one succeeds while any is still there; after that, a handler that holds
  // both threads at once can run only when neither runs anything else.
  void settle() {
    while (context_->answers->send({Said::Kind::Part, "-", ""}))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::latch both(threads_.size()), done(threads_.size());
    for (std::size_t i = 0; i < threads_.size(); ++i)
      asio::post(io_, [&] {
        both.arrive_and_wait();
        done.count_down();
      });
    done.wait();
  }

 private:
  testsupport::TempDir dir_;
  std::shared_ptr<identity::Identity> identity_;
  std::mutex queue_m_;
  queue::Queue queue_;
  std::vector<std::pair<std::string, std::string>> commands_;
  std::mutex held_m_;
  std::condition_variable held_cv_;
  bool held_ = false, released_ = false;
  std::shared_ptr<Server> context_;
  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// One node process for the brain above.
class Node : public testsupport::NodeClient {
 public:
  Node(const Brain& brain, const Bytes32& node_seed, std::string name = "ПК")
      : NodeClient(brain.port(), hex(node_seed), hex(brain.key()), std::move(name)) {}
};

class Link : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

Json ack(const std::string& id) { return {{"frame", "ack"}, {"id", id}}; }
Json answer(const std::string& kind, const std::string& id, const std::string& text) {
  return {{"frame", kind}, {"id", id}, {"text", text}};
}
Json state(const std::string& what) { return {{"frame", "state"}, {"what", what}}; }

TEST_F(Link, TrustedNodeDeliversReadsStateAndSendsCommands) {
  Brain brain({}, 3);
  brain.trust(seed(2));
  Node node(brain, seed(2));
  // A ping and a small binary message before auth are skipped.
  ASSERT_TRUE(node.connect({{"before", {"ping", "binary:100"}}}).contains("welcome"));

  node.send(deliver("a1"));
  EXPECT_EQ(node.recv(), ack("a1"));
  node.send(deliver("a1"));
  EXPECT_EQ(node.recv(), ack("a1")) << "a duplicate is acknowledged too";
  EXPECT_EQ(brain.queued(), std::vector<std::string>{"a1"});

  // Frames of the brain's own kinds are ignored: the next reply is the state's.
  node.send(ack("zz"));
  node.send({{"frame", "answer"}, {"id", "a1"}, {"text", "?"}});
  node.send(state("jobs"));
  EXPECT_EQ(node.recv(), Json({{"frame", "state-is"}, {"what", "jobs"}, {"value", nullptr}}));
  Json components = Json::array({{{"id", "ollama"}, {"state", "running"}}});
  brain.context().snapshots->put("components", components);
  node.send(state("components"));
  EXPECT_EQ(node.recv(), Json({{"frame", "state-is"}, {"what", "components"}, {"value", components}}));

  node.send({{"frame", "command"}, {"id", "ollama"}, {"action", "restart"}});
  EXPECT_EQ(node.recv(),
            Json({{"frame", "command-taken"}, {"id", "ollama"}, {"action", "restart"}, {"error", nullptr}}));
  node.send({{"frame", "command"}, {"id", "nope"}, {"action", "start"}});
  EXPECT_EQ(
      node.recv(),
      Json(
          {{"frame", "command-taken"}, {"id", "nope"}, {"action", "start"}, {"error", "нет такого компонента: nope"}}));
  EXPECT_EQ(brain.commands(),
            (std::vector<std::pair<std::string, std::string>>{{"ollama", "restart"}, {"nope", "start"}}));

  // The queue holds three: the fourth is refused with the queue's own text.
  for (const char* id : {"a2", "a3"}) {
    node.send(deliver(id));
    EXPECT_EQ(node.recv(), ack(id));
  }
  node.send(deliver("a4"));
  EXPECT_EQ(node.recv(), Json({{"frame", "reject"},
                               {"id", "a4"},
                               {"reason", "очередь заполнена: 3 задач ждут отправки, мозг недоступен слишком долго"}}));
  EXPECT_EQ(brain.queued(), (std::vector<std::string>{"a1", "a2", "a3"}));
  node.call({{"op", "close"}});
}

// While a frame is handled (a delivery filed), nothing more of the node's is
// read: what it sends meanwhile waits in the socket, so a run of large
// deliveries is held one at a time. The ping behind the held delivery is
// answered by the reader, so no pong comes until the delivery is acknowledged;
// then the next delivery and the ping are read in turn.
TEST_F(Link, NothingMoreIsReadWhileAFrameIsHandled) {
  Brain brain;
  brain.trust(seed(2));
  Node node(brain, seed(2));
  ASSERT_TRUE(node.connect().contains("welcome"));
  node.send(deliver("h1", "hold"));
  brain.wait_held();
  node.send(deliver("a1"));
  EXPECT_EQ(node.call({{"op", "ping"}, {"timeout", 0.5}}).value("timeout", false), true);
  brain.release_held();
  EXPECT_EQ(node.recv(), ack("h1"));
  EXPECT_EQ(node.recv(), ack("a1"));
  EXPECT_EQ(node.call({{"op", "ping"}}).value("pong", false), true);
  EXPECT_EQ(brain.queued(), (std::vector<std::string>{"h1", "a1"}));
  node.call({{"op", "close"}});
}

TEST_F(Link, NodesThatCannotProveThemselvesAreClosedWithoutAWord) {
  struct Case {
    const char* name;
    std::uint8_t key;
    Json connect;
  };
  const Case cases[] = {
      {"a key that is not trusted", 3, Json::object()},
      {"a trusted key claiming to be a brain", 2, {{"role", "brain"}}},
      {"a signature made by another key", 2, {{"sign", "other"}}},
      {"a deliver before auth", 2, {{"first", deliver("early")}}},
      {"a message before auth larger than an auth frame", 2, {{"before", {"binary:20000"}}}},
  };
  Brain brain;
  brain.trust(seed(2));
  Node node(brain, seed(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json op = c.connect;
    op["seed"] = hex(seed(c.key));
    Json r = node.connect(op);
    EXPECT_TRUE(r.contains("closed")) << r.dump();
  }
  EXPECT_TRUE(brain.queued().empty());
}

TEST_F(Link, AnswersReachOnlyTheConnectionsThatDeliveredTheItem) {
  Brain brain;
  brain.trust(seed(2));
  brain.trust(seed(3));
  Node a(brain, seed(2), "A"), b(brain, seed(3), "B");
  ASSERT_TRUE(a.connect().contains("welcome"));
  ASSERT_TRUE(b.connect().contains("welcome"));

  // An answer published while the item is being queued still comes after the ack.
  a.send(deliver("x", "echo"));
  EXPECT_EQ(a.recv(), ack("x"));
  EXPECT_EQ(a.recv(), answer("answer-part", "x", "сразу"));
  b.send(deliver("y"));
  EXPECT_EQ(b.recv(), ack("y"));
  for (Node* n : {&a, &b}) {
    n->send(deliver("z"));
    EXPECT_EQ(n->recv(), ack("z"));
  }

  brain.say(Said::Kind::Part, "x", "раз");
  brain.say(Said::Kind::Part, "y", "два");
  brain.say(Said::Kind::Final, "x", "готово");
  brain.say(Said::Kind::Part, "x", "поздно");  // x is finished: not forwarded
  brain.say(Said::Kind::Final, "z", "обоим");
  brain.say(Said::Kind::Final, "y", "конец");
  EXPECT_EQ(a.recv(), answer("answer-part", "x", "раз"));
  EXPECT_EQ(a.recv(), answer("answer", "x", "готово"));
  EXPECT_EQ(a.recv(), answer("answer", "z", "обоим"));
  EXPECT_EQ(b.recv(), answer("answer-part", "y", "два"));
  EXPECT_EQ(b.recv(), answer("answer", "z", "обоим"));
  EXPECT_EQ(b.recv(), answer("answer", "y", "конец"));

  // Answers to an item delivered on an earlier connection are lost on reconnect.
  a.send(deliver("v"));
  EXPECT_EQ(a.recv(), ack("v"));
  a.call({{"op", "close"}});
  ASSERT_TRUE(a.connect().contains("welcome"));
  a.send(deliver("w"));
  EXPECT_EQ(a.recv(), ack("w"));
  brain.say(Said::Kind::Final, "v", "старое");
  brain.say(Said::Kind::Final, "w", "новое");
  EXPECT_EQ(a.recv(), answer("answer", "w", "новое"));
}

TEST_F(Link, UploadsInChunksAndResumesAfterADroppedConnection) {
  Brain brain;
  brain.trust(seed(2));
  testsupport::TempDir src;
  std::string bytes(300'000, '\0');
  std::mt19937 gen(7);
  for (auto& ch : bytes) ch = static_cast<char>(gen());
  testsupport::write_file(src / "rec.bin", bytes);
  const std::string sha = common::Sha256::hex_of(bytes);
  Json upload = {{"op", "upload"}, {"path", (src / "rec.bin").string()}, {"name", "встреча.m4a"}, {"chunk", 65536}};

  Node node(brain, seed(2));
  ASSERT_TRUE(node.connect().contains("welcome"));
  Json first = upload;
  first["stop_at"] = 131072;
  Json r = node.call(first);
  EXPECT_EQ(r["resume"], Json({{"reply", "need"}, {"from", 0}})) << r.dump();
  EXPECT_EQ(r["sent_to"], 131072);
  node.call({{"op", "drop"}});

  ASSERT_TRUE(node.connect().contains("welcome"));
  r = node.call(upload);
  EXPECT_EQ(r["resume"], Json({{"reply", "need"}, {"from", 131072}})) << r.dump();
  const fs::path stored = brain.dir() / "inbox" / "встреча.m4a";
  EXPECT_EQ(r["stored"], Json({{"outcome", "stored"}, {"path", stored.string()}}));
  EXPECT_EQ(r["sha256"], sha);
  EXPECT_EQ(testsupport::read_file(stored), bytes);

  r = node.call(upload);
  EXPECT_EQ(r["resume"], Json({{"reply", "have"}})) << r.dump();
}

// Chunks of 1 MiB, more of them than the link reads ahead of the session:
// the reader waits for the session and goes on, a connection dropped while it
// waits ends as any other, and the resumed upload is whole. With no read-ahead
// at all the reader waits after every message.
TEST_F(Link, UploadsLargerThanTheReadAheadArriveWhole) {
  for (std::size_t read_ahead : {std::size_t{0}, Limits{}.read_ahead}) {
    SCOPED_TRACE(read_ahead);
    Limits limits;
    limits.read_ahead = read_ahead;
    Brain brain(limits);
    brain.trust(seed(2));
    testsupport::TempDir src;
    std::string bytes((8 << 20) + 123, '\0');
    std::mt19937 gen(11);
    for (auto& ch : bytes) ch = static_cast<char>(gen());
    testsupport::write_file(src / "big.bin", bytes);
    Json upload = {{"op", "upload"}, {"path", (src / "big.bin").string()}, {"name", "big.bin"}, {"chunk", 1 << 20}};

    Node node(brain, seed(2));
    ASSERT_TRUE(node.connect().contains("welcome"));
    Json first = upload;
    first["stop_at"] = 6 << 20;
    EXPECT_EQ(node.call(first)["sent_to"], 6 << 20);
    node.call({{"op", "drop"}});
    // The chunks read before the drop are still written; the next offer waits for them.
    const fs::path part = brain.dir() / "inbox" / ".part" / common::Sha256::hex_of(bytes);
    for (int i = 0; i < 10000; ++i) {
      std::error_code ec;
      if (fs::file_size(part, ec) == std::uintmax_t{6 << 20}) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ASSERT_TRUE(node.connect().contains("welcome"));
    Json r = node.call(upload);
    EXPECT_EQ(r["resume"], Json({{"reply", "need"}, {"from", 6 << 20}})) << r.dump();
    const fs::path stored = brain.dir() / "inbox" / "big.bin";
    EXPECT_EQ(r["stored"], Json({{"outcome", "stored"}, {"path", stored.string()}})) << r.dump();
    EXPECT_EQ(testsupport::read_file(stored), bytes);
  }
}

// An upload in 1 MiB chunks, then a ping: once the node has sent nothing for
// a second after each, its connection holds nothing of the buffers they were
// read and answered through (message buffers, the TLS record buffer, the
// pong's), only what a connection holds at rest.
TEST_F(Link, AQuietConnectionLetsTheBuffersOfItsUploadAndPingsGo) {
  if (!testsupport::HeapPeak::available()) GTEST_SKIP() << "allocations are counted only under AddressSanitizer";
  // Well below the TLS record buffer alone.
  constexpr std::size_t at_rest = 128 * 1024, after_a_ping = 64 * 1024;
  Brain brain;
  brain.trust(seed(2));
  testsupport::TempDir src;
  std::string bytes((4 << 20) + 5, '\0');
  std::mt19937 gen(13);
  for (auto& ch : bytes) ch = static_cast<char>(gen());
  testsupport::write_file(src / "rec.bin", bytes);
  Node node(brain, seed(2));
  {
    testsupport::HeapPeak heap;
    ASSERT_TRUE(node.connect().contains("welcome"));
    EXPECT_TRUE(testsupport::eventually([&] { return heap.held_now() < at_rest; }, std::chrono::seconds(20)))
        << "before the upload: " << heap.held_now();
    Json r = node.call(
        {{"op", "upload"}, {"path", (src / "rec.bin").string()}, {"name", "rec.bin"}, {"chunk", 1 << 20}});
    ASSERT_EQ(r["stored"]["outcome"], "stored") << r.dump();
    EXPECT_TRUE(testsupport::eventually([&] { return heap.held_now() < at_rest; }, std::chrono::seconds(20)))
        << "after the upload: " << heap.held_now();
  }
  testsupport::HeapPeak heap;
  EXPECT_EQ(node.call({{"op", "ping"}}).value("pong", false), true);
  EXPECT_GE(heap.bytes(), tls::Stream::kLarge) << "the ping was read into the record buffer";
  EXPECT_TRUE(testsupport::eventually([&] { return heap.held_now() < after_a_ping; }, std::chrono::seconds(20)))
      << "after the ping: " << heap.held_now();
}

TEST_F(Link, UploadBreachesCloseTheConnection) {
  const std::string sha = common::Sha256::hex_of("abc");
  const Json offer = {{"frame", "offer"}, {"artifact", {{"sha256", sha}, {"name", "abc.txt"}, {"size", 3}}}};
  const Json complete = {{"frame", "complete"}, {"sha256", sha}};
  const Json chunk_abc = {{"op", "binary"}, {"hex", "0000000000000000616263"}};
  struct Case {
    const char* name;
    std::vector<Json> ops;  // sends; each reply the brain owes is read before the next
  };
  auto send = [](const Json& frame) { return Json{{"op", "send"}, {"frame", frame}}; };
  const Case cases[] = {
      {"a chunk before any offer", {chunk_abc}},
      {"a binary message shorter than its offset", {send(offer), {{"op", "binary"}, {"hex", "00000000000000"}}}},
      {"a chunk that leaves a gap", {send(offer), {{"op", "binary"}, {"hex", "000000000000000161"}}}},
      {"a chunk past the promised size", {send(offer), {{"op", "binary"}, {"hex", "000000000000000061626364"}}}},
      {"complete without an upload", {send(complete)}},
      {"a second complete", {send(offer), chunk_abc, send(complete), send(complete)}},
  };
  Brain brain;
  brain.trust(seed(2));
  Node node(brain, seed(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(node.connect().contains("welcome"));
    for (std::size_t i = 0; i + 1 < c.ops.size(); ++i) {
      node.call(c.ops[i]);
      std::string kind = c.ops[i].contains("frame") ? c.ops[i]["frame"].value("frame", "") : "";
      if (kind == "offer") {
        EXPECT_EQ(node.recv()["frame"], "resume");
      } else if (kind == "complete") {
        EXPECT_EQ(node.recv()["frame"], "stored");
      }
    }
    node.call(c.ops.back());
    EXPECT_TRUE(node.closed());
  }
}

TEST_F(Link, ARevokedNodeIsCutAtItsNextMessageEvenAPing) {
  const Json pings = {{"op", "ping"}};
  const Json texts = {{"op", "send"}, {"frame", state("jobs")}};
  const Json chunks = {{"op", "binary"}, {"hex", "0000000000000000"}};  // empty, where the upload stands
  const std::string sha = common::Sha256::hex_of("abc");
  Brain brain;
  Node node(brain, seed(2));
  for (const Json& next : {pings, texts, chunks}) {
    SCOPED_TRACE(next.dump());
    brain.trust(seed(2));
    ASSERT_TRUE(node.connect().contains("welcome"));
    node.send(deliver("d"));
    EXPECT_EQ(node.recv(), ack("d"));
    node.send({{"frame", "offer"}, {"artifact", {{"sha256", sha}, {"name", "abc.txt"}, {"size", 3}}}});
    EXPECT_EQ(node.recv()["frame"], "resume");
    EXPECT_EQ(node.call(pings).value("pong", false), true);

    brain.revoke(seed(2));
    // Answers flowing to the node are not messages of the node: no check, no cut.
    brain.say(Said::Kind::Part, "d", "ещё");
    EXPECT_EQ(node.recv(), answer("answer-part", "d", "ещё"));

    Json r = node.call(next);
    if (next == pings) {
      EXPECT_TRUE(r.contains("closed")) << r.dump();
    } else {
      EXPECT_TRUE(node.closed());
    }
  }
}

// Holds every free descriptor of the process under a lowered limit, so that
// the listener's accept fails with EMFILE; `release` gives them back.
class Exhausted {
 public:
  Exhausted() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (common::Fd f; (f = common::Fd::open("/dev/null", O_RDONLY));) held_.push_back(std::move(f));
    EXPECT_EQ(errno, EMFILE);
  }
  ~Exhausted() { release(); }
  void release() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<common::Fd> held_;
};

TEST_F(Link, TheListenerOutlivesRunningOutOfDescriptors) {
  Brain brain;
  brain.trust(seed(2));
  Node node(brain, seed(2));  // its pipes are made before the descriptors run out
  // A first connection, so that every check the sanitizers make on a type
  // they have not seen (which needs a pipe) is made while descriptors are free.
  ASSERT_TRUE(node.connect().contains("welcome"));
  node.send(deliver("before"));
  EXPECT_EQ(node.recv(), ack("before"));
  node.call({{"op", "close"}});
  // Its end on the brain's side makes checks of its own for the first time:
  // they run before the descriptors are gone.
  brain.settle();
  std::optional<Exhausted> exhausted;
  std::latch full(1);
  // The node's TCP connection waits in the backlog while accept fails; the
  // descriptors come back after several failed attempts.
  std::thread later([&] {
    full.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    exhausted->release();
  });
  exhausted.emplace();
  full.count_down();
  Json welcome = node.connect();
  later.join();
  EXPECT_TRUE(welcome.contains("welcome")) << welcome.dump();
  node.send(deliver("after"));
  EXPECT_EQ(node.recv(), ack("after"));
}

TEST_F(Link, MessagesAboveTheLimitCloseTheConnection) {
  Limits limits;
  limits.message = 1 << 20;
  Brain brain(limits);
  brain.trust(seed(2));
  Node node(brain, seed(2));
  ASSERT_TRUE(node.connect().contains("welcome"));
  node.send(
      {{"frame", "offer"}, {"artifact", {{"sha256", std::string(64, 'a')}, {"name", "big.bin"}, {"size", 4 << 20}}}});
  EXPECT_EQ(node.recv()["frame"], "resume");
  // A chunk of exactly the limit is taken (offset 0, then zeros)...
  EXPECT_TRUE(node.call({{"op", "binary"}, {"size", 1 << 20}}).contains("ok"));
  node.send(state("jobs"));
  EXPECT_EQ(node.recv()["frame"], "state-is");
  // ...one byte more ends the session, without a close frame.
  node.call({{"op", "binary"}, {"size", (1 << 20) + 1}});
  Json r = node.call({{"op", "recv"}, {"timeout", 30}});
  EXPECT_TRUE(r.contains("closed")) << r.dump();
  EXPECT_EQ(r["code"], nullptr) << r.dump();
}

// What the WebSocket layer refuses ends the connection as silently as the
// session's own refusals: no close frame. A single frame is at most 16 MiB,
// whatever the message limit; a close of the node's own is answered.
TEST_F(Link, WebSocketFaultsEndTheLinkWithoutACloseFrame) {
  constexpr std::size_t frame_max = 16 << 20;
  Brain brain;
  brain.trust(seed(2));
  Node node(brain, seed(2));
  const Json offer = {{"frame", "offer"},
                      {"artifact", {{"sha256", std::string(64, 'b')}, {"name", "big.bin"}, {"size", 3 * frame_max}}}};
  struct Case {
    const char* name;
    Json op;
  };
  const Case cases[] = {
      {"a text frame that is not UTF-8", {{"op", "raw"}, {"opcode", 1}, {"hex", "7bff7d"}}},
      {"a single frame one byte over 16 MiB", {{"op", "binary"}, {"size", frame_max + 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(node.connect().contains("welcome"));
    node.send(offer);
    ASSERT_EQ(node.recv()["frame"], "resume");
    node.call(c.op);
    Json r = node.call({{"op", "recv"}, {"timeout", 30}});
    EXPECT_TRUE(r.contains("closed")) << r.dump();
    EXPECT_EQ(r["code"], nullptr) << r.dump();
  }
  EXPECT_FALSE(fs::exists(brain.dir() / "inbox" / ".part" / std::string(64, 'b')))
      << "nothing of the large frame was taken";

  // A frame of exactly 16 MiB is a chunk like any other.
  ASSERT_TRUE(node.connect().contains("welcome"));
  node.send(offer);
  ASSERT_EQ(node.recv()["frame"], "resume");
  EXPECT_TRUE(node.call({{"op", "binary"}, {"size", frame_max}}).contains("ok"));
  node.send(state("jobs"));
  EXPECT_EQ(node.recv()["frame"], "state-is");
  EXPECT_EQ(fs::file_size(brain.dir() / "inbox" / ".part" / std::string(64, 'b')), frame_max - 8);
  // The node's close is answered at once (the node would otherwise wait for it).
  Json before = node.call({{"op", "recv"}, {"timeout", 0}});
  Json closed = node.call({{"op", "close"}});
  EXPECT_LT(closed["at"].get<double>() - before["at"].get<double>(), 1.5) << closed.dump();
}

// Connections that never finish TLS, and connections that finish TLS and the
// upgrade but never authenticate, are cut at the deadline.
TEST_F(Link, ConnectionsThatNeverAuthenticateAreCutAtTheDeadline) {
  Limits limits;
  limits.handshake = std::chrono::seconds(1);
  const double deadline = 1.0;
  Brain brain(limits);
  Node loris(brain, seed(9));
  ASSERT_TRUE(loris.call({{"op", "loris"}, {"tcp", 4}, {"auth", 4}}).contains("ok"));
  Json held = loris.call({{"op", "loris_wait"}});
  std::vector<double> lifetimes;
  int challenged = 0;
  for (const auto& t : held["tcp"]) lifetimes.push_back(t[1].get<double>() - t[0].get<double>());
  for (const auto& t : held["auth"]) {
    challenged += t[1].is_null() ? 0 : 1;
    lifetimes.push_back(t[2].get<double>() - t[0].get<double>());
  }
  ASSERT_EQ(lifetimes.size(), 8u);
  EXPECT_GE(*std::min_element(lifetimes.begin(), lifetimes.end()), deadline * 0.9) << held.dump();
  EXPECT_EQ(challenged, 4) << "the upgraded ones got as far as the challenge";
}

// The link's sockets in this process (the listener and the accepted
// connections): whether each is close-on-exec and keeps the connection alive.
struct LinkSocket {
  bool cloexec = false;
  bool keep_alive = false;
};
std::vector<LinkSocket> link_sockets(std::uint16_t port) {
  std::vector<LinkSocket> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in at{};
    socklen_t len = sizeof at;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0 || at.sin_family != AF_INET ||
        ntohs(at.sin_port) != port)
      continue;
    int on = 0;
    socklen_t on_len = sizeof on;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &on_len);
    out.push_back({(::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, on != 0});
  }
  return out;
}

// Idle TCP connections from one host, a thousand of them, take no more than
// that host's places: the listener goes on accepting and cuts the oldest, and
// a trusted node from the same host is welcomed at once. Its session is then
// watched by keep-alive; every socket of the link is kept from children.
TEST_F(Link, AFloodOfIdleConnectionsDoesNotKeepATrustedNodeOut) {
  constexpr int flood = 1000;
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit raised = old;
  raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 4096);
  ASSERT_GE(raised.rlim_cur, 2 * flood + 200u) << "too few descriptors for the test";
  ::setrlimit(RLIMIT_NOFILE, &raised);

  const Limits limits;  // the daemon's own: 10 s to authenticate, 16 places per address
  Brain brain(limits);
  brain.trust(seed(2));
  Node node(brain, seed(2));
  std::vector<common::Fd> idle;
  for (int i = 0; i < flood; ++i) {
    auto c = common::tcp::connect("127.0.0.1", std::to_string(brain.port()),
                                  std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(c.outcome, common::tcp::Connected::Outcome::Connected) << c.error;
    idle.push_back(std::move(c.fd));
  }
  // Which of them the brain still holds: those it has not closed.
  auto open_ones = [&] {
    std::vector<int> at;
    std::vector<pollfd> fds;
    for (const auto& fd : idle) fds.push_back({fd.get(), POLLIN, 0});
    ::poll(fds.data(), fds.size(), 0);
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) at.push_back(static_cast<int>(i));
    return at;
  };
  auto wait_open = [&](std::size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (open_ones().size() != n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return open_ones();
  };
  std::vector<int> newest(limits.per_address);
  std::iota(newest.begin(), newest.end(), flood - static_cast<int>(limits.per_address));
  ASSERT_EQ(wait_open(limits.per_address), newest) << "only the newest keep their places";

  auto began = std::chrono::steady_clock::now();
  Json welcome = node.connect();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(welcome.contains("welcome")) << welcome.dump();
  EXPECT_LT(took, std::chrono::seconds(1));
  RecordProperty("welcome_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  node.send(deliver("через толпу"));
  EXPECT_EQ(node.recv(), ack("через толпу"));
  EXPECT_EQ(brain.context().answers->subscribed(), 1u) << "connections that never authenticate hear no answers";
  // The node took the place of the oldest idle one.
  EXPECT_EQ(wait_open(limits.per_address - 1), std::vector<int>(newest.begin() + 1, newest.end()));

  auto sockets = link_sockets(brain.port());
  EXPECT_EQ(sockets.size(), 1 + limits.per_address) << "the listener, the node and the idle ones";
  EXPECT_TRUE(std::all_of(sockets.begin(), sockets.end(), [](const LinkSocket& s) { return s.cloexec; }));
  EXPECT_EQ(std::count_if(sockets.begin(), sockets.end(), [](const LinkSocket& s) { return s.keep_alive; }), 1)
      << "the authenticated connection alone";

  idle.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace channel_session_test
}  // namespace duvovo_zazi::channel
