# The grant page query (page + count) through the pool and the course records,
# against the same two prepared statements issued straight through Connector/C.
if(TARGET tavrin_models AND TARGET tavrin_testdb)
  add_executable(storage_bench ${CMAKE_CURRENT_LIST_DIR}/storage_get_user_course.cpp)
  target_link_libraries(storage_bench PRIVATE tavrin_models tavrin_testdb PkgConfig::MARIADB
                                              benchmark::benchmark)
  target_include_directories(storage_bench PRIVATE ${TAVRIN_SRC} ${CMAKE_SOURCE_DIR}/tests)
endif()
