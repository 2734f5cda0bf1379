// libsodium must be initialised once before use; every module of the link
// that calls it goes through here first (the one initialisation is
// common::sodium's, shared with the rest of the system).
#pragma once

namespace duvovo_zazi::sodium {
void init();
}
