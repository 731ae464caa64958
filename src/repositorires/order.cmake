# The order record, the calls to the outside services and the request signing.
add_library(tavrin_repo_calls
  ${CMAKE_CURRENT_LIST_DIR}/order.cpp ${CMAKE_CURRENT_LIST_DIR}/order.hpp
  ${CMAKE_CURRENT_LIST_DIR}/outside_calls.cpp ${CMAKE_CURRENT_LIST_DIR}/outside_calls.hpp
  ${CMAKE_CURRENT_LIST_DIR}/common/sign.cpp ${CMAKE_CURRENT_LIST_DIR}/common/sign.hpp)
target_include_directories(tavrin_repo_calls PUBLIC ${TAVRIN_SRC})
target_link_libraries(tavrin_repo_calls
  PUBLIC platform_json absl::status absl::statusor
  PRIVATE tavrin_config tavrin_httpclient tavrin_log tavrin_metrics absl::strings OpenSSL::Crypto)
