#include "render/block_colors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <vector>

#include "render/block_states.hpp"

namespace quill::render {
namespace {

constexpr Rgba8 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }

struct Named {
    std::string_view name;
    Rgba8 color;
};

// Blocks that have no visible body of their own.
constexpr std::string_view INVISIBLE[] = {"air", "cave_air", "void_air", "barrier", "light", "structure_void"};

// The sixteen dye colours, longest prefix first where one contains another.
// clang-format off
constexpr Named DYES[] = {
    {"light_blue", rgb(58, 175, 217)}, {"light_gray", rgb(142, 142, 134)}, {"white", rgb(233, 236, 236)},
    {"orange", rgb(240, 118, 19)},     {"magenta", rgb(189, 68, 179)},     {"yellow", rgb(248, 197, 39)},
    {"lime", rgb(112, 185, 25)},       {"pink", rgb(237, 141, 172)},       {"gray", rgb(62, 68, 71)},
    {"cyan", rgb(21, 137, 145)},       {"purple", rgb(121, 42, 172)},      {"blue", rgb(53, 57, 157)},
    {"brown", rgb(114, 71, 40)},       {"green", rgb(84, 109, 27)},        {"red", rgb(160, 39, 34)},
    {"black", rgb(20, 21, 25)},
};

// Wood kinds: planks, then bark (log, wood, stem, hyphae), then leaves.
struct Wood {
    std::string_view kind;
    Rgba8 planks, bark, leaves;
};
constexpr Wood WOODS[] = {
    {"dark_oak", rgb(66, 43, 20), rgb(60, 46, 26), rgb(52, 100, 28)},
    {"oak", rgb(162, 130, 78), rgb(109, 85, 50), rgb(60, 120, 32)},
    {"spruce", rgb(114, 84, 48), rgb(58, 37, 16), rgb(50, 90, 50)},
    {"birch", rgb(192, 175, 121), rgb(216, 215, 210), rgb(88, 130, 54)},
    {"jungle", rgb(160, 115, 80), rgb(85, 67, 25), rgb(48, 128, 20)},
    {"acacia", rgb(168, 90, 50), rgb(103, 96, 86), rgb(70, 118, 30)},
    {"cherry", rgb(226, 178, 172), rgb(54, 33, 44), rgb(229, 173, 194)},
    {"mangrove", rgb(117, 54, 48), rgb(84, 66, 36), rgb(68, 110, 36)},
    {"bamboo", rgb(194, 173, 80), rgb(140, 150, 50), rgb(100, 140, 40)},
    {"crimson", rgb(101, 48, 70), rgb(92, 25, 29), rgb(126, 8, 9)},
    {"warped", rgb(43, 104, 99), rgb(58, 58, 77), rgb(22, 119, 121)},
    {"azalea", rgb(100, 125, 45), rgb(100, 125, 45), rgb(90, 117, 43)},
    {"flowering_azalea", rgb(110, 120, 60), rgb(110, 120, 60), rgb(100, 111, 60)},
};

// Materials: a block is `name`, or `name` followed by "_" and a shape or variant
// ("granite_stairs", "stone_bricks"). The longest matching name wins.
constexpr Named MATERIALS[] = {
    {"stone", rgb(125, 125, 125)},         {"granite", rgb(149, 103, 85)},
    {"diorite", rgb(188, 188, 188)},       {"andesite", rgb(136, 136, 137)},
    {"grass_block", rgb(95, 159, 53)},     {"dirt", rgb(134, 96, 67)},
    {"coarse_dirt", rgb(119, 85, 59)},     {"rooted_dirt", rgb(144, 103, 76)},
    {"podzol", rgb(91, 63, 24)},           {"mycelium", rgb(111, 99, 105)},
    {"dirt_path", rgb(148, 122, 65)},      {"farmland", rgb(81, 44, 15)},
    {"cobblestone", rgb(122, 122, 122)},   {"mossy_cobblestone", rgb(110, 118, 94)},
    {"mossy_stone", rgb(115, 121, 105)},   {"bedrock", rgb(85, 85, 85)},
    {"water", {63, 118, 228, WATER_ALPHA}}, {"bubble_column", {63, 118, 228, WATER_ALPHA}},
    {"lava", rgb(207, 92, 20)},            {"sand", rgb(219, 207, 163)},
    {"suspicious_sand", rgb(215, 200, 155)}, {"red_sand", rgb(190, 102, 33)},
    {"gravel", rgb(131, 127, 126)},        {"suspicious_gravel", rgb(128, 122, 120)},
    {"sandstone", rgb(216, 203, 155)},     {"red_sandstone", rgb(181, 97, 31)},
    {"terracotta", rgb(152, 94, 67)},      {"clay", rgb(160, 166, 179)},
    {"snow", rgb(249, 254, 254)},          {"powder_snow", rgb(248, 253, 253)},
    {"ice", rgb(145, 183, 253)},           {"packed_ice", rgb(141, 180, 250)},
    {"blue_ice", rgb(116, 167, 253)},      {"frosted_ice", rgb(140, 181, 252)},
    {"obsidian", rgb(15, 10, 24)},         {"crying_obsidian", rgb(32, 10, 60)},
    {"netherrack", rgb(97, 38, 38)},       {"nether_brick", rgb(44, 21, 26)},
    {"nether_bricks", rgb(44, 21, 26)},    {"red_nether_brick", rgb(69, 7, 9)},
    {"red_nether_bricks", rgb(69, 7, 9)},  {"nether_wart_block", rgb(114, 2, 2)},
    {"soul_sand", rgb(81, 62, 50)},        {"soul_soil", rgb(75, 57, 46)},
    {"basalt", rgb(80, 81, 86)},           {"blackstone", rgb(42, 36, 41)},
    {"gilded_blackstone", rgb(56, 43, 38)}, {"glowstone", rgb(171, 131, 84)},
    {"end_stone", rgb(219, 222, 158)},     {"purpur", rgb(169, 125, 169)},
    {"prismarine", rgb(99, 156, 151)},     {"dark_prismarine", rgb(51, 91, 75)},
    {"sea_lantern", rgb(172, 199, 190)},   {"deepslate", rgb(80, 80, 82)},
    {"cobbled_deepslate", rgb(77, 77, 80)}, {"reinforced_deepslate", rgb(80, 83, 79)},
    {"tuff", rgb(108, 109, 102)},          {"calcite", rgb(223, 224, 220)},
    {"dripstone_block", rgb(134, 107, 92)}, {"pointed_dripstone", rgb(129, 102, 89)},
    {"amethyst", rgb(133, 97, 191)},       {"budding_amethyst", rgb(132, 96, 186)},
    {"copper", rgb(192, 107, 79)},         {"exposed_copper", rgb(161, 125, 103)},
    {"weathered_copper", rgb(108, 153, 110)}, {"oxidized_copper", rgb(82, 162, 132)},
    {"iron_block", rgb(220, 220, 220)},    {"gold_block", rgb(246, 208, 61)},
    {"diamond_block", rgb(98, 237, 228)},  {"emerald_block", rgb(42, 203, 87)},
    {"lapis_block", rgb(30, 67, 140)},     {"redstone_block", rgb(175, 24, 5)},
    {"coal_block", rgb(16, 15, 15)},       {"netherite_block", rgb(66, 61, 63)},
    {"ancient_debris", rgb(94, 66, 58)},   {"quartz", rgb(235, 229, 222)},
    {"brick", rgb(150, 97, 83)},           {"bricks", rgb(150, 97, 83)},
    {"mud", rgb(60, 57, 60)},              {"packed_mud", rgb(142, 106, 79)},
    {"mud_brick", rgb(137, 103, 79)},      {"mud_bricks", rgb(137, 103, 79)},
    {"moss_block", rgb(89, 109, 45)},      {"moss_carpet", rgb(89, 109, 45)},
    {"hay_block", rgb(166, 136, 38)},      {"pumpkin", rgb(198, 118, 24)},
    {"carved_pumpkin", rgb(150, 84, 17)},  {"jack_o_lantern", rgb(214, 152, 52)},
    {"melon", rgb(111, 145, 30)},          {"cactus", rgb(85, 127, 43)},
    {"glass", rgb(175, 213, 219)},         {"tinted_glass", rgb(44, 38, 46)},
    {"bookshelf", rgb(117, 94, 59)},       {"crafting_table", rgb(119, 91, 55)},
    {"sponge", rgb(195, 192, 74)},         {"wet_sponge", rgb(171, 181, 70)},
    {"slime_block", rgb(111, 192, 91)},    {"honey_block", rgb(251, 185, 52)},
    {"magma_block", rgb(142, 63, 31)},     {"bone_block", rgb(229, 225, 207)},
    {"sculk", rgb(12, 29, 36)},            {"shroomlight", rgb(240, 146, 70)},
    {"short_grass", rgb(100, 160, 60)},    {"tall_grass", rgb(100, 160, 60)},
    {"fern", rgb(90, 145, 55)},            {"large_fern", rgb(90, 145, 55)},
    {"seagrass", rgb(50, 125, 40)},        {"tall_seagrass", rgb(50, 125, 40)},
    {"kelp", rgb(87, 140, 45)},            {"kelp_plant", rgb(87, 140, 45)},
    {"vine", rgb(70, 120, 30)},            {"lily_pad", rgb(32, 128, 48)},
    {"sugar_cane", rgb(148, 192, 101)},    {"dead_bush", rgb(107, 79, 41)},
    {"torch", rgb(255, 200, 80)},          {"wall_torch", rgb(255, 200, 80)},
    {"crimson_nylium", rgb(130, 31, 31)},  {"warped_nylium", rgb(43, 114, 101)},
    {"mushroom_stem", rgb(203, 196, 185)}, {"brown_mushroom_block", rgb(149, 111, 81)},
    {"red_mushroom_block", rgb(200, 46, 45)},
};

// Ore minerals, mixed into the rock they sit in.
constexpr Named MINERALS[] = {
    {"coal", rgb(40, 40, 40)},     {"iron", rgb(216, 175, 147)}, {"copper", rgb(180, 100, 70)},
    {"gold", rgb(250, 220, 70)},   {"redstone", rgb(200, 20, 20)}, {"emerald", rgb(40, 200, 80)},
    {"lapis", rgb(30, 60, 180)},   {"diamond", rgb(100, 230, 220)}, {"quartz", rgb(235, 229, 222)},
};

// clang-format on

// Prefixes that leave a block's colour as its base material's.
constexpr std::string_view VARIANT_PREFIXES[] = {
    "waxed_", "infested_", "potted_", "polished_", "smooth_", "cut_", "chiseled_", "cracked_", "stripped_",
};

bool has_prefix(std::string_view name, std::string_view key) {
    return name == key || (name.starts_with(key) && name.size() > key.size() && name[key.size()] == '_');
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
    return std::ranges::any_of(suffixes, [&](std::string_view s) { return name.ends_with(s); });
}

Rgba8 mix(Rgba8 a, Rgba8 b, float t) {
    auto channel = [t](std::uint8_t x, std::uint8_t y) {
        return static_cast<std::uint8_t>(std::lround(x + (y - x) * t));
    };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b), 255};
}

