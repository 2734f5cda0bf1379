/*
 * Turns parsed JSON values into manifest structures and fills runtime placeholders. Each reader
 * starts from a default structure, registers a handler per key on a `json::Record`, and ends with
 * `finish`. The handlers write into the structure through captured references, so a key that is
 * absent keeps its default. A key whose value picks one of several shapes goes through
 * `json::variant`, and the position of the matched key selects the alternative. `expand` and
 * `argv` substitute "{name}" placeholders one argument at a time.
 */
#include "dedivu_duze/components/manifest.hpp"

namespace dedivu_duze::manifest {

namespace json = common::json;

// Any value other than Service is written as "tool".
std::string_view tag(Kind k) { return k == Kind::Service ? "service" : "tool"; }

std::string_view tag(RestartPolicy r) {
  switch (r) {
    case RestartPolicy::OnFailure: return "on-failure";
    case RestartPolicy::Always: return "always";
    case RestartPolicy::Never: return "never";
  }
  return "on-failure";
}

namespace {

// An optional key: null or absent is none.
template <class T, class F>
std::function<void(const json::Value&)> opt(std::optional<T>& out, F read) {
  // Captures `out` by reference, so the returned handler is used only within the reader's
  // statement that owns the field. Null resets the field, so null and absence both mean none.
  return [&out, read](const json::Value& x) {
    if (x.is_null()) out.reset();
    else out = read(x);
  };
}

std::vector<std::string> strings(const json::Value& v) { return json::as_list<std::string>(v, json::as_string); }

std::map<std::string, std::string> string_map(const json::Value& v) {
  if (v.type != json::Value::Type::Object) json::invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  // Assigning through `operator[]` means a member name that repeats keeps its last value.
  for (const auto& m : v.members) out[m.key] = json::as_string(m.value);
  return out;
}

// The five keys of a command, read from `v`'s members; `also` may claim more keys.
Command read_command_of(const json::Value& v, std::string expected,
                        const std::function<void(json::Record&)>& also = {}) {
  Command c;
  json::Record r(v, std::move(expected));
  r.required("cmd", [&](const json::Value& x) { c.cmd = json::as_string(x); })
      .optional("args", [&](const json::Value& x) { c.args = strings(x); })
      .optional("env", [&](const json::Value& x) { c.env = string_map(x); })
      .optional("secrets", [&](const json::Value& x) { c.secrets = strings(x); })
      .optional("cwd", opt(c.cwd, json::as_string));
  // `also` registers extra keys after the five command keys and before `finish`. This lets a
  // health command also read its `interval_s`.
  if (also) also(r);
  r.finish();
  return c;
}

std::function<void(const json::Value&)> interval(std::uint64_t& out) {
  return [&out](const json::Value& x) { out = json::as_u64(x); };
}

}  // namespace

Mode read_mode(const json::Value& v) {
  // The index of the matched tag becomes the `Mode`, so the order of `kModeTags` must follow the
  // order of Mode's enumerators.
  return static_cast<Mode>(json::tag(v, {kModeTags[0], kModeTags[1], kModeTags[2]}));
}

Command read_command(const json::Value& v) { return read_command_of(v, "struct Command"); }

Install read_install(const json::Value& v) {
  Install i;
  json::Record(v, "struct Install")
      .optional("winget", opt(i.winget, json::as_string))
      .optional("brew", opt(i.brew, json::as_string))
      .optional("cmd", opt(i.cmd, read_command))
      .optional("windows", opt(i.windows, read_command))
      .optional("macos", opt(i.macos, read_command))
      .finish();
  return i;
}

Probe read_probe(const json::Value& v) {
  Probe p;
  json::variant(v, {"command", "path"}, "newtype variant", [&](std::size_t k, const json::Value& x) {
    // Index 0 is the "command" key; any other index is "path".
    if (k == 0) p = read_command(x);
    else p = PathProbe{json::as_string(x)};
  });
  return p;
}

Health read_health(const json::Value& v) {
  Health h;
  // `interval_s` sits inside each variant's body, beside url or addr, so every case registers it.
  // If it is absent, the default of 15 stays.
  json::variant(v, {"http", "tcp", "command", "process"}, "struct variant", [&](std::size_t k, const json::Value& x) {
    switch (k) {
      case 0: {
        HttpCheck c;
        json::Record(x, "struct variant Health::Http")
            .required("url", [&](const json::Value& y) { c.url = json::as_string(y); })
            .optional("interval_s", interval(h.interval_s))
            .finish();
        h.check = c;
        break;
      }
      case 1: {
        TcpCheck c;
        json::Record(x, "struct variant Health::Tcp")
            .required("addr", [&](const json::Value& y) { c.addr = json::as_string(y); })
            .optional("interval_s", interval(h.interval_s))
            .finish();
        h.check = c;
        break;
      }
      case 2:
        h.check = read_command_of(x, "struct variant Health::Command",
                                  [&](json::Record& r) { r.optional("interval_s", interval(h.interval_s)); });
        break;
      // Index 3, "process": its body holds nothing but an optional `interval_s`.
      default:
        json::Record(x, "struct variant Health::Process").optional("interval_s", interval(h.interval_s)).finish();
        h.check = ProcessCheck{};
    }
  });
  return h;
}

Resources read_resources(const json::Value& v) {
  Resources r;
  json::Record(v, "struct Resources")
      .optional("vram_mb", [&](const json::Value& x) { r.vram_mb = json::as_u64(x); })
      .optional("ram_mb", [&](const json::Value& x) { r.ram_mb = json::as_u64(x); })
      .finish();
  return r;
}

Manifest read_manifest(const json::Value& v) {
  Manifest m;
  json::Record(v, "struct Manifest")
      .required("id", [&](const json::Value& x) { m.id = json::as_string(x); })
      .required("name", [&](const json::Value& x) { m.name = json::as_string(x); })
      .required("kind",
                [&](const json::Value& x) {
                  // "service" is at index 0 and "tool" at 1, matching Kind's enumerators. The same
                  // holds for the restart tags and RestartPolicy.
                  m.kind = static_cast<Kind>(json::tag(x, {"service", "tool"}));
                })
      .optional("description", opt(m.description, json::as_string))
      .optional("explain", opt(m.explain, json::as_string))
      .optional("modes", [&](const json::Value& x) { m.modes = json::as_list<Mode>(x, read_mode); })
      .optional("install", opt(m.install, read_install))
      .optional("probe", opt(m.probe, read_probe))
      .optional("start", opt(m.start, read_command))
      .optional("restart",
                [&](const json::Value& x) {
                  m.restart = static_cast<RestartPolicy>(json::tag(x, {"on-failure", "always", "never"}));
                })
      .optional("health", opt(m.health, read_health))
      .optional("start_grace_s", [&](const json::Value& x) { m.start_grace_s = json::as_u64(x); })
      .optional("resources", [&](const json::Value& x) { m.resources = read_resources(x); })
      .optional("depends_on", [&](const json::Value& x) { m.depends_on = strings(x); })
      .finish();
  return m;
}

Manifest parse(std::string_view text) { return read_manifest(json::parse(text)); }

// Example: with a=1, "x{a}{b}{{a}}" becomes "x1{b}{1}". "{a}" is replaced, "{b}" is copied because
// b is unknown, and the first "{" of "{{" is copied before "{a}" is replaced.
std::string expand(std::string_view text, const Variables& vars) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    // Looking for either brace makes a nested "{" end the candidate. Scanning then resumes at that
    // brace instead of the whole span becoming one name.
    std::size_t close = text.find_first_of("{}", open + 1);
    if (close != std::string_view::npos && text[close] == '}') {
      auto found = vars.find(std::string(text.substr(open + 1, close - open - 1)));
      if (found != vars.end()) {
        out += found->second;
        // Scanning continues in `text` past the "}", never in `out`, so an inserted value is not
        // expanded again.
        i = close + 1;
        continue;
      }
    }
    // An unmatched or unknown "{" is copied as is, and the search resumes right after it.
    out += '{';
    i = open + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::vector<std::string> argv(const Command& c, const Variables& vars) {
  std::vector<std::string> out;
  out.reserve(1 + c.args.size());
  // The program and each argument are expanded separately and stay one element each.
  out.push_back(expand(c.cmd, vars));
  for (const auto& a : c.args) out.push_back(expand(a, vars));
  return out;
}

}  // namespace dedivu_duze::manifest
