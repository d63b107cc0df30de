#include "app/Launcher.h"

int main(int argc, char** argv) {
    Launcher::main(argc, argv);
    return 0;
}
