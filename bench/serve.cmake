# Load tool of `tavrin serve`: the grant query through the gRPC service against the
# same two statements straight through Connector/C, same concurrency, same table.
if(TARGET tavrin_serve_process AND TARGET tavrin_testdb AND TARGET tavrin_usercourse_proto)
  add_executable(serve_load ${CMAKE_CURRENT_LIST_DIR}/serve_load.cpp
    ${CMAKE_CURRENT_LIST_DIR}/delay_relay.cpp ${CMAKE_CURRENT_LIST_DIR}/delay_relay.hpp)
  target_link_libraries(serve_load PRIVATE tavrin_usercourse_proto tavrin_serve_process
                                           tavrin_testdb tavrin_admin_probe gRPC::grpc++
                                           PkgConfig::MARIADB asio
                                           Threads::Threads)
  target_include_directories(serve_load PRIVATE ${TAVRIN_SRC} ${CMAKE_SOURCE_DIR}/tests)
endif()

# Start-up time of `tavrin serve`: exec to the gRPC port answering, against a running database.
if(TARGET tavrin_serve_process AND TARGET tavrin_testdb)
  add_executable(serve_start ${CMAKE_CURRENT_LIST_DIR}/serve_start.cpp)
  target_link_libraries(serve_start PRIVATE tavrin_serve_process tavrin_testdb)
  target_include_directories(serve_start PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
