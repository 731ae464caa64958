/*
 * Picks a command out of a tree by the words typed, parses the flags it accepts and runs its
 * action or prints its help. Execute passes control up to the root, adds the help command and
 * switches, and lets Find walk down the tree; Run then does the rest on the command found.
 * Children are held by plain pointer and point back to their parent, which is how flags, paths and
 * streams are looked up. The arguments, streams and initializers in use are the root's.
 */
#include "platform/cli/command.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/cli/text.hpp"

namespace platform::cli {
namespace {

constexpr size_t kMinNamePadding = 11;
constexpr size_t kSuggestionDistance = 2;

// The arguments the process was started with, program name left out.
std::vector<std::string> ProcessArguments() {
  // The kernel ends each argument with a NUL, so splitting there keeps blanks, newlines and empty
  // arguments intact.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(std::move(arg));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Whether the word after this argument is the flag's value: a flag written
// without "=" that is not a known switch.
bool TakesNextWord(const FlagView& flags, std::string_view arg) {
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.starts_with("--")) {
    const Flag* flag = flags.Lookup(arg.substr(2));
    // An unknown flag is assumed to take a value, so in "--bogus serve" the word serve is not
    // taken for a command; Parse reports the flag later.
    return flag == nullptr || !flag->IsSwitch();
  }
  if (arg.size() == 2 && arg[0] == '-') {
    const Flag* flag = flags.LookupShorthand(arg[1]);
    return flag == nullptr || !flag->IsSwitch();
  }
  return false;
}

// The cast matters: isspace is undefined for a negative char, which bytes above 0x7F can be.
std::string TrimTrailingWhitespace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// [`foo` `bar`]: the help topic as typed.
std::string TopicList(const std::vector<std::string>& topic) {
  std::string list = "[";
  for (const std::string& word : topic) {
    if (list.size() > 1) list += ' ';
    // A word holding a backquote or a control character cannot stand plainly between backquotes,
    // so it goes through Quote instead.
    bool plain = std::none_of(word.begin(), word.end(), [](char c) {
      return c == '`' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    list += plain ? "`" + word + "`" : Quote(word);
  }
  return list + "]";
}

void Write(std::ostream& stream, const std::string& text) { stream << text << std::flush; }

}  // namespace

Command::Command(std::string use, std::string short_description, std::string long_description,
                 Action action)
    : use_(std::move(use)),
      short_(std::move(short_description)),
      long_(std::move(long_description)),
      action_(std::move(action)) {}

std::string_view Command::Name() const {
  std::string_view use = use_;
  // Without a space find gives npos and the whole text is the name; "help [command]" gives "help".
  return use.substr(0, use.find(' '));
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return std::string(Name());
  return parent_->CommandPath() + " " + std::string(Name());
}

void Command::AddCommand(Command& child) {
  child.parent_ = this;
  children_.push_back(&child);
}

absl::Status Command::MarkPersistentFlagRequired(std::string_view name) {
  return persistent_flags_.MarkRequired(name);
}

void Command::OnInitialize(std::function<void()> initializer) {
  initializers_.push_back(std::move(initializer));
}

void Command::SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
void Command::SetOut(std::ostream& out) { out_ = &out; }
void Command::SetErr(std::ostream& err) { err_ = &err; }

Command& Command::Root() { return parent_ == nullptr ? *this : parent_->Root(); }
const Command& Command::Root() const { return parent_ == nullptr ? *this : parent_->Root(); }
// Looked up at the root, so one SetOut or SetErr there covers the whole tree.
std::ostream& Command::Out() { return Root().out_ != nullptr ? *Root().out_ : std::cout; }
std::ostream& Command::Err() { return Root().err_ != nullptr ? *Root().err_ : std::cerr; }

absl::Status Command::Execute() {
  if (parent_ != nullptr) return Root().Execute();
  // The help command is added before the help flags so that it gets a --help switch too, and both
  // come before Find, which needs to know them to sort words from flags.
  AddHelpCommand();
  AddHelpFlags();
  Selection selection = Find(args_ ? *args_ : ProcessArguments());
  if (!selection.status.ok()) {
    Write(Err(), "Error: " + std::string(selection.status.message()) + "\nRun '" +
                     selection.command->CommandPath() + " --help' for usage.\n");
    return selection.status;
  }
  return selection.command->Run(selection.args);
}

void Command::AddHelpCommand() {
  // The second test makes a repeated Execute harmless: the command is added once.
  if (children_.empty() || help_command_ != nullptr) return;
  std::string name(Name());
  help_command_ = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + name +
          " help [path to command] for full details.",
      [this](const std::vector<std::string>& topic) { ShowHelpTopic(topic); });
  AddCommand(*help_command_);
}

void Command::AddHelpFlags() {
  // A "help" flag that the command already accepts is kept, be it its own, a parent's persistent
  // one or one added by an earlier Execute. If -h is already used for another flag, the switch
  // gets no shorthand.
  if (AcceptedFlags().Lookup("help") == nullptr) {
    bool shorthand_free = AcceptedFlags().LookupShorthand('h') == nullptr;
    flags_.BoolVarP(&help_requested_, "help", shorthand_free ? "h" : "", false,
                    "help for " + std::string(Name()));
  }
  for (Command* child : children_) child->AddHelpFlags();
}

void Command::ShowHelpTopic(const std::vector<std::string>& topic) {
  // The topic is looked up like a command line: no words give the root itself, and words left over
  // below the root are ignored, so the deepest command matched is shown. An unknown topic is
  // written to the error stream, but Execute still returns ok, as an action has no result.
  Selection selection = Root().Find(topic);
  if (!selection.status.ok()) {
    Write(Err(), "Unknown help topic " + TopicList(topic) + "\n" + Root().UsageText());
    return;
  }
  Write(Out(), selection.command->HelpText());
}

FlagView Command::AcceptedFlags() const {
  FlagView view = LocalFlags();
  // Goes from the nearest parent up to the root. As the first flag of a name stays, a command's
  // own flag hides a parent's of the same name, and a near parent's hides a farther one's.
  for (const Command* up = parent_; up != nullptr; up = up->parent_) {
    view.AddIfUnseen(up->persistent_flags_);
  }
  return view;
}

FlagView Command::LocalFlags() const {
  FlagView view;
  view.AddIfUnseen(flags_);
  view.AddIfUnseen(persistent_flags_);
  return view;
}

FlagView Command::InheritedFlags() const {
  FlagView local = LocalFlags();
  FlagView view;
  for (const Command* up = parent_; up != nullptr; up = up->parent_) {
    for (const auto& flag : up->persistent_flags_.All()) {
      // Leaves out names that the command defines itself, so a flag is not listed under both
      // headings of the usage.
      if (local.Lookup(flag->name) == nullptr && view.Lookup(flag->name) == nullptr) {
        view.Add(flag.get());
      }
    }
  }
  return view;
}

// Flags and their values are skipped; nothing after "--" counts.
std::optional<size_t> Command::FirstWordPosition(const std::vector<std::string>& args) const {
  FlagView flags = AcceptedFlags();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // A lone "-" is passed over here as well, so it cannot name a command, though Parse later
    // hands it on as a positional argument.
    if (!arg.empty() && arg[0] == '-') {
      if (TakesNextWord(flags, arg)) ++i;
      continue;
    }
    if (!arg.empty()) return i;
  }
  return std::nullopt;
}

Command* Command::Child(std::string_view name) const {
  // Names are not checked for duplicates when added; the child added first wins.
  for (Command* child : children_) {
    if (child->Name() == name) return child;
  }
  return nullptr;
}

// The first word, of the arguments that are neither flags nor flag values, or null.
const std::string* Command::FirstWord(const std::vector<std::string>& args) const {
  std::optional<size_t> position = FirstWordPosition(args);
  return position ? &args[*position] : nullptr;
}

Command::Selection Command::Find(std::vector<std::string> args) {
  Command* command = this;
  while (const std::string* word = command->FirstWord(args)) {
    Command* child = command->Child(*word);
    if (child == nullptr) break;
    // Takes out just the command's name, so flags typed before it stay for Run: "--config x serve
    // now", with --config taking a value, leaves "--config x now". The erase invalidates word,
    // which the loop condition fetches anew, now by the flags of the child.
    args.erase(args.begin() + static_cast<ptrdiff_t>(*command->FirstWordPosition(args)));
    command = child;
  }
  // Only the root insists that its first word names a subcommand; below it,
  // extra words are the action's arguments.
  const std::string* word = command->FirstWord(args);
  if (command->parent_ == nullptr && !command->children_.empty() && word != nullptr) {
    return {
        command, args,
        absl::InvalidArgumentError("unknown command " + Quote(*word) + " for " +
                                   Quote(command->CommandPath()) + command->Suggestions(*word))};
  }
  return {command, std::move(args), absl::OkStatus()};
}

std::string Command::Suggestions(std::string_view typed) const {
  std::vector<std::string_view> names;
  for (const Command* child : children_) {
    // This also keeps the help command out of the suggestions.
    if (!child->IsAvailable()) continue;
    if (EditDistanceIgnoringCase(typed, child->Name()) <= kSuggestionDistance ||
        StartsWithIgnoringCase(child->Name(), typed)) {
      names.push_back(child->Name());
    }
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string text = "\n\nDid you mean this?\n";
  for (std::string_view name : names) text += "\t" + std::string(name) + "\n";
  return text;
}

// The order of steps is the contract. Help comes before the initializers and the check for
// required flags, so --help works without them, but a parse error comes before help. A command
// without an action prints its help and counts as a success. The initializers run before the
// required check, so a flag they give a value through Flag::Set counts as given.
absl::Status Command::Run(const std::vector<std::string>& args) {
  FlagView flags = AcceptedFlags();
  std::vector<std::string> positional;
  if (absl::Status status = flags.Parse(args, positional); !status.ok()) return Fail(status);
  if (help_requested_ || !Runnable()) {
    Write(Out(), HelpText());
    return absl::OkStatus();
  }
  for (const auto& initializer : Root().initializers_) initializer();
  if (absl::Status status = CheckRequiredFlags(flags); !status.ok()) return Fail(status);
  action_(positional);
  return absl::OkStatus();
}

absl::Status Command::CheckRequiredFlags(const FlagView& flags) const {
  std::vector<std::string> missing;
  for (const Flag* flag : flags.Sorted()) {
    // A default value does not satisfy a required flag; it must have been set.
    if (flag->required && !flag->changed) missing.push_back(flag->name);
  }
  if (missing.empty()) return absl::OkStatus();
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "\"" : ", \"") + name + "\"";
  return absl::InvalidArgumentError("required flag(s) " + names + " not set");
}

absl::Status Command::Fail(absl::Status status) {
  Write(Err(), "Error: " + std::string(status.message()) + "\n" + UsageText() + "\n");
  return status;
}

// The help command counts as unavailable although it has an action, so it does not by itself make
// its parent show a command list. A command without an action is available if some command below
// it is.
bool Command::IsAvailable() const {
  if (parent_ != nullptr && parent_->help_command_.get() == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const Command* child) { return child->IsAvailable(); });
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_;
  // A synopsis that already places "[flags]" itself does not get a second one.
  if (!AcceptedFlags().Empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

size_t Command::NamePadding() const {
  size_t padding = kMinNamePadding;
  for (const Command* child : children_) padding = std::max(padding, child->Name().size());
  return padding;
}

std::string Command::HelpText() const {
  // The short description stands in when there is no long one.
  std::string description = TrimTrailingWhitespace(long_.empty() ? short_ : long_);
  std::string text = description.empty() ? "" : description + "\n\n";
  if (Runnable() || !children_.empty()) text += UsageText();
  return text;
}

std::string Command::UsageText() const {
  std::string text = "Usage:";
  if (Runnable()) text += "\n  " + UseLine();
  bool has_subcommands = HasAvailableSubCommands();
  if (has_subcommands) {
    text += "\n  " + CommandPath() + " [command]\n\nAvailable Commands:";
    // Sorts a copy, as Child depends on the order in children_.
    std::vector<const Command*> sorted(children_.begin(), children_.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (const Command* child : sorted) {
      // The help command is let in by name, since IsAvailable is false for it.
      if (!child->IsAvailable() && child != help_command_.get()) continue;
      std::string name(child->Name());
      // NamePadding is at least as long as any child's name, so this pads and never cuts.
      name.resize(NamePadding(), ' ');
      text += "\n  " + name + " " + child->Short();
    }
  }
  if (FlagView local = LocalFlags(); !local.Empty()) {
    // Usages ends its lines with a newline; the last is trimmed because each section here brings
    // its own blank line in front.
    text += "\n\nFlags:\n" + TrimTrailingWhitespace(local.Usages());
  }
  if (FlagView inherited = InheritedFlags(); !inherited.Empty()) {
    text += "\n\nGlobal Flags:\n" + TrimTrailingWhitespace(inherited.Usages());
  }
  if (has_subcommands) {
    text +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return text + "\n";
}

}  // namespace platform::cli
