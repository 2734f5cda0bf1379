// libsodium must be initialised once before use; every module that calls it
// goes through here first.
#pragma once

namespace duvovo_zazi::sodium {
void init();
}
