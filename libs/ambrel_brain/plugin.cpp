// The three files of the runtime plug-in "ambrel-reel", which hands a pressed
// reel button in Telegram to `virezov reel-answer` without the model.
// Provisioning writes them byte for byte into the plug-in folder.
#include "ambrel_brain/provision.hpp"

#include <array>

namespace ambrel_brain::provision {

namespace {

// The manifest id matches the entry id in index.js and the package name. The plug-in activates at
// startup, and the schema admits only an empty settings object.
constexpr std::string_view kManifest = R"json({
  "id": "ambrel-reel",
  "name": "Ambrel: съёмка роликов",
  "description": "Кнопки съёмки ролика в Телеграме: режим, выбор опор, приёмка кадров, отмена. Нажатие уходит в virezov, агент не нужен.",
  "activation": {
    "onStartup": true
  },
  "configSchema": {
    "type": "object",
    "additionalProperties": false,
    "properties": {}
  }
}
)json";

// "type": "module" lets index.js use import syntax, and the runtime's "extensions" list names
// index.js as the entry.
constexpr std::string_view kPackage = R"json({
  "name": "ambrel-reel",
  "version": "1.0.0",
  "private": true,
  "type": "module",
  "openvrisk": {
    "extensions": ["./index.js"]
  }
}
)json";

// In the press handler, an unauthorized sender is reported handled without running virezov.
// Otherwise virezov runs with the payload and a 30 s limit. The shown text is answer.show if
// non-empty; else, on error, stderr or the error message cut to 300 characters; else "Принято".
// Buttons are cleared before the reply, and failures of either are swallowed. A non-empty
// answer.agent is handed on as submitText.
constexpr std::string_view kIndex = R"js(// Плагин Ambrel для кнопок съёмки ролика в Телеграме.
//
// Сообщения с кнопками отправляет сам virezov, а бота опрашивает раннтайм,
// поэтому нажатие приходит сюда, в раннтайм. Без плагина раннтайм отдал бы
// его агенту строкой «callback_data: reel:…», и выбор шёл бы через модель:
// медленно, за деньги и с риском, что модель поможет по-своему. Плагин ничего
// не решает: он передаёт данные кнопки в `virezov reel-answer`, показывает
// человеку его ответ и убирает кнопки с нажатого сообщения, чтобы второе
// нажатие не сделало второй шаг. Поправки словами — дело агента: он получает
// текст, который вернула команда.

import { execFile } from "node:child_process";
import { homedir } from "node:os";
import { join } from "node:path";
import { definePluginEntry } from "openvrisk/plugin-sdk/plugin-entry";

const virezov = join(homedir(), ".ambrel", "bin", process.platform === "win32" ? "virezov.exe" : "virezov");

// Запускает virezov без оболочки; ошибка запуска, ненулевой код и тайм-аут
// приходят в error.
function reelAnswer(payload) {
  return new Promise((resolve) => {
    execFile(
      virezov,
      ["reel-answer", String(payload ?? "")],
      { timeout: 30000, windowsHide: true, encoding: "utf8" },
      (error, stdout, stderr) => resolve({ error, stdout: String(stdout ?? ""), stderr: String(stderr ?? "") }),
    );
  });
}

// Ответ команды — последняя непустая строка её вывода, объект JSON
// {"show": текст для человека, "agent": текст для агента или null}.
function lastAnswer(stdout) {
  const lines = stdout.trim().split("\n").filter((line) => line.trim() !== "");
  try {
    const answer = JSON.parse(lines.length > 0 ? lines[lines.length - 1] : "{}");
    return answer !== null && typeof answer === "object" ? answer : {};
  } catch {
    return {};
  }
}

function nonEmptyText(value) {
  return typeof value === "string" && value !== "";
}

async function press(ctx) {
  if (ctx?.auth?.isAuthorizedSender !== true) return { handled: true };

  const { error, stdout, stderr } = await reelAnswer(ctx.callback?.payload);
  const answer = lastAnswer(stdout);

  let text = "Принято";
  if (nonEmptyText(answer.show)) {
    text = answer.show;
  } else if (error) {
    const why = stderr.trim() !== "" ? stderr : String(error.message ?? error);
    text = "Не вышло: " + Array.from(why.trim()).slice(0, 300).join("");
  }

  try {
    await ctx.clearButtons();
  } catch {}
  try {
    await ctx.reply(text);
  } catch {}

  const result = { handled: true };
  if (nonEmptyText(answer.agent)) result.submitText = answer.agent;
  return result;
}

export default definePluginEntry({
  id: "ambrel-reel",
  name: "Ambrel: съёмка роликов",
  description: "Кнопки съёмки ролика в Телеграме: режим, выбор опор, приёмка кадров, отмена.",
  register(api) {
    api.registerInteractiveHandler({ channel: "telegram", namespace: "reel", handler: press });
  },
});
)js";

// "index.js" must match the entry that package.json lists under "extensions".
constexpr std::array<PluginFile, 3> kPluginFiles{{
    {"openvrisk.plugin.json", kManifest},
    {"package.json", kPackage},
    {"index.js", kIndex},
}};

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const PluginFile> plugin_files() { return kPluginFiles; }

}  // namespace ambrel_brain::provision
