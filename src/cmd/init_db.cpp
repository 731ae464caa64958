#include "cmd/init_db.hpp"

#include "common/log/log.hpp"
#include "common/mysql/engine_group.hpp"

namespace tavrin::cmd {

void initDb() {
  absl::Status status = mysql::InitEngine();
  if (!status.ok()) log::Fatal({status.message().data(), status.message().size()});
}

}  // namespace tavrin::cmd
