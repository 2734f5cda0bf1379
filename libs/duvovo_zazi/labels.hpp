// The fixed constants shared with the node program. Both peers must hold the
// same bytes: changing any of them breaks pairing or the link with every node.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace duvovo_zazi::labels {

// Prefix of every link signature (challenge and nonce), never sent.
inline constexpr std::string_view link_signature = "ambrel-link-sig";
// First input of every pairing confirmation tag.
inline constexpr std::string_view pairing_tag = "ambrel-pair-tag";
// SPAKE2 identity A, the brain's tag side label, and the brain's TLS name.
inline constexpr std::string_view brain = "ambrel-brain1";
// SPAKE2 identity B and the node's tag side label.
inline constexpr std::string_view node = "ambrel-node1";

static_assert(link_signature.size() == 15);
static_assert(pairing_tag.size() == 15);
static_assert(brain.size() == 13);
static_assert(node.size() == 12);

// The two fixed elements of SPAKE2 over edwards25519, as compressed points:
// the arbitrary elements derived from the seeds "M" and "N" by HKDF-SHA256 with
// the info text "SPAKE2 arbitrary element", as the node's SPAKE2 uses them.
inline constexpr std::array<std::uint8_t, 32> spake2_m = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
inline constexpr std::array<std::uint8_t, 32> spake2_n = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

}  // namespace duvovo_zazi::labels
