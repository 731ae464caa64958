#include "platform/config/config_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "absl/status/statusor.h"
#include "platform/config/read_file.hpp"
#include "platform/config/yaml_scalar.hpp"
#include "yaml-cpp/yaml.h"

namespace platform::config {
namespace {

absl::Status ParseError(const YAML::Mark& mark, const std::string& message) {
  return absl::InvalidArgumentError(YAML::ParserException(mark, message).what());
}

bool IsResolvedTag(const std::string& tag) {
  static constexpr std::string_view kResolvable[] = {"?",
                                                     "tag:yaml.org,2002:bool",
                                                     "tag:yaml.org,2002:int",
                                                     "tag:yaml.org,2002:float",
                                                     "tag:yaml.org,2002:null",
                                                     "tag:yaml.org,2002:timestamp"};
  return std::find(std::begin(kResolvable), std::end(kResolvable), tag) != std::end(kResolvable);
}

// Turns yaml-cpp's node graph into a tree of values. Aliases are copied, so a
// node budget proportional to the input keeps an alias bomb (or an alias that
// refers to its own ancestor) from eating the memory or the stack.
class TreeBuilder {
 public:
  explicit TreeBuilder(size_t input_size) : budget_(kNodesPerByte * input_size + kMinBudget) {}

  absl::StatusOr<Value> Build(const YAML::Node& node) {
    if (budget_ == 0) return ParseError(node.Mark(), "document contains excessive aliasing");
    --budget_;
    if (depth_ >= kMaxDepth) return ParseError(node.Mark(), "document nests too deeply");
    ++depth_;
    absl::StatusOr<Value> value = BuildNode(node);
    --depth_;
    return value;
  }

 private:
  static constexpr size_t kNodesPerByte = 64;
  static constexpr size_t kMinBudget = 4096;
  static constexpr int kMaxDepth = 2000;

  absl::StatusOr<Value> BuildNode(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        if (IsResolvedTag(node.Tag())) return ResolvePlainScalar(node.Scalar());
        return Value{node.Scalar()};
      case YAML::NodeType::Sequence:
        return BuildList(node);
      case YAML::NodeType::Map:
        return BuildMap(node);
      default:
        return Value{Null{}};
    }
  }

  absl::StatusOr<Value> BuildList(const YAML::Node& node) {
    List list;
    list.reserve(node.size());
    for (const YAML::Node& item : node) {
      absl::StatusOr<Value> value = Build(item);
      if (!value.ok()) return value.status();
      list.push_back(*std::move(value));
    }
    return Value{std::move(list)};
  }

  absl::StatusOr<Value> BuildMap(const YAML::Node& node) {
    Map map;
    map.reserve(node.size());
    for (const auto& entry : node) {
      absl::StatusOr<Value> key = Build(entry.first);
      if (!key.ok()) return key.status();
      absl::StatusOr<Value> value = Build(entry.second);
      if (!value.ok()) return value.status();
      map.emplace_back(*std::move(key), *std::move(value));
    }
    return Value{std::move(map)};
  }

  size_t budget_;
  int depth_ = 0;
};

absl::StatusOr<Map> ParseDocument(const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& error) {
    return absl::InvalidArgumentError(error.what());
  }
  if (root.IsNull()) return Map{};
  if (!root.IsMap()) return ParseError(root.Mark(), "the top level is not a mapping");
  absl::StatusOr<Value> tree = TreeBuilder(content.size()).Build(root);
  if (!tree.ok()) return tree.status();
  return std::get<Map>(std::move(tree->node));
}

// Duplicate keys are kept as written; the last one wins, as a later line overrides.
template <typename M>  // Map or const Map
auto* FindTextKey(M& map, std::string_view key) {
  for (auto entry = map.rbegin(); entry != map.rend(); ++entry) {
    const auto* text = std::get_if<std::string>(&entry->first.node);
    if (text != nullptr && *text == key) return &entry->second;
  }
  return static_cast<decltype(&map.begin()->second)>(nullptr);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

const Value* FindFieldIgnoringCase(const Map& map, std::string_view field) {
  if (const Value* exact = FindTextKey(map, field)) return exact;
  for (const auto& [key, value] : map) {
    const auto* text = std::get_if<std::string>(&key.node);
    if (text != nullptr && EqualsIgnoringCase(*text, field)) return &value;
  }
  return nullptr;
}

// The map at a dotted path of the tree, or null.
Map* FindMap(Map& root, std::string_view path) {
  Map* map = &root;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    Value* next = FindTextKey(*map, path.substr(0, dot));
    map = next != nullptr ? std::get_if<Map>(&next->node) : nullptr;
    if (map == nullptr || dot == std::string_view::npos) return map;
    path.remove_prefix(dot + 1);
  }
  return map;
}

std::string InCredentialsDirectory(const std::string& path) {
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (path.starts_with('/') || directory == nullptr || *directory == '\0') return path;
  return std::string(directory) + "/" + path;
}

