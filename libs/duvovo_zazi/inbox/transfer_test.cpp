#include "duvovo_zazi/inbox/transfer.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "support/testsupport.hpp"

namespace duvovo_zazi::transfer {
namespace inbox_transfer_test {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

Artifact artifact(const std::string& content, std::string name = "meeting.m4a") {
  return {common::Sha256::hex_of(content), std::move(name), content.size()};
}

std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

template <class F>
TransferError transfer_error(F&& f) {
  try {
    f();
  } catch (const TransferError& e) {
    return e;
  }
  ADD_FAILURE() << "no TransferError";
  return TransferError::gap(~0ull, ~0ull);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

TEST(Inbox, UploadInChunksResumesAndPublishes) {
  TempDir tmp;
  fs::path dir = tmp / "data" / "inbox";
  Inbox inbox(dir);
  EXPECT_TRUE(fs::is_directory(dir / ".part"));

  std::string content = pattern(3000);
  Artifact a = artifact(content);
  EXPECT_EQ(inbox.offer(a), Reply::need(0));
  EXPECT_EQ(tree(dir), std::set<std::string>{".part"});  // an offer creates nothing

  EXPECT_EQ(inbox.write(a, 0, content.substr(0, 1000)), 1000u);
  EXPECT_EQ(inbox.offer(a), Reply::need(1000));

  auto gap = transfer_error([&] { inbox.write(a, 0, content.substr(0, 10)); });
  EXPECT_EQ(gap.kind(), TransferError::Kind::Gap);
  EXPECT_EQ(gap.got(), 0u);
  EXPECT_EQ(gap.want(), 1000u);
  EXPECT_STREQ(gap.what(), "кусок пришёл со смещения 0, а ждали 1000");

  // The connection broke; a new inbox (a restart) resumes from the partial file.
  Inbox after(dir);
  EXPECT_EQ(after.offer(a), Reply::need(1000));
  EXPECT_EQ(after.write(a, 1000, content.substr(1000, 1500)), 2500u);
  EXPECT_EQ(after.write(a, 2500, ""), 2500u);  // an empty chunk changes nothing
  EXPECT_EQ(after.write(a, 2500, content.substr(2500)), 3000u);

  write_file(dir / a.name, "an older recording");
  Outcome o = after.finish(a);
  EXPECT_EQ(o, Outcome::stored((dir / a.name).string()));
  EXPECT_EQ(read_file(dir / a.name), content);
  EXPECT_FALSE(fs::exists(after.part_of(a)));
  EXPECT_EQ(after.offer(a), Reply::have());
}

TEST(Inbox, ChunksNeverPassThePromisedSize) {
  TempDir tmp;
  Inbox inbox(tmp.path());
  Artifact a{std::string(64, 'a'), "x.bin", 1000};
  auto gap = transfer_error([&] { inbox.write(a, 4096, "x"); });
  EXPECT_STREQ(gap.what(), "кусок пришёл со смещения 4096, а ждали 0");

  auto too_long = transfer_error([&] { inbox.write(a, 0, std::string(2048, 'x')); });
  EXPECT_EQ(too_long.kind(), TransferError::Kind::TooLong);
  EXPECT_EQ(too_long.got(), 2048u);
  EXPECT_EQ(too_long.size(), 1000u);
  EXPECT_STREQ(too_long.what(), "файл больше обещанного: 2048 байт против 1000");
  EXPECT_EQ(fs::file_size(inbox.part_of(a)), 0u);  // nothing written

  EXPECT_EQ(inbox.write(a, 0, std::string(999, 'x')), 999u);
  EXPECT_THROW(inbox.write(a, 999, "yz"), TransferError);
  EXPECT_EQ(fs::file_size(inbox.part_of(a)), 999u);
  EXPECT_EQ(inbox.write(a, 999, "y"), 1000u);  // ends exactly at the promised size
}

TEST(Inbox, HaveOnlyForTheSameSizeAndDigest) {
  TempDir tmp;
  Inbox inbox(tmp.path());
  std::string content = "recording one";
  Artifact a = artifact(content, "rec.wav");
  inbox.write(a, 0, "record");

  write_file(tmp / "rec.wav", content);
  EXPECT_EQ(inbox.offer(a), Reply::have());
  // Another recording of the same length is not this one.
  write_file(tmp / "rec.wav", "recording two");
  EXPECT_EQ(inbox.offer(a), Reply::need(6));
  write_file(tmp / "rec.wav", "short");
  EXPECT_EQ(inbox.offer(a), Reply::need(6));
}

TEST(Inbox, FailedVerificationDeletesThePartialFile) {
  struct Case {
    const char* what;
    std::string sent;      // bytes that reach the partial file
    std::string promised;  // the file the artifact describes
    bool behind_our_back;  // the bytes are written to the partial file directly
  };
  const Case cases[] = {
      {"wrong digest", "abcdef", "abcdeg", false},
      {"fewer bytes", "abc", "abcdef", false},
      {"more bytes", "abcdefgh", "abcdef", true},
      {"changed after the chunks", "abcdef", "abcdef", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Inbox inbox(tmp.path());
    Artifact a = artifact(c.promised);
    if (c.behind_our_back) {
      if (std::string_view(c.what) == "changed after the chunks") {
        inbox.write(a, 0, c.sent);
        write_file(inbox.part_of(a), "abcdeX");  // same length, other content
      } else {
        write_file(inbox.part_of(a), c.sent);
      }
    } else {
      inbox.write(a, 0, c.sent);
    }
    EXPECT_EQ(inbox.finish(a), Outcome::corrupt());
    EXPECT_FALSE(fs::exists(inbox.part_of(a)));
    EXPECT_FALSE(fs::exists(tmp / a.name));
    EXPECT_EQ(inbox.offer(a), Reply::need(0));
  }
}

TEST(Inbox, MalformedArtifactsTouchNothing) {
  const std::string good = std::string(64, 'a');
  const Artifact cases[] = {
      {std::string(64, 'A'), "x", 1},
      {std::string(63, 'a'), "x", 1},
      {std::string(65, 'a'), "x", 1},
      {std::string(63, 'a') + "g", "x", 1},
      {"../" + std::string(61, 'a'), "x", 1},
      {good, "../x", 1},
      {good, "a/b", 1},
      {good, ".", 1},
      {good, "..", 1},
      {good, "", 1},
      {good, "a\\b", 1},
      {good, ".hidden", 1},
      {good, std::string("a\0b", 3), 1},
      {good, std::string(256, 'n'), 1},  // longer than a file name may be: refused at the offer
  };
  TempDir tmp;
  Inbox inbox(tmp / "inbox");
  for (const auto& a : cases) {
    SCOPED_TRACE(a.name + " " + a.sha256);
    EXPECT_THROW(inbox.offer(a), BadArtifact);
    EXPECT_THROW(inbox.write(a, 0, "x"), BadArtifact);
    EXPECT_THROW(inbox.finish(a), BadArtifact);
  }
  EXPECT_EQ(tree(tmp.path()), (std::set<std::string>{"inbox", "inbox/.part"}));
}

// ".." is a traversal only as a whole name; the longest name a file system
// takes is fine. Uploads are private: 0700 folders, 0600 files.
TEST(Inbox, OrdinaryNamesArePublishedAsPrivateFiles) {
  TempDir tmp;
  fs::create_directories(tmp / "inbox");
  ::chmod((tmp / "inbox").c_str(), 0755);
  Inbox inbox(tmp / "inbox");
  for (const std::string& name : {std::string("a..b"), std::string(255, 'n')}) {
    SCOPED_TRACE(name);
    const std::string content = "запись " + name;
    Artifact a = artifact(content, name);
    EXPECT_EQ(inbox.offer(a), Reply::need(0));
    inbox.write(a, 0, content.substr(0, 3));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "inbox" / ".part" / a.sha256).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the partial file";
    inbox.write(a, 3, content.substr(3));
    EXPECT_EQ(inbox.finish(a), Outcome::stored((tmp / "inbox" / name).string()));
    ASSERT_EQ(::stat((tmp / "inbox" / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  for (const char* folder : {"inbox", "inbox/.part"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST(Inbox, EmptyFileNeedsOneEmptyChunk) {
  TempDir tmp;
  Inbox inbox(tmp.path());
  Artifact a = artifact("", "empty.txt");
  EXPECT_THROW(inbox.finish(a), std::system_error);  // no chunk, no partial file
  EXPECT_EQ(inbox.write(a, 0, ""), 0u);
  EXPECT_EQ(inbox.finish(a), Outcome::stored((tmp / "empty.txt").string()));
  EXPECT_EQ(fs::file_size(tmp / "empty.txt"), 0u);
  EXPECT_EQ(inbox.offer(a), Reply::have());
}

TEST(Inbox, TwoConnectionsMeetInOnePartialFile) {
  TempDir tmp;
  Inbox inbox(tmp.path());
  std::string content = pattern(100);
  Artifact a = artifact(content);
  inbox.write(a, 0, content.substr(0, 40));
  EXPECT_EQ(inbox.offer(a), Reply::need(40));
  EXPECT_EQ(inbox.offer(a), Reply::need(40));
  EXPECT_EQ(inbox.write(a, 40, content.substr(40, 30)), 70u);
  EXPECT_EQ(transfer_error([&] { inbox.write(a, 40, content.substr(40, 30)); }).kind(), TransferError::Kind::Gap);
  EXPECT_EQ(inbox.offer(a), Reply::need(70));
}

// Chunks for the same offset from many threads at once: exactly one lands, so
// the file is never appended twice and the running digest stays right.
TEST(Inbox, SimultaneousChunksAreSerialized) {
  TempDir tmp;
  Inbox inbox(tmp.path());
  const std::size_t kChunk = 4096, kChunks = 40;
  std::string content = pattern(kChunk * kChunks);
  Artifact a = artifact(content);
  for (std::size_t k = 0; k < kChunks; ++k) {
    std::atomic<int> landed{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        try {
          inbox.write(a, k * kChunk, std::string_view(content).substr(k * kChunk, kChunk));
          ++landed;
        } catch (const TransferError&) {
          ++refused;
        }
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(landed, 1) << "chunk " << k;
    ASSERT_EQ(refused, 3);
  }
  EXPECT_EQ(inbox.finish(a).kind, Outcome::Kind::Stored);
  EXPECT_EQ(read_file(tmp / a.name), content);
}

// How many upload hashing workers this process has.
int hashing_workers() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "inbox-hash";
  }
  return n;
}

// The same once it has come to `want`, or after 5 s: a worker names itself
// once it runs, which may be after the chunk that started it was written.
int hashing_workers_settled(int want) {
  for (int i = 0; i < 5000 && hashing_workers() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return hashing_workers();
}

// Large chunks are hashed by one worker per upload, fed in order: the digest of
// many of them, across a restart, is that of the whole file, and the worker ends
// with its upload, whether finished or left mid-way.
TEST(Inbox, LargeChunksShareOneWorkerPerUpload) {
  TempDir tmp;
  const std::size_t kChunk = 256 * 1024, kChunks = 12;
  std::string content = pattern(kChunk * kChunks + 1000);
  std::string other = content.substr(0, kChunk * 3);
  Artifact a = artifact(content), b = artifact(other, "other.m4a");
  auto piece = [&](std::size_t k) { return std::string_view(content).substr(k * kChunk, kChunk); };
  {
    Inbox inbox(tmp.path());
    for (std::size_t k = 0; k < 5; ++k) inbox.write(a, k * kChunk, piece(k));
    inbox.write(b, 0, std::string_view(other).substr(0, kChunk));
    EXPECT_EQ(hashing_workers_settled(2), 2);
  }
  EXPECT_EQ(hashing_workers(), 0);  // two uploads dropped mid-way

  Inbox inbox(tmp.path());
  for (std::size_t k = 5; k < kChunks; ++k) inbox.write(a, k * kChunk, piece(k));
  inbox.write(a, kChunks * kChunk, std::string_view(content).substr(kChunks * kChunk));
  EXPECT_EQ(hashing_workers_settled(1), 1);
  EXPECT_EQ(inbox.finish(a).kind, Outcome::Kind::Stored);
  EXPECT_EQ(read_file(tmp / a.name), content);
  EXPECT_EQ(hashing_workers(), 0);

  // A digest that does not match is still caught when the worker fed it.
  Artifact wrong = a;
  wrong.name = "wrong.m4a";
  wrong.sha256 = std::string(64, '0');
  inbox.write(wrong, 0, piece(0));
  EXPECT_EQ(inbox.finish(wrong).kind, Outcome::Kind::Corrupt);
  EXPECT_EQ(hashing_workers(), 0);
}

// The worker hashes chunks after write() has returned: the writer's buffer is
// reused for the next chunk at once (as a connection's message buffer is) and
// scribbled over, yet the digest is that of what was sent. Chunks of 1 MiB are
// handed over as copies, a 5 MiB one is lent and waited for, a small one is
// hashed by the writer after those before it. The file passes several batches
// of early write-back, whose pages are dropped from the cache behind it.
TEST(Inbox, ChunkBuffersAreFreeAsSoonAsWriteReturns) {
  TempDir tmp;
  Inbox inbox(tmp.path());
  std::vector<std::size_t> sizes = {1 << 20, 1 << 20, 1 << 20, 5 << 20, 1 << 20, 300, 1 << 20};
  sizes.insert(sizes.end(), 24, 1 << 20);
  std::size_t total = 0;
  for (auto n : sizes) total += n;
  std::string content = pattern(total);
  Artifact a = artifact(content);
  std::string buffer;
  std::size_t at = 0;
  for (auto n : sizes) {
    buffer.assign(content, at, n);
    EXPECT_EQ(inbox.write(a, at, buffer), at + n);
    std::fill(buffer.begin(), buffer.end(), 'x');
    at += n;
  }
  EXPECT_EQ(inbox.finish(a).kind, Outcome::Kind::Stored);
  EXPECT_EQ(read_file(tmp / a.name), content);
}

TEST(Inbox, WireForms) {
  namespace json = common::json;
  Artifact a{std::string(64, 'f'), "встреча.m4a", 1048576};
  EXPECT_EQ(json::compact(a.to_json()),
            R"({"sha256":")" + std::string(64, 'f') + R"(","name":"встреча.m4a","size":1048576})");
  EXPECT_EQ(Artifact::read(json::parse(json::compact(a.to_json()))), a);

  const std::pair<std::string, Reply> replies[] = {
      {R"({"reply":"have"})", Reply::have()},
      {R"({"reply":"need","from":1048576})", Reply::need(1048576)},
  };
  for (const auto& [text, r] : replies) {
    EXPECT_EQ(json::compact(r.to_json()), text);
    EXPECT_EQ(Reply::read(json::parse(text)), r);
  }
  const std::pair<std::string, Outcome> outcomes[] = {
      {R"({"outcome":"stored","path":"/d/inbox/a.m4a"})", Outcome::stored("/d/inbox/a.m4a")},
      {R"({"outcome":"corrupt"})", Outcome::corrupt()},
  };
  for (const auto& [text, o] : outcomes) {
    EXPECT_EQ(json::compact(o.to_json()), text);
    EXPECT_EQ(Outcome::read(json::parse(text)), o);
  }
  // The tag may stand anywhere; unknown keys are ignored.
  EXPECT_EQ(Reply::read(json::parse(R"({"from":5,"x":1,"reply":"need"})")), Reply::need(5));

  struct Bad {
    void (*read)(const json::Value&);
    const char* text;
  };
  auto reply = +[](const json::Value& v) { Reply::read(v); };
  auto outcome = +[](const json::Value& v) { Outcome::read(v); };
  auto art = +[](const json::Value& v) { Artifact::read(v); };
  const Bad bad[] = {
      {reply, R"({"reply":"maybe"})"},
      {reply, R"({"reply":"need"})"},
      {reply, R"({"from":1})"},
      {reply, R"({"reply":"need","from":-1})"},
      {reply, R"({"reply":"have","reply":"have"})"},
      {reply, R"("have")"},
      {outcome, R"({"outcome":"stored"})"},
      {outcome, R"({"outcome":"Stored","path":"p"})"},
      {art, R"({"sha256":"a","name":"b"})"},
      {art, R"({"sha256":"a","name":"b","size":1,"size":1})"},
  };
  for (const auto& c : bad) EXPECT_THROW(c.read(json::parse(c.text)), json::Error) << c.text;
}

}  // namespace inbox_transfer_test
}  // namespace duvovo_zazi::transfer
