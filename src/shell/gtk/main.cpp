// velmora: the desktop program.
#include "shell/gtk/run_app.hpp"

int main(int argc, char** argv) { sk::run_app(argc, argv); }
