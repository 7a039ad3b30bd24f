# Fails unless LIB exports exactly the engine's public symbols.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    set(sym "${CMAKE_MATCH_1}")
    # Sanitizer builds add symbols of their own.
    if(NOT sym MATCHES "^_(init|fini)$" AND NOT sym MATCHES "^__(odr_asan|asan|ubsan|sanitizer)")
      list(APPEND found "${sym}")
    endif()
  endif()
endforeach()
list(SORT found)
set(expected nullitem vorb_abort vorb_begin vorb_clear_error vorb_close vorb_commit vorb_delete
    vorb_error vorb_fetch vorb_firstkey vorb_generation vorb_handle_size vorb_hash vorb_in_transaction
    vorb_nextkey vorb_open vorb_open_timed vorb_open_with vorb_prep vorb_prep_timed vorb_prep_with
    vorb_refusal vorb_store vorb_sync vorb_version vorb_hash_bits_shared)
if(DEFINED EXTRA)
  list(APPEND expected ${EXTRA})
endif()
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
