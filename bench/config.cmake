# The configuration store against yaml-cpp alone: loading the sample file, and one
# read of a three-segment key.
if(TARGET platform_config)
  add_executable(config_bench ${CMAKE_CURRENT_LIST_DIR}/config_store.cpp)
  target_link_libraries(config_bench PRIVATE platform_config yaml-cpp benchmark::benchmark)
  target_compile_definitions(config_bench PRIVATE
    TAVRIN_SAMPLE_CONFIG="${CMAKE_SOURCE_DIR}/config/app.example.yaml")
endif()
