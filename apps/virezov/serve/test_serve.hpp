// What the tests of `virezov serve` run as a process share: node keys, the
// trusted list, the listening line, services of a shell script and the pids
// they write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/trust.hpp"
#include "support/daemon.hpp"
#include "support/testsupport.hpp"

namespace serve_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Installation;

inline duvovo_zazi::Bytes32 seed(std::uint8_t fill) {
  duvovo_zazi::Bytes32 s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill * 31 + i);
  return s;
}

inline void trust(const Installation& at, const duvovo_zazi::Bytes32& node_seed) {
  duvovo_zazi::trust::Trust list;
  list.add(duvovo_zazi::pair::Device{"laptop", duvovo_zazi::identity::Identity::from_secret(node_seed).public_key(),
                                     duvovo_zazi::pair::Role::Node},
           std::chrono::system_clock::now());
  list.save(at.state / "trusted.json");
}

inline std::string listening(const Installation& at) {
  return "мозг test-mac слушает на " + std::to_string(at.port) + "; доверенных устройств: 1\n";
}

// A service of a shell script, given the file `pids` as $0.
inline void shell_service(const Installation& at, const std::string& id, const std::string& script,
                          const fs::path& pids) {
  testsupport::write_file(at.state / "manifests" / (id + ".json"),
                          json{{"id", id},
                               {"name", id},
                               {"kind", "service"},
                               {"start", {{"cmd", "/bin/sh"}, {"args", {"-c", script, pids}}}}}
                              .dump());
}

// The pids written to `file` once it holds at least `n` lines (waited for up to 60 s).
inline std::vector<long> pids_in(const fs::path& file, std::size_t n) {
  std::vector<long> pids;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    pids.clear();
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    std::istringstream in(testsupport::read_file(file));
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line != "term") pids.push_back(std::stol(line));
    if (pids.size() >= n) break;
  }
  return pids;
}

}  // namespace serve_testing
