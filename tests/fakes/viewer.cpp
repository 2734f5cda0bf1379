/*
 * Each operation builds a Call and passes it to record. record first takes out and runs any
 * one-shot hook set for that operation by during(). Then, under the mutex, it records the call,
 * marked refused when refuse() set a text for the operation, and throws that text once the lock is
 * released. accept() removes a refusal.
 */
#include "fakes/viewer.hpp"

#include <stdexcept>

namespace fakes {

void Viewer::refuse(const std::string& op, std::string text) {
  std::lock_guard g(m_);
  refusals_[op] = std::move(text);
}
void Viewer::accept(const std::string& op) {
  std::lock_guard g(m_);
  refusals_.erase(op);
}
void Viewer::during(const std::string& op, std::function<void()> then) {
  std::lock_guard g(m_);
  // A second hook for the same operation replaces the first one before it runs.
  during_[op] = std::move(then);
}
std::vector<Viewer::Call> Viewer::calls() const {
  std::lock_guard g(m_);
  return calls_;
}
std::vector<std::string> Viewer::ops() const {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.op);
  return out;
}

void Viewer::record(Call call) {
  // The hook is removed under the lock but run without it, so it can call back into the viewer,
  // for example refuse() or calls(), without deadlock.
  std::function<void()> then;
  {
    std::lock_guard g(m_);
    if (auto it = during_.find(call.op); it != during_.end()) {
      then = std::move(it->second);
      during_.erase(it);
    }
  }
  if (then) then();
  std::string refusal;
  {
    std::lock_guard g(m_);
    // Refusals are looked up after the hook has run, so a hook that calls refuse() affects this
    // very call.
    auto it = refusals_.find(call.op);
    call.refused = it != refusals_.end();
    if (call.refused) refusal = it->second;
    calls_.push_back(std::move(call));
    if (!calls_.back().refused) return;
  }
  // The call is already recorded, as refused, when the exception leaves.
  throw std::runtime_error(refusal);
}

void Viewer::сказать(std::string_view text) { record({"сказать", std::string(text), {}, {}}); }
void Viewer::спросить(std::string_view text, const Ряды& rows) { record({"спросить", std::string(text), {}, rows}); }
void Viewer::картинки(std::string_view caption, const std::vector<std::filesystem::path>& pictures) {
  record({"картинки", std::string(caption), pictures, {}});
}
void Viewer::клип(std::string_view caption, const std::filesystem::path& video, const Ряды& rows) {
  // The video is recorded as the call's single file.
  record({"клип", std::string(caption), {video}, rows});
}
void Viewer::ролик(std::string_view caption, const std::filesystem::path& video) {
  record({"ролик", std::string(caption), {video}, {}});
}

}  // namespace fakes
