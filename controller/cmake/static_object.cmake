# Links the static controller library's objects into one relocatable object
# whose only global names are the interface's (skyglass_controller_*).
#   cmake -DLINKER=ld -DOBJCOPY=objcopy -DNM=nm -DOUTPUT=out.o -DINPUTS="a.o|b.o" -P static_object.cmake
# Section groups are given up inside it, so that its inline functions and
# template instances are its own and never stand in for a program's.
# objcopy makes every other global name local, but not a GNU unique one (an
# inline variable, a static of an inline function): those are made weak
# first.
foreach(variable LINKER OBJCOPY NM OUTPUT INPUTS)
  if(NOT ${variable})
    message(FATAL_ERROR "static_object.cmake needs ${variable}")
  endif()
endforeach()

string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(relocatable ${OUTPUT}.partial)
execute_process(COMMAND ${LINKER} -r --force-group-allocation -o ${relocatable} ${INPUTS} COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND ${NM} --defined-only ${relocatable} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]* u [^\n]*" unique_lines "${symbols}")
set(unique_names "")
foreach(line ${unique_lines})
  string(REGEX REPLACE ".* u " "" name "${line}")
  string(APPEND unique_names "${name}\n")
endforeach()
if(unique_names)
  # (objcopy cannot read an empty list.)
  set(unique_list ${OUTPUT}.unique)
  file(WRITE ${unique_list} "${unique_names}")
  execute_process(COMMAND ${OBJCOPY} --weaken-symbols=${unique_list} ${relocatable} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${unique_list})
endif()
execute_process(COMMAND ${OBJCOPY} --wildcard --keep-global-symbol=skyglass_controller_* ${relocatable} ${OUTPUT}
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${relocatable})
