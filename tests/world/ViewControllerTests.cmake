# Under the sanitizers: the web engine's JavaScript library is not
# instrumented, and this program exports its symbols (for readable call
# stacks), so the library's shared pointers run this program's copy of the
# standard library's inline code. The type check in that copy cannot see the
# library's types and stops the run; the copy the program exports comes from
# its own object, built without that one check. The display libraries'
# caches live until exit and are not leaks of this program.
if(RUVO_SANITIZE)
  target_compile_options(world_ViewControllerTests PRIVATE -fno-sanitize=vptr)
  set_property(TEST world.ViewControllerTests APPEND PROPERTY ENVIRONMENT
               "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/ViewControllerTests.lsan")
endif()
