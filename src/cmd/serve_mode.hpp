#pragma once

// The serve mode itself. It is built into its own loadable module, so that the other
// modes never load gRPC and protobuf: `tavrin serve` opens the module and calls its entry.

namespace tavrin::cmd {

// The serve mode: start-up lines, the database engine group, then the gRPC server.
// Never returns.
[[noreturn]] void serveMain();

// Builds the gRPC server on services.tavrinService.address and serves until an operator
// stops the mode; a missing address or a failed listen stops the process.
void startGRPCServer();

}  // namespace tavrin::cmd

// The module's entry: loads the configuration file into the module's own store (the
// program has already checked it), then runs serveMain.
extern "C" [[noreturn]] __attribute__((visibility("default"))) void tavrin_serve_main(
    const char* config_file);
