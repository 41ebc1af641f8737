#include "sluzba.h"

int main(int argc, char** argv) { return sluzba_main(argc, argv); }
