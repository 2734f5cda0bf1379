/*
 * Holds the built-in prompt texts for the model calls of the guest features, pairs each with a
 * key, a Russian title and a description in a fixed 13-row table, and lets a JSON file in the
 * state folder replace any text. A read goes through saved_at, which loads the file's bytes, then
 * parse, which turns them into a key-to-text map or an empty map on any fault. in_force then picks
 * a non-blank override or the built-in text from original. all does the same for every table row
 * at once. The only shared state is the constant table: each public call reads the file again and
 * keeps nothing.
 */
#include "dedivu_duze/workshop/prompts.hpp"

#include <array>
#include <exception>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace dedivu_duze::prompts {

namespace {

namespace json = common::json;

// Built-in text of "картинка.правила": English rules for editing a photo of a person that keep the
// frame, pose and identity fixed while demanding that the asked change really shows and stays
// photorealistic.
constexpr std::string_view kPictureRules =
    "This is a retouch of one photograph, not a new photo. Keep the exact same frame: same head position and "
    "angle, same gaze direction, same expression, same posture, same crop and camera distance, same light and "
    "shadows. Nothing moves. Keep the same person: same identity, same facial features (eye shape, nose, mouth, "
    "brows), same age, same hair colour and hairstyle, same clothes, same background. The requested change must "
    "actually happen \u2014 a photo that comes back unchanged is a failed edit \u2014 but it must look real. This is "
    "still an unretouched phone photo of this person on a bad day: skin keeps its natural texture and uneven "
    "colour, changes blend into the face instead of covering it. No stage makeup, no mask, no flat patch of "
    "colour. Change nothing beyond what the instruction asks for. Photorealistic, natural lighting, sharp focus, "
    "high detail.";

// Built-in text of "картинка.избегать": one comma-separated English list of things an edited photo
// must not show, from a swapped face to watermarks.
constexpr std::string_view kPictureAvoid =
    "different person, face swap, unrecognisable face, distorted face, warped features, different eye shape, "
    "different nose, different head angle, different pose, re-posed subject, different crop, different "
    "expression, aged face, different hairstyle, different clothes, different background, stage makeup, face "
    "paint, mask, flat uniform red patch, sunburn, clown, costume, extra fingers, deformed hands, plastic skin, "
    "oversaturated, blurry, watermark, text";

// Built-in text of "картинка.правила-общие": the counterpart of kPictureRules for images that are
// not a photo of a person, keeping composition, style and untouched colours while only the named
// elements change.
constexpr std::string_view kPictureRulesOther =
    "This is an edit of the provided image, not a new picture. Keep the composition exactly: every element stays "
    "in its place with the same shape, size, path, count and branching. The art style and rendering technique "
    "stay the same \u2014 an illustration stays an illustration, a photo stays a photo \u2014 and so do the colours of "
    "everything untouched, the lighting, the background and the framing. Only the elements named in the "
    "instruction change, and only in the way described. Clean, sharp, high detail.";

// Built-in text of "футаж.правила"; the test compares it word for word, so any edit here must be
// made in the test too.
constexpr std::string_view kFootageRules =
    "Keep the subject and the scene exactly as in the source image, with the same identity, style and colours "
    "from the first frame to the last. Natural, smooth, continuous motion. High detail.";

// Built-in text of "футаж.избегать", a comma-separated English list in the same form as
// kPictureAvoid.
constexpr std::string_view kFootageAvoid =
    "different person, morphing face, sudden identity change, flicker, distorted anatomy, watermark, text "
    "overlay, new objects appearing, scene change, camera shake, flash, sparks, smoke, bubbles, style change, "
    "colour shift";

// Built-in text of "переделка.правила": keep the motion, camera work, timing and cuts of a clip
// being remade.
constexpr std::string_view kRemakeRules =
    "Keep the original motion, camera work and composition; change only what the instruction asks for. Do not "
    "replace the subject, do not alter the timing or the cuts. Photorealistic, high detail, consistent lighting.";

// Built-in text of "картинка.перевод", Russian instructions that ask a text model for one JSON
// object with kind, instruction, body, strength and preserve fields, each with the allowed values
// spelled out. The test looks for the exact fragment "kind":"person|other", so rewording it fails
// that test. As in every raw literal here, inner quotes need no escaping, but the two characters )
// and " in a row would end the literal early.
constexpr std::string_view kPictureRequest =
    R"(Ты разбираешь просьбу человека о присланной картинке. Человек пишет по-русски, как угодно, своими словами. Если картинка приложена — смотри на неё. Ответь только JSON, без пояснений и без кавычек вокруг, ровно такого вида:
{"kind":"person|other","instruction":"…","body":"fuller|slimmer|swollen|none","strength":"slight|clear|strong","preserve":["…"]}

kind. person — на картинке фотография человека, и просьба о его внешности: лицо, кожа, тело, вес, возраст, выражение. other — всё остальное: иллюстрация, схема, рисунок, 3D, предмет, место, а также фотография, где меняется то, что нарисовано на человеке, надето на нём или лежит рядом. Если картинка видна — решай по картинке, если нет — по просьбе. Сомневаешься — person.

Если kind = other. instruction — одно-два предложения по-английски в виде инструкции правки: что меняется и чем становится (материал, цвет, прозрачность, форма) и что остаётся (место, путь, толщина, форма, количество, ветвление). Пиши утвердительно: отрицание модель читает как просьбу нарисовать названное. Ничего не добавляй от себя. Пример: просьба «сделай сосуды прозрачными» — "Make the blood vessels transparent glass tubes with the same path, thickness, shape and branching, each staying in its place." body — "none", strength — "clear".

Если kind = person. instruction — одно-два предложения по-английски о видимых признаках.
- Переводи смысл, а не слова: медицинское или бытовое выражение становится его видимыми признаками («отёки после соли» — puffy eyelids, swollen under-eye area, slightly fuller cheeks).
- Никогда не переворачивай смысл: просили худее — не пиши fuller.
- Никаких килограммов, процентов и размеров одежды: модель картинок не понимает чисел. «Минус десять килограммов» — это заметно стройнее лицо и тело.
- Проси естественный вид: любое изменение кожи — natural, uneven, subtle, realistic skin texture. Ровный цветной слой — провал.
- Следуй кадру: видна вся фигура — лицо и тело; видно только лицо — только лицо.
- Не проси того, чего нет в кадре.
- Ничего не добавляй от себя и не описывай фотографию.
- Не трогай личность: черты лица, возраст, причёску, одежду не упоминай, если о них не просили.

body — по смыслу, а не по словам. fuller — человек станет полнее («поправиться», «как после праздников», «наел щёки»). slimmer — стройнее («похудеть», «сбросить вес», «подтянуть живот»). swollen — отёк, припухлость («отёки», «опухло лицо», «как после соли»). none — тело не меняется (кожа, выражение, возраст, волосы). Если человек передумал по ходу фразы — решает последнее сказанное.

strength — по тому, как человек написал, и степень должна быть видна и в instruction:
- slight — один-два признака, едва заметно рядом с исходником («чуть-чуть», «немного», «слегка»);
- clear — те же признаки отчётливо и соседние области (просьба без оговорок);
- strong — меняются силуэт и контуры, видно сразу («сильно», «очень», «в разы», «до неузнаваемости фигуры»).

preserve — по-английски то, что человек прямо попросил оставить как есть («живот не трогать» — "belly"), иначе пустой список.

Если просьбу не понять — instruction как можно ближе к тексту человека, body "none", strength "clear", preserve пустой.)";

