#include "app/Launcher.h"

// The application's own status: 1 when it could not open its window.
int main(int argc, char** argv) { return Launcher::main(argc, argv); }
