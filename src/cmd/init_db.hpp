#pragma once

namespace tavrin::cmd {

// Sets up the database engine group, or stops the process with the error's text.
void initDb();

}  // namespace tavrin::cmd
