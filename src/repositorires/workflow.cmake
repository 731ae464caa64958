# The course-opening workflow: userCourseRepository and its order locks.
if(NOT TARGET tavrin_models)
  return()  # joins the build once the course records do
endif()
add_library(tavrin_repo_workflow
  ${CMAKE_CURRENT_LIST_DIR}/usercourse.cpp ${CMAKE_CURRENT_LIST_DIR}/usercourse.hpp)
target_include_directories(tavrin_repo_workflow PUBLIC ${TAVRIN_SRC})
target_link_libraries(tavrin_repo_workflow
  PUBLIC tavrin_repo_calls tavrin_models tavrin_mysql absl::status absl::statusor
  PRIVATE tavrin_repo_status absl::strings OpenSSL::Crypto)
