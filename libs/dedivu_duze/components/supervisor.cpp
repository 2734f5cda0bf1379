/*
 * Builds the supervisor's component map and start order from a manifest set, and looks components
 * up by id. Status changes and log lines are stored under each component's own lock and then
 * announced on the event feed. It probes whether components are installed, and reuses a command
 * probe's result while its program, its absolute-path arguments, its environment and its working
 * directory stay the same. It also builds the status view and its JSON. `set_status` compares the
 * new status under the lock and emits only after the lock is released, so each real change is
 * announced once and subscribers never run under the mutex. `probe_all` and `view` both walk
 * `order_`, so their events and rows follow start order.
 */
#include "dedivu_duze/components/supervisor.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "dedivu_duze/components/error.hpp"
#include "dedivu_duze/components/process.hpp"

namespace dedivu_duze::supervisor {

namespace json = common::json;

// ---------------------------------------------------------------- views

json::Json ComponentView::to_json() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["name"] = name;
  j["kind"] = std::string(manifest::tag(kind));
  // An absent optional becomes JSON null rather than a missing key, so every row carries the same
  // keys (the test's db row shows "description":null).
  j["description"] = description ? json::Json(*description) : json::Json(nullptr);
  j["explain"] = explain ? json::Json(*explain) : json::Json(nullptr);
  j["status"] = status.to_json();
  j["installed"] = installed ? json::Json(*installed) : json::Json(nullptr);
  j["pid"] = pid ? json::Json(*pid) : json::Json(nullptr);
  j["restarts"] = restarts;
  j["vram_mb"] = vram_mb;
  j["ram_mb"] = ram_mb;
  j["depends_on"] = depends_on;
  json::Json modes_json = json::Json::array();
  // Modes are written as their tag text, in manifest order.
  for (auto m : modes) modes_json.push_back(std::string(manifest::tag(m)));
  j["modes"] = std::move(modes_json);
  return j;
}

json::Json to_json(const std::vector<ComponentView>& views) {
  json::Json a = json::Json::array();
  for (const auto& v : views) a.push_back(v.to_json());
  return a;
}

std::optional<std::string> explain_for(const Manifest& m, const Status& status) {
  switch (status.kind()) {
    case Status::Kind::Unhealthy:
    case Status::Kind::Failed:
      // Unhealthy and Failed share one text: with explain "X" and reason "code 1" the result is "X
      // (code 1)".
      if (m.explain) return fmt::format("{} ({})", *m.explain, status.reason());
      return status.reason();
    case Status::Kind::NotInstalled: return fmt::format("{} не установлен на этой машине", m.name);
    // Every other kind, such as Stopped, Ready, Starting, Running or Installing, gets no
    // explanation.
    default: return std::nullopt;
  }
}

std::optional<manifest::Command> install_command(const manifest::Install& install) {
  // Precedence is macos, then cmd, then brew. Other fields such as winget or windows are never
  // read, so an install holding only those yields none.
  if (install.macos) return *install.macos;
  if (install.cmd) return *install.cmd;
  if (install.brew) {
    manifest::Command c;
    c.cmd = "brew";
    // A brew formula "x" becomes the command brew with arguments install x.
    c.args = {"install", *install.brew};
    return c;
  }
  return std::nullopt;
}

void pump(Supervisor& s, Component& c, common::Fd pipe, logs::Stream stream) {
  // Each line goes through Supervisor::log, which appends it to the ring and broadcasts it. The
  // lambda holds `s` and `c` by reference, so both must outlive the read loop.
  logs::read_lines(std::move(pipe), [&](std::string line) { s.log(c, stream, line); });
}

// ---------------------------------------------------------------- supervisor

std::shared_ptr<Supervisor> Supervisor::create(const manifest::ManifestSet& set, Variables vars, process::Launch launch,
                                               common::Clock& clock, std::shared_ptr<process::Children> children) {
  // The order is computed before anything is allocated, so a set that cannot be ordered fails here
  // with no Supervisor built.
  auto order = set.start_order();
  // The constructor is private, so make_shared cannot reach it and a plain new is used.
  std::shared_ptr<Supervisor> s(new Supervisor(std::move(vars), std::move(launch), clock, std::move(children)));
  s->order_.reserve(order.size());
  // Only ids are kept, so the supervisor holds no pointers into `set` after create returns.
  for (const Manifest* m : order) s->order_.push_back(m->id);
  s->components_.reserve(set.size());
  // Component takes its Manifest by value, so each component keeps its own copy.
  for (const Manifest& m : set) s->components_.emplace(m.id, std::make_shared<Component>(m));
  return s;
}

