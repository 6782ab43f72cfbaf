#include "install/documents.hpp"

#include <algorithm>
#include <set>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/json_budget.hpp"
#include "platform/try.hpp"

namespace quill::install {

namespace json = platform::json;

namespace {

Status check_size(std::string_view text, std::uint64_t bound) {
    if (text.size() > bound) {
        return fail(ErrorKind::TooLarge, "Failed to read JSON: document is {} bytes, more than {}", text.size(), bound);
    }
    return {};
}

// {sha1, size, url} of a runtime file; the digest is what the unpacked file is checked against,
// so it is required.
Result<FileRef> read_runtime_download(const json::Object& object, const std::string& path) {
    FileRef out;
    out.path = path;
    auto sha1 = QUILL_TRY(object.string("sha1"));
    auto lowered = lower_sha1(sha1);
    if (!lowered) return fail("{}: sha1 is not 40 hex digits", object.key_path("sha1"));
    out.sha1 = std::move(*lowered);
    out.size = QUILL_TRY(object.u64("size"));
    out.url = QUILL_TRY(object.string("url"));
    return out;
}

// Whether `target`, read from the directory that holds `link` (itself a safe path), names a
// place inside the runtime without following any other link.
bool link_stays_inside(std::string_view link, std::string_view target) {
    if (target.front() == '/' || target.find('\\') != std::string_view::npos ||
        target.find('\0') != std::string_view::npos) {
        return false;
    }
    if (target.size() >= 2 && target[1] == ':') return false;
    std::size_t depth = static_cast<std::size_t>(std::count(link.begin(), link.end(), '/'));
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

Result<RuntimeEntry> read_runtime_entry(const json::Object& entry, const std::string& path) {
    RuntimeEntry out;
    out.path = path;
    auto type = QUILL_TRY(entry.string("type"));
    if (type == "file") {
        out.kind = RuntimeEntry::Kind::file;
        out.executable = QUILL_TRY(entry.optional_boolean("executable")).value_or(false);
        auto downloads = QUILL_TRY(entry.object("downloads"));
        out.raw = QUILL_TRY(read_runtime_download(QUILL_TRY(downloads.object("raw")), path));
        if (auto lzma = QUILL_TRY(downloads.optional_object("lzma"))) {
            out.lzma = QUILL_TRY(read_runtime_download(*lzma, path));
        }
    } else if (type == "directory") {
        out.kind = RuntimeEntry::Kind::directory;
    } else if (type == "link") {
        out.kind = RuntimeEntry::Kind::link;
        out.target = QUILL_TRY(entry.string("target"));
        if (out.target.empty()) return fail("runtime link {} has an empty target", path);
        if (!link_stays_inside(path, out.target)) return fail("runtime link {} leaves the runtime", path);
    } else {
        return fail("{}: unknown type \"{}\"", entry.key_path("type"), type);
    }
    return out;
}

}  // namespace

Result<AssetIndexDocument> parse_asset_index(std::string_view text) {
    QUILL_TRY(check_size(text, MAX_LARGE_DOCUMENT_SIZE));
    return json::read(text, {.byte_bound = MAX_LARGE_DOCUMENT_SIZE},
                      [](const json::Value& value) -> Result<AssetIndexDocument> {
                          auto root = QUILL_TRY(json::Object::of(value));
                          AssetIndexDocument out;
                          out.is_virtual = QUILL_TRY(root.optional_boolean("virtual")).value_or(false);
                          out.map_to_resources = QUILL_TRY(root.optional_boolean("map_to_resources")).value_or(false);
                          auto objects = QUILL_TRY(root.object("objects"));
                          if (objects.value().size() > MAX_ASSET_OBJECTS) {
                              return fail(ErrorKind::TooLarge, "more than {} asset objects", MAX_ASSET_OBJECTS);
                          }
                          out.objects.reserve(objects.value().size());
                          for (const auto& [name, item] : objects.value().items()) {
                              if (!is_safe_relative_path(name)) return fail("asset {}: not a safe relative path", name);
                              auto entry = QUILL_TRY(json::Object::of(item, objects.key_path(name)));
                              AssetObject object;
                              object.name = name;
                              auto hash = lower_sha1(QUILL_TRY(entry.string("hash")));
                              if (!hash) return fail("asset {}: hash is not 40 hex digits", name);
                              object.hash = std::move(*hash);
                              object.size = QUILL_TRY(entry.u64("size"));
                              out.objects.push_back(std::move(object));
                          }
                          return out;
                      });
}

std::string asset_object_path(std::string_view hash) { return fmt::format("objects/{}/{}", hash.substr(0, 2), hash); }

Result<RuntimeChoice> parse_runtime_list(std::string_view text, std::string_view platform, std::string_view component) {
    QUILL_TRY(check_size(text, platform::http::MAX_DOCUMENT_SIZE));
    auto choice =
        json::read(text, {.byte_bound = platform::http::MAX_DOCUMENT_SIZE},
                   [&](const json::Value& value) -> Result<std::optional<RuntimeChoice>> {
                       auto root = QUILL_TRY(json::Object::of(value));
                       const json::Value* platform_value = root.find(platform);
                       if (platform_value == nullptr) return std::nullopt;
                       auto components = QUILL_TRY(json::Object::of(*platform_value, root.key_path(platform)));
                       const json::Value* entries = QUILL_TRY(components.optional_array(component));
                       if (entries == nullptr || entries->empty()) return std::nullopt;
                       auto entry = QUILL_TRY(json::Object::of((*entries)[0], components.element_path(component, 0)));
                       auto manifest = QUILL_TRY(entry.object("manifest"));
                       RuntimeChoice out;
                       out.manifest_url = QUILL_TRY(manifest.string("url"));
                       auto sha1 = lower_sha1(QUILL_TRY(manifest.string("sha1")));
                       if (!sha1) return fail("{}: sha1 is not 40 hex digits", manifest.key_path("sha1"));
                       out.manifest_sha1 = std::move(*sha1);
                       out.manifest_size = QUILL_TRY(manifest.u64("size"));
                       auto version = QUILL_TRY(entry.object("version"));
                       out.version_name = QUILL_TRY(version.string("name"));
                       return std::optional<RuntimeChoice>(std::move(out));
                   });
    if (!choice) return fail(std::move(choice).error());
    if (!*choice) return fail(ErrorKind::NotFound, "no {} runtime for {}", component, platform);
    return std::move(**choice);
}

Result<std::string> runtime_platform(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return std::string("linux");
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686" || machine == "x86") {
        return std::string("linux-i386");
    }
    return fail(ErrorKind::NotFound, "no Java runtime from the vendor for this machine ({})", machine);
}

Result<std::vector<RuntimeEntry>> parse_runtime_manifest(std::string_view text) {
    QUILL_TRY(check_size(text, MAX_LARGE_DOCUMENT_SIZE));
    return json::read(text, {.byte_bound = MAX_LARGE_DOCUMENT_SIZE},
                      [](const json::Value& value) -> Result<std::vector<RuntimeEntry>> {
                          auto root = QUILL_TRY(json::Object::of(value));
                          auto files = QUILL_TRY(root.object("files"));
                          if (files.value().size() > MAX_RUNTIME_ENTRIES) {
                              return fail(ErrorKind::TooLarge, "more than {} runtime entries", MAX_RUNTIME_ENTRIES);
                          }
                          std::vector<RuntimeEntry> out;
                          out.reserve(files.value().size());
                          for (const auto& [path, item] : files.value().items()) {
                              if (!is_safe_relative_path(path))
                                  return fail("runtime entry {}: not a safe relative path", path);
                              auto entry = QUILL_TRY(json::Object::of(item, files.key_path(path)));
                              out.push_back(QUILL_TRY(read_runtime_entry(entry, path)));
                          }
                          // A prefix sorts first, so each directory comes before what it holds.
                          std::sort(out.begin(), out.end(),
                                    [](const RuntimeEntry& a, const RuntimeEntry& b) { return a.path < b.path; });
                          std::set<std::string_view> not_directories;
                          for (const auto& entry : out) {
                              for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
                                   slash = entry.path.find('/', slash + 1)) {
                                  std::string_view parent = std::string_view(entry.path).substr(0, slash);
                                  if (not_directories.contains(parent)) {
                                      return fail("runtime entry {} lies under {}, which is not a directory",
                                                  entry.path, parent);
                                  }
                              }
                              if (entry.kind != RuntimeEntry::Kind::directory) not_directories.insert(entry.path);
                          }
                          return out;
                      });
}

Result<std::string> parse_fabric_loader_list(std::string_view text, std::string_view game) {
    QUILL_TRY(check_size(text, platform::http::MAX_DOCUMENT_SIZE));
    auto found = json::read(text, {.byte_bound = platform::http::MAX_DOCUMENT_SIZE},
                            [](const json::Value& value) -> Result<std::optional<std::string>> {
                                if (!value.is_array()) return fail("document: expected an array");
                                for (std::size_t i = 0; i < value.size(); ++i) {
                                    auto entry = QUILL_TRY(json::Object::of(value[i], fmt::format("[{}]", i)));
                                    auto loader = QUILL_TRY(entry.object("loader"));
                                    auto version = QUILL_TRY(loader.string("version"));
                                    if (QUILL_TRY(loader.optional_boolean("stable")).value_or(false)) {
                                        return std::optional<std::string>(std::move(version));
                                    }
                                }
                                return std::optional<std::string>();
                            });
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail(ErrorKind::NotFound, "no stable Fabric loader for {}", game);
    return std::move(**found);
}

}  // namespace quill::install
