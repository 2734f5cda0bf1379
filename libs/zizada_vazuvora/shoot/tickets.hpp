// What lets the many short processes of one shoot or casting share its folder
// and pay for generated media once: lock files, ids, the clock in seconds, and
// paid requests recorded in ticket files.
//
// Lock files (".снимается", ".ответ", ".рисуется") are empty files in the
// folder, made when first locked and never removed; only the exclusive lock on
// one means anything. It lasts while the returned lock lives (the process
// ending lets it go), and no child inherits it.
//
// Ticket file ("….запрос", folder and stem chosen by the caller): the fal
// client's keyed file (fal.hpp) of one paid, still pending request, keyed by
// the request's fingerprint (`отпечаток`). It is written by the submission
// itself, before the fal client's ticket gets its name, and the fal client's
// ticket names it: a run that ends at any moment after the request id came
// back leaves the request where the next run finds it.
//
// `поставить` submits only when no ticket of the same request is there: the
// id, the model and the fingerprint must all agree for it to take up the paid
// request instead; a ticket of another model or another input (a corrected
// prompt) is paid anew and overwritten. A paid request is taken up from the
// fal client's stored ticket, or, when another waiter (`virezov queue`)
// fetched it meanwhile and removed that, from the addresses in the ticket
// file; when the ticket file is missing or names another request, from the
// fal client's ticket keyed to it. It is never paid twice, and its outcome is
// booked once.
//
// Everything blocks the calling thread; `поставить` and `забрать` are safe on
// several threads at once for different ticket files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "dedivu_duze/spending/fal.hpp"

namespace zizada_vazuvora::shoot {

namespace fs = std::filesystem;
namespace fal = dedivu_duze::fal;

// Takes the exclusive lock on {folder}/{name} (made 0666 before the umask
// when missing, never truncated), trying again every half second of `clock`
// until `limit` has passed since the call: at least one attempt, and at most
// the limit and one pause of waiting. Throws video::Error: Busy naming the
// folder when the lock is still held elsewhere, Io when the file cannot be
// opened or locked.
common::files::Lock дождаться(const fs::path& folder, std::string_view name, std::chrono::seconds limit,
                              common::Clock& clock);

// Whether nobody holds the lock {folder}/{name}: one try that does not wait,
// and a lock it gets is let go at once. A lock file that cannot be opened
// counts as free, so that whoever then takes it meets the error and says so.
bool свободен(const fs::path& folder, std::string_view name);

// The id of a new shoot (a casting takes the first 7 digits): `номер` of
// "{path as shown}:{nanoseconds since the epoch}:{process id}".
std::string новый_номер(const fs::path& path, const common::Clock& clock);
// A 32-bit hash of the text's bytes (start 0x84222325; each byte XORed in,
// then the hash multiplied by 0x1b3, modulo 2^32) as 8 lowercase hexadecimal
// digits, leading zeros kept.
std::string номер(std::string_view text);

// Whole seconds since the epoch; 0 when the clock reads earlier.
std::uint64_t сейчас(const common::Clock& clock);

// The fingerprint a ticket keeps of its request: SHA-256, in lowercase
// hexadecimal, of the model id, a line feed and the input's compact JSON.
std::string отпечаток(std::string_view model, const common::json::Json& input);

// The paid request of `ticket_file`: taken up when the file or the fal
// client's ticket keyed to it names it (the line "{note}: досматриваю
// оплаченный запрос {id}" is printed and nothing is paid), else submitted
// (`fal::post_priced`, source video, keyed to the file). Throws video::Error:
// Fal when the submission fails or is refused (the file untouched). A ticket
// file that cannot be written after a paid submission is let be: the fal
// client's ticket keyed to it records the request.
fal::Ticket поставить(const fal::Queue& queue, const std::string& key, const std::string& model,
                      common::json::Json input, const std::string& note, std::optional<double> price,
                      const fs::path& ticket_file);

// The paid request of `ticket_file` when it is the one `model` and `input`
// ask for, taken up as `поставить` takes it up (the same line printed); none,
// and nothing submitted, when there is no such request to take up.
std::optional<fal::Ticket> поднять(const fal::Queue& queue, const std::string& model, const common::json::Json& input,
                                   const std::string& note, std::optional<double> price, const fs::path& ticket_file);

// The numbers n of the ticket files "{head}{n}.запрос" in `folder` (n written
// in decimal without leading zeros, from 1), ascending: the paid requests of
// a batch that were not let go. None when the folder cannot be listed.
std::vector<std::uint64_t> открытые(const fs::path& folder, std::string_view head);

// Waits for the request's result (`fal::resume`); the result's address. The
// ticket file stays after a result: until the caller has saved the state that
// records the result (and then lets the ticket go with `отпустить`), a run
// that ends takes the request up again and pays nothing. It is removed after
// a refusal (Refused: the model or the service gave its final answer, and the
// next run asks anew). A removal that fails is let be. Throws fal::Error.
std::string забрать(const fal::Queue& queue, const std::string& key, const fal::Ticket& ticket,
                    const fs::path& ticket_file);

// Lets a fetched request's ticket file go, once the state that records its
// result is saved; the next request under this name is paid anew. A removal
// that fails is let be: the ticket then names a request whose outcome is
// booked, and taking it up again pays nothing.
void отпустить(const fs::path& ticket_file);
// The ticket file of a result saved to `result` (the same folder and stem,
// ".запрос" for the extension), as every caller names them.
fs::path билет(const fs::path& result);

}  // namespace zizada_vazuvora::shoot
