# Libraries the program builds on. Sources that the Windows build compiles come from
# third_party/, which scripts/setup.sh fills from Debian's packages.
if(NOT EXISTS ${ZORV_THIRD_PARTY}/imgui/imgui.cpp)
  message(FATAL_ERROR "third_party/ is missing: run scripts/setup.sh first")
endif()

find_package(Threads REQUIRED)

if(WIN32)
  set(GLFW_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(GLFW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(GLFW_BUILD_DOCS OFF CACHE BOOL "" FORCE)
  set(GLFW_INSTALL OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZORV_THIRD_PARTY}/glfw ${CMAKE_BINARY_DIR}/third_party/glfw EXCLUDE_FROM_ALL SYSTEM)
  set(ZORV_GL_LIBS glfw system::opengl32)
else()
  find_package(glfw3 REQUIRED)
  find_package(OpenGL REQUIRED)
  set(ZORV_GL_LIBS glfw OpenGL::GL)
endif()

set(imgui_dir ${ZORV_THIRD_PARTY}/imgui)
add_library(imgui STATIC
  ${imgui_dir}/imgui.cpp ${imgui_dir}/imgui_draw.cpp ${imgui_dir}/imgui_tables.cpp ${imgui_dir}/imgui_widgets.cpp
  ${imgui_dir}/backends/imgui_impl_glfw.cpp ${imgui_dir}/backends/imgui_impl_opengl3.cpp
  ${imgui_dir}/backends/imgui_impl_opengl2.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${imgui_dir} ${imgui_dir}/backends)
target_compile_definitions(imgui PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS IMGUI_DISABLE_DEMO_WINDOWS)
target_link_libraries(imgui PUBLIC ${ZORV_GL_LIBS})

# libsodium verifies the update manifest's signature: Debian's package natively, and for Windows
# the static library that setup.sh compiles from Debian's source package.
add_library(zorv_sodium INTERFACE)
if(WIN32)
  set(sodium_dir ${ZORV_THIRD_PARTY}/libsodium-mingw)
  if(NOT EXISTS ${sodium_dir}/lib/libsodium.a)
    message(FATAL_ERROR "third_party/libsodium-mingw is missing: run scripts/setup.sh first")
  endif()
  target_include_directories(zorv_sodium SYSTEM INTERFACE ${sodium_dir}/include)
  target_compile_definitions(zorv_sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(zorv_sodium INTERFACE ${sodium_dir}/lib/libsodium.a advapi32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  target_link_libraries(zorv_sodium INTERFACE PkgConfig::SODIUM)
endif()

add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${ZORV_THIRD_PARTY}/include)

if(ZORV_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${ZORV_THIRD_PARTY}/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