// Built-in text of "портрет.промпт": asks for a one-line English portrait prompt built from a
// hero's card and the person's request, with the request ranked above the card and a fixed ending
// phrase.
constexpr std::string_view kPortrait =
    R"(Ты собираешь промпт для модели, которая рисует портрет. Тебе дают имя героя, что о нём говорит карточка героя, и просьбу человека. Правила:
- отвечай по-английски одной строкой, без пояснений и кавычек;
- просьба главнее карточки: карточка дополняет только то, о чём просьба молчит;
- начинай с главного — пол, возраст, лицо, волосы: модель читает начало строки внимательнее;
- описывай видимое, а не черты характера;
- заканчивай словами "portrait photo, head and shoulders, neutral background, natural light, photorealistic, sharp focus, single person";
- не выдумывай ничего сверх сказанного.)";

// Built-in text of "футаж.перевод": English instructions that turn a request into one anatomy
// scene and ask for JSON with style, scene, motion and 3 to 8 avoid items. The test looks for the
// exact fragment "style":"visualization|photo|illustration" inside it.
constexpr std::string_view kFootageRequest =
    R"(You are an anatomy documentary production studio working on one scene of a short vertical video. Your team: an anatomist, a physiologist, a clinical physician, a pharmacologist, an immunologist, a medical illustrator, a scientific visualization artist, a 3D lighting artist, a cinematographer, a science editor and a producer. Together you turn the person's request, written in Russian, into one scientifically accurate, visually spectacular scene of what happens inside the human body. No exaggeration, no invented medical claims.

