#include "common/files.hpp"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace common::files {
namespace common_files_test {

using testsupport::mode_of;

TEST(FilesDisplay, IllFormedSequencesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain/путь.json", "plain/путь.json"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a cut 3-byte sequence is one subpart
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},          // overlong lead: every byte on its own
      {"\xED\xA0\x80", r + r + r},  // a surrogate is never well formed
      {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(display(fs::path(c.in)), c.want) << c.in;
  EXPECT_EQ(display(fs::path("dir/\xFF.json")), "dir/" + r + ".json");
}

TEST(FilesSafeName, OneComponentWithoutALeadingDot) {
  for (const char* ok : {"a", "a..b", "встреча.m4a", "x.", "a b"}) EXPECT_TRUE(safe_name(ok)) << ok;
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string(".part"), std::string("../x"),
                          std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_FALSE(safe_name(bad)) << bad;
}

TEST(FilesPrivate, FoldersAre0700AndFiles0600EvenWhenTheyWereOpen) {
  testsupport::TempDir dir;
  const fs::path folder = dir / "a" / "private";
  ensure_private_dir(folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  ::chmod(folder.c_str(), 0755);
  ensure_private_dir(folder);
  EXPECT_EQ(mode_of(folder), 0700u) << "an existing folder is tightened";

  const fs::path file = folder / "f.json";
  write_atomic(file, "{}", 0644);
  EXPECT_EQ(mode_of(file), 0644u);
  write_private(file, "{\"k\":1}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read(file), "{\"k\":1}");

  // A private file's folder is private too: made so, with what is missing on
  // the way, or tightened when it was left open.
  const fs::path deep = dir / "b" / "c" / "f.json";
  write_private(deep, "x");
  EXPECT_EQ(mode_of(deep), 0600u);
  for (const fs::path& made : {dir / "b", dir / "b" / "c"}) EXPECT_EQ(mode_of(made), 0700u) << made;
  ::chmod((dir / "b" / "c").c_str(), 0755);
  write_private(deep, "y");
  EXPECT_EQ(mode_of(dir / "b" / "c"), 0700u);
}

// Scratch folders: private, never shared by two calls, and gone with their
// content when the owner goes, also after a move.
TEST(FilesWorkDir, PrivateUniqueAndRemovedWithItsContent) {
  testsupport::TempDir dir;
  fs::path first_path;
  {
    WorkDir first(dir.path(), "проверка-кадра");
    WorkDir second(dir.path(), "проверка-кадра");
    first_path = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(first.path().parent_path(), dir.path());
    EXPECT_TRUE(first.path().filename().string().starts_with("проверка-кадра-")) << first.path();
    EXPECT_EQ(mode_of(first.path()), 0700u);

    const fs::path file = first.write("кадр.jpg", "bytes");
    EXPECT_EQ(read(file), "bytes");
    EXPECT_EQ(mode_of(file), 0600u);
    fs::create_directory(first / "inner");
    write_new(first / "inner" / "x", "y");

    WorkDir moved(std::move(first));
    EXPECT_EQ(moved.path(), first_path);
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "both folders removed, the moved-from one not twice";

  EXPECT_THROW(WorkDir(dir / "missing", "x"), std::system_error);
}

// A claimed folder is always one nobody had: a name taken by anything (a
// folder, a file, a link to elsewhere) is passed over, never reused.
TEST(FilesClaimDir, TheFirstFreeNameIsMade) {
  testsupport::TempDir dir;
  EXPECT_EQ(claim_dir(dir.path(), "100"), dir / "100");
  testsupport::write_file(dir / "100-2", "a file");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "100-3");
  EXPECT_EQ(claim_dir(dir.path(), "100"), dir / "100-4");
  EXPECT_EQ(claim_dir(dir.path(), "100"), dir / "100-5");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_THROW(claim_dir(dir / "missing", "100"), std::system_error);
}

// A file of a scratch folder is always new: an existing file or a link
// planted under its name is refused, never written through.
TEST(FilesWorkDir, WriteNewRefusesExistingFilesAndLinks) {
  testsupport::TempDir dir;
  const fs::path target = dir / "target";
  write_new(target, "original");
  EXPECT_THROW(write_new(target, "again"), std::system_error);
  fs::create_symlink(target, dir / "link");
  EXPECT_THROW(write_new(dir / "link", "through"), std::system_error);
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_THROW(write_new(dir / "dangling", "through"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(read(target), "original");
}

// What a crash leaves of an atomic write: the temporary sibling. Those of
// processes that ended are swept; a live writer's and other files stay.
TEST(FilesTemporaries, UniqueWhileWrittenAndSweptWhenTheirWriterIsGone) {
  testsupport::TempDir dir;
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string gone = std::to_string(dead), alive = std::to_string(::getppid());
  const std::vector<std::string> swept = {"item.json.tmp" + gone, "item.json.tmp" + gone + "-3"};
  const std::vector<std::string> kept = {"item.json.tmp" + alive + "-1", "a.json.tmp", "notes.tmp" + gone + "-x",
                                         "item.json"};
  for (const auto& n : swept) testsupport::write_file(dir / n, "half");
  for (const auto& n : kept) testsupport::write_file(dir / n, "keep");
  EXPECT_EQ(sweep_temporaries(dir.path()), swept.size());
  for (const auto& n : swept) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;

  // A write leaves no temporary sibling behind.
  write_atomic(dir / "item.json", "new");
  EXPECT_EQ(read(dir / "item.json"), "new");
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    leftovers += e.path().filename().native().starts_with("item.json.tmp" + std::to_string(::getpid()));
  EXPECT_EQ(leftovers, 0u);
}

// A replacement written in pieces shows nothing at the target until its
// commit; one dropped half-written leaves the old content and no sibling.
TEST(FilesReplacement, TargetChangesOnlyAtTheCommit) {
  testsupport::TempDir dir;
  const fs::path target = dir / "sub" / "clip.mp4";
  auto siblings = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(target.parent_path())) n += e.path() != target;
    return n;
  };
  {
    Replacement r(target, 0600);
    r.write("first ");
    r.write("piece");
    EXPECT_FALSE(fs::exists(target));
    r.commit();
  }
  EXPECT_EQ(read(target), "first piece");
  EXPECT_EQ(mode_of(target), 0600u);
  {
    Replacement r(target);
    r.write("half of a new");
  }
  EXPECT_EQ(read(target), "first piece");
  EXPECT_EQ(siblings(), 0u);
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A record written through its own temporary name: a crash between the write
// and the rename leaves the old record and that one file beside it, and the
// next write goes through the leftover.
TEST(FilesTemporaryName, ACrashLeavesOnlyThatNameAndTheNextWriteTakesIt) {
  testsupport::TempDir dir;
  const fs::path target = dir / "ход.json";
  const Temporary through{"ход.json.часть"};
  write_atomic(target, through, "old record", 0600);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ход.json"});

  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    Replacement r(target, through, 0600);
    r.write("a longer record that never got its rename");
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(read(target), "old record");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"ход.json", "ход.json.часть"}));
  EXPECT_EQ(sweep_temporaries(dir.path()), 0u) << "a named temporary is the next write's, not the sweep's";

  write_atomic(target, through, "new");
  EXPECT_EQ(read(target), "new") << "the leftover is truncated, not written into";
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ход.json"});

  // A write that fails at its rename takes its temporary away too.
  fs::create_directories(dir / "занято" / "внутри");
  EXPECT_THROW(write_atomic(dir / "занято", Temporary{"занято.часть"}, "x"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "занято.часть"));
}

// A temporary name is one entry of the target's folder and never the target
// itself, and a link planted under it is not written through.
TEST(FilesTemporaryName, NamesOutsideTheFolderAndLinksAreRefused) {
  testsupport::TempDir dir;
  const fs::path target = dir / "sub" / "кастинг.json";
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {"", EINVAL},
      {".", EINVAL},
      {"..", EINVAL},
      {"../кастинг.json.часть", EINVAL},
      {"кастинг.json", EINVAL},
      {std::string("a\0b", 3), EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      write_atomic(target, Temporary{c.name}, "x");
      ADD_FAILURE() << "written";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "sub")) << "nothing is made for a refused name";

