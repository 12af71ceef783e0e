# What the tests need to configure beyond the library's own dependencies.
# Looked up quietly: where one is missing, the caller skips the tests with
# one line that names it, instead of failing the build.
function(vorlo_missing_test_dependencies out)
  set(missing "")
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    list(APPEND missing "GoogleTest (libgtest-dev)")
  endif()
  find_package(nlohmann_json QUIET)
  if(NOT nlohmann_json_FOUND)
    list(APPEND missing "nlohmann-json (nlohmann-json3-dev)")
  endif()
  string(REPLACE ";" " and " missing "${missing}")
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