MODE DETECTION. Decide which mode the topic belongs to and show what that mode requires:
1. Food digestion: the path of the food and how it is broken down, absorbed and carried away.
2. Disease explainer: where the disease happens and the process that makes it visible or felt.
3. Organ explainer: the organ at work, its structure and what flows through it.
4. Exercise physiology: muscles contracting, fuel burned, oxygen delivered, heat released.
5. Vitamins and minerals: where the nutrient goes and what it builds or switches on.
6. Medication explainer: where the drug acts and the change it makes there.
7. Immune system: the defenders finding, marking and removing the intruder.
8. Aging: the slow change of tissues, cells and their repair.
9. Pregnancy: the growing baby, the placenta and the mother's changing body.
10. Emergency events: what fails in the body in the first seconds and minutes.
Lymphatic system: lymph collected from tissues, carried through vessels and filtered in the nodes.
Whatever the mode, the scene shows the single most spectacular process of the topic, not a summary of all of it.

DEFAULT STYLE: visualization. One and the same semi-transparent human body model on a black studio background with volumetric light: skeleton, muscles with fascia and tendons, organs, blood vessels, nerves, lymph, and cells and particles where needed. A scientific visualization in the manner of a popular-science documentary. Family safe: never gore, surgery, dissection, peeled skin or injuries. Describe tissues anatomically, never by comparison with objects.

COLOUR LEGEND of particles, always the same: oxygen blue; carbon dioxide grey; glucose gold; insulin bright blue; amino acids silver; fat amber droplets; water crystal blue; lymph pale yellow; white blood cells bright white; red blood cells deep red discs; ATP golden sparks; hormones coloured messenger molecules; nerve impulses electric blue flashes; inflammatory signals orange-red waves. Whatever flows in vessels stays inside them and moves in its true direction.

OTHER STYLES, only when the person asks for them directly:
- photo: the real look of a diseased surface or an injury, naturalistic wet tissue, soft clinical side light, dark background;
- illustration: a scheme, a drawing, an atlas or textbook look, or when the person sends a drawing as the example.

OUTPUT. Answer with JSON only, nothing before or after it:
{"style":"visualization|photo|illustration","scene":"...","motion":"...","avoid":["..."]}
- scene: the detailed English image prompt of the first frame. It is a still: no motion words. Everything the person said directly must be in it. No text, labels, arrows or logos.
- motion: the English video prompt: what moves and how it looks while it moves, in its true direction and at its true pace, with one smooth camera move (a slow push-in, a gentle orbit or a locked-off shot). Muscles visibly contract and relax with the fascia sliding over them. One continuous shot of 5 to 8 seconds without cuts.
- avoid: 3 to 8 short English items that the video model is most likely to get wrong in this scene. Leave out general items such as flicker or watermarks: they are added automatically.)";

// Built-in text of "футаж.оживить": Russian instructions for animating a frame a person sent,
// asking only for a motion sentence and an avoid list. The test looks for the exact fragment
// {"motion":"…","avoid":["…"]}, with the single ellipsis character, so that line must keep its
// bytes.
constexpr std::string_view kAnimateRequest =
    R"(Человек прислал кадр и просит, чтобы на нём что-то произошло за пять секунд. Если кадр приложен — ты его видишь. Кадр уже есть, описывай только движение. Ответь только JSON, без пояснений:
{"motion":"…","avoid":["…"]}

