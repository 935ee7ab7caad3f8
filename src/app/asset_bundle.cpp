/*
 * Finds files in a generated perfect hash table and decompresses them on request. Lookups go
 * through slot_of, whose result indexes both the entries and the per-page hash ranges; find
 * returns the compressed bytes, and get passes them on to decode_brotli. The bundle only points at
 * its tables, so the views it hands out last as long as those do. Without tables, each accessor
 * gives an empty result.
 */
#include "app/asset_bundle.hpp"

#include <brotli/decode.h>

#include <memory>

#include "app/bundle_tables.hpp"

namespace orvela::app {

namespace {

constexpr std::size_t DECODE_CHUNK = 4096;

// One complete Brotli stream, or nullopt when it is damaged, cut short or followed
// by anything.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream) {
    // Owned by a unique_ptr, so every return below frees the decoder.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::vector<std::uint8_t> out;
    // Only a first guess; insert grows the vector when the decoded file is larger.
    out.reserve(stream.size());
    const std::uint8_t* next_in = stream.data();
    std::size_t avail_in = 0;
    // Counts the bytes handed to the decoder, including those in avail_in that it has not read
    // yet.
    std::size_t consumed = 0;
    std::uint8_t buffer[DECODE_CHUNK];
    for (;;) {
        // Refills only once the last piece is used up: a stream of 10,000 bytes goes in as 4096,
        // 4096 and 1808.
        if (avail_in == 0 && consumed < stream.size()) {
            next_in = stream.data() + consumed;
            avail_in = std::min(DECODE_CHUNK, stream.size() - consumed);
            consumed += avail_in;
        }
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
        // Collected before the result is examined, because the call that reports success can also
        // deliver the last bytes.
        out.insert(out.end(), buffer, next_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Surplus bytes may sit in the current piece or not have been handed over yet, so both
            // are checked.
            if (avail_in != 0 || consumed != stream.size()) return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (consumed == stream.size()) return std::nullopt;  // cut short
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        default:
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::size_t> AssetBundle::slot_of(std::string_view key) const {
    // Also keeps the two modulo operations below from dividing by zero.
    if (!tables_ || tables_->entries.empty() || tables_->displacements.empty()) return std::nullopt;
    auto bucket = bundle_key_hash(tables_->seed, key) % tables_->displacements.size();
    auto slot = bundle_key_hash(tables_->displacements[bucket], key) % tables_->entries.size();
    // An unknown key hashes to some slot too, so only the stored path tells whether the key
    // exists.
    if (tables_->entries[slot].path != key) return std::nullopt;
    return slot;
}

std::optional<std::span<const std::uint8_t>> AssetBundle::find(std::string_view key) const {
    auto slot = slot_of(key);
    if (!slot) return std::nullopt;
    return tables_->entries[*slot].compressed;
}

std::optional<std::vector<std::uint8_t>> AssetBundle::get(std::string_view key) const {
    auto stream = find(key);
    if (!stream) return std::nullopt;
    return decode_brotli(*stream);
}

std::vector<PolicyHash> AssetBundle::policy_hashes(std::string_view html_key) const {
    if (!tables_) return {};
    std::vector<PolicyHash> hashes(tables_->script_hashes.begin(), tables_->script_hashes.end());
    // A key that is not in the table still gets the shared script hashes, just none of its own.
    if (auto slot = slot_of(html_key); slot && *slot < tables_->page_hashes.size()) {
        // A range with first 4 and count 2 selects inline_hashes[4] and [5].
        auto range = tables_->page_hashes[*slot];
        auto own = tables_->inline_hashes.subspan(range.first, range.count);
        hashes.insert(hashes.end(), own.begin(), own.end());
    }
    return hashes;
}

std::span<const AssetBundle::Entry> AssetBundle::entries() const {
    if (!tables_) return {};
    return tables_->entries;
}

std::string_view AssetBundle::script_nonce_placeholder() const {
    return tables_ ? tables_->script_nonce_placeholder : std::string_view{};
}

std::string_view AssetBundle::style_nonce_placeholder() const {
    return tables_ ? tables_->style_nonce_placeholder : std::string_view{};
}

AssetBundle make_asset_bundle() { return AssetBundle(generated::site); }

}  // namespace orvela::app
