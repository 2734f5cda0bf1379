// Fuzz target: "trusted.json" as a person may have edited it. A list that
// reads is saved and read back as the same list, and its text is stable; one
// that does not read is refused with a positioned error. On a list that reads,
// every listed key is allowed, revoking a fingerprint removes exactly the
// entries with it, and pairing again keeps one entry per key.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/files.hpp"
#include "duvovo_zazi/trust.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace trust = duvovo_zazi::trust;
  namespace pair = duvovo_zazi::pair;
  std::string_view text = fuzz::text(data, size);
  trust::Trust list;
  try {
    list = trust::Trust::parse(text);
  } catch (const common::json::Error& e) {
    fuzz::positioned(e, common::files::skip_bom(text));
    return 0;
  }
  std::string saved = list.to_text();
  trust::Trust back = trust::Trust::parse(saved);
  fuzz::check(back == list, "a saved list reads back different");
  fuzz::check(back.to_text() == saved, "a saved list is written differently the second time");

  for (const auto& t : list.devices) fuzz::check(list.allows(t.device.key), "a listed key is not allowed");

  if (!list.devices.empty()) {
    trust::Trust cut = list;
    std::string fp = list.devices.front().fingerprint();
    fuzz::check(cut.revoke(fp), "revoking a listed fingerprint removed nothing");
    std::size_t kept = 0;
    for (const auto& t : list.devices) kept += t.fingerprint() != fp;
    fuzz::check(cut.devices.size() == kept, "revoking removed other entries");
    fuzz::check(!cut.allows(list.devices.front().device.key), "a revoked key is still allowed");

    // The first entry pairs again as a node: still listed once more at most.
    trust::Trust again = list;
    pair::Device d = list.devices.front().device;
    d.role = pair::Role::Node;
    again.add(d, std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000));
    fuzz::check(again.devices.size() == list.devices.size(), "pairing a listed key again added an entry");
    fuzz::check(again.devices.front().device == d && again.devices.front().paired_at == 1700000000,
                "pairing again did not replace the entry in place");
  }
  return 0;
}
