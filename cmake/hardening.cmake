# Debian's hardening of the optimised build the package is made of: the flags
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives on Debian 12, which its
# own daemons are built with. _FORTIFY_SOURCE=2 checks the bounds of the C library's copies
# and formats where the compiler knows the size; the stack protector guards functions with
# arrays or address-taken locals; relro with immediate binding leaves the relocated tables
# read-only once the program runs. The compiler makes position-independent programs by
# itself (Debian's GCC is configured with --enable-default-pie). Release only: the tests'
# builds are unoptimised, where fortification does nothing, or sanitized, which it would
# disturb. CORVANE_HARDENING=OFF builds the same tree without them, to measure their cost.
option(CORVANE_HARDENING "Debian's hardening flags in the Release build" ON)
if(CORVANE_HARDENING)
  set(release "$<CONFIG:Release>")
  add_compile_definitions("$<${release}:_FORTIFY_SOURCE=2>")
  add_compile_options("$<${release}:-fstack-protector-strong>" "$<${release}:-Wformat>"
                      "$<${release}:-Werror=format-security>" "$<${release}:-Wdate-time>")
  add_link_options("$<${release}:LINKER:-z,relro>" "$<${release}:LINKER:-z,now>")
endif()
