# Run by the install, as root, after the files are in place; NEVRA_NETWORK_SOURCE_DIR is this
# folder.

# Where NetworkManager is installed, it leaves the hotspot's interface alone by a file of root's.
# An older suite's script wrote that file as the casting user, who could have rewritten it later:
# it goes first, so that the copy is made anew.
set(nmDir "$ENV{DESTDIR}/etc/NetworkManager/conf.d")
if(IS_DIRECTORY "${nmDir}")
    file(REMOVE "${nmDir}/tavlio-unmanaged.conf")
    file(INSTALL "${NEVRA_NETWORK_SOURCE_DIR}/tavlio-unmanaged.conf" DESTINATION "${nmDir}"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    find_program(nmcli nmcli)
    if(nmcli AND "$ENV{DESTDIR}" STREQUAL "")
        execute_process(COMMAND "${nmcli}" general reload conf OUTPUT_QUIET ERROR_QUIET)
    endif()
endif()

# A staged install (DESTDIR) leaves the running machine alone: systemd-tmpfiles makes the run
# folder at the next boot. Otherwise the run folder is made at once, as the tmpfiles.d entry
# makes it. Anything else in its place (a folder that a user's cast made with an older suite, a
# link) goes whole: its content was the user's to choose.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
endif()
execute_process(
    COMMAND /bin/sh -c [[
        ok() { [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c '%u %a' "$1")" = "0 $2" ]; }
        ok /run/tavlio 755 && ok /run/tavlio/private 700 && exit 0
        rm -rf /run/tavlio && mkdir -m 0755 /run/tavlio && mkdir -m 0700 /run/tavlio/private &&
            chown root:root /run/tavlio /run/tavlio/private
    ]]
    RESULT_VARIABLE made)
if(NOT made EQUAL 0)
    message(WARNING "cannot make the run folder /run/tavlio (install as root): no hotspot can start before the next boot")
endif()
