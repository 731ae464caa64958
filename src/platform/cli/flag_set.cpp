/*
 * Stores flag definitions and turns command-line words into values written straight to the
 * caller's variables. A FlagSet owns its flags, while a FlagView gathers pointers to flags of
 * several sets and does the parsing, so the sets must outlive the view. Parse sends each word to
 * ParseLong or ParseShorts, which find the flag and end in Flag::Set; words that are not flags are
 * collected as positional.
 */
#include "platform/cli/flag_set.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/cli/text.hpp"

namespace platform::cli {
namespace {

absl::Status FlagError(std::string message) {
  return absl::InvalidArgumentError(std::move(message));
}

// Takes these exact spellings and no others: "yes" or "tRUE" gives nullopt, which Set turns into
// an error.
std::optional<bool> ParseSwitch(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), value) != kFalse.end()) return false;
  return std::nullopt;
}

// Zero stands for no shorthand; of a longer text the first character counts.
char Shorthand(std::string_view shorthand) { return shorthand.empty() ? 0 : shorthand.front(); }

// "-c, --config" or "--config", as the flag is named in an invalid-value error.
std::string DisplayName(const Flag& flag) {
  std::string name = "--" + flag.name;
  if (flag.shorthand != 0) name = std::string("-") + flag.shorthand + ", " + name;
  return name;
}

}  // namespace

absl::Status Flag::Set(std::string_view value) {
  // Marked before the value is checked, so a switch given a bad value is changed too, while its
  // target keeps the old value.
  changed = true;
  if (!IsSwitch()) {
    *text = std::string(value);
    return absl::OkStatus();
  }
  std::optional<bool> parsed = ParseSwitch(value);
  if (!parsed) {
    return FlagError("invalid argument " + Quote(value) + " for " + Quote(DisplayName(*this)) +
                     " flag: parsing " + Quote(value) + ": invalid syntax");
  }
  *on = *parsed;
  return absl::OkStatus();
}

// The target gets the default at once, so it holds a usable value even if nothing is parsed. The
// pointer is kept and written on each Set, so the variable must live as long as the flag is used.
void FlagSet::StringVarP(std::string* target, std::string name, std::string_view shorthand,
                         std::string value, std::string usage) {
  *target = value;
  // Each flag has its own heap allocation, so pointers held by views stay valid when flags_ grows.
  flags_.push_back(std::make_unique<Flag>(Flag{.name = std::move(name),
                                               .shorthand = Shorthand(shorthand),
                                               .usage = std::move(usage),
                                               .default_value = std::move(value),
                                               .text = target}));
}

void FlagSet::BoolVarP(bool* target, std::string name, std::string_view shorthand, bool value,
                       std::string usage) {
  *target = value;
  flags_.push_back(std::make_unique<Flag>(Flag{.name = std::move(name),
                                               .shorthand = Shorthand(shorthand),
                                               .usage = std::move(usage),
                                               .default_value = value ? "true" : "false",
                                               .on = target}));
}

