#include "auth/skin.hpp"

#include "platform/base64.hpp"
#include "platform/http.hpp"
#include "platform/settings.hpp"
#include "platform/try.hpp"

namespace quill::auth {

namespace json = platform::json;

namespace {

// The `url` member of textures.<kind> when it is a JSON string.
std::optional<std::string> texture_url(const json::Value& textures, const char* kind) {
    auto entry = textures.find(kind);
    if (entry == textures.end() || !entry->is_object()) return std::nullopt;
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) return std::nullopt;
    return url->get<std::string>();
}

bool slim_model(const json::Value& textures) {
    auto skin = textures.find("SKIN");
    if (skin == textures.end() || !skin->is_object()) return false;
    auto metadata = skin->find("metadata");
    if (metadata == skin->end() || !metadata->is_object()) return false;
    auto model = metadata->find("model");
    return model != metadata->end() && model->is_string() && model->get<std::string>() == "slim";
}

}  // namespace

std::string profile_url(const platform::Uuid& uuid) {
    return fmt::format("{}/session/minecraft/profile/{}", platform::service_base("SESSION_BASE", SESSION_BASE_DEFAULT),
                       uuid.to_simple());
}

Result<SkinInfo> decode_textures(std::string_view value) {
    auto bytes = platform::base64_decode(value);
    if (!bytes) return wrap(bytes.error(), "base64 decode textures");
    auto document = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!document) return wrap(document.error(), "textures json");
    if (!document->is_object()) return fail("textures object");
    auto textures = document->find("textures");
    if (textures == document->end() || !textures->is_object()) return fail("textures object");
    return SkinInfo{texture_url(*textures, "SKIN"), texture_url(*textures, "CAPE"),
                    slim_model(*textures) ? "slim" : "default"};
}

Result<SkinInfo> skin_from_profile(std::string_view body) {
    // Only the property list matters; id and name are checked for presence.
    using Textures = std::optional<std::string>;
    auto textures_value = QUILL_TRY(json::read(body, [](const json::Value& value) -> Result<Textures> {
        auto root = QUILL_TRY(json::Object::of(value));
        for (const char* key : {"id", "name"}) {
            QUILL_TRY(root.string(key));
        }
        auto properties = QUILL_TRY(root.optional_array("properties"));
        std::optional<std::string> found;
        if (properties == nullptr) return found;
        for (std::size_t i = 0; i < properties->size(); ++i) {
            auto property = QUILL_TRY(json::Object::of((*properties)[i], root.element_path("properties", i)));
            auto name = QUILL_TRY(property.string("name"));
            auto text = QUILL_TRY(property.string("value"));
            if (!found && name == "textures") found = std::move(text);
        }
        return found;
    }));
    if (!textures_value) return fail("no textures property");
    return decode_textures(*textures_value);
}

Result<SkinInfo> fetch_skin(const platform::Uuid& uuid) {
    std::string url = profile_url(uuid);
    auto body = platform::http::get(url);
    if (!body) return wrap(body.error(), "GET {}", platform::http::redact_url(url));
    return skin_from_profile(*body);
}

json::Ordered to_json(const SkinInfo& skin) {
    json::Ordered out = json::Ordered::object();
    out["skin_url"] = skin.skin_url ? json::Ordered(*skin.skin_url) : json::Ordered(nullptr);
    out["cape_url"] = skin.cape_url ? json::Ordered(*skin.cape_url) : json::Ordered(nullptr);
    out["model"] = skin.model;
    return out;
}

}  // namespace quill::auth
