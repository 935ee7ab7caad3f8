// The site built into the program: Brotli streams keyed by path, and the script
// hashes of the content security policy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvela::app {

struct BundleTables;

struct PolicyHash {
    enum class Kind { script, style } kind = Kind::script;
    std::string_view text;  // "'sha256-...'" (53 characters)
};

// A view of the generated tables; nothing is copied or decompressed at start.
// A default-constructed bundle is empty.
struct AssetBundle {
    struct Entry {
        std::string_view path;
        std::span<const std::uint8_t> compressed;
    };

    AssetBundle() = default;
    explicit AssetBundle(const BundleTables& tables) : tables_(&tables) {}

    // Exact, case-sensitive lookup of a key such as "/konto/index.html".
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> find(std::string_view key) const;
    // The decompressed file, or nullopt when absent or its stream does not decode.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // The script hashes of every page, then the page's own inline-script hashes.
    [[nodiscard]] std::vector<PolicyHash> policy_hashes(std::string_view html_key) const;
    // Every entry, in table order.
    [[nodiscard]] std::span<const Entry> entries() const;
    // The placeholder texts that the bundle's pages carry where the server puts a
    // fresh script or style nonce.
    [[nodiscard]] std::string_view script_nonce_placeholder() const;
    [[nodiscard]] std::string_view style_nonce_placeholder() const;

private:
    [[nodiscard]] std::optional<std::size_t> slot_of(std::string_view key) const;

    const BundleTables* tables_ = nullptr;
};

// The bundle of the generated tables embedded into the program.
AssetBundle make_asset_bundle();

}  // namespace orvela::app
