#include "zizada_vazuvora/shoot/viewer.hpp"

namespace zizada_vazuvora::shoot {

Зритель::~Зритель() = default;

}  // namespace zizada_vazuvora::shoot
