// What a link session does with what it reads, apart from the transport: the
// admission of the node's `auth` frame and the answers to the frames, chunks
// and broadcast answers of an authenticated session.
//
// Every failure is thrown and ends the connection without a word to the node:
// SessionError for the session's own refusals, or the error of the part that
// failed (a frame that does not read, the inbox, the random source).
//
// A Session belongs to one connection and is used by one coroutine at a time.
// Callbacks and inbox calls run on the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "duvovo_zazi/channel/channel.hpp"
#include "duvovo_zazi/frame/frame.hpp"

namespace duvovo_zazi::channel {

class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace texts {
inline constexpr std::string_view no_introduction = "узел не представился";
inline constexpr std::string_view brain_to_brain = "мозгу подключаться к мозгу нечего";
inline constexpr std::string_view not_trusted = "устройство {} не в списке доверенных";
inline constexpr std::string_view bad_signature = "подпись не сходится: ключом владеет кто-то другой";
inline constexpr std::string_view revoked = "устройство отозвано, соединение закрыто";
inline constexpr std::string_view chunk_before_offer = "кусок файла пришёл раньше предложения";
inline constexpr std::string_view chunk_without_offset = "кусок без смещения";
inline constexpr std::string_view complete_without_upload = "завершение передачи, которой не было";
}  // namespace texts

struct Admitted {
  pair::Device node;       // as the node presented itself; only its key was checked
  Frame::Welcome welcome;  // the brain's answer, signed over the node's nonce
};

// The node's first text message after `challenge`: an `auth` frame from a
// device that is not a brain, whose key is trusted and whose signature over
// `challenge` verifies, checked in that order.
Admitted admit(const Server& context, const Bytes32& challenge, std::string_view text);

class Session {
 public:
  Session(std::shared_ptr<const Server> context, pair::Device node);

  // Whether the node's key is still on the trusted list; asked for every
  // message the node sends, control messages included.
  bool trusted() const;

  // A text message's frame, once the node is still trusted. The frame owns
  // what it holds, so the message can go before the frame is handled.
  Frame frame(std::string_view message) const;
  // A frame of the node: the reply, if the frame has one.
  boost::asio::awaitable<std::optional<Frame>> text(Frame frame);
  // A binary message: a chunk of the current upload. No reply.
  boost::asio::awaitable<void> binary(std::string_view message);
  // An answer from the broadcast: the frame to forward when this connection
  // delivered its item.
  std::optional<Frame> said(const Said& said);

  const pair::Device& node() const { return node_; }

 private:
  void check_trust() const;

  // Notes an id delivered on this connection, forgetting the oldest past the limit.
  void remember(const std::string& id);

  std::shared_ptr<const Server> context_;
  pair::Device node_;
  // The ids delivered on this connection and not finally answered, each with
  // its place in the order they came in, and those places in order.
  std::map<std::string, std::uint64_t, std::less<>> seen_;
  std::map<std::uint64_t, std::string> order_;
  std::uint64_t next_ = 0;
  std::optional<transfer::Artifact> current_;  // the upload the chunks belong to
};

}  // namespace duvovo_zazi::channel
