// How the owner takes part in a shoot, in a header of its own so that the
// command table can name it without the shoot state's other types.
#pragma once

namespace zizada_vazuvora::shoot {

// `Вручную`: the owner approves every step (each anchor, the animation, each
// take). `Сам`: the shoot runs without stops and the owner gets the reel.
enum class Режим { Вручную, Сам };

}  // namespace zizada_vazuvora::shoot
