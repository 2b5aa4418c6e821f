# Fails if the library's code holds a fused multiply-add that the C++ does
# not ask for: on AArch64 and s390x every double and float operation of the
# library is one IEEE operation (-ffp-contract=off), and the only fused ones
# are the std::fma calls of the portable kernel's weight adjustment (E26),
# which rounds each of them once on purpose. Run as:
# cmake -DOBJDUMP=... -DLIBRARY=... -P check_no_fused_multiply_add.cmake
execute_process(COMMAND ${OBJDUMP} -d -C --no-show-raw-insn ${LIBRARY} OUTPUT_VARIABLE code RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT code MATCHES "\t(ret|br\t%r14)")
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
# Functions are separated by blank lines; the one that writes std::fma is
# left out before the search.
string(REGEX REPLACE "<plexa::portable::adjust\\([^\n]*>:\n([^\n]+\n)*" "" code "${code}")
# AArch64: scalar fmadd, fmsub, fnmadd, fnmsub; vector fmla, fmls, fmlal,
# fmlsl and BFloat16 bfmlal; SVE fmad, fmsb, fnmad, fnmsb, fnmla, fnmls.
# s390x: madbr, maebr, msdbr, msebr and their memory forms madb, maeb, msdb,
# mseb; vector vfma, vfms, vfnma, vfnms, and their forms by type (vfmadb,
# wfmasb, wfnmsxb, ...).
string(REGEX MATCHALL "\t(fn?m(add|sub|la|ls|ad|sb)|fml[as]l2?|bfml[a-z]*|m[as][de]br?|[vw]fn?m[as]([sdx]b)?)\t[^\n]*"
       fused "${code}")
if(fused)
  string(REPLACE ";" "\n" fused "${fused}")
  message(FATAL_ERROR "fused multiply-adds in ${LIBRARY}:\n${fused}")
endif()