std::optional<Rgba8> material_color(std::string_view name) {
    const Named* best = nullptr;
    for (const Named& m : MATERIALS) {
        if (has_prefix(name, m.name) && (best == nullptr || m.name.size() > best->name.size())) best = &m;
    }
    if (best != nullptr) return best->color;
    return std::nullopt;
}

std::optional<Rgba8> wood_color(std::string_view name) {
    for (const Wood& w : WOODS) {
        if (!has_prefix(name, w.kind)) continue;
        const std::string_view rest = name.substr(w.kind.size());
        if (rest == "_leaves") return w.leaves;
        if (ends_with_any(rest, {"_log", "_wood", "_stem", "_hyphae"})) return w.bark;
        if (ends_with_any(rest, {"_sapling", "_propagule", "_fungus", "_roots"})) return w.leaves;
        return w.planks;
    }
    return std::nullopt;
}

std::optional<Rgba8> ore_color(std::string_view name) {
    if (!name.ends_with("_ore")) return std::nullopt;
    Rgba8 rock = rgb(125, 125, 125);
    std::string_view mineral = name.substr(0, name.size() - 4);
    if (mineral.starts_with("deepslate_")) {
        rock = rgb(80, 80, 82);
        mineral.remove_prefix(10);
    } else if (mineral.starts_with("nether_")) {
        rock = rgb(97, 38, 38);
        mineral.remove_prefix(7);
    }
    for (const Named& m : MINERALS) {
        if (mineral == m.name) return mix(rock, m.color, 0.3F);
    }
    return rock;
}

