// Link frames: what travels on the link once TLS and the WebSocket are up.
//
// A text message carries exactly one frame, a compact JSON object whose "frame"
// key names its kind; a binary message carries one upload chunk:
//   bytes 0-7   offset, unsigned 64-bit big-endian, where in the file the data begins
//   bytes 8-    the data (may be empty)
// A chunk names no file: it belongs to the connection's latest "offer".
//
// Writing puts "frame" first, then the kind's fields in their declared order;
// byte values are lowercase hex. Reading is strict: the tag may stand anywhere
// but must be there once and be one of the sixteen, a field given twice or
// missing fails (except "error" of command-taken, null when missing), unknown
// keys are ignored, nesting is limited to 127 levels, and nothing but
// whitespace may follow the object. The same codec serves both ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "duvovo_zazi/bytes.hpp"
#include "duvovo_zazi/inbox/transfer.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/queue/queue.hpp"

namespace duvovo_zazi::channel {

struct Frame {
  // brain -> node: opens the handshake; the node signs this nonce.
  struct Challenge {
    Bytes32 nonce{};
    bool operator==(const Challenge&) const = default;
  };
  // node -> brain: who it is, a nonce for the brain to sign, its signature over the challenge.
  struct Auth {
    pair::Device device;
    Bytes32 nonce{};
    Bytes64 signature{};
    bool operator==(const Auth&) const = default;
  };
  // brain -> node: the brain's device record and its signature over the node's nonce.
  struct Welcome {
    pair::Device device;
    Bytes64 signature{};
    bool operator==(const Welcome&) const = default;
  };
  // node -> brain: a work item for the queue.
  struct Deliver {
    queue::Item item;
    bool operator==(const Deliver&) const = default;
  };
  // brain -> node: the item with this id is queued.
  struct Ack {
    std::string id;
    bool operator==(const Ack&) const = default;
  };
  // brain -> node: the item was not taken; `reason` is the error text.
  struct Reject {
    std::string id;
    std::string reason;
    bool operator==(const Reject&) const = default;
  };
  // node -> brain: announces an upload.
  struct Offer {
    transfer::Artifact artifact;
    bool operator==(const Offer&) const = default;
  };
  // brain -> node: the answer to an offer.
  struct Resume {
    std::string sha256;
    transfer::Reply reply;
    bool operator==(const Resume&) const = default;
  };
  // node -> brain: every chunk of the current upload was sent.
  struct Complete {
    std::string sha256;
    bool operator==(const Complete&) const = default;
  };
  // brain -> node: the result of checking the finished upload.
  struct Stored {
    std::string sha256;
    transfer::Outcome outcome;
    bool operator==(const Stored&) const = default;
  };
  // node -> brain: asks for a named snapshot.
  struct State {
    std::string what;
    bool operator==(const State&) const = default;
  };
  // brain -> node: the named snapshot, null when there is none; its members
  // go out in the order the snapshot holds them.
  struct StateIs {
    std::string what;
    common::json::OrderedJson value;
    bool operator==(const StateIs&) const = default;
  };
  // node -> brain: a control action on a component or a scheduled job.
  struct Command {
    std::string id;
    std::string action;
    bool operator==(const Command&) const = default;
  };
  // brain -> node: the action's outcome; no error when it was taken.
  struct CommandTaken {
    std::string id;
    std::string action;
    std::optional<std::string> error;
    bool operator==(const CommandTaken&) const = default;
  };
  // brain -> node: the final answer to the work item with this id.
  struct Answer {
    std::string id;
    std::string text;
    bool operator==(const Answer&) const = default;
  };
  // brain -> node: a streamed piece of the answer to the work item with this id.
  struct AnswerPart {
    std::string id;
    std::string text;
    bool operator==(const AnswerPart&) const = default;
  };

  using Kind = std::variant<Challenge, Auth, Welcome, Deliver, Ack, Reject, Offer, Resume, Complete, Stored, State,
                            StateIs, Command, CommandTaken, Answer, AnswerPart>;
  Kind kind;

  template <class T>
  requires std::is_constructible_v<Kind, T&&> Frame(T&& k)
      : kind(std::forward<T>(k)) {}  // NOLINT: a frame is any of its kinds

  bool operator==(const Frame&) const = default;
  // The "frame" tag: "challenge", "auth", ..., "answer-part".
  std::string_view tag() const;
  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

// Compact JSON, "frame" first. Throws std::runtime_error when a text in the
// frame (a stored path, say) is not valid UTF-8; nothing else fails.
std::string write(const Frame& frame);
// One frame from one text message; throws common::json::Error for anything
// that does not read. The wording is for logs and tests only, never the peer.
Frame read(std::string_view text);

// A 64-byte value from a JSON string of hexadecimal digits in either case;
// "ожидались 64 байта" for a wrong byte count.
Bytes64 hex64(const common::json::Value& v);

// An upload chunk as it travels in one binary message.
struct Chunk {
  std::uint64_t offset = 0;
  std::string_view data;
};
// std::nullopt for a message shorter than the 8-byte offset.
std::optional<Chunk> read_chunk(std::string_view message);
std::string write_chunk(std::uint64_t offset, std::string_view data);

}  // namespace duvovo_zazi::channel
