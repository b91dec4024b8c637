# PLUGIN_BUILD_TIME_MS, the build time that -buildinfo reports, in milliseconds since the Unix
# epoch: SOURCE_DATE_EPOCH (seconds) when it is set at configure time, else the time of the last
# commit, so that the same sources build the same executable. Without either, the configure time.
set(_ov_epoch "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH} is not a count of seconds")
  endif()
  set(_ov_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _ov_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _ov_rc ERROR_QUIET)
    if(NOT _ov_rc EQUAL 0 OR NOT _ov_epoch MATCHES "^[0-9]+$")
      set(_ov_epoch "")
    endif()
    # A new commit (or checkout) moves HEAD's log; configuring again then picks up its time.
    execute_process(
      COMMAND ${GIT_EXECUTABLE} rev-parse --git-path logs/HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _ov_head_log OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _ov_rc ERROR_QUIET)
    if(_ov_rc EQUAL 0 AND _ov_head_log)
      get_filename_component(_ov_head_log "${_ov_head_log}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
      if(EXISTS "${_ov_head_log}")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                                  "${_ov_head_log}")
      endif()
    endif()
  endif()
endif()
if(_ov_epoch STREQUAL "")
  string(TIMESTAMP _ov_epoch "%s" UTC)
endif()
math(EXPR PLUGIN_BUILD_TIME_MS "${_ov_epoch} * 1000")
