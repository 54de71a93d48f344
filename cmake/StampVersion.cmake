# Run with cmake -P: writes OUTPUT with the version texts of the build.
set(commit unknown)
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --show-toplevel
                OUTPUT_VARIABLE toplevel RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# Only our own checkout counts: a source tree unpacked inside another repository has no commit.
if(status EQUAL 0)
  file(REAL_PATH "${toplevel}" toplevel)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(toplevel STREQUAL source)
    execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=8 HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND NOT head STREQUAL "")
      set(commit ${head})
    endif()
  endif()
endif()

if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
  if(previous MATCHES "VVersion = \"${VERSION}\";" AND previous MATCHES "VCommit = \"${commit}\";")
    return()
  endif()
endif()

string(TIMESTAMP built "%d.%m.%Y %H:%M:%S")
file(WRITE ${OUTPUT} "// Generated at build time.
#include \"version.h\"

const char* const VVersion = \"${VERSION}\";
const char* const VCommit = \"${commit}\";
const char* const VDate = \"${built}\";
")