// Sets `key` from the file named by "<key>File", when that is given.
absl::Status ReadKeyFromFile(Map& root, const std::string& key) {
  const size_t dot = key.rfind('.');
  const std::string leaf = dot == std::string::npos ? key : key.substr(dot + 1);
  Map* parent = dot == std::string::npos ? &root : FindMap(root, key.substr(0, dot));
  if (parent == nullptr) return absl::OkStatus();
  const std::string fileKey = key + "File";
  const Value* name = FindTextKey(*parent, leaf + "File");
  if (name == nullptr || std::holds_alternative<Null>(name->node)) return absl::OkStatus();
  const auto* path = std::get_if<std::string>(&name->node);
  if (path == nullptr || path->empty()) {
    return absl::InvalidArgumentError(fileKey + ": not a file name");
  }
  if (const Value* given = FindTextKey(*parent, leaf);
      given != nullptr && !std::holds_alternative<Null>(given->node)) {
    return absl::InvalidArgumentError(key + " and " + fileKey + " are both set: keep one");
  }
  const std::string file = InCredentialsDirectory(*path);
  absl::StatusOr<std::string> content = ReadFile(file);
  if (!content.ok()) {
    return absl::Status(content.status().code(),
                        fileKey + ": " + std::string(content.status().message()));
  }
  // Written by an editor or by printf/echo: one line end, LF or CR LF, is not the secret's.
  if (content->ends_with("\r\n")) {
    content->resize(content->size() - 2);
  } else if (content->ends_with('\n')) {
    content->pop_back();
  }
  // An empty secret would silently mean a default (an empty DSN is 127.0.0.1:3306, no user).
  if (content->find_first_not_of("\r\n") == std::string::npos) {
    return absl::InvalidArgumentError(fileKey + ": " + file + " is empty");
  }
  parent->emplace_back(Value{leaf}, Value{*std::move(content)});
  return absl::OkStatus();
}

template <typename T>
std::optional<T> As(const Value* value) {
  if (value == nullptr) return std::nullopt;
  const T* typed = std::get_if<T>(&value->node);
  if (typed == nullptr) return std::nullopt;
  return *typed;
}

class YamlConfigStore final : public ConfigStore {
 public:
  explicit YamlConfigStore(std::vector<std::string> fileKeys) : fileKeys_(std::move(fileKeys)) {}

  const Map* AllSettings() const override { return data_ ? &*data_ : nullptr; }

  std::optional<Value> Get(std::string_view key) const override {
    const Value* value = Find(key);
    if (value == nullptr) return std::nullopt;
    return *value;
  }

  std::optional<bool> GetBool(std::string_view key) const override { return As<bool>(Find(key)); }

  std::optional<double> GetFloat64(std::string_view key) const override {
    return As<double>(Find(key));
  }

  std::optional<int64_t> GetInt(std::string_view key) const override {
    return As<int64_t>(Find(key));
  }

  std::optional<std::string> GetString(std::string_view key) const override {
    return As<std::string>(Find(key));
  }

  std::optional<std::vector<std::string>> GetStringSlice(std::string_view key) const override {
    const Value* value = Find(key);
    const List* list = value != nullptr ? std::get_if<List>(&value->node) : nullptr;
    if (list == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (const Value& item : *list) {
      const auto* text = std::get_if<std::string>(&item.node);
      if (text == nullptr) return std::nullopt;
      texts.push_back(*text);
    }
    return texts;
  }

  absl::Status LoadConfig(const std::string& configFile) override {
    absl::StatusOr<std::string> content = ReadFile(configFile);
    if (!content.ok()) return content.status();
    absl::StatusOr<Map> tree = ParseDocument(*content);
    if (!tree.ok()) return tree.status();
    for (const std::string& key : fileKeys_) {
      if (absl::Status status = ReadKeyFromFile(*tree, key); !status.ok()) return status;
    }
    data_ = *std::move(tree);
    return absl::OkStatus();
  }

  absl::Status ReadKeyFiles(const std::vector<std::string>& keys) override {
    if (!data_) return absl::OkStatus();
    Map tree = *data_;
    for (const std::string& key : keys) {
      if (absl::Status status = ReadKeyFromFile(tree, key); !status.ok()) return status;
    }
    data_ = std::move(tree);
    return absl::OkStatus();
  }

  absl::Status UnmarshalKey(std::string_view key,
                            std::map<std::string, Value>& rawVal) const override {
    const Value* value = Find(key);
    if (value == nullptr) return absl::NotFoundError("key: " + std::string(key) + " not exist");
    if (std::holds_alternative<Null>(value->node)) return absl::OkStatus();
    const Map* map = std::get_if<Map>(&value->node);
    if (map == nullptr) return absl::InvalidArgumentError("'' expected a map");
    for (auto& [field, field_value] : rawVal) {
      if (const Value* found = FindFieldIgnoringCase(*map, field)) field_value = *found;
    }
    return absl::OkStatus();
  }

 private:
  const Value* Find(std::string_view key) const {
    if (!data_ || key.empty()) return nullptr;
    const Map* map = &*data_;
    while (true) {
      size_t dot = key.find('.');
      const Value* current = FindTextKey(*map, key.substr(0, dot));
      if (current == nullptr || dot == std::string_view::npos) return current;
      map = std::get_if<Map>(&current->node);
      if (map == nullptr) return nullptr;
      key.remove_prefix(dot + 1);
    }
  }

  const std::vector<std::string> fileKeys_;
  std::optional<Map> data_;
};

}  // namespace

std::unique_ptr<ConfigStore> New(std::vector<std::string> fileKeys) {
  return std::make_unique<YamlConfigStore>(std::move(fileKeys));
}

}  // namespace platform::config