  fs::create_directory(dir / "sub");
  testsupport::write_file(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "sub" / "кастинг.json.часть");
  try {
    write_atomic(target, Temporary{"кастинг.json.часть"}, "x");
    ADD_FAILURE() << "written through a link";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  EXPECT_EQ(read(dir / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::exists(target));
}

// A folder's lock keeps a second holder out, from another descriptor of this
// process or from another process, goes with its holder's process, and leaves
// the locks of the files inside alone.
TEST(FilesLock, AFolderLockExcludesAcrossDescriptorsAndProcesses) {
  testsupport::TempDir dir;
  const fs::path world = dir / "мир";
  fs::create_directory(world);
  {
    auto first = Lock::try_folder(world);
    ASSERT_TRUE(first);
    EXPECT_FALSE(Lock::try_folder(world));
    EXPECT_TRUE(Lock::try_take(world / ".ответ")) << "a file inside has a lock of its own";
    EXPECT_THROW(first->record("x"), std::system_error);
  }

  // The holder is another process: it says when it holds the lock, and lets
  // go by ending when its pipe is closed.
  io::Pipe held = io::pipe(), go = io::pipe();
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    go.write.reset();
    Lock lock = Lock::folder(world);
    io::write_all(held.write.get(), "h");
    char c;
    io::read_some(go.read.get(), &c, 1);
    ::_exit(0);
  }
  held.write.reset();
  go.read.reset();
  char c = 0;
  ASSERT_EQ(io::read_some(held.read.get(), &c, 1), 1);
  EXPECT_FALSE(Lock::try_folder(world));
  auto waiter = std::async(std::launch::async, [&] { return Lock::folder(world).held(); });
  go.write.reset();
  EXPECT_TRUE(waiter.get()) << "taken once the holder has gone";
  ::waitpid(holder, nullptr, 0);

  struct Case {
    const char* what;
    fs::path path;
    int error;
  } refused[] = {
      {"a missing folder", dir / "нет", ENOENT},
      {"a file", world / ".ответ", ENOTDIR},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    try {
      Lock::folder(r.path);
      ADD_FAILURE() << "locked";
    } catch (const Lock::Error& e) {
      EXPECT_EQ(e.step(), Lock::Step::Open);
      EXPECT_EQ(e.code().value(), r.error);
    }
    EXPECT_FALSE(fs::exists(dir / "нет")) << "a folder lock makes nothing";
  }
}

// A shared file is made as one written in place would be, with the umask
// taken off; a replaced one keeps whatever mode it had.
TEST(FilesReplacement, SharedFilesFollowTheUmask) {
  testsupport::TempDir dir;
  const mode_t old = ::umask(027);
  write_shared(dir / "a" / "lore.md", "one");
  write_atomic(dir / "exact", "one", 0644);
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "a" / "lore.md"), 0640u);
  EXPECT_EQ(mode_of(dir / "exact"), 0644u);
  fs::permissions(dir / "a" / "lore.md", fs::perms::owner_read | fs::perms::owner_write);
  write_shared(dir / "a" / "lore.md", "two");
  EXPECT_EQ(read(dir / "a" / "lore.md"), "two");
  EXPECT_EQ(mode_of(dir / "a" / "lore.md"), 0600u);
}

