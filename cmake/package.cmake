# SPDX-License-Identifier: MIT
# What is installed, and the Debian package cpack makes of it:
#   cmake -S . -B build-deb -DZEDUVAR_DEBIAN_FLAGS=ON -DZEDUVAR_TEST=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
set(ZEDUVAR_MAINTAINER "Local build <local-build@zeduvar.invalid>" CACHE STRING
	"The package's Maintainer field; a distributor sets it")
set(ZEDUVAR_DEB_ARCH "${ZEDUVAR_DEB_ARCH}" CACHE STRING
	"The package's architecture when cross compiling (the toolchain file sets it)")

set(doc ${CMAKE_INSTALL_DATADIR}/doc/zeduvar)
set(gen ${PROJECT_BINARY_DIR}/package)

# Manual pages and the changelog go in compressed, without time stamps, so
# that two builds of one source give the same package.
set(compressed)
foreach(source man/zeduvar.1 man/zeduvar-sim.1 packaging/changelog)
	get_filename_component(name ${source} NAME)
	add_custom_command(OUTPUT ${gen}/${name}.gz
		COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
		COMMAND sh -c "gzip -9n -c '${PROJECT_SOURCE_DIR}/${source}' >'${gen}/${name}.gz'"
		DEPENDS ${source} VERBATIM)
	list(APPEND compressed ${gen}/${name}.gz)
endforeach()
add_custom_target(zeduvar_compressed ALL DEPENDS ${compressed})

# Debian's machine-readable copyright, with the licence's own text.
file(STRINGS LICENSE license_lines)
list(SUBLIST license_lines 4 -1 license_lines)
set(LICENSE_TEXT)
foreach(line IN LISTS license_lines)
	if(line STREQUAL "")
		string(APPEND LICENSE_TEXT " .\n")
	else()
		string(APPEND LICENSE_TEXT " ${line}\n")
	endif()
endforeach()
string(STRIP "${LICENSE_TEXT}" LICENSE_TEXT)
set(LICENSE_TEXT " ${LICENSE_TEXT}")
configure_file(packaging/copyright.in ${gen}/copyright @ONLY)

install(TARGETS zeduvar zeduvar-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack's, or "cmake --install --strip") also drops the
# compiler's notes, as Debian's own packages do.
install(CODE "
	if(CMAKE_INSTALL_DO_STRIP)
		foreach(program zeduvar zeduvar-sim)
			execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
				--remove-section=.note
				\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
				COMMAND_ERROR_IS_FATAL ANY)
		endforeach()
	endif()")
install(FILES ${gen}/zeduvar.1.gz ${gen}/zeduvar-sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completion/zeduvar completion/zeduvar-sim
	DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${gen}/copyright ${gen}/changelog.gz README.md DESTINATION ${doc})
install(FILES examples/tune.sh examples/tune.seq examples/99-rig.rules examples/rig-link.service
	DESTINATION ${doc}/examples)

set(CPACK_PACKAGE_NAME zeduvar)
set(CPACK_PACKAGE_VENDOR "the zeduvar authors")
set(CPACK_PACKAGE_CONTACT "${ZEDUVAR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEDUVAR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
	"control of amateur radio transceivers over a serial (CAT) line")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zeduvar sends one command (ptt, freq, mode, gain, power, who, or a raw
text) to an amateur radio transceiver controlled over a serial (CAT)
line, and reports through its exit status whether the transceiver
acknowledged it; a sequence of commands can share one run. It is meant
for shell scripts and station automation.
.
zeduvar-sim is a simulated transceiver on a pseudo-terminal or TCP, for
trying commands and scripts without a radio.")
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(CMAKE_CROSSCOMPILING)
	# dpkg-shlibdeps knows only this machine's own C library; the cross one
	# has the same symbol versions, and CI checks the binaries need no newer.
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZEDUVAR_DEB_ARCH})
	set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
else()
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
