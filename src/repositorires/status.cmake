# Order-status publication: the status message and its publish through the producer pool.
add_library(tavrin_repo_status
  ${CMAKE_CURRENT_LIST_DIR}/order_status.cpp ${CMAKE_CURRENT_LIST_DIR}/order_status.hpp)
target_include_directories(tavrin_repo_status PUBLIC ${TAVRIN_SRC})
target_link_libraries(tavrin_repo_status
  PUBLIC absl::status
  PRIVATE tavrin_nsq tavrin_config tavrin_log tavrin_metrics platform_json)
