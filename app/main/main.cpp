// orvel-transfer: the desktop application.
#include "app/shell/app.h"

int main(int argc, char** argv) {
    return tundro::shell::run(argc, argv);
}
