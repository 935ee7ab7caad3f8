// The tables that context/gen_bundle.py generates for one site folder: the
// entries laid out as a perfect hash, and the script hashes of the security
// policy. Only asset_bundle.cpp and the generated code read them directly.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/asset_bundle.hpp"

namespace orvela::app {

struct PageHashRange {
    std::uint32_t first = 0;  // into BundleTables::inline_hashes
    std::uint32_t count = 0;
};

struct BundleTables {
    // A key's slot: bucket = bundle_key_hash(seed, key) % displacements.size(),
    // slot = bundle_key_hash(displacements[bucket], key) % entries.size().
    std::span<const AssetBundle::Entry> entries;  // by slot
    std::span<const std::uint32_t> displacements;
    std::uint64_t seed = 0;
    std::span<const PolicyHash> script_hashes;    // one per .js file, sorted
    std::span<const PolicyHash> inline_hashes;    // the pages' lists, back to back
    std::span<const PageHashRange> page_hashes;   // by slot; empty for other files
    std::string_view script_nonce_placeholder;
    std::string_view style_nonce_placeholder;
};

// The generator computes the same function.
constexpr std::uint64_t bundle_key_hash(std::uint64_t seed, std::string_view key) {
    std::uint64_t x = 0xcbf29ce484222325ULL ^ seed;
    for (char c : key) {
        x ^= static_cast<std::uint8_t>(c);
        x *= 0x100000001b3ULL;
    }
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

namespace generated {
// The program's site (dist/).
extern const BundleTables site;
}  // namespace generated

}  // namespace orvela::app
