# orvel-transfer, the desktop application's executable: the shell over the real core, the
# page's commands and the View. The assembly is a library so the shell's gui tests run it too.
add_library(tundro_app_main STATIC ${CMAKE_CURRENT_SOURCE_DIR}/main/wire.cpp)
target_link_libraries(tundro_app_main PUBLIC tundro_app_shell tundro_app_view tundro_app_core)
tundro_use_pch(tundro_app_main)
add_executable(orvel-transfer ${CMAKE_CURRENT_SOURCE_DIR}/main/main.cpp)
target_link_libraries(orvel-transfer PRIVATE tundro_app_main)
