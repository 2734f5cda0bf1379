// Voice notes: a guest's voice message turned into one line of Russian text
// with ffmpeg and whisper-cli of the runtime folder (the state folder's
// "runtime"). Short, one-shot and best effort: no time stamps, no slicing, a
// fixed language, and every failure gives no text and prints nothing.
//
// Each call works in a private scratch folder of its own ("голос-XXXXXX" in
// the temporary folder the caller passes, the context's `Paths::temp`), removed
// before it returns, so calls from several guests' threads at once never
// share files. `voice` blocks on the calling thread for both programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dedivu_duze::hear {

namespace fs = std::filesystem;

// The subtitle author whose credit line whisper makes up on silence or music
// in Russian ("Субтитры сделал DimaTorzok"); lines holding it, in any case,
// are not speech. The meeting transcription drops them too.
inline constexpr std::string_view kSubtitleAuthor = "dimatorzok";

// The voice message's bytes (any container ffmpeg takes from outside) as
// text: one line, never empty. No text for empty bytes, no whisper-cli or
// model installed, a conversion or recognition that failed, or nothing that
// survives `clean`.
std::optional<std::string> voice(std::string_view bytes, const fs::path& runtime, const fs::path& temp);

// Whisper's text without the lines that are not speech (empty ones, those
// starting with "(" or "[", those holding "субтитры" or kSubtitleAuthor in any
// letter case), the rest trimmed and joined by single spaces.
std::string clean(std::string_view text);

}  // namespace dedivu_duze::hear
