# Writes a licence page: a Debian copyright file followed by the full text of every common licence it only points
# to ("/usr/share/common-licenses/NAME"), since the device has no such folder for the reader to look in.
#   cmake -DSOURCE=copyright -DTARGET=page -P licence-text.cmake
file(READ ${SOURCE} text)
string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]" referenced "${text}")
list(REMOVE_DUPLICATES referenced)
foreach(licence ${referenced})
  if(EXISTS ${licence} AND NOT licence STREQUAL SOURCE)
    file(READ ${licence} licence_text)
    string(APPEND text "\n\n========================================================================\n"
                       "${licence}\n"
                       "========================================================================\n\n"
                       "${licence_text}")
  endif()
endforeach()
file(WRITE ${TARGET} "${text}")