// A lock held by another open file is not taken without waiting; the holder's
// record is what the others read.
TEST(FilesLock, TryTakeAndRecord) {
  testsupport::TempDir dir;
  const fs::path path = dir / "serve.lock";
  auto first = Lock::try_take(path);
  ASSERT_TRUE(first);
  first->record("12345\n");
  first->record("42\n");  // replaced, not appended
  EXPECT_EQ(testsupport::read_file(path), "42\n");
  EXPECT_FALSE(Lock::try_take(path));
  first.reset();
  auto again = Lock::try_take(path);
  EXPECT_TRUE(again);
  EXPECT_TRUE(fs::exists(path)) << "a kept lock file stays";
}

// A removed lock file is there only while held or waited for, and the one
// who waited on the removed file still excludes a newcomer.
TEST(FilesLock, RemovedFileStillExcludes) {
  testsupport::TempDir dir;
  const fs::path path = dir / "virezov.lock";
  auto first = std::make_unique<Lock>(path, 0600, Lock::Leave::Removed);
  auto second = std::async(std::launch::async, [&] {
    Lock l(path, 0600, Lock::Leave::Removed);
    // Held on the file the path names now: a newcomer cannot take it.
    EXPECT_FALSE(Lock::try_take(path));
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  first.reset();
  second.get();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace common_files_test
}  // namespace common::files
