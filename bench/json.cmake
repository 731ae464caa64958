# Order decode and encode throughput against nlohmann-json's plain parse and dump of the
# same bytes in the same run.
if(TARGET tavrin_repo_calls)
  add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_order.cpp)
  target_link_libraries(json_bench PRIVATE tavrin_repo_calls benchmark::benchmark)
endif()
