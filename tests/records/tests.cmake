# A record whose field list misses one of its members does not compile; the
# same record with its whole list does, so the failure is for that reason.
set(_lists WholeListCompiles MissingLastMemberDoesNotCompile MissingMiddleMemberDoesNotCompile)
foreach(_missed RANGE 2)
  list(GET _lists ${_missed} _name)
  set(_target record_field_list_${_missed})
  add_library(${_target} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/compile/FieldList.cpp)
  target_link_libraries(${_target} PRIVATE tandril_options tandril_records)
  target_compile_definitions(${_target} PRIVATE MISSED_MEMBER=${_missed})
  add_test(NAME records.FieldList.${_name} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${_target})
  # Each builds in the build tree: one at a time.
  set_tests_properties(records.FieldList.${_name} PROPERTIES RESOURCE_LOCK build_tree LABELS records TIMEOUT 300)
  if(_missed GREATER 0)
    set_tests_properties(records.FieldList.${_name} PROPERTIES PASS_REGULAR_EXPRESSION "must name each of its members")
  endif()
endforeach()
