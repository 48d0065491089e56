// pontek_control_driver --register MODULE | --unregister MODULE | PAGE
// Registers or unregisters the control library, or creates the registered control and plays the page
// file PAGE with a sink connected, printing one line per step and per event. Exit code 0 when every line
// was played.

#include <cstring>
#include <iostream>

#include "tests/hosts/ControlDriver.h"

int main(int argc, char** argv) {
    using kelo::hosts::ControlDriver;
    if (argc == 3 && std::strcmp(argv[1], "--register") == 0) {
        return ControlDriver::Register(argv[2]) == kelo::pontek::S_OK ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--unregister") == 0) {
        return ControlDriver::Unregister(argv[2]) == kelo::pontek::S_OK ? 0 : 1;
    }
    if (argc != 2) {
        std::cerr << "usage: pontek_control_driver --register MODULE | --unregister MODULE | PAGE\n";
        return 2;
    }
    ControlDriver driver;
    driver.EchoEvents(&std::cout);
    return kelo::hosts::PlayPageFile(argv[1], driver, std::cout) ? 0 : 1;
}
