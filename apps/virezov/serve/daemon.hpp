// What `serve` builds at start-up and shares with its tasks. Everything here
// lives as long as the process; nothing is torn down.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/channel/channel.hpp"
#include "duvovo_zazi/queue/queue.hpp"

namespace virezov {

// The work queue behind its lock. Nobody holds the lock while a handler works
// or while something downloads; only to look at the head, push, ack or retry.
struct SharedQueue {
  explicit SharedQueue(duvovo_zazi::queue::Queue q) : queue(std::move(q)) {}
  std::mutex lock;
  duvovo_zazi::queue::Queue queue;
};

struct Daemon {
  dedivu_duze::config::Config settings;  // as loaded at start; tasks copy what they need
  Components components;
  std::vector<std::string> component_ids;  // in set order
  std::shared_ptr<duvovo_zazi::channel::Snapshots> snapshots;
  std::shared_ptr<SharedQueue> queue;
  std::shared_ptr<duvovo_zazi::channel::Answers> answers;
};

}  // namespace virezov