absl::Status FlagSet::MarkRequired(std::string_view name) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return absl::NotFoundError("no such flag -" + std::string(name));
  flag->required = true;
  return absl::OkStatus();
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  for (const auto& flag : flags_) {
    if (flag->shorthand == shorthand) return flag.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagView::Sorted() const {
  // Sorts a copy, because the order of flags_ decides which flag a shorthand finds.
  std::vector<Flag*> sorted = flags_;
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return sorted;
}

void FlagView::AddIfUnseen(const FlagSet& set) {
  for (const auto& flag : set.All()) {
    // Compares names but not shorthands: two flags with different names may share a letter, and
    // LookupShorthand then picks the one added first.
    if (Lookup(flag->name) == nullptr) flags_.push_back(flag.get());
  }
}

Flag* FlagView::Lookup(std::string_view name) const {
  for (Flag* flag : flags_) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

Flag* FlagView::LookupShorthand(char shorthand) const {
  for (Flag* flag : flags_) {
    if (flag->shorthand == shorthand) return flag;
  }
  return nullptr;
}

absl::Status FlagView::Parse(const std::vector<std::string>& args,
                             std::vector<std::string>& positional) const {
  // The iterator is handed on by reference, so a flag that takes the following word as its value
  // also moves this loop past it.
  for (auto next = args.begin(); next != args.end();) {
    const std::string& arg = *next++;
    // An empty word and a lone "-" are positional.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      positional.insert(positional.end(), next, args.end());
      return absl::OkStatus();
    }
    absl::Status status =
        arg[1] == '-' ? ParseLong(arg, next, args.end()) : ParseShorts(arg, next, args.end());
    // Stops at the first error; flags set by earlier words keep their new values.
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

// --name, --name=value, --name value
absl::Status FlagView::ParseLong(std::string_view arg,
                                 std::vector<std::string>::const_iterator& next,
                                 std::vector<std::string>::const_iterator end) const {
  std::string_view name = arg.substr(2);
  // Refuses forms such as "---x" and "--=x", where no name follows the dashes.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return FlagError("bad flag syntax: " + std::string(arg));
  }
  size_t equals = name.find('=');
  Flag* flag = Lookup(name.substr(0, equals));
  if (flag == nullptr) return FlagError("unknown flag: --" + std::string(name.substr(0, equals)));
  // Cut at the first "=", so "--name=a=b" gives "a=b" and "--name=" gives an empty value.
  if (equals != std::string_view::npos) return flag->Set(name.substr(equals + 1));
  // A switch never takes the next word: in "--help false" the word false stays positional.
  // Command's TakesNextWord follows the same rule when it looks for the command's name.
  if (flag->IsSwitch()) return flag->Set("true");
  if (next == end) return FlagError("flag needs an argument: " + std::string(arg));
  // The next word is taken whatever it looks like, even if it begins with a dash.
  return flag->Set(*next++);
}

// -c value, -c=value, -cvalue, and switches run together: -hc value
absl::Status FlagView::ParseShorts(std::string_view arg,
                                   std::vector<std::string>::const_iterator& next,
                                   std::vector<std::string>::const_iterator end) const {
  std::string_view shorthands = arg.substr(1);
  // With h a switch and c a flag that takes a value, "-hc value" sets h, drops it from the run,
  // then finds nothing after c and takes the next word.
  while (!shorthands.empty()) {
    Flag* flag = LookupShorthand(shorthands[0]);
    if (flag == nullptr) {
      return FlagError("unknown shorthand flag: " + QuoteChar(shorthands[0]) + " in -" +
                       std::string(shorthands));
    }
    // Tested before the switch case, so that "-h=false" can turn a switch off, and before the
    // joined form, so that "-c=value" does not give "=value".
    if (shorthands.size() > 1 && shorthands[1] == '=') return flag->Set(shorthands.substr(2));
    if (flag->IsSwitch()) {
      if (absl::Status status = flag->Set("true"); !status.ok()) return status;
      shorthands.remove_prefix(1);
      continue;
    }
    if (shorthands.size() > 1) return flag->Set(shorthands.substr(1));
    if (next == end) {
      return FlagError("flag needs an argument: " + QuoteChar(shorthands[0]) + " in -" +
                       std::string(shorthands));
    }
    return flag->Set(*next++);
  }
  return absl::OkStatus();
}

std::string FlagView::Usages() const {
  std::vector<Flag*> sorted = Sorted();
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* flag : sorted) {
    // Both beginnings come to 8 columns, so the names line up with or without a shorthand.
    std::string head = flag->shorthand != 0 ? std::string("  -") + flag->shorthand + ", --"
                                            : std::string("      --");
    head += flag->name;
    if (!flag->IsSwitch()) head += " string";
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string lines;
  for (size_t i = 0; i < sorted.size(); ++i) {
    lines += heads[i];
    // Leaves 3 blanks after the longest head. If that is "  -c, --config string" with 21
    // characters, "  -h, --help" with 12 gets 21 - 12 + 3 = 12 blanks.
    lines.append(width - heads[i].size() + 3, ' ');
    lines += sorted[i]->usage;
    if (!sorted[i]->default_value.empty() && sorted[i]->default_value != "false") {
      lines +=
          " (default " +
          (sorted[i]->IsSwitch() ? sorted[i]->default_value : Quote(sorted[i]->default_value)) +
          ")";
    }
    lines += '\n';
  }
  return lines;
}

}  // namespace platform::cli
