#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quill::assets {

struct BlockEntry {
    std::string id;
    std::uint64_t variants = 0;  // `variants` members plus `multipart` cases
    bool multipart = false;
    std::vector<std::string> models;  // distinct `model` texts, ascending byte order
};

struct BlockRegistry {
    std::string version = "1.21.1";
    std::uint64_t block_count = 0;
    std::uint64_t variant_count = 0;
    std::uint64_t multipart_count = 0;
    std::uint64_t model_count = 0;
    std::vector<BlockEntry> blocks;  // archive order
};

// One block per blockstate file of the jar at `jar`; nothing else is inflated. Each file may
// hold 4 MiB and all of them together 256 MiB; past that the build fails naming the entry.
Result<BlockRegistry> build_block_registry(const std::string& jar);

// The block a blockstate document describes, read as it streams by (the document is never
// built); text that does not parse describes a block with no variants and no models.
BlockEntry describe_block(std::string id, std::string_view text);

platform::json::Ordered to_json(const BlockRegistry& registry);
// platform::json::pretty(to_json(registry)), written straight out without building the tree.
std::string report_text(const BlockRegistry& registry);

}  // namespace quill::assets
