#include <cstdlib>

#include "main.hpp"

using namespace vx;

int main(int argc, char** argv) {
    // Request threads may still be finishing a reply after an orderly stop; end the process
    // without running static destructors under them. Log lines are never buffered.
    std::_Exit(installerMain(argc, argv));
}
