#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace platform::cli {

// A text flag (--name value) or a switch (--name, --name=false).
struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  std::string usage;
  std::string default_value;
  std::string* text = nullptr;
  bool* on = nullptr;
  bool required = false;
  bool changed = false;  // given on this command line

  bool IsSwitch() const { return on != nullptr; }
  absl::Status Set(std::string_view value);
};

// The flags declared on one command; the command points at the flags it accepts.
class FlagSet {
 public:
  void StringVarP(std::string* target, std::string name, std::string_view shorthand,
                  std::string value, std::string usage);
  void BoolVarP(bool* target, std::string name, std::string_view shorthand, bool value,
                std::string usage);
  absl::Status MarkRequired(std::string_view name);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The flags one command accepts: its own first, then those inherited from its parents.
class FlagView {
 public:
  void Add(Flag* flag) { flags_.push_back(flag); }
  // Adds the flags of set whose names are not in the view yet.
  void AddIfUnseen(const FlagSet& set);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  bool Empty() const { return flags_.empty(); }
  std::vector<Flag*> Sorted() const;

  // Sets the flags given in args; the other words come back in order. Words after
  // "--" are never flags.
  absl::Status Parse(const std::vector<std::string>& args,
                     std::vector<std::string>& positional) const;

  // One line per flag, sorted by name: "  -c, --config string   usage".
  std::string Usages() const;

 private:
  absl::Status ParseLong(std::string_view arg, std::vector<std::string>::const_iterator& next,
                         std::vector<std::string>::const_iterator end) const;
  absl::Status ParseShorts(std::string_view arg, std::vector<std::string>::const_iterator& next,
                           std::vector<std::string>::const_iterator end) const;

  std::vector<Flag*> flags_;
};

}  // namespace platform::cli
