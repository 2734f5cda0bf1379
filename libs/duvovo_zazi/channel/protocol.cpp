/*
 * Decides what an authenticated link does with each thing it reads. `admit` checks a node's first
 * frame and builds the signed `welcome`. A Session then serves one admitted node: it checks trust
 * before every text or binary message, answers each frame, and writes upload chunks into the inbox
 * for the last offer. It forwards broadcast answers only for ids it delivered. `current_` ties
 * offer, chunks and complete together, and `seen_` with `order_` hold the delivered ids in arrival
 * order so the oldest can be dropped.
 */
#include "duvovo_zazi/channel/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/blocking.hpp"

namespace duvovo_zazi::channel {

namespace asio = boost::asio;

namespace {

// Each refusal leaves as a SessionError carrying only the given text.
[[noreturn]] void refuse(std::string_view text) { throw SessionError(std::string(text)); }

}  // namespace

Admitted admit(const Server& context, const Bytes32& challenge, std::string_view text) {
  Frame frame = read(text);
  const auto* auth = frame.as<Frame::Auth>();
  // Any kind of frame other than `auth` is refused before its contents are looked at.
  if (auth == nullptr) refuse(texts::no_introduction);
  if (auth->device.role == pair::Role::Brain) refuse(texts::brain_to_brain);
  if (!context.trust->allows(auth->device.key))
    refuse(fmt::format(fmt::runtime(texts::not_trusted), auth->device.fingerprint()));
  if (!identity::verify(auth->device.key, challenge, auth->signature)) refuse(texts::bad_signature);
  // The welcome carries the brain's own device and its signature over the node's nonce, so the
  // node can check the brain in turn.
  return {auth->device, Frame::Welcome{context.own, context.identity->sign(auth->nonce)}};
}

Session::Session(std::shared_ptr<const Server> context, pair::Device node)
    : context_(std::move(context)), node_(std::move(node)) {}

// Looked up on each call, so a key taken off the list takes effect at the node's next message.
bool Session::trusted() const { return context_->trust->allows(node_.key); }

void Session::check_trust() const {
  if (!trusted()) refuse(texts::revoked);
}

Frame Session::frame(std::string_view message) const {
  check_trust();
  return read(message);
}

asio::awaitable<std::optional<Frame>> Session::text(Frame frame) {
  const Server& c = *context_;

  if (auto* deliver = std::get_if<Frame::Deliver>(&frame.kind)) {
    // Copied first: the item itself is moved into the deliver callback below.
    std::string id = deliver->item.id;
    // Answers to this id belong to this connection whether or not the queue takes it.
    remember(id);
    auto refused = co_await common::blocking([&] { return c.deliver(std::move(deliver->item)); });
    // A returned text means the queue refused the item, and that text goes back in the Reject.
    if (refused) co_return Frame(Frame::Reject{std::move(id), std::move(*refused)});
    co_return Frame(Frame::Ack{std::move(id)});
  }
  if (const auto* offer = frame.as<Frame::Offer>()) {
    const transfer::Artifact& artifact = offer->artifact;
    auto reply = co_await common::blocking([&] { return c.inbox->offer(artifact); });
    // A new offer replaces any upload still unfinished; the chunks that follow are written for
    // this artifact.
    current_ = artifact;
    co_return Frame(Frame::Resume{artifact.sha256, reply});
  }
  if (const auto* complete = frame.as<Frame::Complete>()) {
    if (!current_) refuse(texts::complete_without_upload);
    transfer::Artifact artifact = std::move(*current_);
    // Cleared before the inbox finishes, so a second `complete` finds no upload and is refused.
    current_.reset();
    // The upload finished is the one offered last; the reply echoes the digest
    // that `complete` named.
    auto outcome = co_await common::blocking([&] { return c.inbox->finish(artifact); });
    co_return Frame(Frame::Stored{complete->sha256, std::move(outcome)});
  }
  if (const auto* state = frame.as<Frame::State>()) {
    // Answered from the snapshots directly, without the blocking pool.
    co_return Frame(Frame::StateIs{state->what, c.snapshots->get(state->what)});
  }
  if (const auto* command = frame.as<Frame::Command>()) {
    auto error = co_await common::blocking([&] { return c.commands(command->id, command->action); });
    co_return Frame(Frame::CommandTaken{command->id, command->action, std::move(error).optional()});
  }
  // The brain's own kinds, sent by a node, are ignored.
  co_return std::nullopt;
}

asio::awaitable<void> Session::binary(std::string_view message) {
  check_trust();
  // The trust check runs first, so a revoked node is refused with the revocation text even when no
  // offer was made.
  if (!current_) refuse(texts::chunk_before_offer);
  auto chunk = read_chunk(message);
  if (!chunk) refuse(texts::chunk_without_offset);
  const transfer::Artifact& artifact = *current_;
  // Written at the offset the chunk names, for the artifact of the current offer.
  co_await common::blocking([&] { context_->inbox->write(artifact, chunk->offset, chunk->data); });
}

void Session::remember(const std::string& id) {
  // An id delivered again is the newest once more: the node still waits for it.
  if (auto again = seen_.find(id); again != seen_.end()) {
    order_.erase(again->second);
    seen_.erase(again);
  }
  seen_.emplace(id, next_);
  order_.emplace(next_++, id);
  // The limit is at least one, so the id just noted always survives. With a limit of 2 and ids a,
  // b held, delivering c leaves three, and the loop drops a, the first entry of `order_`.
  while (seen_.size() > std::max<std::size_t>(context_->limits.remembered, 1)) {
    auto oldest = order_.begin();
    seen_.erase(oldest->second);
    order_.erase(oldest);
  }
}

std::optional<Frame> Session::said(const Said& said) {
  auto it = seen_.find(said.id);
  if (it == seen_.end()) return std::nullopt;
  // Part answers leave the id remembered, so any number of them pass through.
  if (said.kind == Said::Kind::Part) return Frame(Frame::AnswerPart{said.id, said.text});
  // The final answer forgets the id, so later parts for it are dropped.
  order_.erase(it->second);
  seen_.erase(it);
  return Frame(Frame::Answer{said.id, said.text});
}

}  // namespace duvovo_zazi::channel