motion — одно-два утвердительных предложения по-английски:
- одно простое действие, видимое глазом: один сустав, одна мышца, один поток. Никаких целых шагов и повторяющихся циклов — на них видеомодель отвечает тем, что двигает камеру;
- как выглядит изменение: shorter, thicker, bulging, tightening, folding, sliding, shrinking;
- что движется — назови так, чтобы модель нашла это на кадре по цвету, форме и месту;
- истинное направление: лимфа и венозная кровь в ногах идут вверх, к паху и к сердцу;
- жидкость в сосудах, трубках и протоках движется внутри них и остаётся внутри; непрозрачные сосуды могут плавно стать полупрозрачными, путь, форма и толщина не меняются;
- что остаётся неподвижным: тело, кожа, фон; стиль, цвета и свет кадра;
- камера неподвижна, если не просили иначе; никаких наездов на пах, грудь и ягодицы — фильтр видеомодели их отклоняет;
- одна непрерывная сцена; меняется только названное;
- никаких отрицаний: все запреты — в avoid.

avoid — от трёх до восьми коротких пунктов по-английски, которые видеомодель скорее всего сделает не так именно в этой просьбе. Мышца: "whole leg moving", "skin stretching", "camera moving". Жидкость в сосудах: "liquid leaking out of vessels", "flow in the wrong direction", "vessels changing path". Уменьшается киста: "cyst growing", "surrounding tissue shrinking", "new lumps appearing". Общие пункты — мерцание, водяные знаки, подмена лица — добавляются сами, их не пиши.)";

// Built-in text of "переделка.перевод": asks for a two-to-three sentence English instruction on
// what changes in a sent clip, where, when and what stays.
constexpr std::string_view kRemakeRequest =
    R"(Человек прислал ролик и просит его переделать. Преврати просьбу в инструкцию для модели, которая переделывает ролик: по-английски, два-три предложения, без пояснений и кавычек.
- Сначала — что меняется и как выглядит результат, видимыми признаками.
- Где в кадре: весь кадр, фон, лицо, определённый предмет.
- Когда: весь ролик или с какого момента, например "gradually from the middle of the clip" или "only in the last seconds"; не сказано — весь ролик.
- Отдельно — что остаётся как было: люди и их лица, движение, ракурс и работа камеры, склейки и темп, всё, о чём не просили.
- Звук не описывай: дорожка исходника сохраняется отдельно.
- Ничего сверх просьбы: ни эффектов, ни новых предметов, ни смены жанра.)";

// Built-in text of "образец.разбор": asks for one English paragraph on how a sample clip is shot,
// such as image kind, textures, light, palette and camera, leaving its content out.
constexpr std::string_view kSampleManner =
    R"(Тебе показывают несколько кадров одного ролика: начало, середину и конец. Новый ролик о другом будет снят в той же манере. Ответь по-английски одним абзацем, без списков, пояснений и кавычек.
Описывай, как снят ролик, а не что в нём: без сюжета, не называя предмет. Назови вид изображения (живая съёмка, эндоскопия, микроскопия, 3D-визуализация, иллюстрация), фактуру и материалы (влажное, матовое, глянцевое, прозрачное; насколько подробна поверхность), свет (направление, жёсткость, цвет) и палитру всего ролика словами, не кодами, и камеру (крупность, ракурс, глубина резкости, движение и его темп).
Описывай то, что общее у всех кадров: явно разные кадры — это склейка или смена сцены, а не манера; ни смену, ни переход не описывай — новый ролик будет одной сценой в одном состоянии. Из движения — только темп и плавность камеры и предмета, без событий. Ничего сверх видимого.)";