std::shared_ptr<Component> Supervisor::component(std::string_view id) const {
  auto it = components_.find(std::string(id));
  // An unknown id throws instead of returning null, so callers never test for a missing component.
  if (it == components_.end()) throw error::Error::unknown_component(std::string(id));
  return it->second;
}

void Supervisor::emit_status(std::string_view id, Status status) {
  // A status event leaves its log line default-constructed.
  events_.send(Event{Event::Kind::Status, std::string(id), std::move(status), {}});
}

void Supervisor::set_status(Component& c, Status status) {
  // std::exchange stores the new status and hands back the old one under the lock. Only a real
  // difference leads to an emit, which happens after the lock is released.
  bool changed = c.with_state([&](State& st) { return std::exchange(st.status, status) != status; });
  if (changed) emit_status(c.id(), std::move(status));
}

bool Supervisor::set_status(Component& c, Status status, std::uint64_t run) {
  bool changed = false;
  // A write from an older run is dropped: nothing is stored, nothing is emitted, and the caller
  // gets false.
  if (!c.update(run, [&](State& st) { changed = std::exchange(st.status, status) != status; })) return false;
  if (changed) emit_status(c.id(), std::move(status));
  return true;
}

void Supervisor::log(Component& c, logs::Stream stream, std::string_view text) {
  logs::Line line = c.with_state([&](State& st) { return st.logs.push(stream, text); });
  // Log events carry a placeholder stopped status; for Kind::Log only the line is meant.
  events_.send(Event{Event::Kind::Log, c.id(), Status::stopped(), std::move(line)});
}

std::vector<logs::Line> Supervisor::logs(std::string_view id) const {
  // The ring is copied under the lock. An unknown id throws through component().
  return component(id)->with_state([](State& st) { return st.logs.snapshot(); });
}

