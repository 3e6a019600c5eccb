# orvel-transfer, the desktop application's executable: the shell library does the work.
add_executable(orvel-transfer ${CMAKE_CURRENT_SOURCE_DIR}/main/main.cpp)
target_link_libraries(orvel-transfer PRIVATE tundro_app_shell)
