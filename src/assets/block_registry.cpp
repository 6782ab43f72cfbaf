#include "assets/block_registry.hpp"

#include <set>
#include <string_view>

#include "assets/jar_index.hpp"
#include "platform/try.hpp"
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

// Counts the root's `variants` members and `multipart` cases and collects every text `model`
// member at any depth (a `model` object is walked like any other).
class BlockReader : public platform::json::Visitor {
public:
    void open(bool object) override {
        Frame frame;
        frame.object = object;
        if (open_.size() == 1) {
            frame.variants = object && member_ == "variants";
            frame.multipart = !object && member_ == "multipart";
        }
        value();
        open_.push_back(frame);
    }
    void close() override {
        const Frame& frame = open_.back();
        if (frame.variants) variants_ += frame.count;
        if (frame.multipart) {
            multipart_ = true;
            variants_ += frame.count;
        }
        open_.pop_back();
    }
    void key(std::string_view key) override {
        Frame& frame = open_.back();
        ++frame.count;
        model_next_ = key == "model";
        if (open_.size() == 1) member_ = key;
    }
    void string(std::string_view text) override {
        if (model_next_) models_.emplace(text);
        value();
    }
    void scalar() override { value(); }

    void into(BlockEntry& block) {
        block.variants = variants_;
        block.multipart = multipart_;
        block.models.assign(std::make_move_iterator(models_.begin()), std::make_move_iterator(models_.end()));
    }

private:
    struct Frame {
        bool object = false;
        bool variants = false;
        bool multipart = false;
        std::uint64_t count = 0;  // members of an object, elements of an array
    };

    // A value starts: one more element of an enclosing array; any pending `model` key is used.
    void value() {
        if (!open_.empty() && !open_.back().object) ++open_.back().count;
        model_next_ = false;
    }

    std::vector<Frame> open_;
    std::string member_;  // the root member being read
    bool model_next_ = false;
    std::uint64_t variants_ = 0;
    bool multipart_ = false;
    std::set<std::string, std::less<>> models_;
};

}  // namespace

BlockEntry describe_block(std::string id, std::string_view text) {
    BlockEntry block;
    block.id = std::move(id);
    BlockReader reader;
    if (platform::json::walk(text, reader)) reader.into(block);
    return block;
}

Result<BlockRegistry> build_block_registry(const std::string& jar) {
    auto archive = platform::zip::Archive::open(
        jar, platform::zip::Budget{.entry = 4 * platform::MiB, .total = 256 * platform::MiB});
    if (!archive) return fail(archive.error().error);

    // The blockstate files first, so the blocks are allocated once.
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = QUILL_TRY(archive->entry(i));
        std::string_view name = entry.name;
        if (name.size() <= 28 || !name.starts_with(BLOCKSTATES_PREFIX) || !name.ends_with(JSON_SUFFIX)) continue;
        files.push_back(i);
    }

    BlockRegistry registry;
    registry.blocks.reserve(files.size());
    for (std::size_t i : files) {
        std::string_view name = archive->entry(i)->name;
        auto text = QUILL_TRY(archive->read_text(i));
        BlockEntry block = describe_block(block_id(name), text);

        registry.variant_count += block.variants;
        registry.multipart_count += block.multipart ? 1 : 0;
        registry.model_count += block.models.size();
        registry.blocks.push_back(std::move(block));
    }
    registry.block_count = registry.blocks.size();
    return registry;
}

std::string report_text(const BlockRegistry& registry) {
    platform::json::PrettyWriter out;
    out.begin_object();
    out.key("version");
    out.value(registry.version);
    out.key("block_count");
    out.value(registry.block_count);
    out.key("variant_count");
    out.value(registry.variant_count);
    out.key("multipart_count");
    out.value(registry.multipart_count);
    out.key("model_count");
    out.value(registry.model_count);
    out.key("blocks");
    out.begin_array();
    for (const auto& block : registry.blocks) {
        out.begin_object();
        out.key("id");
        out.value(block.id);
        out.key("variants");
        out.value(block.variants);
        out.key("multipart");
        out.value(block.multipart);
        out.key("models");
        out.begin_array();
        for (const auto& model : block.models) out.value(model);
        out.end_array();
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return out.finish();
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
