#include "tesk.hpp"

int main(int argc, char** argv) { return teskMain(argc, argv); }