namespace {

// A file's state as the probe reuse rule compares it: "-" when it is absent.
std::string file_mark(const std::string& path) {
  struct stat st {};
  // Any stat failure, not just an absent file, gives "-".
  if (::stat(path.c_str(), &st) != 0) return "-";
  // Device, inode, size and mtime to the nanosecond (padded to nine digits). Replacing the file
  // changes the inode, and a rewrite of the same size at a later time changes the mtime; either
  // way the mark differs.
  return fmt::format("{}:{}:{}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// What a command probe runs, with the state of its program file and of the
// arguments that name files; none when the program file is absent.
std::optional<std::vector<std::string>> probe_key(const common::child::Command& cmd, const std::string& file) {
  std::string mark = file_mark(file);
  // Without a program file there is no key, and the caller runs the probe without caching it.
  if (mark == "-") return std::nullopt;
  std::vector<std::string> key{file, mark};
  for (const auto& a : cmd.args) {
    key.push_back(a);
    // Only arguments starting with '/' get a file mark; others compare as text alone. An absent
    // file adds "-", so its later appearance changes the key.
    if (a.starts_with('/')) key.push_back(file_mark(a));
  }
  // Each entry is "name=value", or "name-" when it has no value, so a set variable and an unset
  // one give different keys.
  for (const auto& [name, value] : cmd.env) key.push_back(name + (value ? "=" + *value : "-"));
  key.push_back(cmd.cwd ? cmd.cwd->string() : "");
  return key;
}

// A probe's run: its result, or none when it did not run to its end (cut at
// the limit, or not started), which is not worth keeping.
std::optional<bool> run_probe(const common::child::Command& cmd) {
  try {
    auto out = common::child::run(cmd, {.limit = kProbeLimit});
    if (out.timed_out) return std::nullopt;
    // Only a successful exit counts as installed; a non-zero status or a signal reads as false.
    return out.exit.success();
  } catch (const std::exception&) {
    return std::nullopt;  // the program cannot be started
  }
}

}  // namespace

bool Supervisor::probe(const Component& c) const {
  const auto& probe = c.manifest().probe;
  if (!probe) return true;
  if (const auto* path = std::get_if<manifest::PathProbe>(&*probe)) {
    std::error_code ec;
    // The error_code overload makes an unreadable path read as absent instead of throwing.
    return std::filesystem::exists(process::expand(path->path, vars_), ec);
  }
  // Anything that is not a path probe is taken as a command probe.
  common::child::Command cmd = process::build(std::get<manifest::Command>(*probe), vars_, launch_);
  // All three streams go to null, so the probe's output is neither captured nor mixed into the
  // daemon's.
  cmd.in = common::child::Stdio::Null;
  cmd.out = common::child::Stdio::Null;
  cmd.err = common::child::Stdio::Null;
  std::string file;
  try {
    // resolve gives the program file's path; its throw means the program cannot be found, and that
    // result is never cached.
    file = common::child::resolve(cmd);
  } catch (const std::exception&) {
    return false;  // the program is missing: nothing to run
  }
  // Taken before the run: a file changed while it runs is seen by the next probe.
  auto ran = probe_key(cmd, file);
  // The file vanished between resolve and stat, so the probe runs with no cache entry read or
  // written.
  if (!ran) return run_probe(cmd).value_or(false);
  {
    // The lock covers only the lookup and is released for the run, so a slow probe never holds up
    // others. Two probes of one component may both run, and the last store wins.
    std::lock_guard g(probes_m_);
    auto it = probes_.find(c.manifest().id);
    // A cached result is used only when the whole key vector matches element by element.
    if (it != probes_.end() && it->second.ran == *ran) return it->second.installed;
  }
  auto out = run_probe(cmd);
  // A timed-out or unstarted run reads as false and leaves any earlier entry in place.
  if (!out) return false;
  std::lock_guard g(probes_m_);
  // The stored key is the one taken before the run.
  probes_[c.manifest().id] = ProbeRun{std::move(*ran), *out};
  return *out;
}

void Supervisor::probe_all() {
  for (const auto& id : order_) {
    auto& c = *components_.at(id);
    // The probe runs outside the state lock, because it can block up to the probe limit.
    bool installed = probe(c);
    std::optional<Status> changed = c.with_state([&](State& st) -> std::optional<Status> {
      // `installed` is recorded whatever the status, even for a component the loops own.
      st.installed = installed;
      switch (st.status.kind()) {
        case Status::Kind::NotInstalled:
        case Status::Kind::Ready:
        case Status::Kind::Stopped: {
          // An installed tool becomes Ready, an installed service becomes Stopped, and anything
          // absent becomes NotInstalled whatever its kind.
          Status next = !installed                                  ? Status::not_installed()
                        : c.manifest().kind == manifest::Kind::Tool ? Status::ready()
                                                                    : Status::stopped();
          if (next == st.status) return std::nullopt;
          st.status = next;
          return next;
        }
        // Starting, Running, Failed and the other statuses belong to the loops and are left alone.
        default: return std::nullopt;
      }
    });
    if (changed) emit_status(id, std::move(*changed));
  }
}

std::vector<ComponentView> Supervisor::view() const {
  std::vector<ComponentView> rows;
  rows.reserve(order_.size());
  for (const auto& id : order_) {
    auto& c = *components_.at(id);
    const Manifest& m = c.manifest();
    // The manifest's fixed fields are filled first; the live fields are copied under the lock just
    // below.
    ComponentView row{.id = m.id,
                      .name = m.name,
                      .kind = m.kind,
                      .description = m.description,
                      .vram_mb = m.resources.vram_mb,
                      .ram_mb = m.resources.ram_mb,
                      .depends_on = m.depends_on,
                      .modes = m.modes};
    c.with_state([&](State& st) {
      row.status = st.status;
      row.installed = st.installed;
      row.pid = st.pid;
      row.restarts = st.restarts;
    });
    // The explanation is computed from the copied status after the lock is released, so
    // explain_for never runs under the mutex.
    row.explain = explain_for(m, row.status);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace dedivu_duze::supervisor
