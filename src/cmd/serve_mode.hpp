#pragma once

namespace tavrin::cmd {

// The serve mode: start-up lines, the database engine group, then the gRPC server.
// Never returns.
[[noreturn]] void serveMain();

// Builds the gRPC server on services.tavrinService.address and serves until an operator
// stops the mode; a missing address or a failed listen stops the process.
void startGRPCServer();

}  // namespace tavrin::cmd
