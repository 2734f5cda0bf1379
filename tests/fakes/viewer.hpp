// A viewer that shows nothing and records every call, for tests of what a
// shoot or a casting shows a person and of how they take a refusal: a chosen
// operation can be made to fail (throw std::runtime_error with a given text),
// as a Telegram chat that refuses a message does. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zizada_vazuvora/shoot/viewer.hpp"

namespace fakes {

class Viewer final : public zizada_vazuvora::shoot::Зритель {
 public:
  using Ряды = zizada_vazuvora::shoot::Ряды;

  // One call: the operation's name ("сказать", "спросить", "картинки",
  // "клип", "ролик"), its text or caption, its files and its buttons.
  struct Call {
    std::string op;
    std::string text;
    std::vector<std::filesystem::path> files;
    Ряды rows;
    bool refused = false;
    bool operator==(const Call&) const = default;
  };

  // From now on the operation `op` fails with `text`, recorded as refused.
  void refuse(const std::string& op, std::string text);
  // It succeeds again.
  void accept(const std::string& op);
  // Runs `then` once, on the thread of the next call of `op`, before that
  // call is recorded: a person who answers while the call is on its way.
  void during(const std::string& op, std::function<void()> then);

  std::vector<Call> calls() const;
  // The operations called, in order.
  std::vector<std::string> ops() const;

  void сказать(std::string_view text) override;
  void спросить(std::string_view text, const Ряды& rows) override;
  void картинки(std::string_view caption, const std::vector<std::filesystem::path>& pictures) override;
  void клип(std::string_view caption, const std::filesystem::path& video, const Ряды& rows) override;
  void ролик(std::string_view caption, const std::filesystem::path& video) override;

 private:
  void record(Call call);

  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> refusals_;
  std::map<std::string, std::function<void()>> during_;
};

}  // namespace fakes
