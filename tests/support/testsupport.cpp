/*
 * Shared helpers for tests. They make and remove a temporary folder, set and restore environment
 * variables, and run child programs (captured, or logged to a file). They also bind loopback ports
 * and read and write files. ffmpeg and ffprobe are run to make and inspect media. Processes are
 * watched through /proc, and a condition is polled until a time limit.
 */
#include "support/testsupport.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/child.hpp"
#include "common/files.hpp"

// LeakSanitizer of this compiler's runtime follows the dynamic TLS blocks of
// libraries opened at run time (GMime and its glib, opened on first use)
// through its __tls_get_addr interceptor, and with some layouts of the test
// binary it reads a stale block at exit and dies ("Tracer caught signal 11")
// after every test has passed. No leak check here depends on those blocks, so
// they are not followed; ASAN_OPTIONS given at run time still apply on top.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "virezov-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place, so the changed tmpl is the created path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The earlier value, or its absence, is saved before any change, so the destructor restores
  // exactly the state it found.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

Run run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        const std::string& input) {
  if (argv.empty()) throw std::runtime_error("nothing to run");
  namespace child = common::child;
  child::Command cmd{.args = {argv.begin() + 1, argv.end()}, .env = env};
  cmd.own_group = false;  // ended with the test, as a program the test's shell started
  cmd.in = cmd.out = cmd.err = child::Stdio::Pipe;
  child::Output o;
  try {
    // The program is found on the test's own PATH: `env` may point the child's
    // PATH at a folder of fakes that does not hold the program itself.
    cmd.program = child::resolve({.program = argv[0]});
    o = child::run(cmd, {.input = input});
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + e.code().message());
  }
  // A child ended by a signal reports 128 plus the signal number, as a shell does: SIGKILL (9)
  // gives 137.
  return {o.exit.signal != 0 ? 128 + o.exit.signal : o.exit.code, std::move(o.out), std::move(o.err)};
}

common::child::Child start_logged(const std::vector<std::string>& argv, const fs::path& log) {
  if (argv.empty()) throw std::runtime_error("nothing to run");
  namespace child = common::child;
  child::Command cmd{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  // Standard output and standard error go to the same log file.
  cmd.out = cmd.err = child::Stdio::File;
  cmd.file = log;
  try {
    return child::spawn(cmd);
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + e.code().message());
  }
}

Bound bind_loopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of programs spawned afterwards.
  common::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  socklen_t len = sizeof at;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return {};
  return {std::move(fd), ntohs(at.sin_port)};
}

std::uint16_t free_port() {
  // The socket closes when b leaves scope, so the port is free on return but not reserved; another
  // process can take it before the test binds it.
  Bound b = bind_loopback();
  if (!b.fd) throw std::runtime_error("no free port");
  return b.port;
}

std::string virezov() {
  const char* p = std::getenv("VIREZOV_BIN");
  if (!p || !*p) throw std::runtime_error("VIREZOV_BIN is not set (run the tests through ctest)");
  return p;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) { return common::files::read(path); }

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return st.st_mode & 07777;
}

std::string flat_jpeg(const fs::path& dir, const std::string& colour) {
  const fs::path out = dir / (colour + ".jpg");
  // A single 64x64 frame of solid colour is written to dir/colour.jpg and then read back as bytes.
  Run made = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + colour + ":s=64x64", "-frames:v",
                  "1", out.string()});
  if (made.status != 0) throw std::runtime_error("ffmpeg made no picture: " + made.err);
  return read_file(out);
}

void lavfi(const fs::path& out, const std::vector<std::string>& source) {
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i"};
  argv.insert(argv.end(), source.begin(), source.end());
  argv.push_back(out.string());
  Run made = run(argv);
  if (made.status != 0) throw std::runtime_error("ffmpeg made no " + out.filename().string() + ": " + made.err);
}

nlohmann::json probe(const fs::path& file) {
  Run r = run({"ffprobe", "-v", "error", "-show_entries",
               "stream=codec_type,codec_name,width,height,r_frame_rate,pix_fmt:format=duration", "-of", "json",
               file.string()});
  if (r.status != 0) throw std::runtime_error("ffprobe cannot read " + file.string() + ": " + r.err);
  return nlohmann::json::parse(r.out);
}

double seconds_of(const nlohmann::json& probed) { return std::stod(probed["format"]["duration"].get<std::string>()); }

std::uint64_t ram_total_mb() {
  std::ifstream f("/proc/meminfo");
  // Each meminfo line is read as key, number and rest; MemTotal is in kB, so shifting by 10 gives
  // MiB, e.g. 16384000 kB gives 16000. A missing key gives 0.
  for (std::string key; f >> key;) {
    std::uint64_t kb = 0;
    f >> kb;
    if (key == "MemTotal:") return kb >> 10;
    f.ignore(256, '\n');
  }
  return 0;
}

bool running(long pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  // The command name in parentheses may itself hold spaces or parentheses, so the last ") " ends
  // it; the state letter follows, and 'Z' (zombie) counts as not running. A missing /proc entry
  // gives false.
  auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool blocked_on_flock(long pid) {
  std::ifstream locks("/proc/locks");
  const std::string who = " " + std::to_string(pid) + " ";
  // A lock that is waited for shows "-> " before FLOCK; the pid is matched with spaces around it,
  // so 12 does not match inside 123.
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos) return true;
  return false;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  // The check is polled every 20 ms until the limit passes, and then made once more, so even a
  // zero limit checks once.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

}  // namespace testsupport
