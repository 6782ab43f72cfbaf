/*
 * Scans a jar once, entry by entry, adding up uncompressed sizes and counting the entries under
 * each category prefix. Only JSON files under the language and block or item tag directories are
 * inflated: language files add their top-level key counts and tag files their `values` lengths.
 * build_jar_index fills a JarIndex in archive order, and to_json lays it out as an ordered JSON
 * object. Any failure to read an entry's header or text ends the scan with that error.
 */
#include "assets/jar_index.hpp"

#include "platform/try.hpp"
#include "platform/zip.hpp"

namespace quill::assets {

namespace {

constexpr std::string_view LANG_PREFIX = "assets/minecraft/lang/";
constexpr std::string_view BLOCK_TAG_PREFIX = "data/minecraft/tags/block/";
constexpr std::string_view ITEM_TAG_PREFIX = "data/minecraft/tags/item/";

// Top-level members of a language file; anything that is not a JSON object counts 0.
std::uint64_t count_lang_keys(std::string_view text) {
    // outline gives the document's shape without building it, so `{"a":"x","b":"y"}` counts 2.
    auto shape = platform::json::outline(text);
    return shape && shape->object ? shape->size : 0;
}

// Length of a tag file's `values` list; 0 when the file is not JSON or has no such list.
std::uint64_t count_tag_values(std::string_view text) {
    // The second argument asks outline for the length of that member's list, so
    // `{"values":["a","b","c"]}` adds 3.
    auto shape = platform::json::outline(text, "values");
    return shape && shape->member_array_size ? *shape->member_array_size : 0;
}

}  // namespace

Result<JarIndex> build_jar_index(const std::string& jar) {
    // Each entry read is limited to 4 MiB and all reads together to 256 MiB.
    auto archive = platform::zip::Archive::open(
        jar, platform::zip::Budget{.entry = 4 * platform::MiB, .total = 256 * platform::MiB});
    if (!archive) {
        // Only a failure to open the file itself gets the path as a prefix; errors from any later
        // open stage pass through as they are.
        if (archive.error().stage == platform::zip::OpenStage::file) return wrap(archive.error().error, "open {}", jar);
        return fail(archive.error().error);
    }

    JarIndex index;
    index.jar = jar;
    // Seeding all fourteen prefixes with 0 keeps every category in the output, even one with no
    // entries.
    for (auto prefix : CATEGORY_PREFIXES) index.counts.emplace(prefix, 0);
    index.entries = archive->size();

    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = QUILL_TRY(archive->entry(i));
        std::string_view name = entry.name;
        index.uncompressed_bytes += entry.uncompressed_size;
        for (auto prefix : CATEGORY_PREFIXES) {
            // Every entry is tried against each prefix, non-JSON files included. Because no prefix
            // contains another, an entry raises at most one count.
            if (name.starts_with(prefix)) ++index.counts[std::string(prefix)];
        }
        // A non-JSON file under lang/ is counted above but never read.
        if (!name.ends_with(".json")) continue;

        if (name.starts_with(LANG_PREFIX)) {
            auto text = QUILL_TRY(archive->read_text(i));
            index.lang_keys += count_lang_keys(text);
            index.lang_files.emplace_back(name);
        } else if (name.starts_with(BLOCK_TAG_PREFIX)) {
            auto text = QUILL_TRY(archive->read_text(i));
            index.block_tag_entries += count_tag_values(text);
            ++index.block_tag_files;
        } else if (name.starts_with(ITEM_TAG_PREFIX)) {
            auto text = QUILL_TRY(archive->read_text(i));
            index.item_tag_entries += count_tag_values(text);
            ++index.item_tag_files;
        }
    }
    return index;
}

// Keys come out in the order they are assigned below, and `counts` follows the map's ascending
// prefix order.
platform::json::Ordered to_json(const JarIndex& index) {
    platform::json::Ordered counts = platform::json::Ordered::object();
    for (const auto& [prefix, count] : index.counts) counts[prefix] = count;
    platform::json::Ordered out;
    out["jar"] = index.jar;
    out["entries"] = index.entries;
    out["uncompressed_bytes"] = index.uncompressed_bytes;
    out["counts"] = std::move(counts);
    out["lang_files"] = index.lang_files;
    out["lang_keys"] = index.lang_keys;
    out["block_tag_files"] = index.block_tag_files;
    out["block_tag_entries"] = index.block_tag_entries;
    out["item_tag_files"] = index.item_tag_files;
    out["item_tag_entries"] = index.item_tag_entries;
    return out;
}

}  // namespace quill::assets
