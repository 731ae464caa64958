#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/status.h"

namespace platform::config {

struct Value;
using Null = std::monostate;
using List = std::vector<Value>;
// Keys keep their resolved kind; a path segment matches only a text key, and of
// duplicate keys the last one written wins.
using Map = std::vector<std::pair<Value, Value>>;

// One node of the loaded tree, resolved by the YAML 1.1 scalar rules.
struct Value {
  std::variant<Null, bool, int64_t, uint64_t, double, std::string, List, Map> node;
};

// The settings tree loaded from one YAML file, read by dotted key paths.
// Reads never fail: std::nullopt means "not found, or found with another kind".
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  virtual const Map* AllSettings() const = 0;
  virtual std::optional<Value> Get(std::string_view key) const = 0;
  virtual std::optional<bool> GetBool(std::string_view key) const = 0;
  virtual std::optional<double> GetFloat64(std::string_view key) const = 0;
  virtual std::optional<int64_t> GetInt(std::string_view key) const = 0;
  virtual std::optional<std::string> GetString(std::string_view key) const = 0;
  virtual std::optional<std::vector<std::string>> GetStringSlice(std::string_view key) const = 0;
  virtual absl::Status LoadConfig(const std::string& configFile) = 0;
  // After a load: sets each of `keys` from the file named by its "<key>File", as New's
  // `fileKeys` do while loading, so that a caller reads only the secrets it uses. Changes
  // nothing when one fails; does nothing before a load.
  virtual absl::Status ReadKeyFiles(const std::vector<std::string>& keys) = 0;
  // Decodes the map at key into a record given as a map from field name to value:
  // each field takes the value of the key that equals its name (ignoring case);
  // fields without such a key keep their value. "key: <key> not exist" when absent.
  virtual absl::Status UnmarshalKey(std::string_view key,
                                    std::map<std::string, Value>& rawVal) const = 0;
};

// `fileKeys` name settings that may instead be read from a file, so that secrets stay out
// of the configuration file: for key "a.b", "a.bFile" names a file whose content, less one
// trailing line end (LF or CR LF), becomes the value of "a.b" when the configuration
// loads. A relative name is taken inside $CREDENTIALS_DIRECTORY when that is set (where
// systemd's LoadCredential= puts them). Loading fails, naming the key, when both "a.b" and
// "a.bFile" are given, the file cannot be read, or it holds nothing but line ends; the
// error names the key and the file, never the file's content.
std::unique_ptr<ConfigStore> New(std::vector<std::string> fileKeys = {});

}  // namespace platform::config
