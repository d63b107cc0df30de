# The package's version: the program's own, with the number of commits and the
# commit of the source tree after it, so that every commit builds a package
# apt takes for newer than the one before (1.0.0 < 1.0.0+git493.1a2b3c4d <
# 1.0.0+git494.5e6f7a8b). A tree outside git builds the plain version.
#
#   cmake -DSOURCE=<folder> -DBASE=<version> -P PackageVersion.cmake
# prints it.
function(tandril_package_version source base out)
  set(_version ${base})
  find_program(_git git)
  if(_git)
    # Only the tree's own repository counts, not one that happens to hold it.
    execute_process(COMMAND ${_git} -C ${source} rev-parse --show-toplevel OUTPUT_VARIABLE _top
                    RESULT_VARIABLE _top_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH ${source} _source)
    if(_top_status EQUAL 0)
      file(REAL_PATH ${_top} _top)
    endif()
    if(_top_status EQUAL 0 AND _top STREQUAL _source)
      execute_process(COMMAND ${_git} -C ${source} rev-list --count HEAD OUTPUT_VARIABLE _count
                      RESULT_VARIABLE _count_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${_git} -C ${source} rev-parse --short=8 HEAD OUTPUT_VARIABLE _commit
                      RESULT_VARIABLE _commit_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(_count_status EQUAL 0 AND _commit_status EQUAL 0)
        set(_version "${base}+git${_count}.${_commit}")
      endif()
    endif()
  endif()
  set(${out} ${_version} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tandril_package_version(${SOURCE} ${BASE} _printed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${_printed})
endif()