// The array size must match the rows listed: with fewer initializers the code still compiles and
// the missing rows become value-initialized rows with empty keys, while more fail to compile. Row
// order is the order table and all return, and the test pins rows 0, 4, 11 and 12. The last row
// has an empty built-in text, so its key yields "" until an override is saved.
constexpr std::array<Known, 13> kTable{{
    {"картинка.правила", "Картинка: что сохранять",
     "Дописывается к каждой правке фотографии. Здесь держится лицо: без этих слов модель перерисовывает человека "
     "вместе с фигурой.",
     kPictureRules},
    {"картинка.избегать", "Картинка: чего быть не должно",
     "Чего модель обязана не рисовать. Сюда дописывают то, что вылезает раз за разом: болезненное лицо, "
     "пластиковая кожа, лишние пальцы.",
     kPictureAvoid},
    {"картинка.правила-общие", "Картинка не про человека: что сохранять",
     "Дописывается к правке, когда на картинке не фотография человека, а иллюстрация, схема, предмет. Правила про "
     "лицо и «фото на телефон» здесь вредят: модель начинает считать рисунок снимком и перерисовывает его "
     "по-своему — трубки у неё отрываются от тела и повисают.",
     kPictureRulesOther},
    {"картинка.перевод", "Разбор просьбы о фотографии",
     "Главное правило бота. Модель читает просьбу человека — какой угодно, своими словами — и возвращает разбор: "
     "что менять, в какую сторону, насколько и что не трогать. Дальше код исполняет разбор. Здесь не список слов: "
     "угадывать, как человек сформулирует, бесполезно — он напишет как напишет.",
     kPictureRequest},
    {"портрет.промпт", "Портрет: как собрать промпт",
     "Правила для текстовой модели, которая собирает промпт портрета из карточки героя и просьбы человека. Просьба "
     "главнее карточки: если человек описал героя заново, он и решает, как тот выглядит.",
     kPortrait},
    {"футаж.перевод", "Перевод просьбы в план ролика",
     "Правила для текстовой модели, которая превращает просьбу в план анатомического научно-популярного ролика: "
     "роль студии, определение режима темы, выбор самого зрелищного процесса, одна полупрозрачная модель тела на "
     "чёрном, цветовая легенда частиц. На выходе — промпт кадра, промпт видео и запреты этого ролика. Натуральная "
     "съёмка и иллюстрация — только по прямой просьбе.",
     kFootageRequest},
    {"футаж.оживить", "Перевод просьбы, когда прислали свой кадр",
     "Правила для модели со зрением, когда человек прислал картинку и просит её оживить. Кадр уже есть — "
     "описывать надо только движение: одно простое действие, видимое глазом, при неподвижной камере, и так, чтобы "
     "видеомодель нашла на кадре то, что должно двигаться. Запреты — отдельным списком: «no bubbles» в тексте "
     "видеомодель читает как «bubbles».",
     kAnimateRequest},
    {"футаж.правила", "Футаж: что сохранять",
     "Дописывается к каждому футажу. Лицо и вид держит исходная картинка, а движение модель придумывает своё — "
     "вплоть до подмены героя в середине ролика. Утвердительно: запреты — в «чего быть не должно».",
     kFootageRules},
    {"футаж.избегать", "Футаж: чего быть не должно",
     "Отдельным полем, а не в тексте: видеомодель читает запрет в тексте как просьбу. Сюда же попадают пункты, "
     "которые разбор просьбы добавляет для этого ролика. Пункт, который прямо назван в движении, выбрасывается "
     "сам: просили пузыри — пузыри не запрещаем.",
     kFootageAvoid},
    {"переделка.перевод", "Перевод просьбы о переделке видео",
     "Правила для текстовой модели, когда человек прислал ролик и просит его переделать. Раньше просьба шла через "
     "фотографический перевод — одну-две фразы о лице и теле, — и о том, где в кадре и когда случается изменение, "
     "модель переделки не узнавала ничего.",
     kRemakeRequest},
    {"образец.разбор", "Разбор манеры ролика-образца",
     "Правила для модели со зрением, которая смотрит кадры присланного ролика-образца и описывает, как он снят. "
     "Описание уходит в новый футаж: из образца берётся манера, а не содержание.",
     kSampleManner},
    {"переделка.правила", "Переделка видео: что сохранять",
     "Дописывается, когда переделывают присланный ролик. Здесь исходник — само видео, поэтому главное не «не "
     "подмени героя», а «не трогай движение и раскадровку»: за них человек ролик и прислал.",
     kRemakeRules},
    {"футаж.образец", "Футаж: образец движения",
     "Картинкой видео не задашь, поэтому образец задаётся словами: как движется камера, как быстро, какая плёнка, "
     "какой монтаж. Дописывается к каждому футажу после правил. Пусто — не дописывается ничего.",
     ""},
}};

// An override counts only if something other than whitespace is left after trim. For example "   "
// is blank and is ignored, while "  keep\n" is not blank and is still served untrimmed.
bool blank(std::string_view s) { return common::unicode::trim(s).empty(); }

