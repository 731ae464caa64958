# The NSQ client through the test broker on loopback: producer PUB round trips and
# consumer messages, each against a minimal raw-socket loop doing the same exchange.
if(TARGET platform_nsq AND TARGET nsq_test_broker_lib)
  add_executable(nsq_bench ${CMAKE_CURRENT_LIST_DIR}/nsq_client.cpp)
  target_link_libraries(nsq_bench PRIVATE platform_nsq nsq_test_broker_lib benchmark::benchmark)
endif()
