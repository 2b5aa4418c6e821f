# Fails if the library's code holds a fused multiply-add, which rounds once
# where the C++ rounds twice: on AArch64 every double and float operation of
# the library is one IEEE operation (-ffp-contract=off). Run as:
# cmake -DOBJDUMP=... -DLIBRARY=... -P check_no_fused_multiply_add.cmake
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY} OUTPUT_VARIABLE code RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT code MATCHES "\tret")
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
# Scalar fmadd, fmsub, fnmadd, fnmsub; vector fmla, fmls, fmlal, fmlsl and
# BFloat16 bfmlal; SVE fmad, fmsb, fnmad, fnmsb, fnmla, fnmls.
string(REGEX MATCHALL "\t(fn?m(add|sub|la|ls|ad|sb)|fml[as]l2?|bfml[a-z]*)\t[^\n]*" fused "${code}")
if(fused)
  string(REPLACE ";" "\n" fused "${fused}")
  message(FATAL_ERROR "fused multiply-adds in ${LIBRARY}:\n${fused}")
endif()
