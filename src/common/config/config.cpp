#include "common/config/config.hpp"

namespace tavrin::config {

platform::config::ConfigStore& Config() {
  // Never destroyed: threads may still read it while the process exits. The secrets that
  // may come from files of their own ("<key>File") are read by the mode that uses them.
  static platform::config::ConfigStore* const store = platform::config::New().release();
  return *store;
}

}  // namespace tavrin::config
