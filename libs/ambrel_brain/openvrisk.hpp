// The runtime's "agent" method as both runtime clients speak it: the request
// parameters, and the answer text read out of what the runtime returns.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrel_brain/models.hpp"
#include "ambrel_brain/session.hpp"

namespace ambrel_brain::openvrisk {

// {"agentId", "idempotencyKey", "message", "sessionKey": "agent:{tier}:{conversation}"}.
nlohmann::json agent_params(const session::SessionKey& key, std::string_view message, const models::Model& model,
                            std::string_view idempotency_key);

// A new request id, also the request's idempotency key: "ambrel-{ms}-{pid}",
// the milliseconds since the epoch (0 before it) and this process's id. Two
// questions of one process in one millisecond would share a key, and the
// runtime would answer the second with the first one's answer; so the
// millisecond part only ever grows within a process.
std::string request_id();

// The trimmed answer text of a runtime answer (JSON text). Throws Error::refused
// when it is not JSON, says "ok": false, or holds no non-blank text where the
// runtime puts it.
std::string extract_reply(std::string_view answer);

}  // namespace ambrel_brain::openvrisk
