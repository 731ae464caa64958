#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "platform/cli/flag_set.hpp"

namespace platform::cli {

// One command of a command tree: a name, two descriptions, flags, subcommands and
// an optional action. Subcommands are matched by exact name; every command gets a
// -h/--help switch and the root a "help" subcommand when it has subcommands.
class Command {
 public:
  // Receives the words that are neither flags nor subcommand names.
  using Action = std::function<void(const std::vector<std::string>& args)>;

  // use: the name, optionally followed by an argument synopsis ("help [command]").
  Command(std::string use, std::string short_description, std::string long_description,
          Action action = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string_view Name() const;
  const std::string& Short() const { return short_; }
  std::string CommandPath() const;

  // The child stays the caller's and must outlive this command.
  void AddCommand(Command& child);

  // Flags of this command only, and flags also accepted by every command below it.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  absl::Status MarkPersistentFlagRequired(std::string_view name);

  // Runs before the selected command's action (of any command of this tree).
  void OnInitialize(std::function<void()> initializer);

  // By default the process's own arguments (the program name left out) and
  // standard output / standard error.
  void SetArgs(std::vector<std::string> args);
  void SetOut(std::ostream& out);
  void SetErr(std::ostream& err);

  // Selects a command from the arguments, parses its flags and runs it. Help goes
  // to the output; an error is written to the error stream ("Error: ..." and the
  // usage or a hint) and returned, its message being the error text.
  absl::Status Execute();

  std::string HelpText() const;
  std::string UsageText() const;

 private:
  struct Selection {
    Command* command;
    std::vector<std::string> args;
    absl::Status status;
  };

  Command& Root();
  const Command& Root() const;
  std::ostream& Out();
  std::ostream& Err();
  void AddHelpCommand();
  void AddHelpFlags();
  void ShowHelpTopic(const std::vector<std::string>& topic);

  FlagView AcceptedFlags() const;
  FlagView LocalFlags() const;
  FlagView InheritedFlags() const;
  std::optional<size_t> FirstWordPosition(const std::vector<std::string>& args) const;
  const std::string* FirstWord(const std::vector<std::string>& args) const;
  Command* Child(std::string_view name) const;
  Selection Find(std::vector<std::string> args);
  std::string Suggestions(std::string_view typed) const;
  absl::Status Run(const std::vector<std::string>& args);
  absl::Status CheckRequiredFlags(const FlagView& flags) const;
  absl::Status Fail(absl::Status status);

  bool Runnable() const { return action_ != nullptr; }
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  std::string UseLine() const;
  size_t NamePadding() const;

  std::string use_;
  std::string short_;
  std::string long_;
  Action action_;
  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  bool help_requested_ = false;
  std::vector<std::function<void()>> initializers_;
  std::unique_ptr<Command> help_command_;
  std::optional<std::vector<std::string>> args_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace platform::cli
