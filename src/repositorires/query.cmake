# Grant queries of the query service: request to filter and page, then the course records.
if(NOT TARGET tavrin_models)
  return()  # joins the build once the course records do
endif()
add_library(tavrin_repo_query
  ${CMAKE_CURRENT_LIST_DIR}/usercourse_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usercourse_query.hpp)
target_include_directories(tavrin_repo_query PUBLIC ${TAVRIN_SRC})
target_link_libraries(tavrin_repo_query PUBLIC tavrin_models tavrin_usercourse_proto)
