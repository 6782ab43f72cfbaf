#include "assets/block_registry.hpp"

#include <set>
#include <string_view>

#include "assets/jar_index.hpp"
#include "platform/zip.hpp"

namespace quill::assets {

namespace {

constexpr std::string_view BLOCKSTATES_PREFIX = CATEGORY_PREFIXES[0];
constexpr std::string_view JSON_SUFFIX = ".json";

std::string block_id(std::string_view name) {
    while (name.starts_with(BLOCKSTATES_PREFIX)) name.remove_prefix(BLOCKSTATES_PREFIX.size());
    while (name.ends_with(JSON_SUFFIX)) name.remove_suffix(JSON_SUFFIX.size());
    return std::string(name);
}

// Every text `model` member anywhere in the document; a `model` object is walked like any other.
void collect_models(const platform::json::Value& value, std::set<std::string>& models) {
    if (value.is_array()) {
        for (const auto& element : value) collect_models(element, models);
    } else if (value.is_object()) {
        auto model = value.find("model");
        if (model != value.end() && model->is_string()) models.insert(model->get<std::string>());
        for (const auto& member : value) collect_models(member, models);
    }
}

}  // namespace

BlockEntry describe_block(std::string id, const platform::json::Value& doc) {
    BlockEntry block;
    block.id = std::move(id);
    if (doc.is_object()) {
        auto variants = doc.find("variants");
        if (variants != doc.end() && variants->is_object()) block.variants = variants->size();
        auto multipart = doc.find("multipart");
        if (multipart != doc.end() && multipart->is_array()) {
            block.multipart = true;
            block.variants += multipart->size();
        }
    }
    std::set<std::string> models;
    collect_models(doc, models);
    block.models.assign(std::make_move_iterator(models.begin()), std::make_move_iterator(models.end()));
    return block;
}

Result<BlockRegistry> build_block_registry(const std::string& jar) {
    auto archive = platform::zip::Archive::open(jar);
    if (!archive) return fail(archive.error().error);

    BlockRegistry registry;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->entry(i);
        if (!entry) return fail(entry.error());
        const std::string& name = (*entry)->name;
        if (name.size() <= 28 || !name.starts_with(BLOCKSTATES_PREFIX) || !name.ends_with(JSON_SUFFIX)) continue;

        auto text = archive->read_text(i);
        if (!text) return fail(text.error());
        auto doc = platform::json::parse(*text);
        BlockEntry block = describe_block(block_id(name), doc ? *doc : platform::json::Value());

        registry.variant_count += block.variants;
        registry.multipart_count += block.multipart ? 1 : 0;
        registry.model_count += block.models.size();
        registry.blocks.push_back(std::move(block));
    }
    registry.block_count = registry.blocks.size();
    return registry;
}

platform::json::Ordered to_json(const BlockRegistry& registry) {
    platform::json::Ordered blocks = platform::json::Ordered::array();
    for (const auto& block : registry.blocks) {
        platform::json::Ordered b;
        b["id"] = block.id;
        b["variants"] = block.variants;
        b["multipart"] = block.multipart;
        b["models"] = block.models;
        blocks.push_back(std::move(b));
    }
    platform::json::Ordered out;
    out["version"] = registry.version;
    out["block_count"] = registry.block_count;
    out["variant_count"] = registry.variant_count;
    out["multipart_count"] = registry.multipart_count;
    out["model_count"] = registry.model_count;
    out["blocks"] = std::move(blocks);
    return out;
}

}  // namespace quill::assets
