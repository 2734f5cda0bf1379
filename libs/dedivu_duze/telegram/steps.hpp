// The guest's conversation with the guest bot: what a guest sent (`Incoming`),
// where each guest stands (`Step`, kept per guest in `Steps`), and `step`, which
// decides the new step and the bot's `Reaction`. Nothing here sends anything:
// the update handler renders the reaction and runs the job.
//
// Every job the machine starts is checked against the person's rights at that
// moment, so a right taken away mid-conversation stops paid work at once.
//
// `Steps` is safe to use from any thread; one guest's steps are decided on his
// own lane, so get-then-set is not atomic as a pair and need not be.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dedivu_duze/settings/people.hpp"

namespace dedivu_duze::guest {

// The kinds of guest job, numbered as stored.
enum class JobKind : std::uint8_t { Картинка = 0, Футаж = 1, Переделка = 2, ФутажВМанере = 3, Текст = 4 };

// "картинка", "футаж", "переделка", "футаж в манере образца", "текст".
std::string_view name(JobKind k);
// The right a job of that kind needs.
people::Skill skill(JobKind k);

// What the guest sent. Pictures and videos are data URIs.
struct Incoming {
  struct Start {
    bool operator==(const Start&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Picture {
    std::string picture, caption;
    bool operator==(const Picture&) const = default;
  };
  struct Video {
    std::string video, caption;
    bool operator==(const Video&) const = default;
  };
  struct Button {
    std::string data;
    bool operator==(const Button&) const = default;
  };
  std::variant<Start, Text, Picture, Video, Button> v;
};

// One guest's state. Sources and results are data URIs; empty means none.
struct Step {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct AwaitSource {
    JobKind kind;
    bool operator==(const AwaitSource&) const = default;
  };
  struct AwaitTask {
    JobKind kind;
    std::string source;
    bool operator==(const AwaitTask&) const = default;
  };
  struct AfterJob {
    JobKind kind;
    std::string source, request, result;
    bool operator==(const AfterJob&) const = default;
  };
  struct AwaitCorrection {
    JobKind kind;
    std::string source, request;
    bool operator==(const AwaitCorrection&) const = default;
  };
  struct VideoReceived {
    std::string video, caption;
    bool operator==(const VideoReceived&) const = default;
  };
  std::variant<Idle, AwaitSource, AwaitTask, AfterJob, AwaitCorrection, VideoReceived> v;
  bool operator==(const Step&) const = default;
};

using Button = std::pair<std::string, std::string>;  // label, callback data

// What the bot does in answer.
struct Reaction {
  struct Menu {  // the text with the guest's job menu as buttons
    std::string text;
    bool operator==(const Menu&) const = default;
  };
  struct Say {
    std::string text;
    bool operator==(const Say&) const = default;
  };
  struct Job {
    JobKind kind;
    std::optional<std::string> source;
    std::string request;
    bool operator==(const Job&) const = default;
  };
  struct Choose {  // the text with these buttons, one per row
    std::string text;
    std::vector<Button> buttons;
    bool operator==(const Choose&) const = default;
  };
  struct Ignore {
    bool operator==(const Ignore&) const = default;
  };
  std::variant<Menu, Say, Job, Choose, Ignore> v;
  bool operator==(const Reaction&) const = default;
};

// Each guest's step by Telegram user id (decimal text); unknown guests are Idle.
class Steps {
 public:
  Step get(const std::string& user) const;
  void set(const std::string& user, Step step);
  // Puts the delivered picture into the guest's AfterJob step; any other step
  // is left alone.
  void remember_result(const std::string& user, std::string picture);

 private:
  mutable std::mutex m_;
  std::map<std::string, Step> steps_;
};

// The job buttons this person may use, in menu order; none for a stranger.
std::vector<Button> menu(const people::People& people, std::string_view user);

// Decides the guest's next step and the reaction. A stranger gets Ignore and
// the store is not touched.
Reaction step(Steps& steps, const people::People& people, const std::string& user, const Incoming& in);

}  // namespace dedivu_duze::guest
