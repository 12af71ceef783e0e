# A static FFmpeg under VORLO_BUNDLE_FFMPEG, found through its own
# pkg-config files only (never the system's), with the static link line
# that takes in what it was built with (dav1d, libvpx, zimg, zlib).
set(ENV{PKG_CONFIG_LIBDIR} "${VORLO_BUNDLE_FFMPEG}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
pkg_check_modules(BUNDLED_FFMPEG REQUIRED libavformat libavfilter libavcodec libswscale libavutil)
set(vorlo_bundle_link ${BUNDLED_FFMPEG_STATIC_LDFLAGS})
# zimg asks for the shared C++ runtime by name; the library links its
# static one instead (-static-libstdc++).
list(REMOVE_ITEM vorlo_bundle_link -lstdc++)
add_library(vorlo_ffmpeg INTERFACE)
target_include_directories(vorlo_ffmpeg INTERFACE ${BUNDLED_FFMPEG_STATIC_INCLUDE_DIRS})
target_link_libraries(vorlo_ffmpeg INTERFACE ${vorlo_bundle_link})
