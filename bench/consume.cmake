# Load tool of `tavrin consumeOrder`: orders per second, CPU and database work per order
# through the whole mode against the same statements per order straight through
# Connector/C, at several consumer counts.
if(TARGET tavrin_serve_process AND TARGET tavrin_testdb AND TARGET tavrin_http_fake
   AND TARGET nsq_test_broker_lib)
  add_executable(consume_load ${CMAKE_CURRENT_LIST_DIR}/consume_load.cpp)
  target_link_libraries(consume_load PRIVATE tavrin_serve_process tavrin_testdb tavrin_http_fake
                                             nsq_test_broker_lib tavrin_admin_probe PkgConfig::MARIADB
                                             absl::strings Threads::Threads)
  target_include_directories(consume_load PRIVATE ${TAVRIN_SRC} ${CMAKE_SOURCE_DIR}/tests)
endif()
