#include "install/documents.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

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

namespace {

// The asset index is read as it goes by, without building the document: it is read on every
// install and launch, and a document of 4,000 small objects costs more to build than to check.
class AssetIndexReader : public json::Visitor {
public:
    void open(bool object) override {
        ++depth_;
        if (depth_ == 1) {
            if (!object) error("document: expected an object, found an array");
        } else if (depth_ == 2 && root_key_ == "objects") {
            if (!object) error("objects: expected an object, found an array");
            seen_objects_ = true;
            in_objects_ = object;
        } else if (depth_ == 3 && in_objects_) {
            if (!object) error(fmt::format("objects.{}: expected an object, found an array", name_));
            in_entry_ = object;
            has_hash_ = has_size_ = false;
        } else if (depth_ == 2 && !root_key_.empty()) {
            wrong_root_value();
        }
        if (depth_ == 4 && in_entry_) wrong_entry_value();
    }

    void close() override {
        if (depth_ == 3 && in_entry_) {
            in_entry_ = false;
            if (!has_hash_) {
                error(fmt::format("missing key \"objects.{}.hash\"", name_));
            } else if (!has_size_) {
                error(fmt::format("missing key \"objects.{}.size\"", name_));
            } else if (!failed()) {
                out_.objects.push_back(AssetObject{name_, std::move(hash_), size_});
            }
        } else if (depth_ == 2 && in_objects_) {
            in_objects_ = false;
        }
        --depth_;
    }

    void key(std::string_view key) override {
        if (depth_ == 1) {
            root_key_ = key;
        } else if (depth_ == 2 && in_objects_) {
            name_ = key;
            if (++count_ > MAX_ASSET_OBJECTS) {
                error(fmt::format("more than {} asset objects", MAX_ASSET_OBJECTS), ErrorKind::TooLarge);
            } else if (!is_safe_relative_path(name_)) {
                error(fmt::format("asset {}: not a safe relative path", name_));
            }
        } else if (depth_ == 3 && in_entry_) {
            entry_key_ = key == "hash" ? Field::hash : key == "size" ? Field::size : Field::other;
        }
    }

    void string(std::string_view text) override {
        if (depth_ == 3 && in_entry_ && entry_key_ == Field::hash) {
            auto hash = lower_sha1(text);
            if (!hash) return error(fmt::format("asset {}: hash is not 40 hex digits", name_));
            hash_ = std::move(*hash);
            has_hash_ = true;
            return;
        }
        other_value();
    }

    void unsigned_number(std::uint64_t value) override {
        if (depth_ == 3 && in_entry_ && entry_key_ == Field::size) {
            size_ = value;
            has_size_ = true;
            return;
        }
        other_value();
    }

    void boolean(bool value) override {
        if (depth_ == 1 && root_key_ == "virtual") {
            out_.is_virtual = value;
        } else if (depth_ == 1 && root_key_ == "map_to_resources") {
            out_.map_to_resources = value;
        } else {
            other_value();
        }
    }

    void scalar() override { other_value(); }

    Result<AssetIndexDocument> finish() {
        if (!failed() && !seen_objects_) error("missing key \"objects\"");
        if (failed()) return fail(Error(kind_, "Failed to read JSON: " + *error_));
        // Keys are unique (the reader refuses duplicates); name order, as a document's map has it.
        std::sort(out_.objects.begin(), out_.objects.end(),
                  [](const AssetObject& a, const AssetObject& b) { return a.name < b.name; });
        return std::move(out_);
    }

private:
    enum class Field { hash, size, other };

    // A value of the wrong type where the index expects one.
    void other_value() {
        if (depth_ == 1) return wrong_root_value();
        if (depth_ == 2 && in_objects_) return error(fmt::format("objects.{}: expected an object", name_));
        if (depth_ == 3 && in_entry_) return wrong_entry_value();
    }
    void wrong_root_value() {
        if (root_key_ == "objects") error("objects: expected an object");
        if (root_key_ == "virtual" || root_key_ == "map_to_resources") {
            error(fmt::format("{}: expected a boolean", root_key_));
        }
    }
    void wrong_entry_value() {
        if (entry_key_ == Field::hash) error(fmt::format("objects.{}.hash: expected a string", name_));
        if (entry_key_ == Field::size) error(fmt::format("objects.{}.size: expected an unsigned integer", name_));
    }

    bool failed() const { return error_.has_value(); }
    void error(std::string detail, ErrorKind kind = ErrorKind::Malformed) {
        if (failed()) return;  // the first fault is the one reported
        error_ = std::move(detail);
        kind_ = kind;
    }

    AssetIndexDocument out_;
    std::size_t depth_ = 0;
    std::string root_key_;
    bool seen_objects_ = false;
    bool in_objects_ = false;
    bool in_entry_ = false;
    std::string name_;
    std::size_t count_ = 0;
    Field entry_key_ = Field::other;
    std::string hash_;
    std::uint64_t size_ = 0;
    bool has_hash_ = false;
    bool has_size_ = false;
    std::optional<std::string> error_;
    ErrorKind kind_ = ErrorKind::Malformed;
};

}  // namespace

Result<AssetIndexDocument> parse_asset_index(std::string_view text) {
    QUILL_TRY(check_size(text, MAX_LARGE_DOCUMENT_SIZE));
    AssetIndexReader reader;
    if (auto walked = json::walk(text, reader); !walked) {
        return fail(Error(walked.error().kind(), "Failed to read JSON: " + walked.error().message()));
    }
    return reader.finish();
}

std::string asset_object_path(std::string_view hash) {
    std::string out;
    out.reserve(11 + hash.size());
    out.append("objects/").append(hash.substr(0, 2)).append("/").append(hash);
    return out;
}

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
