// The work items through which the owner changes agent settings from the
// companion app: the model choices ("models.set"), one secret ("secret.set")
// and the Telegram allow-list ("telegram.allow"). Each takes the item's JSON
// payload and returns the one answer text for the node. Every item is done in
// every case: a failure is reported in the answer, never retried.
//
// All block on files, the secret store (up to a few seconds) and, for a
// provider key, the runtime's command line; run them on a blocking thread.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/work.hpp"
#include "dedivu_duze/settings/paths.hpp"

namespace ambrel_brain::settings {

// {"models": {task: model}}: stores the choices in the state folder of
// `paths`, then provisions the runtime profile of its home folder again so its models follow (the outcome
// of that is printed, not answered). Answers {"ok":true}, "модели не приехали" or
// "модели не записались: {error}".
std::string keep_models(const dedivu_duze::context::Paths& paths, const common::json::Json& payload);

// {"name": ..., "value": ...}: stores the secret in the secret store of the
// state folder of `paths`, or removes it when the value
// is missing, not a text or empty. Any environment-style name is taken (A-Z,
// 0-9 and "_", not starting with a digit), never the link identity's own key,
// and a value with a line break is refused. A stored Anthropic or OpenAI key is also handed to the runtime's
// model authentication through its command line (of the runtime folder of
// `paths`), on standard input only.
std::string keep_secret(const dedivu_duze::context::Paths& paths, const common::json::Json& payload);

// {"ids": [...]}: the text elements become `telegram_allow_from` of the
// settings file of `paths` and channels.telegram.allowFrom of the runtime's
// settings in its home folder.
std::string keep_allowed(const dedivu_duze::context::Paths& paths, const common::json::Json& payload);

// The three kinds above: "models.set", "secret.set" and "telegram.allow", on
// the folders of `paths`.
common::work::Kinds work_kinds(const dedivu_duze::context::Paths& paths);

}  // namespace ambrel_brain::settings