std::optional<Rgba8> dyed_color(std::string_view name) {
    for (const Named& d : DYES) {
        if (!has_prefix(name, d.name) || name == d.name) continue;
        const std::string_view rest = name.substr(d.name.size() + 1);
        // Only the dyed families: "red_sand" and "blue_ice" are materials of their own.
        constexpr std::string_view DYED[] = {"wool",          "carpet",
                                             "concrete",      "concrete_powder",
                                             "terracotta",    "glazed_terracotta",
                                             "stained_glass", "stained_glass_pane",
                                             "bed",           "banner",
                                             "wall_banner",   "candle",
                                             "candle_cake",   "shulker_box"};
        if (std::ranges::find(DYED, rest) == std::end(DYED)) return std::nullopt;
        // Fired clay is duller; glass lets light through.
        if (rest.starts_with("terracotta")) return mix(d.color, rgb(152, 94, 67), 0.45F);
        if (rest.starts_with("stained_glass")) return mix(d.color, rgb(255, 255, 255), 0.3F);
        return d.color;
    }
    return std::nullopt;
}

// FNV-1a of the name picks a hue; saturation and value stay moderate so that no hashed block
// glares or disappears into the background.
Rgba8 hashed_color(std::string_view name) {
    std::uint32_t h = 2166136261U;
    for (const char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619U;
    }
    const float hue = static_cast<float>(h % 360U) / 60.0F;
    const float s = 0.35F + static_cast<float>((h >> 9) % 30U) / 100.0F;
    const float v = 0.55F + static_cast<float>((h >> 17) % 30U) / 100.0F;
    const float c = v * s;
    const float x = c * (1.0F - std::fabs(std::fmod(hue, 2.0F) - 1.0F));
    const float m = v - c;
    float r = 0, g = 0, b = 0;
    switch (static_cast<int>(hue)) {
        case 0: r = c, g = x; break;
        case 1: r = x, g = c; break;
        case 2: g = c, b = x; break;
        case 3: g = x, b = c; break;
        case 4: r = x, b = c; break;
        default: r = c, b = x; break;
    }
    auto byte = [](float f) { return static_cast<std::uint8_t>(std::lround(std::clamp(f, 0.0F, 1.0F) * 255.0F)); };
    return rgb(byte(r + m), byte(g + m), byte(b + m));
}

