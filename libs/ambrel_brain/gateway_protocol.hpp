// What one frame from the agent runtime's gateway asks of the client, by where
// the client's talk with it stands (internal to the gateway client; its loops in
// gateway.cpp act on it). Pure: it reads the frame and nothing else.
//
// While connecting, only the "connect.challenge" event counts, then only the
// answer to the "connect" request (id `kConnectId`); while a question waits,
// only the "agent" events of its own run and the "res" frame of its own request.
// Every other frame is skipped: it never ends a wait.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ambrel_brain::gateway::protocol {

// The id of the "connect" request.
inline constexpr std::string_view kConnectId = "ambrel-connect";

enum class Stage {
  Challenge,  // connected, waiting for the challenge
  Connect,    // the signed "connect" sent, waiting for its answer
  Answer,     // an "agent" request sent, waiting for its run's pieces and answer
};

struct Step {
  enum class Kind {
    Skip,       // not for this stage: read the next frame
    Nonce,      // the challenge (Challenge): `text` is its nonce
    Connected,  // the connect was accepted (Connect)
    Delta,      // a piece of the run's answer (Answer): `text`, never empty
    Final,      // the run's final answer (Answer): `text` is its payload as JSON, "null" without one
    Refused,    // `text` is the reason, for Error::refused
  };
  Kind kind = Kind::Skip;
  std::string text;
};

// `id` is the awaited request's id: `kConnectId` at Stage::Connect, the
// "agent" request's (which is also its run id) at Stage::Answer; unused at
// Stage::Challenge.
Step on_frame(Stage stage, const nlohmann::json& frame, std::string_view id);

}  // namespace ambrel_brain::gateway::protocol
