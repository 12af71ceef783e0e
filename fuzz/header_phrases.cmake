# Writes the failure phrases that include/vorlo.h documents into a C++
# header for the fuzzers, so that they accept exactly what the contract
# lists: the probe's errors (after `{"ok":false,"error":"..."} with`, where
# a phrase ending in <reason> names a prefix) and a failed job's (after
# "The error is one of").
#   cmake -DHEADER=include/vorlo.h -DOUT=header_phrases.h -P header_phrases.cmake
file(READ ${HEADER} text)
# The comment's lines joined, so a phrase broken across lines reads whole.
string(REGEX REPLACE "\n \\* ?" " " text "${text}")
string(REGEX REPLACE "  +" " " text "${text}")

# The quoted phrases of `text` between `from` and `to`, as C string literals.
function(phrases_between from to out)
  string(FIND "${text}" "${from}" begin)
  if(begin LESS 0)
    message(FATAL_ERROR "${HEADER}: no \"${from}\": the fuzzers cannot find the phrase list")
  endif()
  string(LENGTH "${from}" skip)
  math(EXPR begin "${begin} + ${skip}")
  string(SUBSTRING "${text}" ${begin} -1 rest)
  string(FIND "${rest}" "${to}" end)
  if(end LESS 0)
    message(FATAL_ERROR "${HEADER}: no \"${to}\" after \"${from}\"")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} list)
  # A phrase is lower case; a capitalised quote ("Files") names a section.
  string(REGEX MATCHALL "\"[a-z][a-z :]*(<reason>)?\"" quoted "${list}")
  list(REMOVE_DUPLICATES quoted)
  list(LENGTH quoted count)
  if(count LESS 3)
    message(FATAL_ERROR "${HEADER}: only ${count} phrases after \"${from}\"")
  endif()
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

phrases_between("\"error\":\"...\"} with" "duration_ms is" probe)
phrases_between("The error is one of" "For an invalid id" job)

set(probe_exact "")
set(probe_prefixes "")
foreach(phrase IN LISTS probe)
  if(phrase MATCHES "^\"(.*)<reason>\"$")
    string(APPEND probe_prefixes "    \"${CMAKE_MATCH_1}\",\n")
  else()
    string(APPEND probe_exact "    ${phrase},\n")
  endif()
endforeach()
set(job_exact "")
foreach(phrase IN LISTS job)
  string(APPEND job_exact "    ${phrase},\n")
endforeach()

file(WRITE ${OUT}.tmp "// Generated from include/vorlo.h by fuzz/header_phrases.cmake: the
// failure phrases the header documents. Each list ends in a null.
#ifndef VORLO_FUZZ_HEADER_PHRASES_H
#define VORLO_FUZZ_HEADER_PHRASES_H

namespace header_phrases {

const char* const PROBE[] = {
${probe_exact}    nullptr,
};
// Probe errors that start so and go on with the system's reason.
const char* const PROBE_PREFIXES[] = {
${probe_prefixes}    nullptr,
};
const char* const JOB[] = {
${job_exact}    nullptr,
};

} // namespace header_phrases

#endif
")
# Only a changed list rebuilds the fuzzers.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
