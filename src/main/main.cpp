#include "cmd/root.hpp"

int main() { tavrin::cmd::Execute(); }
