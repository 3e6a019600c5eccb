// orvel-transfer: the desktop application.
#include "app/main/wire.h"

int main(int argc, char** argv) {
    return tundro::shell::run(argc, argv, tundro::app::wire());
}
