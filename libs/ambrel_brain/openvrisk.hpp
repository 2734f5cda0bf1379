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

// The trimmed answer text of a runtime answer (JSON text). Throws Error::refused
// when it is not JSON, says "ok": false, or holds no non-blank text where the
// runtime puts it.
std::string extract_reply(std::string_view answer);

}  // namespace ambrel_brain::openvrisk
