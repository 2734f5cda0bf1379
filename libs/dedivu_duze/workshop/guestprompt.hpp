// Guest prompt planning and builders.
//
// Planners ask a language model (through `guesttext`) to turn a guest's
// Russian request into a small JSON plan, with an editable prompt as the
// model's rules. They never fail: without a usable answer they fall back to a
// plan made from the request's own words. They ask at most twice, with the
// picture first when one is given.
//
// Builders turn a plan into the final English prompt of one request, adding
// the editable rule texts read anew from the state folder on every call.
//
// Everything is reentrant; planners block for their language-model calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "dedivu_duze/workshop/guesttext.hpp"

namespace dedivu_duze::guestprompt {

namespace fs = std::filesystem;

enum class Тело { Fuller, Slimmer, Swollen, Unspecified, None };
enum class Вид { Person, Other };

// The analysis of a picture request.
struct Разбор {
  std::string instruction;  // English; in the fallback the request as received
  Вид kind = Вид::Person;
  Тело body = Тело::None;
  bool understood = false;  // from a model's answer
  bool operator==(const Разбор&) const = default;
};

enum class Стиль { Фото, Иллюстрация, Визуализация };
std::string_view name(Стиль s);

// A footage plan.
struct Съёмка {
  std::string scene;
  std::string motion;
  std::vector<std::string> avoid;
  Стиль style = Стиль::Фото;
  bool operator==(const Съёмка&) const = default;
};

// What one planner question yields: a plan, the model's last non-empty answer
// as free text, or nothing.
using Ответ = std::variant<std::monostate, Съёмка, std::string>;

// The JSON value between the answer's first "{" and last "}", when that parses.
std::optional<common::json::Json> первый_объект(std::string_view answer);
// The analysis of an answer, when "instruction" reads non-empty.
std::optional<Разбор> разбор_из(std::string_view answer);
// The footage plan of an answer, when "scene" or "motion" reads non-empty.
std::optional<Съёмка> план_из(std::string_view answer);
// The body change a request's own words ask for.
Тело body_change(std::string_view text);

using Picture = std::optional<std::string>;  // the bytes of an image file

Разбор понять_по(const guesttext::Setup& setup, std::string_view request, const Picture& picture);
std::string understand(const guesttext::Setup& setup, std::string_view request);
Ответ спросить(const guesttext::Setup& setup, std::string_view rules, std::string_view request, const Picture& picture);
Съёмка footage_plan(const guesttext::Setup& setup, std::string_view request);
Съёмка animate_plan(const guesttext::Setup& setup, std::string_view request, const Picture& picture);
std::string animate_understand(const guesttext::Setup& setup, std::string_view request);
std::string restyle_understand(const guesttext::Setup& setup, std::string_view request);

// Trimmed of white space, then of trailing full stops: how the builders
// insert a text.
std::string strip(std::string_view s);

// Builders; `state` is where the editable texts are read from.
std::string edit(const fs::path& state, std::string_view instruction);
std::string image(const fs::path& state, std::string_view instruction);
std::string restore_face(std::string_view instruction, Тело body);
std::string frame_in(std::string_view scene, Стиль style);
std::string animate(std::string_view motion);
std::string footage(const fs::path& state, std::string_view motion);
std::string restyle(const fs::path& state, std::string_view instruction);
std::string footage_negative_for(const fs::path& state, std::string_view motion, const std::vector<std::string>& avoid);
std::string softer(std::string_view text);

}  // namespace dedivu_duze::guestprompt
