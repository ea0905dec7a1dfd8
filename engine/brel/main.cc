// The engine `brel`.
#include "engine/brel/start.h"

int main(int argc, char** argv) { return engine::brel::Main(argc, argv); }
