// The scenario brief of a scheduled job that makes a reel: the job's prompt
// as the topic, 30 seconds in 5 to 8 shots, no advertising insert, and the
// briefing of the world the job continues when that world exists.
#pragma once

#include "dedivu_duze/chores/jobs.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "zizada_vazuvora/scenario/prompt.hpp"

namespace virezov {

// Never fails and prints nothing: a world that is missing or does not read
// leaves the world text empty (the reel made from the answer stops on the
// missing world itself), and nothing is created.
zizada_vazuvora::script::Brief бриф(const dedivu_duze::config::Config& config, const dedivu_duze::jobs::Job& job);

}  // namespace virezov
