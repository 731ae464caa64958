# What the metric hooks add to one gRPC call and to one order, in nanoseconds: compare
# with the CPU per call (serve_load) and per order (consume_load), and with an admin
# listener on against off in those tools (--admin-cost).
if(TARGET tavrin_metrics)
  add_executable(metrics_bench ${CMAKE_CURRENT_LIST_DIR}/metrics_hooks.cpp)
  target_link_libraries(metrics_bench PRIVATE tavrin_metrics benchmark::benchmark)
endif()