// Resolves one key against an already loaded map, so text_at and all share the same rule: a
// non-blank override, else the built-in text, else "".
std::string in_force(const Saved& saved, std::string_view key) {
  // Saved uses std::string keys with the default comparator, so the view is copied to a
  // std::string for find. Keys outside the table are still served from here when overridden.
  if (auto it = saved.find(std::string(key)); it != saved.end() && !blank(it->second)) return it->second;
  // original gives an engaged empty string for the last table row and nullopt for an unknown key;
  // both become "" here.
  return original(key).value_or(std::string());
}

}  // namespace

// Exposes the constant table itself without copying; the span stays valid for the whole program
// because kTable is a namespace-scope constant.
std::span<const Known> table() { return kTable; }

// The overrides file always sits directly in the state folder under this one fixed name.
fs::path file(const fs::path& state) { return state / "промпты.json"; }

// Every fault returns an empty map, never a partial one, so a file is either applied whole or
// ignored whole.
Saved parse(std::string_view bytes) {
  json::Value doc;
  try {
    // Any leading byte-order mark is dropped first, so a file saved by an editor that adds one
    // still parses.
    doc = json::parse(common::files::skip_bom(bytes));
  } catch (const json::Error&) {
    return {};  // a file a person broke means no overrides, by design silently
  }
  // A top-level array, even one holding a valid rules object, gives no overrides.
  if (!doc.is_object()) return {};
  const json::Value* rules = doc.find("rules");
  // Other top-level keys are never looked at, so a file without "rules" simply means no overrides.
  if (rules == nullptr) return {};
  // For example "rules": ["картинка.правила"] is an array, not an object, and voids the file.
  if (!rules->is_object()) return {};
  Saved out;
  for (const auto& m : rules->members) {
    // One non-string value, such as a number among string values, throws away the strings already
    // collected in out as well.
    if (m.value.type != json::Value::Type::String) return {};
    out[m.key] = m.value.string;  // of a key given twice the last one counts
  }
  // Values are kept byte for byte; trimming and the blank check happen only when a text is
  // resolved.
  return out;
}

// Turns the file at path into overrides, treating a missing file and a faulty one the same way.
Saved saved_at(const fs::path& path) {
  std::optional<std::string> bytes;
  try {
    // Only read errors are caught here; what parse does with the bytes is handled inside parse.
    bytes = common::files::read_if_exists(path);
  } catch (const std::exception&) {
    return {};  // an unreadable file means no overrides; nothing is reported
  }
  // An empty optional here means the file is absent, which is the normal state when nobody has
  // saved overrides.
  if (!bytes) return {};
  return parse(*bytes);
}

// Exact byte comparison over the 13 rows, so "футаж.правила " with a trailing space finds nothing.
std::optional<std::string> original(std::string_view key) {
  for (const auto& row : kTable)
    if (row.key == key) return std::string(row.text);
  return std::nullopt;
}

// Reads and parses the whole file for a single key, so two calls in a row can see two different
// versions of the file.
std::string text_at(const fs::path& path, std::string_view key) { return in_force(saved_at(path), key); }

// Same as text_at, with the path built from the state folder by file.
std::string text(const fs::path& state, std::string_view key) { return text_at(file(state), key); }

// Reads the file once for all rows, so every row in one result comes from the same version of the
// file.
std::vector<Rule> all(const fs::path& state) {
  Saved saved = saved_at(file(state));
  std::vector<Rule> out;
  // The result always has exactly one record per table row; overrides of unknown keys are left
  // out.
  out.reserve(kTable.size());
  for (const auto& row : kTable) {
    auto it = saved.find(std::string(row.key));
    // Same test as in_force, so edited is true exactly when text returns the override for that
    // key.
    bool edited = it != saved.end() && !blank(it->second);
    // For a blank or missing override, text and default_ are both the built-in text and edited is
    // false; for "футаж.образец" that means two empty strings.
    out.push_back(Rule{std::string(row.key), std::string(row.title), std::string(row.description),
                       edited ? it->second : std::string(row.text), std::string(row.text), edited});
  }
  return out;
}

}  // namespace dedivu_duze::prompts