std::optional<Rgba8> known_color(std::string_view name) {
    if (auto c = ore_color(name)) return c;
    if (auto c = dyed_color(name)) return c;
    if (auto c = wood_color(name)) return c;
    if (auto c = material_color(name)) return c;
    return std::nullopt;
}

}  // namespace

Rgba8 block_color(std::string_view block) {
    if (std::ranges::find(INVISIBLE, block) != std::end(INVISIBLE)) return {};
    if (auto c = known_color(block)) return *c;
    // "polished_granite_stairs" is granite, "waxed_cut_copper" copper.
    std::string_view base = block;
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view prefix : VARIANT_PREFIXES) {
            if (base.starts_with(prefix)) {
                base.remove_prefix(prefix.size());
                stripped = true;
            }
        }
    }
    if (base != block) {
        if (auto c = known_color(base)) return *c;
    }
    return hashed_color(block);
}

std::span<const Rgba8> state_colors() {
    static const std::vector<Rgba8> table = [] {
        std::vector<Rgba8> colors(block_state_count());
        std::string_view last_block;
        Rgba8 last_color;
        for (std::uint32_t id = 0; id < colors.size(); ++id) {
            const std::string_view block = block_name(id).value_or("");
            if (block != last_block || id == 0) {
                last_block = block;
                last_color = block_color(block);
            }
            colors[id] = last_color;
        }
        return colors;
    }();
    return table;
}

}  // namespace quill::render
